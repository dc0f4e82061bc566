// The child-as-the-user runner: the child is the user for good, sees nothing of root's
// descriptors when asked, writes to the given stdout, and its status comes back.
#include "vfs/user_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "vfs/session_internal.h"

using namespace VELMVFS::Session;

namespace {

TEST(UserChild, UserForGoodWithOnlyItsOwnDescriptors) {
    VELMTEST_ASSERT_ISOLATED();
    const int secret = open("/etc/shadow", O_RDONLY);  // root's, not close-on-exec
    ASSERT_GE(secret, 0);
    for (const bool closeAll : {true, false}) {
        SCOPED_TRACE(closeAll ? "descriptors closed" : "descriptors kept");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ChildWaitScope scope;
        UserChild spec;
        spec.uid = velmtest::kUser1.uid;
        spec.failStatus = 99;
        spec.out = p[1];
        spec.closeFirst = p[0];
        spec.closeDescriptors = closeAll;
        const pid_t pid = ForkUserChild(spec, [&] {
            uid_t r, e, s;
            getresuid(&r, &e, &s);
            const bool user = r == spec.uid && e == spec.uid && s == spec.uid && setuid(0) != 0;
            const bool sees = fcntl(secret, F_GETFD) == 0 || fcntl(secret, F_GETFD) == FD_CLOEXEC;
            const std::string text = std::string(user ? "user" : "root") + (sees ? " sees" : " blind");
            return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 7 : 8;
        });
        ASSERT_GT(pid, 0);
        close(p[1]);
        char buf[64] = {};
        ASSERT_GT(read(p[0], buf, sizeof(buf) - 1), 0);
        close(p[0]);
        int status = 0;
        ASSERT_TRUE(WaitUserChild(pid, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
        EXPECT_EQ(std::string(buf), closeAll ? "user blind" : "user sees");
    }
    close(secret);
}

// The set-up that g_spawn's children run: the user for good, and of root's descriptors only the
// one it keeps.
TEST(UserChild, SpawnedChildKeepsOnlyItsDescriptor) {
    VELMTEST_ASSERT_ISOLATED();
    const int secret = open("/etc/shadow", O_RDONLY);
    ASSERT_GE(secret, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ChildWaitScope scope;
    const pid_t pid = fork();
    if (pid == 0) {
        SpawnedUserChild(velmtest::kUser1.uid, true, p[1]);
        const bool kept = fcntl(p[1], F_GETFD) >= 0;
        const bool closed = fcntl(secret, F_GETFD) < 0 && fcntl(p[0], F_GETFD) < 0;
        const bool user = getuid() == velmtest::kUser1.uid && geteuid() == velmtest::kUser1.uid && setuid(0) != 0;
        _exit(kept && closed && user ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(WaitUserChild(pid, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(p[0]);
    close(p[1]);
    close(secret);
}

}  // namespace
