// URI parsing and decoding, and the location lookup, with any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_server_util.h"

// GIO's local file system only: the lookup's own checks are what is fuzzed, and the remote
// file system module would start its bus threads (and their one-time allocations) at a random
// input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("GIO_USE_VFS", "local", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* uri = text.c_str();  // stops at the first NUL, as every caller's text does
    std::string a, b;
    (void)VELMVFS::Utils::DecodeURI(uri);
    (void)VELMVFS::Utils::GetURIParts(uri, a, b);
    (void)VELMVFS::Utils::GetBaseURI(uri, a, true);
    (void)VELMVFS::Utils::GetBaseURI(uri, a, false);
    (void)VELMVFS::Utils::GetProtocol(uri, a);
    (void)VELMVFS::Utils::GetHostWithPort(uri, a);
    (void)VELMVFS::Utils::GetFullPath(uri, a);
    (void)VELMVFS::Server::GetUserAndURI(uri, a, b);
    (void)VELMVFS::Server::GetSFTPHost(uri, a);
    (void)VELMCloud::Utils::GetCloudTypeFromURI(text);
    return 0;
}
