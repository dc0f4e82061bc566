// Both GetFullPath forms on a real mount: a local FTP server mounted with gio mount by a test
// user in a session that InitGlobal brought up, looked up through the user's FUSE folder.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/ftp_server.h"
#include "fixtures/harness.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_path.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"

using namespace velmtest;
using VELMVFS::Utils::GetFullPath;

TEST(FullPath, MountedFtpLocation) {
    VELMTEST_ASSERT_ISOLATED();
    // The session, the environment and GIO are process-wide: all of it runs in a child.
    int rc = RunInChild([]() -> int {
        FtpServer ftp;
        if (!ftp.Start()) {
            ADD_FAILURE() << "vsftpd did not start";
            return 1;
        }
        const std::string home = HomeDir(kUser1);
        const std::string rel = home.substr(1) + "/docs";  // the FTP mount's root is the server's "/"
        if (Sh("mkdir -p " + ShellQuote(home + "/docs") + " && chown -R velmuser1:users " + ShellQuote(home)) != 0 ||
            !WriteUserFile(kUser1, home + "/docs/hello.txt", "hello over ftp\n")) {
            ADD_FAILURE() << "test files";
            return 1;
        }
        VELMVFS::Utils::SetSleepScaleForTest(0.1);  // the daemons' settle pauses
        if (!VELMVFS::InitGlobal(kUser1.uid, false)) {
            ADD_FAILURE() << "InitGlobal";
            return 1;
        }
        const std::string uri = "ftp://velmuser1@127.0.0.1:" + std::to_string(ftp.port());
        int mounted =
            RunAsUser(kUser1, [&] { return Sh("printf '%s\\n' velmpass1 | gio mount " + ShellQuote(uri + "/")); });
        if (mounted != 0) {
            ADD_FAILURE() << "gio mount: " << mounted;
            return 1;
        }
        char fuseDir[128], fuse[256];
        snprintf(fuseDir, sizeof(fuseDir), VELMVFS::Paths::kFuseDirFmt, (unsigned)kUser1.uid);
        snprintf(fuse, sizeof(fuse), "%s/ftp:host=127.0.0.1,port=%d,user=velmuser1", fuseDir, ftp.port());

        // The six-argument form: the mount's folder, and a sub-path under it.
        std::string sub = "untouched", path;
        EXPECT_TRUE(GetFullPath(kUser1.uid, uri.c_str(), "", "", sub, path));
        EXPECT_EQ(path, fuse);
        EXPECT_EQ(sub, "untouched");
        EXPECT_TRUE(GetFullPath(kUser1.uid, uri.c_str(), rel.c_str(), "UTF-8", sub, path));
        EXPECT_EQ(sub, rel);
        EXPECT_EQ(path, std::string(fuse) + "/" + rel);
        EXPECT_EQ(RunAsUser(kUser1, [&] { return ReadFile(path + "/hello.txt") == "hello over ftp\n" ? 0 : 1; }), 0);

        // A location that is not mounted: false, nothing in pathOut, subOut left alone.
        const std::string other = "ftp://velmuser1@127.0.0.1:" + std::to_string(FreePort());
        sub = "untouched";
        path = "stale";
        EXPECT_FALSE(GetFullPath(kUser1.uid, other.c_str(), "", "", sub, path));
        EXPECT_EQ(path, "");
        EXPECT_EQ(sub, "untouched");
        EXPECT_TRUE(WaitForSyslog("Failed to get full path, " + other, 5000));

        // The two-argument form, in the user's own process.
        EXPECT_EQ(RunAsUser(kUser1,
                            [&] {
                                std::string p;
                                EXPECT_TRUE(GetFullPath((uri + "/" + rel + "/hello.txt").c_str(), p));
                                EXPECT_EQ(p, std::string(fuse) + "/" + rel + "/hello.txt");
                                EXPECT_EQ(ReadFile(p), "hello over ftp\n");
                                p = "keep";
                                EXPECT_FALSE(GetFullPath(other.c_str(), p));
                                EXPECT_EQ(p, "keep");
                                return 0;
                            }),
                  0);

        // The two-argument form in this root process, which acts for the user since InitGlobal
        // (after the children above: GIO's state does not survive a fork): a plain path or a
        // file:// address is the answer as it stands, with no FUSE folder to stay in; a path
        // into another user's FUSE folder is still refused.
        const struct {
            const char* in;
            const char* want;  // null: refused
        } asRoot[] = {
            {"/share/Public/report.txt", "/share/Public/report.txt"},
            {"file:///share/Public/a%20b.txt", "/share/Public/a b.txt"},
            {"/var/tmp/user/2002/gvfs/ftp:host=h/x", nullptr},
            {"file:///var/tmp/user/2002/gvfs/ftp:host=h/x", nullptr},
        };
        for (const auto& c : asRoot) {
            std::string p = "keep";
            EXPECT_EQ(GetFullPath(c.in, p), c.want != nullptr) << c.in;
            EXPECT_EQ(p, c.want != nullptr ? c.want : "keep");
        }

        RunAsUser(kUser1, [&] { return Sh("gio mount -u " + ShellQuote(uri + "/")); });
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
