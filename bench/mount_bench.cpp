// Mount plus unmount of one loopback location through VFS, against the same through the
// stock `gio mount` / `gio mount -u` run as the same user on the same session, server and
// location, in alternated pairs (bench/bench_pairs.h). Both sides are timed from the call to
// the end of the unmount, each with its own password answer. Goal: VFS at most 1.2x gio.
//
// Real figures (15 pairs per protocol):
//   tests/harness/isolate build/bench/bench_mount_bench
// Smoke run (CI): VELMBENCH_SMOKE=1, 3 pairs.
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

#include "bench/bench_pairs.h"
#include "fixtures/dav_server.h"
#include "fixtures/harness.h"
#include "fixtures/ssh_server.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_vfs.h"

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

// One mount and unmount through VFS; seconds, -1 on failure.
double VfsOnce(const std::string& proto) {
    const std::string uri = LocationURI(proto);
    const double t0 = velmbench::Now();
    VELMVFS::VFS vfs;
    vfs.Init(kUser1.name, kUser1.password, uri.c_str(), "", "", Json::Value(), false);
    if (!vfs.Mount() || !vfs.UnMount()) {
        fprintf(stderr, "VFS %s mount failed, code %d\n", proto.c_str(), VELMVFS::GetError());
        return -1;
    }
    return velmbench::Now() - t0;
}

// One mount and unmount through gio; seconds, -1 on failure.
double GioOnce(const std::string& proto) {
    const std::string uri = LocationURI(proto);
    // gio wants the user in the URI for the password prompt to be the only question.
    const std::string withUser =
        uri.substr(0, uri.find("://") + 3) + kUser1.name + "@" + uri.substr(uri.find("://") + 3);
    const double t0 = velmbench::Now();
    if (!Gio(withUser, false) || !Gio(withUser, true)) {
        fprintf(stderr, "gio %s mount failed\n", proto.c_str());
        return -1;
    }
    return velmbench::Now() - t0;
}

}  // namespace

int main() {
    if (!velmtest::Isolated()) {
        fprintf(stderr, "run through tests/harness/isolate\n");
        return 2;
    }
    g_ssh.reset(new velmtest::SshServer());
    g_dav.reset(new velmtest::DavServer());
    if (!g_ssh->Start() || !g_dav->Start()) return 1;
    if (!VELMVFS::InitGlobal(kUser1.uid, false)) {
        fprintf(stderr, "the session of %s did not come up\n", kUser1.name);
        return 1;
    }
    // gio reaches the user's session through the environment InitGlobal set.
    bool ok = true;
    for (const char* proto : {"sftp", "dav"}) {
        velmbench::PairedRatio ratio(std::string("mount+unmount ") + proto + ": VFS / gio", "ms", "<= 1.2");
        const int pairs = velmbench::Pairs(15);
        for (int i = 0; i < pairs && ok; ++i) {
            double side = -1, peer = -1;
            for (int k = 0; k < 2 && ok; ++k) {
                if ((k == 0) == velmbench::PairedRatio::SideFirst(i))
                    side = VfsOnce(proto) * 1e3;
                else
                    peer = GioOnce(proto) * 1e3;
            }
            ok = side > 0 && peer > 0;
            if (ok) ratio.Add(side, peer);
        }
        ok = ok && ratio.Print();
    }
    return ok ? 0 : 1;
}
