// Connections of the protocol "sharing": keyed by an e-mail address, without credentials.
#include <string>

#include "server/connect_path.h"
#include "server/session_start.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_server_class.h"
#include "velmvfs/velmvfs_vfs.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {

SharingServer::SharingServer() {}

SharingServer::~SharingServer() {}

bool SharingServer::IsConfigValid(Json::Value& cfg) {
    (void)cfg;
    return true;
}

void SharingServer::GetAccountName(std::string& name) {
    const size_t at = _strEmail.rfind('@');
    name = at == std::string::npos ? _strEmail : _strEmail.substr(0, at);
}

bool SharingServer::GetURI(std::string& uri) {
    return GetServerID(uri);
}

bool SharingServer::Load(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value cfg, bool fromStore, bool fetchAccount) {
    (void)mode;
    (void)fromStore;
    (void)fetchAccount;
    if (!cfg.isObject()) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    for (const char* key : {"protocol", "alias", "email"}) {
        if (!cfg.isMember(key) || !cfg[key].isString()) {
            VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
            return false;
        }
    }
    if (!IsConfigValid(cfg)) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    if (cfg.isMember("path") && !cfg["path"].isString()) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    _strProtocol = cfg["protocol"].asString();
    _strAlias = cfg["alias"].asString();
    _strEmail = cfg["email"].asString();
    _strPath = cfg.isMember("path") ? cfg["path"].asString() : std::string();
    _uConnectStatus = GetConnectStatus(uid);
    return true;
}

bool SharingServer::GetServerID(std::string& id) {
    id = "sharing://" + _strEmail;
    return true;
}

bool SharingServer::CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore) {
    (void)forStore;
    out = Json::Value(Json::objectValue);
    out["protocol"] = _strProtocol;
    out["alias"] = _strAlias.empty() ? _strEmail : _strAlias;
    out["email"] = _strEmail;
    out["path"] = "";
    return PutConnectPath(*this, uid, mode, out);
}

bool SharingServer::DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) {
    return true;
}

bool SharingServer::RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) {
    return true;
}

bool SharingServer::DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode) {
    return true;
}

bool SharingServer::DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row) {
    std::string uri;
    GetURI(uri);
    row.protocol = _strProtocol;
    row.port = 0;
    row.hostname = uri;
    row.alias = _strAlias;
    row.account = _strEmail;
    row.codepage.clear();
    row.uri_path.clear();
    row.uri = uri;
    row.connect_status = static_cast<int32_t>(_uConnectStatus);
    return true;
}

bool SharingServer::IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes) {
    return false;
}

bool SharingServer::Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force) {
    std::string id;
    if (!GetServerID(id)) {
        VFS_LOGE("Failed to get server ID, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    std::string user;
    GetAccountName(user);
    if (!StartSession(uid)) return false;
    VFS vfs;
    vfs.Init(user.c_str(), "", id.c_str(), "", "", answers, force);
    return vfs.Mount();
}

bool SharingServer::Unmount(unsigned int uid, VFS_CONFIG_MODE mode) {
    std::string id;
    if (!GetServerID(id)) {
        VFS_LOGE("Failed to get server ID");
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    if (!StartSession(uid)) return false;
    VFS vfs;
    vfs.Init(nullptr, nullptr, id.c_str(), nullptr, nullptr, Json::Value(Json::objectValue), false);
    return vfs.UnMount();
}

}  // namespace Server
}  // namespace VELMVFS
