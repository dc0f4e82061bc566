// SFTP host keys: an unknown host reaches the caller as code 20 with its identity, and a
// forced mount removes the old known_hosts entry and accepts the key.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integration/mount/common.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_vfs.h"

using namespace VELMVFS;
using namespace mounttest;

TEST(MountHostKey, UnknownHostThenForcedMount) {
    VELMTEST_ASSERT_ISOLATED();
    SftpPeer peer;
    ASSERT_TRUE(peer.Start());
    // Loopback names skip host keys; the v4-mapped address reaches the same server and asks.
    const std::string host = "::ffff:127.0.0.1";
    const std::string entry = "[" + host + "]:" + std::to_string(peer.port());
    const std::string uri = "sftp://" + std::string(kUser1.name) + "@[" + host + "]:" + std::to_string(peer.port());

    // The user's stored host keys: an old key under this server's name and another host's.
    const std::string dir = "/usr/velm/etc/velmvfs/2001/sftp";
    const std::string knownHosts = dir + "/known_hosts";
    const std::string keyFile = velmtest::ScratchDir() + "/stale_key";
    std::string staleKey;
    ASSERT_EQ(velmtest::Sh("ssh-keygen -q -t ed25519 -N '' -f " + keyFile + " && cut -d' ' -f1,2 " + keyFile + ".pub",
                           &staleKey),
              0);
    while (!staleKey.empty() && staleKey.back() == '\n')
        staleKey.pop_back();
    ASSERT_EQ(velmtest::Sh("mkdir -p " + dir + " && chown 2001:100 " + dir), 0);
    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, knownHosts,
                                        entry + " " + staleKey + "\nother.example " + staleKey + "\n", 0600));

    const std::string stdoutFile = velmtest::ScratchDir() + "/hostkey-stdout";
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        {
            VFS vfs;
            vfs.Init(kUser1.name, kUser1.password, uri.c_str(), "", "", Json::Value(), false);
            VFSSetJson(Json::Value(Json::objectValue));
            ResetError();
            EXPECT_FALSE(vfs.Mount());
            EXPECT_EQ(GetError(), VFS_ERR_HOST_UNVERIFIED);
            Json::Value detail;
            VFSGetJson(detail);
            EXPECT_TRUE(detail["host"].isString());
            EXPECT_NE(detail["host"].asString().find("127.0.0.1"), std::string::npos) << detail.toStyledString();
            EXPECT_EQ(detail["fingerprint"].asString(), peer.server().HostKeyFingerprintSha256());
            EXPECT_TRUE(FindFuseFolder(kUser1.uid, "sftp", peer.port()).empty());
        }
        // Without force nothing was removed.
        EXPECT_EQ(velmtest::Sh("ssh-keygen -F " + velmtest::ShellQuote(entry) + " -f " + knownHosts + " >/dev/null"),
                  0);
        {
            VFS vfs;
            vfs.Init(kUser1.name, kUser1.password, uri.c_str(), "", "", Json::Value(), true);
            ResetError();
            // What the caller's standard output receives during the forced mount.
            fflush(stdout);
            const int saved = dup(STDOUT_FILENO);
            const int capture = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(capture, STDOUT_FILENO);
            const bool mounted = vfs.Mount();
            fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            close(saved);
            close(capture);
            EXPECT_TRUE(mounted) << "code " << GetError();
            EXPECT_FALSE(WaitForFuseFolder(kUser1.uid, "sftp", peer.port()).empty());
            EXPECT_TRUE(vfs.UnMount());
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The old entry is gone, the other host's stays, and the file still belongs to the user.
    EXPECT_NE(velmtest::Sh("ssh-keygen -F " + velmtest::ShellQuote(entry) + " -f " + knownHosts + " >/dev/null"), 0);
    EXPECT_EQ(velmtest::Sh("ssh-keygen -F other.example -f " + knownHosts + " >/dev/null"), 0);
    // ssh-keygen ran as the user in full: its new file has the user's group, not root's, and
    // nothing of what it printed reached the caller.
    struct stat st {};
    ASSERT_EQ(stat(knownHosts.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser1.uid);
    EXPECT_EQ(st.st_gid, velmtest::kUsersGid);
    EXPECT_EQ(velmtest::ReadFile(stdoutFile), "");
}
