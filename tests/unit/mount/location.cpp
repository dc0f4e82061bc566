// The URI text that GIO is given for a location, and the run-as guard.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_vfs.h"
#include "vfs/mount.h"
#include "vfs/run_as.h"

using namespace VELMVFS;

TEST(MountLocation, GioGetsEscapedText) {
    struct Case {
        const char* uri;
        const char* user;
        const char* path;
        const char* codepage;
        const char* withUser;  // nullptr: the location cannot be read
        const char* withoutUser;
    } cases[] = {
        {"ftp://127.0.0.1:2121", "bob@example.com", "a#b/c?d/e%f g", "",
         "ftp://bob%40example.com@127.0.0.1:2121/a%23b/c%3Fd/e%25f%20g", "ftp://127.0.0.1:2121/a%23b/c%3Fd/e%25f%20g"},
        // A server ID carries the login decoded: the host follows the last '@'.
        {"sftp://bob@example.com@127.0.0.1:2222", "", "", "", "sftp://bob%40example.com@127.0.0.1:2222",
         "sftp://127.0.0.1:2222"},
        {"sftp://velmuser1@[::ffff:127.0.0.1]:2222", "velmuser1", "/docs/", "",
         "sftp://velmuser1@[::ffff:127.0.0.1]:2222/docs/", "sftp://[::ffff:127.0.0.1]:2222/docs/"},
        {"davs://dav.example", "alice", "", "", "davs://alice@dav.example", "davs://dav.example"},
        {"dav://dav.example/", "a:b", "x", "", "dav://a%3Ab@dav.example/x", "dav://dav.example/x"},
        // The password of a URI's user part is never handed on.
        {"ftp://eve:hunter2@h.example", "", "", "", "ftp://eve@h.example", "ftp://h.example"},
        // A server path in another code page goes as its bytes.
        {"ftp://h.example", "u", "d\xC3\xA9j\xC3\xA0", "ISO-8859-1", "ftp://u@h.example/d%E9j%E0",
         "ftp://h.example/d%E9j%E0"},
        {"ftp://h.example", "u", "caf\xC3\xA9", "", "ftp://u@h.example/caf%C3%A9", "ftp://h.example/caf%C3%A9"},
        {"no-scheme.example", "u", "", "", nullptr, nullptr},
        {"ftp://", "u", "", "", nullptr, nullptr},
        {"ftp://u@", "", "", "", nullptr, nullptr},
        {"ftp://[::1", "u", "", "", nullptr, nullptr},
        {"ftp://h.example:21x", "u", "", "", nullptr, nullptr},
        {"ftp://h.example:99999", "u", "", "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        VFS vfs;
        vfs.Init(c.user, "secret", c.uri, c.path, c.codepage, Json::Value(), false);
        std::string with, without;
        bool ok = BuildGioURI(vfs, true, true, with);
        EXPECT_EQ(ok, c.withUser != nullptr);
        EXPECT_EQ(BuildGioURI(vfs, false, true, without), c.withUser != nullptr);
        if (!ok) continue;
        EXPECT_EQ(with, c.withUser);
        EXPECT_EQ(without, c.withoutUser);
    }
}

TEST(MountLocation, SchemeIsTheSchemeNotASubstring) {
    LocationParts p;
    ASSERT_TRUE(SplitLocationURI("ftp://davs.example/davs://x", p));
    EXPECT_EQ(p.scheme, "ftp");
    EXPECT_EQ(p.host, "davs.example");
    EXPECT_EQ(p.path, "/davs://x");
    ASSERT_TRUE(SplitLocationURI("DAVS://h:8443", p));
    EXPECT_EQ(p.scheme, "DAVS");
    EXPECT_EQ(p.port, "8443");
}

TEST(RunAsGuard, SwitchesForTheScopeAndRestores) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunInChild([] {
        EXPECT_EQ(geteuid(), 0u);
        {
            RunAsGuard outer(2001, 0, "test", 1, "IF_RUN_AS");
            EXPECT_TRUE(outer.Switched());
            EXPECT_EQ(geteuid(), 2001u);
            EXPECT_EQ(getegid(), 0u);
            EXPECT_EQ(getuid(), 0u);
            {
                // From one user to another goes through root.
                RunAsGuard inner(2002, 100, "test", 2, "IF_RUN_AS");
                EXPECT_TRUE(inner.Switched());
                EXPECT_EQ(geteuid(), 2002u);
                EXPECT_EQ(getegid(), 100u);
            }
            EXPECT_EQ(geteuid(), 2001u);
            EXPECT_EQ(getegid(), 0u);
        }
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
        bool ran = false;
        IF_RUN_AS(2001, 0) {
            ran = geteuid() == 2001;
        }
        EXPECT_TRUE(ran);
        EXPECT_EQ(geteuid(), 0u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(RunAsGuard, FailedSwitchIsLoggedAndChangesNothing) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunAsUser(velmtest::kUser1, [] {
        bool ran = false, refused = false;
        IF_RUN_AS(2002, 0) {
            ran = true;
        }
        else {
            refused = true;
        }
        EXPECT_FALSE(ran);
        EXPECT_TRUE(refused);
        EXPECT_EQ(geteuid(), 2001u);
        EXPECT_EQ(getegid(), 100u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(velmtest::WaitForSyslog("ERROR: IF_RUN_AS(2002, 0)", 5000));
}
