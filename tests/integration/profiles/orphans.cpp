// A live Add that fails after its mount succeeded leaves nothing mounted: no FUSE folder of
// the server in the user's FUSE folder (gvfsd-fuse lists every mount of the user's gvfsd
// there), no live record.
#include <gtest/gtest.h>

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

// A host written as "user@host": the ID reads "ftp://u@u@127.0.0.1:P", the backend mounts
// user u on 127.0.0.1 with the password, and the record cannot be built (no folder under
// that ID): the clean-up must take down that mount, not the one the ID names.
TEST(OrphanMounts, FailedLiveAddLeavesNothingMounted) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh("rm -rf /usr/velm/etc/velmvfs/2001 /var/tmp/velmvfs/2001");
    FtpPeer peer{velmtest::FtpOptions()};
    ASSERT_TRUE(peer.Start());
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        {
            Json::Value profile = UserProfile("ftp", std::string(kUser1.name) + "@127.0.0.1", peer.port());
            std::string id;
            Json::Value out;
            EXPECT_FALSE(Add(kUid, VFS_CONFIG_MODE_CONNECT, id, profile, false, out));
            // gvfsd-fuse drops the folder of an unmounted location a moment later.
            EXPECT_TRUE(WaitUntil([&] { return FindFuseFolder(kUid, "ftp", peer.port()).empty(); }, 3000))
                << FindFuseFolder(kUid, "ftp", peer.port());
            Json::Value conf;
            EXPECT_TRUE(CfgAccess(kUid, VFS_CONFIG_MODE_CONNECT, VFS_CONFIG_ACTION_READ, conf));
            EXPECT_EQ(conf["servers"].size(), 0u) << conf.toStyledString();
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
