// The one way a child that runs as a user is started: fork, give up root for good, stdio,
// descriptors, then the child's own work; and the one wait for it. Callers hold a
// ChildWaitScope (session_internal.h) from before the fork until the wait.
#pragma once
#include <sys/types.h>

#include <functional>

namespace VELMVFS {
namespace Session {

struct UserChild {
    unsigned uid = 0;
    // The child's exit status when the user's identity cannot be taken for good, and whether
    // that failure is logged.
    int failStatus = 1;
    bool logDrop = true;
    // Becomes the child's stdout (and is closed under its own number); -1 leaves stdout.
    int out = -1;
    // Closed in the child first (the parent's end of a pipe, say); -1 for none.
    int closeFirst = -1;
    // stdin, stderr (and stdout unless out is given) go to /dev/null.
    bool nullStdio = false;
    // Every descriptor from 3 on is closed after the identity was given up: for a child that
    // runs a program of the user's, nothing of root's process may go with it.
    bool closeDescriptors = false;
    // Work done as root before the identity is given up (null for none).
    std::function<void()> asRootFirst;
};

// Forks (stdio flushed first). The child sets up as spec says and runs body, whose result is
// its exit status; it never returns. The parent gets the child's pid, or -1.
pid_t ForkUserChild(const UserChild& spec, const std::function<int()>& body, pid_t (*forker)() = nullptr);

// The same start for a child that g_spawn forks, as its child-setup function calls it:
// /dev/null for the standard streams, the user's identity for good (exit status 127, not
// logged), and with closeOthers no descriptor from 3 on but keep.
void SpawnedUserChild(unsigned uid, bool closeOthers, int keep);

// Waits for the child, EINTR retried: true with its status, false with errno (ECHILD when
// it was reaped elsewhere).
bool WaitUserChild(pid_t pid, int& status);

}  // namespace Session
}  // namespace VELMVFS
