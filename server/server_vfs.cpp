// Network file servers (FTP, FTPS, SFTP, WebDAV and the other GVFS schemes): profile keys,
// server ID, password cipher, mount and unmount, listing row, clean-up after a deletion.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <glib.h>
#include <libsoup/soup.h>

#include "server/session_start.h"
#include "velmvfs/build_config.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_protocol.h"
#include "velmvfs/velmvfs_server_class.h"
#include "velmvfs/velmvfs_server_util.h"
#include "velmvfs/velmvfs_ssl.h"
#include "velmvfs/velmvfs_utils.h"
#include "velmvfs/velmvfs_vfs.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"
#include "vfs/session_internal.h"

namespace VELMVFS {
namespace Server {

namespace {

constexpr unsigned kEncryptArea = 4096;
constexpr unsigned kDecryptArea = 4097;
constexpr size_t kPathArea = 4097;

const char* const kRequiredKeys[] = {"protocol", "hostname", "port", "alias", "account", "password", "codepage"};
const char* const kRemountKeys[] = {"protocol", "hostname", "port", "account", "password", "codepage", "uri_path"};

bool IsUTF8Codepage(const std::string& codepage) {
    return codepage.empty() || codepage == "UTF-8";
}

}  // namespace

VFSServer::VFSServer() : _uPort(0), _uMaxConnection(0) {}

VFSServer::~VFSServer() {
    if (!_strPassword.empty()) explicit_bzero(&_strPassword[0], _strPassword.size());
}

bool VFSServer::IsHostnameValid(const char* hostname) {
    return true;
}

bool VFSServer::IsPortValid(unsigned int port) {
    return port >= 1 && port <= 65535;
}

bool VFSServer::IsCodepageValid(const char* codepage) {
    return true;
}

bool VFSServer::IsConfigValid(Json::Value& cfg) {
    if (!cfg.isObject()) return false;
    if (cfg.isMember("hostname") && (!cfg["hostname"].isString() || !IsHostnameValid(cfg["hostname"].asCString())))
        return false;
    if (cfg.isMember("port") && (!cfg["port"].isUInt() || !IsPortValid(cfg["port"].asUInt()))) return false;
    if (cfg.isMember("alias") && (!cfg["alias"].isString() || !IsAliasValid(cfg["alias"].asCString()))) return false;
    if (cfg.isMember("codepage") && (!cfg["codepage"].isString() || !IsCodepageValid(cfg["codepage"].asCString())))
        return false;
    return true;
}

bool VFSServer::GetURI(std::string& uri) {
    uri = _strProtocol + "://" + _strHostname;
    if (_uPort != 0) uri += ":" + std::to_string(_uPort);
    if (!_strURIPath.empty()) uri += "/" + _strURIPath;
    return true;
}

bool VFSServer::Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) {
    (void)mode;
    (void)fetchAccount;
    if (!cfg.isObject()) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    for (const char* key : kRequiredKeys) {
        if (!cfg.isMember(key)) {
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
        // Every member but the port is a text; anything else cannot be read without throwing.
        const bool typeOk = strcmp(key, "port") == 0 ? cfg[key].isUInt() : cfg[key].isString();
        if (!typeOk) {
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
    }
    for (const char* key : {"uri_path", "path"}) {
        if (cfg.isMember(key) && !cfg[key].isString()) {
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
    }
    if (cfg.isMember("max_connection") && !cfg["max_connection"].isUInt()) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }

    if (cfg["port"].asUInt() == 0) {
        std::string text;
        if (Protocol::GetByKey(cfg["protocol"].asCString(), "DefaultPort", text)) {
            long value = strtol(text.c_str(), nullptr, 10);
            // Out of range stays 0, which the check below refuses.
            cfg["port"] = (value > 0 && value <= 65535) ? (Json::UInt)value : 0u;
        }
    }
    if (!IsConfigValid(cfg)) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    if (fromStore) (void)DecryptCredentials(0, VFS_CONFIG_MODE_CONNECT, cfg);

    _strProtocol = cfg["protocol"].asString();
    _strHostname = cfg["hostname"].asString();
    _uPort = cfg["port"].asUInt();
    _strAlias = cfg["alias"].asString();
    _strAccount = cfg["account"].asString();
    _strPassword = cfg["password"].asString();
    _strCodepage = cfg["codepage"].asString();
    _strURIPath = cfg.isMember("uri_path") ? cfg["uri_path"].asString() : std::string();
    _strPath = cfg.isMember("path") ? cfg["path"].asString() : std::string();
    _uMaxConnection = cfg.isMember("max_connection") ? cfg["max_connection"].asUInt() : 0;
    _uConnectStatus = GetConnectStatus(uid);
    return true;
}

bool VFSServer::GetServerID(std::string& id) {
    SoupURI* uri = soup_uri_new(nullptr);
    if (uri == nullptr) {
        VFS_LOGE("soup_uri_new failed");
        return false;
    }
    soup_uri_set_scheme(uri, _strProtocol.c_str());
    soup_uri_set_host(uri, _strHostname.c_str());
    soup_uri_set_path(uri, "");
    if (!_strAccount.empty()) soup_uri_set_user(uri, _strAccount.c_str());
    if (_uPort != 0) soup_uri_set_port(uri, _uPort);
    char* text = soup_uri_to_string(uri, FALSE);
    if (text == nullptr) {
        VFS_LOGE("soup_uri_to_string failed, protocol: %s, host: %s, port: %u", _strProtocol.c_str(),
                 _strHostname.c_str(), _uPort);
        soup_uri_free(uri);
        return false;
    }
    id = Utils::DecodeURI(text);
    g_free(text);
    soup_uri_free(uri);
    return true;
}

bool VFSServer::CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore) {
    out = Json::Value(Json::objectValue);
    out["protocol"] = _strProtocol;
    out["hostname"] = _strHostname;
    out["port"] = (Json::UInt)_uPort;
    out["alias"] = _strAlias;
    out["account"] = _strAccount;
    out["codepage"] = _strCodepage;
    out["uri_path"] = _strURIPath;
    out["path"] = "";
    out["max_connection"] = (Json::UInt)_uMaxConnection;
    if (forStore) {
        char buf[kEncryptArea];
        memset(buf, 0, sizeof(buf));
        if (SzEncrypt(_strPassword.c_str(), buf, sizeof(buf)) == 0) {
            VFS_LOGE("SzEncrypt failed, velmerr=" VELMERR_FMT, VELMERR_ARGS);
            VFS_SET_ERR(VFS_ERR_UNKNOWN);
            return false;
        }
        buf[sizeof(buf) - 1] = '\0';
        out["password"] = buf;
    } else {
        out["password"] = _strPassword;
    }
    std::string id;
    if (!GetServerID(id)) {
        VFS_LOGE("Failed to get server ID");
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    if (mode == VFS_CONFIG_MODE_CONNECT) {
        // The record keeps the location path in UTF-8; the lookup converts it for the server.
        std::string subOut, folder;
        if (!Utils::GetFullPath(uid, id.c_str(), _strURIPath.c_str(), _strCodepage.c_str(), subOut, folder)) {
            VFS_LOGE("Failed to get the path by %s, uid %u", id.c_str(), uid);
            VFS_SET_ERR(VFS_ERR_FAILED);
            return false;
        }
        out["uri_path"] = _strURIPath;
        out["path"] = folder;
    } else {
        Json::Value live;
        std::string livePath;
        if (!CfgGetByID(uid, VFS_CONFIG_MODE_CONNECT, id.c_str(), live)) {
            VFS_LOGE("Wrong parameters, %s, %u", id.c_str(), uid);
        } else if (live.isObject() && live.isMember("uri_path") && live["uri_path"].isString()) {
            livePath = live["uri_path"].asString();
        }
        out["uri_path"] = livePath;
    }
    return true;
}

bool VFSServer::DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) {
    if (!cfg.isObject() || !cfg.isMember("password")) return true;
    if (!cfg["password"].isString()) {
        VFS_LOGE("SzDecrypt failed, password is not a text");
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    char buf[kDecryptArea];
    memset(buf, 0, sizeof(buf));
    if (SzDecrypt(cfg["password"].asCString(), buf, sizeof(buf)) == 0) {
        VFS_LOGE("SzDecrypt failed, velmerr=" VELMERR_FMT, VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_FAILED);
        explicit_bzero(buf, sizeof(buf));
        return false;
    }
    buf[sizeof(buf) - 1] = '\0';
    cfg["password"] = buf;
    explicit_bzero(buf, sizeof(buf));
    return true;
}

bool VFSServer::RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) {
    if (cfg.isObject() && cfg.isMember("password")) cfg.removeMember("password");
    return true;
}

bool VFSServer::DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode) {
    std::string id;
    if (!GetServerID(id)) {
        VFS_LOGE("Failed to get server ID");
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    if (mode != VFS_CONFIG_MODE_CONNECT) return true;
    if (!Utils::LockMnt(true)) {
        VFS_LOGE("Fail to lock mnt");
        return false;
    }
    char path[kPathArea];
    snprintf(path, sizeof(path), Paths::kKnownHostsFmt, uid);
    {
        // As the user in full, its output kept from the caller.
        std::string host;
        if (GetSFTPHost(id.c_str(), host) && !Session::RemoveKnownHost(uid, path, host))
            VFS_LOGE("Failed to remove ssh key %s, errno=%X, %m", path, VLIBCErrGet());
    }

    // The trust entry of the server, named as the certificate checks name it: host and port
    // of the profile itself (an account with "@" in the server ID would mislead a parser).
    // Only a name that the trust store accepts is touched, and never through a link.
    const std::string entry = Utils::GetCertPathFromURL(_strHostname + ":" + std::to_string(_uPort));
    if (!entry.empty()) {
        const std::string name = entry.substr(entry.rfind('/') + 1);
        char dir[kPathArea];
        snprintf(dir, sizeof(dir), Paths::kSslDirFmt, uid);
        const std::string shown = std::string(dir) + "/" + name;
        SafePath::UniqueFd dfd = SafePath::Open(AT_FDCWD, dir, 0, O_RDONLY | O_DIRECTORY);
        if (dfd) {
            struct stat st;
            if (fstatat(dfd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                unlinkat(dfd.Get(), name.c_str(), 0) != 0)
                VFS_LOGE("Failed to unlink %s, %m", shown.c_str());
        }
    }
    Utils::UnLockMnt();
    return true;
}

bool VFSServer::DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row) {
    std::string uri;
    GetURI(uri);
    row.protocol = _strProtocol;
    row.port = _uPort;
    row.hostname = _strHostname;
    row.alias = _strAlias;
    row.account = _strAccount;
    row.codepage = _strCodepage;
    row.uri_path = _strURIPath;
    row.uri = uri;
    row.connect_status = static_cast<int32_t>(_uConnectStatus);
    row.max_connection = _uMaxConnection;
    return true;
}

bool VFSServer::IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes) {
    if (!changes.isObject()) return false;
    for (const char* key : kRemountKeys) {
        if (changes.isMember(key)) return true;
    }
    return false;
}

bool VFSServer::Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force) {
    std::string id;
    if (!GetServerID(id)) {
        VFS_LOGE("Failed to get server ID, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    if (!StartSession(uid)) return false;
    VFS vfs;
    vfs.Init(_strAccount.c_str(), _strPassword.c_str(), id.c_str(), _strURIPath.c_str(), _strCodepage.c_str(), answers,
             force);
    if (!vfs.Mount()) return false;
    _strMountRoot = vfs.GetFullPath();
    if (_strAccount.empty()) {
        const std::string userless = id;
        const std::string userlessRoot = _strMountRoot;
        if (!GetServerID(id)) {
            VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
            VFS_LOGE("GetServerID failed, code=%u", (unsigned)GetError());
            return false;
        }
        vfs.Init("anonymous", _strPassword.c_str(), id.c_str(), _strURIPath.c_str(), _strCodepage.c_str(), answers,
                 force);
        vfs.SetFullPath("");
        if (!vfs.Mount()) {
            VFS_LOGE("Failed to mount %s/%s", id.c_str(), _strURIPath.c_str());
            return false;
        }
        _strAccount = "anonymous";
        _strMountRoot = vfs.GetFullPath();
        // The first, user-less mount is a location of its own that no record names: nothing
        // could ever unmount it again, so it goes now.
        VFS first;
        first.Init(nullptr, nullptr, userless.c_str(), _strURIPath.c_str(), nullptr, Json::Value(Json::objectValue),
                   false);
        if (!userlessRoot.empty() && userlessRoot != _strMountRoot) first.SetFullPath(userlessRoot.c_str());
        if (!first.UnMount()) VFS_LOGE("Unmount failed, id: %s", userless.c_str());
    }
    // The mount reports its path in the server's code page; the object keeps UTF-8.
    std::string reported = vfs.GetPath();
    if (!IsUTF8Codepage(_strCodepage)) {
        std::string back;
        Utils::ConvString(back, reported.c_str(), _strCodepage.c_str(), "UTF-8");
        reported = back;
    }
    _strURIPath = reported;
    return true;
}

bool VFSServer::Unmount(unsigned int uid, VFS_CONFIG_MODE mode) {
    std::string id;
    if (!GetServerID(id)) {
        VFS_LOGE("Failed to get server ID");
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    if (!StartSession(uid)) return false;
    VFS vfs;
    vfs.Init(nullptr, nullptr, id.c_str(), _strURIPath.c_str(), nullptr, Json::Value(Json::objectValue), false);
    if (!_strMountRoot.empty()) vfs.SetFullPath(_strMountRoot.c_str());
    if (!vfs.UnMount()) {
        VFS_LOGE("Unmount failed, id: %s", id.c_str());
        return false;
    }
    _strMountRoot.clear();
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
