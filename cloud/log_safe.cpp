// What the log may carry of addresses, server-chosen text and error records.
#include <cstring>
#include <string>

#include <json/json.h>

#include "velm/json.h"
#include "velmvfs/velmvfs_api_handler.h"

namespace VELMCloud {

std::string LogSafeURL(const std::string& url) {
    std::string out = url;
    const size_t q = out.find_first_of("?#");
    if (q != std::string::npos) {
        out = out.substr(0, q) + "?...";
    }
    const size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        const size_t authStart = scheme + 3;
        const size_t authEnd = out.find('/', authStart);
        const size_t at = out.rfind('@', authEnd == std::string::npos ? std::string::npos : authEnd);
        if (at != std::string::npos && at >= authStart) {
            out.erase(authStart, at + 1 - authStart);
        }
    }
    return out;
}

std::string LogURLHost(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return "";
    }
    const size_t authStart = scheme + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) {
        authEnd = url.size();
    }
    std::string host = url.substr(authStart, authEnd - authStart);
    const size_t at = host.rfind('@');
    if (at != std::string::npos) {
        host.erase(0, at + 1);
    }
    return url.substr(0, authStart) + host;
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
