// The user's FUSE bridge: gvfsd-fuse started as the user on /var/tmp/user/<uid>/gvfs.
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "velmvfs/build_config.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_proc.h"
#include "velmvfs/velmvfs_session.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/identity.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/platform_numbers.h"
#include "vfs/session_daemon.h"
#include "vfs/session_internal.h"
#include "vfs/user_child.h"
#include "vfs/sleep.h"

namespace VELMVFS {

namespace Session {

bool UnmountStale(const std::string& mountPoint) {
    // The folder that holds the mount point is pinned without following links; the mount
    // point itself is never followed either, so a link put there unmounts nothing.
    const size_t slash = mountPoint.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string parent = mountPoint.substr(0, slash);
    const std::string name = mountPoint.substr(slash + 1);
    Identity::Scoped asRoot(0, Identity::kKeep);
    int dirfd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) {
        VFS_LOGE("Failed to umount %s", mountPoint.c_str());
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        VFS_LOGE("Failed to umount %s, not a folder", mountPoint.c_str());
    } else {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%d/", dirfd);
        const std::string pinned = path + name;
        ok = umount2(pinned.c_str(), UMOUNT_NOFOLLOW) == 0;
        if (!ok) VFS_LOGE("Failed to umount %s", mountPoint.c_str());
    }
    close(dirfd);
    return ok;
}

bool IsFuseMounted(const std::string& path) {
    bool found = false;
    ForEachMount([&](const char* dir, const char* type, const char*) {
        found = path == dir && strncmp(type, "fuse", 4) == 0;
        return !found;
    });
    return found;
}

bool WaitForFuseMount(const std::string& path, int pid, double deadline) {
    // The mount table signals every change to a reader that polls it (POLLPRI), and a pidfd
    // signals the exit: no fixed pauses. Opened before the first look, so a mount made
    // after it is seen either by that look or by the poll.
    const int mounts = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    const int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    bool up = false;
    for (;;) {
        if (IsFuseMounted(path)) {
            up = true;
            break;
        }
        if (pid > 0 && !ProcRunning(pid)) break;
        const double left = deadline - MonotonicNow();
        if (left <= 0) break;
        // Without the notifications (an older kernel) it looks again every few ms.
        const int most = mounts >= 0 ? 100 : 5;
        const int ms = left * 1000 < most ? static_cast<int>(left * 1000) + 1 : most;
        struct pollfd fds[2] = {{mounts, POLLPRI, 0}, {pidfd, POLLIN, 0}};
        if (mounts < 0) {
            poll(nullptr, 0, ms);
        } else {
            poll(fds, pidfd >= 0 ? 2 : 1, ms);
        }
    }
    if (pidfd >= 0) close(pidfd);
    if (mounts >= 0) close(mounts);
    return up;
}

}  // namespace Session

namespace {

// How long the spawner gives gvfsd-fuse to come up mounted.
constexpr double kSettleSeconds = Session::kDaemonReadySeconds;

void GetPidFilePath(std::string& out) {
    out = Session::ActorPath(Paths::kGvfsdFusePidFmt);
}

void ChildSetup(gpointer) {
    Session::NullStdio();
}

using Session::ChildWaitScope;

// The spawner child's work, as the user: starts gvfsd-fuse and reports its pid on stdout; the
// exit status.
int SpawnerChild(unsigned uid, const std::string& mountPoint) {
    int status = 0;
    GPid child = 0;
    // The runtime folder is the user's own: the user makes the mount point.
    if (Utils::MkdirP(mountPoint.c_str(), nullptr, 1, static_cast<unsigned>(-1), static_cast<unsigned>(-1), 0700) !=
        0) {
        VFS_LOGE("Failed to mkdir %s, %m", mountPoint.c_str());
        status = 2;
    } else if (access(mountPoint.c_str(), F_OK) != 0) {
        VFS_LOGE("Failed to access %s, %m", mountPoint.c_str());
        status = 2;
    } else {
        std::vector<gchar*> argv;
        argv.push_back(const_cast<gchar*>(VELMVFS_GVFSD_FUSE_PATH));
        argv.push_back(const_cast<gchar*>(mountPoint.c_str()));
        argv.push_back(const_cast<gchar*>("-f"));
        gchar** opts = nullptr;
        GError* err = nullptr;
        if (VELMVFS_GVFSD_FUSE_OPTIONS[0] != '\0' &&
            !g_shell_parse_argv(VELMVFS_GVFSD_FUSE_OPTIONS, nullptr, &opts, &err)) {
            VFS_LOGE("Error launching gvfsd-fuse: %s", err ? err->message : "");
            status = 1;
        } else {
            bool allowOther = false, defaultPermissions = false;
            for (gchar** o = opts; o != nullptr && *o != nullptr; ++o) {
                argv.push_back(*o);
                allowOther = allowOther || strstr(*o, "allow_other") != nullptr;
                defaultPermissions = defaultPermissions || strstr(*o, "default_permissions") != nullptr;
            }
            // Other users reach the folder only through the kernel's mode checks.
            if (allowOther && !defaultPermissions) {
                argv.push_back(const_cast<gchar*>("-o"));
                argv.push_back(const_cast<gchar*>("default_permissions"));
            }
            argv.push_back(nullptr);
            std::vector<std::string> env = Identity::UserEnvironment(uid);
            std::vector<char*> envp = Identity::EnvPointers(env);
            // A child of this short-lived spawner, without GLib's intermediate process: it
            // passes to init when the spawner exits, as a grandchild would.
            if (!g_spawn_async(nullptr, argv.data(), envp.data(),
                               static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                                                        G_SPAWN_DO_NOT_REAP_CHILD),
                               ChildSetup, nullptr, &child, &err)) {
                VFS_LOGE("Error launching gvfsd-fuse: %s", err ? err->message : "");
                status = 1;
            } else {
                // Started is not enough: it must stay up and have its folder mounted.
                const bool up =
                    Session::WaitForFuseMount(mountPoint, child, Session::MonotonicNow() + kSettleSeconds) &&
                    GVFSD_FUSE::IsAlive(child);
                if (!up) {
                    VFS_LOGE("gvfsd-fuse(%d) did not mount %s", static_cast<int>(child), mountPoint.c_str());
                    if (Session::ProcRunning(child)) {
                        kill(child, SIGTERM);  // not recorded anywhere: do not leave it behind
                    }
                    status = 1;
                }
            }
        }
        g_clear_error(&err);
        g_strfreev(opts);
    }
    if (status == 0) {
        char buf[32];
        int n = snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(child));
        if (write(STDOUT_FILENO, buf, n) != n) {
            status = 1;
        }
        close(STDOUT_FILENO);
        return status;
    }
    VFS_LOGE("Failed to run gvfsd-fuse, uid=%u, %d", uid, status);
    return status;
}

}  // namespace

void GVFSD_FUSE::GetMountPoint(std::string& out) {
    out = Session::ActorPath(Paths::kFuseDirFmt);
}

int GVFSD_FUSE::Spawn(int& pid) {
    ChildWaitScope scope;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VFS_LOGE("Failed to create pipe");
        return -1;
    }
    // The spawner child becomes the user and reports on the pipe.
    Session::UserChild spec;
    spec.uid = GetActorUID();
    spec.out = fds[1];
    spec.closeFirst = fds[0];
    std::string mountPoint;
    GVFSD_FUSE::GetMountPoint(mountPoint);
    pid_t child = Session::ForkUserChild(spec, [&] { return SpawnerChild(spec.uid, mountPoint); });
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        pid = 0;
        return -1;
    }
    close(fds[1]);
    std::string out;
    char buf[128];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int result;
    int st = 0;
    const bool waited = Session::WaitUserChild(child, st);
    const int waitErrno = errno;
    pid = Session::ParsePid(out);
    if (!waited) {
        // Reaped by someone else: only a reported pid tells that the start worked.
        result = waitErrno == ECHILD ? (pid > 0 ? 0 : 1) : -1;
    } else if (WIFEXITED(st)) {
        result = WEXITSTATUS(st);
    } else {
        result = -1;
    }
    return result;
}

bool GVFSD_FUSE::IsAlive(int pid) {
    return Utils::IsProcAlive(pid, "gvfsd-fuse", GetActorUID());
}

namespace {

bool StartFuse() {
    unsigned uid = GetActorUID();
    int pid = 0;
    int rc = GVFSD_FUSE::Spawn(pid);
    if (rc == 2) {
        // The mount point is unusable (a dead FUSE mount, say): unmount it and try again.
        std::string mountPoint;
        GVFSD_FUSE::GetMountPoint(mountPoint);
        Session::UnmountStale(mountPoint);
        rc = GVFSD_FUSE::Spawn(pid);
        if (rc != 0) {
            VFS_LOGE("Failed to run gvfsd-fuse, uid=%u", uid);
            return false;
        }
    } else if (rc != 0) {
        VFS_LOGE("Failed to run gvfsd-fuse, uid=%u", uid);
        return false;
    }
    std::string path;
    GetPidFilePath(path);
    if (!Utils::CreatePidFile(path.c_str(), pid)) {
        VFS_LOGE("Failed to create %s, %m", path.c_str());
        return false;
    }
    VFS_SET_ERR(VFS_ERR_NONE);
    VFS_SET_VELMERR(PLAT_ERR_NONE);
    return true;
}

// gvfsd-fuse as a session daemon, with this source's log lines.
const Session::SessionDaemon kFuse = {
    Paths::kGvfsdFusePidFmt,
    "gvfsd-fuse",
    [] { VFS_LOGE("Failed to lock gvfsd-fuse pid"); },
    [](const char* path) { VFS_LOGE("Failed to get gvfsd-fsue pid, %s, %m", path); },
    [] { VFS_LOGE("Failed to gvfsd-fuse's pid of uid(%u)", GetActorUID()); },
    [] { VFS_LOGE("Failed to lock gvfsd-fuse"); },
    [] { return true; },
    StartFuse,
};

}  // namespace

bool GVFSD_FUSE::CheckDaemonDied() {
    return Session::DaemonDied(kFuse);
}

bool GVFSD_FUSE::Init() {
    return Session::DaemonInit(kFuse);
}

}  // namespace VELMVFS
