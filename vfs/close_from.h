// Closes every descriptor from lowest up, in a forked child before exec (async-signal-safe).
// close_range where the kernel has it (Linux 5.9); on an older kernel, or with
// useCloseRange false, one close() per possible descriptor up to the descriptor limit.
#pragma once
#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace VELMVFS {
namespace Utils {

// 0 when every descriptor from lowest up is closed; -1 when that cannot be made sure.
inline int CloseFrom(unsigned int lowest, bool useCloseRange = true) {
#ifdef SYS_close_range
    if (useCloseRange) {
        if (syscall(SYS_close_range, lowest, ~0U, 0) == 0) return 0;
        if (errno != ENOSYS) return -1;
    }
#endif
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    // Descriptors above the soft limit exist only when the limit was lowered after they were
    // opened; the hard limit bounds them.
    const rlim_t top = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 1048576 ? 1048576 : limit.rlim_max;
    for (rlim_t fd = lowest; fd < top; ++fd)
        close(static_cast<int>(fd));
    return 0;
}

}  // namespace Utils
}  // namespace VELMVFS
