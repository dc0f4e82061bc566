// The FUSE folder that a profile record carries in the live-connection mode, shared by the
// server classes whose record has no location path of its own.
//
// The helper lives in an unnamed namespace: each source gets its own copy, so its log lines
// carry the name of the source that includes this header.
#pragma once
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_server_class.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Server {
namespace {

// Checks that server has its server ID; in the live-connection mode out["path"] becomes the
// object's own FUSE folder or, without one, the folder of the server ID.
inline bool PutConnectPath(ServerBase& server, unsigned int uid, VFS_CONFIG_MODE mode, Json::Value& out) {
    std::string id;
    if (!server.GetServerID(id)) {
        VFS_LOGE("Failed to get server ID");
        VFS_SET_ERR(VFS_ERR_INVALID_LOCATION);
        return false;
    }
    if (mode == VFS_CONFIG_MODE_CONNECT) {
        if (!server.GetMountPath().empty()) {
            out["path"] = server.GetMountPath();
        } else {
            std::string uriPath, folder;
            if (!Utils::GetFullPath(uid, id.c_str(), "", "", uriPath, folder)) {
                VFS_LOGE("Failed to get the path by %s, uid %u", id.c_str(), uid);
                VFS_SET_ERR(VFS_ERR_FAILED);
                return false;
            }
            out["path"] = folder;
        }
    }
    return true;
}

}  // namespace
}  // namespace Server
}  // namespace VELMVFS
