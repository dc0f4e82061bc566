// The session start's look at what is mounted on a runtime folder and its session folders:
// the same answers through the folders' mount IDs and through the mount table, and the mount
// table wherever the mount IDs cannot tell (a mount above the FUSE folder, mounts stacked).
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_global.h"
#include "vfs/session_internal.h"

using VELMVFS::Session::SessionMounts;

namespace {

const velmtest::TestUser& kUser = velmtest::kAdmin;

std::string Rt() {
    return "/var/tmp/user/" + std::to_string(kUser.uid);
}

int Sh(const std::string& script) {
    return velmtest::Sh("R=" + Rt() + "; " + script);
}

struct Case {
    const char* name;
    const char* setup;  // shell, as root, after the folders were prepared; $R is the runtime folder
    bool readTable;     // the mount IDs cannot tell
};

const Case kCases[] = {
    {"nothing mounted", "true", false},
    {"a file system on the FUSE folder", "mount -t tmpfs t $R/gvfs", false},
    {"two stacked on the FUSE folder", "mount -t tmpfs t $R/gvfs && mount -t tmpfs u $R/gvfs", true},
    {"one on the bus folder", "mount -t tmpfs t $R/dbus", true},
    {"one on the task folder", "mount -t tmpfs t $R/velmvfs/task", true},
    {"one on the runtime folder", "mount -t tmpfs t $R", true},
    {"no runtime folder", "rm -rf $R", false},
    {"a link for the runtime folder", "rm -rf $R && ln -s /tmp $R", false},
};

}  // namespace

TEST(SessionMounts, MountIdsOrTheTable) {
    VELMTEST_ASSERT_ISOLATED();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(VELMVFS::Session::PrepareRuntimeFolder(kUser.uid));
        ASSERT_EQ(Sh(c.setup), 0);
        SessionMounts mounts(Rt());
        EXPECT_EQ(mounts.ReadTable(), c.readTable);
        for (const char* rel : {"", "/dbus", "/velmvfs", "/velmvfs/task", "/gvfs"}) {
            EXPECT_FALSE(mounts.Fuse(Rt() + rel)) << rel;
            EXPECT_FALSE(mounts.Foreign(Rt() + rel, kUser.uid)) << rel;
        }
        Sh("for i in 1 2 3; do umount -l $R/gvfs $R/dbus $R/velmvfs/task $R 2>/dev/null; done; rm -rf $R");
    }
}

// The user's own FUSE bridge on the FUSE folder, seen through the mount IDs and through the
// table alike: FUSE, the user's own, another user's for anyone else.
TEST(SessionMounts, TheUsersOwnBridge) {
    VELMTEST_ASSERT_ISOLATED();
    ASSERT_EQ(velmtest::RunInChild([] { return VELMVFS::InitGlobal(kUser.uid, false) ? 0 : 1; }), 0);
    const std::string fuse = Rt() + "/gvfs";
    for (bool table : {false, true}) {
        SCOPED_TRACE(table ? "mount table" : "mount IDs");
        // A mount on the bus folder leaves the answer to the table.
        if (table) {
            ASSERT_EQ(Sh("mount -t tmpfs t $R/dbus"), 0);
        }
        SessionMounts mounts(Rt());
        EXPECT_EQ(mounts.ReadTable(), table);
        EXPECT_TRUE(mounts.Fuse(fuse));
        EXPECT_FALSE(mounts.Foreign(fuse, kUser.uid));
        EXPECT_TRUE(mounts.Foreign(fuse, velmtest::kUser1.uid));
        EXPECT_FALSE(mounts.Fuse(Rt() + "/dbus"));
    }
    Sh("umount -l $R/dbus");
}
