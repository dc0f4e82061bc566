// Switching primitives for the effective user and group of the process, and the runtime
// folder of the acting user. The run-as guard and every other temporary identity change
// of the library go through these.
#pragma once
#include <sys/types.h>

#include <string>

namespace VELMVFS {

// The runtime folder ("/var/tmp/user/<uid>") of GetActorUID().
void GetRuntimeDir(std::string& out);

namespace Identity {

constexpr unsigned kKeep = static_cast<unsigned>(-1);

struct Ids {
    uid_t uid;
    gid_t gid;
};

// The effective user and group of the process now.
Ids Effective();

// Makes (uid, gid) the effective user and group; kKeep leaves that ID as it is. When the
// effective user is neither 0 nor uid the process first becomes root, then sets the group,
// then the user (setresgid/setresuid with -1 for the real and saved IDs); changes that are
// already right are skipped. False when a change fails (the identity may then be partly
// switched; Restore puts it back).
bool SetEffective(unsigned uid, unsigned gid);

// Puts back IDs saved with Effective(): becomes root first when needed, then the group,
// then the user. False when a change fails.
bool Restore(const Ids& saved);

}  // namespace Identity
}  // namespace VELMVFS
