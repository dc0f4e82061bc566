// A user against what root's process carries: every program that root starts for a user runs
// as that user, so whatever of root's process reaches it is the user's to take (a process of
// one's own that ran exec can be traced: pidfd_getfd copies its descriptors, and its
// /proc/<pid>/environ is readable). Root (the file manager) holds a file of its own open and
// a proxy login in its environment while it works for the user; the user takes every
// descriptor and reads the environment of every process of his that he can reach, and finds
// neither.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <dirent.h>
#include <gtest/gtest.h>

#include "fixtures/ftp_server.h"
#include "fixtures/harness.h"
#include "integration/mount/common.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_vfs.h"

using namespace VELMVFS;
using velmtest::TestUser;

namespace {

constexpr int kMaxFd = 256;

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdGetfd(int pidfd, int fd) {
    return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

// The real user and the name of a process ("" when it is gone).
bool ProcOwner(pid_t pid, uid_t& uid, std::string& comm) {
    const std::string status = velmtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nUid:");
    if (status.compare(0, 6, "Name:\t") != 0 || at == std::string::npos) return false;
    comm = status.substr(6, status.find('\n') - 6);
    uid = static_cast<uid_t>(strtoul(status.c_str() + at + 5, nullptr, 10));
    return true;
}

// The proxy login in root's environment.
constexpr const char* kProxyLogin = "root-proxy-login-7f3a";

struct Taken {
    int leaks = 0;           // descriptors of root's file in the user's hands
    int envLeaks = 0;        // environments that show root's proxy login
    int argvLeaks = 0;       // command lines, readable by everyone, that show the password
    bool sawWanted = false;  // the process the route must start was reached
};

// The entry of /tmp in a process's mount table ("" when unreadable): every test program has
// its own /tmp, so this tells the processes of this program's namespace from those of test
// programs running beside it (which share the pid space and the test users).
std::string TmpMount(const std::string& pid) {
    const std::string table = velmtest::ReadFile("/proc/" + pid + "/mountinfo");
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(start, end - start);
        // "<id> <parent> <major:minor> <root> <mount point> ..."
        size_t field = 0, pos = 0;
        std::string fields[5];
        while (field < 5 && pos <= line.size()) {
            const size_t next = line.find(' ', pos);
            fields[field++] = line.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            if (next == std::string::npos) break;
            pos = next + 1;
        }
        if (field == 5 && fields[4] == "/tmp") return fields[0] + " " + fields[2];
        start = end + 1;
    }
    return "";
}

// As the user: one pass over every process of this test's namespace that is his, taking each
// descriptor it holds, and over the command line of every process of the namespace.
void TakeAll(uid_t me, dev_t dev, ino_t ino, const std::string& wanted, const std::string& password, Taken& t) {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        uid_t uid = 0;
        std::string comm;
        if (pid <= 0 || pid == getpid() || !ProcOwner(pid, uid, comm)) continue;
        static const std::string ours = TmpMount("self");
        if (ours.empty() || TmpMount(std::to_string(pid)) != ours) continue;
        if (velmtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(password) != std::string::npos)
            ++t.argvLeaks;
        if (uid != me) continue;
        if (velmtest::ReadFile("/proc/" + std::to_string(pid) + "/environ").find(kProxyLogin) != std::string::npos)
            ++t.envLeaks;
        const int pidfd = PidfdOpen(pid);
        if (pidfd < 0) continue;
        for (int fd = 0; fd < kMaxFd; ++fd) {
            const int got = PidfdGetfd(pidfd, fd);
            if (got < 0) continue;
            struct stat st;
            if (fstat(got, &st) == 0 && st.st_dev == dev && st.st_ino == ino) ++t.leaks;
            close(got);
        }
        close(pidfd);
        if (comm == wanted) t.sawWanted = true;
    }
    closedir(d);
}

struct Route {
    const char* name;
    const TestUser* user;
    // The program the route starts as the user (the attacker must reach it).
    const char* program;
    // Set-up by root before the route runs; returns the user's FIFO to release, if any.
    std::function<std::string(const TestUser&)> prepare;
    // What root does for the user while it holds its own file open.
    std::function<void(const TestUser&)> run;
};

void PrintTo(const Route& r, std::ostream* os) {
    *os << r.name;
}

// The user's known_hosts is a FIFO of his: ssh-keygen waits on it, as long as the user likes.
std::string KnownHostsFifo(const TestUser& u) {
    const std::string dir = "/usr/velm/etc/velmvfs/" + std::to_string(u.uid) + "/sftp";
    const std::string fifo = dir + "/known_hosts";
    EXPECT_EQ(
        velmtest::Sh("mkdir -p " + dir + " && chown " + std::to_string(u.uid) + ":100 " + dir + " && rm -f " + fifo),
        0);
    EXPECT_EQ(velmtest::RunAsUser(u, [&] { return mkfifo(fifo.c_str(), 0600); }), 0);
    return fifo;
}

std::unique_ptr<velmtest::FtpServer> g_ftp;

std::string StartFtp(const TestUser&) {
    if (g_ftp == nullptr) {
        // The login takes a second: the mount child is there long enough to be attacked.
        velmtest::FtpOptions options;
        options.loginDelay = 1;
        g_ftp = std::make_unique<velmtest::FtpServer>(options);
        EXPECT_TRUE(g_ftp->Start());
    }
    return std::string();
}

const Route kRoutes[] = {
    {"SessionDaemons", &velmtest::kUser2, "gvfsd-fuse", [](const TestUser&) { return std::string(); },
     [](const TestUser& u) {
         EXPECT_TRUE(InitGlobal(u.uid, false));
     }},
    {"ForcedSftpMountRemovesHostKey", &velmtest::kUser1, "ssh-keygen", KnownHostsFifo,
     [](const TestUser& u) {
         ASSERT_TRUE(InitGlobal(u.uid, false));
         const std::string uri = "sftp://" + std::string(u.name) + "@127.0.0.1:" + std::to_string(velmtest::FreePort());
         VFS vfs;
         vfs.Init(u.name, u.password, uri.c_str(), "", "", Json::Value(), true);
         ResetError();
         vfs.Mount();  // nothing listens there: only the host-key removal matters
     }},
    // The mount child is a fork of root's process, the user for good, that holds the password
    // and root's descriptors while the backend logs in: never the user's to trace.
    {"MountChild", &velmtest::kUser1, "integration_iso", StartFtp,
     [](const TestUser& u) {
         ASSERT_TRUE(InitGlobal(u.uid, false));
         const std::string uri = "ftp://127.0.0.1:" + std::to_string(g_ftp->port());
         VFS vfs;
         vfs.Init(u.name, u.password, uri.c_str(), velmtest::HomeDir(u).substr(1).c_str(), "", Json::Value(), false);
         ResetError();
         EXPECT_TRUE(vfs.Mount()) << "code " << GetError();
     }},
};

class RootProcess : public ::testing::TestWithParam<Route> {};

TEST_P(RootProcess, NothingOfItReachesTheUser) {
    VELMTEST_ASSERT_ISOLATED();
    const Route& route = GetParam();
    const TestUser& u = *route.user;
    // Root's own file, in a folder only root can enter.
    const std::string dir = velmtest::ScratchDir() + "/root-only-" + route.name;
    const std::string secret = dir + "/secret";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + dir + " && chmod 0700 " + dir), 0);
    ASSERT_TRUE(velmtest::WriteFile(secret, "root's own\n", 0600));
    struct stat sst;
    ASSERT_EQ(stat(secret.c_str(), &sst), 0);
    const std::string fifo = route.prepare(u);
    const std::string done = velmtest::ScratchDir() + "/done-" + route.name;
    unlink(done.c_str());

    const int rc = velmtest::RunInChild([&] {
        // The file manager's own open file, as callers commonly open them.
        const int held = open(secret.c_str(), O_RDONLY);
        setenv("https_proxy", (std::string("http://admin:") + kProxyLogin + "@proxy.invalid:3128").c_str(), 1);
        EXPECT_GE(held, 0);
        // The attacker's process is forked and has become the user before root's work starts:
        // a fork while the other thread is inside a user look-up could leave the child stuck on
        // that look-up's lock.
        int ready[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        std::atomic<int> attack{-1};
        std::thread attacker([&] {
            attack = velmtest::RunAsUser(u, [&] {
                (void)!write(ready[1], "r", 1);
                Taken t;
                // Until root is done, then once more over what is left running.
                // Root may wait on the FIFO: it is let go once its program was seen.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                for (;;) {
                    struct stat st;
                    const bool finished = stat(done.c_str(), &st) == 0;
                    TakeAll(u.uid, sst.st_dev, sst.st_ino, route.program, u.password, t);
                    if (!fifo.empty() && t.sawWanted) {
                        const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                        if (w >= 0) close(w);
                    }
                    if (finished || std::chrono::steady_clock::now() > end) break;
                    usleep(10 * 1000);
                }
                return (t.leaks > 0 ? 4 : 0) | (t.sawWanted ? 0 : 8) | (t.envLeaks > 0 ? 16 : 0) |
                       (t.argvLeaks > 0 ? 32 : 0);
            });
        });
        struct pollfd started = {ready[0], POLLIN, 0};
        EXPECT_EQ(poll(&started, 1, 10000), 1) << "the attacker never started";
        close(ready[0]);
        close(ready[1]);
        route.run(u);
        velmtest::WriteFile(done, "done\n");
        attacker.join();
        close(held);
        return attack.load();
    });
    EXPECT_EQ(rc & 4, 0) << "root's file reached a process of " << u.name;
    EXPECT_EQ(rc & 8, 0) << "the attack never reached " << route.program;
    EXPECT_EQ(rc & 16, 0) << "root's environment reached a process of " << u.name;
    EXPECT_EQ(rc & 32, 0) << "the password of " << u.name << " showed in a command line";
    EXPECT_EQ(rc & ~60, 0) << "rc " << rc;
}

INSTANTIATE_TEST_SUITE_P(Routes, RootProcess, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

}  // namespace
