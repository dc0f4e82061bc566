// What the log may carry of addresses, server-chosen text and error records.
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <json/json.h>

#include "velm/json.h"
#include "cloud/utils_internal.h"
#include "velmvfs/velmvfs_api_handler.h"

namespace VELMCloud {

std::string CurlURLPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (CURLUE_OK != curl_url_get(url, part, &value, 0) || nullptr == value) {
        return "";
    }
    std::string out(value);
    curl_free(value);
    return out;
}

namespace {

// Scheme, host and port of a URL parsed the way an easy handle parses the URL it is given, so
// that whatever libcurl would take as credentials is never mistaken for the host. Nothing of
// the path or the query: either can be a capability (an upload session, a signed download).
// "" when libcurl takes no URL from the text.
std::string LogForm(const std::string& url) {
    CURLU* parsed = curl_url();
    if (nullptr == parsed) {
        return "";
    }
    std::string out;
    if (CURLUE_OK == curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)) {
        const std::string scheme = CurlURLPart(parsed, CURLUPART_SCHEME);
        const std::string port = CurlURLPart(parsed, CURLUPART_PORT);
        if (!scheme.empty()) {
            out = scheme + "://" + CurlURLPart(parsed, CURLUPART_HOST) + (port.empty() ? "" : ":" + port);
        }
    }
    curl_url_cleanup(parsed);
    return LogSafeText(out, 256);
}

}  // namespace

std::string LogURLHost(const std::string& url) {
    return LogForm(url);
}

std::string LogSafeURL(const std::string& url) {
    return LogForm(url);
}

std::string LogSafeText(const std::string& text, size_t limit) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    size_t used = 0;
    for (; used < text.size(); ++used) {
        const unsigned char c = static_cast<unsigned char>(text[used]);
        const bool plain = c >= 0x20 && c <= 0x7E && c != '\\';
        const size_t width = plain ? 1 : 4;
        if (out.size() + width > limit) {
            break;
        }
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    if (used < text.size()) {
        out += "...(" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string ServiceErrorCode(const Json::Value& error) {
    if (!error.isObject()) {
        return "";
    }
    const Json::Value& msg = error["msg"];
    Json::Value body;
    if (msg.isObject()) {
        body = msg;
    } else if (!msg.isString() || msg.asString().empty() || !VJson::fromString(body, msg.asString()) ||
               !body.isObject()) {
        return "";
    }
    const Json::Value& e = body["error"];
    if (e.isString()) {
        return e.asString();
    }
    if (e.isObject() && e["code"].isString()) {
        return e["code"].asString();
    }
    if (body["error_summary"].isString()) {
        return body["error_summary"].asString();
    }
    if (body["code"].isString()) {
        return body["code"].asString();
    }
    return "";
}

std::string LogSafeError(const Json::Value& error) {
    // Any integer the record holds, the whole unsigned range included; "0" for anything else.
    auto number = [&](const char* key) {
        const Json::Value* v = error.isObject() ? error.find(key, key + std::strlen(key)) : nullptr;
        if (v && v->isInt64()) {
            return std::to_string(v->asInt64());
        }
        if (v && v->isUInt64()) {
            return std::to_string(v->asUInt64());
        }
        return std::string("0");
    };
    std::string out = "{curl_code: " + number("curl_code") + ", response_code: " + number("response_code") +
                      ", code: " + number("code");
    const std::string service = ServiceErrorCode(error);
    if (!service.empty()) {
        out += ", error: " + LogSafeText(service, 128);
    }
    return out + "}";
}

}  // namespace VELMCloud
