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
#include "vfs/log.h"
#include "vfs/paths.h"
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

// Opens the folder that holds path's last component, walking every component from "/"
// without following a symbolic link; name receives the last component. -1 with errno.
int OpenParentNoFollow(const std::string& path, std::string& name) {
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 >= path.size()) {
        errno = EINVAL;
        return -1;
    }
    name = path.substr(slash + 1);
    int dirfd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t pos = 1;
    while (dirfd >= 0 && pos < slash) {
        size_t next = path.find('/', pos);
        std::string comp = path.substr(pos, next - pos);
        pos = next + 1;
        if (comp.empty() || comp == ".") {
            continue;
        }
        int fd = openat(dirfd, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        close(dirfd);
        errno = saved;
        dirfd = fd;
    }
    return dirfd;
}

constexpr gid_t kUserGroup = 100;

// Whether an opened lock file may serve uid: a regular file with one name, owned by the user
// (or by root, before it is handed over), that no other user can open.
bool LockFileServes(const struct stat& st, uid_t uid) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// Opens the lock file without following links; a non-regular file, a file with other names,
// or one that another user owns or can open is refused.
int OpenLockFile(const std::string& path, int flags, bool create) {
    std::string name;
    int dirfd = OpenParentNoFollow(path, name);
    if (dirfd < 0) {
        return -1;
    }
    int fd = openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
    int saved = errno;
    close(dirfd);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !LockFileServes(st, GetActorUID())) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Opens (making it when missing) the folder name below dirfd without following a link. Root
// gives it to owner with mode and takes it from anyone else; a user accepts a folder of its
// own, or any folder where shared. Closes dirfd; -1 on failure.
int TakeFolder(int dirfd, const char* name, uid_t owner, gid_t group, mode_t mode, bool shared) {
    if (mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) {
        close(dirfd);
        return -1;
    }
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dirfd);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (ok && geteuid() == 0) {
        if (st.st_uid != owner || st.st_gid != group) ok = fchown(fd, owner, group) == 0;
        if (ok && (st.st_mode & 07777) != mode) ok = fchmod(fd, mode) == 0;
    } else if (ok) {
        const uid_t me = geteuid();
        if (st.st_uid == me && (st.st_mode & 07777) != mode) (void)fchmod(fd, mode);
        // A shared folder that another user made first is used until root takes it over
        // (the user's own folder below it and its lock file are still checked).
        ok = st.st_uid == me || shared;
    }
    if (!ok) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Makes the lock's folders and the lock file itself safe for uid: /tmp/velmvfs, lock/ and user/
// belong to root (mode 0755, user/ 01777; a user's backend that comes first makes them its own until root
// takes them over), <uid>/ belongs to the user with mode 0700, and the file to the user with
// mode 0600. A lock file of another owner, or with a second name, is replaced; a link or a
// non-regular file is never touched.
bool PrepareLockAs(const std::string& path, uid_t uid) {
    std::string name;
    int dirfd = open("/tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return false;
    const bool root = geteuid() == 0;
    // user/ is where each user's backend makes its own folder: sticky, so that no one can
    // rename or remove another's.
    for (const char* shared : {"velmvfs", "lock", "user"}) {
        const mode_t mode = strcmp(shared, "user") == 0 ? 01777 : 0755;
        dirfd = TakeFolder(dirfd, shared, root ? 0 : geteuid(), root ? 0 : getegid(), mode, true);
        if (dirfd < 0) return false;
    }
    const std::string own = std::to_string(uid);
    dirfd = TakeFolder(dirfd, own.c_str(), uid, kUserGroup, 0700, false);
    if (dirfd < 0) return false;
    name = path.substr(path.rfind('/') + 1);
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) break;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EINVAL;
            break;
        }
        if (root && st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == uid)) {
            // A file whose owner or mode cannot be set does not serve.
            bool changed = true;
            if (st.st_uid != uid) changed = fchown(fd, uid, kUserGroup) == 0;
            if ((st.st_mode & 07777) != 0600) changed = fchmod(fd, 0600) == 0 && changed;
            if (!changed || fstat(fd, &st) != 0) st.st_mode = 0;
        }
        ok = LockFileServes(st, uid);
        close(fd);
        if (!ok && root) {
            // Another user's file (it may hold it open and locked), or a second name of some
            // other file: it goes, and a file of the user's own takes its place.
            (void)unlinkat(dirfd, name.c_str(), 0);
        }
    }
    close(dirfd);
    if (!ok && errno == 0) errno = EACCES;
    return ok;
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
            int fd = OpenLockFile(path, O_RDONLY, false);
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
