// Mount plus unmount of one loopback location through VFS, against the same through the
// stock `gio mount` / `gio mount -u` run as the same user on the same session, in one run.
// Prints the ratio VFS / gio per protocol (goal: at most 1.2).
//
// Run inside the test namespace: tests/harness/isolate build/bench/bench_mount_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "fixtures/dav_server.h"
#include "fixtures/harness.h"
#include "fixtures/ssh_server.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_vfs.h"
#include "vfs/sleep.h"

namespace {

using velmtest::kUser1;

std::unique_ptr<velmtest::SshServer> g_ssh;
std::unique_ptr<velmtest::DavServer> g_dav;

std::string LocationURI(const std::string& proto) {
    if (proto == "sftp") return "sftp://127.0.0.1:" + std::to_string(g_ssh->port());
    return "dav://127.0.0.1:" + std::to_string(g_dav->port());
}

// Runs /usr/bin/gio as the test user with the session's environment, password on stdin.
bool Gio(const std::string& uri, bool unmount) {
    int in[2];
    if (pipe(in) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        gid_t groups[1] = {velmtest::kUsersGid};
        if (setgroups(1, groups) != 0 || setresgid(kUser1.gid, kUser1.gid, kUser1.gid) != 0 ||
            setresuid(kUser1.uid, kUser1.uid, kUser1.uid) != 0)
            _exit(125);
        if (unmount)
            execl("/usr/bin/gio", "gio", "mount", "-u", uri.c_str(), (char*)nullptr);
        else
            execl("/usr/bin/gio", "gio", "mount", uri.c_str(), (char*)nullptr);
        _exit(126);
    }
    close(in[0]);
    std::string answers = std::string(kUser1.password) + "\n";
    if (write(in[1], answers.data(), answers.size()) < 0) {
    }
    close(in[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Vfs(benchmark::State& state, const std::string& proto) {
    const std::string uri = LocationURI(proto);
    for (auto _ : state) {
        VELMVFS::VFS vfs;
        vfs.Init(kUser1.name, kUser1.password, uri.c_str(), "", "", Json::Value(), false);
        if (!vfs.Mount() || !vfs.UnMount()) {
            state.SkipWithError(("VFS mount failed, code " + std::to_string(VELMVFS::GetError())).c_str());
            break;
        }
    }
}

void BM_Gio(benchmark::State& state, const std::string& proto) {
    const std::string uri = "" + LocationURI(proto);
    // gio wants the user in the URI for the password prompt to be the only question.
    const std::string withUser =
        uri.substr(0, uri.find("://") + 3) + kUser1.name + "@" + uri.substr(uri.find("://") + 3);
    for (auto _ : state) {
        if (!Gio(withUser, false) || !Gio(withUser, true)) {
            state.SkipWithError("gio mount failed");
            break;
        }
    }
}

// Keeps the mean real time of every run and prints the ratios at the end.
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
        for (const char* proto : {"sftp", "dav"}) {
            auto v = times_.find(std::string("vfs/") + proto);
            auto g = times_.find(std::string("gio/") + proto);
            if (v == times_.end() || g == times_.end() || g->second <= 0) continue;
            printf("ratio %s: VFS / gio = %.3f (goal <= 1.2)\n", proto, v->second / g->second);
        }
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
    g_ssh.reset(new velmtest::SshServer());
    g_dav.reset(new velmtest::DavServer());
    if (!g_ssh->Start() || !g_dav->Start()) return 1;
    // The daemons' settle pauses are not what is measured.
    VELMVFS::Utils::SetSleepScaleForTest(0.1);
    if (!VELMVFS::InitGlobal(kUser1.uid, false)) {
        fprintf(stderr, "the session of %s did not come up\n", kUser1.name);
        return 1;
    }
    // gio reaches the user's session through the environment InitGlobal set.
    for (const char* proto : {"sftp", "dav"}) {
        std::string p = proto;
        // Alternate the two so that neither gets a warmer server or session.
        benchmark::RegisterBenchmark((std::string("vfs/") + p).c_str(), [p](benchmark::State& s) { BM_Vfs(s, p); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("gio/") + p).c_str(), [p](benchmark::State& s) { BM_Gio(s, p); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
