// What the four provider clients share around a request.
#include "cloud/provider_request.h"

#include <climits>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include "velmvfs/velmvfs_api_handler.h"
#include "vfs/log.h"
#include "vfs/platform_numbers.h"
#include "vfs/sleep.h"

namespace VELMCloud {
namespace ProviderRequest {

bool SetRefreshForm(APIHandler* handler, const std::string& tokenURL, const std::string& clientID, std::string& secret,
                    const std::string& refreshToken) {
    Json::Value form(Json::objectValue);
    form["grant_type"] = "refresh_token";
    form["refresh_token"] = refreshToken;
    form["client_id"] = clientID;
    form["client_secret"] = secret;
    OPENSSL_cleanse(&secret[0], secret.size());
    const bool ok = handler->AddPostParam(form);
    form["client_secret"] = "";
    if (!ok) {
        return false;
    }
    handler->SetURL(tokenURL, true);
    return true;
}

std::string Bearer(const std::string& accessToken) {
    return "Bearer " + accessToken;
}

Json::Value BearerHeaders(const std::string& accessToken) {
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = Bearer(accessToken);
    return headers;
}

bool Describe(APIHandler& engine, const std::string& accessToken, const Opts& o) {
    Json::Value headers = BearerHeaders(accessToken);
    if (o.headers.isObject()) {
        for (const std::string& name : o.headers.getMemberNames()) {
            headers[name] = o.headers[name];
        }
    }
    if (o.body) {
        headers["Content-Type"] = "application/json";
    }
    if (o.query && !o.query->isNull() && !o.query->isObject()) {
        return false;
    }
    const bool withQuery = o.query && o.query->isObject() && !o.query->empty();
    if (!engine.AddHeader(headers) || (withQuery && !engine.AddGetParam(*o.query)) ||
        (o.body && !engine.AddPostRawParam(*o.body))) {
        return false;
    }
    // A body makes the request a POST by itself; a method named besides it would stay on the
    // request that follows a redirect.
    if (!o.method.empty() && o.method != "GET" && !(o.method == "POST" && o.body) && !engine.SetReqMethod(o.method)) {
        return false;
    }
    engine.SetURL(o.url, o.escape);
    return true;
}

bool RetryAfterSeconds(const std::string& text, time_t now, unsigned long long& seconds) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return false;
    }
    const size_t end = text.find_last_not_of(" \t") + 1;
    const std::string value = text.substr(begin, end - begin);
    if (value.find_first_not_of("0123456789") == std::string::npos) {
        // delta-seconds: digits only; a number past the range waits the longest.
        unsigned long long n = 0;
        for (const char c : value) {
            const unsigned digit = static_cast<unsigned>(c - '0');
            if (n > (ULLONG_MAX - digit) / 10) {
                seconds = ULLONG_MAX;
                return true;
            }
            n = n * 10 + digit;
        }
        seconds = n;
        return true;
    }
    // HTTP-date (IMF-fixdate, and the obsolete RFC 850 and asctime forms that a recipient
    // must read): libcurl's date reader knows all three.
    if (value.find_first_of("0123456789") == std::string::npos) {
        return false;
    }
    const time_t at = curl_getdate(value.c_str(), nullptr);
    if (at == static_cast<time_t>(-1)) {
        return false;
    }
    seconds = at > now ? static_cast<unsigned long long>(at - now) : 0;
    return true;
}

bool WaitBeforeRetry(unsigned int seconds) {
    const APIHandler::CancelHook cancelled = APIHandler::GetCancelHook();
    if (!cancelled) {
        VELMVFS::Utils::SleepFor(static_cast<double>(seconds));
        return true;
    }
    for (unsigned int s = 0; s < seconds; ++s) {
        if (cancelled() != 0) {
            return false;
        }
        VELMVFS::Utils::SleepFor(1.0);
    }
    return cancelled() == 0;
}

void RecordCancel(PublicCloud& cloud) {
    // The record a request cut short by the cancel question leaves: nothing of an earlier
    // failure's answer stays on it.
    VFS_SET_VELMERR(PLAT_ERR_CANCELLED);
    Json::Value record(Json::objectValue);
    record["code"] = static_cast<int>(VELMVFS::VFS_ERR_CANCELLED);
    record["curl_code"] = static_cast<int>(CURLE_ABORTED_BY_CALLBACK);
    record["response_code"] = 0;
    record["msg"] = "";
    cloud.SetError(record);
}

}  // namespace ProviderRequest
}  // namespace VELMCloud
