// The error classification of server answers: every service's handler with any libcurl
// result, status and body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_error_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const int curlCode = data[0] % 100;
    const int status = (data[1] << 8 | data[2]) % 1000;
    const bool failOnError = data[3] & 1;
    const std::string body(reinterpret_cast<const char*>(data + 4), size - 4);

    std::unique_ptr<VELMCloud::ErrorHandler> handlers[] = {
        std::make_unique<VELMCloud::ErrorHandler>(),         std::make_unique<VELMCloud::GDriveErrorHandler>(),
        std::make_unique<VELMCloud::OneDriveErrorHandler>(), std::make_unique<VELMCloud::BoxErrorHandler>(),
        std::make_unique<VELMCloud::DropboxErrorHandler>(),  std::make_unique<VELMCloud::DavErrorHandler>(),
        std::make_unique<VELMCloud::FTPErrorHandler>(),
    };
    for (auto& h : handlers) {
        Json::Value info;
        info["curl_code"] = curlCode;
        info["response_code"] = status;
        info["msg"] = body;
        (void)h->ParseError(info, failOnError);
        (void)h->IsNeedRetry();
        (void)h->GetRetrySleepTime();
    }
    (void)VELMCloud::GetBoxErrorCode(body);
    return 0;
}
