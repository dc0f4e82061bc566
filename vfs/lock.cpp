// The per-user mount lock: flock between processes, a hold counter inside one process.
#include "velmvfs/velmvfs_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/identity.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"
#include "vfs/sleep.h"

namespace VELMVFS {
namespace Utils {

LockEntry rgslckList[] = {
    {nullptr, kLockKindMnt, 0, 0},
    {nullptr, 0, 0, 0},
};

namespace {

constexpr int kLockAttempts = 2201;
constexpr double kLockRetrySeconds = 0.05;
constexpr int kErrLockCreate = 0x0900;
constexpr int kErrLockBusy = 0x0400;
constexpr int kErrLockRelease = 0x0500;

constexpr gid_t kUserGroup = 100;

// Whether an opened lock file may serve uid: a regular file with one name, owned by the user
// (or by root, before it is handed over), that no other user can open.
bool LockFileServes(const struct stat& st, uid_t uid) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// Opens the lock file without following links; a non-regular file, a file with other names,
// or one that another user owns or can open is refused.
int OpenLockFile(const std::string& path, int flags) {
    std::string name;
    SafePath::UniqueFd dir = SafePath::OpenParent(AT_FDCWD, path, SafePath::kNoLinks, name);
    if (!dir) return -1;
    SafePath::UniqueFd fd(openat(dir.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return -1;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0 || !LockFileServes(st, GetActorUID())) {
        errno = EINVAL;
        return -1;
    }
    return fd.Release();
}

// Opens the shared folder name below dirfd as a user's own process does: root's, or the
// process's own while root has not come yet (root moves such a folder aside on its turn).
SafePath::UniqueFd OpenSharedAsUser(int dirfd, const char* name, mode_t mode) {
    if (mkdirat(dirfd, name, mode) == 0) {
        SafePath::UniqueFd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) (void)fchmod(fd.Get(), mode);
        return fd;
    }
    SafePath::UniqueFd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd && (fstat(fd.Get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid()))) {
        errno = EACCES;
        return SafePath::UniqueFd();
    }
    return fd;
}

// Makes the lock's folders and the lock file itself safe for uid: /tmp/velmvfs, lock/ and
// user/ belong to root (mode 0755, user/ 01777), <uid>/ belongs to the user with mode 0700, and
// the file to the user with mode 0600. Whatever another user planted on the way is moved
// aside (folders) or removed (anything else), whichever user's session comes first: a process
// that can become root again does this as root. A user's own process (root given up for good)
// uses root's folders and its own only.
bool PrepareLockAs(const std::string& path, uid_t uid) {
    Identity::Scoped asRoot(0, 0);
    const bool root = geteuid() == 0;
    SafePath::UniqueFd dir = SafePath::Open(AT_FDCWD, "/tmp", SafePath::kNoLinks, O_PATH | O_DIRECTORY);
    // user/ is where each user's folder lives: sticky, so that no one can rename or remove
    // another's.
    for (const Paths::Place& shared : Paths::kMntLockShared) {
        if (!dir) return false;
        dir = root ? SafePath::MakeFolder(dir.Get(), shared.name, 0, 0, shared.mode, SafePath::kMoveNonFolder)
                   : OpenSharedAsUser(dir.Get(), shared.name, shared.mode);
    }
    if (!dir) return false;
    const std::string own = std::to_string(uid);
    if (root) {
        dir = SafePath::MakeFolder(dir.Get(), own.c_str(), uid, kUserGroup, Paths::kMntLockUserMode,
                                   SafePath::kMoveNonFolder | SafePath::kTakeRootOwned);
    } else {
        (void)mkdirat(dir.Get(), own.c_str(), Paths::kMntLockUserMode);
        dir.Reset(openat(dir.Get(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (dir && (fstat(dir.Get(), &st) != 0 || st.st_uid != geteuid())) {
            errno = EACCES;
            return false;
        }
    }
    if (!dir) return false;
    const std::string name = path.substr(path.rfind('/') + 1);
    return static_cast<bool>(
        SafePath::MakeFile(dir.Get(), name.c_str(), uid, root ? kUserGroup : getegid(), Paths::kMntLockMode));
}

bool PrepareLock(const std::string& path, uid_t uid) {
    return PrepareLockAs(path, uid);
}

void ReleaseMask(uint32_t mask) {
    for (LockEntry* e = rgslckList; e->kind != 0; ++e) {
        if (!(e->kind & mask) || e->handle == nullptr) {
            continue;
        }
        if (e->holds <= 1) {
            if (flock(fileno(e->handle), LOCK_UN) != 0) {
                VFS_SET_VELMERR(kErrLockRelease);
            }
            if (fclose(e->handle) != 0) {
                VFS_SET_VELMERR(kErrLockRelease);
            }
            e->handle = nullptr;
            e->holds = 0;
            e->heldOp = 0;
        } else {
            --e->holds;
        }
    }
}

// Takes the locks of mask with the flock operation op (LOCK_EX|LOCK_NB or LOCK_SH|LOCK_NB).
bool LockByMask(uint32_t mask, int op, const std::string& path) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        uint32_t taken = 0;
        bool all = true;
        bool conflict = false;
        for (LockEntry* e = rgslckList; e->kind != 0; ++e) {
            if (!(e->kind & mask)) {
                continue;
            }
            if (e->handle != nullptr) {
                ++e->holds;
                if (e->heldOp == (LOCK_SH | LOCK_NB) && op == (LOCK_EX | LOCK_NB)) {
                    --e->holds;
                    ReleaseMask(taken);
                    VFS_SET_VELMERR(kErrLockBusy);
                    errno = EWOULDBLOCK;
                    VFS_LOGE("Failed to lock %s, %m", path.c_str());
                    return false;
                }
                taken |= e->kind;
                continue;
            }
            int fd = OpenLockFile(path, O_RDONLY);
            FILE* fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
            if (fp == nullptr) {
                if (fd >= 0) {
                    close(fd);
                }
                all = false;
                continue;
            }
            e->handle = fp;
            e->holds = 1;
            if (flock(fileno(fp), op & 0x0F) != 0) {
                e->heldOp = op;
                taken |= e->kind;
                conflict = true;
                break;
            }
            e->heldOp = op;
            taken |= e->kind;
        }
        if (!conflict && all) {
            return true;
        }
        ReleaseMask(taken);
        SleepFor(kLockRetrySeconds);
    }
    VFS_SET_VELMERR(kErrLockBusy);
    VFS_LOGE("Failed to lock %s, %m", path.c_str());
    return false;
}

}  // namespace

bool LockMnt(bool exclusive) {
    char buf[4096];
    int n = snprintf(buf, sizeof(buf), Paths::kMntLockFmt, GetActorUID());
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        VFS_LOGE("Failed to lock init");
        return false;
    }
    std::string path(buf);
    int op = exclusive ? (LOCK_EX | LOCK_NB) : (LOCK_SH | LOCK_NB);
    if (!PrepareLock(path, GetActorUID())) {
        VFS_SET_VELMERR(kErrLockCreate);
        VFS_LOGE("Failed to lock %s, %m", path.c_str());
        return false;
    }
    return LockByMask(kLockKindMnt, op, path);
}

void UnLockMnt() {
    ReleaseMask(kLockKindMnt);
}

void ForceUnLockMnt() {
    ReleaseMask(kLockKindMnt);
}

}  // namespace Utils
}  // namespace VELMVFS
