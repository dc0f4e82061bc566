// The proxy library: answers from the root-owned JSON settings file; no file, no proxy.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <string>
#include "internal.h"
#include "velm/json.h"
#include "velm/platform_settings.h"

namespace {

// The settings when a proxy is enabled; false otherwise (missing, not root-owned, writable by
// others, not JSON, disabled).
bool Load(Json::Value& cfg) {
    std::string text;
    if (!velmplatform::ReadFileSafe(VELM_PLATFORM_PROXY_FILE, text, 1 << 16, true)) return false;
    if (!VJson::fromString(cfg, text) || !cfg.isObject()) return false;
    const Json::Value& en = cfg["enabled"];
    const Json::Value& addr = cfg["address"];
    return en.isBool() && en.asBool() && addr.isString() && !addr.asString().empty();
}

std::string Str(const Json::Value& cfg, const char* key) {
    const Json::Value& v = cfg[key];
    return v.isString() ? v.asString() : std::string();
}

// The host part of a URL ("scheme://[user@]host[:port]/...").
std::string HostOf(const std::string& url) {
    size_t s = url.find("://");
    std::string rest = s == std::string::npos ? url : url.substr(s + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

bool Bypassed(const Json::Value& cfg, const std::string& host) {
    const Json::Value& list = cfg["bypass"];
    if (!list.isArray()) return false;
    for (const auto& v : list) {
        if (!v.isString()) continue;
        std::string suffix = v.asString();
        if (suffix.empty() || suffix.size() > host.size()) continue;
        if (strcasecmp(host.c_str() + host.size() - suffix.size(), suffix.c_str()) == 0 &&
            (suffix.size() == host.size() || suffix[0] == '.' || host[host.size() - suffix.size() - 1] == '.'))
            return true;
    }
    return false;
}

int Put(char* buf, int size, const std::string& text) {
    if (static_cast<size_t>(size) <= text.size()) {
        buf[0] = '\0';
        VLIBC_SET_ERR(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    return 1;
}

}  // namespace

int VELMProxyGetAddrByUrl(const char* url, char* buf, int size) {
    if (url == nullptr || buf == nullptr || size <= 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    buf[0] = '\0';
    Json::Value cfg;
    if (!Load(cfg)) return 0;
    if (Bypassed(cfg, HostOf(url))) return 0;
    return Put(buf, size, Str(cfg, "address"));
}

int VELMProxyGetAuth(char* buf, int size) {
    if (buf == nullptr || size <= 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    buf[0] = '\0';
    Json::Value cfg;
    if (!Load(cfg)) return 1;
    std::string user = Str(cfg, "username");
    if (user.empty()) return 1;
    std::string cred = user + ":" + Str(cfg, "password");
    int rc = Put(buf, size, cred);
    std::fill(cred.begin(), cred.end(), '\0');
    return rc;
}
