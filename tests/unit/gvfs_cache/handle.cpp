// The open-file handle and its read buffer, the GFileInfo filler, the hidden-name test and the
// root access time of the backend bridge.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_gvfs.h"

namespace {

const int64_t k16MiB = 16777216;

// A handle without a connection (no cloud object) for the file at path.
VELMCloud_FileHandle* NewHandle(const char* path = "/f.bin") {
    return VELMCloud_Cloud_Handle_New(nullptr, path, nullptr);
}

TEST(ReadBuffer, FillHandsOutWhatResetDeclaredThenAsksForARefill) {
    VELMCloud_FileHandle* h = NewHandle();
    ASSERT_NE(h, nullptr);
    char* buf = VELMCloud_FileHandle_Buf_Get(h);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_GetBufSize(h), k16MiB);
    // Zero-filled at allocation.
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[k16MiB - 1], 0);

    std::vector<char> out(128, 'x');
    char* dst = out.data();
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, &dst, 60), 0u);  // fresh: nothing to hand out

    for (int i = 0; i < 100; ++i) {
        buf[i] = static_cast<char>(i);
    }
    VELMCloud_FileHandle_Buf_Reset(h, 100);
    const struct {
        uint64_t want;
        uint64_t got;
        int first;  // value of the first byte copied
    } steps[] = {{60, 60, 0}, {60, 40, 60}, {60, 0, -1}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.got);
        memset(out.data(), 'x', out.size());
        EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, &dst, s.want), s.got);
        if (s.got > 0) {
            EXPECT_EQ(out[0], static_cast<char>(s.first));
            EXPECT_EQ(out[s.got - 1], static_cast<char>(s.first + s.got - 1));
            EXPECT_EQ(out[s.got], 'x');  // nothing beyond the count
        }
    }
    // A refill starts again from the beginning of the buffer.
    VELMCloud_FileHandle_Buf_Reset(h, 10);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, &dst, 4), 4u);
    EXPECT_EQ(out[0], 0);

    // No destination: nothing copied, nothing consumed.
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, nullptr, 4), 0u);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, &dst, 4), 4u);
    EXPECT_EQ(out[0], 4);
    VELMCloud_Cloud_Handle_Free(h, nullptr);
}

TEST(ReadBuffer, SizeFieldNeverExceedsTheAllocation) {
    VELMCloud_FileHandle* h = NewHandle();
    ASSERT_NE(h, nullptr);
    char* const buf = VELMCloud_FileHandle_Buf_Get(h);
    const struct {
        int64_t set;
        int64_t reported;
    } cases[] = {{4096, 4096}, {k16MiB, k16MiB}, {k16MiB + 1, k16MiB}, {INT64_MAX, k16MiB}};
    for (const auto& k : cases) {
        VELMCloud_FileHandle_Buf_SetBufSize(h, k.set);
        EXPECT_EQ(VELMCloud_FileHandle_Buf_GetBufSize(h), k.reported) << k.set;
        EXPECT_EQ(VELMCloud_FileHandle_Buf_Get(h), buf);  // the allocation stays
    }
    // A fill declared beyond the allocation hands out no more than the allocation holds.
    VELMCloud_FileHandle_Buf_Reset(h, static_cast<uint64_t>(k16MiB) * 2);
    std::vector<char> out(static_cast<size_t>(k16MiB));
    char* dst = out.data();
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, &dst, static_cast<uint64_t>(k16MiB) * 2), static_cast<uint64_t>(k16MiB));
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, &dst, 1), 0u);

    // Init again keeps the buffer and restores the size; Free drops it, Init makes a new one.
    VELMCloud_FileHandle_Buf_SetBufSize(h, 4096);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Init(h), 1);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Get(h), buf);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_GetBufSize(h), k16MiB);
    VELMCloud_FileHandle_Buf_Free(h);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Get(h), nullptr);
    VELMCloud_FileHandle_Buf_Reset(h, 10);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, &dst, 5), 0u);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Init(h), 1);
    EXPECT_NE(VELMCloud_FileHandle_Buf_Get(h), nullptr);
    VELMCloud_Cloud_Handle_Free(h, nullptr);
}

TEST(ReadBuffer, HandleWithoutPathHasNoBufferAndNullHandlesAreHarmless) {
    GFileInfo* record = g_file_info_new();
    g_file_info_set_size(record, 42);
    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(nullptr, nullptr, record);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Get(h), nullptr);
    VELMCloud_FileHandle_Buf_Reset(h, 100);
    std::vector<char> out(16);
    char* dst = out.data();
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(h, &dst, 8), 0u);
    // The handle keeps its own copy of the record, with the start values of a new handle.
    ASSERT_NE(h->record, nullptr);
    EXPECT_NE(h->record, record);
    EXPECT_EQ(g_file_info_get_size(h->record), 42);
    EXPECT_EQ(h->cloud, nullptr);
    EXPECT_EQ(h->readOffset, 0);
    EXPECT_EQ(h->reserved, -1);
    EXPECT_TRUE(h->downloadUrl.empty());
    g_object_unref(record);
    VELMCloud_Cloud_Handle_Free(h, nullptr);

    EXPECT_EQ(VELMCloud_FileHandle_Buf_Init(nullptr), 0);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Get(nullptr), nullptr);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_Fill(nullptr, &dst, 8), 0u);
    EXPECT_EQ(VELMCloud_FileHandle_Buf_GetBufSize(nullptr), k16MiB);
    VELMCloud_FileHandle_Buf_Reset(nullptr, 1);
    VELMCloud_FileHandle_Buf_SetBufSize(nullptr, 1);
    VELMCloud_FileHandle_Buf_Free(nullptr);
    VELMCloud_Cloud_Handle_Free(nullptr, nullptr);
}

TEST(ReadBuffer, FreeDropsTheFilesCacheEntryOnlyWithACache) {
    VELMCloud_Cache* cache = nullptr;
    ASSERT_EQ(VELMCloud_Cache_Init(&cache), 1);
    GFileInfo* info = g_file_info_new();
    g_file_info_set_name(info, "f.bin");
    g_file_info_set_display_name(info, "f.bin");
    ASSERT_EQ(VELMCloud_Cache_Entry_Add(cache, "/d", info), 1);
    ASSERT_EQ(VELMCloud_Cache_Entry_Add(cache, "/", info), 1);
    GFileInfo* out = nullptr;

    VELMCloud_Cloud_Handle_Free(NewHandle("/d/f.bin"), nullptr);
    EXPECT_EQ(VELMCloud_Cache_Entry_Get(cache, "/d/f.bin", &out), 1);
    VELMCloud_Cloud_Handle_Free(NewHandle("/d/f.bin"), cache);
    EXPECT_EQ(VELMCloud_Cache_Entry_Get(cache, "/d/f.bin", &out), 0);
    EXPECT_EQ(VELMCloud_Cache_Entry_None_Get(cache, "/d/f.bin"), 0);  // dropped, not marked absent
    EXPECT_EQ(VELMCloud_Cache_Entry_Get(cache, "/f.bin", &out), 1);
    // A handle without a path leaves the cache alone.
    VELMCloud_Cloud_Handle_Free(VELMCloud_Cloud_Handle_New(nullptr, nullptr, nullptr), cache);
    EXPECT_EQ(VELMCloud_Cache_Entry_Get(cache, "/f.bin", &out), 1);
    g_object_unref(info);
    VELMCloud_Cache_Destroy(&cache);
}

// Every attribute a record carries, as "namespace::name".
std::set<std::string> Attributes(GFileInfo* info) {
    std::set<std::string> out;
    char** names = g_file_info_list_attributes(info, nullptr);
    for (char** n = names; n && *n; ++n) {
        out.insert(*n);
    }
    g_strfreev(names);
    return out;
}

TEST(FileRecords, SetGFileInfoWritesExactlyTheBridgeAttributes) {
    const struct timeval mtime = {-1, 250000}, atime = {1700000001, 1}, ctime = {1700000002, 2},
                         crtime = {1700000003, 3};
    const std::set<std::string> always = {
        "standard::type",     "standard::size",      "time::modified",    "time::modified-usec",
        "time::access",       "time::access-usec",   "time::changed",     "time::changed-usec",
        "time::created",      "time::created-usec",  "access::can-read",  "access::can-write",
        "access::can-delete", "access::can-execute", "access::can-trash", "access::can-rename"};
    const struct {
        const char* id;
        bool folder;
        const char* display;
        const char* name;
        const char* description;
    } cases[] = {
        {"files/123", false, "Plan (Velm)", "Plan", "{\"downloadUrl\":\"\"}"},
        {nullptr, true, nullptr, nullptr, nullptr},
        {"/Docs/a.txt", false, "a.txt", "a.txt", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id ? k.id : "(no id)");
        GFileInfo* info = g_file_info_new();
        SetGFileInfo(&info, k.id, k.folder, k.display, k.name, 4096, mtime, atime, ctime, crtime, k.description);
        std::set<std::string> want = always;
        if (k.id) want.insert("id::file");
        if (k.name) want.insert("standard::name");
        if (k.display) want.insert("standard::display-name");
        if (k.description) want.insert("standard::description");
        EXPECT_EQ(Attributes(info), want);

        EXPECT_EQ(g_file_info_get_file_type(info), k.folder ? G_FILE_TYPE_DIRECTORY : G_FILE_TYPE_REGULAR);
        EXPECT_EQ(g_file_info_get_size(info), 4096);
        if (k.id) {
            EXPECT_STREQ(g_file_info_get_attribute_string(info, "id::file"), k.id);
        }
        if (k.name) {
            EXPECT_STREQ(g_file_info_get_name(info), k.name);
        }
        if (k.display) {
            EXPECT_STREQ(g_file_info_get_display_name(info), k.display);
        }
        if (k.description) {
            EXPECT_STREQ(g_file_info_get_attribute_string(info, "standard::description"), k.description);
        }
        EXPECT_EQ(g_file_info_get_attribute_uint64(info, "time::modified"), 0xFFFFFFFFFFFFFFFFULL);
        EXPECT_EQ(g_file_info_get_attribute_uint32(info, "time::modified-usec"), 250000u);
        EXPECT_EQ(g_file_info_get_attribute_uint64(info, "time::access"), 1700000001u);
        EXPECT_EQ(g_file_info_get_attribute_uint32(info, "time::access-usec"), 1u);
        EXPECT_EQ(g_file_info_get_attribute_uint64(info, "time::changed"), 1700000002u);
        EXPECT_EQ(g_file_info_get_attribute_uint64(info, "time::created"), 1700000003u);
        EXPECT_EQ(g_file_info_get_attribute_uint32(info, "time::created-usec"), 3u);
        for (const char* flag : {"access::can-read", "access::can-write", "access::can-delete", "access::can-execute",
                                 "access::can-trash", "access::can-rename"}) {
            EXPECT_TRUE(g_file_info_get_attribute_boolean(info, flag)) << flag;
        }
        g_object_unref(info);
    }
    // Dates after 2038 keep their value.
    GFileInfo* info = g_file_info_new();
    const struct timeval late = {4102444800LL, 0};  // 2100-01-01
    SetGFileInfo(&info, nullptr, false, nullptr, nullptr, 0, late, late, late, late, nullptr);
    EXPECT_EQ(g_file_info_get_attribute_uint64(info, "time::modified"), 4102444800ULL);
    g_object_unref(info);
    SetGFileInfo(nullptr, nullptr, false, nullptr, nullptr, 0, late, late, late, late, nullptr);
    GFileInfo* none = nullptr;
    SetGFileInfo(&none, nullptr, false, nullptr, nullptr, 0, late, late, late, late, nullptr);
}

TEST(FileRecords, HiddenNames) {
    const std::string longName(256, 'n');
    const std::string longPath = "/" + std::string(4100, 'p');
    const struct {
        const char* path;
        const char* name;
        int hidden;
    } cases[] = {
        {"/", "report.txt", 0},
        {"/", ".VelmoraWorkingDirectory", 1},
        {"/", "\"", 1},
        {"/", "'", 1},
        {"/", "a/b", 1},
        {"/", longName.c_str(), 1},
        {longPath.c_str(), "a", 1},
        {nullptr, "a", 0},
        {"/", nullptr, 0},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(VELMCloud_IsHiddenFolder(k.path, k.name), k.hidden) << (k.name ? k.name : "(null)");
    }
}

TEST(RootAccessTime, InitSetsNowAndUpdateRenewsIt) {
    RootAtime root;
    root.atime = 0;
    const int32_t before = static_cast<int32_t>(time(nullptr));
    InitRootAtime(&root);
    const int32_t first = GetRootAtime(&root);
    EXPECT_GE(first, before);
    EXPECT_LE(first, static_cast<int32_t>(time(nullptr)));
    root.atime = 1;
    UpdateRootAtime(&root);
    EXPECT_GE(GetRootAtime(&root), before);
    DestroyRootAtime(&root);

    InitRootAtime(nullptr);
    UpdateRootAtime(nullptr);
    EXPECT_EQ(GetRootAtime(nullptr), 0);
    DestroyRootAtime(nullptr);
}

}  // namespace
