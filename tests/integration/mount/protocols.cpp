// Every file-server protocol against its real server on loopback: mount, use the FUSE
// folder, mount again, unmount twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>

#include "integration/mount/common.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_vfs.h"

using namespace VELMVFS;
using namespace mounttest;

namespace {

struct Protocol {
    const char* name;
    std::function<std::unique_ptr<Peer>()> make;
};

class MountProtocol : public ::testing::TestWithParam<Protocol> {};

TEST_P(MountProtocol, MountsUsesAndUnmounts) {
    VELMTEST_ASSERT_ISOLATED();
    std::unique_ptr<Peer> peer = GetParam().make();
    ASSERT_TRUE(peer->Start());
    const std::string probe = std::string("probe-") + GetParam().name + ".txt";
    const std::string back = std::string("back-") + GetParam().name + ".txt";
    ASSERT_TRUE(peer->Place(probe, "from the server\n"));
    // The trust store of a user lives in the user's settings folder.
    ASSERT_EQ(velmtest::Sh("mkdir -p /usr/velm/etc/velmvfs/2001 && chown 2001:0 /usr/velm/etc/velmvfs/2001"), 0);

    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        const std::string uri = peer->BaseURI();
        VFS vfs;
        vfs.Init(kUser1.name, kUser1.password, uri.c_str(), peer->MountPath().c_str(), "", Json::Value(), false);
        ResetError();
        EXPECT_TRUE(vfs.Mount()) << "code " << GetError();
        EXPECT_EQ(GetError(), VFS_ERR_NONE);
        EXPECT_EQ(vfs.GetPath(), peer->MountPath());

        const std::string fuse = WaitForFuseFolder(kUser1.uid, peer->fuseType(), peer->port());
        EXPECT_FALSE(fuse.empty());
        if (fuse.empty()) return 1;
        const std::string local = fuse + peer->LocalRel(probe);
        EXPECT_TRUE(velmtest::WaitForPath(local, 5000)) << local;
        const std::string folder = local.substr(0, local.rfind('/'));
        auto names = ListDir(folder);
        EXPECT_NE(std::find(names.begin(), names.end(), probe), names.end()) << folder;
        EXPECT_EQ(velmtest::ReadFile(local), "from the server\n");
        {
            std::ofstream out(folder + "/" + back);
            out << "from the client\n";
            out.close();
            EXPECT_TRUE(out.good()) << folder << "/" << back;
        }
        // FUSE hands the close to the backend without waiting for the upload.
        EXPECT_TRUE(WaitUntil([&] { return peer->ServerRead(back) == "from the client\n"; }, 5000));

        // Mounting what is already mounted succeeds and leaves the path as given.
        VFS again;
        again.Init(kUser1.name, kUser1.password, uri.c_str(), peer->MountPath().c_str(), "", Json::Value(), false);
        EXPECT_TRUE(again.Mount()) << "code " << GetError();
        EXPECT_EQ(again.GetPath(), peer->MountPath());

        EXPECT_TRUE(vfs.UnMount()) << "code " << GetError();
        EXPECT_TRUE(
            WaitUntil([&] { return FindFuseFolder(kUser1.uid, peer->fuseType(), peer->port()).empty(); }, 5000));
        // Nothing left to unmount: still true.
        ResetError();
        EXPECT_TRUE(vfs.UnMount()) << "code " << GetError();
        EXPECT_EQ(GetError(), VFS_ERR_NONE);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, MountProtocol,
                         ::testing::Values(Protocol{"sftp",
                                                    [] {
                                                        return std::unique_ptr<Peer>(new SftpPeer());
                                                    }},
                                           Protocol{"ftp",
                                                    [] {
                                                        return std::unique_ptr<Peer>(
                                                            new FtpPeer(velmtest::FtpOptions()));
                                                    }},
                                           Protocol{"ftps",
                                                    [] {
                                                        velmtest::FtpOptions o;
                                                        o.mode = velmtest::FtpMode::ExplicitTls;
                                                        return std::unique_ptr<Peer>(new FtpPeer(o));
                                                    }},
                                           Protocol{"dav",
                                                    [] {
                                                        return std::unique_ptr<Peer>(new DavPeer(false));
                                                    }},
                                           Protocol{"davs",
                                                    [] {
                                                        return std::unique_ptr<Peer>(new DavPeer(true));
                                                    }}),
                         [](const ::testing::TestParamInfo<Protocol>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A login with '@' and a path with '#', '?' and '%' reach the right server, user and folder.
TEST(MountEscaping, LoginAndPathWithUriCharacters) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::DavServer dav;
    ASSERT_TRUE(dav.Start());
    const std::string folder = "we#ird?dir%41 x";
    ASSERT_TRUE(dav.AddFolder(folder));
    ASSERT_TRUE(dav.AddFile(folder + "/inside.txt", "deep\n"));
    ASSERT_EQ(velmtest::Sh("htpasswd -b " + dav.dir() + "/htpasswd 'bob@example.com' 'b0b pass' 2>/dev/null"), 0);

    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        // The server ID form: the login stands decoded in the URI.
        const std::string uri = "dav://bob@example.com@127.0.0.1:" + std::to_string(dav.port());
        VFS vfs;
        vfs.Init("bob@example.com", "b0b pass", uri.c_str(), folder.c_str(), "", Json::Value(), false);
        EXPECT_TRUE(vfs.Mount()) << "code " << GetError();
        EXPECT_EQ(vfs.GetPath(), folder);
        const std::string fuse = WaitForFuseFolder(kUser1.uid, "dav", dav.port());
        EXPECT_NE(fuse.find("user=bob%40example.com"), std::string::npos) << fuse;
        // The mount may start at the requested folder or at the top collection above it.
        std::string file = fuse + "/inside.txt";
        const std::string below = fuse + "/" + folder + "/inside.txt";
        WaitUntil([&] { return access(file.c_str(), F_OK) == 0 || access(below.c_str(), F_OK) == 0; }, 5000);
        if (access(file.c_str(), F_OK) != 0) file = below;
        EXPECT_EQ(velmtest::ReadFile(file), "deep\n");
        // With the FUSE folder given, that is what is unmounted, whatever the URI says.
        VFS byFolder;
        byFolder.Init(nullptr, nullptr, "dav://elsewhere.invalid", nullptr, nullptr, Json::Value(), false);
        byFolder.SetFullPath(fuse.c_str());
        EXPECT_TRUE(byFolder.UnMount()) << "code " << GetError();
        EXPECT_TRUE(WaitUntil([&] { return FindFuseFolder(kUser1.uid, "dav", dav.port()).empty(); }, 5000));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
