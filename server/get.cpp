// One protocol's description from its .mount file.
#include <cstdio>
#include <cstring>

#include "server/protocol_internal.h"
#include "velmvfs/velmvfs_protocol.h"
#include "vfs/log.h"
#include "vfs/paths.h"

namespace VELMVFS {
namespace Protocol {

namespace Internal {

bool ProtocolFilePath(const char* protocol, std::string& path) {
    // The protocol text becomes part of a path: nothing that names another folder.
    if (nullptr == protocol || nullptr != strchr(protocol, '/')) {
        return false;
    }
    char buf[4096];
    snprintf(buf, sizeof(buf), "%s/%s.mount", Paths::kMountsDir, protocol);
    path = buf;
    return true;
}

std::string HashText(const VLIBC_SZHASH* hash, const char* key, const char* def) {
    const char* value = VLIBCSzHashGet(hash, key);
    return nullptr != value ? std::string(value) : std::string(def);
}

}  // namespace Internal

bool GetProtocol(const char* protocol, Json::Value& info) {
    std::string path;
    if (!Internal::ProtocolFilePath(protocol, path)) {
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    PVLIBC_SZHASH hash = VLIBCSzHashAlloc(Internal::kHashSize);
    if (nullptr == hash) {
        VFS_LOGE("VLIBCSzHashAlloc(%u) failed " VELMERR_FMT, Internal::kHashSize, VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        return false;
    }
    info = Json::Value(Json::objectValue);
    bool ok = false;
    if (-1 == VLIBCFileGetSection(path.c_str(), "Mount", hash)) {
        VFS_LOGE("VLIBCFileGetSection failed: %s, velmerr=" VELMERR_FMT, path.c_str(), VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_FAILED);
    } else {
        info["protocol"] = Internal::HashText(hash, "Protocol", "");
        info["name"] = Internal::HashText(hash, "Name", "");
        info["api"] = Internal::HashText(hash, "Actions", "");
        info["enable_curl"] = Internal::HashText(hash, "EnableCurl", "false");
        ok = true;
    }
    VLIBCSzHashFree(hash);
    return ok;
}

}  // namespace Protocol
}  // namespace VELMVFS
