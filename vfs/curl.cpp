// libcurl handle set-up of the server checks, URL escaping and the mapping of a libcurl
// result into the error state.
#include "vfs/curl_internal.h"

#include <cstring>
#include <string>

#include "velm/platform.h"
#include "velm/vlibc.h"
#include "velmvfs/velmvfs_ssl.h"
#include "vfs/log.h"

namespace VELMVFS {
namespace Utils {

Json::Value _jsonCertInfo;

namespace {
constexpr long kLowSpeedLimit = 16;   // bytes per second
constexpr long kLowSpeedTime = 60;    // seconds
constexpr long kConnectTimeout = 90;  // seconds
constexpr size_t kUserAgentSize = 512;
constexpr const char* kCheckProtocols = "https";
}  // namespace

int CurlSetUserAgent(CURL* handle) {
    char agent[kUserAgentSize];
    memset(agent, 0, sizeof(agent));
    if (VLIBUnitinfoUserAgentGet("arkivo", agent, static_cast<int>(sizeof(agent))) < 0) {
        VFS_LOGE("Failed to get UserAgent " VELMERR_FMT, VELMERR_ARGS);
        return CURLE_OK;
    }
    agent[sizeof(agent) - 1] = '\0';
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_USERAGENT, agent);
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set user agent, return value=%d, err=%s", rc, curl_easy_strerror(rc));
    }
    return rc;
}

bool CurlInit(CURL** handle) {
    if (!handle) {
        return false;
    }
    *handle = curl_easy_init();
    if (!*handle) {
        VFS_LOGE("Failed to init curl.");
        return false;
    }
    CURL* curl = *handle;
    // These handles check the certificates of TLS servers only: no other scheme, whatever
    // the address or a redirect names.
    for (CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
        const CURLcode rc = curl_easy_setopt(curl, option, kCheckProtocols);
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
            return false;
        }
    }
    if (CurlSetUserAgent(curl) != CURLE_OK) {
        return false;
    }
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set time-out, return value=%d, err=%s", rc, curl_easy_strerror(rc));
    }
    rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set time-out, return value=%d, err=%s", rc, curl_easy_strerror(rc));
    }
    rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set time-out, return value=%d, err=%s", rc, curl_easy_strerror(rc));
        return false;
    }
    return true;
}

bool CurlSetUserPass(CURL* handle, const char* user, const char* password) {
    if (!handle) {
        return false;
    }
    CURLcode rc;
    if (user && *user) {
        rc = curl_easy_setopt(handle, CURLOPT_USERNAME, user);
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to curl perform, code=%d, err=%s", rc, curl_easy_strerror(rc));
            return false;
        }
    }
    if (password && *password) {
        rc = curl_easy_setopt(handle, CURLOPT_PASSWORD, password);
        if (rc != CURLE_OK) {
            VFS_LOGE("Failed to curl perform, code=%d, err=%s", rc, curl_easy_strerror(rc));
            return false;
        }
    }
    return true;
}

bool CurlURLEscape(const std::string& url, std::string& escaped) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) {
        VFS_LOGE("Failed to find :// from %s", url.c_str());
        return false;
    }
    size_t slash = url.find('/', sep + 3);
    if (slash == std::string::npos) {
        escaped = url;
        return true;
    }
    // A path of characters that escaping leaves as they are (the unreserved ones and the
    // separators) is the answer itself: no piece needs the escaper.
    static const char kKept[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/";
    if (url.find_first_not_of(kKept, slash) == std::string::npos) {
        escaped = url;
        return true;
    }
    std::string out = url.substr(0, slash);
    size_t pos = slash;
    while (pos != std::string::npos) {
        size_t next = url.find('/', pos + 1);
        std::string piece = url.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        out += '/';
        if (!piece.empty()) {
            char* esc = curl_easy_escape(nullptr, piece.data(), static_cast<int>(piece.size()));
            if (!esc) {
                VFS_LOGE("Failed to escape %s", piece.c_str());
                return false;
            }
            out += esc;
            curl_free(esc);
        }
        pos = next;
    }
    escaped = out;
    return true;
}

bool ConvDavProtocol(const std::string& url, std::string& converted) {
    if (url.compare(0, 6, "dav://") == 0) {
        converted = "http://" + url.substr(6);
    } else if (url.compare(0, 7, "davs://") == 0) {
        converted = "https://" + url.substr(7);
    } else {
        converted = url;
    }
    return true;
}

bool CurlSetURL(CURL* handle, const char* url) {
    if (!handle || !url) {
        return false;
    }
    std::string target;
    if (!CurlURLEscape(url, target)) {
        VFS_LOGE("Failed to escape url %s", url);
        target = url;
    }
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set url to %s, code=%d, err=%s", target.c_str(), rc, curl_easy_strerror(rc));
        return false;
    }
    return true;
}

bool CurlCodeToErr(const char* url, CURLcode code) {
    const char* shown = url ? url : "";
    switch (static_cast<int>(code)) {
        case CURLE_OK:
            return true;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
            VFS_LOGE("%s, code=%d, err=%s", shown, code, curl_easy_strerror(code));
            VFS_SET_ERR(VFS_ERR_SERVER_UNREACHABLE);
            return false;
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_LOGIN_DENIED:
            VFS_LOGE("%s, code=%d, err=%s", shown, code, curl_easy_strerror(code));
            VFS_SET_ERR(VFS_ERR_SERVER_REFUSED);
            return false;
        case CURLE_OBSOLETE51:  // the peer certificate failure of older libcurl versions
        case CURLE_PEER_FAILED_VERIFICATION:
            VFS_SET_ERR(VFS_ERR_CERT_UNTRUSTED);
            VFSSetJson(_jsonCertInfo);
            return false;
        default:
            VFS_LOGE("%s, code=%d, err=%s", shown, code, curl_easy_strerror(code));
            VFS_SET_ERR(VFS_ERR_FAILED);
            return false;
    }
}

bool CurlPerform(CURL* handle, const char* url) {
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set return value=%d, err=%s", rc, curl_easy_strerror(rc));
    }
    rc = curl_easy_perform(handle);
    if (rc == CURLE_OK) {
        return CurlCodeToErr(url, CURLE_OK);
    }
    if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST) {
        CURLcode set = curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
        if (set != CURLE_OK) {
            VFS_LOGE("Failed to set return value=%d, err=%s", set, curl_easy_strerror(set));
        }
        rc = curl_easy_perform(handle);
        if (rc == CURLE_OK) {
            return CurlCodeToErr(url, CURLE_OK);
        }
    }
    CurlCodeToErr(url, rc);
    return false;
}

size_t CurlDiscardWrite(void* data, size_t size, size_t count, void* user) {
    return size * count;
}

}  // namespace Utils
}  // namespace VELMVFS
