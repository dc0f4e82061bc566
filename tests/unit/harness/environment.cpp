// The harness gives every test the same world: syslog lines readable back, test users
// known to the system, and a test CA that the system bundle trusts.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fixtures/harness.h"

using namespace velmtest;

TEST(Harness, SyslogLinesReachTheSink) {
    VELMTEST_ASSERT_ISOLATED();
    std::string token = "harness-probe-" + std::to_string(getpid());
    // syslog(3) from the test process, in a child so openlog's ident stays local to it.
    ASSERT_EQ(0, RunInChild([&] {
                  openlog("velmtest", LOG_PID, LOG_AUTH);
                  syslog(LOG_INFO, "%s:%d %s", "environment", 42, (token + "-syslog").c_str());
                  closelog();
                  return 0;
              }));
    ASSERT_EQ(0, Sh("logger -t velmtest " + ShellQuote(token + "-logger")));
    ASSERT_TRUE(WaitForSyslog(token + "-syslog", 5000));
    ASSERT_TRUE(WaitForSyslog(token + "-logger", 5000));
    auto hits = SyslogGrep(token + "-syslog");
    ASSERT_EQ(1u, hits.size());
    // auth facility (4) at info (6): priority 38; prefix "source:line ".
    EXPECT_EQ(0u, hits[0].find("<38>")) << hits[0];
    EXPECT_NE(std::string::npos, hits[0].find("environment:42 " + token)) << hits[0];
}

TEST(Harness, TestUsersResolve) {
    VELMTEST_ASSERT_ISOLATED();
    struct Case {
        const TestUser& user;
        bool admin;
    } cases[] = {{kUser1, false}, {kUser2, false}, {kAdmin, true}};
    group* users = getgrgid(kUsersGid);
    ASSERT_NE(nullptr, users);
    EXPECT_STREQ("users", users->gr_name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.name);
        passwd* pw = getpwnam(c.user.name);
        ASSERT_NE(nullptr, pw);
        EXPECT_EQ(c.user.uid, pw->pw_uid);
        EXPECT_EQ(kUsersGid, pw->pw_gid);
        EXPECT_STREQ("/bin/sh", pw->pw_shell);
        EXPECT_EQ(HomeDir(c.user), pw->pw_dir);
        struct stat st;
        ASSERT_EQ(0, stat(pw->pw_dir, &st));
        EXPECT_EQ(c.user.uid, st.st_uid);
        EXPECT_EQ(0700u, st.st_mode & 07777);

        // The child is the user for good, in group 100, and an administrator only if meant.
        int rc = RunAsUser(c.user, [&c] {
            gid_t groups[64];
            int n = getgroups(64, groups);
            bool inAdmins = false, inUsers = getgid() == kUsersGid && getegid() == kUsersGid;
            for (int i = 0; i < n; ++i) {
                inAdmins |= groups[i] == kAdministratorsGid;
                inUsers |= groups[i] == kUsersGid;
            }
            if (getuid() != c.user.uid || geteuid() != c.user.uid || !inUsers) return 2;
            if (inAdmins != c.admin) return 3;
            if (seteuid(0) == 0) return 4;
            return 0;
        });
        EXPECT_EQ(0, rc);
    }
    group* admins = getgrnam("administrators");
    ASSERT_NE(nullptr, admins);
    EXPECT_EQ(kAdministratorsGid, admins->gr_gid);
}

TEST(Harness, RunInChildReportsExitAndSignal) {
    EXPECT_EQ(7, RunInChild([] { return 7; }));
    EXPECT_EQ(128 + SIGKILL, RunInChild([] {
                  raise(SIGKILL);
                  return 0;
              }));
}

TEST(Harness, SystemBundleTrustsTheTestCaOnly) {
    VELMTEST_ASSERT_ISOLATED();
    struct Case {
        bool selfSigned;
        int curlExit;  // 0 trusted, 60 certificate not trusted
    } cases[] = {{false, 0}, {true, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selfSigned ? "self-signed" : "CA-signed");
        CertFiles cert = MakeCert("localhost", {"localhost", "127.0.0.1"}, c.selfSigned);
        ASSERT_FALSE(cert.cert.empty());
        int port = FreePort();
        std::string pid;
        ASSERT_EQ(
            0, Sh("openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                      ShellQuote(cert.cert) + " -key " + ShellQuote(cert.key) + " </dev/null >/dev/null 2>&1 & echo $!",
                  &pid));
        ASSERT_TRUE(WaitForPort(port, 5000));
        // No --cacert: curl reads the system bundle.
        int rc = Sh("curl -s -o /dev/null https://localhost:" + std::to_string(port) + "/");
        EXPECT_EQ(c.curlExit, rc);
        kill(std::stoi(pid), SIGTERM);
    }
}
