// Store writes through the platform's toFile (see store_file.h).
#include "vfs/store_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "velm/json.h"
#include "vfs/safe_path.h"

namespace VELMVFS {
namespace Utils {

namespace {

// The writer's pid in a temporary name ".<name>.<pid>.<tid>.tmp" of name; 0 when it is not one.
pid_t TempWriter(const std::string& entry, const std::string& name) {
    const std::string prefix = "." + name + ".";
    const std::string suffix = ".tmp";
    if (entry.size() <= prefix.size() + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return 0;
    }
    const std::string ids = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    const size_t dot = ids.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == ids.size() ||
        ids.find_first_not_of("0123456789.") != std::string::npos || ids.find('.', dot + 1) != std::string::npos) {
        return 0;
    }
    const long pid = strtol(ids.c_str(), nullptr, 10);
    return pid > 0 && pid <= 0x7fffffffL ? static_cast<pid_t>(pid) : 0;
}

void RemoveDeadWritersTemps(int dirfd, const std::string& name) {
    SafePath::UniqueFd scan(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = scan ? fdopendir(scan.Get()) : nullptr;
    if (dir == nullptr) return;
    scan.Release();
    std::vector<std::string> stale;
    while (struct dirent* e = readdir(dir)) {
        const pid_t writer = TempWriter(e->d_name, name);
        if (writer > 0 && kill(writer, 0) != 0 && errno == ESRCH) stale.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& entry : stale)
        (void)unlinkat(dirfd, entry.c_str(), 0);
}

}  // namespace

bool StoreToFile(const Json::Value& value, const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    std::string name;
    SafePath::UniqueFd dir = SafePath::OpenParent(AT_FDCWD, path, 0, name);
    if (!dir) return false;
    RemoveDeadWritersTemps(dir.Get(), name);
    const std::string tmp = "." + name + "." + std::to_string(getpid()) + "." +
                            std::to_string(static_cast<long>(syscall(SYS_gettid))) + ".tmp";
    const std::string viaFd = "/proc/self/fd/" + std::to_string(dir.Get()) + "/" + tmp;
    (void)unlinkat(dir.Get(), tmp.c_str(), 0);
    bool ok = VJson::toFile(value, viaFd, mode, uid, gid);
    if (ok) ok = renameat(dir.Get(), tmp.c_str(), dir.Get(), name.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        (void)unlinkat(dir.Get(), tmp.c_str(), 0);
        errno = err;
    }
    return ok;
}

}  // namespace Utils
}  // namespace VELMVFS
