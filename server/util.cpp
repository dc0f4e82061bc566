// User clean-up, location lookup and the credential cipher.
#include <dirent.h>
#include <libsoup/soup.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmvfs/build_config.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_protocol.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"
#include "velmvfs/velmvfs_session.h"
#include "velmvfs/velmvfs_utils.h"
#include "velmvfs/velmvfs_vfs.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "server/util_internal.h"

namespace VELMVFS {
namespace Server {

namespace {

// A user ID from a JSON number or decimal text; false for anything else.
bool ReadUID(const Json::Value& value, unsigned int& uid) {
    if (value.isUInt()) {
        uid = value.asUInt();
        return true;
    }
    if (value.isString()) {
        const std::string text = value.asString();
        if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        unsigned long long n = strtoull(text.c_str(), nullptr, 10);
        if (n > 0xFFFFFFFFull) {
            return false;
        }
        uid = static_cast<unsigned int>(n);
        return true;
    }
    return false;
}

bool AllDaemonsRun() {
    return !DBUS::CheckDaemonDied() && !GVFSD::CheckDaemonDied() && !GVFSD_FUSE::CheckDaemonDied();
}

bool AllDaemonsGone() {
    return DBUS::CheckDaemonDied() && GVFSD::CheckDaemonDied() && GVFSD_FUSE::CheckDaemonDied();
}

// Removes a folder tree without crossing into other file systems (a live FUSE mount below
// it is never descended into) and without reading the name as an option.
void RemoveTree(const char* folder) {
    const char* const argv[] = {"rm", "-rf", "--one-file-system", "--", folder, nullptr};
    if (0 != VLIBCExecv(VELMVFS_RM_PATH, argv, 1)) {
        VFS_LOGE("Failed to rm -rf %s, errno=%X", folder, VLIBCErrGet());
    }
}

void UnmountAll(unsigned int uid) {
    Json::Value conf;
    if (!CfgAccess(uid, VFS_CONFIG_MODE_CONNECT, VFS_CONFIG_ACTION_READ, conf)) {
        VFS_LOGE("Failed to list server config of user(%u), code=%u", uid, GetError());
        return;
    }
    const Json::Value& servers = conf["servers"];
    if (!servers.isObject()) {
        return;
    }
    for (const std::string& id : servers.getMemberNames()) {
        VFS vfs;
        vfs.Init(nullptr, nullptr, id.c_str(), nullptr, nullptr, Json::Value(Json::objectValue), false);
        if (!vfs.UnMount()) {
            VFS_LOGE("Failed to unmount vfs server, uid=%u, serverID=%s", uid, id.c_str());
        }
    }
}

// The runtime folder goes only when its FUSE folder exists and is empty.
void RemoveRuntimeDir(unsigned int uid) {
    char runtime[4096];
    char fuse[4096];
    snprintf(runtime, sizeof(runtime), Paths::kRuntimeDirFmt, uid);
    snprintf(fuse, sizeof(fuse), Paths::kFuseDirFmt, uid);
    if (0 != access(fuse, F_OK)) {
        return;
    }
    DIR* dir = opendir(fuse);
    if (nullptr == dir) {
        VFS_LOGE("Failed to opendir, path=%s", fuse);
        return;
    }
    bool empty = true;
    while (struct dirent* entry = readdir(dir)) {
        if (0 != strcmp(entry->d_name, ".") && 0 != strcmp(entry->d_name, "..")) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    if (empty) {
        RemoveTree(runtime);
    }
}

// A port member of a record as a number (numbers or decimal texts), 0 when absent.
unsigned int RecordPort(const Json::Value& value) {
    if (value.isUInt()) {
        return value.asUInt();
    }
    if (value.isString()) {
        return static_cast<unsigned int>(strtoul(value.asString().c_str(), nullptr, 10));
    }
    return 0;
}

// Whether key has the form of a file-server ID: a scheme, "://" and an authority, no path.
// A record keyed with a path ("<real ID>/x") is no connection's record.
bool IsServerIDForm(const std::string& key) {
    const size_t sep = key.find("://");
    return sep != std::string::npos && sep > 0 && key.find('/', sep + 3) == std::string::npos;
}

// Whether uri is the server ID id, alone or followed by a path.
bool NamesRecord(const std::string& uri, const std::string& id) {
    return uri.compare(0, id.size(), id) == 0 && (uri.size() == id.size() || uri[id.size()] == '/');
}

// The server ID among the live records that is the longest prefix of uri followed by "/" or
// the end of uri. Matching whole records keeps accounts such as "me@mail.com" intact.
bool FindLiveRecord(const std::string& uri, const Json::Value& servers, std::string& id) {
    bool found = false;
    for (const std::string& key : servers.getMemberNames()) {
        if (!IsServerIDForm(key) || !NamesRecord(uri, key)) {
            continue;
        }
        if (!found || key.size() > id.size()) {
            id = key;
            found = true;
        }
    }
    return found;
}

// The server ID of a written-out address the way a file-server record is keyed: scheme,
// decoded user, decoded host and port (the default left out), escapes decoded.
bool ComposeServerID(SoupURI* parsed, std::string& id) {
    SoupURI* idUri = soup_uri_new(nullptr);
    if (nullptr == idUri) {
        return false;
    }
    soup_uri_set_scheme(idUri, soup_uri_get_scheme(parsed));
    std::string host = Utils::DecodeURI(soup_uri_get_host(parsed));
    soup_uri_set_host(idUri, host.c_str());
    soup_uri_set_port(idUri, soup_uri_get_port(parsed));
    if (nullptr != soup_uri_get_user(parsed)) {
        std::string user = Utils::DecodeURI(soup_uri_get_user(parsed));
        soup_uri_set_user(idUri, user.c_str());
    }
    soup_uri_set_path(idUri, "");
    char* text = soup_uri_to_string(idUri, FALSE);
    soup_uri_free(idUri);
    if (nullptr == text) {
        return false;
    }
    id = Utils::DecodeURI(text);
    g_free(text);
    return true;
}

// A protocol of the catalogue that the file-server transfer client serves: its backend
// declares libcurl transfers, and it is none of the protocols of the cloud and sharing
// classes. A name the catalogue does not hold ("file") is none.
bool IsFileServerProtocol(const std::string& protocol) {
    static const char* const kOtherClasses[] = {"google", "dropbox", "onedrive", "box", "sharing"};
    for (const char* other : kOtherClasses) {
        if (protocol == other) {
            return false;
        }
    }
    std::string enableCurl;
    return !protocol.empty() && Protocol::GetByKey(protocol.c_str(), "EnableCurl", enableCurl) && enableCurl == "true";
}

// The address on the server behind uri, from the live record of server ID id; the path below
// the connection starts at restStart in uri. The scheme is the ID's own: the record's
// "protocol" must be a file-server protocol of the catalogue and that same scheme, so that a
// record can never make the transfer speak another scheme.
bool LocationOfRecord(const char* uri, const std::string& id, size_t restStart, const Json::Value& record,
                      std::string& user, std::string& location) {
    const std::string scheme = id.substr(0, id.find("://"));
    const std::string protocol = JsonMember::Text(record, "protocol");
    if (protocol != scheme || !IsFileServerProtocol(scheme)) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        VFS_LOGE("Refused the record of %s: protocol \"%s\" is not a file-server protocol of its server ID", id.c_str(),
                 protocol.c_str());
        return false;
    }
    // Host and port come from the record itself, never from re-parsing the ID.
    SoupURI* base = soup_uri_new(nullptr);
    if (nullptr == base) {
        VFS_LOGE("Can't new uri, %s", uri);
        return false;
    }
    soup_uri_set_scheme(base, scheme.c_str());
    soup_uri_set_host(base, JsonMember::Text(record, "hostname").c_str());
    unsigned int port = RecordPort(record["port"]);
    if (0 != port) {
        soup_uri_set_port(base, port);
    }
    soup_uri_set_path(base, "");
    char* text = soup_uri_to_string(base, FALSE);
    soup_uri_free(base);
    if (nullptr == text) {
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    location = Utils::DecodeURI(text);
    g_free(text);

    const std::string account = JsonMember::Text(record, "account");
    if (!account.empty()) {
        user = account;
    }
    const std::string uriPath = JsonMember::Text(record, "uri_path");
    if (!uriPath.empty()) {
        if (location.empty() || location.back() != '/') {
            location += "/";
        }
        const std::string codepage = JsonMember::Text(record, "codepage");
        if (codepage.empty() || codepage == "UTF-8") {
            location += uriPath;
        } else {
            std::string converted;
            Utils::ConvString(converted, uriPath.c_str(), "UTF-8", codepage.c_str());
            location += converted;
        }
    }
    if (strlen(uri) > restStart) {
        location += std::string(uri + restStart);
    }
    return true;
}

}  // namespace

bool DeleteUser(Json::Value& uids, bool removeProfiles, bool removeUserTmp) {
    if (!uids.isArray()) {
        return true;
    }
    for (const Json::Value& element : uids) {
        unsigned int uid = 0;
        if (!ReadUID(element, uid)) {
            continue;
        }
        InitGlobal(uid, true);
        if (AllDaemonsRun()) {
            UnmountAll(uid);
        }
        if (!Utils::LockMnt(true)) {
            VFS_LOGE("Fail to lock mnt");
            continue;
        }
        char folder[4096];
        if (removeProfiles) {
            snprintf(folder, sizeof(folder), "%s/%u", Paths::kEtcDir, uid);
            RemoveTree(folder);
        }
        snprintf(folder, sizeof(folder), Paths::kConnectDirFmt, uid);
        RemoveTree(folder);
        if (removeUserTmp && AllDaemonsGone()) {
            RemoveRuntimeDir(uid);
        }
        Utils::UnLockMnt();
    }
    return true;
}

bool GetUserAndURI(const char* uri, std::string& user, std::string& location) {
    if (nullptr == uri) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    const unsigned int uid = GetActorUID();
    Json::Value conf;
    if (!CfgAccess(uid, VFS_CONFIG_MODE_CONNECT, VFS_CONFIG_ACTION_READ, conf)) {
        VFS_LOGE("Failed to get %s config, uid %u", uri, uid);
        return false;
    }
    const Json::Value& servers = conf["servers"];
    std::string id;
    // Where the rest of the address (the path below the connection) begins in uri.
    size_t restStart = 0;
    if (servers.isObject() && FindLiveRecord(uri, servers, id)) {
        restStart = id.size();
    } else {
        // An address written with escapes ("me%40mail.com@host") names its record by the
        // decoded form.
        SoupURI* parsed = soup_uri_new(uri);
        if (nullptr == parsed) {
            VFS_LOGE("Wrong uri, %s", uri);
            return false;
        }
        bool composed = ComposeServerID(parsed, id);
        soup_uri_free(parsed);
        if (!composed) {
            VFS_LOGE("Wrong uri, %s", uri);
            return false;
        }
        location = id;
        // The escaped authority is longer than the decoded ID: the rest starts at the path.
        const std::string text(uri);
        const size_t authStart = text.find("://");
        restStart = authStart == std::string::npos ? text.size() : text.find('/', authStart + 3);
        if (restStart == std::string::npos) {
            restStart = text.size();
        }
        if (!servers.isObject() || !servers.isMember(id) || !servers[id].isObject()) {
            VFS_SET_ERR(VFS_ERR_SERVER_NOT_FOUND);
            VFS_LOGE("Failed to get %s config, uid %u", id.c_str(), uid);
            return false;
        }
    }
    const Json::Value& record = servers[id];
    if (!record.isObject()) {
        VFS_SET_ERR(VFS_ERR_SERVER_NOT_FOUND);
        VFS_LOGE("Failed to get %s config, uid %u", id.c_str(), uid);
        return false;
    }
    return LocationOfRecord(uri, id, restStart, record, user, location);
}

bool GetUserAndURIOfRecord(const std::string& serverID, const char* uri, std::string& user, std::string& location) {
    if (nullptr == uri) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    if (!IsServerIDForm(serverID) || !NamesRecord(uri, serverID)) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    const unsigned int uid = GetActorUID();
    Json::Value conf;
    if (!CfgAccess(uid, VFS_CONFIG_MODE_CONNECT, VFS_CONFIG_ACTION_READ, conf)) {
        VFS_LOGE("Failed to get %s config, uid %u", serverID.c_str(), uid);
        return false;
    }
    const Json::Value* record = JsonMember::Find(conf["servers"], serverID.c_str());
    if (nullptr == record || !record->isObject()) {
        VFS_SET_ERR(VFS_ERR_SERVER_NOT_FOUND);
        VFS_LOGE("Failed to get %s config, uid %u", serverID.c_str(), uid);
        return false;
    }
    return LocationOfRecord(uri, serverID, serverID.size(), *record, user, location);
}

int SzEncrypt(const char* text, char* out, unsigned int size) {
    return VLIBCCryptSzEncrypt(text, out, size);
}

int SzDecrypt(const char* text, char* out, unsigned int size) {
    return VLIBCCryptSzDecrypt(text, out, size);
}

bool GetSFTPHost(const char* uri, std::string& host) {
    if (nullptr == uri) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    // A server ID keeps its account decoded, so "sftp://me@mail.com@host" has two '@': the
    // host is what follows the last one. Escape the user part before parsing.
    std::string text(uri);
    const size_t schemeEnd = text.find("://");
    if (schemeEnd != std::string::npos) {
        const size_t authStart = schemeEnd + 3;
        const size_t authEnd = text.find('/', authStart);
        const std::string authority =
            text.substr(authStart, authEnd == std::string::npos ? std::string::npos : authEnd - authStart);
        const size_t at = authority.rfind('@');
        if (at != std::string::npos) {
            std::string userPart;
            for (char c : authority.substr(0, at)) {
                if (c == '@') {
                    userPart += "%40";
                } else {
                    userPart += c;
                }
            }
            text = text.substr(0, authStart) + userPart + authority.substr(at) +
                   (authEnd == std::string::npos ? std::string() : text.substr(authEnd));
        }
    }
    SoupURI* parsed = soup_uri_new(text.c_str());
    if (nullptr == parsed) {
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    const char* rawHost = soup_uri_get_host(parsed);
    char* decoded = nullptr != rawHost ? soup_uri_decode(rawHost) : nullptr;
    if (nullptr == decoded || '\0' == decoded[0]) {
        g_free(decoded);
        soup_uri_free(parsed);
        VFS_LOGE("Wrong uri, %s", uri);
        return false;
    }
    host = decoded;
    g_free(decoded);
    const guint port = soup_uri_get_port(parsed);
    soup_uri_free(parsed);
    if (0 != port && 22 != port) {
        char portText[16];
        snprintf(portText, sizeof(portText), "%u", port);
        if ('[' == host[0]) {
            host = host + ":" + portText;
        } else {
            host = "[" + host + "]:" + portText;
        }
    }
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
