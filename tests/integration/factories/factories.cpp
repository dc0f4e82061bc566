// The factories on stored connections: the store read with the caller's mode, the kind from
// the server ID's scheme, the server ID cut from a location, and the failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/harness.h"
#include "tests/integration/vfs_cloud/records.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_vfs_cloud.h"

using namespace VELMCloud;
using velmtest::kUser1;
using VELMVFS::Server::VFS_CONFIG_MODE_CONNECT;
using VELMVFS::Server::VFS_CONFIG_MODE_PROFILE;
using vfscloudtest::FileServerRecord;

TEST(Factories, FromTheStoreOfTheCallersMode) {
    VELMTEST_ASSERT_ISOLATED();
    const int rc = velmtest::RunInChild([] {
        // A saved profile only: no live record.
        FileServerRecord r{"ftp", 2121, "UTF-8", "base"};
        const std::string id = vfscloudtest::AddRecord(kUser1, r, VFS_CONFIG_MODE_PROFILE);

        std::unique_ptr<Cloud> saved(Utils::CreateCloudByServerID(kUser1.uid, id, VFS_CONFIG_MODE_PROFILE));
        EXPECT_TRUE(saved != nullptr);
        if (!saved) {
            return 1;
        }
        EXPECT_EQ(saved->GetCloudType(), CLOUD_TYPE_VFS);
        EXPECT_EQ(saved->GetServerID(), id);
        EXPECT_EQ(saved->GetUID(), kUser1.uid);
        VFSCloud* vfs = dynamic_cast<VFSCloud*>(saved.get());
        EXPECT_TRUE(vfs != nullptr);
        if (vfs) {
            EXPECT_EQ(vfs->GetAccount(), kUser1.name);
            EXPECT_EQ(vfs->GetProtocol(), "ftp");
            EXPECT_EQ(vfs->GetCodePage(), "UTF-8");
        }

        // The live store has no such record: null, logged with the mode.
        EXPECT_TRUE(Utils::CreateCloudByServerID(kUser1.uid, id, VFS_CONFIG_MODE_CONNECT) == nullptr);
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get config by serverID:" + id + ", from mode:1", 2000));
        EXPECT_EQ(VELMVFS::GetError(), VELMVFS::VFS_ERR_SERVER_NOT_FOUND);

        // A location: the server ID is cut at the first "/" after "://".
        const struct {
            std::string location;
            bool built;
        } locations[] = {
            {id, true},
            {id + "/", true},
            {id + "/dir/file name.txt", true},
            {id + "x/file", false},  // another server ID
        };
        for (const auto& l : locations) {
            std::unique_ptr<Cloud> c(Utils::CreateCloudByURI(kUser1.uid, l.location, VFS_CONFIG_MODE_PROFILE));
            EXPECT_EQ(c != nullptr, l.built) << l.location;
            if (c) {
                EXPECT_EQ(c->GetServerID(), id);
            }
        }
        EXPECT_TRUE(Utils::CreateCloudByURI(kUser1.uid, "ftp:/127.0.0.1/x", VFS_CONFIG_MODE_PROFILE) == nullptr);
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get serverID from ftp:/127.0.0.1/x", 2000));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Factories, TheSchemeOfTheServerIDDecides) {
    VELMTEST_ASSERT_ISOLATED();
    const int rc = velmtest::RunInChild([] {
        // File-server records stored under other keys: the key's scheme picks the client.
        const struct {
            std::string id;
            bool built;
            _tag_cloud_type kind;
        } cases[] = {
            {"google://me@mail.com", true, CLOUD_TYPE_GDRIVE},
            {"dropbox://me@mail.com", true, CLOUD_TYPE_DROPBOX},
            {"onedrive://me@mail.com", true, CLOUD_TYPE_ONEDRIVE},
            {"box://login", true, CLOUD_TYPE_BOX},
            {"Google://me@mail.com", true, CLOUD_TYPE_VFS},
            {"onedr://me@mail.com", false, CLOUD_TYPE_ONEDRIVE_OTHER},
            {"hubic://me", false, CLOUD_TYPE_HUBIC},
            // No "://": the store is read first, then the factory refuses kind 0.
            {"noscheme", false, CLOUD_TYPE_NONE},
        };
        for (const auto& c : cases) {
            FileServerRecord r{"ftp", 2121};
            vfscloudtest::AddRecord(kUser1, r, VFS_CONFIG_MODE_PROFILE, c.id);
            std::unique_ptr<Cloud> cloud(Utils::CreateCloudByServerID(kUser1.uid, c.id, VFS_CONFIG_MODE_PROFILE));
            EXPECT_EQ(cloud != nullptr, c.built) << c.id;
            if (cloud) {
                EXPECT_EQ(cloud->GetCloudType(), c.kind) << c.id;
                EXPECT_EQ(cloud->GetServerID(), c.id);
            }
        }
        EXPECT_TRUE(velmtest::WaitForSyslog("Unknown cloud type, uri: 0", 2000));
        // A server ID without "://" that is not stored stops at the store read.
        EXPECT_TRUE(Utils::CreateCloudByServerID(kUser1.uid, "absent", VFS_CONFIG_MODE_PROFILE) == nullptr);
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get config by serverID:absent, from mode:0", 2000));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
