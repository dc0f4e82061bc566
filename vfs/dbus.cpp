// The user's session bus: dbus-daemon started as the user, its pid and address files.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "vfs/session_internal.h"
#include "vfs/sleep.h"

namespace VELMVFS {

namespace Session {

std::string ActorPath(const char* fmt) {
    char buf[4096];
    snprintf(buf, sizeof(buf), fmt, GetActorUID());
    return buf;
}

void NullStdio() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

int ParsePid(const std::string& text) {
    long long v = strtoll(text.c_str(), nullptr, 10);
    return (v > 0 && v <= 0x7fffffff) ? static_cast<int>(v) : 0;
}

PidFileRead ReadPidFile(const char* path, int& pid) {
    pid = 0;
    if (!Utils::LockMnt(false)) {
        return PidFileRead::LockFailed;
    }
    PidFileRead result = PidFileRead::Done;
    int readErrno = 0;
    std::string line;
    switch (ReadSessionFile(path, GetActorUID(), line)) {
        case SessionFile::Read:
            pid = ParsePid(line);
            break;
        case SessionFile::Absent:
            break;
        case SessionFile::Untrusted:
            // Planted or reachable by others: as if there were none.
            VFS_LOGE("Ignoring %s, not a file of uid %u in its own folder", path, GetActorUID());
            break;
        case SessionFile::Failed:
            readErrno = errno;
            result = PidFileRead::Unreadable;
            break;
    }
    Utils::UnLockMnt();
    if (result == PidFileRead::Unreadable) {
        errno = readErrno;  // the caller's log line reports why the read failed
    }
    return result;
}

}  // namespace Session

namespace {

// How long the address may take to come through the pipe.
constexpr int kAddressWaitMs = 33000;

// The address pipe: read end, write end.
int g_addrPipe[2] = {-1, -1};
// The user the child set-up makes the daemon run as.
unsigned g_childUid = 0;
// The acting user for whom this source set DBUS_SESSION_BUS_ADDRESS (0: not set by us).
unsigned g_addressUid = 0;

void GetPidFilePath(std::string& out) {
    out = Session::ActorPath(Paths::kDbusPidFmt);
}

bool ReadPid(const char* path, int& pid) {
    switch (Session::ReadPidFile(path, pid)) {
        case Session::PidFileRead::LockFailed:
            VFS_LOGE("Failed to lock dbus pid");
            return false;
        case Session::PidFileRead::Unreadable:
            VFS_LOGE("Failed to get dbus pid, %s, %m", path);
            return false;
        case Session::PidFileRead::Done:
            break;
    }
    return true;
}

// Runs in the new process before exec: /dev/null for the standard streams, the user's
// identity for good, and no descriptor of the caller but the address pipe's write end.
void ChildSetup(gpointer) {
    Session::NullStdio();
    Identity::DropForGood(g_childUid, 127, false);
    const unsigned w = static_cast<unsigned>(g_addrPipe[1]);
    // Two calls instead of one close per possible descriptor (a loop where the kernel
    // lacks close_range).
    if ((w <= 3 || close_range(3, w - 1, 0) == 0) && close_range(w + 1, ~0U, 0) == 0) return;
    for (unsigned fd = 3; fd < 1024; ++fd) {
        if (fd != w) {
            close(static_cast<int>(fd));
        }
    }
}

void ClosePipe() {
    for (int& fd : g_addrPipe) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void SetBusAddress(const std::string& address) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    g_addressUid = GetActorUID();
}

// The bus daemon of the acting user runs: make sure this process knows its address.
bool BusAlreadyRunning() {
    unsigned uid = GetActorUID();
    if (getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && (g_addressUid == 0 || g_addressUid == uid)) {
        return true;
    }
    std::string path;
    DBUS::GetAddressFilePath(path);
    std::string address;
    if (!Utils::LockMnt(false)) {
        VFS_LOGE("Failed to lock dbus address");
    } else {
        switch (Session::ReadSessionFile(path, uid, address)) {
            case Session::SessionFile::Read:
                break;
            case Session::SessionFile::Untrusted:
                VFS_LOGE("Ignoring %s, not a file of uid %u in its own folder", path.c_str(), uid);
                address.clear();
                break;
            case Session::SessionFile::Absent:
                address.clear();
                break;
            case Session::SessionFile::Failed:
                VFS_LOGE("Failed to get dbus address, %s, %m", path.c_str());
                address.clear();
                break;
        }
        Utils::UnLockMnt();
    }
    if (!address.empty()) {
        SetBusAddress(address);
        return true;
    }
    VFS_LOGE("Can't find file, %s", path.c_str());
    VFS_SET_ERR(VFS_ERR_NO_SESSION_BUS);
    return true;
}

bool StartBus() {
    unsigned uid = GetActorUID();
    std::string address;
    int pid = 0;
    gchar* cmd = nullptr;
    gchar** argv = nullptr;
    GError* err = nullptr;
    std::string socketPath;
    DBUS::GetSocketPath(socketPath);
    std::string socketDir = socketPath.substr(0, socketPath.rfind('/'));

    if (pipe(g_addrPipe) != 0) {
        VFS_LOGE("Error creating pipe: %s", strerror(errno));
        g_addrPipe[0] = g_addrPipe[1] = -1;
    } else if (!Utils::CreateFolder(socketDir.c_str(), nullptr, true, uid, Identity::kUsersGid, 0700)) {
        VFS_LOGE("Failed to mkdir %s, %m", socketDir.c_str());
    } else {
        fcntl(g_addrPipe[0], F_SETFD, FD_CLOEXEC);
        // A socket in the user's own runtime folder: an abstract socket would be shared
        // by every mount namespace of the host.
        cmd = g_strdup_printf("%s --session --print-address=%d --address=unix:path=%s",
                              Session::DaemonProgram(Session::Daemon::Bus), g_addrPipe[1], socketPath.c_str());
        if (!g_shell_parse_argv(cmd, nullptr, &argv, &err)) {
            VFS_LOGE("Error parsing command line: %s", err ? err->message : "");
        } else {
            GPid child = 0;
            g_childUid = uid;
            std::vector<std::string> env = Identity::UserEnvironment(uid);
            std::vector<char*> envp = Identity::EnvPointers(env);
            if (!g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_LEAVE_DESCRIPTORS_OPEN, ChildSetup, nullptr, &child,
                               &err)) {
                VFS_LOGE("Error launching D-Bus: %s", err ? err->message : "");
            } else {
                pid = child;
                // Only the daemon keeps the write end: its exit ends our read.
                close(g_addrPipe[1]);
                g_addrPipe[1] = -1;
                // The address comes once the daemon listens; the wait for it is bounded as
                // the settling time plus the read's own wait always were.
                struct pollfd pfd = {g_addrPipe[0], POLLIN, 0};
                GIOChannel* ch = nullptr;
                int polled;
                do {
                    polled = poll(&pfd, 1, kAddressWaitMs);
                } while (polled < 0 && errno == EINTR);
                if (polled <= 0) {
                    VFS_LOGE("Error launching D-Bus");
                } else if ((ch = g_io_channel_unix_new(g_addrPipe[0])) == nullptr) {
                    VFS_LOGE("No io");
                } else {
                    gchar* line = nullptr;
                    gsize len = 0, term = 0;
                    g_clear_error(&err);
                    GIOStatus st = g_io_channel_read_line(ch, &line, &len, &term, &err);
                    if (st == G_IO_STATUS_ERROR) {
                        VFS_LOGE("Error launching D-Bus: %s", err ? err->message : "");
                    } else if (line == nullptr || term == 0) {
                        VFS_LOGE("Error launching D-Bus");
                    } else {
                        address.assign(line, term);
                    }
                    g_free(line);
                    g_io_channel_unref(ch);
                }
                // Printed is not enough: the bus must take a connection and answer on it.
                if (!address.empty() &&
                    !Session::BusAnswers(address, Session::MonotonicNow() + Session::kDaemonReadySeconds)) {
                    VFS_LOGE("Error launching D-Bus");
                    address.clear();
                    if (Session::ProcRunning(pid)) {
                        kill(pid, SIGTERM);  // not recorded anywhere: do not leave it behind
                    }
                }
            }
        }
    }
    g_clear_error(&err);
    g_strfreev(argv);
    g_free(cmd);
    ClosePipe();

    if (address.empty()) {
        VFS_LOGE("Failed to run dbus, uid=%u", uid);
        return false;
    }
    std::string addressFile;
    DBUS::GetAddressFilePath(addressFile);
    if (!Utils::CreateFile(addressFile.c_str(), address.c_str())) {
        VFS_LOGE("Failed to create %s, %m", addressFile.c_str());
        return false;
    }
    std::string pidFile;
    GetPidFilePath(pidFile);
    if (!Utils::CreatePidFile(pidFile.c_str(), pid)) {
        VFS_LOGE("Failed to create %s, %m", pidFile.c_str());
        return false;
    }
    SetBusAddress(address);
    return true;
}

}  // namespace

void DBUS::GetAddressFilePath(std::string& out) {
    out = Session::ActorPath(Paths::kDbusPathFmt);
}

void DBUS::GetSocketPath(std::string& out) {
    out = Session::ActorPath(Paths::kRuntimeDirFmt) + "/dbus/bus";
}

bool DBUS::IsAlive(int pid) {
    return Utils::IsProcAlive(pid, "dbus-daemon", GetActorUID());
}

bool DBUS::CheckDaemonDied() {
    std::string path;
    GetPidFilePath(path);
    int pid = 0;
    if (!ReadPid(path.c_str(), pid)) {
        VFS_LOGE("Failed to dbus's pid of uid(%u)", GetActorUID());
        return false;
    }
    return !IsAlive(pid);
}

bool DBUS::DoKill() {
    std::string path;
    GetPidFilePath(path);
    int pid = 0;
    if (!ReadPid(path.c_str(), pid)) {
        VFS_LOGE("Failed to dbus's pid of uid(%u)", GetActorUID());
        return false;
    }
    return Utils::KillProc(pid, "dbus-daemon", GetActorUID(), true);
}

bool DBUS::Init() {
    std::string path;
    GetPidFilePath(path);
    int pid = 0;
    if (ReadPid(path.c_str(), pid) && IsAlive(pid)) {
        return BusAlreadyRunning();
    }
    if (!Utils::LockMnt(true)) {
        VFS_LOGE("Failed to lock dbus");
        return false;
    }
    bool ok = IsAlive(pid) ? BusAlreadyRunning() : StartBus();
    Utils::UnLockMnt();
    return ok;
}

}  // namespace VELMVFS
