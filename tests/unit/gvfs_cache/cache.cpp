// The metadata cache of a mounted cloud folder: keys, record replacement, absent marks, the
// recursive drop of listed folders, display names, case-less keys, clean sweeps and NULL caches.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>

#include <gio/gio.h>

#include "gvfs/cache_internal.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_gvfs.h"

using VELMCloud::GVFS::CacheCaseLessCompareForTest;
using VELMCloud::GVFS::CacheCounts;
using VELMCloud::GVFS::CacheListHasChildForTest;
using VELMCloud::GVFS::GetCacheCountsForTest;
using VELMCloud::GVFS::SetCacheCaseCompareForTest;
using VELMCloud::GVFS::SetCacheClockOffsetForTest;
using VELMCloud::GVFS::SetCacheEntryStampForTest;

namespace {

const int64_t kSecond = 1000000;

GFileInfo* Info(const char* name, const char* display = nullptr) {
    GFileInfo* info = g_file_info_new();
    if (name) {
        g_file_info_set_name(info, name);
    }
    if (display) {
        g_file_info_set_display_name(info, display);
    }
    return info;
}

class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        SetCacheClockOffsetForTest(0);
        ASSERT_EQ(VELMCloud_Cache_Init(&c), 1);
    }
    void TearDown() override {
        VELMCloud_Cache_Destroy(&c);
        SetCacheClockOffsetForTest(0);
    }
    // Adds a record named name under folder (and, with list, to the folder's listing).
    void Add(const char* folder, const char* name, bool list = true, int displayFlag = 0) {
        GFileInfo* info = Info(name, name);
        EXPECT_EQ(VELMCloud_Cache_Entry_Add(c, folder, info), 1);
        if (list) {
            EXPECT_EQ(VELMCloud_Cache_List_Add(c, folder, displayFlag, info), 1);
        }
        g_object_unref(info);
    }
    bool Has(const char* path) {
        GFileInfo* out = nullptr;
        return VELMCloud_Cache_Entry_Get(c, path, &out) == 1 && out != nullptr;
    }
    VELMCloud_Cache* c = nullptr;
};

TEST_F(Cache, ChildKeysAreFormedWithoutNormalisation) {
    const struct {
        const char* folder;
        const char* name;
        const char* key;
    } cases[] = {
        {"/", "a", "/a"}, {"/x", "a", "/x/a"}, {"/x/", "a", "/x//a"}, {"/", "", "/"}, {"", "a", "/a"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.folder) + " + " + k.name);
        VELMCloud_Cache_Entry_Clean(c);
        GFileInfo* info = Info(k.name);
        ASSERT_EQ(VELMCloud_Cache_Entry_Add(c, k.folder, info), 1);
        GFileInfo* out = nullptr;
        ASSERT_EQ(VELMCloud_Cache_Entry_Get(c, k.key, &out), 1);
        // The cache holds its own copy; the caller's record stays the caller's.
        EXPECT_NE(out, info);
        EXPECT_STREQ(g_file_info_get_name(out), k.name);
        g_object_unref(info);
        EXPECT_EQ(VELMCloud_Cache_Entry_Remove(c, k.key, 0), 1);
        EXPECT_FALSE(Has(k.key));
    }
    // No name: nothing stored.
    GFileInfo* nameless = g_file_info_new();
    EXPECT_EQ(VELMCloud_Cache_Entry_Add(c, "/", nameless), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_Add(c, "/", nullptr), 0);
    EXPECT_EQ(GetCacheCountsForTest(c).entries, 0u);
    g_object_unref(nameless);
}

TEST_F(Cache, SecondAddKeepsTheBorrowedRecordAndReplacesItsAttributes) {
    GFileInfo* first = Info("f.txt");
    g_file_info_set_size(first, 10);
    g_file_info_set_attribute_string(first, "id::file", "old-id");
    ASSERT_EQ(VELMCloud_Cache_Entry_Add(c, "/d", first), 1);
    GFileInfo* borrowed = nullptr;
    ASSERT_EQ(VELMCloud_Cache_Entry_Get(c, "/d/f.txt", &borrowed), 1);

    GFileInfo* second = Info("f.txt");
    g_file_info_set_size(second, 20);
    ASSERT_EQ(VELMCloud_Cache_Entry_Add(c, "/d", second), 1);
    GFileInfo* again = nullptr;
    ASSERT_EQ(VELMCloud_Cache_Entry_Get(c, "/d/f.txt", &again), 1);
    EXPECT_EQ(again, borrowed);
    EXPECT_EQ(g_file_info_get_size(borrowed), 20);
    EXPECT_FALSE(g_file_info_has_attribute(borrowed, "id::file"));  // exactly the new attributes

    // Handing the cached record itself back renews it without losing anything.
    ASSERT_EQ(VELMCloud_Cache_Entry_Add(c, "/d", borrowed), 1);
    EXPECT_EQ(g_file_info_get_size(borrowed), 20);
    EXPECT_STREQ(g_file_info_get_name(borrowed), "f.txt");
    g_object_unref(first);
    g_object_unref(second);
}

TEST_F(Cache, AbsentMarksLastOneSecond) {
    ASSERT_EQ(VELMCloud_Cache_Entry_Remove(c, "/gone", 1), 1);
    EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(c, "/gone"), 1);
    EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(c, "/other"), 0);

    // Within one second either way the mark holds; beyond, it is dropped for good.
    const struct {
        int64_t offset;
        int want;
    } clocks[] = {{900000, 1}, {-900000, 1}, {1500000, 0}, {0, 0}};
    for (const auto& k : clocks) {
        SCOPED_TRACE(k.offset);
        SetCacheClockOffsetForTest(k.offset);
        EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(c, "/gone"), k.want);
    }
    EXPECT_EQ(GetCacheCountsForTest(c).absent, 0u);

    // An add of the key clears its mark at once; a remove without the mark clears it too.
    SetCacheClockOffsetForTest(0);
    ASSERT_EQ(VELMCloud_Cache_Entry_Remove(c, "/x/a", 1), 1);
    Add("/x", "a", false);
    EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(c, "/x/a"), 0);
    ASSERT_EQ(VELMCloud_Cache_Entry_Remove(c, "/x/a", 1), 1);
    EXPECT_FALSE(Has("/x/a"));
    EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(c, "/x/a"), 1);
    ASSERT_EQ(VELMCloud_Cache_Entry_Remove(c, "/x/a", 0), 1);
    EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(c, "/x/a"), 0);
}

TEST_F(Cache, ListRemoveDropsCachedChildrenRecursively) {
    Add("/", "a");
    Add("/", "b");
    Add("/a", "c");
    Add("/z", "keep");
    ASSERT_EQ(GetCacheCountsForTest(c).listings, 3u);

    ASSERT_EQ(VELMCloud_Cache_List_Remove(c, "/"), 1);
    for (const char* p : {"/a", "/b", "/a/c"}) {
        EXPECT_FALSE(Has(p)) << p;
    }
    EXPECT_TRUE(Has("/z/keep"));
    EXPECT_EQ(CacheListHasChildForTest(c, "/", "a"), 0);
    EXPECT_EQ(CacheListHasChildForTest(c, "/a", "c"), 0);
    EXPECT_EQ(CacheListHasChildForTest(c, "/z", "keep"), 1);
    EXPECT_EQ(GetCacheCountsForTest(c).listings, 1u);

    // Children listed but not cached: only the folder's own records go.
    GFileInfo* info = Info("n1", "Shown");
    ASSERT_EQ(VELMCloud_Cache_List_Add(c, "/p", 1, info), 1);
    g_object_unref(info);
    ASSERT_EQ(VELMCloud_Cache_List_Remove(c, "/p"), 1);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(c, "/p", "Shown"), 0);
    EXPECT_TRUE(Has("/z/keep"));
    const CacheCounts n = GetCacheCountsForTest(c);
    EXPECT_EQ(n.entries, 1u);
    EXPECT_EQ(n.listings, 1u);
    EXPECT_EQ(n.displayNames, 0u);

    // An entry removal of a folder takes its listing along; the empty name under "/" leads
    // back to "/" itself and must not recurse without end.
    Add("/", "");
    Add("/", "q");
    ASSERT_EQ(VELMCloud_Cache_Entry_Remove(c, "/", 0), 1);
    EXPECT_FALSE(Has("/q"));
    EXPECT_FALSE(Has("/"));
}

TEST_F(Cache, DisplayNamesAreKeptOnlyWithTheFlag) {
    Add("/g", "id-1", true, 0);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(c, "/g", "id-1"), 0);
    EXPECT_EQ(CacheListHasChildForTest(c, "/g", "id-1"), 1);

    GFileInfo* one = Info("id-2", "Report");
    GFileInfo* two = Info("id-3", "Report");
    EXPECT_EQ(VELMCloud_Cache_List_Add(c, "/g", 1, one), 1);
    EXPECT_EQ(VELMCloud_Cache_List_Add(c, "/g", 1, two), 1);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(c, "/g", "Report"), 1);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(c, "/g", "report"), 0);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(c, "/h", "Report"), 0);

    // A record without a name or a display name is refused.
    GFileInfo* noDisplay = Info("id-4");
    GFileInfo* noName = Info(nullptr, "Shown");
    EXPECT_EQ(VELMCloud_Cache_List_Add(c, "/g", 1, noDisplay), 0);
    EXPECT_EQ(VELMCloud_Cache_List_Add(c, "/g", 1, noName), 0);
    EXPECT_EQ(VELMCloud_Cache_List_Add(c, nullptr, 1, one), 0);
    EXPECT_EQ(CacheListHasChildForTest(c, "/g", "id-4"), 0);
    for (GFileInfo* i : {one, two, noDisplay, noName}) {
        g_object_unref(i);
    }
}

TEST(CacheKeys, OrderFollowsTheConstructor) {
    const struct {
        bool caseLess;
        const char* stored;
        const char* asked;
        int found;
    } cases[] = {
        {false, "/a/b", "/A/B", 0},
        {true, "/a/b", "/A/B", 1},
        {true, "/Docs/Plan.txt", "/docs/PLAN.TXT", 1},
        {true, "/\xC3\xA9t\xC3\xA9", "/\xC3\x89T\xC3\x89", 1},  // non-ASCII letters
        {false, "/a/b", "/a/b", 1},
        {true, "/a/b", "/a/c", 0},
        // One key plain ASCII, the other not: the platform's folding decides ("ß" folds to "ss").
        {true, "/STRASSE",
         "/stra\xC3\x9F"
         "e",
         1},
        {true,
         "/stra\xC3\x9F"
         "e",
         "/Strasse", 1},
        {false, "/STRASSE",
         "/stra\xC3\x9F"
         "e",
         0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.caseLess ? "case-less " : "bytewise ") + k.stored + " " + k.asked);
        VELMCloud_Cache* c = nullptr;
        ASSERT_EQ(k.caseLess ? VELMCloud_Cache_CassLess_Init(&c) : VELMCloud_Cache_Init(&c), 1);
        std::string path = k.stored;
        const size_t slash = path.rfind('/');
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        GFileInfo* info = Info(path.substr(slash + 1).c_str());
        ASSERT_EQ(VELMCloud_Cache_Entry_Add(c, folder.c_str(), info), 1);
        GFileInfo* out = nullptr;
        EXPECT_EQ(VELMCloud_Cache_Entry_Get(c, k.asked, &out), k.found);
        // A second add under the other spelling names the same entry in case-less mode.
        g_object_unref(info);
        VELMCloud_Cache_Destroy(&c);
    }
    VELMCloud_Cache* c = nullptr;
    ASSERT_EQ(VELMCloud_Cache_CassLess_Init(&c), 1);
    GFileInfo* lower = Info("plan.txt");
    GFileInfo* upper = Info("PLAN.TXT");
    VELMCloud_Cache_Entry_Add(c, "/docs", lower);
    VELMCloud_Cache_Entry_Add(c, "/DOCS", upper);
    EXPECT_EQ(GetCacheCountsForTest(c).entries, 1u);
    g_object_unref(lower);
    g_object_unref(upper);
    VELMCloud_Cache_Destroy(&c);
    ASSERT_EQ(VELMCloud_Cache_Init(&c), 1);  // back to bytewise for the other tests
    VELMCloud_Cache_Destroy(&c);
}

// A platform comparison that folds to upper case: it orders "_" (0x5F) after "A" (0x41), where
// the lower-case fold puts it before "a" (0x61), and folds "ſ" (U+017F) to the ASCII "S".
int UpperFoldCompare(const char* a, const char* b) {
    gchar* x = g_utf8_strup(a, -1);
    gchar* y = g_utf8_strup(b, -1);
    const int r = strcmp(x, y);
    g_free(x);
    g_free(y);
    return (r > 0) - (r < 0);
}

// A platform comparison that agrees with the lower-case fold on plain ASCII but puts every key
// with a character beyond ASCII after all plain-ASCII keys: the ASCII run of a mixed key does
// not decide its order there.
int NonAsciiLastCompare(const char* a, const char* b) {
    auto plain = [](const char* t) {
        for (; *t; ++t)
            if (static_cast<unsigned char>(*t) >= 0x80) return false;
        return true;
    };
    if (plain(a) != plain(b)) return plain(a) ? -1 : 1;
    gchar* x = g_utf8_casefold(a, -1);
    gchar* y = g_utf8_casefold(b, -1);
    const int r = strcmp(x, y);
    g_free(x);
    g_free(y);
    return (r > 0) - (r < 0);
}

// A platform comparison that composes first (NFC), then folds: a combining mark joins the
// ASCII letter before it ("A" + U+0301 is "Á", after "b").
int ComposingCompare(const char* a, const char* b) {
    gchar* na = g_utf8_normalize(a, -1, G_NORMALIZE_NFC);
    gchar* nb = g_utf8_normalize(b, -1, G_NORMALIZE_NFC);
    gchar* x = g_utf8_casefold(na ? na : a, -1);
    gchar* y = g_utf8_casefold(nb ? nb : b, -1);
    const int r = strcmp(x, y);
    g_free(na);
    g_free(nb);
    g_free(x);
    g_free(y);
    return (r > 0) - (r < 0);
}

// The case-less order over keys of plain ASCII, non-ASCII and mixed texts is a strict weak
// order (what std::map needs): irreflexive, asymmetric, transitive, with transitive
// equivalence, and it is the platform's order for every pair. With the platform's own
// comparison and with ones that order ASCII, or ASCII before other characters, differently
// from the cache's shortcut.
TEST(CacheKeys, CaseLessOrderIsAStrictWeakOrder) {
    const char* keys[] = {"",
                          "_",
                          "a",
                          "A",
                          "b",
                          "Z",
                          "[",
                          "~",
                          "s",
                          "S",
                          "ss",
                          "SS",
                          "\x7f",
                          "a_",
                          "A_",
                          "ab",
                          "\xC5\xBF",  // ſ
                          "\xC3\x9F",  // ß
                          "\xC3\xA9",
                          "\xC3\x89",          // é É
                          "stra\xC3\x9F\x65",  // straße
                          "STRASSE",
                          "\xE2\x84\xAA",  // Kelvin sign
                          "k",
                          "a\xC3\xA9",  // ASCII before a character beyond it
                          "B\xC3\xA9",
                          "ab\xC3\x9F",
                          "A\xE2\x84\xAA",
                          "_\xC3\xA9",
                          "z\xC3\xA9x",
                          "A\xCC\x81",  // A and a combining acute
                          "\xC3\x81",   // Á
                          "<\xCC\xB8",  // < and a combining long solidus
                          "\xFF\xFE"};  // not UTF-8
    const struct {
        const char* name;
        int (*cmp)(const char*, const char*);
    } platforms[] = {{"platform", nullptr},
                     {"upper-case fold", UpperFoldCompare},
                     {"non-ASCII keys last", NonAsciiLastCompare},
                     {"composed before folding", ComposingCompare}};
    for (const auto& p : platforms) {
        SCOPED_TRACE(p.name);
        SetCacheCaseCompareForTest(p.cmp);
        const size_t n = sizeof(keys) / sizeof(keys[0]);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(CacheCaseLessCompareForTest(keys[i], keys[i]), 0) << i;
            for (size_t j = 0; j < n; ++j) {
                const int ij = CacheCaseLessCompareForTest(keys[i], keys[j]);
                const int platform = (p.cmp ? p.cmp : VLIBCUnicodeUTF8StrCaseCmp)(keys[i], keys[j]);
                EXPECT_EQ(ij, (platform > 0) - (platform < 0)) << i << " " << j;
                EXPECT_EQ(ij, -CacheCaseLessCompareForTest(keys[j], keys[i])) << i << " " << j;
                for (size_t k = 0; k < n; ++k) {
                    const int jk = CacheCaseLessCompareForTest(keys[j], keys[k]);
                    const int ik = CacheCaseLessCompareForTest(keys[i], keys[k]);
                    if (ij < 0 && jk < 0) {
                        EXPECT_LT(ik, 0) << i << " " << j << " " << k;
                    }
                    if (ij == 0 && jk == 0) {
                        EXPECT_EQ(ik, 0) << i << " " << j << " " << k;
                    }
                }
            }
        }
    }
    SetCacheCaseCompareForTest(nullptr);
}

TEST_F(Cache, SetMTimeChangesOnlyCachedRecords) {
    GFileInfo* info = Info("m");
    g_file_info_set_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_MODIFIED, 5);
    g_file_info_set_attribute_uint32(info, G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC, 7);
    ASSERT_EQ(VELMCloud_Cache_Entry_Add(c, "/", info), 1);
    g_object_unref(info);
    GFileInfo* out = nullptr;
    ASSERT_EQ(VELMCloud_Cache_Entry_Get(c, "/m", &out), 1);

    const struct {
        const char* path;
        int32_t seconds;
        int result;
        guint64 stored;
    } cases[] = {
        {"/m", 0, 0, 5},
        {"/missing", 100, 0, 5},
        {"/m", 1700000000, 1, 1700000000ULL},
        {"/m", -1, 1, 0xFFFFFFFFFFFFFFFFULL},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.seconds);
        EXPECT_EQ(VELMCloud_Cache_Entry_SetMTime(c, k.path, k.seconds), k.result);
        EXPECT_EQ(g_file_info_get_attribute_uint64(out, G_FILE_ATTRIBUTE_TIME_MODIFIED), k.stored);
        EXPECT_EQ(g_file_info_get_attribute_uint32(out, G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC), 7u);
    }
}

TEST_F(Cache, CleanSweepsByStampAndKeepsTheMapsConsistent) {
    Add("/", "fresh", true, 1);
    Add("/", "zero", true, 1);
    ASSERT_EQ(VELMCloud_Cache_Entry_Remove(c, "/absent", 1), 1);
    ASSERT_TRUE(SetCacheEntryStampForTest(c, "/zero", 0));

    // Now: only the entry with stamp 0 goes.
    ASSERT_EQ(VELMCloud_Cache_Entry_Clean(c), 1);
    EXPECT_FALSE(Has("/zero"));
    EXPECT_TRUE(Has("/fresh"));
    EXPECT_EQ(CacheListHasChildForTest(c, "/", "fresh"), 1);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(c, "/", "fresh"), 1);
    EXPECT_EQ(GetCacheCountsForTest(c).absent, 1u);

    // Eight hours later: still there (the limit is strictly greater).
    SetCacheClockOffsetForTest(28800 * kSecond - 2 * kSecond);
    ASSERT_EQ(VELMCloud_Cache_Entry_Clean(c), 1);
    EXPECT_TRUE(Has("/fresh"));
    EXPECT_EQ(CacheListHasChildForTest(c, "/", "fresh"), 1);

    // Beyond eight hours every map is swept.
    SetCacheClockOffsetForTest(28800 * kSecond + 2 * kSecond);
    ASSERT_EQ(VELMCloud_Cache_Entry_Clean(c), 1);
    const CacheCounts n = GetCacheCountsForTest(c);
    EXPECT_EQ(n.entries, 0u);
    EXPECT_EQ(n.listings, 0u);
    EXPECT_EQ(n.displayNames, 0u);
    EXPECT_EQ(n.absent, 0u);
}

TEST_F(Cache, LockNestsWithTheCallsAndExcludesOtherThreads) {
    VELMCloud_Cache_Lock(&c);
    VELMCloud_Cache_Lock(&c);
    VELMCloud_Cache_List_Remove(c, "/");
    Add("/", "a");
    Add("/a", "b");
    EXPECT_EQ(VELMCloud_Cache_Entry_Remove(c, "/a", 0), 1);
    VELMCloud_Cache_Unlock(&c);

    // Another thread waits for the last release and then sees the whole change.
    int seen = -1;
    std::thread other([&] {
        GFileInfo* out = nullptr;
        seen = VELMCloud_Cache_Entry_Get(c, "/a/b", &out);
    });
    Add("/a", "b", false);
    VELMCloud_Cache_Unlock(&c);
    other.join();
    EXPECT_EQ(seen, 1);
}

TEST(CacheNull, EveryCallWithoutACacheAnswersZero) {
    GFileInfo* info = Info("a", "a");
    GFileInfo* out = info;
    EXPECT_EQ(VELMCloud_Cache_Init(nullptr), 0);
    EXPECT_EQ(VELMCloud_Cache_CassLess_Init(nullptr), 0);
    VELMCloud_Cache* none = nullptr;
    VELMCloud_Cache_Lock(&none);
    VELMCloud_Cache_Unlock(&none);
    VELMCloud_Cache_Lock(nullptr);
    VELMCloud_Cache_Destroy(&none);
    VELMCloud_Cache_Destroy(nullptr);
    EXPECT_EQ(VELMCloud_Cache_Entry_Get(nullptr, "/a", &out), 0);
    EXPECT_EQ(out, info);
    EXPECT_EQ(VELMCloud_Cache_Entry_Add(nullptr, "/", info), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_Remove(nullptr, "/a", 1), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_SetMTime(nullptr, "/a", 5), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(nullptr, "/a"), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_Clean(nullptr), 0);
    EXPECT_EQ(VELMCloud_Cache_List_Add(nullptr, "/", 1, info), 0);
    EXPECT_EQ(VELMCloud_Cache_List_Remove(nullptr, "/"), 0);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(nullptr, "/", "a"), 0);

    // NULL texts on a real cache count the same way.
    VELMCloud_Cache* c = nullptr;
    ASSERT_EQ(VELMCloud_Cache_Init(&c), 1);
    EXPECT_EQ(VELMCloud_Cache_Entry_Get(c, nullptr, &out), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_Add(c, nullptr, info), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_Remove(c, nullptr, 1), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(c, nullptr), 0);
    EXPECT_EQ(VELMCloud_Cache_List_Remove(c, nullptr), 0);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(c, "/", nullptr), 0);
    VELMCloud_Cache_Destroy(&c);
    g_object_unref(info);
}

}  // namespace
