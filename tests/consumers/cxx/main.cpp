// A C++ caller of the installed library: the runtime core's error record and time helpers,
// which need libvelmvfs and, through it, libvelmplatform at run time.
#include <sys/time.h>

#include <cstdio>
#include <string>

#include "velmvfs/velmvfs.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_utils.h"

int main() {
    timeval tv{};
    if (!VELMVFS::Utils::ParseRFC3339ToTime("2024-02-29T12:34:56.5+01:00", tv) || tv.tv_sec != 1709206496 ||
        tv.tv_usec != 500000) {
        std::fprintf(stderr, "time parse failed\n");
        return 1;
    }
    std::string text;
    if (!VELMVFS::Utils::ParseEpochToRFC3339(0, text) || text.empty()) {
        std::fprintf(stderr, "time format failed\n");
        return 1;
    }
    VELMVFS::ResetError();
    VELMVFS::VFSSetErrEx(VELMVFS::VFS_ERR_NOT_FOUND, "consumer", 7);
    if (VELMVFS::GetError() != VELMVFS::VFS_ERR_NOT_FOUND || VELMVFS::GetErrorLine() != 7) {
        std::fprintf(stderr, "error record failed\n");
        return 1;
    }
    std::printf("c++ consumer (%s): ok\n", CONSUMER_KIND);
    return 0;
}
