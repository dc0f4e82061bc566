// File helpers: INI sections, folder tests and listing, touch, timed flock, full writes, and
// the safe file primitives the other platform sources use.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>
#include "internal.h"

namespace velmplatform {

bool IsSafeComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty() || path[0] != '/') return false;
    std::string cur;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.size() <= 1 || cur.back() == '/') continue;
        struct stat st;
        if (lstat(cur.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            // An existing symlink to a folder is accepted only above the folders we create.
            if (S_ISLNK(st.st_mode) && stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return false;
        }
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
        // mkdir applies the umask: set the mode exactly on the folder we made.
        int fd = open(cur.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (fchmod(fd, mode) != 0) { /* keep what mkdir gave */
            }
            close(fd);
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1))) ok = fchown(fd, uid, gid) == 0;
    if (ok) ok = VELMWriteFileFd(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    if (ok) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(name.data(), path.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

bool ReadFileSafe(const std::string& path, std::string& data, size_t maxBytes, bool rootOwned) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > maxBytes ||
        (rootOwned && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))) {
        close(fd);
        errno = EACCES;
        return false;
    }
    data.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > maxBytes) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace velmplatform

using namespace velmplatform;

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

int ErrnoToNumber(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return VLIBC_ERR_NOT_FOUND;
        case EACCES:
        case EPERM:
        case ELOOP:
            return VLIBC_ERR_ACCESS;
        case ENOMEM:
            return VLIBC_ERR_OUT_OF_MEMORY;
        case EIO:
            return VLIBC_ERR_IO;
        default:
            return VLIBC_ERR_SYSTEM;
    }
}

}  // namespace

int VLIBCFileGetSection(const char* path, const char* section, PVLIBC_SZHASH hash) {
    if (path == nullptr || section == nullptr || hash == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string text;
    if (!ReadFileSafe(path, text, 1 << 20, false)) {
        int e = errno;
        VLIBC_SET_ERR(ErrnoToNumber(e));
        errno = e;
        return -1;
    }
    bool inSection = false, found = false;
    int count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = Trim(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            inSection = close != std::string::npos && line.substr(1, close - 1) == section;
            if (inSection) found = true;
            continue;
        }
        if (!inSection) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key.empty()) continue;
        if (VLIBCSzHashSet(hash, key.c_str(), value.c_str()) != 0) return -1;
        ++count;
    }
    if (!found) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    return count;
}

int VLIBCFileCheckDir(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int VLIBCFileExist(const char* path) {
    struct stat st;
    return path != nullptr && lstat(path, &st) == 0 ? 1 : 0;
}

int VLIBCFileEnumDir(const char* dir, const char* suffix, PVLIBC_SZLIST list, int flags) {
    if (dir == nullptr || list == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    DIR* d = opendir(dir);
    if (d == nullptr) {
        VLIBC_SET_ERR(ErrnoToNumber(errno));
        return -1;
    }
    const size_t sufLen = suffix != nullptr ? strlen(suffix) : 0;
    std::vector<std::string> names;
    int dfd = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (sufLen > 0 && (name.size() < sufLen || name.compare(name.size() - sufLen, sufLen, suffix) != 0)) continue;
        if (flags & (VLIBC_ENUM_DIR_REGULAR | VLIBC_ENUM_DIR_FOLDER)) {
            struct stat st;
            if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            bool keep = ((flags & VLIBC_ENUM_DIR_REGULAR) && S_ISREG(st.st_mode)) ||
                        ((flags & VLIBC_ENUM_DIR_FOLDER) && S_ISDIR(st.st_mode));
            if (!keep) continue;
        }
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        if (VLIBCSzListPush(list, n.c_str()) < 0) return -1;
    return static_cast<int>(names.size());
}

int VLIBCFileTouch(const char* path) {
    if (path == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        VLIBC_SET_ERR(ErrnoToNumber(errno));
        return -1;
    }
    struct stat st;
    int rc = (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && futimens(fd, nullptr) == 0) ? 0 : -1;
    close(fd);
    if (rc != 0) VLIBC_SET_ERR(VLIBC_ERR_ACCESS);
    return rc;
}

int VLIBCFileLockTimeByFile(const char* path, int mode, int seconds, int* pFd) {
    if (path == nullptr || pFd == nullptr || seconds < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EACCES;
    }
    if (fd < 0) {
        int e = errno;
        VLIBC_SET_ERR(e == EACCES ? VLIBC_ERR_ACCESS : ErrnoToNumber(e));
        errno = e;
        return 0;
    }
    const int op = (mode == 1 ? LOCK_EX : LOCK_SH) | LOCK_NB;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, op) == 0) {
            *pFd = fd;
            return 1;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double waited = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
        if (waited >= seconds) {
            errno = EWOULDBLOCK;
            break;
        }
        struct timespec step = {0, 50 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    int e = errno;
    close(fd);
    VLIBC_SET_ERR(e == EWOULDBLOCK ? VLIBC_ERR_TIMEOUT : ErrnoToNumber(e));
    errno = e;
    return 0;
}

int VLIBCFileUnlockByFile(int fd) {
    if (fd < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int rc = flock(fd, LOCK_UN);
    if (close(fd) != 0) rc = -1;
    if (rc != 0) VLIBC_SET_ERR(VLIBC_ERR_SYSTEM);
    return rc == 0 ? 0 : -1;
}

ssize_t VELMWriteFileFd(int fd, const void* data, size_t len) {
    if (data == nullptr && len > 0) {
        errno = EFAULT;
        return -1;
    }
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
