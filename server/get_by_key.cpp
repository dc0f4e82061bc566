// One raw key of a protocol's .mount file.
#include "server/protocol_internal.h"
#include "velmvfs/velmvfs_protocol.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Protocol {

bool GetByKey(const char* protocol, const char* key, std::string& value) {
    std::string path;
    if (nullptr == key || !Internal::ProtocolFilePath(protocol, path)) {
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    PVLIBC_SZHASH hash = VLIBCSzHashAlloc(Internal::kHashSize);
    if (nullptr == hash) {
        VFS_LOGE("VLIBCSzHashAlloc(%u) failed " VELMERR_FMT, Internal::kHashSize, VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_OUT_OF_MEMORY);
        return false;
    }
    bool ok = false;
    if (-1 == VLIBCFileGetSection(path.c_str(), "Mount", hash)) {
        VFS_LOGE("VLIBCFileGetSection failed: %s, velmerr=" VELMERR_FMT, path.c_str(), VELMERR_ARGS);
        VFS_SET_ERR(VFS_ERR_FAILED);
    } else {
        value = Internal::HashText(hash, key, "");
        ok = true;
    }
    VLIBCSzHashFree(hash);
    return ok;
}

}  // namespace Protocol
}  // namespace VELMVFS
