// The per-user mount lock: flock between processes, a hold counter inside one process.
#include "velmvfs/velmvfs_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Opens the lock file without following links; a non-regular file is refused.
int OpenLockFile(const std::string& path, int flags, bool create) {
    std::string name;
    int dirfd = OpenParentNoFollow(path, name);
    if (dirfd < 0) {
        return -1;
    }
    int fd = openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0644);
    int saved = errno;
    close(dirfd);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool IsRegularNoFollow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
    std::string folder = path.substr(0, path.rfind('/'));
    if (!CreateFolder(folder.c_str(), nullptr, true, static_cast<unsigned>(-1), static_cast<unsigned>(-1), 0777)) {
        VFS_LOGE("Failed to mkdir %s, %m", folder.c_str());
        VFS_LOGE("Failed to lock init");
        return false;
    }
    int op = exclusive ? (LOCK_EX | LOCK_NB) : (LOCK_SH | LOCK_NB);
    if (!IsRegularNoFollow(path)) {
        // Create it empty; an existing file is never truncated and a link never followed.
        int fd = OpenLockFile(path, O_WRONLY, true);
        if (fd < 0) {
            VFS_SET_VELMERR(kErrLockCreate);
            VFS_LOGE("Failed to lock %s, %m", path.c_str());
            return false;
        }
        close(fd);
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
