// The root section of the server classes: mount, unmount and clean-up run with root as the
// effective user and group, and the identity of before is given back afterwards. Built on
// the identity primitives of the runtime core; every change is logged at the auth facility.
#pragma once
#include <sys/types.h>

#include "vfs/identity.h"

namespace VELMVFS {
namespace Server {

class RootSection {
public:
    // Becomes root (user and group). A failed change is logged and the section goes on
    // all the same with the identity of before.
    RootSection();
    // Gives back the effective user and group remembered on entry; a restore that fails is
    // logged and ends the process.
    ~RootSection();
    RootSection(const RootSection&) = delete;
    RootSection& operator=(const RootSection&) = delete;

private:
    class Log : public Identity::SwitchObserver {
    public:
        void Changed(const char* what, const Identity::Triple& before, const Identity::Triple& after) override;
        void Failed(const char* what, unsigned id, int err, bool entering) override;
        const char* enterFailed = nullptr;
        unsigned enterId = 0;
        int enterErr = 0;
    };
    Log _log;
    Identity::Scoped _scope;
};

}  // namespace Server
}  // namespace VELMVFS
