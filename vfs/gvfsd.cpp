// The user's GVFS master daemon: gvfsd started as the user, its pid file.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
#include "vfs/session_daemon.h"
#include "vfs/session_internal.h"
#include "vfs/user_child.h"

namespace VELMVFS {

namespace {

unsigned g_childUid = 0;

// The well-known name gvfsd owns on the session bus once it serves.
constexpr const char* kDaemonName = "org.gtk.vfs.Daemon";

void GetPidFilePath(std::string& out) {
    out = Session::ActorPath(Paths::kGvfsdPidFmt);
}

// Runs in the new process before exec; GLib closes the other descriptors.
void ChildSetup(gpointer) {
    Session::SpawnedUserChild(g_childUid, false, -1);
}

bool StartGvfsd() {
    unsigned uid = GetActorUID();
    gchar* argv[] = {const_cast<gchar*>(Session::DaemonProgram(Session::Daemon::Gvfsd)), const_cast<gchar*>("-r"),
                     const_cast<gchar*>("--no-fuse"), nullptr};
    GError* err = nullptr;
    GPid child = 0;
    g_childUid = uid;
    std::vector<std::string> env = Identity::UserEnvironment(uid);
    std::vector<char*> envp = Identity::EnvPointers(env);
    if (!g_spawn_async(nullptr, argv, envp.data(),
                       static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), ChildSetup,
                       nullptr, &child, &err)) {
        VFS_LOGE("Error launching gvfsd: %s", err ? err->message : "");
        VFS_LOGE("Failed to run gvfsd, uid=%u", uid);
        g_clear_error(&err);
        return false;
    }
    // Ready once it owns its name on the user's bus; gone or not there in time: failed.
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    const bool ready =
        bus != nullptr &&
        Session::WaitForBusName(bus, kDaemonName, child, Session::MonotonicNow() + Session::kDaemonReadySeconds);
    if (!ready || !GVFSD::IsAlive(child)) {
        // Gone already (or it could not become the user): do not record it as running.
        VFS_LOGE("Failed to run gvfsd, uid=%u", uid);
        if (Session::ProcRunning(child)) {
            kill(child, SIGTERM);  // not recorded anywhere: do not leave it behind
        }
        return false;
    }
    std::string path;
    GetPidFilePath(path);
    if (!Utils::CreatePidFile(path.c_str(), child)) {
        VFS_LOGE("Failed to create %s, %m", path.c_str());
        return false;
    }
    return true;
}

// gvfsd as a session daemon, with this source's log lines.
const Session::SessionDaemon kGvfsd = {
    Paths::kGvfsdPidFmt,
    "gvfsd",
    [] { VFS_LOGE("Failed to lock gvfsd pid, uid=%u", GetActorUID()); },
    [](const char* path) { VFS_LOGE("Failed to get gvfsd pid, %s, %m", path); },
    [] { VFS_LOGE("Failed to gvfsd's pid of uid(%u)", GetActorUID()); },
    [] { VFS_LOGE("Failed to lock in running gvfsd, uid=%u", GetActorUID()); },
    [] { return true; },
    StartGvfsd,
};

}  // namespace

bool GVFSD::IsAlive(int pid) {
    return Session::DaemonAlive(kGvfsd, pid);
}

bool GVFSD::CheckDaemonDied() {
    return Session::DaemonDied(kGvfsd);
}

bool GVFSD::Init() {
    return Session::DaemonInit(kGvfsd);
}

}  // namespace VELMVFS
