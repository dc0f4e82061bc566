// Helpers shared by the session daemon sources (dbus, gvfsd, gvfsd-fuse) and InitGlobal.
#pragma once
#include <string>

namespace VELMVFS {
namespace Session {

// Group every session daemon runs with.
constexpr unsigned kUsersGid = 100;

// The per-user path of a "%u" format for the acting user.
std::string ActorPath(const char* fmt);

// In a freshly forked child of a root process: become uid with group 100 for good (real,
// effective and saved IDs, no supplementary groups) and make sure root cannot be regained.
// Async-signal-safe; false when any step fails.
bool BecomeUserForGood(unsigned uid);

// Makes /dev/null stdin, stdout and stderr when it can be opened.
void NullStdio();

// True while the pid names a live, non-zombie process.
bool ProcRunning(int pid);

// True when path is a FUSE mount point in this mount namespace.
bool IsFuseMounted(const std::string& path);

// A pid as a daemon's pid file or spawner writes it; 0 unless a decimal in 1..INT_MAX.
int ParsePid(const std::string& text);

// Reading a daemon's pid file under the shared mount lock.
enum class PidFileRead {
    Done,        // pid holds the recorded pid, 0 when there is no file or no valid pid
    LockFailed,  // the lock could not be taken; pid is 0
    Unreadable,  // the file exists but could not be read; pid is 0, errno tells why
};
PidFileRead ReadPidFile(const char* path, int& pid);

// Waits through the library's sleep function for the usual settling time of a freshly
// started daemon.
void DaemonSettle();

}  // namespace Session
}  // namespace VELMVFS
