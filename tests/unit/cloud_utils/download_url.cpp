// Which download and export addresses from a user's side may be fetched.
#include <gtest/gtest.h>

#include <string>

#include "cloud/utils_internal.h"

using VELMCloud::IsProviderDownloadURL;

// Runs a table of addresses through the check for one provider and compares each verdict with the
// expected flag, then tries a string with an embedded zero byte and a client type that takes no
// address at all. The accepted rows use https in either letter case with no port or 443.
TEST(ProviderDownloadURL, OnlyHttpsOnTheProvidersDownloadHosts) {
    const struct {
        const char* url;
        bool fetched;
    } cases[] = {
        {"https://www.googleapis.com/drive/v2/files/d1?alt=media&source=downloadUrl", true},
        {"https://doc-0s-8c-docs.googleusercontent.com/docs/securesc/x/y", true},
        {"https://docs.google.com/feeds/download/documents/export/Export?id=d1&exportFormat=pdf", true},
        {"HTTPS://WWW.GOOGLEAPIS.COM/drive/v2/files/d1", true},
        {"https://www.googleapis.com:443/drive/v2/files/d1", true},
        {"file:///etc/shadow", false},
        {"file://localhost/etc/shadow", false},
        {"http://www.googleapis.com/drive/v2/files/d1", false},
        {"ftp://www.googleapis.com/x", false},
        {"https:/www.googleapis.com/drive", false},
        {"https://www.googleapis.com.evil.example/x", false},
        {"https://evilgoogleusercontent.com/x", false},
        {"https://googleusercontent.com/x", false},
        {"https://www.googleapis.com@evil.example/x", false},
        {"https://user:pw@www.googleapis.com/x", false},
        {"https://www.googleapis.com:8443/x", false},
        {"https://127.0.0.1/x", false},
        {"https://[::1]/x", false},
        {"https://evil.example/?www.googleapis.com", false},
        {"https://evil.example#@www.googleapis.com/", false},
        {"", false},
        {"www.googleapis.com/drive", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsProviderDownloadURL(VELMCloud::CLOUD_TYPE_GDRIVE, c.url), c.fetched) << c.url;
    }
    // The explicit length 28 covers the 27 visible characters and the zero byte; without it the
    // string would end before that byte and the case would test nothing new.
    EXPECT_FALSE(
        IsProviderDownloadURL(VELMCloud::CLOUD_TYPE_GDRIVE, std::string("https://www.googleapis.com/\0x", 28)));
    // A client whose addresses never come from a user's side takes none.
    EXPECT_FALSE(IsProviderDownloadURL(VELMCloud::CLOUD_TYPE_VFS, "https://www.googleapis.com/drive/v2/files/d1"));
}
