// The per-user runtime folder "/var/tmp/user/<uid>" and the session folders below it: made
// and put right by root before a session starts, and read only through folders that no
// other user can change.
//
// Layout: "/var/tmp/user" root's, not writable by others (or sticky); "/var/tmp/user/<uid>"
// and "dbus", "velmvfs", "velmvfs/task" and "gvfs" below it owned by the user with group 100
// and mode 0700. Root reaches everything; the user's own daemons make their bus socket and
// their FUSE mount there; no other user can enter, so nobody else can rename, remove,
// replace or plant anything in them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "velmvfs/velmvfs_global.h"
#include "vfs/identity.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/session_internal.h"

namespace VELMVFS {
namespace Session {

namespace {

constexpr mode_t kRootMode = 0755;
constexpr mode_t kUserMode = 0700;
constexpr size_t kMaxLine = 4096;

// The folder that holds the runtime root: system layout, root's own.
constexpr const char* kRuntimeParent = "/var/tmp";
constexpr const char* kRuntimeName = "user";

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Reset(int f) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    int Release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A folder that only its owner (root or the user) can change.
bool FolderTrusted(const struct stat& st, unsigned uid) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != uid) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    // A shared folder is fine when it is root's and sticky: others cannot touch our names.
    return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

int OpenDirNoFollow(int dirfd, const char* name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Moves a foreign entry out of the way under a name nobody uses.
bool MoveAside(int dirfd, const char* name) {
    char aside[256];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    snprintf(aside, sizeof(aside), ".%s.foreign.%d.%ld", name, static_cast<int>(getpid()),
             static_cast<long>(ts.tv_nsec));
    if (renameat(dirfd, name, dirfd, aside) != 0) {
        VFS_LOGE("Failed to move %s aside, %m", name);
        return false;
    }
    VFS_LOGE("Moved foreign %s aside to %s", name, aside);
    return true;
}

// Opens (making it when missing) the folder name below dirfd with the given owner and mode.
// A non-folder in the way is removed (never followed), a folder of another owner is moved
// aside and made anew, and a folder of the right owner or of root gets owner and mode set.
int EnsureFolder(int dirfd, const char* name, uid_t uid, gid_t gid, mode_t mode) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = OpenDirNoFollow(dirfd, name);
        if (fd < 0 && errno == ENOENT) {
            if (mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) {
                VFS_LOGE("Failed to mkdir %s, %m", name);
                return -1;
            }
            continue;
        }
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
                VFS_LOGE("Failed to remove %s, %m", name);
                return -1;
            }
            continue;
        }
        if (fd < 0) {
            VFS_LOGE("Failed to open %s, %m", name);
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return -1;
        }
        if (st.st_uid != uid && st.st_uid != 0) {
            close(fd);
            if (!MoveAside(dirfd, name)) return -1;
            continue;
        }
        if ((st.st_uid != uid || st.st_gid != gid) && fchown(fd, uid, gid) != 0) {
            VFS_LOGE("Failed to chown %s, %m", name);
            close(fd);
            return -1;
        }
        if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
            VFS_LOGE("Failed to chmod %s, %m", name);
            close(fd);
            return -1;
        }
        return fd;
    }
    VFS_LOGE("Failed to make %s", name);
    return -1;
}

// Clears what another user left below dirfd (only possible while the folder was open to
// others): files and links of another owner are removed, folders of another owner moved
// aside; the session files must moreover be single regular files.
void DropForeignEntries(int dirfd, const std::vector<const char*>& sessionFiles, uid_t uid) {
    int fd = dup(dirfd);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<std::string> foreign;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name.find(".foreign.") != std::string::npos) continue;
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool bad = st.st_uid != uid && st.st_uid != 0;
        for (const char* f : sessionFiles) {
            if (name == f && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) bad = true;
        }
        if (bad) foreign.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : foreign) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            MoveAside(dirfd, name.c_str());
        } else if (unlinkat(dirfd, name.c_str(), 0) != 0) {
            VFS_LOGE("Failed to remove %s, %m", name.c_str());
        }
    }
}

// The runtime root below /var/tmp: root's; one of another owner is moved aside.
int OpenRuntimeRoot(bool fix) {
    Fd parent(open(kRuntimeParent, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) return -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = OpenDirNoFollow(parent.fd, kRuntimeName);
        if (!fix) return fd;
        if (fd < 0 && errno == ENOENT) {
            if (mkdirat(parent.fd, kRuntimeName, kRootMode) != 0 && errno != EEXIST) return -1;
            continue;
        }
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            if (!MoveAside(parent.fd, kRuntimeName)) return -1;
            continue;
        }
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return -1;
        }
        if (st.st_uid != 0) {
            close(fd);
            if (!MoveAside(parent.fd, kRuntimeName)) return -1;
            continue;
        }
        if (!FolderTrusted(st, 0) && fchmod(fd, kRootMode) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

// The runtime folder and the session folders below it, deepest first.
constexpr const char* kSessionFolders[] = {"/velmvfs/task", "/velmvfs", "/dbus", "/gvfs", ""};

// Whether another user's FUSE file system is mounted where a session folder of uid belongs.
// Its owner and mode are whatever that file system claims, and root's reads and writes of
// the user's files would go to it.
bool AnyForeignMount(const std::string& runtimeDir, unsigned uid, const SessionMounts& mounts) {
    for (const char* rel : kSessionFolders) {
        if (mounts.Foreign(runtimeDir + rel, uid)) return true;
    }
    return false;
}

// Unmounts every such file system (possibly several stacked on one folder).
bool DropForeignMounts(const std::string& runtimeDir, unsigned uid, SessionMounts& mounts) {
    for (const char* rel : kSessionFolders) {
        const std::string path = runtimeDir + rel;
        for (int i = 0; i < 4 && mounts.Foreign(path, uid); ++i) {
            VFS_LOGE("Unmounting a file system of another user at %s", path.c_str());
            UnmountStale(path);
            mounts.Take();
        }
        if (mounts.Foreign(path, uid)) return false;
    }
    return true;
}

}  // namespace

bool PrepareRuntimeFolder(unsigned uid) {
    if (uid == 0) return true;  // root has no session folders of its own to guard
    Identity::Scoped asRoot(0, 0);
    if (!asRoot.Switched()) {
        VFS_LOGE("Failed to prepare the runtime folder of uid=%u, %m", uid);
        return false;
    }
    const uid_t u = static_cast<uid_t>(uid);
    const gid_t g = Identity::kUsersGid;
    Fd root(OpenRuntimeRoot(true));
    if (root.fd < 0) {
        VFS_LOGE("Failed to make %s, %m", Paths::kRuntimeRoot);
        return false;
    }
    char name[32];
    snprintf(name, sizeof(name), "%u", uid);
    char runtimeDir[64];
    snprintf(runtimeDir, sizeof(runtimeDir), Paths::kRuntimeDirFmt, uid);
    Fd rt;
    // One look at the mounts before the folders are set right and one after (what it saw
    // serves the rest of the start).
    SessionMounts mounts(runtimeDir);
    // Once the folder is the user's alone, nobody else can mount anything new below it.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3 || !DropForeignMounts(runtimeDir, uid, mounts)) {
            VFS_LOGE("Failed to prepare %s, a file system of another user is mounted there", runtimeDir);
            return false;
        }
        rt.Reset(EnsureFolder(root.fd, name, u, g, kUserMode));
        if (rt.fd < 0) return false;
        mounts.Take();
        if (!AnyForeignMount(runtimeDir, uid, mounts)) break;
    }
    // The user's own daemons keep more below it (the SFTP backend's control sockets, say).
    DropForeignEntries(rt.fd, {}, u);
    Fd dbus(EnsureFolder(rt.fd, "dbus", u, g, kUserMode));
    if (dbus.fd < 0) return false;
    DropForeignEntries(dbus.fd, {"dbus.pid", "dbus.path"}, u);
    Fd own(EnsureFolder(rt.fd, "velmvfs", u, g, kUserMode));
    if (own.fd < 0) return false;
    DropForeignEntries(own.fd, {"gvfsd.pid", "gvfsd-fuse.pid"}, u);
    Fd task(EnsureFolder(own.fd, "task", u, g, kUserMode));
    if (task.fd < 0) return false;
    // The FUSE mount point: a live or dead mount there is the bridge's business.
    char mountPoint[4096];
    snprintf(mountPoint, sizeof(mountPoint), Paths::kFuseDirFmt, uid);
    if (!mounts.Fuse(mountPoint)) {
        Fd fuse(EnsureFolder(rt.fd, "gvfs", u, g, kUserMode));
        if (fuse.fd < 0 && errno != ENOTCONN && errno != ECONNABORTED) return false;
    }
    return true;
}

SessionFile ReadSessionFile(const std::string& path, unsigned uid, std::string& line) {
    line.clear();
    const std::string rootDir = Paths::kRuntimeRoot;
    if (path.compare(0, rootDir.size() + 1, rootDir + "/") != 0) {
        errno = EINVAL;
        return SessionFile::Untrusted;
    }
    Fd dir(OpenRuntimeRoot(false));
    if (dir.fd < 0) return errno == ENOENT ? SessionFile::Absent : SessionFile::Untrusted;
    struct stat st;
    if (fstat(dir.fd, &st) != 0 || !FolderTrusted(st, 0)) {
        errno = EPERM;
        return SessionFile::Untrusted;
    }
    // Every folder on the way: no link, the user's or root's, nobody else may write.
    std::string rest = path.substr(rootDir.size() + 1);
    size_t pos = 0;
    for (;;) {
        size_t slash = rest.find('/', pos);
        std::string name = rest.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return SessionFile::Untrusted;
        }
        if (slash == std::string::npos) {
            int fd = openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) return errno == ENOENT ? SessionFile::Absent : SessionFile::Untrusted;
            Fd file(fd);
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != uid && st.st_uid != 0)) {
                errno = EPERM;
                return SessionFile::Untrusted;
            }
            char buf[kMaxLine + 1];
            ssize_t n;
            do {
                n = read(fd, buf, kMaxLine);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return SessionFile::Failed;
            buf[n] = '\0';
            char* nl = strchr(buf, '\n');
            if (nl != nullptr) *nl = '\0';
            line = buf;
            if (line.empty()) {
                errno = ENODATA;
                return SessionFile::Failed;
            }
            return SessionFile::Read;
        }
        int fd = OpenDirNoFollow(dir.fd, name.c_str());
        if (fd < 0) return errno == ENOENT ? SessionFile::Absent : SessionFile::Untrusted;
        dir.Reset(fd);
        if (fstat(fd, &st) != 0 || !FolderTrusted(st, uid)) {
            errno = EPERM;
            return SessionFile::Untrusted;
        }
        pos = slash + 1;
    }
}

}  // namespace Session
}  // namespace VELMVFS
