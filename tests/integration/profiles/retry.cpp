// A live connection whose record cannot be built after its mount succeeded: the new mount is
// taken down, nothing of the user's other connections or daemons is ended, and the process
// can still mount afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "integration/mount/common.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_ops.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;
using namespace mounttest;

namespace {

const unsigned kUid = kUser1.uid;

int PidOf(const std::string& file) {
    return atoi(velmtest::ReadFile("/var/tmp/user/2001/" + file).c_str());
}

// Running, not merely a zombie of ours (the daemons are children of this process).
bool Running(int pid) {
    const std::string stat = velmtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return pid > 0 && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether the user's gvfsd knows a mount of the FTP server on port.
bool Mounted(int port) {
    return velmtest::RunAsUser(kUser1, [&] {
               std::string out;
               velmtest::Sh("gio mount -l 2>/dev/null", &out);
               return out.find("127.0.0.1:" + std::to_string(port) + "/") != std::string::npos ? 0 : 1;
           }) == 0;
}

TEST(RecordBuildFailure, UnmountsKeepsTheBystanderAndLaterAddsWork) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh("rm -rf /usr/velm/etc/velmvfs/2001 /var/tmp/velmvfs/2001");
    FtpPeer bystander{velmtest::FtpOptions()};
    FtpPeer other{velmtest::FtpOptions()};
    ASSERT_TRUE(bystander.Start());
    ASSERT_TRUE(other.Start());
    ASSERT_TRUE(bystander.Place("by.txt", "bystander\n"));
    const std::string home = velmtest::HomeDir(kUser1).substr(1);
    ASSERT_EQ(velmtest::Sh("mkdir -p " + velmtest::HomeDir(kUser1) + "/sub && chown velmuser1:users " +
                           velmtest::HomeDir(kUser1) + "/sub"),
              0);
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        std::string byID;
        Json::Value out;
        EXPECT_TRUE(Add(kUid, VFS_CONFIG_MODE_CONNECT, byID, UserProfile("ftp", "127.0.0.1", bystander.port(), home),
                        false, out))
            << "code " << GetError();
        Json::Value live;
        EXPECT_TRUE(CfgGetByID(kUid, VFS_CONFIG_MODE_CONNECT, byID.c_str(), live));
        EXPECT_TRUE(Mounted(bystander.port()));
        const std::string byFolder = live["path"].asString();
        EXPECT_TRUE(WaitUntil([&] { return velmtest::ReadFile(byFolder + "/by.txt") == "bystander\n"; }, 5000));
        const int daemons[] = {PidOf("dbus/dbus.pid"), PidOf("velmvfs/gvfsd.pid"), PidOf("velmvfs/gvfsd-fuse.pid")};

        // The mount succeeds, the lookup of its folder is refused (a path that climbs out):
        // both attempts fail, and neither leaves its mount behind.
        std::string id;
        ResetError();
        EXPECT_FALSE(Add(kUid, VFS_CONFIG_MODE_CONNECT, id,
                         UserProfile("ftp", "127.0.0.1", other.port(), home + "/sub/.."), false, out));
        EXPECT_EQ(GetError(), VFS_ERR_FAILED);
        EXPECT_FALSE(Mounted(other.port())) << "the failed connection stayed mounted";
        EXPECT_FALSE(CfgGetByID(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str(), live));

        // The bystander and the daemons it needs are untouched.
        for (int pid : daemons)
            EXPECT_TRUE(Running(pid)) << pid;
        EXPECT_TRUE(WaitUntil([&] { return velmtest::ReadFile(byFolder + "/by.txt") == "bystander\n"; }, 5000))
            << byFolder;

        // A later Add in the same process mounts and records.
        id.clear();
        EXPECT_TRUE(
            Add(kUid, VFS_CONFIG_MODE_CONNECT, id, UserProfile("ftp", "127.0.0.1", other.port(), home), false, out))
            << "code " << GetError();
        EXPECT_TRUE(CfgGetByID(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str(), live));
        EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str()));
        EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_CONNECT, byID.c_str()));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
