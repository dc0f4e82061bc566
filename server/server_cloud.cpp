// The part of the cloud server classes that the four providers share: the record for the
// stores and for callers, the credential cipher, the listing row, mount and unmount.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "server/connect_path.h"
#include "server/server_cloud_load.h"
#include "server/session_start.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "velmvfs/velmvfs_server_util.h"
#include "velmvfs/velmvfs_vfs.h"
#include "vfs/json_member.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {

// ---------------------------------------------------------------------------------------
// Profile checks shared by the subclasses' Load

namespace CloudLoad {

namespace {

bool IsTextOrNull(const Json::Value& v) {
    return v.isString() || v.isNull();
}

bool IsExpiryValue(const Json::Value& v) {
    return IsTextOrNull(v) || v.isInt64() || v.isUInt64();
}

}  // namespace

bool CheckProfile(const Json::Value& cfg, const Spec& spec) {
    if (!cfg.isObject()) return false;
    for (size_t i = 0; i < spec.requiredCount; ++i) {
        if (!cfg.isMember(spec.required[i])) return false;
    }
    if (spec.needsExpiry && !cfg.isMember("expire_time") && !cfg.isMember("expires_in")) return false;
    for (const char* key :
         {"protocol", "alias", "access_token", "refresh_token", "client_id", "email", "account_info", "path"}) {
        if (cfg.isMember(key) && !IsTextOrNull(cfg[key])) return false;
    }
    for (const char* key : {"expire_time", "expires_in"}) {
        if (cfg.isMember(key) && !IsExpiryValue(cfg[key])) return false;
    }
    return true;
}

std::string ExpiryOf(const Json::Value& cfg, Expiry rule) {
    const bool hasTime = cfg.isMember("expire_time");
    const bool hasIn = cfg.isMember("expires_in");
    const bool useIn = rule == Expiry::ExpiresInFirst ? hasIn : (!hasTime && hasIn);
    if (!useIn) return hasTime ? JsonMember::TextOrNumber(cfg["expire_time"]) : std::string();
    const Json::Value& in = cfg["expires_in"];
    long long seconds = 0;
    if (in.isInt64()) {
        seconds = in.asInt64();
    } else if (in.isUInt64()) {
        seconds = static_cast<long long>(in.asUInt64());
    } else {
        const std::string text = JsonMember::TextOrNumber(in);
        seconds = strtoll(text.c_str(), nullptr, 10);
    }
    return std::to_string(static_cast<long long>(time(nullptr)) + seconds);
}

}  // namespace CloudLoad

// ---------------------------------------------------------------------------------------
// Hand-off to the mount engine

namespace CloudMount {

namespace {

const char* OrNull(bool isNull, const std::string& text) {
    return isNull ? nullptr : text.c_str();
}

bool RealEngine(const Request& r) {
    VFS vfs;
    vfs.Init(OrNull(r.userNull, r.user), OrNull(r.passNull, r.password), r.uri.c_str(), OrNull(r.pathNull, r.path),
             OrNull(r.codepageNull, r.codepage), r.answers, r.force);
    return r.unmount ? vfs.UnMount() : vfs.Mount();
}

Engine g_engine = nullptr;

}  // namespace

void SetEngineForTest(Engine engine) {
    g_engine = engine;
}

bool Run(const Request& request) {
    return g_engine != nullptr ? g_engine(request) : RealEngine(request);
}

}  // namespace CloudMount

// ---------------------------------------------------------------------------------------
// CloudServer

namespace {

// The platform cipher over one token; the work areas are wiped after use.
bool Encipher(const std::string& plain, std::string& out) {
    std::vector<char> buf(4096, 0);
    const bool ok = SzEncrypt(plain.c_str(), buf.data(), static_cast<unsigned int>(buf.size())) != 0;
    if (ok) out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    OPENSSL_cleanse(buf.data(), buf.size());
    return ok;
}

bool Decipher(const std::string& text, std::string& out) {
    std::vector<char> buf(4097, 0);
    const bool ok = SzDecrypt(text.c_str(), buf.data(), static_cast<unsigned int>(buf.size())) != 0;
    if (ok) out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    OPENSSL_cleanse(buf.data(), buf.size());
    return ok;
}

void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

}  // namespace

CloudServer::CloudServer() {}

CloudServer::~CloudServer() {
    Wipe(_strAccessToken);
    Wipe(_strRefreshToken);
}

void CloudServer::ApplyLoaded(unsigned int uid, const LoadedProfile& loaded) {
    _strProtocol = loaded.protocol;
    _strAlias = loaded.alias;
    _strAccessToken = loaded.accessToken;
    _strRefreshToken = loaded.refreshToken;
    _strPath = loaded.path;
    _strClientID = loaded.clientID;
    _strEmail = loaded.email;
    _strAccountInfo = loaded.accountInfo;
    _uConnectStatus = GetConnectStatus(uid);
    _strExpireTime = loaded.expireTime;
    if (loaded.renewed) {
        // A stored record whose tokens were renewed during the load (a live listing, a Get
        // with the account looked up): the old refresh token may no longer be accepted, so
        // both stores get the new ones.
        std::string id;
        if (GetServerID(id)) {
            Json::Value changes(Json::objectValue);
            changes["access_token"] = _strAccessToken;
            changes["refresh_token"] = _strRefreshToken;
            changes["expire_time"] = _strExpireTime;
            for (VFS_CONFIG_MODE mode : {VFS_CONFIG_MODE_CONNECT, VFS_CONFIG_MODE_PROFILE}) {
                Json::Value stored;
                std::string same = id;
                if (CfgGetByID(uid, mode, id.c_str(), stored) && !Set(uid, mode, same, changes, false))
                    VFS_LOGE("Failed to store the renewed token, uid=%u, mode=%u, serverID=%s", uid, (unsigned)mode,
                             id.c_str());
            }
        }
    }
}

bool CloudServer::IsConfigValid(Json::Value& cfg) {
    if (!cfg.isObject() || !cfg.isMember("alias")) return true;
    const Json::Value& alias = cfg["alias"];
    if (alias.isNull()) return true;
    if (!alias.isString()) return false;
    return IsAliasValid(alias.asCString());
}

void CloudServer::GetAccountName(std::string& name) {
    const size_t at = _strEmail.rfind('@');
    name = at == std::string::npos ? _strEmail : _strEmail.substr(0, at);
}

bool CloudServer::GetURI(std::string& uri) {
    return GetServerID(uri);
}

std::string CloudServer::GetMountCredentials() const {
    Json::Value creds(Json::objectValue);
    creds["access_token"] = _strAccessToken;
    creds["refresh_token"] = _strRefreshToken;
    creds["expire_time"] = _strExpireTime;
    creds["account_info"] = _strAccountInfo;
    return VJson::toString(creds);
}

bool CloudServer::CreateJsonObj(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out, bool forStore) {
    out = Json::Value(Json::objectValue);
    out["protocol"] = _strProtocol;
    out["alias"] = _strAlias.empty() ? _strEmail : _strAlias;
    out["expire_time"] = _strExpireTime;
    out["email"] = _strEmail;
    out["account_info"] = _strAccountInfo;
    out["client_id"] = _strClientID;
    out["path"] = "";
    if (forStore) {
        std::string access, refresh;
        if (!Encipher(_strAccessToken, access)) {
            VFS_LOGE("SzEncrypt failed, velmerr=" VELMERR_FMT, VELMERR_ARGS);
            VFS_SET_ERR(VFS_ERR_UNKNOWN);
            return false;
        }
        out["access_token"] = access;
        if (!Encipher(_strRefreshToken, refresh)) {
            VFS_LOGE("SzEncrypt failed, velmerr=" VELMERR_FMT, VELMERR_ARGS);
            VFS_SET_ERR(VFS_ERR_UNKNOWN);
            return false;
        }
        out["refresh_token"] = refresh;
    } else {
        out["access_token"] = _strAccessToken;
        out["refresh_token"] = _strRefreshToken;
    }

    return PutConnectPath(*this, uid, mode, out);
}

bool CloudServer::DecryptCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) {
    (void)uid;
    (void)mode;
    if (!cfg.isObject()) return true;
    for (const char* key : {"access_token", "refresh_token"}) {
        if (!cfg.isMember(key)) continue;
        std::string plain;
        if (!cfg[key].isString() || !Decipher(cfg[key].asString(), plain)) {
            VFS_LOGE("SzDecrypt failed, velmerr=" VELMERR_FMT, VELMERR_ARGS);
            VFS_SET_ERR(VFS_ERR_FAILED);
            return false;
        }
        cfg[key] = plain;
        Wipe(plain);
    }
    return true;
}

bool CloudServer::RemoveCredentials(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& cfg) {
    (void)uid;
    (void)mode;
    if (cfg.isObject()) {
        cfg.removeMember("access_token");
        cfg.removeMember("refresh_token");
    }
    return true;
}

bool CloudServer::DeletePostProcess(unsigned int uid, VFS_CONFIG_MODE mode) {
    (void)uid;
    (void)mode;
    return true;
}

bool CloudServer::DumpToStruct(unsigned int uid, VFS_CONFIG_MODE mode, _tag_VFS_CONFIG_INFO_& row) {
    (void)uid;
    (void)mode;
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

bool CloudServer::IsUpdateNeedsRemount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& changes) {
    (void)uid;
    (void)mode;
    (void)changes;
    return false;
}

bool CloudServer::Mount(unsigned int uid, VFS_CONFIG_MODE mode, const Json::Value& answers, bool force) {
    std::string id;
    if (!GetServerID(id)) {
        VFS_LOGE("Failed to get server ID, uid=%u, mode=%u, code=%u", uid, (unsigned)mode, (unsigned)GetError());
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    CloudMount::Request req;
    GetAccountName(req.user);
    if (!StartSession(uid)) return false;
    req.password = GetMountCredentials();
    req.uri = id;
    req.answers = answers;
    req.force = force;
    const bool ok = CloudMount::Run(req);
    Wipe(req.password);
    return ok;
}

bool CloudServer::Unmount(unsigned int uid, VFS_CONFIG_MODE mode) {
    (void)mode;
    std::string id;
    if (!GetServerID(id)) {
        VFS_LOGE("Failed to get server ID");
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    if (!StartSession(uid)) return false;
    CloudMount::Request req;
    req.unmount = true;
    req.userNull = req.passNull = req.pathNull = req.codepageNull = true;
    req.uri = id;
    req.answers = Json::Value(Json::objectValue);
    return CloudMount::Run(req);
}

}  // namespace Server
}  // namespace VELMVFS
