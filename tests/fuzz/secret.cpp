// The client-secret Decrypt and the credential decipher with any text. Root's decipher makes
// the key file when there is none: the program runs only inside the test isolation, whose
// platform folders are private.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velm/vlibc.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_server_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* isolated = getenv("VELMTEST_ISOLATED");
    if (!isolated || strcmp(isolated, "1") != 0) {
        fprintf(stderr, "run me through tests/harness/isolate\n");
        exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<char> out(size % 200 + 1);
    (void)VELMCloud::Utils::Decrypt(&text[0], out.data(), static_cast<int>(out.size()));
    (void)VLIBCCryptSzDecrypt(text.c_str(), out.data(), static_cast<unsigned>(out.size()));
    (void)VELMVFS::Server::SzDecrypt(text.c_str(), out.data(), static_cast<unsigned>(out.size()));
    return 0;
}
