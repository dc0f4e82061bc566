// The per-user profile stores: saved profiles (servers.conf) and live connections (connect.conf).
// Every call reads the whole file, changes one record in memory and writes the whole file back,
// through a temporary file in the same folder that is renamed over the store.
#include "velmvfs/velmvfs_server.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velmvfs/velmvfs_utils.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"
#include "vfs/store_file.h"

namespace VELMVFS {
namespace Server {

namespace {

constexpr gid_t kStoreGroup = 100;
constexpr const char* kProfileFile = "servers.conf";
constexpr const char* kConnectFile = "connect.conf";
constexpr const char* kServers = "servers";
// A store larger than this is not read (a hundred records per protocol take a few hundred KiB).
constexpr size_t kMaxStoreBytes = 64U << 20;

// Root folder of the stores of one mode, and the file name; false for an unknown mode.
bool StoreRoot(VFS_CONFIG_MODE mode, const char*& root, const char*& file) {
    switch (mode) {
        case VFS_CONFIG_MODE_PROFILE:
            root = Paths::kEtcDir;
            file = kProfileFile;
            return true;
        case VFS_CONFIG_MODE_CONNECT:
            root = Paths::kConnectRootDir;
            file = kConnectFile;
            return true;
    }
    return false;
}

std::string UserDir(const char* root, unsigned int uid) {
    char buf[4096];
    snprintf(buf, sizeof(buf), "%s/%u", root, uid);
    return buf;
}

// The shared root folder: a real folder, owned by root and writable by nobody else. Root moves
// anything else at the name aside (a folder another user made before root came, a link) and
// makes it anew.
bool CheckRootFolder(const char* root) {
    struct stat st;
    if (geteuid() == 0) {
        std::string name;
        SafePath::UniqueFd parent = SafePath::OpenParent(AT_FDCWD, root, 0, name);
        if (!parent && errno == ENOENT) {
            const std::string up = std::string(root).substr(0, std::string(root).rfind('/'));
            if (!Utils::CreateFolder(up.c_str(), nullptr, true, (unsigned int)-1, (unsigned int)-1, 0755)) {
                return false;
            }
            parent = SafePath::OpenParent(AT_FDCWD, root, 0, name);
        }
        SafePath::UniqueFd fd;
        if (parent) {
            fd = SafePath::MakeFolder(parent.Get(), name.c_str(), 0, 0, Paths::kStoreRootMode, SafePath::kMoveNonFolder,
                                      SafePath::SyslogRepairLog());
        }
        if (!fd) VFS_LOGE("Failed to protect %s, %m", root);
        return static_cast<bool>(fd);
    }
    if (lstat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (!Utils::CreateFolder(root, nullptr, true, (unsigned int)-1, (unsigned int)-1, 0755)) {
            return false;
        }
        if (lstat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
            VFS_LOGE("Not a folder: %s", root);
            return false;
        }
    }
    if (st.st_uid != 0) {
        VFS_LOGE("Store folder %s belongs to uid %u, not root", root, (unsigned int)st.st_uid);
        return false;
    }
    return true;
}

// The per-user folder: a real folder that belongs to the user (group 100), mode 0700, so that the
// user's own processes can rewrite the store and nobody else can.
bool CheckUserFolder(const std::string& dir, unsigned int uid) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (!Utils::CreateFolder(dir.c_str(), nullptr, true, uid, kStoreGroup, 0700)) {
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            VFS_LOGE("Not a folder: %s", dir.c_str());
            return false;
        }
    }
    if (st.st_uid == uid && (st.st_mode & 022) == 0) {
        return true;
    }
    if (st.st_uid != uid && st.st_uid != 0) {
        // Made by some other user: never trust it with this user's records.
        VFS_LOGE("Store folder %s belongs to uid %u, not %u", dir.c_str(), (unsigned int)st.st_uid, uid);
        return false;
    }
    if (geteuid() != 0) {
        return st.st_uid == geteuid() || (st.st_mode & 022) == 0;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchown(fd, uid, kStoreGroup) != 0 || fchmod(fd, 0700) != 0) {
        VFS_LOGE("Failed to give %s to uid %u, %m", dir.c_str(), uid);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

// A document the store can work on: an object whose "servers", when present, is an object.
bool WellShaped(const Json::Value& doc) {
    if (!doc.isObject()) {
        return false;
    }
    return !doc.isMember(kServers) || doc[kServers].isObject();
}

// Reads the store file. Missing or empty: {"servers": {}} merged into doc. Anything else that
// cannot be read, parsed or is not shaped as a store: false, doc unchanged.
bool ReadStore(const std::string& path, Json::Value& doc) {
    std::string text;
    std::string name;
    // The folders on the way are checked by CfgCheckPath; the store itself is never a link.
    SafePath::UniqueFd dir = SafePath::OpenParent(AT_FDCWD, path, 0, name);
    SafePath::FileCheck check;
    check.maxBytes = kMaxStoreBytes;
    check.singleName = true;
    const char* step = "open";
    if (!dir || !SafePath::ReadRegular(dir.Get(), name, SafePath::kNoLinks | SafePath::kBeneath, check, text, &step)) {
        if (strcmp(step, "open") == 0 && (errno == ENOENT || errno == ENOTDIR)) {
            if (!doc.isObject()) doc = Json::Value(Json::objectValue);
            doc[kServers] = Json::Value(Json::objectValue);
            return true;
        }
        if (strcmp(step, "open") == 0) {
            VFS_LOGE("Failed to open %s, %m", path.c_str());
        } else if (strcmp(step, "check") == 0) {
            VFS_LOGE("Not a regular file: %s", path.c_str());
        } else {
            VFS_LOGE("Failed to read %s, %m", path.c_str());
        }
        return false;
    }
    if (text.empty()) {
        if (!doc.isObject()) doc = Json::Value(Json::objectValue);
        doc[kServers] = Json::Value(Json::objectValue);
        return true;
    }
    Json::Value parsed;
    if (!VJson::fromString(parsed, text)) {
        VFS_LOGE("Json::Value::fromFile failed: %s", path.c_str());
        return false;
    }
    if (!WellShaped(parsed)) {
        VFS_LOGE("Not a store document: %s", path.c_str());
        return false;
    }
    if (!parsed.isMember(kServers)) {
        parsed[kServers] = Json::Value(Json::objectValue);
    }
    doc = std::move(parsed);
    return true;
}

// Writes doc as the whole store: a new file in the same folder (never following a link), given to
// the user with mode 0600, flushed, then renamed over the store.
bool WriteStore(const std::string& path, unsigned int uid, const Json::Value& doc) {
    if (!WellShaped(doc)) {
        VFS_LOGE("Json::Value::toFile failed: %s", path.c_str());
        return false;
    }
    if (!Utils::StoreToFile(doc, path, 0600, uid, kStoreGroup)) {
        VFS_LOGE("Json::Value::toFile failed: %s, %m", path.c_str());
        return false;
    }
    return true;
}

// Read for a record call: the document, with the store's code 15 on failure.
bool ReadForRecord(unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& doc) {
    doc = Json::Value(Json::objectValue);
    if (!CfgAccess(uid, mode, VFS_CONFIG_ACTION_READ, doc)) {
        VFS_SET_ERR(VFS_ERR_CONFIG_ACCESS);
        return false;
    }
    return true;
}

__tag_vfs_err_ TakenCode(VFS_CONFIG_MODE mode) {
    return mode == VFS_CONFIG_MODE_CONNECT ? VFS_ERR_ALREADY_CONNECTED : VFS_ERR_PROFILE_EXISTS;
}

bool BadText(const char* text) {
    if (text != nullptr) return false;
    VFS_LOGE("Wrong parameters");
    VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
    return true;
}

}  // namespace

bool CfgCheckPath(unsigned int uid, VFS_CONFIG_MODE mode) {
    const char* root = nullptr;
    const char* file = nullptr;
    if (!StoreRoot(mode, root, file)) {
        return false;
    }
    if (!CheckRootFolder(root)) {
        return false;
    }
    return CheckUserFolder(UserDir(root, uid), uid);
}

bool CfgGetPath(unsigned int uid, VFS_CONFIG_MODE mode, std::string& path) {
    const char* root = nullptr;
    const char* file = nullptr;
    if (!StoreRoot(mode, root, file) || !CfgCheckPath(uid, mode)) {
        VFS_LOGE("Error VFS server config directory, uid: %u", uid);
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    path = UserDir(root, uid) + "/" + file;
    return true;
}

bool CfgAccess(unsigned int uid, VFS_CONFIG_MODE mode, VFS_CONFIG_ACTION action, Json::Value& conf) {
    if (action != VFS_CONFIG_ACTION_READ && action != VFS_CONFIG_ACTION_WRITE) {
        return true;
    }
    std::string path;
    if (!CfgGetPath(uid, mode, path)) {
        return false;
    }
    if (action == VFS_CONFIG_ACTION_READ) {
        return ReadStore(path, conf);
    }
    return WriteStore(path, uid, conf);
}

bool CfgAppend(unsigned int uid, VFS_CONFIG_MODE mode, const char* serverID, Json::Value record) {
    if (BadText(serverID)) return false;
    Json::Value doc;
    if (!ReadForRecord(uid, mode, doc)) {
        return false;
    }
    Json::Value& servers = doc[kServers];
    if (servers.isMember(serverID)) {
        VFS_SET_ERR(TakenCode(mode));
        return false;
    }
    servers[serverID] = std::move(record);
    if (!CfgAccess(uid, mode, VFS_CONFIG_ACTION_WRITE, doc)) {
        VFS_SET_ERR(VFS_ERR_CONFIG_ACCESS);
        return false;
    }
    return true;
}

bool CfgGetByKey(unsigned int uid, VFS_CONFIG_MODE mode, const char* key, const char* value, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    if (BadText(key) || BadText(value)) return false;
    Json::Value doc;
    if (!ReadForRecord(uid, mode, doc)) {
        return false;
    }
    const Json::Value& servers = doc[kServers];
    for (Json::Value::const_iterator it = servers.begin(); it != servers.end(); ++it) {
        const Json::Value& record = *it;
        if (!record.isObject() || !record.isMember(key)) continue;
        const Json::Value& member = record[key];
        if (member.isString() && member.asString() == value) {
            out[it.name()] = record;
        }
    }
    return true;
}

bool CfgIsFull(unsigned int uid, VFS_CONFIG_MODE mode, const char* protocol) {
    Json::Value found;
    if (!CfgGetByKey(uid, mode, "protocol", protocol, found)) {
        return true;
    }
    return found.size() > 99;
}

bool CfgGetByID(unsigned int uid, VFS_CONFIG_MODE mode, const char* serverID, Json::Value& record) {
    if (BadText(serverID)) return false;
    Json::Value doc;
    if (!ReadForRecord(uid, mode, doc)) {
        return false;
    }
    const Json::Value& servers = doc[kServers];
    if (!servers.isMember(serverID)) {
        VFS_SET_ERR(VFS_ERR_SERVER_NOT_FOUND);
        return false;
    }
    record = servers[serverID];
    return true;
}

bool CfgDeleteByID(unsigned int uid, VFS_CONFIG_MODE mode, const char* serverID) {
    if (BadText(serverID)) return false;
    Json::Value doc;
    if (!ReadForRecord(uid, mode, doc)) {
        return false;
    }
    doc[kServers].removeMember(serverID);
    if (!CfgAccess(uid, mode, VFS_CONFIG_ACTION_WRITE, doc)) {
        VFS_SET_ERR(VFS_ERR_CONFIG_ACCESS);
        return false;
    }
    return true;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the exported signature takes the ID by value
bool CfgSetByID(unsigned int uid, VFS_CONFIG_MODE mode, std::string oldID, std::string& newID,
                const Json::Value& record) {
    Json::Value doc;
    if (!ReadForRecord(uid, mode, doc)) {
        return false;
    }
    Json::Value& servers = doc[kServers];
    if (oldID == newID) {
        servers[oldID] = record;
        if (!CfgAccess(uid, mode, VFS_CONFIG_ACTION_WRITE, doc)) {
            VFS_SET_ERR(VFS_ERR_CONFIG_WRITE);
            return false;
        }
        return true;
    }
    // A new key: it must be free before anything changes; then one write moves the record.
    if (servers.isMember(newID)) {
        VFS_SET_ERR(TakenCode(mode));
        VFS_LOGE("CfgAppend failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned int)mode, newID.c_str(),
                 (unsigned int)GetError());
        return false;
    }
    servers.removeMember(oldID);
    servers[newID] = record;
    if (!CfgAccess(uid, mode, VFS_CONFIG_ACTION_WRITE, doc)) {
        VFS_SET_ERR(VFS_ERR_CONFIG_ACCESS);
        VFS_LOGE("CfgAppend failed, uid=%u, mode=%u, serverID=%s, code=%u", uid, (unsigned int)mode, newID.c_str(),
                 (unsigned int)GetError());
        return false;
    }
    return true;
}

}  // namespace Server
}  // namespace VELMVFS
