// Locations mapped to local paths through the acting user's connection records. Part of the
// URI and path resolution: its log lines carry that source's name.
#undef VELMVFS_SOURCE
#define VELMVFS_SOURCE "path"

#include "velmvfs/velmvfs_path_config.h"

#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "vfs/fuse_path.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Utils {

namespace {

bool LivePath(unsigned int uid, const std::string& base, std::string& path) {
    Json::Value record;
    if (!Server::CfgGetByID(uid, Server::VFS_CONFIG_MODE_CONNECT, base.c_str(), record)) return false;
    if (!record.isObject() || !record.isMember("path") || !record["path"].isString()) return false;
    path = record["path"].asString();
    return true;
}

}  // namespace

bool GetFullPathByConfig(const char* uri, std::string& base, std::string& mountPath, std::string& fullPath) {
    if (uri == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    std::string rest;
    if (!GetURIParts(uri, base, rest)) {
        VFS_LOGE("Failed to get base uri, %s", uri);
        return false;
    }
    const unsigned int uid = GetActorUID();
    std::string folder;
    if (!LivePath(uid, base, folder)) {
        Json::Value scratch;
        if (!Server::Add(uid, Server::VFS_CONFIG_MODE_CONNECT, base, Json::Value(), false, scratch)) {
            VFS_LOGE("Failed to add connection from server ID: %s", base.c_str());
            return false;
        }
        if (!LivePath(uid, base, folder)) {
            VFS_LOGE("Wrong parameters, %s, %s, %u", uri, base.c_str(), uid);
            return false;
        }
    }
    // The record's folder is the user's to write: only a path inside that user's own FUSE
    // folder is handed on to root.
    std::string normalFolder, normalFull;
    if (!LookupPathAllowed(uid, folder, normalFolder) || !LookupPathAllowed(uid, folder + rest, normalFull)) {
        VFS_LOGE("Not in the user's FUSE folder, %s, %u", base.c_str(), uid);
        return false;
    }
    mountPath = normalFolder;
    fullPath = normalFull;
    return true;
}

bool GetFullPathByConfig(const char* uri, std::string& fullPath) {
    std::string base, mountPath;
    return GetFullPathByConfig(uri, base, mountPath, fullPath);
}

bool GetPasswordByConfig(const char* uri, std::string& password) {
    if (uri == nullptr) {
        VFS_LOGE("Wrong parameters");
        return false;
    }
    std::string base, rest;
    if (!GetURIParts(uri, base, rest)) {
        VFS_LOGE("Failed to get base uri, %s", uri);
        return false;
    }
    const unsigned int uid = GetActorUID();
    Json::Value record;
    if (!Server::CfgGetByID(uid, Server::VFS_CONFIG_MODE_CONNECT, base.c_str(), record)) {
        VFS_LOGE("Wrong parameters, %s, %s, %u", uri, base.c_str(), uid);
        return false;
    }
    password = (record.isObject() && record.isMember("password") && record["password"].isString())
                   ? record["password"].asString()
                   : std::string();
    return true;
}

}  // namespace Utils
}  // namespace VELMVFS
