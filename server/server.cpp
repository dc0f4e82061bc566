// The root of the server classes, and the public profile and connection calls.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "velmvfs/velmvfs_protocol.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_class.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "velmvfs/velmvfs_session.h"
#include "vfs/fuse_path.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"
#include "vfs/sleep.h"

namespace VELMVFS {
namespace Server {

// ---------------------------------------------------------------------------------------
// ServerBase

namespace {

// Whether the mount that holds path is still there. A path in the user's FUSE folder lies
// in the folder of one mount, which gvfsd-fuse lists in that FUSE folder for as long as the
// mount lives, and drops at the unmount. (The kernel answers access() on such a path from
// its cache under default_permissions, so the path itself seems to live on for a second.)
// Paths elsewhere are not judged here.
bool MountStillListed(unsigned int uid, const std::string& path) {
    char fuse[64];
    snprintf(fuse, sizeof(fuse), Paths::kFuseDirFmt, uid);
    const std::string root = std::string(fuse) + "/";
    if (path.compare(0, root.size(), root) != 0) return true;
    const std::string folder = path.substr(root.size(), path.find('/', root.size()) - root.size());
    // The folder is opened without following a link: a user who swaps it for one must not
    // learn what another folder holds.
    SafePath::UniqueFd fd = SafePath::Open(AT_FDCWD, fuse, SafePath::kNoLinks, O_RDONLY | O_DIRECTORY);
    DIR* dir = fd ? fdopendir(fd.Get()) : nullptr;
    if (dir == nullptr) return false;
    (void)fd.Release();  // the listing owns it now
    bool listed = false;
    while (dirent* e = readdir(dir)) {
        if (folder == e->d_name) {
            listed = true;
            break;
        }
    }
    closedir(dir);
    return listed;
}

}  // namespace

ServerBase::ServerBase() : _uConnectStatus(0) {}

ServerBase::~ServerBase() {}

bool ServerBase::IsAliasValid(const char* alias) {
    return alias != nullptr && strlen(alias) < 256;
}

uint32_t ServerBase::GetConnectStatus(unsigned int uid) {
    std::string id;
    if (!GetServerID(id)) return 0;
    Json::Value record;
    if (!CfgGetByID(uid, VFS_CONFIG_MODE_CONNECT, id.c_str(), record)) return 0;
    if (!record.isObject() || !record.isMember("path") || !record["path"].isString()) return 0;
    // The record is the user's to write: root looks only inside that user's FUSE folder.
    std::string path;
    if (!Utils::LookupPathAllowed(uid, record["path"].asString(), path)) return 0;
    return Utils::FuseExists(uid, path) && MountStillListed(uid, path) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Profile and connection calls

namespace {

// One attempt pair of a new live mount: mount, then build the record with its FUSE folder.
// A record build that fails with 3 (the folder was not found) is tried once more after the
// connection was unmounted and a pause. A connection whose record cannot be built could never
// be found, listed or removed again: it is unmounted after every failed build. The user's bus
// and daemons are left running: they serve the user's other connections, and this process
// could not start them again. mountFailed tells the caller whether the mount itself failed.
bool MountAndBuild(ServerMgr& mgr, unsigned int uid, const Json::Value& answers, bool force, Json::Value& record,
                   bool& mountFailed) {
    mountFailed = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!mgr.Mount(uid, VFS_CONFIG_MODE_CONNECT, answers, force)) {
            mountFailed = true;
            return false;
        }
        if (mgr.CreateJsonObj(uid, VFS_CONFIG_MODE_CONNECT, record, true)) return true;
        const VFS_ERR code = GetError();
        (void)mgr.Unmount(uid, VFS_CONFIG_MODE_CONNECT);
        VFS_SET_ERR(code);
        if (code != VFS_ERR_FAILED) break;
        if (attempt == 0) Utils::SleepFor(3);
    }
    return false;
}

}  // namespace

bool Add(unsigned int uid, VFS_CONFIG_MODE mode, std::string& id, Json::Value cfg, bool force, Json::Value& out) {
    if (uid == 0) {
        // Profiles belong to NAS users: none is made for root, saved or live.
        VFS_LOGE("No profiles for uid 0, mode=%u", (unsigned)mode);
        VFS_SET_ERR(VFS_ERR_NOT_PERMITTED);
        return false;
    }
    bool fromStore = false;
    if (!id.empty() && cfg.isNull()) {
        fromStore = true;
        if (!CfgGetByID(uid, VFS_CONFIG_MODE_PROFILE, id.c_str(), cfg)) {
            VFS_LOGE("CfgGetByID failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id.c_str(),
                     (unsigned)GetError());
            VFS_SET_ERR(VFS_ERR_FAILED);
            return false;
        }
    }
    if (CfgIsFull(uid, mode, JsonMember::Text(cfg, "protocol").c_str())) {
        VFS_SET_ERR(VFS_ERR_TOO_MANY_SERVERS);
        return false;
    }
    ServerMgr mgr;
    if (!mgr.Load(uid, mode, cfg, fromStore, true)) {
        VFS_LOGE("serverMgr load failed, code=%u", (unsigned)GetError());
        return false;
    }
    if (!mgr.GetServerID(id)) {
        VFS_LOGE("Failed to get server ID, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
        return false;
    }
    Json::Value record;
    if (mode != VFS_CONFIG_MODE_CONNECT) {
        if (!mgr.CreateJsonObj(uid, mode, record, true)) {
            VFS_LOGE("createJsonObj failed, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
            return false;
        }
        if (!CfgAppend(uid, mode, id.c_str(), record)) {
            VFS_LOGE("CfgAppend failed, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
            return false;
        }
        out = record;
        return true;
    }

    bool mountFailed = false;
    if (!MountAndBuild(mgr, uid, cfg, force, record, mountFailed)) {
        if (mountFailed) {
            VFS_LOGE("Mount failed, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
        } else {
            VFS_LOGE("CreateJsonObj failed, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
        }
        return false;
    }
    // An anonymous mount changes the account to "anonymous": the record is kept under the
    // ID that its own profile forms, so later loads find it.
    (void)mgr.GetServerID(id);
    if (!CfgAppend(uid, mode, id.c_str(), record)) {
        const VFS_ERR code = GetError();
        if (code != VFS_ERR_ALREADY_CONNECTED) {
            // A connection that cannot be recorded could never be found, listed or removed
            // again: take it down.
            VFS_LOGE("CfgAppend failed, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)code);
            (void)mgr.Unmount(uid, VFS_CONFIG_MODE_CONNECT);
            VFS_SET_ERR(code);
            return false;
        }
    }
    out = record;
    return true;
}

bool Get(unsigned int uid, VFS_CONFIG_MODE mode, const char* id, bool withCredentials, bool fetchAccount,
         Json::Value& out) {
    if (id == nullptr) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    Json::Value record;
    if (!CfgGetByID(uid, mode, id, record)) {
        VFS_LOGE("CfgGetByID failed, uid=%u, mode=%u , serverID=%s, code=%u", uid, (unsigned)mode, id,
                 (unsigned)GetError());
        return false;
    }
    ServerMgr mgr;
    if (!mgr.Load(uid, mode, record, true, fetchAccount)) {
        VFS_LOGE("serverMgr load failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id,
                 (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_UNKNOWN);
        return false;
    }
    if (!mgr.CreateJsonObj(uid, mode, out, false)) {
        VFS_LOGE("serverMgr create json obj failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id,
                 (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_UNKNOWN);
        return false;
    }
    if (!withCredentials) (void)mgr.RemoveCredentials(uid, mode, out);
    const std::string protocol = JsonMember::Text(out, "protocol");
    Json::Value info;
    if (!Protocol::GetProtocol(protocol.c_str(), info) || !info.isObject()) {
        VFS_LOGE("Failed to get protocol %s", protocol.c_str());
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    out["api"] = info["api"];
    out["protocol_name"] = info["name"];
    return true;
}

bool Delete(unsigned int uid, VFS_CONFIG_MODE mode, const char* id) {
    if (id == nullptr) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    Json::Value record;
    if (!CfgGetByID(uid, mode, id, record)) return true;
    if (!CfgDeleteByID(uid, mode, id)) {
        VFS_LOGE("CfgDeleteByID failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id,
                 (unsigned)GetError());
        return false;
    }
    ServerMgr mgr;
    if (!mgr.Load(uid, mode, record, true, false)) {
        VFS_LOGE("serverMgr load failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id,
                 (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    (void)mgr.Unmount(uid, mode);
    if (!mgr.DeletePostProcess(uid, mode)) {
        VFS_LOGE("Server mgr delete failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id,
                 (unsigned)GetError());
    }
    return true;
}

bool Set(unsigned int uid, VFS_CONFIG_MODE mode, std::string& id, const Json::Value& changes, bool force) {
    Json::Value stored;
    if (!CfgGetByID(uid, mode, id.c_str(), stored)) {
        VFS_SET_ERR(VFS_ERR_SERVER_NOT_FOUND);
        return false;
    }
    if (!changes.isObject() && !changes.isNull()) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    ServerMgr mgr;
    if (!mgr.Load(uid, mode, stored, true, false)) {
        VFS_LOGE("serverMgr load failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id.c_str(),
                 (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    if (!mgr.DecryptCredentials(uid, mode, stored)) {
        VFS_LOGE("DecryptCredential failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id.c_str(),
                 (unsigned)GetError());
        return false;
    }
    Json::Value merged = stored;
    if (changes.isObject()) {
        for (const std::string& name : changes.getMemberNames()) {
            if (!changes[name].isNull()) merged[name] = changes[name];
        }
    }

    std::string newID;
    if (mode == VFS_CONFIG_MODE_CONNECT &&
        mgr.IsUpdateNeedsRemount(uid, mode, changes.isObject() ? changes : Json::Value())) {
        (void)mgr.Unmount(uid, VFS_CONFIG_MODE_CONNECT);
        if (!mgr.Load(uid, VFS_CONFIG_MODE_CONNECT, merged, false, false)) {
            VFS_LOGE("serverMgr load failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, 1u, id.c_str(),
                     (unsigned)GetError());
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
        if (!mgr.GetServerID(newID)) {
            VFS_LOGE("Failed to get server ID, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
            VFS_SET_ERR(VFS_ERR_FAILED);
            return false;
        }
        Json::Value record;
        bool mountFailed = false;
        if (!MountAndBuild(mgr, uid, changes, force, record, mountFailed)) {
            if (mountFailed) {
                id = newID;
                VFS_LOGE("Mount failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id.c_str(),
                         (unsigned)GetError());
                return false;
            }
            VFS_LOGE("CreateJsonObj failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id.c_str(),
                     (unsigned)GetError());
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
        merged = record;
        (void)mgr.GetServerID(newID);
    } else {
        if (!mgr.Load(uid, mode, merged, false, false)) {
            VFS_LOGE("serverMgr load failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id.c_str(),
                     (unsigned)GetError());
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
        if (!mgr.GetServerID(newID)) {
            VFS_LOGE("Failed to get server ID, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
            VFS_SET_ERR(VFS_ERR_FAILED);
            return false;
        }
        Json::Value record;
        if (!mgr.CreateJsonObj(uid, mode, record, true)) {
            VFS_LOGE("CreateJsonObj failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned)mode, id.c_str(),
                     (unsigned)GetError());
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
        merged = record;
    }
    if (!CfgSetByID(uid, mode, id, newID, merged)) {
        VFS_LOGE("CfgSetByID failed, uid=%u, mode=%u, serverID=%s, newServerID=%s, code=%u", uid, (unsigned)mode,
                 id.c_str(), newID.c_str(), (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    id = newID;
    return true;
}

namespace {

// Steps shared by Connect and Disconnect: the live record loaded into its server class.
bool LoadLive(unsigned int uid, const char* id, ServerMgr& mgr, Json::Value& record) {
    if (id == nullptr || !CfgGetByID(uid, VFS_CONFIG_MODE_CONNECT, id, record)) {
        VFS_SET_ERR(VFS_ERR_SERVER_NOT_FOUND);
        return false;
    }
    if (!mgr.Load(uid, VFS_CONFIG_MODE_CONNECT, record, true, false)) {
        VFS_LOGE("serverMgr load failed, uid=%u, serverID=%s, code=%u", uid, id, (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

bool Connect(unsigned int uid, const char* id, bool force) {
    ServerMgr mgr;
    Json::Value record;
    if (!LoadLive(uid, id, mgr, record)) return false;
    if (!mgr.Mount(uid, VFS_CONFIG_MODE_CONNECT, record, force)) {
        VFS_LOGE("Mount failed, uid=%u, code=%u", uid, (unsigned)GetError());
        return false;
    }
    return true;
}

bool Disconnect(unsigned int uid, const char* id) {
    ServerMgr mgr;
    Json::Value record;
    if (!LoadLive(uid, id, mgr, record)) return false;
    if (!mgr.Unmount(uid, VFS_CONFIG_MODE_CONNECT)) {
        VFS_LOGE("Unmount failed, uid=%u, serverID=%s, code=%u", uid, id, (unsigned)GetError());
        return false;
    }
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
