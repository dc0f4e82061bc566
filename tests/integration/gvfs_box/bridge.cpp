// The Box calls of the GVFS bridge against the Box fake over HTTPS, with a live record of the
// connection in the acting user's store: listings by root, cached and looked-up IDs (with the
// renewed attempt on a stale ID), the item rules with owner names, the replacing move, and
// reads through an open-file handle.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fixtures/gvfs_bridge.h"
#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_gvfs_box.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"

namespace {

using velmtest::Cache;
using velmtest::CountLines;
using velmtest::IdOf;
using velmtest::Listed;
using velmtest::Parse;
using velmtest::SzEncipher;

constexpr const char* kServerID = "box://tester@example.com";
constexpr const char* kAccount = "77";  // the fake's own user
constexpr int kUntouched = -77;
constexpr long long kNow = 1714582800;  // 2024-05-01T10:00:00-07:00, the fake's dates
int gContext = 1;                       // any non-NULL context pointer

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

class BoxBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!velmtest::Isolated()) return;
        VELMCloud::Cloud::InitCurlGlobal();
        server_ = new velmtest::ScriptedHttpServer();
        velmtest::ScriptedHttpServer::Options o;
        o.https = true;
        o.port = 443;
        o.cert = velmtest::MakeCert("api.box.com", {"api.box.com", "upload.box.com", "dl.boxcloud.com"}, false);
        o.providers = {"box"};
        ASSERT_TRUE(server_->Start(o));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->Reset());
        mark_ = 0;
        VELMVFS::Utils::SetSleepScaleForTest(0);
        LiveRecord();
    }

    // Root's (uid 0) live record of the connection, with a token valid for an hour.
    static void LiveRecord() {
        Json::Value r(Json::objectValue);
        r["protocol"] = "box";
        r["alias"] = "box";
        r["email"] = "tester@example.com";
        r["access_token"] = "box-access-1";
        r["refresh_token"] = "box-refresh-1";
        r["expire_time"] = std::to_string(time(nullptr) + 3600);
        r["client_id"] = "0123456789abcdefghijklmnopqrstuv";
        r["account_info"] = std::string("{\"id\":\"") + kAccount + "\"}";
        ASSERT_TRUE(velmtest::RootLiveRecord(kServerID, r));
    }

    static void Seed(const std::string& itemsJson) {
        Json::Value body(Json::objectValue);
        body["op"] = "seed";
        body["items"] = Parse(itemsJson);
        server_->ProviderControl("box", body);
    }
    static Json::Value Dump() { return server_->ProviderControl("box", Parse(R"({"op": "dump"})"))["items"]; }
    // Requests since the last Mark() (the server's Reset would also empty the fake's tree).
    static Json::Value Requests() {
        const Json::Value all = server_->Requests();
        Json::Value out(Json::arrayValue);
        for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(mark_); i < all.size(); ++i)
            out.append(all[i]);
        return out;
    }
    static void Mark() { mark_ = server_->Requests().size(); }
    static std::vector<std::string> Paths() {
        std::vector<std::string> out;
        for (const Json::Value& r : Requests())
            out.push_back(r["method"].asString() + " " + r["path"].asString());
        return out;
    }
    // Answers the next listing of a folder with these entries.
    static void ScriptListing(const std::string& folderNumber, const std::string& entriesJson) {
        Json::Value rule(Json::objectValue);
        rule["method"] = "GET";
        rule["path"] = "/2.0/folders/" + folderNumber + "/items";
        rule["json"] = Parse(R"({"total_count": 0, "offset": 0, "limit": 1000, "entries": )" + entriesJson + "}");
        Json::Value entries = rule["json"]["entries"];
        rule["json"]["total_count"] = entries.size();
        ASSERT_TRUE(server_->Script(rule));
    }

    static velmtest::ScriptedHttpServer* server_;
    static size_t mark_;
};
velmtest::ScriptedHttpServer* BoxBridge::server_ = nullptr;
size_t BoxBridge::mark_ = 0;

TEST_F(BoxBridge, ListingByRootCachedAndLookedUpIDs) {
    Seed(R"([{"id": "12", "type": "folder", "name": "Docs", "parent": "0"},
             {"id": "13", "type": "file", "name": "a.txt", "parent": "0", "content_b64": "aGVsbG8="},
             {"id": "14", "type": "folder", "name": "Sub", "parent": "12"},
             {"id": "15", "type": "file", "name": "deep.bin", "parent": "14", "content_b64": "AAEC"},
             {"id": "16", "type": "file", "name": ".VelmoraWorkingDirectory", "parent": "0"}])");
    Cache cache;
    // A stale child of the root from an earlier listing.
    cache.Put("/", "old.txt", "files/1", false);
    ASSERT_EQ(VELMCloud_Cache_List_Add(cache.c, "/", 0, cache.Get("/old.txt")), 1);

    Listed got;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/", nullptr, &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(err, kUntouched);
    std::sort(got.names.begin(), got.names.end());
    EXPECT_EQ(got.names, (std::vector<std::string>{"Docs", "a.txt"}));
    EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /2.0/folders/0/items"}));
    EXPECT_EQ(cache.Get("/old.txt"), nullptr);
    GFileInfo* a = cache.Get("/a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(IdOf(a), "files/13");
    EXPECT_EQ(g_file_info_get_file_type(a), G_FILE_TYPE_REGULAR);
    EXPECT_EQ(g_file_info_get_size(a), 5);
    for (const char* t : {"time::modified", "time::access", "time::changed", "time::created"}) {
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(a, t), kNow) << t;
    }
    EXPECT_FALSE(g_file_info_has_attribute(a, "standard::description"));
    GFileInfo* docs = cache.Get("/Docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(IdOf(docs), "folders/12");
    EXPECT_EQ(g_file_info_get_file_type(docs), G_FILE_TYPE_DIRECTORY);
    EXPECT_EQ(g_file_info_get_size(docs), 0);  // Box gives folders a size; records do not

    // A cached folder record gives its ID: one listing request, no look-up.
    Mark();
    ASSERT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/Docs", "Docs", nullptr, nullptr, &err), 1);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /2.0/folders/12/items"}));
    EXPECT_EQ(IdOf(cache.Get("/Docs/Sub")), "folders/14");

    // An uncached folder is found on the server component by component, then listed.
    Cache fresh;
    Mark();
    ASSERT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, fresh.c, "/docs/SUB", nullptr, nullptr, nullptr, &err), 1);
    const std::vector<std::string> paths = Paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), "GET /2.0/folders/14/items");
    EXPECT_EQ(IdOf(fresh.Get("/docs/SUB/deep.bin")), "files/15");

    // A cached path that is no folder is refused before any request.
    Mark();
    EXPECT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/a.txt", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_DIRECTORY);
    EXPECT_TRUE(Paths().empty());
    EXPECT_GE(CountLines("The file is not a directory /a.txt"), 1u);

    // Missing arguments and an unknown connection leave the error alone.
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_Box_List(kAccount, nullptr, cache.c, "/", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, nullptr, "/", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, nullptr, nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(
        VELMCloud_Cloud_Box_List(kAccount, "box://nobody@example.com", cache.c, "/", nullptr, nullptr, nullptr, &err),
        0);
    EXPECT_EQ(err, kUntouched);
    EXPECT_TRUE(Paths().empty());
    EXPECT_GE(CountLines("Failed to create cloud"), 1u);
    EXPECT_NE(cache.Get("/Docs"), nullptr);  // failures leave the cache as it was
}

TEST_F(BoxBridge, StaleIDIsLookedUpOnceMore) {
    Seed(R"([{"id": "12", "type": "folder", "name": "Docs", "parent": "0"},
             {"id": "13", "type": "file", "name": "in.txt", "parent": "12"}])");
    Cache cache;
    cache.Put("/", "Docs", "folders/999", true);
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/Docs", nullptr, nullptr, nullptr, &err), 1);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(IdOf(cache.Get("/Docs/in.txt")), "files/13");
    const std::vector<std::string> paths = Paths();
    ASSERT_GE(paths.size(), 3u);
    EXPECT_EQ(paths.front(), "GET /2.0/folders/999/items");
    EXPECT_EQ(paths.back(), "GET /2.0/folders/12/items");

    // The folder is gone from the server too: the look-up fails with not found.
    cache.Put("/", "Gone", "folders/998", true);
    EXPECT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/Gone", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_GE(CountLines("Failed to find the path, /Gone, 1"), 1u);

    // Found again but listed in vain: the second failure is the listing's.
    Mark();
    ASSERT_TRUE(server_->Script(Parse(R"([{"method": "GET", "path": "/2.0/folders/999/items", "status": 404,
        "json": {"type": "error", "status": 404, "code": "not_found"}},
        {"method": "GET", "path": "/2.0/folders/12/items", "status": 404,
        "json": {"type": "error", "status": 404, "code": "not_found"}}])")));
    err = kUntouched;
    cache.Put("/Docs", "in.txt", "files/13", false);
    EXPECT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/Docs", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_GE(CountLines("Failed to list folder /Docs err: "), 1u);
    EXPECT_NE(cache.Get("/Docs/in.txt"), nullptr);  // a failed listing keeps the cached children
}

TEST_F(BoxBridge, ItemRules) {
    ScriptListing("0", R"([
      {"type": "web_link", "id": "1", "name": "a link"},
      {"type": "folder", "id": "2", "name": "Reports", "parent": null, "owned_by": {"id": "99", "name": "Ann Lee"}},
      {"type": "folder", "id": "3", "name": "Plans - Ann Lee", "parent": null,
       "owned_by": {"id": "99", "name": "Ann Lee"}},
      {"type": "folder", "id": "4", "name": "Mine", "parent": null, "owned_by": {"id": "77", "name": "Velm Tester"}},
      {"type": "folder", "id": "5", "name": "Nested", "parent": {"id": "0"}, "owned_by": {"id": "99", "name": "Ann Lee"}},
      {"type": "folder", "id": "6", "name": "Orphan", "parent": null},
      {"type": "folder", "id": "7", "name": "Half", "parent": null, "owned_by": {"name": "Ann Lee"}},
      {"type": "file", "name": "no id"},
      {"type": "file", "id": 8, "name": "numeric id"},
      null,
      {"type": "file", "id": "9", "name": "data.bin", "size": 42, "modified_at": "2024-05-01T10:00:00.5Z",
       "created_at": "2024-04-01T10:00:00Z"},
      {"type": "file", "id": "10", "name": "badtimes", "size": "12", "modified_at": "soon", "created_at": 5},
      {"type": "file", "id": "11", "name": "nocreated", "modified_at": "2024-05-01T10:00:00Z"},
      {"type": 3, "id": "12", "name": "oddtype"}
    ])");
    Cache cache;
    Listed got;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/", nullptr, &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(got.names, (std::vector<std::string>{"Reports - Ann Lee", "Plans - Ann Lee", "Mine", "Nested", "data.bin",
                                                   "badtimes", "nocreated", "oddtype"}));
    struct Row {
        const char* path;
        const char* id;
        const char* display;
        GFileType type;
        long long size, mtime, atime, ctime;
        unsigned musec;
        int displayRecorded;
    } rows[] = {
        {"/Reports - Ann Lee", "folders/2", "Reports", G_FILE_TYPE_DIRECTORY, 0, 0, 0, 0, 0, 1},
        {"/Plans - Ann Lee", "folders/3", "Plans - Ann Lee", G_FILE_TYPE_DIRECTORY, 0, 0, 0, 0, 0, 0},
        {"/Mine", "folders/4", "Mine", G_FILE_TYPE_DIRECTORY, 0, 0, 0, 0, 0, 0},
        {"/Nested", "folders/5", "Nested", G_FILE_TYPE_DIRECTORY, 0, 0, 0, 0, 0, 0},
        {"/data.bin", "files/9", "data.bin", G_FILE_TYPE_REGULAR, 42, 1714557600, 1714557600, 1711965600, 500000, 0},
        {"/badtimes", "files/10", "badtimes", G_FILE_TYPE_REGULAR, 0, 0, 0, 0, 0, 0},
        {"/nocreated", "files/11", "nocreated", G_FILE_TYPE_REGULAR, 0, 1714557600, 1714557600, 0, 0, 0},
        {"/oddtype", "files/12", "oddtype", G_FILE_TYPE_REGULAR, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        GFileInfo* info = cache.Get(r.path);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(IdOf(info), r.id);
        EXPECT_STREQ(g_file_info_get_display_name(info), r.display);
        EXPECT_EQ(g_file_info_get_file_type(info), r.type);
        EXPECT_EQ(g_file_info_get_size(info), r.size);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::modified"), r.mtime);
        EXPECT_EQ(g_file_info_get_attribute_uint32(info, "time::modified-usec"), r.musec);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::access"), r.atime);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::changed"), r.ctime);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::created"), r.ctime);
        EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(cache.c, "/", r.display), r.displayRecorded);
    }
    for (const char* gone : {"/a link", "/Orphan", "/Half", "/no id", "/numeric id"}) {
        EXPECT_EQ(cache.Get(gone), nullptr) << gone;
    }
    EXPECT_GE(CountLines("No owned_by", 2), 2u);
    EXPECT_GE(CountLines("No ID", 2), 2u);

    // Without the account's user ID nothing is listed, and the old children are gone.
    ScriptListing("0", R"([{"type": "file", "id": "9", "name": "data.bin"}])");
    got.names.clear();
    ASSERT_EQ(VELMCloud_Cloud_Box_List(nullptr, kServerID, cache.c, "/", nullptr, &Listed::Collect, &got, &err), 1);
    EXPECT_TRUE(got.names.empty());
    EXPECT_EQ(cache.Get("/data.bin"), nullptr);
    EXPECT_EQ(cache.Get("/Mine"), nullptr);
}

TEST_F(BoxBridge, MoveReplacesFilesButNotFolders) {
    Seed(R"([{"id": "20", "type": "folder", "name": "A", "parent": "0"},
             {"id": "21", "type": "folder", "name": "B", "parent": "0"},
             {"id": "22", "type": "file", "name": "x.txt", "parent": "20", "content_b64": "bmV3"},
             {"id": "23", "type": "file", "name": "x.txt", "parent": "21", "content_b64": "b2xk"},
             {"id": "24", "type": "file", "name": "y", "parent": "20"},
             {"id": "25", "type": "folder", "name": "y", "parent": "21"},
             {"id": "26", "type": "file", "name": "z.txt", "parent": "20"}])");
    int err = kUntouched;
    // A file of the same name gives way.
    ASSERT_EQ(VELMCloud_Cloud_Box_Move(kServerID, &gContext, "files/22", "folders/21", "/B/x.txt", &err), 1);
    EXPECT_EQ(err, kUntouched);
    Json::Value items = Dump();
    EXPECT_FALSE(items.isMember("23"));
    EXPECT_EQ(items["22"]["parent"]["id"].asString(), "21");
    EXPECT_EQ(items["22"]["content_b64"].asString(), "bmV3");

    // A folder of the same name stays, and so does the item.
    EXPECT_EQ(VELMCloud_Cloud_Box_Move(kServerID, &gContext, "files/24", "folders/21", "/B/y", &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_IS_DIRECTORY);
    items = Dump();
    EXPECT_EQ(items["24"]["parent"]["id"].asString(), "20");
    EXPECT_TRUE(items.isMember("25"));

    // The root folder is the empty ID.
    err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Box_Move(kServerID, &gContext, "files/26", "", "/z.txt", &err), 1);
    EXPECT_EQ(Dump()["26"]["parent"]["id"].asString(), "0");

    // An item that is not there.
    EXPECT_EQ(VELMCloud_Cloud_Box_Move(kServerID, &gContext, "files/999", "folders/21", "/B/q", &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_GE(CountLines("Failed to move a file form files/999 to folders/21, err: "), 1u);

    // Missing arguments build no cloud object and leave the error alone.
    Mark();
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_Box_Move(kServerID, nullptr, "files/22", "folders/20", "/A/x.txt", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Box_Move(kServerID, &gContext, nullptr, "folders/20", "/A/x.txt", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Box_Move(kServerID, &gContext, "files/22", nullptr, "/A/x.txt", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Box_Move(nullptr, &gContext, "files/22", "folders/20", "/A/x.txt", &err), 0);
    EXPECT_EQ(err, kUntouched);
    EXPECT_TRUE(Paths().empty());
}

TEST_F(BoxBridge, ReadsThroughTheHandleBuffer) {
    const std::string bytes = RandomBytes(3000, 7);
    Seed(R"([{"id": "30", "type": "file", "name": "blob.bin", "parent": "0", "content_b64": ")" +
         velmtest::Base64Encode(bytes) + R"("}])");
    Cache cache;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/", nullptr, nullptr, nullptr, &err), 1);
    GFileInfo* record = cache.Get("/blob.bin");
    ASSERT_NE(record, nullptr);

    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(kServerID, "/blob.bin", record);
    ASSERT_NE(h, nullptr);
    VELMCloud_FileHandle_Buf_SetBufSize(h, 1024);
    // The reader's cycle: fill from the buffer, refill by a download when it runs dry.
    std::string read;
    char out[700];
    for (int guard = 0; guard < 100; ++guard) {
        char* dst = out;
        const uint64_t n = VELMCloud_FileHandle_Buf_Fill(h, &dst, sizeof(out));
        if (n > 0) {
            read.append(out, n);
            continue;
        }
        char* buf = VELMCloud_FileHandle_Buf_Get(h);
        const int64_t got =
            VELMCloud_Cloud_Box_Download(h, &gContext, &gContext, &buf, VELMCloud_FileHandle_Buf_GetBufSize(h), &err);
        ASSERT_GE(got, 0);
        if (got == 0) break;
        VELMCloud_FileHandle_Buf_Reset(h, got);
    }
    EXPECT_EQ(read.size(), bytes.size());
    EXPECT_TRUE(read == bytes);
    EXPECT_EQ(err, kUntouched);
    unsigned downloads = 0;
    for (const Json::Value& r : Requests()) {
        if (r["path"].asString() != "/2.0/files/30/content") continue;
        EXPECT_EQ(r["headers"]["range"].asString(),
                  "bytes=" + std::to_string(downloads * 1024) + "-" + std::to_string(downloads * 1024 + 1023));
        ++downloads;
    }
    EXPECT_EQ(downloads, 3u);  // the read at the end of the file asks nothing

    // A record that claims more bytes than the file has: the 416 answer is the end.
    Mark();
    GFileInfo* longer = g_file_info_dup(record);
    g_file_info_set_size(longer, 5000);
    VELMCloud_FileHandle* h2 = VELMCloud_Cloud_Handle_New(kServerID, "/blob.bin", longer);
    h2->readOffset = 3000;
    char* buf = VELMCloud_FileHandle_Buf_Get(h2);
    EXPECT_EQ(VELMCloud_Cloud_Box_Download(h2, &gContext, &gContext, &buf, 100, &err), 0);
    EXPECT_EQ(err, kUntouched);
    // One question to the API, answered with the redirect; the 416 comes from the content host.
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_EQ(Requests()[0u]["path"].asString(), "/2.0/files/30/content");
    EXPECT_EQ(Requests()[1u]["host"].asString(), "dl.boxcloud.com");
    EXPECT_EQ(Requests()[1u]["headers"]["range"].asString(), "bytes=3000-3099");

    // The file is gone: a failure with the service's code, the offset unchanged.
    ASSERT_EQ(VELMCloud_Cloud_Delete(kServerID, &gContext, "files/30", &err), 1);
    h2->readOffset = 10;
    EXPECT_EQ(VELMCloud_Cloud_Box_Download(h2, &gContext, &gContext, &buf, 100, &err), -1);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_EQ(h2->readOffset, 10);
    EXPECT_GE(CountLines("Failed to download [https://api.box.com/2.0/files/30/content] to buffer from:10, len:100"),
              1u);
    VELMCloud_Cloud_Handle_Free(h2, nullptr);

    // No file ID, missing pointers, no cloud object.
    err = kUntouched;
    g_file_info_remove_attribute(longer, "id::file");
    VELMCloud_FileHandle* h3 = VELMCloud_Cloud_Handle_New(kServerID, "/blob.bin", longer);
    buf = VELMCloud_FileHandle_Buf_Get(h3);
    EXPECT_EQ(VELMCloud_Cloud_Box_Download(h3, &gContext, &gContext, &buf, 100, &err), -1);
    EXPECT_GE(CountLines("File ID is empty"), 1u);
    EXPECT_EQ(VELMCloud_Cloud_Box_Download(h, nullptr, &gContext, &buf, 100, &err), -1);
    EXPECT_EQ(VELMCloud_Cloud_Box_Download(h, &gContext, nullptr, &buf, 100, &err), -1);
    EXPECT_EQ(VELMCloud_Cloud_Box_Download(nullptr, &gContext, &gContext, &buf, 100, &err), -1);
    VELMCloud_FileHandle* h4 = VELMCloud_Cloud_Handle_New("box://nobody@example.com", "/blob.bin", record);
    EXPECT_EQ(VELMCloud_Cloud_Box_Download(h4, &gContext, &gContext, &buf, 100, &err), -1);
    EXPECT_EQ(err, kUntouched);
    VELMCloud_Cloud_Handle_Free(h4, nullptr);
    VELMCloud_Cloud_Handle_Free(h3, nullptr);
    g_object_unref(longer);
    VELMCloud_Cloud_Handle_Free(h, cache.c);
    EXPECT_EQ(cache.Get("/blob.bin"), nullptr);
}

// The name a shared folder gets with its owner's name obeys the same rules as every listed
// name: a "/" would make it a path into another folder, and the whole name has at most 255
// bytes.
TEST_F(BoxBridge, OwnerNamesObeyTheNameRules) {
    const std::string long245(245, 'b');
    const std::string long246(246, 'c');
    ScriptListing("0", R"([
      {"type": "folder", "id": "2", "name": "Q3", "parent": null, "owned_by": {"id": "99", "name": "Sales/EMEA"}},
      {"type": "folder", "id": "3", "name": "Q3 - Sales", "parent": {"id": "0"}, "owned_by": {"id": "77"}},
      {"type": "folder", "id": "4", "name": ")" +
                           long245 + R"(", "parent": null, "owned_by": {"id": "99", "name": "Ann Lee"}},
      {"type": "folder", "id": "5", "name": ")" +
                           long246 + R"(", "parent": null, "owned_by": {"id": "99", "name": "Ann Lee"}},
      {"type": "folder", "id": "6", "name": "Fine", "parent": null, "owned_by": {"id": "99", "name": "Ann Lee"}}
    ])");
    Cache cache;
    Listed got;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/", nullptr, &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(got.names, (std::vector<std::string>{"Q3 - Sales", long245 + " - Ann Lee", "Fine - Ann Lee"}));
    EXPECT_EQ(cache.Get("/Q3 - Sales/EMEA"), nullptr);
    EXPECT_EQ(cache.Get("/" + long246 + " - Ann Lee"), nullptr);
    EXPECT_EQ(IdOf(cache.Get("/Q3 - Sales")), "folders/3");
    EXPECT_EQ(IdOf(cache.Get("/" + long245 + " - Ann Lee")), "folders/4");

    // The folder "Q3 - Sales" lists its own children; the shared folder never lands among them.
    ScriptListing("3", R"([{"type": "file", "id": "31", "name": "own.txt", "size": 1}])");
    Listed inner;
    ASSERT_EQ(
        VELMCloud_Cloud_Box_List(kAccount, kServerID, cache.c, "/Q3 - Sales", nullptr, &Listed::Collect, &inner, &err),
        1);
    EXPECT_EQ(inner.names, (std::vector<std::string>{"own.txt"}));
    EXPECT_EQ(cache.Get("/Q3 - Sales/EMEA"), nullptr);
}

}  // namespace
