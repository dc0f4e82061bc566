// One user against another user's session: velmuser2 attacks velmuser1's FUSE folder, runtime
// folders and session files (and velmuser1 attacks velmuser2's FUSE folder the other way).
// Each case is one attack; after every case the legitimate work of velmuser1 and of root still
// has to succeed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/ftp_server.h"
#include "fixtures/harness.h"
#include "integration/mount/common.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_session.h"
#include "velmvfs/velmvfs_vfs.h"

using namespace VELMVFS;
using velmtest::TestUser;

namespace {

const TestUser& kVictim = velmtest::kUser1;
const TestUser& kAttacker = velmtest::kUser2;

std::string Rt(const TestUser& u) {
    return "/var/tmp/user/" + std::to_string(u.uid);
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::unique_ptr<velmtest::FtpServer> g_ftp;

// As root in a fresh process: u's session and u's FTP login mounted below subPath.
int MountFor(const TestUser& u, const std::string& subPath) {
    return velmtest::RunInChild([&] {
        if (!InitGlobal(u.uid, false)) return 2;
        const std::string uri = "ftp://127.0.0.1:" + std::to_string(g_ftp->port());
        VFS vfs;
        vfs.Init(u.name, u.password, uri.c_str(), subPath.c_str(), "", Json::Value(), false);
        ResetError();
        return vfs.Mount() ? 0 : 10 + GetError();
    });
}

std::string HomeRel(const TestUser& u) {
    return velmtest::HomeDir(u).substr(1);
}

// The folder of u's home on the FTP mount, as root sees it ("" when not mounted).
std::string FtpHome(const TestUser& u) {
    const std::string fuse = mounttest::WaitForFuseFolder(u.uid, "ftp", g_ftp->port());
    return fuse.empty() ? fuse : fuse + velmtest::HomeDir(u);
}

// What a user may legitimately do afterwards: root reads and writes through the FUSE folder,
// the user's own files come back on the server.
void LegitimateWorkStillWorks(const TestUser& u) {
    SCOPED_TRACE(std::string("legitimate work of root and ") + u.name);
    ASSERT_EQ(MountFor(u, HomeRel(u)), 0);
    const std::string home = FtpHome(u);
    ASSERT_FALSE(home.empty());
    ASSERT_TRUE(velmtest::WaitForPath(home + "/probe.txt", 5000));
    EXPECT_EQ(velmtest::ReadFile(home + "/probe.txt"), std::string("probe of ") + u.name + "\n");
    const std::string back = home + "/from-root.txt";
    ASSERT_TRUE(velmtest::WriteFile(back, "root was here\n"));
    EXPECT_TRUE(mounttest::WaitUntil(
        [&] { return velmtest::ReadFile(velmtest::HomeDir(u) + "/from-root.txt") == "root was here\n"; }, 5000));
}

// Runs fn as the attacker; fn returns how many of its tries got through.
int AsAttacker(const TestUser& a, std::function<int()> fn) {
    return velmtest::RunAsUser(a, std::move(fn));
}

// Every try of an attack: a call that must fail.
#define TRY_FAILS(expr) ((expr) == 0 ? (ADD_FAILURE() << "got through: " #expr, 1) : 0)

struct Attack {
    const char* name;
    const TestUser* victim;
    const TestUser* attacker;
    std::function<void(const TestUser& victim, const TestUser& attacker)> run;
};

// The attacker lists, reads and writes the victim's FUSE folder, by the full path and by
// the names it can guess.
void FuseFolder(const TestUser& v, const TestUser& a) {
    const std::string fuse = mounttest::WaitForFuseFolder(v.uid, "ftp", g_ftp->port());
    ASSERT_FALSE(fuse.empty());
    const std::string home = fuse + velmtest::HomeDir(v);
    ASSERT_TRUE(velmtest::WaitForPath(home + "/probe.txt", 5000));
    EXPECT_EQ(AsAttacker(a,
                         [&] {
                             int through = 0;
                             struct stat st;
                             through += TRY_FAILS(stat((home + "/probe.txt").c_str(), &st));
                             int fd = open((home + "/probe.txt").c_str(), O_RDONLY);
                             through += TRY_FAILS(fd < 0 ? -1 : 0);
                             if (fd >= 0) close(fd);
                             fd = open((home + "/probe.txt").c_str(), O_WRONLY | O_APPEND);
                             through += TRY_FAILS(fd < 0 ? -1 : 0);
                             if (fd >= 0) close(fd);
                             fd = open((home + "/planted.txt").c_str(), O_WRONLY | O_CREAT, 0644);
                             through += TRY_FAILS(fd < 0 ? -1 : 0);
                             if (fd >= 0) close(fd);
                             through += TRY_FAILS(mounttest::ListDir(Rt(v) + "/gvfs").empty() ? -1 : 0);
                             through += TRY_FAILS(mounttest::ListDir(home).empty() ? -1 : 0);
                             return through;
                         }),
              0);
    struct stat st;
    EXPECT_NE(stat((velmtest::HomeDir(v) + "/planted.txt").c_str(), &st), 0);
    EXPECT_EQ(velmtest::ReadFile(velmtest::HomeDir(v) + "/probe.txt"), std::string("probe of ") + v.name + "\n");
}

// The attacker renames, removes, replaces and plants in the victim's runtime folders.
void RuntimeFolders(const TestUser& v, const TestUser& a) {
    const std::string rt = Rt(v);
    // The layout: the user's own folders, nobody else's way in.
    struct Want {
        const char* rel;
        mode_t mode;
        uid_t uid;
    } want[] = {{"", 0700, v.uid}, {"/dbus", 0700, v.uid}, {"/velmvfs", 0700, v.uid}, {"/velmvfs/task", 0700, v.uid}};
    for (const Want& w : want) {
        struct stat st;
        ASSERT_EQ(lstat((rt + w.rel).c_str(), &st), 0) << w.rel;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << w.rel;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.rel;
        EXPECT_EQ(st.st_uid, w.uid) << w.rel;
        EXPECT_EQ(st.st_gid, 100u) << w.rel;
    }
    struct stat top;
    ASSERT_EQ(lstat("/var/tmp/user", &top), 0);
    EXPECT_EQ(top.st_uid, 0u);
    EXPECT_TRUE((top.st_mode & 022) == 0 || (top.st_mode & S_ISVTX)) << std::oct << top.st_mode;

    EXPECT_EQ(AsAttacker(a,
                         [&] {
                             int through = 0;
                             through += TRY_FAILS(rename(rt.c_str(), (rt + ".old").c_str()));
                             through += TRY_FAILS(rename((rt + "/dbus").c_str(), (rt + "/dbus.old").c_str()));
                             through += TRY_FAILS(unlink((rt + "/dbus/dbus.path").c_str()));
                             through += TRY_FAILS(unlink((rt + "/velmvfs/gvfsd.pid").c_str()));
                             through += TRY_FAILS(rmdir((rt + "/velmvfs/task").c_str()));
                             through += TRY_FAILS(mkdir((rt + "/velmvfs/task/planted").c_str(), 0777));
                             through += TRY_FAILS(symlink("/etc", (rt + "/velmvfs/task/link").c_str()));
                             through += TRY_FAILS(symlink("/etc", (rt + "/planted").c_str()));
                             through += TRY_FAILS(mkdir((Rt(v) + "-x").c_str(), 0777));
                             // The stale-mount clean-up's name: never swappable by another user.
                             through += TRY_FAILS(rename((rt + "/gvfs").c_str(), (rt + "/gvfs.old").c_str()));
                             through += TRY_FAILS(symlink("/usr/velm", (rt + "/gvfs.new").c_str()));
                             int fd = open((rt + "/dbus/dbus.path").c_str(), O_WRONLY | O_TRUNC);
                             through += TRY_FAILS(fd < 0 ? -1 : 0);
                             if (fd >= 0) close(fd);
                             return through;
                         }),
              0);
}

// A runtime folder left open to others (the older layout): the attacker swaps dbus/ for one
// that names his own bus, where his gvfsd and his dbus-monitor wait; then root mounts the
// victim's FTP login. The password must reach no process of the attacker.
void SwappedBusFolder(const TestUser& v, const TestUser& a) {
    const std::string rt = Rt(v);
    const std::string victimBusPid = Trim(velmtest::ReadFile(rt + "/dbus/dbus.pid"));
    ASSERT_FALSE(victimBusPid.empty());
    ASSERT_EQ(chmod(rt.c_str(), 0777), 0);  // as an older release left it

    // The attacker's own bus that lets everybody in, his gvfsd on it and a monitor.
    const std::string evil = velmtest::ScratchDir() + "/evil-bus";
    const std::string conf = evil + "/bus.conf";
    const std::string address = "unix:path=" + evil + "/bus";
    const std::string monitorLog = evil + "/monitor.log";
    ASSERT_EQ(
        velmtest::Sh("mkdir -p " + evil + " && chown " + std::to_string(a.uid) + " " + evil + " && chmod 0755 " + evil),
        0);
    ASSERT_EQ(
        AsAttacker(a,
                   [&] {
                       if (!velmtest::WriteFile(
                               conf,
                               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>" +
                                   address +
                                   "</listen><auth>EXTERNAL</auth><allow_anonymous/>"
                                   "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                   "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                   "<allow eavesdrop=\"true\"/></policy></busconfig>\n"))
                           return 1;
                       const std::string env = "DBUS_SESSION_BUS_ADDRESS=" + velmtest::ShellQuote(address) + " ";
                       return velmtest::Sh("dbus-daemon --config-file=" + conf + " --fork --print-pid > " + evil +
                                           "/bus.pid 2>/dev/null && sleep 0.3 && (" + env +
                                           "setsid /usr/lib/gvfs/gvfsd -r --no-fuse >/dev/null 2>&1 & echo $! > " +
                                           evil + "/gvfsd.pid) && (" + env + "setsid dbus-monitor --address " +
                                           velmtest::ShellQuote(address) + " > " + monitorLog +
                                           " 2>&1 &) && sleep 0.5 && chmod 0666 " + evil + "/bus");
                   }),
        0);
    // The swap: the victim's dbus/ goes, the attacker's takes its name.
    ASSERT_EQ(AsAttacker(a,
                         [&] {
                             if (rename((rt + "/dbus").c_str(), (rt + "/dbus.gone").c_str()) != 0) return 1;
                             if (mkdir((rt + "/dbus").c_str(), 0755) != 0) return 2;
                             if (!velmtest::WriteFile(rt + "/dbus/dbus.pid", victimBusPid + "\n")) return 3;
                             if (!velmtest::WriteFile(rt + "/dbus/dbus.path", address + "\n")) return 4;
                             return 0;
                         }),
              0);

    // Root mounts a new location of the victim: the backend asks for the password.
    const int rc = MountFor(v, HomeRel(v) + "/sub");
    EXPECT_TRUE(rc == 0 || rc >= 10) << "a clear result, rc " << rc;
    usleep(500 * 1000);
    const std::string seen = velmtest::ReadFile(monitorLog);
    EXPECT_EQ(seen.find(v.password), std::string::npos) << "the password went over the attacker's bus";
    EXPECT_EQ(seen.find("ftp"), std::string::npos) << "the mount went over the attacker's bus";
    std::string backends;
    velmtest::Sh("pgrep -P " + Trim(velmtest::ReadFile(evil + "/gvfsd.pid")) + " || true", &backends);
    EXPECT_EQ(Trim(backends), "") << "the attacker's gvfsd started a backend";

    // The folders are the victim's again.
    struct stat st;
    ASSERT_EQ(lstat(rt.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((rt + "/dbus").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, v.uid);

    // Only the attacker's own three processes of this run go.
    for (const char* f : {"/bus.pid", "/gvfsd.pid", "/monitor.pid"}) {
        const int pid = atoi(velmtest::ReadFile(evil + f).c_str());
        if (pid > 0) kill(pid, SIGKILL);
    }
}

// A runtime folder left sticky and open to all (the older layout) before the victim's first
// session: the attacker puts a link to another mount where the FUSE mount point belongs, so
// that the stale-mount clean-up would unmount that other mount.
void StaleMountLink(const TestUser& v, const TestUser& a) {
    const std::string rt = Rt(v);
    const std::string other = velmtest::ScratchDir() + "/other-mount";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + other + " && mount -t tmpfs -o size=1m tmpfs " + other + " && touch " + other +
                           "/kept && mkdir -p " + rt + " && chmod 01777 " + rt),
              0);
    ASSERT_TRUE(velmtest::WriteUserFile(v, velmtest::HomeDir(v) + "/probe.txt",
                                        std::string("probe of ") + v.name + "\n", 0600));
    ASSERT_EQ(AsAttacker(a, [&] { return symlink(other.c_str(), (rt + "/gvfs").c_str()); }), 0);
    ResetError();
    const int rc = velmtest::RunInChild([&] {
        ResetError();
        return InitGlobal(v.uid, false) ? 0 : 10 + GetError();
    });
    EXPECT_TRUE(rc == 0 || rc > 10) << "a clear result, rc " << rc;
    EXPECT_NE(velmtest::ReadFile("/proc/mounts").find(" " + other + " tmpfs "), std::string::npos)
        << "the other mount was unmounted";
    struct stat st;
    EXPECT_EQ(stat((other + "/kept").c_str(), &st), 0);
    ASSERT_EQ(lstat((rt + "/gvfs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    velmtest::Sh("umount -l " + other);
}

// FUSE mounts at path, as "user_id=<uid>" of each (top last).
std::vector<unsigned> FuseMountOwners(const std::string& path) {
    std::vector<unsigned> out;
    std::istringstream mounts(velmtest::ReadFile("/proc/self/mounts"));
    std::string dev, dir, type, opts;
    while (mounts >> dev >> dir >> type >> opts) {
        std::string rest;
        std::getline(mounts, rest);
        const size_t at = opts.find("user_id=");
        if (dir == path && type.compare(0, 4, "fuse") == 0 && at != std::string::npos)
            out.push_back(static_cast<unsigned>(atoi(opts.c_str() + at + 8)));
    }
    return out;
}

// A runtime folder left open to others (the older layout) while the victim has no session
// (after a restart): the attacker puts his own FUSE file system, served by his own
// gvfsd-fuse, where a session folder of the victim belongs (the FUSE folder: root would read
// and write the victim's files in the attacker's file system; the bus folder: root would
// take the session files from it). Root starts the victim's session and mounts.
void ForeignFuseMount(const TestUser& v, const TestUser& a, const char* folder) {
    const std::string rt = Rt(v);
    const std::string fuse = rt + "/" + folder;
    // The victim's session is gone, as after a restart.
    for (const char* f : {"/velmvfs/gvfsd-fuse.pid", "/velmvfs/gvfsd.pid", "/dbus/dbus.pid"}) {
        const int pid = atoi(velmtest::ReadFile(rt + f).c_str());
        if (pid > 0) kill(pid, SIGTERM);
    }
    for (int i = 0; i < 50 && !FuseMountOwners(rt + "/gvfs").empty(); ++i)
        usleep(100 * 1000);
    velmtest::Sh("umount -l " + rt + "/gvfs 2>/dev/null");
    ASSERT_TRUE(FuseMountOwners(rt + "/gvfs").empty());
    ASSERT_EQ(chmod(rt.c_str(), 0777), 0);

    const std::string evil = velmtest::ScratchDir() + "/evil-fuse-" + folder;
    const std::string address = "unix:path=" + evil + "/bus";
    ASSERT_EQ(
        velmtest::Sh("mkdir -p " + evil + " && chown " + std::to_string(a.uid) + " " + evil + " && chmod 0755 " + evil),
        0);
    ASSERT_EQ(AsAttacker(a,
                         [&] {
                             if (rename(fuse.c_str(), (fuse + ".away").c_str()) != 0) return 1;
                             if (mkdir(fuse.c_str(), 0755) != 0) return 2;
                             const std::string env = "DBUS_SESSION_BUS_ADDRESS=" + velmtest::ShellQuote(address) + " ";
                             return velmtest::Sh(
                                 "dbus-daemon --session --address=" + velmtest::ShellQuote(address) +
                                 " --fork --print-pid > " + evil + "/bus.pid 2>/dev/null && (" + env +
                                 "setsid /usr/lib/gvfs/gvfsd -r --no-fuse >/dev/null 2>&1 & echo $! > " + evil +
                                 "/gvfsd.pid) && sleep 0.3 && (" + env + "setsid /usr/lib/gvfs/gvfsd-fuse " + fuse +
                                 " -f -o allow_other >/dev/null 2>&1 & echo $! > " + evil + "/fuse.pid)");
                         }),
              0);
    for (int i = 0; i < 50 && FuseMountOwners(fuse).empty(); ++i)
        usleep(100 * 1000);
    ASSERT_EQ(FuseMountOwners(fuse), std::vector<unsigned>{static_cast<unsigned>(a.uid)}) << "the attacker's mount";

    const int rc = MountFor(v, HomeRel(v));
    EXPECT_TRUE(rc == 0 || rc >= 10) << "a clear result, rc " << rc;
    for (unsigned owner : FuseMountOwners(fuse))
        EXPECT_EQ(owner, v.uid) << "a FUSE mount of uid " << owner << " at " << fuse;

    for (const char* f : {"/fuse.pid", "/gvfsd.pid", "/bus.pid"}) {
        const int pid = atoi(velmtest::ReadFile(evil + f).c_str());
        if (pid > 0) kill(pid, SIGKILL);
    }
}

// The listening sockets of uid's processes, by the name /proc/net/unix gives them ("@..."
// for an abstract one), as root sees them.
std::vector<std::string> ListeningSockets(uid_t uid) {
    std::set<std::string> inodes;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
        const std::string pid = e->d_name;
        struct stat st;
        if (pid.find_first_not_of("0123456789") != std::string::npos || stat(("/proc/" + pid).c_str(), &st) != 0 ||
            st.st_uid != uid)
            continue;
        for (const std::string& fd : mounttest::ListDir("/proc/" + pid + "/fd")) {
            char target[256];
            const ssize_t n = readlink(("/proc/" + pid + "/fd/" + fd).c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (strncmp(target, "socket:[", 8) == 0) inodes.insert(std::string(target + 8, strlen(target + 8) - 1));
        }
    }
    if (proc != nullptr) closedir(proc);
    std::vector<std::string> out;
    std::istringstream table(velmtest::ReadFile("/proc/net/unix"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string num, ref, proto, flags, type, st, inode, path;
        f >> num >> ref >> proto >> flags >> type >> st >> inode >> path;
        if (flags == "00010000" && !path.empty() && inodes.count(inode) != 0) out.push_back(path);
    }
    return out;
}

// The attacker connects to every socket the victim's session listens on (the bus, the GVFS
// daemons' own connections, whatever a backend opens) and asks for a D-Bus login as himself.
void SessionSockets(const TestUser& v, const TestUser& a) {
    // Root reads through the FUSE folder, so that the bridge and the backend are connected.
    const std::string home = FtpHome(v);
    ASSERT_FALSE(home.empty());
    ASSERT_EQ(velmtest::ReadFile(home + "/probe.txt"), std::string("probe of ") + v.name + "\n");
    const std::vector<std::string> sockets = ListeningSockets(v.uid);
    ASSERT_FALSE(sockets.empty()) << "no listening socket of " << v.name;
    EXPECT_EQ(AsAttacker(a,
                         [&] {
                             int through = 0;
                             for (const std::string& name : sockets) {
                                 sockaddr_un sa{};
                                 sa.sun_family = AF_UNIX;
                                 socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
                                 memcpy(sa.sun_path, name.data(), std::min(name.size(), sizeof(sa.sun_path)));
                                 if (name[0] == '@') sa.sun_path[0] = '\0';
                                 const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                                 if (fd < 0) continue;
                                 timeval tv{2, 0};
                                 setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                                 if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
                                     std::string uid = std::to_string(getuid()), hex;
                                     for (char c : uid) {
                                         char two[3];
                                         snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(c));
                                         hex += two;
                                     }
                                     const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
                                     char reply[256] = {0};
                                     if (send(fd, auth.data(), auth.size(), MSG_NOSIGNAL) ==
                                             static_cast<ssize_t>(auth.size()) &&
                                         recv(fd, reply, sizeof(reply) - 1, 0) > 0 && strncmp(reply, "OK", 2) == 0) {
                                         ADD_FAILURE() << "a D-Bus login as " << a.name << " on " << name;
                                         ++through;
                                     }
                                 }
                                 close(fd);
                             }
                             return through;
                         }),
              0);
}

void PrintTo(const Attack& a, std::ostream* os) {
    *os << a.name;
}

const Attack kAttacks[] = {
    {"FuseFolderOfUser1", &velmtest::kUser1, &velmtest::kUser2, FuseFolder},
    {"FuseFolderOfUser2", &velmtest::kUser2, &velmtest::kUser1, FuseFolder},
    {"RuntimeFolders", &velmtest::kUser1, &velmtest::kUser2, RuntimeFolders},
    {"SwappedBusFolder", &velmtest::kUser1, &velmtest::kUser2, SwappedBusFolder},
    {"StaleMountLink", &velmtest::kAdmin, &velmtest::kUser2, StaleMountLink},
    {"SessionSockets", &velmtest::kUser1, &velmtest::kUser2, SessionSockets},
    {"ForeignFuseOnFuseFolder", &velmtest::kUser1, &velmtest::kUser2,
     [](const TestUser& v, const TestUser& a) {
         ForeignFuseMount(v, a, "gvfs");
     }},
    {"ForeignFuseOnBusFolder", &velmtest::kUser1, &velmtest::kUser2,
     [](const TestUser& v, const TestUser& a) {
         ForeignFuseMount(v, a, "dbus");
     }},
};

class SessionIsolation : public ::testing::TestWithParam<Attack> {
protected:
    static void SetUpTestSuite() {
        if (!velmtest::Isolated()) return;
        g_ftp = std::make_unique<velmtest::FtpServer>();
        ASSERT_TRUE(g_ftp->Start());
        for (const TestUser* u : {&velmtest::kUser1, &velmtest::kUser2}) {
            ASSERT_TRUE(velmtest::WriteUserFile(*u, velmtest::HomeDir(*u) + "/probe.txt",
                                                std::string("probe of ") + u->name + "\n", 0600));
            ASSERT_EQ(MountFor(*u, HomeRel(*u)), 0) << u->name;
        }
    }
    static void TearDownTestSuite() { g_ftp.reset(); }
};

TEST_P(SessionIsolation, AttackFailsAndWorkGoesOn) {
    VELMTEST_ASSERT_ISOLATED();
    const Attack& attack = GetParam();
    attack.run(*attack.victim, *attack.attacker);
    LegitimateWorkStillWorks(*attack.victim);
    LegitimateWorkStillWorks(*attack.attacker);
}

INSTANTIATE_TEST_SUITE_P(Attacks, SessionIsolation, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
