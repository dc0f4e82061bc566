// The acting user of a call and the per-user environment of the process.
#pragma once
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {

// The user the current call works for: the effective user ID when it is not 0; for root the
// decimal value of VELMVFS_UID (0 when it is not set or not a number).
VELMVFS_API unsigned int GetActorUID();

// Attaches the process to a user's running session without starting anything: sets
// VELMVFS_UID to uidText, XDG_RUNTIME_DIR to the runtime folder of the acting user and
// DBUS_SESSION_BUS_ADDRESS to busAddress. False (and nothing set) when either is null.
VELMVFS_API bool InitEnv(const char* uidText, const char* busAddress);

// Brings up the session of uid (bus daemon, gvfsd, gvfsd-fuse) once per process; with
// attachOnly it only attaches to a running session.
VELMVFS_API bool InitGlobal(unsigned int uid, bool attachOnly);

}  // namespace VELMVFS
