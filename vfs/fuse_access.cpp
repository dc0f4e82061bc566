// Root's look into a user's FUSE folder without following what the user's FUSE server serves.
//
// The choice: resolve from the pinned folder and work on the descriptor (rather than running a
// child as the user for each look): a stat or an attribute read is on the path of every cloud
// transfer, a fork per look would cost more than the look, and openat2 gives the same answer
// the user's own process would get for anything that is not a link. The attributes are read
// and written through /proc/self/fd/N: f*xattr do not work on an O_PATH descriptor, and an open
// for reading would make the FUSE server open the remote file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "vfs/fuse_path.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"

namespace VELMVFS {
namespace Utils {

namespace {

bool ActsForUser(unsigned uid) {
    return geteuid() == 0 && uid != 0;
}

// The path as an O_PATH descriptor opened below uid's FUSE folder, or invalid with errno.
SafePath::UniqueFd OpenBelowFuseFolder(unsigned uid, const std::string& path) {
    std::string normal;
    if (!BelowFuseFolder(uid, path, normal)) {
        errno = EACCES;
        return SafePath::UniqueFd();
    }
    char runtime[64];
    snprintf(runtime, sizeof(runtime), Paths::kRuntimeDirFmt, uid);
    // Up to the user's runtime folder: root's folders and the user's own; the FUSE mount's
    // root and everything below it are whatever the user's server says.
    SafePath::UniqueFd rt =
        SafePath::Open(AT_FDCWD, runtime, SafePath::kNoLinks | SafePath::kOwnerCheck, O_PATH | O_DIRECTORY, uid);
    if (!rt) return rt;
    const std::string rel = normal.substr(std::string(runtime).size() + 1);
    return SafePath::Open(rt.Get(), rel, SafePath::kNoLinks | SafePath::kBeneath, O_PATH);
}

std::string ProcPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

int FuseStat(unsigned uid, const std::string& path, struct stat64* st) {
    if (!ActsForUser(uid)) return stat64(path.c_str(), st);
    SafePath::UniqueFd fd = OpenBelowFuseFolder(uid, path);
    return fd ? fstat64(fd.Get(), st) : -1;
}

bool FuseExists(unsigned uid, const std::string& path) {
    if (!ActsForUser(uid)) return access(path.c_str(), F_OK) == 0;
    return static_cast<bool>(OpenBelowFuseFolder(uid, path));
}

ssize_t FuseGetXattr(unsigned uid, const std::string& path, const char* name, void* value, size_t size) {
    if (!ActsForUser(uid)) return getxattr(path.c_str(), name, value, size);
    SafePath::UniqueFd fd = OpenBelowFuseFolder(uid, path);
    return fd ? getxattr(ProcPath(fd.Get()).c_str(), name, value, size) : -1;
}

int FuseSetXattr(unsigned uid, const std::string& path, const char* name, const void* value, size_t size, int flags) {
    if (!ActsForUser(uid)) return setxattr(path.c_str(), name, value, size, flags);
    SafePath::UniqueFd fd = OpenBelowFuseFolder(uid, path);
    return fd ? setxattr(ProcPath(fd.Get()).c_str(), name, value, size, flags) : -1;
}

}  // namespace Utils
}  // namespace VELMVFS
