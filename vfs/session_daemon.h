// The one runner of the three session daemons (the bus, gvfsd, gvfsd-fuse): each is a record of
// its pid file, its program, its start and its own log lines; reading the pid file under the
// mount lock, telling whether it died, starting it once under the exclusive lock and stopping it
// are written once here.
#pragma once
#include <string>

namespace VELMVFS {
namespace Session {

struct SessionDaemon {
    const char* pidFmt;   // the pid file, a "%u" format of the acting user
    const char* program;  // the process name a live daemon has
    // The daemon's own log lines (each source keeps its texts and its name): the pid file's
    // lock failed; the pid file at path could not be read (errno set); no pid could be told
    // (after either); the start's exclusive lock failed.
    void (*logPidLock)();
    void (*logPidUnreadable)(const char* path);
    void (*logNoPid)();
    void (*logStartLock)();
    // Init when the daemon runs already (the bus also makes sure this process knows its address).
    bool (*running)();
    // Starts the daemon, waits until it serves and writes its pid file.
    bool (*start)();
};

std::string DaemonPidFile(const SessionDaemon& d);
// The pid in the daemon's pid file (0 when there is none or it is not the user's own); false
// when the file could not be read.
bool DaemonPid(const SessionDaemon& d, int& pid);
bool DaemonAlive(const SessionDaemon& d, int pid);
// Whether the recorded daemon is gone (false also when its pid cannot be told).
bool DaemonDied(const SessionDaemon& d);
// Ends the recorded daemon and waits for it.
bool DaemonStop(const SessionDaemon& d);
// Running already, or started now under the exclusive mount lock.
bool DaemonInit(const SessionDaemon& d);

}  // namespace Session
}  // namespace VELMVFS
