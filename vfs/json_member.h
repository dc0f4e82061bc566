// Members of outside JSON (service answers, transfer parameters, profiles, settings files)
// read without throwing: a value that is no object, a missing member or one of another type
// gives the fallback. Every part of the library reads such members through these.
#pragma once
#include <sys/time.h>

#include <climits>
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_utils.h"

namespace VELMVFS {
namespace JsonMember {

// The member of an object, or null when v is no object or lacks it.
inline const Json::Value* Find(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key)) {
        return nullptr;
    }
    return &v[key];
}

// The member as text; fallback when absent or not text.
inline std::string Text(const Json::Value& v, const char* key, const std::string& fallback = "") {
    const Json::Value* m = Find(v, key);
    return m && m->isString() ? m->asString() : fallback;
}

// A value as text: strings as they are, integers in decimal, "" for anything else.
inline std::string TextOrNumber(const Json::Value& value) {
    if (value.isString()) {
        return value.asString();
    }
    if (value.isUInt64()) {
        return std::to_string(value.asUInt64());
    }
    if (value.isInt64()) {
        return std::to_string(value.asInt64());
    }
    return std::string();
}

// A value as text: strings as they are, unsigned integers in decimal, "" for anything else.
inline std::string TextOrUnsigned(const Json::Value& value) {
    if (value.isString()) {
        return value.asString();
    }
    if (value.isUInt64()) {
        return std::to_string(value.asUInt64());
    }
    return std::string();
}

// The member as text as TextOrNumber gives it; "" when absent.
inline std::string TextOrNumber(const Json::Value& v, const char* key) {
    const Json::Value* m = Find(v, key);
    return m ? TextOrNumber(*m) : std::string();
}

// The member as a signed integer (an unsigned one above the signed range wraps); fallback
// when absent or not an integer.
inline long long Int64(const Json::Value& v, const char* key, long long fallback = 0) {
    const Json::Value* m = Find(v, key);
    if (!m) {
        return fallback;
    }
    if (m->isInt64()) {
        return m->asInt64();
    }
    if (m->isUInt64()) {
        return static_cast<long long>(m->asUInt64());
    }
    return fallback;
}

// Whether a double truncated toward zero is a long long / an unsigned long long. NaN and the
// infinities are neither; the bounds are 2^63 and 2^64, which a double holds exactly.
inline bool FitsInt64(double d) {
    return d > -9223372036854775809.0 && d < 9223372036854775808.0;
}
inline bool FitsUInt64(double d) {
    return d > -1.0 && d < 18446744073709551616.0;
}

// As Int64, and a number with a fraction is truncated toward zero; 0 for anything else,
// a number beyond 64 bits included.
inline long long Int64Truncated(const Json::Value& v, const char* key) {
    const Json::Value* m = Find(v, key);
    if (!m) {
        return 0;
    }
    if (m->isInt64()) {
        return m->asInt64();
    }
    if (m->isUInt64()) {
        return static_cast<long long>(m->asUInt64());
    }
    if (m->isDouble() && FitsInt64(m->asDouble())) {
        return static_cast<long long>(m->asDouble());
    }
    return 0;
}

// The member as an unsigned integer: Int64's value, a negative one wrapping.
inline unsigned long long UInt64(const Json::Value& v, const char* key) {
    return static_cast<unsigned long long>(Int64(v, key, 0));
}

// The member as an unsigned count (a number with a fraction truncated); 0 when absent or not a
// number or beyond 64 bits. *negative tells that the member is a negative number (then 0 is
// returned).
inline unsigned long long Count(const Json::Value& v, const char* key, bool* negative) {
    *negative = false;
    const Json::Value* m = Find(v, key);
    if (!m) {
        return 0;
    }
    if (m->isUInt64()) {
        return m->asUInt64();
    }
    if (m->isInt64()) {
        *negative = true;
        return 0;
    }
    if (!m->isDouble()) {
        return 0;
    }
    const double d = m->asDouble();
    if (d < 0) {
        *negative = true;
        return 0;
    }
    return FitsUInt64(d) ? static_cast<unsigned long long>(d) : 0;
}

// The member as an int (an unsigned one up to UINT_MAX wraps); 0 when absent, not an integer
// or outside that range.
inline int Int(const Json::Value& v, const char* key) {
    const Json::Value* m = Find(v, key);
    if (!m) {
        return 0;
    }
    if (m->isInt()) {
        return m->asInt();
    }
    if (m->isUInt()) {
        return static_cast<int>(m->asUInt());
    }
    return 0;
}

// The member as a truth value; fallback when absent or not true/false.
inline bool Bool(const Json::Value& v, const char* key, bool fallback = false) {
    const Json::Value* m = Find(v, key);
    return m && m->isBool() ? m->asBool() : fallback;
}

// An RFC 3339 time member into t; 0 seconds and 0 microseconds when it is absent, not text,
// empty or not readable.
inline void Time(const Json::Value& v, const char* key, struct timeval& t) {
    t.tv_sec = 0;
    t.tv_usec = 0;
    const Json::Value* m = Find(v, key);
    if (!m || !m->isString()) {
        return;
    }
    const std::string text = m->asString();
    if (text.empty() || !VELMVFS::Utils::ParseRFC3339ToTime(text, t)) {
        t.tv_sec = 0;
        t.tv_usec = 0;
    }
}

}  // namespace JsonMember
}  // namespace VELMVFS
