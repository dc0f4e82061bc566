// The shared library exports its interface and hides its file-local helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
    EXPECT_NE(std::string::npos, out.find("Library soname: [libvelmvfs.so.2]")) << out;
}

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

// The exported interface is a checked list: a symbol that appears or vanishes fails here until
// tests/unit/build/exported_symbols.txt is rewritten (scripts/exported-symbols --update) in the
// same change.
TEST(Exports, MatchTheCheckedList) {
    std::string current;
    ASSERT_EQ(
        0, Sh(ShellQuote(std::string(VELMTEST_SOURCE_DIR) + "/scripts/exported-symbols") + " " + ShellQuote(Library()),
              &current));
    std::ifstream file(std::string(VELMTEST_SOURCE_DIR) + "/tests/unit/build/exported_symbols.txt");
    ASSERT_TRUE(file.good());
    std::stringstream committed;
    committed << file.rdbuf();

    const std::vector<std::string> now = Lines(current), listed = Lines(committed.str());
    ASSERT_FALSE(now.empty());
    std::vector<std::string> appeared, vanished;
    std::set_difference(now.begin(), now.end(), listed.begin(), listed.end(), std::back_inserter(appeared));
    std::set_difference(listed.begin(), listed.end(), now.begin(), now.end(), std::back_inserter(vanished));
    for (const std::string& s : appeared)
        ADD_FAILURE() << "exported, not in the list: " << s;
    for (const std::string& s : vanished)
        ADD_FAILURE() << "in the list, not exported: " << s;
}

// Every function that the bridge headers declare for C callers keeps C linkage: the library
// exports it under its plain name.
TEST(Exports, BridgeFunctionsHaveCLinkage) {
    std::string raw;
    ASSERT_EQ(0, Sh("nm -D --defined-only " + ShellQuote(Library()), &raw));
    std::set<std::string> plain;
    for (const std::string& line : Lines(raw))
        plain.insert(line.substr(line.rfind(' ') + 1));

    const std::regex declaration(R"((?:^|\n)VELMCLOUD_GVFS_API\s+[^;(]*?\b(\w+)\s*\()");
    int declared = 0;
    for (const char* header : {"velmvfs_gvfs.h", "velmvfs_gvfs_box.h", "velmvfs_gvfs_dropbox.h",
                               "velmvfs_gvfs_gdrive.h", "velmvfs_gvfs_onedrive.h"}) {
        std::ifstream in(std::string(VELMTEST_SOURCE_DIR) + "/include/velmvfs/" + header);
        ASSERT_TRUE(in.good()) << header;
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        for (std::sregex_iterator m(body.begin(), body.end(), declaration), end; m != end; ++m) {
            ++declared;
            EXPECT_EQ(1u, plain.count((*m)[1].str()))
                << header << ": " << (*m)[1].str() << " is not exported with C linkage";
        }
    }
    EXPECT_GT(declared, 40);
}
