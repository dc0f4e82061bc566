// Code-page conversion.
#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_utils.h"

using VELMVFS::Utils::ConvString;

namespace {
const char kUtf8[] = "\xe4\xb8\xad\xe6\x96\x87/\xe8\xb3\x87\xe6\x96\x99";  // 中文/資料
const char kBig5[] = "\xa4\xa4\xa4\xe5/\xb8\xea\xae\xc6";
}  // namespace

TEST(ConvString, Utf8AndBig5) {
    struct Case {
        std::string in;
        const char* from;
        const char* to;
        bool ok;
        std::string out;
    } cases[] = {
        {kUtf8, "UTF-8", "BIG5", true, kBig5},
        {kBig5, "BIG5", "UTF-8", true, kUtf8},
        {"plain ascii", "UTF-8", "BIG5", true, "plain ascii"},
        {"", "UTF-8", "BIG5", true, ""},
        // Shortcut: the target begins with the source name; no converter, text unchanged.
        {"\xff\xfe not utf-8", "UTF-8", "UTF-8", true, "\xff\xfe not utf-8"},
        {"\xff\xfe", "UTF-8", "UTF-8//IGNORE", true, "\xff\xfe"},
        // Failures keep the text.
        {"bad \xff", "UTF-8", "BIG5", false, "bad \xff"},
        {"\xe4\xb8", "UTF-8", "BIG5", false, "\xe4\xb8"},                  // incomplete sequence
        {"\xf0\x9f\x98\x80", "UTF-8", "BIG5", false, "\xf0\x9f\x98\x80"},  // no BIG5 form
        {kUtf8, "UTF-8", "NO-SUCH-CODEPAGE", false, kUtf8},
        // A stateful code page: the text ends shifted back to ASCII (ESC ( B).
        {"\xe4\xb8\xad", "UTF-8", "ISO-2022-JP", true, "\x1b$BCf\x1b(B"},
        {kUtf8, "UTF-8", "ISO-2022-JP", true, "\x1b$BCfJ8\x1b(B/\x1b$B;qNA\x1b(B"},
        {"\xe4\xb8\xad"
         "a",
         "UTF-8", "ISO-2022-JP", true, "\x1b$BCf\x1b(Ba"},
        {"\x1b$BCf\x1b(B", "ISO-2022-JP", "UTF-8", true, "\xe4\xb8\xad"},
        {std::string(4096, 'a'), "UTF-8", "BIG5", true, std::string(4096, 'a')},
        {std::string(4097, 'a'), "UTF-8", "BIG5", false, std::string(4097, 'a')},  // over 4096 bytes
    };
    for (const Case& c : cases) {
        std::string out = "old";
        EXPECT_EQ(ConvString(out, c.in.c_str(), c.from, c.to), c.ok) << c.from << "->" << c.to << " " << c.in.size();
        EXPECT_EQ(out, c.out) << c.from << "->" << c.to;
    }
    if (velmtest::Isolated()) {
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed exec iconv open from:UTF-8 to:NO-SUCH-CODEPAGE", 3000));
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed to convert bad ", 3000));
        EXPECT_TRUE(velmtest::SyslogGrep("to:UTF-8//IGNORE").empty());
    }
}

TEST(ConvString, NullArguments) {
    std::string out = "old";
    EXPECT_FALSE(ConvString(out, nullptr, "UTF-8", "BIG5"));
    EXPECT_FALSE(ConvString(out, "x", nullptr, "BIG5"));
    EXPECT_FALSE(ConvString(out, "x", "UTF-8", nullptr));
    EXPECT_EQ(out, "old");
}
