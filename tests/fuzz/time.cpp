// The time parsers with any text; what parses formats back without fault.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmvfs/velmvfs_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    timeval tv{};
    std::string back;
    if (VELMVFS::Utils::ParseRFC3339ToTime(text, tv)) {
        (void)VELMVFS::Utils::ParseTimeToRFC3339(&tv, back);
    }
    long seconds = 0;
    if (VELMVFS::Utils::ParseDropboxTimeToEcho(text, seconds)) {
        (void)VELMVFS::Utils::ParseEpochToRFC3339(seconds, back);
    }
    return 0;
}
