// The per-user session: dbus-daemon, gvfsd and gvfsd-fuse with their pid files under
// /var/tmp/user/<uid>, and InitGlobal, which brings them up for a user.
#pragma once
#include <string>

#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {

// Brings up the session of uid (normal mode) or attaches to it (attachOnly: starts
// nothing when one of the daemons is not running). A process serves the first user it
// brought up; a normal-mode call for another user returns false (VFS_ERR_NOT_PERMITTED).
VELMVFS_API bool InitGlobal(unsigned int uid, bool attachOnly);

// Set once InitGlobal has brought all three daemons up in this process.
VELMVFS_API extern bool _blInitGlobalDone;

class VELMVFS_API DBUS {
public:
    static bool Init();
    static bool IsAlive(int pid);
    static bool CheckDaemonDied();
    static bool DoKill();

    // The bus address file, "/var/tmp/user/<uid>/dbus/dbus.path".
    static void GetAddressFilePath(std::string& out);
    // The socket path the bus daemon listens on, under the user's runtime folder.
    static void GetSocketPath(std::string& out);
};

class VELMVFS_API GVFSD {
public:
    static bool Init();
    static bool IsAlive(int pid);
    static bool CheckDaemonDied();
};

class VELMVFS_API GVFSD_FUSE {
public:
    static bool Init();
    static bool IsAlive(int pid);
    static bool CheckDaemonDied();

    // The FUSE mount point, "/var/tmp/user/<uid>/gvfs".
    static void GetMountPoint(std::string& out);
    // Starts gvfsd-fuse in a child that becomes the user; 0 started (pid out), 1 the
    // child cannot become the user or gvfsd-fuse did not come up mounted, 2 the mount
    // point is unusable, -1 pipe/fork/wait failure or the child was killed.
    static int Spawn(int& pid);
};

}  // namespace VELMVFS
