// Root's file handling in places that a user can write (see safe_path.h). The walk, the
// folder repair and the atomic write follow one pattern: every step works on a descriptor
// that was checked, never on a name that could have been swapped meanwhile.
#include "vfs/safe_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "vfs/log.h"

namespace VELMVFS {
namespace SafePath {

namespace {

std::atomic<bool> gNameByName{false};

constexpr int kRepairAttempts = 4;
constexpr size_t kTempSuffix = 6;

int SysOpenat2(int dirfd, const char* path, int flags, mode_t mode, unsigned long long resolve) {
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(static_cast<unsigned>(flags));
    how.mode = ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof(how)));
}

// Splits a path into its names; "." and empty names are dropped. False (EXDEV) when beneath
// is asked and a ".." is met.
bool SplitNames(const std::string& path, bool beneath, std::vector<std::string>& names) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string name = path.substr(pos, next - pos);
        pos = next + 1;
        if (name.empty() || name == ".") continue;
        if (name == ".." && beneath) {
            errno = EXDEV;
            return false;
        }
        names.push_back(std::move(name));
    }
    return true;
}

// Whether the opened entry passes the owner check of kOwnerCheck.
bool OwnerOk(int fd, uid_t owner) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    const bool ok = S_ISDIR(st.st_mode) ? FolderTrusted(st, owner) : (st.st_uid == 0 || st.st_uid == owner);
    if (!ok) errno = EPERM;
    return ok;
}

// Opens one name below dirfd. A link is followed only when root owns it and links are
// allowed; otherwise ELOOP. folder asks for a folder to walk on (O_PATH).
int OpenOne(int dirfd, const char* name, int flags, mode_t mode, bool followRootLinks) {
    int fd = openat(dirfd, name, flags | O_NOFOLLOW, mode);
    int err = errno;
    struct stat st;
    if (fd >= 0 && (flags & O_PATH) != 0) {
        if (fstat(fd, &st) != 0) {
            err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (!S_ISLNK(st.st_mode)) return fd;
        close(fd);
        fd = -1;
        err = ELOOP;
    }
    if (fd >= 0) return fd;
    // O_DIRECTORY on the link itself gives ENOTDIR: a link is a link either way.
    if ((err == ELOOP || err == ENOTDIR) && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        if (followRootLinks && st.st_uid == 0) return openat(dirfd, name, flags & ~O_NOFOLLOW, mode);
        err = ELOOP;
    }
    errno = err;
    return -1;
}

UniqueFd WalkNameByName(int start, const std::string& path, unsigned walk, int openFlags, uid_t owner,
                        mode_t createMode) {
    std::vector<std::string> names;
    if (!SplitNames(path, (walk & kBeneath) != 0, names)) return UniqueFd();
    const bool followRootLinks = (walk & kNoLinks) == 0;
    const bool ownerCheck = (walk & kOwnerCheck) != 0;
    UniqueFd cur(fcntl(start, F_DUPFD_CLOEXEC, 3));
    if (!cur) return UniqueFd();
    if (ownerCheck && !OwnerOk(cur.Get(), owner)) return UniqueFd();
    if (names.empty()) {
        UniqueFd self(openat(cur.Get(), ".", openFlags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)));
        return self;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        int fd;
        if (last) {
            fd = OpenOne(cur.Get(), names[i].c_str(), openFlags, createMode, followRootLinks);
        } else {
            fd = OpenOne(cur.Get(), names[i].c_str(), O_PATH | O_CLOEXEC, 0, followRootLinks);
            struct stat st;
            if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
                close(fd);
                errno = ENOTDIR;
                fd = -1;
            }
        }
        if (fd < 0) return UniqueFd();
        cur.Reset(fd);
        if (ownerCheck && !OwnerOk(fd, owner)) return UniqueFd();
    }
    return cur;
}

class SyslogRepair : public RepairLog {
public:
    void Failed(const char* step, const char* name) override { VFS_LOGE("Failed to %s %s, %m", step, name); }
    void MovedAside(const char* name, const std::string& aside) override {
        if (aside.empty()) {
            VFS_LOGE("Failed to move %s aside, %m", name);
        } else {
            VFS_LOGE("Moved foreign %s aside to %s", name, aside.c_str());
        }
    }
};

}  // namespace

RepairLog* SyslogRepairLog() {
    static SyslogRepair log;
    return &log;
}

void UniqueFd::Reset(int fd) {
    if (_fd >= 0) {
        const int saved = errno;
        close(_fd);
        errno = saved;
    }
    _fd = fd;
}

void ForceNameByNameWalk(bool on) {
    gNameByName = on;
}

bool FolderTrusted(const struct stat& st, uid_t owner) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != owner) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    // A shared folder is fine when it is root's and sticky: others cannot touch our names.
    return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

bool SingleRegular(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

UniqueFd Open(int dirfd, const std::string& path, unsigned walk, int openFlags, uid_t owner, mode_t createMode) {
    openFlags |= O_CLOEXEC;
    if (path.empty()) {
        errno = ENOENT;
        return UniqueFd();
    }
    const bool absolute = path[0] == '/';
    if (absolute && (walk & kBeneath) != 0) {
        errno = EXDEV;
        return UniqueFd();
    }
    UniqueFd rootFd;
    int start = dirfd;
    if (absolute) {
        rootFd.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!rootFd) return UniqueFd();
        start = rootFd.Get();
    }
    const std::string rel =
        absolute
            ? path.substr(path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'))
            : path;
    if ((walk & kNoLinks) != 0 && (walk & kOwnerCheck) == 0 && !gNameByName) {
        unsigned long long resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        if ((walk & kBeneath) != 0) resolve |= RESOLVE_BENEATH;
        // The last name is checked too: O_NOFOLLOW would hand back a link under O_PATH.
        const int fd = SysOpenat2(start, rel.empty() ? "." : rel.c_str(), openFlags & ~O_NOFOLLOW, createMode, resolve);
        if (fd >= 0 || (errno != ENOSYS && errno != E2BIG)) return UniqueFd(fd);
    }
    return WalkNameByName(start, rel, walk, openFlags, owner, createMode);
}

UniqueFd OpenParent(int dirfd, const std::string& path, unsigned walk, std::string& name, uid_t owner) {
    const size_t end = path.find_last_not_of('/');
    const size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                       end == std::string::npos ? 0 : end - (slash == std::string::npos ? 0 : slash + 1) + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return UniqueFd();
    }
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return Open(dirfd, parent, walk, O_PATH | O_DIRECTORY, owner);
}

bool MoveAside(int dirfd, const char* name, std::string& aside) {
    char buf[320];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    snprintf(buf, sizeof(buf), ".%s.foreign.%d.%ld", name, static_cast<int>(getpid()), static_cast<long>(ts.tv_nsec));
    if (renameat(dirfd, name, dirfd, buf) != 0) {
        aside.clear();
        return false;
    }
    aside = buf;
    return true;
}

UniqueFd MakeFolder(int dirfd, const char* name, uid_t uid, gid_t gid, mode_t mode, unsigned repair, RepairLog* log) {
    const bool root = geteuid() == 0;
    auto fail = [&](const char* step) {
        const int err = errno;
        if (log != nullptr) log->Failed(step, name);
        errno = err;
        return UniqueFd();
    };
    auto moveAside = [&]() {
        std::string aside;
        const bool moved = MoveAside(dirfd, name, aside);
        const int err = errno;
        if (log != nullptr) log->MovedAside(name, aside);
        errno = err;
        return moved;
    };
    bool made = false;
    for (int attempt = 0; attempt < kRepairAttempts; ++attempt) {
        UniqueFd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            if (mkdirat(dirfd, name, 0700) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                return fail("mkdir");
            }
            continue;
        }
        if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
            if ((repair & kMoveNonFolder) != 0) {
                if (!moveAside()) return UniqueFd();
            } else if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
                return fail("remove");
            }
            continue;
        }
        if (!fd) return fail("open");
        struct stat st;
        if (fstat(fd.Get(), &st) != 0) return fail("open");
        // What this call made is its own (no one else can hand us a folder of our uid).
        const bool own =
            st.st_uid == uid || (made && st.st_uid == geteuid()) || (st.st_uid == 0 && (repair & kTakeRootOwned) != 0);
        if (!own) {
            if (!root) {
                errno = EACCES;
                return fail("open");
            }
            fd.Reset();
            if (!moveAside()) return UniqueFd();
            continue;
        }
        if ((st.st_uid != uid || st.st_gid != gid) && fchown(fd.Get(), uid, gid) != 0) return fail("chown");
        if ((st.st_mode & 07777) != mode && fchmod(fd.Get(), mode) != 0) return fail("chmod");
        return fd;
    }
    errno = EAGAIN;
    return fail("make");
}

UniqueFd MakeFile(int dirfd, const char* name, uid_t uid, gid_t gid, mode_t mode, RepairLog* log) {
    const bool root = geteuid() == 0;
    for (int attempt = 0; attempt < kRepairAttempts; ++attempt) {
        struct stat st;
        const bool there = fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        const bool usable = there && SingleRegular(st) && (st.st_uid == uid || (root && st.st_uid == 0));
        if (there && !usable) {
            if (S_ISDIR(st.st_mode)) {
                std::string aside;
                const bool moved = MoveAside(dirfd, name, aside);
                if (log != nullptr) log->MovedAside(name, aside);
                if (!moved) return UniqueFd();
            } else if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
                if (log != nullptr) log->Failed("remove", name);
                return UniqueFd();
            }
            continue;
        }
        UniqueFd fd(openat(dirfd, name,
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (there ? 0 : O_CREAT | O_EXCL),
                           mode));
        if (!fd) {
            if (errno == EEXIST || errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
            if (log != nullptr) log->Failed("open", name);
            return UniqueFd();
        }
        // The name may have changed between the look and the open: check what was opened.
        if (fstat(fd.Get(), &st) != 0 || !SingleRegular(st) || (st.st_uid != uid && !(root && st.st_uid == 0))) {
            continue;
        }
        if (root && (st.st_uid != uid || st.st_gid != gid) && fchown(fd.Get(), uid, gid) != 0) {
            if (log != nullptr) log->Failed("chown", name);
            return UniqueFd();
        }
        if ((st.st_mode & 07777) != mode && fchmod(fd.Get(), mode) != 0) {
            if (log != nullptr) log->Failed("chmod", name);
            return UniqueFd();
        }
        return fd;
    }
    errno = EAGAIN;
    return UniqueFd();
}

bool ReadRegular(int dirfd, const std::string& path, unsigned walk, const FileCheck& check, std::string& data,
                 const char** failedStep) {
    data.clear();
    const char* unused = nullptr;
    const char*& step = failedStep != nullptr ? *failedStep : unused;
    step = "open";
    UniqueFd fd = Open(dirfd, path, walk, O_RDONLY | O_NONBLOCK | O_NOCTTY, check.owner);
    if (!fd) return false;
    struct stat st;
    step = "check";
    if (fstat(fd.Get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if ((check.ownerCheck && st.st_uid != 0 && st.st_uid != check.owner) ||
        (check.notWritableByOthers && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) ||
        (check.singleName && st.st_nlink != 1)) {
        errno = EPERM;
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > check.maxBytes) {
        errno = EFBIG;
        return false;
    }
    step = "read";
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd.Get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            explicit_bzero(buf, sizeof(buf));
            errno = err;
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > check.maxBytes) {
            explicit_bzero(buf, sizeof(buf));
            explicit_bzero(&data[0], data.size());
            data.clear();
            errno = EFBIG;
            return false;
        }
    }
    // The file may hold secrets: nothing of it stays behind in this buffer.
    explicit_bzero(buf, sizeof(buf));
    return true;
}

void RemoveStaleTemps(int dirfd, const char* name) {
    const std::string prefix = std::string(".") + name + ".";
    UniqueFd scan(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = scan ? fdopendir(scan.Get()) : nullptr;
    if (dir == nullptr) return;
    scan.Release();
    std::vector<std::string> stale;
    while (struct dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.size() == prefix.size() + kTempSuffix && entryName.compare(0, prefix.size(), prefix) == 0) {
            stale.push_back(entryName);
        }
    }
    closedir(dir);
    for (const std::string& entryName : stale) {
        UniqueFd fd(openat(dirfd, entryName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat st;
        struct stat now;
        // Only a regular file that no live writer holds, and that still stands under that name.
        if (fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && flock(fd.Get(), LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirfd, entryName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
            now.st_dev == st.st_dev) {
            (void)unlinkat(dirfd, entryName.c_str(), 0);
        }
    }
}

bool WriteAtomic(int dirfd, const char* name, const std::string& data, mode_t mode, uid_t uid, gid_t gid) {
    RemoveStaleTemps(dirfd, name);
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        unsigned char rnd[kTempSuffix];
        if (getrandom(rnd, sizeof(rnd), 0) != static_cast<ssize_t>(sizeof(rnd))) return false;
        tmp = std::string(".") + name + ".";
        for (unsigned char c : rnd)
            tmp += kChars[c % (sizeof(kChars) - 1)];
        fd.Reset(openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return false;
        // The lock tells a later writer that this temporary file is in use; one that it can
        // lock was left by a writer that died (RemoveStaleTemps). A file taken away before
        // the lock was ours is given up for a new one.
        struct stat st;
        if (fd && (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd.Get(), &st) != 0 || st.st_nlink == 0)) {
            fd.Reset();
        }
    }
    if (!fd) return false;
    bool ok = true;
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) ok = fchown(fd.Get(), uid, gid) == 0;
    if (ok) ok = fchmod(fd.Get(), mode) == 0;
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = write(fd.Get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (ok) ok = fsync(fd.Get()) == 0;
    if (ok) ok = renameat(dirfd, tmp.c_str(), dirfd, name) == 0;
    if (!ok) {
        const int err = errno;
        (void)unlinkat(dirfd, tmp.c_str(), 0);
        errno = err;
    }
    return ok;
}

}  // namespace SafePath
}  // namespace VELMVFS
