// Mounts that must fail with their reason, and the anonymous FTP login.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "integration/mount/common.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_vfs.h"

using namespace VELMVFS;
using namespace mounttest;

namespace {

// Mounts uri for the test user in a child and returns the code the mount left (0 when it
// mounted; then it is unmounted again).
int MountCode(const std::string& uri, const char* user, const char* password, const std::string& path = "") {
    return velmtest::RunInChild([&] {
        if (!StartSession()) return 100;
        VFS vfs;
        vfs.Init(user, password, uri.c_str(), path.c_str(), "", Json::Value(), false);
        ResetError();
        bool ok = vfs.Mount();
        int code = GetError();
        if (ok != (code == VFS_ERR_NONE)) return 101;  // a result that contradicts its code
        if (ok && !vfs.UnMount()) return 102;
        return code;
    });
}

TEST(MountErrors, WrongPasswordAndClosedPort) {
    VELMTEST_ASSERT_ISOLATED();
    SftpPeer sftp;
    FtpPeer ftp{velmtest::FtpOptions()};
    DavPeer dav{false};
    ASSERT_TRUE(sftp.Start());
    ASSERT_TRUE(ftp.Start());
    ASSERT_TRUE(dav.Start());
    const std::string closed = std::to_string(velmtest::FreePort());
    struct Case {
        const char* name;
        std::string uri;
        const char* password;
        int want;
    } cases[] = {
        // A second login request means the first was refused. SFTP and FTP ask for the
        // password alone (9); WebDAV's refusal ends as "permission denied", which maps to 8.
        {"sftp wrong password", sftp.BaseURI(), "wrong", VFS_ERR_WRONG_PASSWORD},
        {"ftp wrong password", ftp.BaseURI(), "wrong", VFS_ERR_WRONG_PASSWORD},
        {"dav wrong password", dav.BaseURI(), "wrong", VFS_ERR_AUTH_FAILED},
        {"sftp closed port", "sftp://127.0.0.1:" + closed, kUser1.password, VFS_ERR_SERVER_REFUSED},
        {"ftp closed port", "ftp://127.0.0.1:" + closed, kUser1.password, VFS_ERR_SERVER_REFUSED},
        {"dav closed port", "dav://127.0.0.1:" + closed, kUser1.password, VFS_ERR_SERVER_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MountCode(c.uri, kUser1.name, c.password), c.want);
    }
}

TEST(MountErrors, AnonymousFtpMountsWithoutUser) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::FtpOptions o;
    o.anonymous = true;
    velmtest::FtpServer ftp(o);
    ASSERT_TRUE(ftp.Start());
    ASSERT_TRUE(velmtest::WriteFile(ftp.anonRoot() + "/public.txt", "for everyone\n"));
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        const std::string uri = "ftp://127.0.0.1:" + std::to_string(ftp.port());
        VFS vfs;
        vfs.Init("", "", uri.c_str(), "", "", Json::Value(), false);
        EXPECT_TRUE(vfs.Mount()) << "code " << GetError();
        const std::string fuse = WaitForFuseFolder(kUser1.uid, "ftp", ftp.port());
        EXPECT_FALSE(fuse.empty());
        EXPECT_TRUE(velmtest::WaitForPath(fuse + "/public.txt", 5000));
        EXPECT_EQ(velmtest::ReadFile(fuse + "/public.txt"), "for everyone\n");
        EXPECT_TRUE(vfs.UnMount()) << "code " << GetError();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(MountErrors, DavsCheckComesFirst) {
    VELMTEST_ASSERT_ISOLATED();
    // A self-signed server: the certificate check refuses it before any child is forked.
    velmtest::DavServer dav(velmtest::DavOptions{true, true});
    ASSERT_TRUE(dav.Start());
    ASSERT_EQ(velmtest::Sh("mkdir -p /usr/velm/etc/velmvfs/2001 && chown 2001:0 /usr/velm/etc/velmvfs/2001"), 0);
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        const std::string uri = "davs://127.0.0.1:" + std::to_string(dav.port());
        VFS vfs;
        vfs.Init(kUser1.name, kUser1.password, uri.c_str(), "", "", Json::Value(), false);
        ResetError();
        EXPECT_FALSE(vfs.Mount());
        EXPECT_EQ(GetError(), VFS_ERR_CERT_UNTRUSTED);
        EXPECT_TRUE(FindFuseFolder(kUser1.uid, "dav", dav.port()).empty());
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to verify peer ssl CA", 5000));
}

}  // namespace

namespace {

// A child that cannot take the user's identity reports it: the mount fails with 4.
TEST(MountErrors, ChildThatCannotBecomeTheUserFails) {
    VELMTEST_ASSERT_ISOLATED();
    SftpPeer sftp;
    ASSERT_TRUE(sftp.Start());
    // The user's own lock folder, as root makes it: the user's, mode 0700.
    ASSERT_EQ(velmtest::Sh("mkdir -p /tmp/velmvfs/lock/user && install -d -o 2003 -g 100 -m 0700 "
                           "/tmp/velmvfs/lock/user/2003"),
              0);
    int rc = velmtest::RunInChild([&] {
        // A caller without root whose groups do not include 100: the child cannot set group 100.
        gid_t groups[1] = {velmtest::kAdministratorsGid};
        if (setgroups(1, groups) != 0 ||
            setresgid(velmtest::kAdministratorsGid, velmtest::kAdministratorsGid, velmtest::kAdministratorsGid) != 0 ||
            setresuid(velmtest::kAdmin.uid, velmtest::kAdmin.uid, velmtest::kAdmin.uid) != 0)
            return 125;
        VFS vfs;
        vfs.Init(velmtest::kAdmin.name, velmtest::kAdmin.password, sftp.BaseURI().c_str(), "", "", Json::Value(),
                 false);
        ResetError();
        EXPECT_FALSE(vfs.Mount());
        EXPECT_EQ(GetError(), VFS_ERR_NOT_PERMITTED);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The line comes from the mount child through the syslog sink, which writes it a moment later.
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to set gid 100", 5000));
}

}  // namespace
