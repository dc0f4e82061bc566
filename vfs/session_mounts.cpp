// What is mounted on a user's runtime folder and its session folders, looked at once per
// look: through the folders' mount IDs where the kernel gives them (statx and statmount, a
// few system calls however many mounts the host has), else through one read of the mount
// table. Nothing here asks a mounted file system anything: the folders are opened O_PATH
// without following links and their attributes are taken from what the kernel holds.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "vfs/session_internal.h"

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace VELMVFS {
namespace Session {

namespace {

#ifdef SYS_statmount
constexpr long kStatmount = SYS_statmount;
#else
constexpr long kStatmount = 457;  // the same number on every architecture
#endif
// statmount's request (its first version) and the parts of its answer read here; the texts
// follow the fixed 512-byte head of the answer, at the offsets the head gives.
struct MountIdRequest {
    uint32_t size;
    uint32_t spare;
    uint64_t mountId;
    uint64_t param;
};
constexpr uint64_t kWantBasic = 0x02;   // STATMOUNT_MNT_BASIC
constexpr uint64_t kWantFsType = 0x20;  // STATMOUNT_FS_TYPE
constexpr uint64_t kWantOpts = 0x80;    // STATMOUNT_MNT_OPTS
constexpr size_t kAnswerHead = 512;
constexpr size_t kMaskAt = 8, kOptsAt = 4, kFsTypeAt = 36, kParentAt = 48;

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool MountId(int fd, uint64_t& id) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &sx) != 0) return false;
    if ((sx.stx_mask & STATX_MNT_ID_UNIQUE) == 0) return false;
    id = sx.stx_mnt_id;
    return true;
}

// Type and options of a mount made directly on a folder of the mount parentId; false when
// the kernel cannot tell them, or when the mount sits on another one stacked there (the
// mount table then tells about all of them).
bool MountTypeAndOptions(uint64_t id, uint64_t parentId, std::string& type, std::string& options) {
    MountIdRequest req{};
    req.size = sizeof(req);
    req.mountId = id;
    req.param = kWantBasic | kWantFsType | kWantOpts;
    alignas(8) static thread_local char answer[16384];
    if (syscall(kStatmount, &req, answer, sizeof(answer), 0) != 0) return false;
    uint32_t size = 0, optsAt = 0, typeAt = 0;
    uint64_t mask = 0, parent = 0;
    memcpy(&size, answer, sizeof(size));
    memcpy(&parent, answer + kParentAt, sizeof(parent));
    memcpy(&mask, answer + kMaskAt, sizeof(mask));
    memcpy(&optsAt, answer + kOptsAt, sizeof(optsAt));
    memcpy(&typeAt, answer + kFsTypeAt, sizeof(typeAt));
    if (size > sizeof(answer) || size <= kAnswerHead || (mask & kWantFsType) == 0 || (mask & kWantBasic) == 0 ||
        parent != parentId)
        return false;
    auto text = [&](uint32_t at, std::string& out) {
        if (kAnswerHead + at >= size) return false;
        const char* s = answer + kAnswerHead + at;
        out.assign(s, strnlen(s, size - kAnswerHead - at));
        return true;
    };
    if (!text(typeAt, type)) return false;
    options.clear();
    if ((mask & kWantOpts) != 0) return text(optsAt, options);
    // Every FUSE mount has options (its user_id): without them the kernel could not say.
    return type.compare(0, 4, "fuse") != 0;
}

// Opens name below dirfd as a place, never following a link. ENOENT, ELOOP and ENOTDIR
// mean no folder there (so nothing mounted on it).
int OpenPlace(int dirfd, const char* name) {
    return openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool NoFolder(int err) {
    return err == ENOENT || err == ELOOP || err == ENOTDIR;
}

}  // namespace

SessionMounts::SessionMounts(const std::string& runtimeDir) : _runtimeDir(runtimeDir) {
    Take();
}

void SessionMounts::Take() {
    _entries.clear();
    _readTable = !TakeByMountIds();
    if (_readTable) TakeFromTable();
}

// Walks the folders from the top. Only the last one, "gvfs", may carry a mount (the user's
// FUSE bridge); a mount anywhere above it leaves the answer to the mount table, so that
// nothing below a mount is looked up.
bool SessionMounts::TakeByMountIds() {
    _entries.clear();
    const size_t slash = _runtimeDir.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    Fd top(open(_runtimeDir.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    uint64_t topId = 0, rtId = 0;
    if (top.fd < 0 || !MountId(top.fd, topId)) return false;
    Fd rt(OpenPlace(top.fd, _runtimeDir.c_str() + slash + 1));
    if (rt.fd < 0) return NoFolder(errno);
    if (!MountId(rt.fd, rtId) || rtId != topId) return false;
    // Folders on the runtime folder's own file system, one level or two down.
    const struct {
        const char* parent;
        const char* name;
    } plain[] = {{nullptr, "dbus"}, {nullptr, "velmvfs"}, {"velmvfs", "task"}};
    for (const auto& f : plain) {
        Fd parent(f.parent == nullptr ? -1 : OpenPlace(rt.fd, f.parent));
        if (f.parent != nullptr && parent.fd < 0) {
            if (NoFolder(errno)) continue;
            return false;
        }
        Fd place(OpenPlace(f.parent == nullptr ? rt.fd : parent.fd, f.name));
        uint64_t id = 0;
        if (place.fd < 0) {
            if (NoFolder(errno)) continue;
            return false;
        }
        if (!MountId(place.fd, id) || id != rtId) return false;
    }
    Fd fuse(OpenPlace(rt.fd, "gvfs"));
    uint64_t id = 0;
    if (fuse.fd < 0) return NoFolder(errno);
    if (!MountId(fuse.fd, id)) return false;
    if (id == rtId) return true;
    Entry e;
    e.dir = _runtimeDir + "/gvfs";
    if (!MountTypeAndOptions(id, rtId, e.type, e.options)) return false;
    _entries.push_back(e);
    return true;
}

void ForEachMount(const std::function<bool(const char* dir, const char* type, const char* options)>& fn) {
    FILE* fp = fopen("/proc/self/mounts", "re");
    if (fp == nullptr) return;
    char line[8192];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        char* save = nullptr;
        char* dev = strtok_r(line, " ", &save);
        char* dir = dev ? strtok_r(nullptr, " ", &save) : nullptr;
        char* type = dir ? strtok_r(nullptr, " ", &save) : nullptr;
        char* opts = type ? strtok_r(nullptr, " ", &save) : nullptr;
        if (opts != nullptr && !fn(dir, type, opts)) break;
    }
    fclose(fp);
}

// Keeps the mount table's entries for the runtime folder and everything below it.
void SessionMounts::TakeFromTable() {
    const size_t n = _runtimeDir.size();
    ForEachMount([&](const char* dir, const char* type, const char* opts) {
        if (_runtimeDir.compare(0, n, dir, strnlen(dir, n)) == 0 && (dir[n] == '\0' || dir[n] == '/'))
            _entries.push_back(Entry{dir, type, opts});
        return true;
    });
}

bool SessionMounts::Foreign(const std::string& path, unsigned uid) const {
    for (const Entry& e : _entries) {
        if (e.dir != path || e.type.compare(0, 4, "fuse") != 0) continue;
        const size_t at = e.options.find("user_id=");
        if (at == std::string::npos || strtoul(e.options.c_str() + at + 8, nullptr, 10) != uid) return true;
    }
    return false;
}

bool SessionMounts::Fuse(const std::string& path) const {
    for (const Entry& e : _entries) {
        if (e.dir == path && e.type.compare(0, 4, "fuse") == 0) return true;
    }
    return false;
}

}  // namespace Session
}  // namespace VELMVFS
