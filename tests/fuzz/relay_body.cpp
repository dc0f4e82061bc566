// The relayed upload's body splitting with any request body and boundary: the body comes on
// standard input as the upload program hands it over; the read callback hands out the file's
// bytes and must stop at the closing boundary without reading past what it holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <json/json.h>

#include "cloud/cloud_transfer.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace {

VELMCloud::Cloud* gCloud = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Json::Value profile(Json::objectValue);
    profile["protocol"] = "dropbox";
    gCloud = VELMCloud::Utils::CreateCloudByConfig(VELMCloud::CLOUD_TYPE_DROPBOX, 0, profile);
    if (!gCloud) {
        fprintf(stderr, "relay_body: no cloud object\n");
        exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // Byte 0: length of the boundary; byte 1: the size of libcurl's read buffer; then the
    // boundary, then the body.
    const size_t boundaryLen = data[0] % 80;
    const size_t room = 1 + data[1] * 64;
    if (size < 2 + boundaryLen) {
        return 0;
    }
    const std::string boundary(reinterpret_cast<const char*>(data + 2), boundaryLen);
    const uint8_t* body = data + 2 + boundaryLen;
    const size_t bodyLen = size - 2 - boundaryLen;

    const int fd = memfd_create("relay-body", MFD_CLOEXEC);
    if (fd < 0 || write(fd, body, bodyLen) != static_cast<ssize_t>(bodyLen) || lseek(fd, 0, SEEK_SET) != 0 ||
        dup2(fd, 0) < 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);

    CGI_UPLOAD_PROGRESS progress{};
    progress.length = bodyLen;
    unsigned long long counter = 0;
    if (VELMCloud::Cloud::RelayUploadInit(gCloud, "dropbox://fuzz/up.bin", &progress, boundary.c_str(), nullptr,
                                          nullptr, nullptr, &counter, -1)) {
        std::unique_ptr<VELMCloud::XferContext> ctx(VELMCloud::NewXferContext(nullptr, nullptr, nullptr));
        std::vector<char> buffer(room);
        size_t handed = 0;
        for (int i = 0; ctx && i < 100000; ++i) {
            const size_t n = VELMCloud::RelayUploadReadCallback(buffer.data(), 1, buffer.size(),
                                                                static_cast<VELMCloud::XferCallbackData*>(ctx.get()));
            if (n == 0 || n == CURL_READFUNC_ABORT) {
                break;
            }
            if (n > buffer.size()) {
                abort();  // more than libcurl's buffer holds
            }
            handed += n;
            if (handed > bodyLen) {
                abort();  // more than the body had
            }
        }
    }
    return 0;
}
