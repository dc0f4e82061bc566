// Process tests and stops: our daemons by pid, name and user; a user's background tasks.
#include "velmvfs/velmvfs_proc.h"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "velm/platform.h"
#include "velmvfs/build_config.h"
#include "velm/vos_task.h"
#include "vfs/close_from.h"
#include "vfs/identity.h"
#include "vfs/log.h"
#include "vfs/session_internal.h"
#include "vfs/user_child.h"
#include "vfs/sleep.h"

namespace VELMVFS {

namespace Session {

bool ProcRunning(int pid) {
    if (pid <= 0) {
        return false;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* fp = fopen(path, "re");
    if (fp == nullptr) {
        return false;
    }
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    // "pid (comm) S ...": the state follows the last ')'.
    const char* rp = strrchr(buf, ')');
    if (rp == nullptr || rp[1] != ' ') {
        return false;
    }
    char state = rp[2];
    return state != 'Z' && state != 'X' && state != 'x';
}

namespace {
const char* g_testBus = nullptr;
const char* g_testGvfsd = nullptr;
}  // namespace

void SetDaemonProgramForTest(Daemon which, const char* program) {
    (which == Daemon::Bus ? g_testBus : g_testGvfsd) = program;
}

const char* DaemonProgram(Daemon which) {
    if (which == Daemon::Bus) return g_testBus != nullptr ? g_testBus : VELMVFS_DBUS_DAEMON_PATH;
    return g_testGvfsd != nullptr ? g_testGvfsd : VELMVFS_GVFSD_PATH;
}

ChildWaitScope::ChildWaitScope() {
    if (sigaction(SIGCHLD, nullptr, &_saved) != 0) return;
    struct sigaction sa = _saved;
    if (sa.sa_flags & SA_NOCLDWAIT) {
        sa.sa_flags &= ~SA_NOCLDWAIT;
        _changed = true;
    }
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) {
        sa.sa_handler = SIG_DFL;
        _changed = true;
    }
    if (_changed && sigaction(SIGCHLD, &sa, nullptr) != 0) _changed = false;
}

ChildWaitScope::~ChildWaitScope() {
    if (_changed) sigaction(SIGCHLD, &_saved, nullptr);
}

bool RemoveKnownHost(unsigned uid, const char* knownHosts, const std::string& host) {
    if (knownHosts == nullptr || host.empty()) return false;
    ChildWaitScope scope;
    std::vector<std::string> env = Identity::UserEnvironment(uid);
    std::vector<char*> envp = Identity::EnvPointers(env);
    UserChild spec;
    spec.uid = uid;
    spec.failStatus = 126;
    spec.nullStdio = true;
    // The program is the user's to trace: nothing of root's process may go with it.
    spec.closeDescriptors = true;
    const pid_t pid = ForkUserChild(spec, [&] {
        if (access(knownHosts, F_OK) != 0) return 0;
        execle(VELMVFS_SSH_KEYGEN_PATH, "ssh-keygen", "-R", host.c_str(), "-f", knownHosts, static_cast<char*>(nullptr),
               envp.data());
        return 127;
    });
    if (pid < 0) return false;
    int status = 0;
    return WaitUserChild(pid, status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Session

namespace Utils {

namespace {

constexpr int kWaitChecks = 60;
constexpr int kTaskWaitChecks = 6;
constexpr double kWaitStepSeconds = 0.5;

// A process that exists and has not ended (a zombie has ended).
bool Alive(int pid) {
    return pid > 0 && VLIBCProcAlive(pid) == 1 && Session::ProcRunning(pid);
}

// True when the process's effective user ID (the second field of "Uid:" in its status file)
// is uid; false when it is another or cannot be read.
bool EffectiveUidIs(int pid, unsigned int uid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool same = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "Uid:", 4) == 0) {
            // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
            char* end = nullptr;
            (void)strtoul(line + 4, &end, 10);
            const char* effective = end;
            const unsigned long value = strtoul(effective, &end, 10);
            same = end != effective && value == uid;
            break;
        }
    }
    fclose(f);
    return same;
}

bool KillPid(int pid, bool wait) {
    if (pid <= 0) {
        VFS_LOGE("invalid process id");
        return false;
    }
    if (kill(pid, SIGTERM) != 0) {
        int err = errno;
        if (err != ESRCH) {
            VFS_LOGE("%s (%d) Failed to kill %d, reason=%s(%d)", VELMVFS_SOURCE, __LINE__, pid, strerror(err), err);
        }
        return false;
    }
    if (wait) {
        for (int i = 0; i < kWaitChecks && Alive(pid); ++i) {
            SleepFor(kWaitStepSeconds);
        }
    }
    return true;
}

}  // namespace

bool IsProcAlive(int pid, const char* name, unsigned int uid) {
    if (pid <= 0 || name == nullptr || !Alive(pid)) {
        return false;
    }
    PVLIBC_PROC proc = VLIBCProcGetByPid(pid);
    if (proc == nullptr) {
        return false;
    }
    // Ours runs as the user in full: real and effective user both.
    bool same = strcmp(proc->szName, name) == 0 && proc->uid == uid && EffectiveUidIs(pid, uid);
    VLIBCProcFree(proc);
    return same;
}

bool KillProc(int pid, const char* name, unsigned int uid, bool wait) {
    if (!IsProcAlive(pid, name, uid)) {
        return true;
    }
    return KillPid(pid, wait);
}

bool KillProcByUsername(const char* uri, const char* username) {
    if (uri == nullptr || username == nullptr) {
        VFS_SET_ERR(VFS_ERR_BAD_PARAMETER);
        return false;
    }
    // Only processes of this user are ever signalled.
    PVELM_USER account = nullptr;
    const bool haveUid = VELMUserGet(username, &account) == 0 && account != nullptr;
    const uid_t owner = haveUid ? account->uid : static_cast<uid_t>(-1);
    if (account != nullptr) {
        VELMUserFree(account);
    }

    VOS::TaskMgr* mgr = new (std::nothrow) VOS::TaskMgr(username);
    if (mgr == nullptr) {
        VFS_SET_ERR(VFS_ERR_FAILED);
        return false;
    }
    std::vector<int> signalled;
    Json::Value ids = mgr->getAllTaskId();
    for (Json::ArrayIndex i = 0; ids.isArray() && i < ids.size(); ++i) {
        if (!ids[i].isString()) {
            continue;
        }
        VOS::Task* task = mgr->getTask(ids[i].asString());
        if (task == nullptr) {
            continue;
        }
        Json::Value data = task->getProperty("data");
        if (data.isNull() || !data.isObject() || !data["is_vfs"].isBool() || !data["is_vfs"].asBool() ||
            !data.isMember("vfs_uri") || !data["vfs_uri"].isObject() || !data["vfs_uri"].isMember(uri) ||
            !data["pid"].isIntegral()) {
            delete task;
            continue;
        }
        Json::Value pidValue = data["pid"];
        int pid = (pidValue.isInt()) ? pidValue.asInt() : 0;
        if (pid <= 0 || VLIBCProcAlive(pid) != 1) {
            delete task;
            continue;
        }
        PVLIBC_PROC proc = VLIBCProcGetByPid(pid);
        bool skip = false;
        if (proc == nullptr) {
            VFS_LOGE("VLIBCProcGetByPid failed, pid=%d, velmerr=" VELMERR_FMT, pid, VELMERR_ARGS);
            // Without the record the owner is unknown: never signal a process that may
            // belong to someone else.
            skip = true;
        } else {
            if (!haveUid || proc->uid != owner || !EffectiveUidIs(pid, owner)) {
                skip = true;
            } else if (data.isMember("proc_name") && data["proc_name"].isString()) {
                std::string cut(proc->szName);
                size_t dot = cut.find('.');
                if (dot != std::string::npos) {
                    cut.resize(dot);
                }
                std::string expected = data["proc_name"].asString();
                skip = strncmp(expected.c_str(), cut.c_str(), cut.size()) != 0;
            }
        }
        if (!skip) {
            if (KillPid(pid, false)) {
                signalled.push_back(pid);
            } else {
                VFS_LOGE("Failed to kill process(%d), error=%s(%d)", pid, strerror(errno), errno);
            }
        }
        if (proc != nullptr) {
            VLIBCProcFree(proc);
        }
        delete task;
    }
    for (int pid : signalled) {
        for (int i = 0; i < kTaskWaitChecks && Alive(pid); ++i) {
            SleepFor(kWaitStepSeconds);
        }
    }
    delete mgr;
    return true;
}

bool KillProcByUID(const char* uri, unsigned int uid) {
    PVELM_USER user = nullptr;
    if (VELMUserGetByUID(uid, &user) == -1 || user == nullptr) {
        VFS_LOGE("VELMUserGetByUID failed, uid=%u, velmerr=" VELMERR_FMT, uid, VELMERR_ARGS);
        return false;
    }
    bool ok = KillProcByUsername(uri, user->szName);
    if (!ok) {
        VFS_LOGE("KIllVFSProcByUsername failed, username=%s", user->szName);
    }
    VELMUserFree(user);
    return ok;
}

}  // namespace Utils
}  // namespace VELMVFS
