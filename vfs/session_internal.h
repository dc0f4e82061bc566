// Helpers shared by the session daemon sources (dbus, gvfsd, gvfsd-fuse) and InitGlobal.
#pragma once
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

namespace VELMVFS {
namespace Session {

// The per-user path of a "%u" format for the acting user.
std::string ActorPath(const char* fmt);

// For one scope SIGCHLD lets the process wait for its own children: no SA_NOCLDWAIT and no
// SIG_IGN (with either, the kernel reaps a child and its exit status is lost). The caller's
// disposition comes back when the scope ends.
class ChildWaitScope {
public:
    ChildWaitScope();
    ~ChildWaitScope();
    ChildWaitScope(const ChildWaitScope&) = delete;
    ChildWaitScope& operator=(const ChildWaitScope&) = delete;

private:
    struct sigaction _saved {};
    bool _changed = false;
};

// Tests only: the program started as the bus daemon or as gvfsd instead of the real one
// (null puts the real one back). Arguments, identity and readiness checks stay the same.
enum class Daemon { Bus, Gvfsd };
void SetDaemonProgramForTest(Daemon which, const char* program);
// The program started for that daemon.
const char* DaemonProgram(Daemon which);

// As root: makes the runtime folder of uid and the session folders below it ("dbus",
// "velmvfs", "velmvfs/task", "gvfs") owned by the user with group 100 and mode 0700, and
// "/var/tmp/user" root's. What is in the way is put right: links and files are removed,
// folders of another owner moved aside, owner and mode of the user's or root's folders
// set, session files that are not the user's or root's regular files removed. False (and
// logged) when that cannot be done.
bool PrepareRuntimeFolder(unsigned uid);

// Reading a session file (pid or bus-address file) below the runtime root.
enum class SessionFile {
    Read,       // line holds its first line
    Absent,     // no such file (or folder on the way)
    Untrusted,  // a link, not a regular file, not the user's or root's, or in a folder
                // that another user can change: never to be used
    Failed,     // it could not be read or is empty; errno tells why
};
// Opens every folder on the way and the file without following links, the file
// non-blocking, and reads at most 4 KiB of it.
SessionFile ReadSessionFile(const std::string& path, unsigned uid, std::string& line);

// Removes host's entry from the user's known_hosts file with "ssh-keygen -R" run in a child
// that is uid for good (groups, real, effective and saved IDs), with /dev/null as its
// standard streams. Nothing is done when the file does not exist for the user. False when
// the child could not be started or ssh-keygen failed.
bool RemoveKnownHost(unsigned uid, const char* knownHosts, const std::string& host);

// Makes /dev/null stdin, stdout and stderr when it can be opened.
void NullStdio();

// True while the pid names a live, non-zombie process.
bool ProcRunning(int pid);

// As root, unmounts what is mounted on mountPoint (a stale FUSE mount): with
// UMOUNT_NOFOLLOW through its folder opened without following links, so that a link swapped
// in for the mount point never makes root unmount anything else. False (logged "Failed to
// umount %s") when nothing was unmounted.
bool UnmountStale(const std::string& mountPoint);

// True when path is a FUSE mount point in this mount namespace.
bool IsFuseMounted(const std::string& path);

// True once a FUSE file system is mounted on path; false at the deadline (MonotonicNow time),
// or as soon as pid (when > 0) is no longer running. Woken by every change of the mount table.
bool WaitForFuseMount(const std::string& path, int pid, double deadline);

// Calls fn(dir, type, options) for every line of this mount namespace's mount table, in
// order, until fn returns false.
void ForEachMount(const std::function<bool(const char* dir, const char* type, const char* options)>& fn);

// What is mounted on a user's runtime folder and on the session folders below it ("dbus",
// "velmvfs", "velmvfs/task", "gvfs"), as one look taken as root: through the folders' mount
// IDs where the kernel offers them, else through one read of the mount table. The cost does
// not grow with the number of mounts elsewhere.
class SessionMounts {
public:
    explicit SessionMounts(const std::string& runtimeDir);
    // Looks again (after an unmount, or once the folders were set right).
    void Take();
    // True when a FUSE file system that uid did not mount (its "user_id" is another's) is
    // mounted on path, one of the folders.
    bool Foreign(const std::string& path, unsigned uid) const;
    // True when a FUSE file system is mounted on path.
    bool Fuse(const std::string& path) const;
    // Whether the last look had to read the mount table.
    bool ReadTable() const { return _readTable; }

private:
    struct Entry {
        std::string dir, type, options;
    };
    bool TakeByMountIds();
    void TakeFromTable();
    std::string _runtimeDir;
    std::vector<Entry> _entries;
    bool _readTable = false;
};

// A pid as a daemon's pid file or spawner writes it; 0 unless a decimal in 1..INT_MAX.
int ParsePid(const std::string& text);

// Reading a daemon's pid file under the shared mount lock.
enum class PidFileRead {
    Done,        // pid holds the recorded pid, 0 when there is no file or no valid pid
    LockFailed,  // the lock could not be taken; pid is 0
    Unreadable,  // the file exists but could not be read; pid is 0, errno tells why
};
PidFileRead ReadPidFile(const char* path, int& pid);

// How long a freshly started daemon may take to become ready (the settling time the
// session start always allowed each daemon).
constexpr double kDaemonReadySeconds = 3.0;

// CLOCK_MONOTONIC in seconds.
double MonotonicNow();

// True when the bus at address (a "unix:path=" address) accepts a connection, authenticates
// this process's effective user and answers Hello before the deadline (MonotonicNow time).
bool BusAnswers(const std::string& address, double deadline);

// True once name has an owner on the bus at address; false at the deadline, or as soon as
// pid (when > 0) is no longer running. Asks every few milliseconds.
bool WaitForBusName(const std::string& address, const char* name, int pid, double deadline);

}  // namespace Session
}  // namespace VELMVFS
