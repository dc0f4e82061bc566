// The session daemons' common steps (see session_daemon.h). The log lines are the daemons' own.
#include "vfs/session_daemon.h"

#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_proc.h"
#include "vfs/session_internal.h"

namespace VELMVFS {
namespace Session {

std::string DaemonPidFile(const SessionDaemon& d) {
    return ActorPath(d.pidFmt);
}

// A missing pid file counts as success with pid 0, so callers must not take true to mean that a
// daemon was recorded.
bool DaemonPid(const SessionDaemon& d, int& pid) {
    const std::string path = DaemonPidFile(d);
    switch (ReadPidFile(path.c_str(), pid)) {
        case PidFileRead::LockFailed:
            d.logPidLock();
            return false;
        case PidFileRead::Unreadable:
            // The callback reports errno, so nothing that could change it may run between the read
            // and this call.
            d.logPidUnreadable(path.c_str());
            return false;
        case PidFileRead::Done:
            break;
    }
    return true;
}

bool DaemonAlive(const SessionDaemon& d, int pid) {
    return Utils::IsProcAlive(pid, d.program, GetActorUID());
}

bool DaemonDied(const SessionDaemon& d) {
    int pid = 0;
    if (!DaemonPid(d, pid)) {
        // This line follows the one DaemonPid has already logged for the cause.
        d.logNoPid();
        return false;
    }
    return !DaemonAlive(d, pid);
}

bool DaemonStop(const SessionDaemon& d) {
    int pid = 0;
    if (!DaemonPid(d, pid)) {
        d.logNoPid();
        return false;
    }
    return Utils::KillProc(pid, d.program, GetActorUID(), true);
}

bool DaemonInit(const SessionDaemon& d) {
    int pid = 0;
    // A failed pid read does not end Init: it is logged, and control goes on to the exclusive
    // lock.
    if (DaemonPid(d, pid) && DaemonAlive(d, pid)) return d.running();
    if (!Utils::LockMnt(true)) {
        d.logStartLock();
        return false;
    }
    const bool ok = DaemonAlive(d, pid) ? d.running() : d.start();
    // Released only after start() has returned, whether it succeeded or not.
    Utils::UnLockMnt();
    return ok;
}

}  // namespace Session
}  // namespace VELMVFS
