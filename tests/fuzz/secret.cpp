// The client-secret Decrypt and the credential decipher with any text. Run as root, the
// program first becomes nobody: the decipher then never makes a key file; it parses the
// text before it needs the key.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velm/vlibc.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_server_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
        _exit(2);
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
