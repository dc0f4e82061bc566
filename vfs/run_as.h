// The one identity-switch guard of the library: switches the effective user and group of
// the whole process for one scope and gives them back when the scope ends.
#pragma once
#include <sys/types.h>

#include "vfs/identity.h"

namespace VELMVFS {

class RunAsGuard {
public:
    // Switches to (uid, gid); (unsigned)-1 leaves that ID alone. A failed switch is logged
    // at error priority of the auth facility and leaves Switched() false.
    RunAsGuard(unsigned uid, unsigned gid, const char* source, int line, const char* name);
    // Restores the saved IDs, whether or not the switch succeeded; a restore that fails
    // ends the process (see Identity::Scoped).
    ~RunAsGuard() = default;
    RunAsGuard(const RunAsGuard&) = delete;
    RunAsGuard& operator=(const RunAsGuard&) = delete;

    bool Switched() const { return _switched; }

private:
    Identity::Scoped _scope;
    bool _switched;
};

}  // namespace VELMVFS

// IF_RUN_AS(uid, gid) { ...as uid... } else { ...the switch failed... }
// The guard lives until the end of the whole if/else.
#define IF_RUN_AS(uid, gid)                                                                         \
    if (::VELMVFS::RunAsGuard velmRunAsGuard_{(uid), (gid), VELMVFS_SOURCE, __LINE__, "IF_RUN_AS"}; \
        velmRunAsGuard_.Switched())
