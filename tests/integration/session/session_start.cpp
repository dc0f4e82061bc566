// A user's session brought up for real: dbus-daemon, gvfsd and gvfsd-fuse as the user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_session.h"
#include "vfs/sleep.h"

using namespace VELMVFS;
using velmtest::TestUser;

namespace {

std::string Rt(const TestUser& u) {
    return "/var/tmp/user/" + std::to_string(u.uid);
}

int PidIn(const std::string& file) {
    std::string s = velmtest::ReadFile(file);
    return s.empty() ? 0 : atoi(s.c_str());
}

struct Daemons {
    int bus, gvfsd, fuse;
};
Daemons PidFiles(const TestUser& u) {
    return {PidIn(Rt(u) + "/dbus/dbus.pid"), PidIn(Rt(u) + "/velmvfs/gvfsd.pid"),
            PidIn(Rt(u) + "/velmvfs/gvfsd-fuse.pid")};
}

// A line ("Uid:", "Gid:", "Groups:") of /proc/<pid>/status, trailing blanks cut.
std::string StatusLine(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
            return line;
        }
    }
    return "";
}
// "Uid:" of /proc/<pid>/status: real, effective, saved, filesystem.
std::string UidLine(int pid) {
    return StatusLine(pid, "Uid:");
}
std::string Comm(int pid) {
    std::string s = velmtest::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}
bool Running(int pid) {
    std::string s = velmtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = s.rfind(')');
    return rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] != 'Z';
}
// The mount namespace of a process: runs in parallel share the pid space, not this.
std::string MntNs(const std::string& pid) {
    char buf[128] = {0};
    ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, n) : "";
}
// Pids of the user's running (not ended) processes with that command name in this run.
std::set<int> ProcsOf(const TestUser& u, const std::string& comm) {
    std::string out;
    velmtest::Sh("pgrep -x -U " + std::to_string(u.uid) + " " + comm + " || true", &out);
    std::set<int> pids;
    std::istringstream in(out);
    int p;
    while (in >> p) {
        if (Running(p) && MntNs(std::to_string(p)) == MntNs("self")) pids.insert(p);
    }
    return pids;
}
bool FuseMounted(const TestUser& u) {
    std::string m = velmtest::ReadFile("/proc/mounts");
    return m.find(" " + Rt(u) + "/gvfs fuse.gvfsd-fuse ") != std::string::npos;
}

// Brings up u's session in a fresh root process; returns InitGlobal's result.
bool StartIn(const TestUser& u, bool attachOnly) {
    return velmtest::RunInChild([&] { return InitGlobal(u.uid, attachOnly) ? 0 : 1; }) == 0;
}

void ExpectUserDaemon(const TestUser& u, int pid, const char* comm) {
    SCOPED_TRACE(comm);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Running(pid));
    EXPECT_EQ(Comm(pid), comm);
    const std::string id = std::to_string(u.uid);
    EXPECT_EQ(UidLine(pid), "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id);
    // One group policy for every process of a user: group 100, and only that.
    EXPECT_EQ(StatusLine(pid, "Gid:"), "Gid:\t100\t100\t100\t100");
    EXPECT_EQ(StatusLine(pid, "Groups:"), "Groups:\t100");
}

}  // namespace

TEST(Session, StartsTheUsersDaemonsAsTheUser) {
    VELMTEST_ASSERT_ISOLATED();
    const TestUser& u = velmtest::kUser1;
    EXPECT_EQ(velmtest::RunInChild([&] {
                  if (!InitGlobal(u.uid, false)) return 1;
                  // The identity is given back; the environment names the user's session.
                  EXPECT_EQ(geteuid(), 0u);
                  EXPECT_EQ(getegid(), 0u);
                  EXPECT_STREQ(getenv("VELMVFS_UID"), std::to_string(u.uid).c_str());
                  EXPECT_EQ(std::string(getenv("XDG_RUNTIME_DIR")), Rt(u));
                  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
                  EXPECT_NE(bus, nullptr);
                  if (bus) {
                      EXPECT_EQ(std::string(bus) + "\n", velmtest::ReadFile(Rt(u) + "/dbus/dbus.path"));
                  }
                  EXPECT_TRUE(_blInitGlobalDone);
                  // Still this user: at once. Another user: refused, not served in this session.
                  EXPECT_TRUE(InitGlobal(u.uid, false));
                  ResetError();
                  EXPECT_FALSE(InitGlobal(velmtest::kUser2.uid, false));
                  EXPECT_EQ(GetError(), VFS_ERR_NOT_PERMITTED);
                  EXPECT_STREQ(getenv("VELMVFS_UID"), std::to_string(u.uid).c_str());
                  return 0;
              }),
              0);
    const Daemons d = PidFiles(u);
    ExpectUserDaemon(u, d.bus, "dbus-daemon");
    ExpectUserDaemon(u, d.gvfsd, "gvfsd");
    ExpectUserDaemon(u, d.fuse, "gvfsd-fuse");
    EXPECT_TRUE(FuseMounted(u));
    for (const char* f : {"/dbus/dbus.pid", "/dbus/dbus.path", "/velmvfs/gvfsd.pid", "/velmvfs/gvfsd-fuse.pid"}) {
        struct stat st;
        ASSERT_EQ(lstat((Rt(u) + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    struct stat st;
    ASSERT_EQ(stat((Rt(u) + "/gvfs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);
    std::string address = velmtest::ReadFile(Rt(u) + "/dbus/dbus.path");
    ASSERT_FALSE(address.empty());
    address.pop_back();
    EXPECT_EQ(address.rfind("unix:path=" + Rt(u) + "/", 0), 0u) << address;

    // The user's gio reaches that gvfsd over that bus and lists no mounts.
    std::string out;
    const std::string env = "DBUS_SESSION_BUS_ADDRESS=" + velmtest::ShellQuote(address) + " ";
    EXPECT_EQ(velmtest::RunAsUser(u,
                                  [&] {
                                      return velmtest::Sh(env +
                                                          "gdbus call --session --dest org.freedesktop.DBus "
                                                          "--object-path /org/freedesktop/DBus --method "
                                                          "org.freedesktop.DBus.GetConnectionUnixProcessID "
                                                          "org.gtk.vfs.Daemon > " +
                                                          velmtest::HomeDir(u) + "/owner.txt && " + env +
                                                          "gio mount -l > " + velmtest::HomeDir(u) + "/mounts.txt");
                                  }),
              0);
    EXPECT_EQ(velmtest::ReadFile(velmtest::HomeDir(u) + "/owner.txt"), "(uint32 " + std::to_string(d.gvfsd) + ",)\n");
    EXPECT_EQ(velmtest::ReadFile(velmtest::HomeDir(u) + "/mounts.txt"), "");

    // A second process attaches: nothing new is started, the pid files stay.
    EXPECT_TRUE(StartIn(u, false));
    const Daemons again = PidFiles(u);
    EXPECT_EQ(again.bus, d.bus);
    EXPECT_EQ(again.gvfsd, d.gvfsd);
    EXPECT_EQ(again.fuse, d.fuse);
    EXPECT_EQ(ProcsOf(u, "dbus-daemon").size(), 1u);
    EXPECT_EQ(ProcsOf(u, "gvfsd").size(), 1u);
    EXPECT_EQ(ProcsOf(u, "gvfsd-fuse").size(), 1u);
    EXPECT_TRUE(StartIn(u, true));
    EXPECT_EQ(PidFiles(u).fuse, d.fuse);

    // The bus daemon stops on request; then attach-only starts nothing.
    EXPECT_EQ(velmtest::RunInChild([&] {
                  setenv("VELMVFS_UID", std::to_string(u.uid).c_str(), 1);
                  return DBUS::DoKill() && DBUS::CheckDaemonDied() ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(Running(d.bus));
    EXPECT_TRUE(StartIn(u, true));
    EXPECT_TRUE(ProcsOf(u, "dbus-daemon").empty());
}

TEST(Session, PidFileOfAnotherUserOrNameCountsAsDead) {
    VELMTEST_ASSERT_ISOLATED();
    const TestUser& u = velmtest::kUser2;
    // A process named dbus-daemon of another user, and a process of u with another name.
    const std::string fake = velmtest::ScratchDir() + "/dbus-daemon";
    ASSERT_EQ(velmtest::Sh("cp /bin/sleep " + fake + " && chmod 755 " + fake), 0);
    int other = 0, wrongName = 0;
    std::string out;
    ASSERT_EQ(velmtest::RunAsUser(velmtest::kUser1,
                                  [&] {
                                      return velmtest::Sh(fake + " 600 >/dev/null 2>&1 & echo $! > " +
                                                          velmtest::HomeDir(velmtest::kUser1) + "/other.pid");
                                  }),
              0);
    ASSERT_EQ(velmtest::RunAsUser(u,
                                  [&] {
                                      return velmtest::Sh("sleep 600 >/dev/null 2>&1 & echo $! > " +
                                                          velmtest::HomeDir(u) + "/wrong.pid");
                                  }),
              0);
    other = PidIn(velmtest::HomeDir(velmtest::kUser1) + "/other.pid");
    wrongName = PidIn(velmtest::HomeDir(u) + "/wrong.pid");
    ASSERT_TRUE(velmtest::WaitForPath("/proc/" + std::to_string(other), 5000));
    ASSERT_EQ(velmtest::Sh("mkdir -m 0777 " + Rt(u) + " " + Rt(u) + "/dbus " + Rt(u) + "/velmvfs && echo " +
                           std::to_string(other) + " > " + Rt(u) + "/dbus/dbus.pid && echo " +
                           std::to_string(wrongName) + " > " + Rt(u) + "/velmvfs/gvfsd.pid && echo 999999 > " + Rt(u) +
                           "/velmvfs/gvfsd-fuse.pid && chown " + std::to_string(u.uid) + " " + Rt(u) +
                           "/dbus/dbus.pid " + Rt(u) + "/velmvfs/*.pid"),
              0);
    EXPECT_EQ(velmtest::RunInChild([&] {
                  setenv("VELMVFS_UID", std::to_string(u.uid).c_str(), 1);
                  EXPECT_TRUE(DBUS::CheckDaemonDied());
                  EXPECT_TRUE(GVFSD::CheckDaemonDied());
                  EXPECT_TRUE(GVFSD_FUSE::CheckDaemonDied());
                  return 0;
              }),
              0);
    EXPECT_TRUE(StartIn(u, false));
    const Daemons d = PidFiles(u);
    EXPECT_NE(d.bus, other);
    EXPECT_NE(d.gvfsd, wrongName);
    ExpectUserDaemon(u, d.bus, "dbus-daemon");
    ExpectUserDaemon(u, d.gvfsd, "gvfsd");
    ExpectUserDaemon(u, d.fuse, "gvfsd-fuse");
    // Neither stand-in was signalled.
    EXPECT_TRUE(Running(other));
    EXPECT_TRUE(Running(wrongName));
    kill(other, SIGKILL);
    kill(wrongName, SIGKILL);
}

TEST(Session, AttachOnlyWithADeadDaemonStartsNothing) {
    VELMTEST_ASSERT_ISOLATED();
    const TestUser& u = velmtest::kAdmin;
    EXPECT_EQ(velmtest::RunInChild([&] {
                  if (!InitGlobal(u.uid, true)) return 1;
                  EXPECT_FALSE(_blInitGlobalDone);
                  EXPECT_STREQ(getenv("VELMVFS_UID"), std::to_string(u.uid).c_str());
                  EXPECT_EQ(std::string(getenv("XDG_RUNTIME_DIR")), Rt(u));
                  return 0;
              }),
              0);
    struct stat st;
    EXPECT_NE(lstat((Rt(u) + "/dbus/dbus.pid").c_str(), &st), 0);
    EXPECT_NE(lstat((Rt(u) + "/velmvfs/gvfsd.pid").c_str(), &st), 0);
    EXPECT_TRUE(ProcsOf(u, "dbus-daemon").empty());
    EXPECT_TRUE(ProcsOf(u, "gvfsd").empty());
    EXPECT_TRUE(ProcsOf(u, "gvfsd-fuse").empty());
    EXPECT_FALSE(FuseMounted(u));
}
