// Process tests and stops: is a pid still the daemon we started, stop it, stop a user's
// background tasks that work on a location.
#pragma once
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Utils {

// The pid is alive and its process has exactly this command name and user ID.
VELMVFS_API bool IsProcAlive(int pid, const char* name, unsigned int uid);
// Sends SIGTERM only when the pid is the expected process; true also when it is not.
VELMVFS_API bool KillProc(int pid, const char* name, unsigned int uid, bool wait);
// Stops every process of the user's tasks that work on the location URI.
VELMVFS_API bool KillProcByUsername(const char* uri, const char* username);
// The same for a user given by ID.
VELMVFS_API bool KillProcByUID(const char* uri, unsigned int uid);

}  // namespace Utils
}  // namespace VELMVFS
