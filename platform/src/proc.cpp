// Processes: fork, run a program and wait (never through a shell), process records.
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "internal.h"

pid_t VLIBCProcFork(void) {
    pid_t pid = fork();
    if (pid < 0) VLIBC_SET_ERR(VLIBC_ERR_SYSTEM);
    return pid;
}

namespace {

// Starts the program; returns its pid, or -1 when fork or exec failed (the exec error is
// passed back through a close-on-exec pipe).
pid_t Start(const char* program, const char* const argv[]) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_SYSTEM);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        VLIBC_SET_ERR(VLIBC_ERR_SYSTEM);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        signal(SIGPIPE, SIG_DFL);
        execv(program, const_cast<char* const*>(argv));
        int e = errno;
        ssize_t ignored = write(fds[1], &e, sizeof(e));
        (void)ignored;
        _exit(127);
    }
    close(fds[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = read(fds[0], &childErr, sizeof(childErr));
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof(childErr))) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        VLIBC_SET_ERR(VLIBC_ERR_EXEC);
        errno = childErr;
        return -1;
    }
    return pid;
}

// Waits for pid: its exit status, or -1 (killed by a signal, or the wait failed).
int Wait(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) break;
        if (errno == EINTR) continue;
        VLIBC_SET_ERR(VLIBC_ERR_SYSTEM);
        return -1;
    }
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code != 0) VLIBC_SET_ERR(VLIBC_ERR_EXEC);
        return code;
    }
    VLIBC_SET_ERR(VLIBC_ERR_EXEC);
    return -1;
}

}  // namespace

int VLIBCExec(const char* program, const char* a1, const char* a2, const char* a3, const char* a4) {
    if (program == nullptr || program[0] != '/') {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const char* argv[6] = {program, nullptr, nullptr, nullptr, nullptr, nullptr};
    const char* args[4] = {a1, a2, a3, a4};
    for (int i = 0; i < 4 && args[i] != nullptr; ++i)
        argv[i + 1] = args[i];
    pid_t pid = Start(program, argv);
    if (pid < 0) return -1;
    return Wait(pid);
}

int VLIBCExecv(const char* program, const char* const argv[], int wait) {
    if (program == nullptr || program[0] != '/' || argv == nullptr || argv[0] == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = Start(program, argv);
    if (pid < 0) return -1;
    if (!wait) return 0;
    return Wait(pid);
}

int VLIBCProcAlive(pid_t pid) {
    if (pid <= 0) return 0;
    return (kill(pid, 0) == 0 || errno == EPERM) ? 1 : 0;
}

namespace {

// The first two numbers of a "Uid:"/"Gid:" line of /proc/<pid>/status (real, effective).
bool TwoIds(const char* text, unsigned long& first, unsigned long& second) {
    char* end = nullptr;
    errno = 0;
    first = strtoul(text, &end, 10);
    if (end == text || errno != 0) return false;
    const char* rest = end;
    second = strtoul(rest, &end, 10);
    return end != rest && errno == 0;
}

}  // namespace

PVLIBC_PROC VLIBCProcGetByPid(pid_t pid) {
    if (pid <= 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    std::string dir = "/proc/" + std::to_string(pid);
    std::string stat, status;
    if (!velmplatform::ReadFileSafe(dir + "/stat", stat, 1 << 16, false) ||
        !velmplatform::ReadFileSafe(dir + "/status", status, 1 << 20, false)) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return nullptr;
    }
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses; it ends at the last ')'.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        VLIBC_SET_ERR(VLIBC_ERR_IO);
        return nullptr;
    }
    PVLIBC_PROC proc = static_cast<PVLIBC_PROC>(calloc(1, sizeof(VLIBC_PROC)));
    if (proc == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    proc->pid = pid;
    std::string comm = stat.substr(open + 1, close - open - 1);
    snprintf(proc->szName, sizeof(proc->szName), "%s", comm.c_str());
    // After the name: " <state> <ppid> ...".
    const char* q = stat.c_str() + close + 1;
    while (*q == ' ')
        ++q;
    if (*q != '\0' && q[1] == ' ') {
        char* end = nullptr;
        errno = 0;
        const long ppid = strtol(q + 2, &end, 10);
        if (end != q + 2 && errno == 0 && ppid >= 0 && ppid <= INT_MAX) proc->ppid = static_cast<pid_t>(ppid);
    }
    bool haveUid = false, haveGid = false;
    size_t pos = 0;
    while (pos < status.size()) {
        size_t eol = status.find('\n', pos);
        if (eol == std::string::npos) eol = status.size();
        std::string line = status.substr(pos, eol - pos);
        pos = eol + 1;
        unsigned long r = 0, e = 0;
        if (line.compare(0, 4, "Uid:") == 0 && TwoIds(line.c_str() + 4, r, e)) {
            proc->uid = static_cast<uid_t>(r);
            proc->euid = static_cast<uid_t>(e);
            haveUid = true;
        } else if (line.compare(0, 4, "Gid:") == 0 && TwoIds(line.c_str() + 4, r, e)) {
            proc->gid = static_cast<gid_t>(r);
            proc->egid = static_cast<gid_t>(e);
            haveGid = true;
        }
    }
    if (!haveUid || !haveGid) {
        free(proc);
        VLIBC_SET_ERR(VLIBC_ERR_IO);
        return nullptr;
    }
    return proc;
}

void VLIBCProcFree(PVLIBC_PROC proc) {
    free(proc);
}

pid_t VLIBCReadPidFile(const char* path) {
    if (path == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string text;
    if (!velmplatform::ReadFileSafe(path, text, 64, false)) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || v <= 0 || v > 0x7fffffffL) {
        VLIBC_SET_ERR(VLIBC_ERR_IO);
        return -1;
    }
    pid_t pid = static_cast<pid_t>(v);
    if (!VLIBCProcAlive(pid)) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    return pid;
}
