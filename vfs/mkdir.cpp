// mkdir -p with modes and owners, optionally as root.
//
// The walk goes down the path one descriptor at a time (openat/mkdirat) and never follows a
// symbolic link that a user owns: such a link counts as a non-folder in the way. Links owned
// by root are system layout and are followed. Owner and mode of a created folder are set on
// its descriptor, so a name swapped in after the mkdir is never touched.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "velmvfs/velmvfs_utils.h"
#include "vfs/identity.h"
#include "vfs/log.h"
#include "vfs/safe_path.h"

namespace VELMVFS {
namespace Utils {

namespace {

constexpr unsigned kUnset = static_cast<unsigned>(-1);
constexpr mode_t kInnerMode = 0755;
constexpr mode_t kSharedInnerMode = 01777;
constexpr int kErrInvalid = 0x0D00;
constexpr int kErrNoMemory = 0x0200;
constexpr int kErrLastNotFolder = 0x0800;
constexpr int kErrInnerNotFolder = 0xA100;
constexpr int kErrMkdir = 0x3C00;

// Opens the folder name below dirfd for walking; follows the name only when it is a folder
// or a root-owned link to one. -1 when it is anything else (errno ENOTDIR, ELOOP for a user's
// link) or cannot be opened (errno of the open).
int OpenFolder(int dirfd, const char* name) {
    SafePath::UniqueFd fd = SafePath::Open(dirfd, name, 0, O_PATH | O_DIRECTORY);
    if (!fd && errno == ENOENT) errno = ENOTDIR;  // a root's link to nothing
    return fd.Release();
}

// Sets the mode of the folder behind an O_PATH descriptor; false when it could not be set.
bool ChmodFolder(int fd, int dirfd, const char* name, mode_t mode) {
    char proc[64];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    if (chmod(proc, mode) == 0) return true;
    return fchmodat(dirfd, name, mode, 0) == 0;
}

}  // namespace

int MkdirP(const char* szPath, char** end, int replace, unsigned uid, unsigned gid, unsigned mode) {
    if (szPath == nullptr) {
        VFS_LOGE("Invaild Argument (%s)=[%d]\n", "__null != szPath", 0);
        VFS_SET_VELMERR(kErrInvalid);
        return -1;
    }
    if (*szPath == '\0') {
        VFS_LOGE("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        VFS_SET_VELMERR(kErrInvalid);
        return -1;
    }
    char* copy = strdup(szPath);
    if (copy == nullptr) {
        VFS_SET_VELMERR(kErrNoMemory);
        return -1;
    }

    const bool explicitMode = mode != kUnset;
    const mode_t createMode = explicitMode ? static_cast<mode_t>(mode & 07777) : 0777;
    const bool wantOwner = !(uid == kUnset && gid == kUnset);
    const uid_t ownerUid = uid == kUnset ? geteuid() : static_cast<uid_t>(uid);
    const gid_t ownerGid = gid == kUnset ? getegid() : static_cast<gid_t>(gid);

    const size_t len = strlen(copy);
    size_t pos = 0;
    int dirfd;
    if (copy[0] == '/') {
        pos = 1;
        dirfd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        dirfd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    int rc = 0;
    size_t stopPos = (len > 1 && copy[len - 1] == '/') ? len - 1 : len;
    if (dirfd < 0) {
        VFS_SET_VELMERR(kErrMkdir);
        rc = -1;
        stopPos = 0;
    }

    while (rc == 0 && pos < len) {
        size_t next = pos;
        while (next < len && copy[next] != '/')
            ++next;
        if (next == pos) {  // a doubled '/': the folder is already there
            pos = next + 1;
            continue;
        }
        const bool last = next == len || next + 1 == len;
        copy[next] = '\0';
        const char* name = copy + pos;
        const char* prefix = copy;

        int childFd = -1;
        bool make = true;
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            childFd = OpenFolder(dirfd, name);
            if (childFd >= 0) {
                make = false;
            } else if (errno != ENOTDIR && errno != ELOOP) {
                VFS_SET_VELMERR(kErrMkdir);
                rc = -1;
            } else if (replace == 0) {
                errno = last ? EEXIST : ENOTDIR;
                VFS_SET_VELMERR(last ? kErrLastNotFolder : kErrInnerNotFolder);
                rc = -1;
            } else if (unlinkat(dirfd, name, 0) != 0) {
                VFS_LOG(LOG_EMERG, "Failed to remove %s, %m", prefix);
            }
        }
        if (rc == 0 && make) {
            bool created = false;
            // Folders made on the way get modes of their own, not the leaf's: 0755, or the
            // sticky 01777 on the way to a leaf that others may write (so that nobody can
            // rename or remove another's entry there).
            const mode_t innerMode = (createMode & 022) != 0 ? kSharedInnerMode : kInnerMode;
            const mode_t folderMode = (last || !explicitMode) ? createMode : innerMode;
            if (mkdirat(dirfd, name, folderMode) == 0) {
                created = true;
            } else if (errno != EEXIST) {
                VFS_SET_VELMERR(kErrMkdir);
                rc = -1;
            }
            if (rc == 0) {
                childFd = SafePath::Open(dirfd, name, SafePath::kNoLinks, O_PATH | O_DIRECTORY).Release();
                if (childFd < 0) {
                    VFS_SET_VELMERR(kErrMkdir);
                    rc = -1;
                } else {
                    // Owners for what this call made or what another process made meanwhile;
                    // chown first, since it may clear set-id bits that the mode asks for.
                    if ((wantOwner && fchownat(childFd, "", ownerUid, ownerGid, AT_EMPTY_PATH) != 0) ||
                        (created && explicitMode && !ChmodFolder(childFd, dirfd, name, folderMode))) {
                        VFS_SET_VELMERR(kErrMkdir);
                        rc = -1;
                    }
                }
            }
        }
        if (next < len) copy[next] = '/';
        if (rc != 0) {
            stopPos = next;
            break;
        }
        close(dirfd);
        dirfd = childFd;
        pos = next + 1;
    }

    if (dirfd >= 0) {
        int savedErrno = errno;
        close(dirfd);
        errno = savedErrno;
    }
    if (end != nullptr) *end = const_cast<char*>(szPath) + stopPos;
    int savedErrno = errno;
    free(copy);
    errno = savedErrno;
    return rc;
}

bool CreateFolder(const char* path, char** end, bool replace, unsigned uid, unsigned gid, unsigned mode) {
    int rc;
    {
        Identity::Scoped asRoot(0, Identity::kKeep);
        // A user's own process (root given up for good) makes folders as itself; a root
        // process that cannot become root again makes none.
        if (!asRoot.Switched() && getuid() == 0) {
            VFS_LOGE("Failed to mkdir %s, cannot become root, %m", path != nullptr ? path : "(null)");
            return false;
        }
        errno = 0;
        rc = MkdirP(path, end, replace ? 1 : 0, uid, gid, mode);
    }
    if (rc != 0) {
        VFS_LOGE("Failed to mkdir %s " VELMERR_FMT ", %m", path != nullptr ? path : "(null)", VELMERR_ARGS);
        return false;
    }
    return true;
}

}  // namespace Utils
}  // namespace VELMVFS
