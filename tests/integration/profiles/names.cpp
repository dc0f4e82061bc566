// Live connections to folders whose names hold "#", "?", "%" and blanks, on every file-server
// protocol: the record's FUSE folder is that folder, never a decoy named like its unescaped
// or cut-short form beside it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

struct Peered {
    const char* name;
    std::function<std::unique_ptr<Peer>()> make;
};

class OddFolderNames : public ::testing::TestWithParam<Peered> {};

TEST_P(OddFolderNames, RecordNamesTheRealFolder) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh("rm -rf /usr/velm/etc/velmvfs/2001 /var/tmp/velmvfs/2001");
    std::unique_ptr<Peer> peer = GetParam().make();
    ASSERT_TRUE(peer->Start());
    struct Name {
        const char* real;
        const char* decoy;  // what a lookup that forgets the escaping would reach
    } names[] = {{"pct%41", "pctA"}, {"h#sh", "h"}, {"q?mark", "q"}, {"two words", "two"}};
    const bool home = peer->scheme() != "dav";
    for (const Name& n : names) {
        for (const char* folder : {n.real, n.decoy}) {
            const std::string dir = velmtest::ShellQuote(velmtest::HomeDir(kUser1) + "/" + folder);
            if (home) {
                ASSERT_EQ(velmtest::Sh("mkdir -p " + dir + " && chown velmuser1:users " + dir), 0);
            }
        }
        ASSERT_TRUE(peer->Place(std::string(n.real) + "/real.txt", "real\n")) << n.real;
        ASSERT_TRUE(peer->Place(std::string(n.decoy) + "/decoy.txt", "decoy\n")) << n.decoy;
    }
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        for (const Name& n : names) {
            SCOPED_TRACE(n.real);
            const std::string base = peer->MountPath();
            Json::Value profile =
                UserProfile(peer->scheme(), "127.0.0.1", peer->port(), (base.empty() ? "" : base + "/") + n.real);
            std::string id;
            Json::Value out;
            EXPECT_TRUE(Add(kUid, VFS_CONFIG_MODE_CONNECT, id, profile, false, out)) << "code " << GetError();
            Json::Value live;
            EXPECT_TRUE(CfgGetByID(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str(), live));
            const std::string folder = live["path"].isString() ? live["path"].asString() : std::string();
            EXPECT_EQ(folder.substr(folder.rfind('/') + 1), n.real) << folder;
            EXPECT_TRUE(WaitUntil([&] { return velmtest::ReadFile(folder + "/real.txt") == "real\n"; }, 5000))
                << folder;
            EXPECT_NE(velmtest::ReadFile(folder + "/decoy.txt"), "decoy\n") << folder;
            EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str()));
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, OddFolderNames,
                         ::testing::Values(Peered{"sftp",
                                                  [] {
                                                      return std::unique_ptr<Peer>(new SftpPeer());
                                                  }},
                                           Peered{"ftp",
                                                  [] {
                                                      return std::unique_ptr<Peer>(new FtpPeer(velmtest::FtpOptions()));
                                                  }},
                                           Peered{"dav",
                                                  [] {
                                                      return std::unique_ptr<Peer>(new DavPeer(false));
                                                  }}),
                         [](const ::testing::TestParamInfo<Peered>& info) { return std::string(info.param.name); });

}  // namespace
