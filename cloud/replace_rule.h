// The overwrite rule that every client and the bridge apply when a copy or a move meets an
// item of its name at the destination.
#pragma once
#include <string>

#include "velmvfs/velmvfs_error.h"

namespace VELMCloud {

// The item found at the destination gives way (it is deleted and the request sent once
// more) only when it is a file with an ID of its own that is known not to be the source.
// The source itself is found there when the destination is its own name or, at a service
// that compares names without case, a case variant of it: deleting it would lose the only
// copy, so that is "exists" and nothing is deleted. A folder never gives way.
// VFS_ERR_NONE when the item may be deleted, else the code to fail with.
inline VELMVFS::VFS_ERR ReplaceRefusal(const std::string& sourceID, const std::string& existingID, bool existingIsDir) {
    if (sourceID.empty() || existingID.empty() || existingID == sourceID) {
        return VELMVFS::VFS_ERR_EXISTS;
    }
    return existingIsDir ? VELMVFS::VFS_ERR_IS_DIRECTORY : VELMVFS::VFS_ERR_NONE;
}

}  // namespace VELMCloud
