// The location object: its fields, the code-page conversion of the path, and Init.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_vfs.h"

using VELMVFS::VFS;

namespace {
bool g_failNothrowNew = false;
}

// Lets a test make the non-throwing allocation of the private record fail.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_failNothrowNew) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    ::operator delete(p);
}

TEST(Location, SetPathCodePages) {
    const char* kChinese = "\xE4\xB8\xAD\xE6\x96\x87/a";  // "中文/a" in UTF-8
    struct {
        const char* path;
        const char* codepage;
        const char* wantPath;
        const char* wantCodePage;
    } cases[] = {
        {"a/b", nullptr, "a/b", "OLD"},                                                  // null code page: kept
        {"a/b", "", "a/b", "OLD"},                                                       // empty code page: kept
        {kChinese, "UTF-8", kChinese, "UTF-8"},                                          // exact "UTF-8": no conversion
        {kChinese, "BIG5", "\xA4\xA4\xA4\xE5/a", "BIG5"},                                // converted through iconv
        {"caf\xC3\xA9\xF0\x9F\x98\x80", "BIG5", "caf\xC3\xA9\xF0\x9F\x98\x80", "BIG5"},  // not in BIG5: kept
        {kChinese, "NO-SUCH-CODEPAGE", kChinese, "NO-SUCH-CODEPAGE"},                    // unknown to iconv: kept
        {"abc", "utf-8", "abc", "utf-8"},  // lower case goes through iconv
    };
    for (const auto& c : cases) {
        VFS vfs;
        vfs.SetPath("old", "OLD");
        vfs.SetPath(c.path, c.codepage);
        EXPECT_EQ(vfs.GetPath(), c.wantPath) << c.path << " " << (c.codepage ? c.codepage : "null");
        EXPECT_EQ(vfs.GetCodePage(), c.wantCodePage);
    }
    VFS vfs;
    vfs.SetPath("kept", "BIG5");
    vfs.SetPath(nullptr, "UTF-8");
    EXPECT_EQ(vfs.GetPath(), "kept");
    EXPECT_EQ(vfs.GetCodePage(), "BIG5");
}

TEST(Location, FieldsAndFullURI) {
    VFS vfs;
    Json::Value data;
    data["answer"] = 1;
    ASSERT_TRUE(vfs.Init("alice", "secret", "ftp://host", "dir/sub", nullptr, data, true));
    EXPECT_EQ(vfs.GetUser(), "alice");
    EXPECT_EQ(vfs.GetPass(), "secret");
    EXPECT_EQ(vfs.GetURI(), "ftp://host");
    EXPECT_EQ(vfs.GetPath(), "dir/sub");
    EXPECT_EQ(vfs.GetCodePage(), "");
    EXPECT_TRUE(vfs.GetForce());
    EXPECT_EQ(vfs.GetData(), data);
    EXPECT_EQ(vfs.GetFullURI(), "ftp://host/dir/sub");
    // Null texts leave what was set before.
    ASSERT_TRUE(vfs.Init(nullptr, nullptr, nullptr, nullptr, nullptr, Json::Value(), false));
    EXPECT_EQ(vfs.GetUser(), "alice");
    EXPECT_EQ(vfs.GetPass(), "secret");
    EXPECT_EQ(vfs.GetURI(), "ftp://host");
    EXPECT_FALSE(vfs.GetForce());
    vfs.SetPath("", nullptr);
    EXPECT_EQ(vfs.GetFullURI(), "ftp://host");
    vfs.SetFullPath("/var/tmp/user/2001/gvfs/ftp:host=host");
    EXPECT_EQ(vfs.GetFullPath(), "/var/tmp/user/2001/gvfs/ftp:host=host");
    vfs.SetURI("ftp://host/");
    vfs.SetPath("/x", nullptr);
    EXPECT_EQ(vfs.GetFullURI(), "ftp://host///x");  // nothing removed, nothing added but one '/'
}

TEST(Location, InitWithoutPrivateRecord) {
    g_failNothrowNew = true;
    VFS vfs;
    g_failNothrowNew = false;
    VELMVFS::ResetError();
    EXPECT_FALSE(vfs.Init());
    EXPECT_EQ(VELMVFS::GetError(), VELMVFS::VFS_ERR_OUT_OF_MEMORY);
    EXPECT_FALSE(vfs.Init("u", "p", "ftp://h", "x", "BIG5", Json::Value(), true));
    vfs.SetUser("u");
    vfs.SetPath("x", "BIG5");
    EXPECT_EQ(vfs.GetUser(), "");
    EXPECT_EQ(vfs.GetPath(), "");
    EXPECT_EQ(vfs.GetFullURI(), "");
    EXPECT_FALSE(vfs.GetForce());
    EXPECT_TRUE(vfs.GetData().isNull());
}
