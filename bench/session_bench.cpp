// A cold session start: InitGlobal for a user whose daemons are all stopped, against the
// same three daemons (same programs, arguments and identity) started by hand and each waited
// for by the same readiness condition, in one run. Prints the ratio InitGlobal / by hand
// (goal: at most 1.3), the absolute cold-start time, and the time of a start that waits a
// fixed 3 seconds after the bus and after gvfsd, as the session start used to.
//
// Run inside the test namespace: tests/harness/isolate build/bench/bench_session_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "velmvfs/build_config.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_session.h"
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

void BecomeUser() {
    gid_t groups[1] = {velmtest::kUsersGid};
    if (setgroups(1, groups) != 0 || setresgid(velmtest::kUsersGid, velmtest::kUsersGid, velmtest::kUsersGid) != 0 ||
        setresuid(kUser1.uid, kUser1.uid, kUser1.uid) != 0)
        _exit(125);
}

pid_t Spawn(const std::vector<std::string>& args, int keepFd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepFd) close(fd);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// In a child that is the user: the bus, gvfsd and gvfsd-fuse with the session's arguments;
// fixedWaits sleeps 3 seconds after the bus and after gvfsd instead of asking them.
int ByHand(bool fixedWaits) {
    BecomeUser();
    const std::string socket = Rt() + "/dbus/bus";
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t bus = Spawn({VELMVFS_DBUS_DAEMON_PATH, "--session", "--print-address=" + std::to_string(fds[1]),
                       "--address=unix:path=" + socket},
                      fds[1]);
    close(fds[1]);
    if (bus < 0) return 1;
    if (fixedWaits) sleep(3);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(fds[0]);
    if (address.empty()) return 2;
    if (!fixedWaits && !VELMVFS::Session::BusAnswers(
                           address, VELMVFS::Session::MonotonicNow() + VELMVFS::Session::kDaemonReadySeconds))
        return 2;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    pid_t gvfsd = Spawn({VELMVFS_GVFSD_PATH, "-r", "--no-fuse"}, -1);
    if (gvfsd < 0) return 3;
    if (fixedWaits) {
        sleep(3);
    } else if (!VELMVFS::Session::WaitForBusName(
                   address, "org.gtk.vfs.Daemon", gvfsd,
                   VELMVFS::Session::MonotonicNow() + VELMVFS::Session::kDaemonReadySeconds)) {
        return 3;
    }
    const std::string mountPoint = Rt() + "/gvfs";
    pid_t fuse =
        Spawn({VELMVFS_GVFSD_FUSE_PATH, mountPoint, "-f", "-o", "allow_other", "-o", "default_permissions"}, -1);
    if (fuse < 0) return 4;
    const double end = VELMVFS::Session::MonotonicNow() + VELMVFS::Session::kDaemonReadySeconds;
    while (!VELMVFS::Session::IsFuseMounted(mountPoint)) {
        if (VELMVFS::Session::MonotonicNow() > end) return 4;
        poll(nullptr, 0, 5);
    }
    return 0;
}

void BM_InitGlobal(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        StopAll();
        state.ResumeTiming();
        int rc = velmtest::RunInChild([] { return VELMVFS::InitGlobal(kUser1.uid, false) ? 0 : 1; });
        if (rc != 0) state.SkipWithError("InitGlobal failed");
    }
}

void BM_ByHand(benchmark::State& state, bool fixedWaits) {
    for (auto _ : state) {
        state.PauseTiming();
        StopAll();
        state.ResumeTiming();
        int rc = velmtest::RunInChild([fixedWaits] { return ByHand(fixedWaits); });
        if (rc != 0) state.SkipWithError("a daemon did not come up");
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto v = times_.find("cold/InitGlobal");
        auto h = times_.find("cold/by_hand");
        auto f = times_.find("cold/fixed_waits");
        if (v != times_.end()) printf("cold start InitGlobal: %.1f ms\n", v->second);
        if (f != times_.end()) printf("cold start with fixed 3 s waits: %.1f ms\n", f->second);
        if (v != times_.end() && h != times_.end() && h->second > 0)
            printf("ratio: InitGlobal / by hand = %.3f (goal <= 1.3)\n", v->second / h->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!velmtest::Isolated()) {
        fprintf(stderr, "run through tests/harness/isolate\n");
        return 2;
    }
    setenv("VELMVFS_UID", std::to_string(kUser1.uid).c_str(), 1);
    // The runtime folder as the session start leaves it, for the start by hand.
    if (!VELMVFS::Session::PrepareRuntimeFolder(kUser1.uid)) return 1;
    benchmark::RegisterBenchmark("cold/InitGlobal", BM_InitGlobal)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("cold/by_hand", [](benchmark::State& s) { BM_ByHand(s, false); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("cold/fixed_waits", [](benchmark::State& s) { BM_ByHand(s, true); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StopAll();
    return 0;
}
