// The unmount first stops the user's background tasks that work on the location.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "integration/mount/common.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_vfs.h"

using namespace VELMVFS;
using namespace mounttest;

namespace {

// A process of the test user that stands for a file task; it sits in cwd.
pid_t StartTaskProcess(const std::string& cwd) {
    pid_t pid = fork();
    if (pid == 0) {
        gid_t groups[1] = {velmtest::kUsersGid};
        if (setgroups(1, groups) != 0 || setresgid(kUser1.gid, kUser1.gid, kUser1.gid) != 0 ||
            setresuid(kUser1.uid, kUser1.uid, kUser1.uid) != 0 || chdir(cwd.c_str()) != 0)
            _exit(125);
        execl("/bin/sleep", "sleep", "120", (char*)nullptr);
        _exit(126);
    }
    // Until its exec the child is still root and named like the test: wait for it to become
    // the user's "sleep", or the unmount may look at it too early and rightly leave it alone.
    WaitUntil([&] { return velmtest::ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }, 5000);
    return pid;
}

Json::Value TaskRecord(const std::string& uri, pid_t pid) {
    Json::Value record(Json::objectValue);
    record["data"]["is_vfs"] = true;
    record["data"]["vfs_uri"] = Json::Value(Json::objectValue);
    record["data"]["vfs_uri"][uri] = Json::Value(Json::objectValue);
    record["data"]["pid"] = static_cast<int>(pid);
    return record;
}

TEST(MountTasks, UnmountStopsTasksOnTheLocationOnly) {
    VELMTEST_ASSERT_ISOLATED();
    SftpPeer peer;
    ASSERT_TRUE(peer.Start());
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        const std::string uri = peer.BaseURI();
        VFS vfs;
        vfs.Init(kUser1.name, kUser1.password, uri.c_str(), "", "", Json::Value(), false);
        EXPECT_TRUE(vfs.Mount()) << "code " << GetError();
        const std::string fuse = WaitForFuseFolder(kUser1.uid, "sftp", peer.port());
        EXPECT_FALSE(fuse.empty());
        if (fuse.empty()) return 1;

        pid_t onLocation = StartTaskProcess(fuse + velmtest::HomeDir(kUser1));
        pid_t elsewhere = StartTaskProcess("/");
        VOS::TaskMgr tasks(kUser1.name);
        EXPECT_TRUE(tasks.addTask("upload", TaskRecord(uri, onLocation)));
        EXPECT_TRUE(tasks.addTask("other", TaskRecord("ftp://elsewhere.example", elsewhere)));

        EXPECT_TRUE(vfs.UnMount()) << "code " << GetError();
        int status = 0;
        EXPECT_EQ(waitpid(onLocation, &status, WNOHANG), onLocation);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_EQ(waitpid(elsewhere, &status, WNOHANG), 0);
        kill(elsewhere, SIGKILL);
        waitpid(elsewhere, &status, 0);
        EXPECT_TRUE(WaitUntil([&] { return FindFuseFolder(kUser1.uid, "sftp", peer.port()).empty(); }, 5000));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
