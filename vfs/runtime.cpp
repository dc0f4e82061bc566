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
#include "vfs/safe_path.h"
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

using SafePath::UniqueFd;

// Moves a foreign entry out of the way under a name nobody uses.
bool MoveAside(int dirfd, const char* name) {
    std::string aside;
    if (!SafePath::MoveAside(dirfd, name, aside)) {
        VFS_LOGE("Failed to move %s aside, %m", name);
        return false;
    }
    VFS_LOGE("Moved foreign %s aside to %s", name, aside.c_str());
    return true;
}

// This source's log lines for the folder repair.
class RuntimeRepairLog : public SafePath::RepairLog {
public:
    void Failed(const char* step, const char* name) override {
        if (strcmp(step, "make") == 0) {
            VFS_LOGE("Failed to make %s", name);
        } else {
            VFS_LOGE("Failed to %s %s, %m", step, name);
        }
    }
    void MovedAside(const char* name, const std::string& aside) override {
        if (aside.empty()) {
            VFS_LOGE("Failed to move %s aside, %m", name);
        } else {
            VFS_LOGE("Moved foreign %s aside to %s", name, aside.c_str());
        }
    }
};

// Opens (making it when missing) the folder name below dirfd with the given owner and mode.
// A non-folder in the way is removed (never followed), a folder of another owner is moved
// aside and made anew, and a folder of the right owner or of root gets owner and mode set.
int EnsureFolder(int dirfd, const char* name, uid_t uid, gid_t gid, mode_t mode) {
    RuntimeRepairLog log;
    return SafePath::MakeFolder(dirfd, name, uid, gid, mode, SafePath::kTakeRootOwned, &log).Release();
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

// Opens the folder name below dirfd without following a link (O_RDONLY); -1 with errno.
int OpenFolderBelow(int dirfd, const char* name) {
    return SafePath::Open(dirfd, name, SafePath::kNoLinks | SafePath::kBeneath, O_RDONLY | O_DIRECTORY | O_NONBLOCK)
        .Release();
}

// The runtime root below /var/tmp: root's; one of another owner is moved aside.
int OpenRuntimeRoot(bool fix) {
    UniqueFd parent(open(kRuntimeParent, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd fd(OpenFolderBelow(parent.Get(), kRuntimeName));
        if (!fix) return fd.Release();
        if (!fd && errno == ENOENT) {
            if (mkdirat(parent.Get(), kRuntimeName, kRootMode) != 0 && errno != EEXIST) return -1;
            continue;
        }
        if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
            if (!MoveAside(parent.Get(), kRuntimeName)) return -1;
            continue;
        }
        if (!fd) return -1;
        struct stat st;
        if (fstat(fd.Get(), &st) != 0) return -1;
        if (st.st_uid != 0) {
            fd.Reset();
            if (!MoveAside(parent.Get(), kRuntimeName)) return -1;
            continue;
        }
        if (!SafePath::FolderTrusted(st, 0) && fchmod(fd.Get(), kRootMode) != 0) return -1;
        return fd.Release();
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
    UniqueFd root(OpenRuntimeRoot(true));
    if (!root) {
        VFS_LOGE("Failed to make %s, %m", Paths::kRuntimeRoot);
        return false;
    }
    char name[32];
    snprintf(name, sizeof(name), "%u", uid);
    char runtimeDir[64];
    snprintf(runtimeDir, sizeof(runtimeDir), Paths::kRuntimeDirFmt, uid);
    UniqueFd rt;
    // One look at the mounts before the folders are set right and one after (what it saw
    // serves the rest of the start).
    SessionMounts mounts(runtimeDir);
    // Once the folder is the user's alone, nobody else can mount anything new below it.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3 || !DropForeignMounts(runtimeDir, uid, mounts)) {
            VFS_LOGE("Failed to prepare %s, a file system of another user is mounted there", runtimeDir);
            return false;
        }
        rt.Reset(EnsureFolder(root.Get(), name, u, g, kUserMode));
        if (!rt) return false;
        mounts.Take();
        if (!AnyForeignMount(runtimeDir, uid, mounts)) break;
    }
    // The user's own daemons keep more below it (the SFTP backend's control sockets, say).
    DropForeignEntries(rt.Get(), {}, u);
    UniqueFd dbus(EnsureFolder(rt.Get(), "dbus", u, g, kUserMode));
    if (!dbus) return false;
    DropForeignEntries(dbus.Get(), {"dbus.pid", "dbus.path"}, u);
    UniqueFd own(EnsureFolder(rt.Get(), "velmvfs", u, g, kUserMode));
    if (!own) return false;
    DropForeignEntries(own.Get(), {"gvfsd.pid", "gvfsd-fuse.pid"}, u);
    UniqueFd task(EnsureFolder(own.Get(), "task", u, g, kUserMode));
    if (!task) return false;
    // The FUSE mount point: a live or dead mount there is the bridge's business.
    char mountPoint[4096];
    snprintf(mountPoint, sizeof(mountPoint), Paths::kFuseDirFmt, uid);
    if (!mounts.Fuse(mountPoint)) {
        UniqueFd fuse(EnsureFolder(rt.Get(), "gvfs", u, g, kUserMode));
        if (!fuse && errno != ENOTCONN && errno != ECONNABORTED) return false;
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
    UniqueFd dir(OpenRuntimeRoot(false));
    if (!dir) return errno == ENOENT ? SessionFile::Absent : SessionFile::Untrusted;
    struct stat st;
    if (fstat(dir.Get(), &st) != 0 || !SafePath::FolderTrusted(st, 0)) {
        errno = EPERM;
        return SessionFile::Untrusted;
    }
    // Every folder on the way: no link, the user's or root's, nobody else may write; the file
    // the user's or root's.
    UniqueFd file = SafePath::Open(dir.Get(), path.substr(rootDir.size() + 1),
                                   SafePath::kNoLinks | SafePath::kBeneath | SafePath::kOwnerCheck,
                                   O_RDONLY | O_NONBLOCK | O_NOCTTY, uid);
    if (!file) return errno == ENOENT ? SessionFile::Absent : SessionFile::Untrusted;
    if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EPERM;
        return SessionFile::Untrusted;
    }
    char buf[kMaxLine + 1];
    ssize_t n;
    do {
        n = read(file.Get(), buf, kMaxLine);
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

}  // namespace Session
}  // namespace VELMVFS
