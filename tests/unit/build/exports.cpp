// The shared library exports its interface and hides its file-local helpers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fixtures/harness.h"

using velmtest::Sh;
using velmtest::ShellQuote;

namespace {

std::string Library() {
    return std::string(VELMTEST_BINARY_DIR) + "/libvelmvfs.so";
}

std::string DynamicSymbols() {
    std::string out;
    EXPECT_EQ(0, Sh("nm -D --defined-only -C " + ShellQuote(Library()), &out)) << Library();
    return out;
}

}  // namespace

TEST(Exports, InterfaceIsExported) {
    std::string symbols = DynamicSymbols();
    ASSERT_FALSE(symbols.empty());
    const char* exported[] = {
        "VELMVFS::VFSSetErrEx(VELMVFS::__tag_vfs_err_, char const*, int)",
        "VELMVFS::ResetError()",
        "VELMVFS::GetError()",
        "VELMVFS::GetErrorFile()",
        "VELMVFS::GetErrorLine()",
        "VELMVFS::VFSSetJson(Json::Value)",
        "VELMVFS::VFSGetJson(Json::Value&)",
    };
    for (const char* name : exported)
        EXPECT_NE(std::string::npos, symbols.find(name)) << name;
}

TEST(Exports, HelpersStayHidden) {
    std::string symbols = DynamicSymbols();
    ASSERT_FALSE(symbols.empty());
    std::istringstream in(symbols);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_EQ(std::string::npos, line.find("(anonymous namespace)")) << line;
        EXPECT_EQ(std::string::npos, line.find("g_errorState")) << line;
        EXPECT_EQ(std::string::npos, line.find("velmtest")) << line;
    }
}

TEST(Exports, VersionedSoname) {
    std::string out;
    ASSERT_EQ(0, Sh("readelf -d " + ShellQuote(Library()), &out));
    EXPECT_NE(std::string::npos, out.find("Library soname: [libvelmvfs.so.1]")) << out;
}
