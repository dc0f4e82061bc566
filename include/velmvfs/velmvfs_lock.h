// The per-user mount lock: an advisory flock on /tmp/velmvfs/lock/user/<uid>/mnt.lock,
// exclusive between processes and counted inside one process.
#pragma once
#include <cstdint>
#include <cstdio>

#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Utils {

// Lock kinds (bit masks) of the lock table.
constexpr uint32_t kLockKindMnt = 0x10;

// One entry of the lock table; the table ends with an entry whose kind is 0.
struct LockEntry {
    FILE* handle;    // the open lock file while this process holds the lock
    uint32_t kind;   // which lock this is (kLockKindMnt)
    int32_t holds;   // holds of this process; 0 when not held
    int32_t heldOp;  // flock operation of the hold: LOCK_EX|LOCK_NB (6) or LOCK_SH|LOCK_NB (5)
};

VELMVFS_API extern LockEntry rgslckList[];

// Takes the acting user's mount lock one more time; false when it cannot be had.
VELMVFS_API bool LockMnt(bool exclusive);
// Drops one hold; the last one unlocks and closes the file. Without a hold: nothing.
VELMVFS_API void UnLockMnt();
// The same as UnLockMnt, for the calling programs.
VELMVFS_API void ForceUnLockMnt();

}  // namespace Utils
}  // namespace VELMVFS
