// The download and export addresses the library takes from what a user can write (the item
// description a Google Drive connection keeps in the user's FUSE folder): https on the
// provider's own download hosts only.
#include <strings.h>

#include <string>

#include <curl/curl.h>

#include "cloud/utils_internal.h"

namespace VELMCloud {

namespace {

struct DownloadHosts {
    _tag_cloud_type kind;
    const char* const* exact;
    const char* const* suffixes;  // each matches the host names that end in it after a dot
};

// Drive's file and export addresses (files.get with alt=media, exportLinks) and the content
// hosts its download addresses name.
const char* const kGoogleExact[] = {"www.googleapis.com", "docs.google.com", nullptr};
const char* const kGoogleSuffixes[] = {"googleusercontent.com", nullptr};

const DownloadHosts kDownloadHosts[] = {
    {CLOUD_TYPE_GDRIVE, kGoogleExact, kGoogleSuffixes},
};

bool HostIn(const DownloadHosts& row, const std::string& host) {
    for (const char* const* h = row.exact; *h; ++h) {
        if (0 == strcasecmp(host.c_str(), *h)) {
            return true;
        }
    }
    for (const char* const* s = row.suffixes; *s; ++s) {
        const std::string suffix = std::string(".") + *s;
        if (host.size() > suffix.size() &&
            0 == strcasecmp(host.c_str() + host.size() - suffix.size(), suffix.c_str())) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsProviderDownloadURL(_tag_cloud_type kind, const std::string& url) {
    const DownloadHosts* row = nullptr;
    for (const DownloadHosts& r : kDownloadHosts) {
        if (r.kind == kind) {
            row = &r;
        }
    }
    // Written out as "https://" (libcurl also takes "https:/host"), with no NUL inside.
    if (nullptr == row || url.size() < 8 || 0 != strncasecmp(url.c_str(), "https://", 8) ||
        url.find('\0') != std::string::npos) {
        return false;
    }
    CURLU* parsed = curl_url();
    if (nullptr == parsed) {
        return false;
    }
    bool ok = false;
    // Parsed the way the request engine's handle parses it.
    if (CURLUE_OK == curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
        const std::string port = CurlURLPart(parsed, CURLUPART_PORT);
        ok = CurlURLPart(parsed, CURLUPART_SCHEME) == "https" && CurlURLPart(parsed, CURLUPART_USER).empty() &&
             CurlURLPart(parsed, CURLUPART_PASSWORD).empty() && (port.empty() || port == "443") &&
             HostIn(*row, CurlURLPart(parsed, CURLUPART_HOST));
    }
    curl_url_cleanup(parsed);
    return ok;
}

}  // namespace VELMCloud
