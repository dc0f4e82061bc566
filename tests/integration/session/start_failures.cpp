// A session start whose daemons do not become ready fails within the daemons' settling
// bound, with the usual codes and log lines, and leaves nothing of them running or recorded;
// a caller that ignores SIGCHLD still learns that gvfsd-fuse failed.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_session.h"
#include "vfs/session_internal.h"

using namespace VELMVFS;

namespace {

const velmtest::TestUser& kUser = velmtest::kUser1;

std::string Rt() {
    return "/var/tmp/user/" + std::to_string(kUser.uid);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A stand-in program of the test (readable and runnable by the user).
std::string Script(const std::string& name, const std::string& body) {
    const std::string path = velmtest::ScratchDir() + "/" + name;
    EXPECT_TRUE(velmtest::WriteFile(path, "#!/bin/sh\n" + body, 0755));
    return path;
}

std::string Running(const std::string& pattern) {
    std::string out;
    velmtest::Sh("pgrep -u " + std::to_string(kUser.uid) + " -f " + velmtest::ShellQuote(pattern) + " || true", &out);
    return out;
}

struct NotReady {
    const char* name;
    Session::Daemon daemon;
    const char* body;     // the stand-in's script
    const char* logLine;  // what the failed start logs
    const char* pidFile;  // must not be written
};

const NotReady kNotReady[] = {
    // Prints its address and is gone at once: nothing will ever answer there.
    {"bus-dies-after-address", Session::Daemon::Bus,
     "for a in \"$@\"; do case \"$a\" in --print-address=*) fd=\"${a#--print-address=}\";; "
     "--address=*) addr=\"${a#--address=}\";; esac; done\n"
     "eval \"echo \\\"\\$addr\\\" >&$fd\"\nexit 0\n",
     "Failed to run dbus, uid=", "/dbus/dbus.pid"},
    // Prints its address and stays, but never listens.
    {"bus-never-listens", Session::Daemon::Bus,
     "for a in \"$@\"; do case \"$a\" in --print-address=*) fd=\"${a#--print-address=}\";; "
     "--address=*) addr=\"${a#--address=}\";; esac; done\n"
     "eval \"echo \\\"\\$addr\\\" >&$fd\"\nexec sleep 600\n",
     "Failed to run dbus, uid=", "/dbus/dbus.pid"},
    // Stays up on a live bus but never takes its name.
    {"gvfsd-never-owns-its-name", Session::Daemon::Gvfsd, "exec sleep 600\n",
     "Failed to run gvfsd, uid=", "/velmvfs/gvfsd.pid"},
};

}  // namespace

TEST(SessionStart, DaemonThatNeverGetsReadyFailsWithinTheBound) {
    VELMTEST_ASSERT_ISOLATED();
    for (const NotReady& c : kNotReady) {
        SCOPED_TRACE(c.name);
        const std::string program = Script(c.name, c.body);
        const size_t logged = velmtest::SyslogGrep(c.logLine).size();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(velmtest::RunInChild([&] {
                      Session::SetDaemonProgramForTest(c.daemon, program.c_str());
                      return InitGlobal(kUser.uid, false) ? 1 : 0;
                  }),
                  0)
            << "the start must fail";
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, Session::kDaemonReadySeconds + 1.5);
        EXPECT_TRUE(velmtest::WaitForSyslog(c.logLine, 2000));
        EXPECT_GT(velmtest::SyslogGrep(c.logLine).size(), logged);
        EXPECT_FALSE(Exists(Rt() + c.pidFile)) << "a daemon that never got ready is not recorded";
        EXPECT_EQ(Running(program), "") << "the stand-in is not left behind";
    }
    // With the real daemons the same user's session comes up, well within the bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velmtest::RunInChild([] { return InitGlobal(kUser.uid, false) ? 0 : 1; }), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}

// The caller ignores SIGCHLD (its children are reaped by the kernel) and gvfsd-fuse cannot
// mount: no user_allow_other for an allow_other mount.
TEST(SessionStart, FailedBridgeIsAFailureWhenTheCallerIgnoresSigchld) {
    VELMTEST_ASSERT_ISOLATED();
    const velmtest::TestUser& u = velmtest::kAdmin;
    const std::string conf = velmtest::ScratchDir() + "/fuse.conf.strict";
    ASSERT_TRUE(velmtest::WriteFile(conf, "# no user_allow_other\n", 0644));
    ASSERT_EQ(mount(conf.c_str(), "/etc/fuse.conf", nullptr, MS_BIND, nullptr), 0);
    const int rc = velmtest::RunInChild([&] {
        signal(SIGCHLD, SIG_IGN);
        const bool up = InitGlobal(u.uid, false);
        EXPECT_EQ(signal(SIGCHLD, SIG_IGN), SIG_IGN) << "the caller's disposition is given back";
        return up ? 1 : 0;
    });
    umount("/etc/fuse.conf");
    EXPECT_EQ(rc, 0) << "InitGlobal reported the failed bridge as success";
    EXPECT_FALSE(Exists("/var/tmp/user/" + std::to_string(u.uid) + "/velmvfs/gvfsd-fuse.pid"));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to run gvfsd-fuse, uid=" + std::to_string(u.uid), 2000));
}
