// The dispatcher of the server classes and its root section.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "server/root_section.h"
#include "velmvfs/velmvfs_server_class.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "vfs/identity.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {

namespace {

constexpr const char* kServiceName = "pkg-Arkivo-velmvfsd";

#define ROOT_LOG(prio, fmt, ...) VFS_LOG(LOG_AUTH | (prio), fmt, ##__VA_ARGS__)

std::string ErrText(int err) {
    char buf[256];
    buf[0] = '\0';
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof(buf));
    return text != nullptr ? text : buf;
}

void LogFailure(const char* what, int id, int err, const char* half) {
    ROOT_LOG(LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", what, -1, id, -1, ErrText(err).c_str());
    errno = EPERM;
    ROOT_LOG(LOG_ERR, "ERROR: %s", half);
}

// The cloud server classes (allocated without throwing; null on allocation failure).
ServerBase* NewCloudServer(const std::string& protocol) {
    if (protocol == "google") return new (std::nothrow) GDriveServer();
    if (protocol == "dropbox") return new (std::nothrow) DropboxServer();
    if (protocol == "onedrive") return new (std::nothrow) OneDriveServer();
    if (protocol == "box") return new (std::nothrow) BoxServer();
    return nullptr;
}

bool IsCloudProtocol(const std::string& protocol) {
    return protocol == "google" || protocol == "dropbox" || protocol == "onedrive" || protocol == "box";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Root section

void RootSection::Log::Changed(const char* what, const Identity::Triple& b, const Identity::Triple& a) {
    if (a.e == 0) ROOT_LOG(LOG_INFO, "WARNING: set%s(%d, %d, %d)", what, -1, 0, -1);
    ROOT_LOG(LOG_DEBUG, "set%s: (%d, %d, %d) -> (%d, %d, %d)", what, b.r, b.e, b.s, a.r, a.e, a.s);
}

void RootSection::Log::Failed(const char* what, unsigned id, int err, bool entering) {
    if (entering) {
        // Reported after the section's first line, once the identity of before is back.
        if (enterFailed == nullptr) {
            enterFailed = what;
            enterId = id;
            enterErr = err;
        }
        return;
    }
    LogFailure(what, (int)id, err, "LEAVECriticalSection");
}

RootSection::RootSection() : _scope(0, 0, &_log) {
    errno = 0;
    ROOT_LOG(LOG_INFO, "ENTERCriticalSection");
    if (_log.enterFailed != nullptr)
        LogFailure(_log.enterFailed, (int)_log.enterId, _log.enterErr, "ENTERCriticalSection");
}

RootSection::~RootSection() {
    const int savedErrno = errno;
    _scope.Release();
    errno = 0;
    ROOT_LOG(LOG_INFO, "LEAVECriticalSection");
    errno = savedErrno;
}

// ---------------------------------------------------------------------------------------
// Dispatcher

ServerMgr::ServerMgr() : _pServer(nullptr) {}

ServerMgr::~ServerMgr() {
    delete _pServer;
}

bool ServerMgr::Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg, bool fromStore, bool fetchAccount) {
    if (!cfg.isObject() || !cfg.isMember("protocol")) {
        VFS_LOGE("Load instance failed, no protocol");
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    if (!cfg["protocol"].isString()) {
        VFS_LOGE("Load instance failed, protocol is not a text");
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    for (const std::string& key : cfg.getMemberNames()) {
        // The classes read names as C texts: a NUL would cut host, account or protocol short.
        if (cfg[key].isString() && cfg[key].asString().find('\0') != std::string::npos) {
            VFS_LOGE("Load instance failed, %s holds a NUL byte", key.c_str());
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
    }
    const std::string protocol = cfg["protocol"].asString();
    delete _pServer;
    _pServer = nullptr;

    if (IsCloudProtocol(protocol)) {
        _pServer = NewCloudServer(protocol);
    } else if (protocol == "sharing") {
        _pServer = new (std::nothrow) SharingServer();
    } else {
        _pServer = new (std::nothrow) VFSServer();
    }
    if (_pServer == nullptr) return false;
    return _pServer->Load(uid, mode, cfg, fromStore, fetchAccount);
}

bool ServerMgr::GetServerID(std::string& id) {
    if (_pServer == nullptr) {
        VFS_LOGE("GetServerID failed, No instance");
        return false;
    }
    return _pServer->GetServerID(id);
}

bool ServerMgr::CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore) {
    if (_pServer == nullptr) {
        VFS_LOGE("CreateJsonObj failed, No instance");
        return false;
    }
    return _pServer->CreateJsonObj(uid, mode, out, forStore);
}

bool ServerMgr::DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) {
    if (_pServer == nullptr) {
        VFS_LOGE("DecryptCredentials failed, No instance");
        return false;
    }
    return _pServer->DecryptCredentials(uid, mode, cfg);
}

bool ServerMgr::RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) {
    if (_pServer == nullptr) {
        VFS_LOGE("RemoveCredentials failed, No instance");
        return false;
    }
    return _pServer->RemoveCredentials(uid, mode, cfg);
}

bool ServerMgr::DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row) {
    if (_pServer == nullptr) {
        VFS_LOGE("DumpToStruct failed, No instance");
        return false;
    }
    return _pServer->DumpToStruct(uid, mode, row);
}

bool ServerMgr::IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes) {
    if (_pServer == nullptr) {
        VFS_LOGE("IsUpdateNeedsRemount failed, No instance");
        return false;
    }
    return _pServer->IsUpdateNeedsRemount(uid, mode, changes);
}

bool ServerMgr::DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode) {
    if (_pServer == nullptr) {
        VFS_LOGE("DeletePostProcess failed, No instance");
        return false;
    }
    RootSection root;
    return _pServer->DeletePostProcess(uid, mode);
}

bool ServerMgr::Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force) {
    if (_pServer == nullptr) {
        VFS_LOGE("Mount failed, No instance");
        return false;
    }
    RootSection root;
    const bool ok = _pServer->Mount(uid, mode, answers, force);
    (void)VLIBServicectlStart(kServiceName, 0);
    return ok;
}

bool ServerMgr::Unmount(unsigned int uid, VFS_CONFIG_MODE mode) {
    if (_pServer == nullptr) {
        VFS_LOGE("Unmount failed, No instance");
        return false;
    }
    RootSection root;
    return _pServer->Unmount(uid, mode);
}

}  // namespace Server
}  // namespace VELMVFS
