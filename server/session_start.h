// The session start that every server class runs before it mounts or unmounts.
#pragma once
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_global.h"

namespace VELMVFS {
namespace Server {

// Brings up the user's session. Its failures do not stop a mount, except a refusal because
// the process already serves another user: that user's session must not get this mount,
// and nothing of this user may be made or taken down in it (VFS_ERR_NOT_PERMITTED stays set).
inline bool StartSession(unsigned int uid) {
    if (InitGlobal(uid, false)) return true;
    return GetError() != VFS_ERR_NOT_PERMITTED;
}

}  // namespace Server
}  // namespace VELMVFS
