// A gvfsd-fuse that died leaves a dead FUSE mount: the next session start unmounts it and
// starts the bridge again.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_session.h"
#include "vfs/session_internal.h"
#include "vfs/sleep.h"

using namespace VELMVFS;

namespace {

int PidIn(const std::string& file) {
    return atoi(velmtest::ReadFile(file).c_str());
}

bool Running(int pid) {
    std::string s = velmtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = s.rfind(')');
    return rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] != 'Z';
}

bool StartIn(const velmtest::TestUser& u) {
    return velmtest::RunInChild([&] { return InitGlobal(u.uid, false) ? 0 : 1; }) == 0;
}

}  // namespace

TEST(FuseRecovery, KilledBridgeIsUnmountedAndRespawned) {
    VELMTEST_ASSERT_ISOLATED();
    const velmtest::TestUser& u = velmtest::kUser1;
    const std::string rt = "/var/tmp/user/" + std::to_string(u.uid);
    const std::string mnt = rt + "/gvfs";
    ASSERT_TRUE(StartIn(u));
    const int first = PidIn(rt + "/velmvfs/gvfsd-fuse.pid");
    const int gvfsd = PidIn(rt + "/velmvfs/gvfsd.pid");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Running(first));

    ASSERT_EQ(kill(first, SIGKILL), 0);
    for (int i = 0; i < 200 && Running(first); ++i)
        usleep(10000);
    ASSERT_FALSE(Running(first));
    struct stat st;
    // A request that reaches the connection while the kernel is still tearing it down ends
    // with ECONNABORTED; once it is torn down every request gets ENOTCONN.
    int rc = stat(mnt.c_str(), &st);
    for (int i = 0; i < 200 && rc != 0 && errno == ECONNABORTED; ++i) {
        usleep(10000);
        rc = stat(mnt.c_str(), &st);
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(velmtest::RunInChild([] {
                  setenv("VELMVFS_UID", std::to_string(velmtest::kUser1.uid).c_str(), 1);
                  return GVFSD_FUSE::CheckDaemonDied() ? 0 : 1;
              }),
              0);

    ASSERT_TRUE(StartIn(u));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to access " + mnt, 5000));
    const int second = PidIn(rt + "/velmvfs/gvfsd-fuse.pid");
    EXPECT_NE(second, first);
    EXPECT_TRUE(Running(second));
    EXPECT_EQ(PidIn(rt + "/velmvfs/gvfsd.pid"), gvfsd);
    EXPECT_EQ(stat(mnt.c_str(), &st), 0);
    const std::string mounts = velmtest::ReadFile("/proc/mounts");
    size_t at = mounts.find(" " + mnt + " fuse.gvfsd-fuse ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(mounts.find(" " + mnt + " ", at + 1), std::string::npos) << "one mount only";
}

// The clean-up of a stale mount point meets a link there instead (the user swapped it in, or
// anybody who could write the folder): it must not unmount what the link points to.
TEST(FuseRecovery, StaleCleanupNeverFollowsALink) {
    VELMTEST_ASSERT_ISOLATED();
    const velmtest::TestUser& u = velmtest::kUser2;
    const std::string rt = "/var/tmp/user/" + std::to_string(u.uid);
    const std::string other = velmtest::ScratchDir() + "/other-mount";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + other + " && mount -t tmpfs -o size=1m tmpfs " + other + " && touch " + other +
                           "/kept"),
              0);
    ASSERT_EQ(velmtest::RunInChild([&] {
                  setenv("VELMVFS_UID", std::to_string(u.uid).c_str(), 1);
                  return Session::PrepareRuntimeFolder(u.uid) ? 0 : 1;
              }),
              0);
    // The user's own swap: the mount point becomes a link to the other mount.
    ASSERT_EQ(velmtest::RunAsUser(
                  u, [&] { return velmtest::Sh("rmdir " + rt + "/gvfs && ln -s " + other + " " + rt + "/gvfs"); }),
              0);
    EXPECT_EQ(velmtest::RunInChild([&] { return Session::UnmountStale(rt + "/gvfs") ? 1 : 0; }), 0);
    EXPECT_NE(velmtest::ReadFile("/proc/mounts").find(" " + other + " tmpfs "), std::string::npos)
        << "the other mount was unmounted";
    struct stat st;
    EXPECT_EQ(stat((other + "/kept").c_str(), &st), 0);
    // The next session start puts a folder back in its place and comes up.
    EXPECT_TRUE(StartIn(u));
    EXPECT_EQ(lstat((rt + "/gvfs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(velmtest::ReadFile("/proc/mounts").find(" " + other + " tmpfs "), std::string::npos);
    velmtest::Sh("umount " + other);
}
