// RFC 3339 and epoch conversions.
#include <locale.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/sleep.h"

using namespace VELMVFS::Utils;

namespace {

struct ParseCase {
    const char* text;
    bool ok;
    long sec;
    long usec;
};

const ParseCase kParseCases[] = {
    {"1970-01-01T00:00:00Z", true, 0, 0},
    {"1970-01-01T00:00:00.5Z", true, 0, 500000},
    {"1970-01-01T00:00:00.12Z", true, 0, 120000},
    {"1970-01-01T00:00:00.123Z", true, 0, 123000},
    {"1970-01-01T00:00:00.1234Z", true, 0, 123400},
    {"1970-01-01T00:00:00.12345Z", true, 0, 123450},
    {"1970-01-01T00:00:00.123456Z", true, 0, 123456},
    {"1970-01-01T00:00:00.1234567Z", false, 0, 0},
    {"1970-01-01T01:00:00+01:00", true, 0, 0},
    {"1970-01-01T01:00:00+0100", true, 0, 0},
    {"1970-01-01T00:00:00-01:00", true, 3600, 0},
    {"1970-01-01T00:00:00-0130", true, 5400, 0},
    {"2021-03-04T05:06:07.25+05:30", true, 1614834367 - 19800, 250000},
    {"2021-03-04T05:06:07-23:59", true, 1614834367 + 86340, 0},
    {"2021-03-04T05:06:07+00:00", true, 1614834367, 0},
    {"1969-12-31T23:59:59Z", true, -1, 0},
    {"1970-01-01T00:00:00", false, 0, 0},        // no zone
    {"1970-01-01T00:00:00Zx", false, 0, 0},      // text after Z
    {"1970-01-01T00:00:00.Z", false, 0, 0},      // '.' without digits
    {"1970-01-01T00:00:00+24:00", false, 0, 0},  // hours 24
    {"1970-01-01T00:00:00+00:60", false, 0, 0},  // minutes 60
    {"1970-01-01T00:00:00+-1:00", false, 0, 0},  // negative hours
    {"1970-01-01T00:00:00+1", false, 0, 0},      // one number only
    {"1970-01-01T00:00:00 Z", false, 0, 0},      // other character
    // What follows the offset's minutes is not read.
    {"1970-01-01T00:00:00+01:00 ", true, -3600, 0},
    {"1970-01-01T00:00:00+01:00x", true, -3600, 0},
    {"1970-01-01T00:00:00+0100:", true, -3600, 0},
    {"1970-01-01T00:00:00-0130 UTC", true, 5400, 0},
    {"1970-01-01T00:00:00+01:5", false, 0, 0},   // one digit of minutes
    {"1970-01-01T00:00:00+ 1:00", false, 0, 0},  // blank for a digit
    {"1970-01-01T00:00:00+01: 5", false, 0, 0},  // blank for a digit
    {"1970-01-01 00:00:00Z", false, 0, 0},       // no 'T'
    {"", false, 0, 0},
    {"yesterday", false, 0, 0},
};

}  // namespace

TEST(Time, ParseRFC3339ToTimeTable) {
    for (const ParseCase& c : kParseCases) {
        timeval out;
        out.tv_sec = 777;
        out.tv_usec = 888;
        bool ok = ParseRFC3339ToTime(c.text, out);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out.tv_sec, c.sec) << c.text;
            EXPECT_EQ(out.tv_usec, c.usec) << c.text;
        } else {
            EXPECT_EQ(out.tv_sec, 777) << "out changed on failure: " << c.text;
            EXPECT_EQ(out.tv_usec, 888) << "out changed on failure: " << c.text;
        }
    }
    if (velmtest::Isolated()) {
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed to parse 1970-01-01T00:00:00.1234567Z", 3000));
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed to parse 1970-01-01T00:00:00+24:00", 3000));
    }
}

// The fields are UTC whatever the local zone is.
TEST(Time, ParseIgnoresLocalZone) {
    int rc = velmtest::RunInChild([] {
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);  // POSIX rule: no zone files needed
        tzset();
        timeval out{};
        EXPECT_TRUE(ParseRFC3339ToTime("2021-07-01T12:00:00+02:00", out));
        EXPECT_EQ(out.tv_sec, 1625140800L - 7200);
        long echo = 0;
        EXPECT_TRUE(ParseDropboxTimeToEcho("Thu, 01 Jul 2021 12:00:00 +0200", echo));
        EXPECT_EQ(echo, 1625140800L - 7200);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Time, TimeToText) {
    struct Case {
        long sec, usec;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z"},
        {0, 5, "1970-01-01T00:00:00.000005Z"},
        {1614834367, 250000, "2021-03-04T05:06:07.250000Z"},
        {-1, 0, "1969-12-31T23:59:59.000Z"},
    };
    for (const Case& c : cases) {
        timeval tv;
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        std::string out = "old";
        EXPECT_TRUE(ParseTimeToRFC3339(&tv, out));
        EXPECT_EQ(out, c.text);
        // Round trip.
        timeval back{};
        EXPECT_TRUE(ParseRFC3339ToTime(out, back));
        EXPECT_EQ(back.tv_sec, c.sec);
        EXPECT_EQ(back.tv_usec, c.usec);
    }
    std::string out = "old";
    EXPECT_FALSE(ParseTimeToRFC3339(nullptr, out));
    EXPECT_EQ(out, "old");

    EXPECT_TRUE(ParseEpochToRFC3339(0, out));
    EXPECT_EQ(out, "1970-01-01T00:00:00.000Z");
    EXPECT_TRUE(ParseEpochToRFC3339(1614834367, out));
    EXPECT_EQ(out, "2021-03-04T05:06:07.000Z");
    out = "old";
    EXPECT_FALSE(ParseEpochToRFC3339(0x7fffffffffffffffL, out));  // cannot be broken down
    EXPECT_EQ(out, "old");
}

TEST(Time, DropboxTime) {
    long out = 42;
    EXPECT_FALSE(ParseDropboxTimeToEcho("", out));
    EXPECT_FALSE(ParseDropboxTimeToEcho("2021-03-04", out));
    EXPECT_EQ(out, 42);
    EXPECT_TRUE(ParseDropboxTimeToEcho("Sat, 21 Aug 2010 22:31:20 +0000", out));
    EXPECT_EQ(out, 1282429880L);
    EXPECT_TRUE(ParseDropboxTimeToEcho("Sat, 21 Aug 2010 23:31:20 +0100", out));
    EXPECT_EQ(out, 1282429880L);
}

// InitGlobal sets the process's locale from the environment; Dropbox's day and month names
// are English under any of them.
TEST(Time, DropboxTimeUnderAnotherLocale) {
    const std::string before = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "no German locale here (scripts/setup installs locales-all)";
    char month[32];
    struct tm dec = {};
    dec.tm_mon = 11;
    strftime(month, sizeof(month), "%b", &dec);
    EXPECT_STRNE(month, "Dec") << "the locale does not name the months in German";
    long out = 0;
    EXPECT_TRUE(ParseDropboxTimeToEcho("Sat, 21 Aug 2010 22:31:20 +0000", out));
    EXPECT_EQ(out, 1282429880L);
    EXPECT_TRUE(ParseDropboxTimeToEcho("Tue, 31 Dec 2024 23:59:59 -0500", out));
    EXPECT_EQ(out, 1735707599L);
    EXPECT_FALSE(ParseDropboxTimeToEcho("Di, 31 Dez 2024 23:59:59 -0500", out));
    setlocale(LC_ALL, before.c_str());
}

TEST(Time, SleepScale) {
    SetSleepScaleForTest(0);
    SleepFor(3600);  // returns at once
    SleepFor(-1);
    SetSleepScaleForTest(1);
    SleepFor(0.001);
}
