// The readers of outside JSON members: type-checked, never throwing, each with its fallback.
#include <sys/time.h>

#include <climits>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "fixtures/harness.h"
#include "velm/json.h"
#include "vfs/json_member.h"

namespace JM = VELMVFS::JsonMember;

namespace {

Json::Value Doc() {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, R"({"s": "text", "e": "", "i": -5, "u": 18446744073709551615,
        "big": 4294967295, "huge": 4294967296, "d": 2.75, "nd": -2.5, "t": true, "f": false, "n": null,
        "o": {"k": 1}, "a": [1], "time": "2024-02-29T12:34:56.5Z", "badtime": "yesterday"})"));
    return v;
}

}  // namespace

TEST(JsonMember, NoObjectOrMissingMemberGivesTheFallback) {
    const Json::Value others[] = {Json::Value(), Json::Value(Json::arrayValue), Json::Value("s"), Json::Value(3),
                                  Doc()};
    for (const Json::Value& v : others) {
        const char* key = v.isObject() ? "missing" : "s";
        EXPECT_EQ(JM::Find(v, key), nullptr);
        EXPECT_EQ(JM::Text(v, key, "fb"), "fb");
        EXPECT_EQ(JM::TextOrNumber(v, key), "");
        EXPECT_EQ(JM::Int64(v, key, 9), 9);
        EXPECT_EQ(JM::Int64Truncated(v, key), 0);
        EXPECT_EQ(JM::UInt64(v, key), 0u);
        EXPECT_EQ(JM::Int(v, key), 0);
        EXPECT_TRUE(JM::Bool(v, key, true));
        EXPECT_FALSE(JM::Bool(v, key));
        bool negative = true;
        EXPECT_EQ(JM::Count(v, key, &negative), 0u);
        EXPECT_FALSE(negative);
        timeval t{7, 7};
        JM::Time(v, key, t);
        EXPECT_EQ(t.tv_sec, 0);
        EXPECT_EQ(t.tv_usec, 0);
    }
}

TEST(JsonMember, EachReaderTakesItsTypesOnly) {
    const Json::Value v = Doc();
    ASSERT_NE(JM::Find(v, "o"), nullptr);
    EXPECT_TRUE(JM::Find(v, "o")->isObject());
    ASSERT_NE(JM::Find(v, "n"), nullptr);  // present, null

    EXPECT_EQ(JM::Text(v, "s"), "text");
    EXPECT_EQ(JM::Text(v, "e", "fb"), "");
    EXPECT_EQ(JM::Text(v, "i", "fb"), "fb");
    EXPECT_EQ(JM::Text(v, "n", "fb"), "fb");

    struct NumberCase {
        const char* key;
        std::string textOrNumber, textOrUnsigned;
        long long int64, truncated;
        int asInt;
    } numbers[] = {
        {"s", "text", "text", -1, 0, 0},
        {"i", "-5", "", -5, -5, -5},
        {"u", "18446744073709551615", "18446744073709551615", -1, -1, 0},  // wraps
        {"big", "4294967295", "4294967295", 4294967295LL, 4294967295LL, -1},
        {"huge", "4294967296", "4294967296", 4294967296LL, 4294967296LL, 0},
        {"d", "", "", -1, 2, 0},
        {"nd", "", "", -1, -2, 0},
        {"t", "", "", -1, 0, 0},
        {"o", "", "", -1, 0, 0},
    };
    for (const NumberCase& c : numbers) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(JM::TextOrNumber(v, c.key), c.textOrNumber);
        EXPECT_EQ(JM::TextOrNumber(v[c.key]), c.textOrNumber);
        EXPECT_EQ(JM::TextOrUnsigned(v[c.key]), c.textOrUnsigned);
        EXPECT_EQ(JM::Int64(v, c.key, -1), c.int64);
        EXPECT_EQ(JM::Int64Truncated(v, c.key), c.truncated);
        EXPECT_EQ(JM::Int(v, c.key), c.asInt);
    }
    EXPECT_EQ(JM::UInt64(v, "i"), static_cast<unsigned long long>(-5LL));
    EXPECT_EQ(JM::UInt64(v, "d"), 0u);

    struct CountCase {
        const char* key;
        unsigned long long count;
        bool negative;
    } counts[] = {{"u", 18446744073709551615ULL, false},
                  {"big", 4294967295ULL, false},
                  {"d", 2, false},
                  {"i", 0, true},
                  {"nd", 0, true},
                  {"s", 0, false}};
    for (const CountCase& c : counts) {
        SCOPED_TRACE(c.key);
        bool negative = !c.negative;
        EXPECT_EQ(JM::Count(v, c.key, &negative), c.count);
        EXPECT_EQ(negative, c.negative);
    }

    EXPECT_TRUE(JM::Bool(v, "t"));
    EXPECT_FALSE(JM::Bool(v, "f", true));
    EXPECT_TRUE(JM::Bool(v, "i", true));  // a number is no truth value
    EXPECT_FALSE(JM::Bool(v, "s"));
}

TEST(JsonMember, TimeReadsRfc3339TextOnly) {
    const Json::Value v = Doc();
    timeval t{};
    JM::Time(v, "time", t);
    EXPECT_EQ(t.tv_sec, 1709210096);
    EXPECT_EQ(t.tv_usec, 500000);
    for (const char* key : {"badtime", "e", "i", "n"}) {
        timeval other{7, 7};
        JM::Time(v, key, other);
        EXPECT_EQ(other.tv_sec, 0) << key;
        EXPECT_EQ(other.tv_usec, 0) << key;
    }
}

// A number a service or a record may carry beyond 64 bits reads as no number, never as what
// an out-of-range conversion happens to give.
TEST(JsonMember, NumbersBeyondSixtyFourBitsReadAsNone) {
    const struct {
        double value;
        long long truncated;
        unsigned long long count;
        bool negative;
    } cases[] = {
        {1e30, 0, 0, false},
        {18446744073709551616.0, 0, 0, false},                              // 2^64
        {18446744073709549568.0, -2048, 18446744073709549568ULL, false},    // below 2^64: wraps as "u"
        {9223372036854775808.0, LLONG_MIN, 9223372036854775808ULL, false},  // 2^63: wraps
        {-9223372036854775808.0, LLONG_MIN, 0, true},                       // -2^63
        {-1e30, 0, 0, true},
        {std::numeric_limits<double>::infinity(), 0, 0, false},
        {-std::numeric_limits<double>::infinity(), 0, 0, true},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Json::Value v(Json::objectValue);
        v["n"] = c.value;
        EXPECT_EQ(JM::Int64Truncated(v, "n"), c.truncated);
        bool negative = !c.negative;
        EXPECT_EQ(JM::Count(v, "n", &negative), c.count);
        EXPECT_EQ(negative, c.negative);
    }
    // The same from JSON text: a literal past UINT64_MAX is kept as a double.
    Json::Value parsed;
    ASSERT_TRUE(VJson::fromString(parsed, R"({"n": 36893488147419103232, "m": -36893488147419103232})"));
    bool negative = true;
    EXPECT_EQ(JM::Int64Truncated(parsed, "n"), 0);
    EXPECT_EQ(JM::Count(parsed, "n", &negative), 0u);
    EXPECT_FALSE(negative);
    EXPECT_EQ(JM::Int64Truncated(parsed, "m"), 0);
}
