// Session start, in alternated pairs (bench/bench_pairs.h):
//
// - cold: InitGlobal for a user whose daemons are all stopped, against the same three daemons
//   (same programs, arguments, identity, environment and closed descriptors) started by hand with
//   one fork each, each waited
//   for by the same readiness check the library uses. Both sides start from the same stopped
//   state and are timed inside their own child process. Goal: at most 1.2. A second figure,
//   for information, has the start by hand put one more process between itself and each
//   daemon, as the library must so that its long-lived caller is not left with zombies.
// - warm: InitGlobal while the user's daemons run, with 1,000 extra mounts in the namespace
//   against the same with none. Each side is the median of several starts, each in a fresh
//   process (the once-per-process flag). Goal: at most 1.5.
//
// Real figures (21 pairs each):
//   tests/harness/isolate build/bench/bench_session_bench
// Smoke run (CI): VELMBENCH_SMOKE=1, 3 pairs each.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/bench_pairs.h"
#include "fixtures/harness.h"
#include "velmvfs/build_config.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_session.h"
#include "vfs/identity.h"
#include "vfs/session_internal.h"

namespace {

using velmtest::kUser1;

std::string Rt() {
    return "/var/tmp/user/" + std::to_string(kUser1.uid);
}

std::string MntNs(const std::string& pid) {
    char buf[128] = {0};
    ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Pids of the user's processes in this mount namespace (runs beside it share the pid space).
std::vector<pid_t> UserProcs() {
    std::vector<pid_t> pids;
    const std::string self = MntNs("self");
    DIR* d = opendir("/proc");
    if (d == nullptr) return pids;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st;
        if (stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != kUser1.uid) continue;
        if (MntNs(name) == self) pids.push_back(static_cast<pid_t>(atoi(name.c_str())));
    }
    closedir(d);
    return pids;
}

// Stops every daemon of the user and forgets them, so the next start is cold.
void StopAll() {
    for (int i = 0; i < 400; ++i) {
        std::vector<pid_t> pids = UserProcs();
        if (pids.empty()) break;
        for (pid_t p : pids)
            kill(p, SIGKILL);
        usleep(5000);
    }
    umount2((Rt() + "/gvfs").c_str(), MNT_DETACH);
    velmtest::Sh("rm -f " + Rt() + "/dbus/dbus.pid " + Rt() + "/dbus/dbus.path " + Rt() + "/dbus/bus " + Rt() +
                 "/velmvfs/gvfsd.pid " + Rt() + "/velmvfs/gvfsd-fuse.pid");
}

// Runs fn in a child and returns the seconds it took there (fork and wait not counted), or
// -1 when it failed.
double TimedChild(const std::function<bool()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(fds[0]);
        const double t0 = velmbench::Now();
        const bool ok = fn();
        const double took = velmbench::Now() - t0;
        if (write(fds[1], &took, sizeof(took)) != static_cast<ssize_t>(sizeof(took))) _exit(3);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    double took = -1;
    const bool got = read(fds[0], &took, sizeof(took)) == static_cast<ssize_t>(sizeof(took));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

void BecomeUser() {
    gid_t groups[1] = {velmtest::kUsersGid};
    if (setgroups(1, groups) != 0 || setresgid(velmtest::kUsersGid, velmtest::kUsersGid, velmtest::kUsersGid) != 0 ||
        setresuid(kUser1.uid, kUser1.uid, kUser1.uid) != 0)
        _exit(125);
}

// Whether the start by hand puts one more process between itself and each daemon, as a
// long-lived caller must so as not to be left with zombies (the library does).
bool g_detach = false;

// Starts args[0] with the environment the session start gives the user's daemons, /dev/null
// as its standard streams and no descriptor but keepFd (when >= 0) besides.
pid_t Spawn(const std::vector<std::string>& args, int keepFd) {
    std::vector<std::string> env = VELMVFS::Identity::UserEnvironment(kUser1.uid);
    std::vector<char*> envp = VELMVFS::Identity::EnvPointers(env);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2] = {-1, -1};
    if (g_detach && pipe2(report, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid != 0 && !g_detach) return pid;
    if (pid != 0) {
        // The middle process reports the daemon's pid and ends at once.
        close(report[1]);
        pid_t daemon = -1;
        if (read(report[0], &daemon, sizeof(daemon)) != static_cast<ssize_t>(sizeof(daemon))) daemon = -1;
        close(report[0]);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return daemon;
    }
    if (g_detach) {
        pid = fork();
        if (pid != 0) {
            if (write(report[1], &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid))) _exit(1);
            _exit(0);
        }
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (keepFd < 0) {
        close_range(3, ~0U, 0);
    } else {
        if (keepFd > 3) close_range(3, static_cast<unsigned>(keepFd) - 1, 0);
        close_range(static_cast<unsigned>(keepFd) + 1, ~0U, 0);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// In a child that becomes the user: the bus, gvfsd and gvfsd-fuse with the session's
// arguments, each waited for as the session start waits for it.
bool ByHand() {
    BecomeUser();
    setenv("XDG_RUNTIME_DIR", Rt().c_str(), 1);
    const std::string socket = Rt() + "/dbus/bus";
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t bus = Spawn({VELMVFS_DBUS_DAEMON_PATH, "--session", "--print-address=" + std::to_string(fds[1]),
                       "--address=unix:path=" + socket},
                      fds[1]);
    close(fds[1]);
    if (bus < 0) return false;
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(fds[0]);
    if (address.empty()) return false;
    using namespace VELMVFS::Session;
    if (!BusAnswers(address, MonotonicNow() + kDaemonReadySeconds)) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    pid_t gvfsd = Spawn({VELMVFS_GVFSD_PATH, "-r", "--no-fuse"}, -1);
    if (gvfsd < 0) return false;
    if (!WaitForBusName(address, "org.gtk.vfs.Daemon", gvfsd, MonotonicNow() + kDaemonReadySeconds)) return false;
    const std::string mountPoint = Rt() + "/gvfs";
    pid_t fuse =
        Spawn({VELMVFS_GVFSD_FUSE_PATH, mountPoint, "-f", "-o", "allow_other", "-o", "default_permissions"}, -1);
    if (fuse < 0) return false;
    return WaitForFuseMount(mountPoint, fuse, MonotonicNow() + kDaemonReadySeconds);
}

bool StartSession() {
    return VELMVFS::InitGlobal(kUser1.uid, false);
}

// count tmpfs mounts below one holder tmpfs; Unmount drops them all at once.
const char* const kHolder = "/tmp/velmbench-mounts";
bool MountMany(int count) {
    mkdir(kHolder, 0755);
    if (mount("tmpfs", kHolder, "tmpfs", 0, "size=1m") != 0) return false;
    for (int i = 0; i < count; ++i) {
        const std::string p = std::string(kHolder) + "/" + std::to_string(i);
        if (mkdir(p.c_str(), 0755) != 0 || mount("tmpfs", p.c_str(), "tmpfs", 0, "size=4k") != 0) return false;
    }
    return true;
}
void UnmountMany() {
    umount2(kHolder, MNT_DETACH);
}

int MountCount() {
    FILE* f = fopen("/proc/self/mounts", "re");
    if (f == nullptr) return -1;
    int n = 0;
    char line[8192];
    while (fgets(line, sizeof(line), f) != nullptr)
        ++n;
    fclose(f);
    return n;
}

// Median of starts warm starts, each in its own process.
double WarmStarts(int starts) {
    std::vector<double> t;
    for (int i = 0; i < starts; ++i) {
        const double s = TimedChild(StartSession);
        if (s < 0) return -1;
        t.push_back(s);
    }
    return velmbench::Median(t);
}

}  // namespace

int main() {
    if (!velmtest::Isolated()) {
        fprintf(stderr, "run through tests/harness/isolate\n");
        return 2;
    }
    setenv("VELMVFS_UID", std::to_string(kUser1.uid).c_str(), 1);
    // The runtime folder as the session start leaves it, for the start by hand.
    if (!VELMVFS::Session::PrepareRuntimeFolder(kUser1.uid)) return 1;
    const bool smoke = velmbench::Smoke();
    int failures = 0;

    // The goal is against the plain start by hand; the second figure shows what is left once
    // the start by hand also keeps its daemons from being its children.
    bool coldShown = true;
    for (bool detach : {false, true}) {
        g_detach = detach;
        velmbench::PairedRatio cold(
            detach ? "cold session start: InitGlobal / by hand, each daemon through one more process"
                   : "cold session start: InitGlobal / by hand",
            "ms", detach ? "none, for information" : "<= 1.2");
        const int coldPairs = velmbench::Pairs(21);
        for (int i = 0; i < coldPairs; ++i) {
            double side = -1, peer = -1;
            for (int k = 0; k < 2; ++k) {
                StopAll();
                if ((k == 0) == velmbench::PairedRatio::SideFirst(i))
                    side = TimedChild(StartSession) * 1e3;
                else
                    peer = TimedChild(ByHand) * 1e3;
            }
            if (side < 0 || peer < 0) {
                fprintf(stderr, "cold pair %d: %s failed\n", i, side < 0 ? "InitGlobal" : "the start by hand");
                ++failures;
                continue;
            }
            cold.Add(side, peer);
        }
        coldShown = cold.Print() && coldShown;
    }

    // The daemons up once; every warm start finds them running.
    StopAll();
    if (TimedChild(StartSession) < 0) {
        fprintf(stderr, "the session did not come up for the warm starts\n");
        return 1;
    }
    const int kExtraMounts = 1000;
    const int starts = smoke ? 3 : 15;
    const int base = MountCount();
    velmbench::PairedRatio warm("warm session start: 1,000 extra mounts / none", "ms", "<= 1.5");
    const int warmPairs = velmbench::Pairs(21);
    for (int i = 0; i < warmPairs; ++i) {
        double side = -1, peer = -1;
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == velmbench::PairedRatio::SideFirst(i)) {
                if (!MountMany(kExtraMounts)) {
                    fprintf(stderr, "cannot make %d mounts, %m\n", kExtraMounts);
                    UnmountMany();
                    return 1;
                }
                side = WarmStarts(starts) * 1e3;
                UnmountMany();
            } else {
                peer = WarmStarts(starts) * 1e3;
            }
        }
        if (side < 0 || peer < 0) {
            fprintf(stderr, "warm pair %d: a start failed\n", i);
            ++failures;
            continue;
        }
        warm.Add(side, peer);
    }
    printf("mount table: %d entries, %d with the extra mounts\n", base, base + kExtraMounts);
    const bool warmShown = warm.Print();
    StopAll();
    return failures == 0 && coldShown && warmShown ? 0 : 1;
}
