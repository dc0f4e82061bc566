// The root section of the server classes: mount, unmount and clean-up run with root as the
// effective user and group, and the identity of before is given back afterwards. Built on
// the identity primitives of the runtime core; every change is logged at the auth facility.
#pragma once
#include <sys/types.h>

namespace VELMVFS {
namespace Server {

class RootSection {
public:
    // Becomes root (group first, then user). A failed change is logged and the section goes
    // on all the same.
    RootSection();
    // Gives back the effective user and group remembered on entry.
    ~RootSection();
    RootSection(const RootSection&) = delete;
    RootSection& operator=(const RootSection&) = delete;

private:
    uid_t savedUid_;
    gid_t savedGid_;
};

}  // namespace Server
}  // namespace VELMVFS
