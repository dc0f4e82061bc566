// Members of outside JSON (service answers, transfer parameters, profiles) read without
// throwing: a value that is no object, a missing member or one of another type gives the
// fallback.
#pragma once
#include <string>

#include <json/json.h>

namespace VELMCloud {
namespace JsonMember {

// The member as text; fallback when absent or not text.
inline std::string Text(const Json::Value& v, const char* key, const std::string& fallback = "") {
    if (!v.isObject() || !v.isMember(key) || !v[key].isString()) {
        return fallback;
    }
    return v[key].asString();
}

// The member as a signed integer (an unsigned one above the signed range wraps); fallback
// when absent or not an integer.
inline long long Int64(const Json::Value& v, const char* key, long long fallback = 0) {
    if (!v.isObject() || !v.isMember(key)) {
        return fallback;
    }
    const Json::Value& m = v[key];
    if (m.isInt64()) {
        return m.asInt64();
    }
    if (m.isUInt64()) {
        return static_cast<long long>(m.asUInt64());
    }
    return fallback;
}

}  // namespace JsonMember
}  // namespace VELMCloud
