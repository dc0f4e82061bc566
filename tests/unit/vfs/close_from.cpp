// Closing every descriptor from a number up, with close_range and with the loop that stands in
// for it on kernels without close_range; in a forked child, as the library uses it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vfs/close_from.h"

namespace {

// In a child: descriptors 3..9 and 300 open, CloseFrom(6) closes 6..9 and 300 and keeps 3..5.
int RunChild(bool useCloseRange) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 3; fd < 10; ++fd)
            if (dup2(0, fd) != fd) _exit(10);
        if (dup2(0, 300) != 300) _exit(11);
        if (VELMVFS::Utils::CloseFrom(6, useCloseRange) != 0) _exit(12);
        for (int fd = 3; fd < 6; ++fd)
            if (fcntl(fd, F_GETFD) < 0) _exit(13);
        for (int fd : {6, 9, 300})
            if (fcntl(fd, F_GETFD) >= 0) _exit(14);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(CloseFrom, ClosesFromTheNumberUp) {
    EXPECT_EQ(RunChild(true), 0);
    EXPECT_EQ(RunChild(false), 0);
}
