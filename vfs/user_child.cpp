// Children run as a user (see user_child.h).
#include "vfs/user_child.h"

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vfs/identity.h"
#include "vfs/session_internal.h"

namespace VELMVFS {
namespace Session {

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
    if (spec.closeDescriptors && close_range(3, ~0U, 0) != 0) _exit(spec.failStatus);
    _exit(body());
}

bool WaitUserChild(pid_t pid, int& status) {
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return w == pid;
}

}  // namespace Session
}  // namespace VELMVFS
