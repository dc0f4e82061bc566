// Children run as a user (see user_child.h).
#include "vfs/user_child.h"

#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vfs/identity.h"
#include "vfs/session_internal.h"

namespace VELMVFS {
namespace Session {

namespace {

// Closes every descriptor from 3 on but keep (-1: none kept); where close_range is missing,
// one at a time up to the descriptor limit.
bool CloseDescriptors(int keep) {
    auto closeRange = [](unsigned first, unsigned last) {
        if (first > last) return true;
        if (close_range(first, last, 0) == 0) return true;
        if (errno != ENOSYS) return false;
        struct rlimit rl;
        const unsigned limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                                   ? static_cast<unsigned>(rl.rlim_cur)
                                   : 65536U;
        for (unsigned fd = first; fd <= last && fd < limit; ++fd)
            (void)close(static_cast<int>(fd));
        return true;
    };
    if (keep < 3) return closeRange(3, ~0U);
    return closeRange(3, static_cast<unsigned>(keep) - 1) && closeRange(static_cast<unsigned>(keep) + 1, ~0U);
}

}  // namespace

pid_t ForkUserChild(const UserChild& spec, const std::function<int()>& body, pid_t (*forker)()) {
    fflush(nullptr);
    const pid_t pid = forker != nullptr ? forker() : fork();
    if (pid != 0) return pid;
    if (spec.closeFirst >= 0) close(spec.closeFirst);
    if (spec.nullStdio) NullStdio();
    if (spec.out >= 0) {
        if (dup2(spec.out, STDOUT_FILENO) < 0) _exit(spec.failStatus);
        if (spec.out != STDOUT_FILENO) close(spec.out);
    }
    if (spec.asRootFirst) spec.asRootFirst();
    Identity::DropForGood(spec.uid, spec.failStatus, spec.logDrop);
    if (spec.closeDescriptors && !CloseDescriptors(-1)) _exit(spec.failStatus);
    _exit(body());
}

void SpawnedUserChild(unsigned uid, bool closeOthers, int keep) {
    NullStdio();
    Identity::DropForGood(uid, 127, false);
    if (closeOthers) (void)CloseDescriptors(keep);
}

bool WaitUserChild(pid_t pid, int& status) {
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return w == pid;
}

}  // namespace Session
}  // namespace VELMVFS
