// The task-queue reader with any queue file: the file of a queue is replaced by the input,
// then the queue is asked whether a task may run, whether one may be added, and cleaned.
// Runs only inside the test isolation (the queue lives under the private /var/tmp/user).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmvfs/velmvfs_task.h"

namespace {

VELMVFS::TaskMgr* gQueue = nullptr;
std::string gPath;
constexpr const char* kName = "fuzzqueue";

// Every other line counts, except those of pid 1 (a clean-up drops them).
int Check(const char*, const char*, int pid, void*) {
    return pid == 1 ? 0 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* isolated = getenv("VELMTEST_ISOLATED");
    if (!isolated || strcmp(isolated, "1") != 0) {
        fprintf(stderr, "run me through tests/harness/isolate\n");
        exit(2);
    }
    gQueue = new VELMVFS::TaskMgr(3);
    if (!gQueue->GetTaskPath(kName, gPath) || !gQueue->Add(kName, "seed", static_cast<int>(getpid()))) {
        fprintf(stderr, "cannot make the queue\n");
        exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = open(gPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const ssize_t wrote = write(fd, data, size);
    close(fd);
    if (wrote != static_cast<ssize_t>(size)) {
        return 0;
    }
    const int pid = static_cast<int>(getpid());
    (void)gQueue->IsRunnable(kName, "fuzz", pid, Check, nullptr);
    (void)gQueue->IsAddable(kName, pid);
    (void)gQueue->Clean(kName, "fuzz", pid, Check, nullptr, false);
    return 0;
}
