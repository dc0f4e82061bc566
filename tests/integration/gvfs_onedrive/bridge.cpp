// The OneDrive calls of the GVFS bridge against the Graph fake over HTTPS, with a live record
// of the connection in the acting user's store: the root record, the item rules, listings by
// cached or looked-up IDs (with the renewed attempt on a stale ID), the replacing move, and
// reads through an open-file handle.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/gvfs_bridge.h"
#include "integration/onedrive/common.h"
#include "velmvfs/velmvfs_gvfs_onedrive.h"
#include "velmvfs/velmvfs_server_util.h"

using namespace odtest;

namespace {

using velmtest::Cache;
using velmtest::CountLines;
using velmtest::IdOf;
using velmtest::Listed;
using velmtest::SzEncipher;

constexpr int kUntouched = -77;
constexpr long long kMay = 1714557600;    // 2024-05-01T10:00:00Z
constexpr long long kApril = 1711965600;  // 2024-04-01T10:00:00Z

// Root's (uid 0) live record of the connection; an empty token removes it.
void LiveRecord(const std::string& token) {
    Json::Value r(Json::objectValue);
    r["protocol"] = "onedrive";
    r["alias"] = "od";
    r["email"] = "velmuser1@example.com";
    r["access_token"] = token;
    r["refresh_token"] = "rt-unknown";
    r["expire_time"] = "";
    r["client_id"] = kClientID;
    r["account_info"] = std::string("{\"id\":\"") + kAccountID + "\"}";
    ASSERT_TRUE(velmtest::RootLiveRecord(kServerID, r));
}

class OneDriveBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VELMCloud::Cloud::InitCurlGlobal();
        graph = new Graph();
        ASSERT_TRUE(graph->Start());
    }
    static void TearDownTestSuite() {
        delete graph;
        graph = nullptr;
    }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_TRUE(graph);
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(graph->srv.Reset());
        LiveRecord("at-1");
    }
    static Graph* graph;
};
Graph* OneDriveBridge::graph = nullptr;

TEST_F(OneDriveBridge, RootRecordIsCachedUnderSlashWithAnEmptyName) {
    ASSERT_TRUE(graph->srv.Script(std::string(R"({"method": "GET", "path": "/v1.0/me/drive/root", "json": {
      "id": ")") + kRootID + R"(", "name": "root", "root": {}, "folder": {"childCount": 3}, "size": 50,
      "createdDateTime": "2024-04-01T10:00:00Z", "lastModifiedDateTime": "2024-05-01T10:00:00Z",
      "webUrl": "https://onedrive.example/root"}})"));
    Cache cache;
    Listed got;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_OneDrive_GetRoot(kServerID, cache.c, &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(got.names, std::vector<std::string>{""});
    GFileInfo* root = cache.Get("/");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(IdOf(root), kRootID);
    EXPECT_EQ(g_file_info_get_file_type(root), G_FILE_TYPE_DIRECTORY);
    EXPECT_EQ(g_file_info_get_size(root), 0);
    EXPECT_EQ((long long)g_file_info_get_attribute_uint64(root, "time::modified"), kMay);
    EXPECT_EQ((long long)g_file_info_get_attribute_uint64(root, "time::created"), kApril);
    EXPECT_STREQ(g_file_info_get_attribute_string(root, "standard::description"),
                 VJson::toString(J(R"({"link": "https://onedrive.example/root"})")).c_str());

    // Refused, and not usable.
    ASSERT_TRUE(graph->srv.Script(R"({"method": "GET", "path": "/v1.0/me/drive/root", "json": {"name": "x"}})"));
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_GetRoot(kServerID, cache.c, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, kUntouched);
    EXPECT_GE(CountLines("Failed to parse root", 1), 1u);
    ASSERT_TRUE(graph->srv.Script(R"({"method": "GET", "path": "/v1.0/me/drive/root", "status": 404,
      "json": {"error": {"code": "itemNotFound"}}})"));
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_GetRoot(kServerID, cache.c, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_GE(CountLines("Failed to get root info err: ", 1), 1u);

    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_GetRoot(nullptr, cache.c, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_GetRoot(kServerID, nullptr, nullptr, nullptr, &err), 0);
    LiveRecord("");
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_GetRoot(kServerID, cache.c, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, kUntouched);
}

TEST_F(OneDriveBridge, ItemRules) {
    ASSERT_TRUE(graph->srv.Script(R"({"method": "GET", "path": "/v1.0/me/drive/root/children", "json": {"value": [
      {"id": "F1", "name": "Docs", "folder": {"childCount": 1}, "size": 99, "webUrl": "https://x/F1",
       "lastModifiedDateTime": "2024-05-01T10:00:00Z", "createdDateTime": "2024-04-01T10:00:00Z"},
      {"id": "N1", "name": "Notes", "package": {"type": "oneNote"}, "folder": {"childCount": 0}},
      {"id": "H1", "name": "half", "folder": {}, "size": 8},
      {"id": "T1", "name": "pkgnum", "package": {"type": 5}, "size": "12"},
      {"id": "W1", "name": "nolink", "webUrl": 3, "size": 10, "createdDateTime": 5,
       "lastModifiedDateTime": "2024-05-01T10:00:00.5Z"},
      {"id": 7, "name": "numid"}, null, "text",
      {"id": "P1", "name": "orphan", "parentReference": null, "size": 4}
    ]}})"));
    Cache cache;
    Listed got;
    int err = kUntouched;
    const size_t noID = velmtest::SyslogGrep("No ID").size();
    ASSERT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, cache.c, "/", nullptr, &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(got.names, (std::vector<std::string>{"Docs", "half", "pkgnum", "nolink", ""}));
    EXPECT_GE(CountLines("No ID", noID + 2), noID + 2);

    struct Row {
        const char* path;
        const char* id;
        GFileType type;
        long long size, mtime, ctime;
        unsigned musec;
        const char* link;
    } rows[] = {
        {"/Docs", "F1", G_FILE_TYPE_DIRECTORY, 0, kMay, kApril, 0, R"({"link": "https://x/F1"})"},
        {"/half", "H1", G_FILE_TYPE_REGULAR, 8, 0, 0, 0, R"({"link": null})"},
        {"/pkgnum", "T1", G_FILE_TYPE_REGULAR, 0, 0, 0, 0, R"({"link": null})"},
        {"/nolink", "W1", G_FILE_TYPE_REGULAR, 10, kMay, 0, 500000, R"({"link": null})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        GFileInfo* info = cache.Get(r.path);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(IdOf(info), r.id);
        EXPECT_EQ(g_file_info_get_file_type(info), r.type);
        EXPECT_EQ(g_file_info_get_size(info), r.size);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::modified"), r.mtime);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::access"), r.mtime);
        EXPECT_EQ(g_file_info_get_attribute_uint32(info, "time::modified-usec"), r.musec);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::changed"), r.ctime);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::created"), r.ctime);
        EXPECT_STREQ(g_file_info_get_attribute_string(info, "standard::description"),
                     VJson::toString(J(r.link)).c_str());
        EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(cache.c, "/", g_file_info_get_display_name(info)), 0);
    }
    EXPECT_EQ(cache.Get("/Notes"), nullptr);
    // The listing asked for the root by the empty ID, without a look-up.
    EXPECT_EQ(graph->Requests("/v1.0/me/drive/root/children").size(), 1u);
    EXPECT_EQ(graph->srv.Requests().size(), 1u);

    // Names the folder cannot hold are left out: a "/" (which would make the record another
    // folder's entry), hidden names, more than 255 bytes. 255 bytes are kept.
    const std::string n255(255, 'n');
    Json::Value page(Json::objectValue);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"S1", "a/b"},
        {"S2", "/lead"},
        {"S3", "Docs/"},
        {"D1", ".VelmoraWorkingDirectory"},
        {"L1", std::string(256, 'm')},
        {"L2", n255},
        {"K1", "kept"},
    };
    for (const auto& e : names) {
        Json::Value item(Json::objectValue);
        item["id"] = e.first;
        item["name"] = e.second;
        item["size"] = 1;
        page["value"].append(item);
    }
    Json::Value rule(Json::objectValue);
    rule["method"] = "GET";
    rule["path"] = "/v1.0/me/drive/root/children";
    rule["json"] = page;
    ASSERT_TRUE(graph->srv.Script(rule));
    Cache strict;
    Listed seen;
    ASSERT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, strict.c, "/", nullptr, &Listed::Collect, &seen, &err), 1);
    EXPECT_EQ(seen.names, (std::vector<std::string>{n255, "kept"}));
    for (const char* key : {"/a/b", "/a", "/lead", "/Docs", "/Docs/", "/.VelmoraWorkingDirectory"}) {
        EXPECT_EQ(strict.Get(key), nullptr) << key;
    }
    EXPECT_NE(strict.Get("/kept"), nullptr);
}

TEST_F(OneDriveBridge, FolderIDsFromTheCacheTheServerAndAgainWhenStale) {
    const std::string docs = graph->AddFolder("/Docs");
    graph->AddFile("/Docs/a.txt", "aaa");
    graph->AddFile("/plain.txt", "p");
    Cache cache;
    int err = kUntouched;
    const std::string docsChildren = "/v1.0/me/drive/items/" + docs + "/children";

    struct Step {
        const char* what;
        std::function<void()> prepare;
        size_t rootListings;  // look-ups walk the root's children
        size_t docsListings;
    } steps[] = {
        {"uncached: looked up on the server", [] {}, 1, 1},
        {"cached: no look-up", [] {}, 0, 1},
        {"stale cached ID: one look-up and one more listing", [&] { cache.Put("/", "Docs", "8A1C0FFEE0D1!999", true); },
         1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.prepare();
        const size_t rootBefore = graph->Requests("/v1.0/me/drive/root/children").size();
        const size_t docsBefore = graph->Requests(docsChildren).size();
        Listed got;
        ASSERT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, cache.c, "/Docs", "Docs", &Listed::Collect, &got, &err), 1);
        EXPECT_EQ(got.names, std::vector<std::string>{"a.txt"});
        EXPECT_EQ(IdOf(cache.Get("/Docs/a.txt")), graph->Get("/Docs/a.txt")["item"]["id"].asString());
        EXPECT_EQ(graph->Requests("/v1.0/me/drive/root/children").size() - rootBefore, s.rootListings);
        EXPECT_EQ(graph->Requests(docsChildren).size() - docsBefore, s.docsListings);
        // Keep /Docs cached with its real ID for the next step.
        cache.Put("/", "Docs", docs.c_str(), true);
    }
    EXPECT_EQ(err, kUntouched);

    // A cached path that is no folder, and a path the server does not have.
    cache.Put("/", "plain.txt", "X1", false);
    ASSERT_TRUE(graph->srv.Reset());
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, cache.c, "/plain.txt", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_DIRECTORY);
    EXPECT_EQ(graph->srv.Requests().size(), 0u);
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, cache.c, "/nope", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_GE(CountLines("Failed to find the path, /nope, 1", 1), 1u);
    // A stale ID whose folder is gone: the renewed look-up fails and the cache keeps its children.
    cache.Put("/", "Gone", "8A1C0FFEE0D1!998", true);
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, cache.c, "/Gone", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_NE(cache.Get("/Docs/a.txt"), nullptr);

    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_List(nullptr, cache.c, "/", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, nullptr, "/", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, cache.c, nullptr, nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, kUntouched);
}

TEST_F(OneDriveBridge, MoveReplacesAFileButNeverAFolder) {
    const std::string a = graph->AddFile("/a.txt", "new");
    const std::string b = graph->AddFile("/b.txt", "bee");
    const std::string c = graph->AddFile("/c.txt", "sea");
    const std::string dest = graph->AddFolder("/Dest");
    graph->AddFile("/Dest/a.txt", "old");
    graph->AddFolder("/Dest/b.txt");
    graph->AddFile("/Dest/b.txt/inner", "keep");
    int ctx = 0;

    struct Case {
        const char* what;
        std::string id;
        const char* target;
        int result;
        int err;
    } cases[] = {
        {"no conflict", c, "/Dest/c.txt", 1, kUntouched},
        {"onto a file", a, "/Dest/a.txt", 1, kUntouched},
        {"onto a folder", b, "/Dest/b.txt", 0, G_IO_ERROR_IS_DIRECTORY},
        {"no such item", "8A1C0FFEE0D1!997", "/Dest/x", 0, G_IO_ERROR_NOT_FOUND},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int err = kUntouched;
        EXPECT_EQ(VELMCloud_Cloud_OneDrive_Move(kServerID, &ctx, k.id.c_str(), dest.c_str(), k.target, &err), k.result);
        EXPECT_EQ(err, k.err);
    }
    EXPECT_EQ(graph->Tree(), (std::vector<std::string>{"/Dest/", "/Dest/a.txt", "/Dest/b.txt/", "/Dest/b.txt/inner",
                                                       "/Dest/c.txt", "/b.txt"}));
    EXPECT_EQ(graph->Get("/Dest/a.txt")["item"]["id"].asString(), a);
    EXPECT_EQ(graph->Get("/Dest/a.txt")["content_b64"].asString(), Base64("new"));
    EXPECT_GE(CountLines("Failed to move a file form 8A1C0FFEE0D1!997 to", 1), 1u);

    int err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Move(kServerID, nullptr, b.c_str(), dest.c_str(), "/Dest/b.txt", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Move(kServerID, &ctx, nullptr, dest.c_str(), "/Dest/b.txt", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Move(kServerID, &ctx, b.c_str(), nullptr, "/Dest/b.txt", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Move(nullptr, &ctx, b.c_str(), dest.c_str(), "/Dest/b.txt", &err), 0);
    EXPECT_EQ(err, kUntouched);
    // Without a target path a conflict cannot be resolved: nothing is deleted.
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Move(kServerID, &ctx, b.c_str(), dest.c_str(), nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_EXISTS);
    EXPECT_TRUE(graph->Get("/b.txt")["item"].isObject());

    // A move into the folder the item is in, refused as a taken name: the item found at the
    // target is the moved item itself, and it is never deleted.
    ASSERT_TRUE(graph->srv.Script(std::string(R"({"method": "PATCH", "path": "/v1.0/me/drive/items/)") + b +
                                  R"(", "status": 409, "times": -1, "json": {"error": {"code": "nameAlreadyExists",
                                  "message": "Name already exists"}}})"));
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Move(kServerID, &ctx, b.c_str(), "root", "/b.txt", &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_EXISTS);
    EXPECT_EQ(graph->Get("/b.txt")["content_b64"].asString(), Base64("bee"));
}

TEST_F(OneDriveBridge, ReadsThroughTheHandle) {
    const std::string content = Bytes(200000, 7);
    const std::string id = graph->AddFile("/big.bin", content);
    Cache cache;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_OneDrive_List(kServerID, cache.c, "/", nullptr, nullptr, nullptr, &err), 1);
    GFileInfo* record = cache.Get("/big.bin");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(g_file_info_get_size(record), 200000);

    // The reads go to the item's /content, which redirects to the pre-authenticated download
    // address; the range travels with the redirect, the token does not.
    graph->Forget();
    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(kServerID, "/big.bin", record);
    ASSERT_NE(h, nullptr);
    int r1 = 0, r2 = 0;
    std::string read;
    std::vector<char> chunk(65536);
    for (int i = 0; i < 10; ++i) {
        char* dst = chunk.data();
        const int64_t n = VELMCloud_Cloud_OneDrive_Download(h, &r1, &r2, &dst, chunk.size(), &err);
        ASSERT_GE(n, 0) << "read " << i;
        if (n == 0) break;
        read.append(chunk.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(err, kUntouched);
    EXPECT_TRUE(read == content) << read.size();
    EXPECT_EQ(h->downloadUrl, "https://graph.microsoft.com/v1.0/me/drive/items/" + id + "/content");
    const auto asks = graph->Requests("/v1.0/me/drive/items/" + id + "/content", "GET");
    const auto downloads = graph->Requests("/download/", "GET");
    ASSERT_EQ(asks.size(), 4u);
    ASSERT_EQ(downloads.size(), 4u);
    for (const Json::Value& r : asks) {
        EXPECT_EQ(r["headers"]["authorization"].asString(), "Bearer at-1");
    }
    for (size_t i = 0; i < downloads.size(); ++i) {
        EXPECT_EQ(downloads[i]["host"].asString(), "my.microsoftpersonalcontent.com");
        EXPECT_FALSE(downloads[i]["headers"].isMember("authorization"));
        EXPECT_EQ(downloads[i]["headers"]["range"].asString(),
                  "bytes=" + std::to_string(i * 65536) + "-" + std::to_string(i * 65536 + 65535));
    }

    // At the end: 0 without a request; 416 is the end too; any other failure keeps the offset.
    ASSERT_TRUE(graph->srv.Reset());
    char* dst = chunk.data();
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Download(h, &r1, &r2, &dst, 10, &err), 0);
    EXPECT_EQ(graph->srv.Requests().size(), 0u);
    h->readOffset = 100;
    ASSERT_TRUE(graph->srv.Script(R"({"path_prefix": "/v1.0/me/drive/items/", "status": 416, "body": ""})"));
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Download(h, &r1, &r2, &dst, 10, &err), 0);
    EXPECT_EQ(err, kUntouched);
    ASSERT_TRUE(graph->srv.Script(R"({"path_prefix": "/v1.0/me/drive/items/", "status": 403, "times": -1,
      "json": {"error": {"code": "accessDenied"}}})"));
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_Download(h, &r1, &r2, &dst, 10, &err), -1);
    EXPECT_NE(err, kUntouched);
    EXPECT_EQ(h->readOffset, 100);
    EXPECT_GE(CountLines("to buffer from:100, len:10", 1), 1u);
    VELMCloud_Cloud_Handle_Free(h, cache.c);
    EXPECT_EQ(cache.Get("/big.bin"), nullptr);

    // Missing pieces.
    GFileInfo* bare = g_file_info_new();
    g_file_info_set_size(bare, 5);
    VELMCloud_FileHandle* noID = VELMCloud_Cloud_Handle_New(kServerID, "/x", bare);
    VELMCloud_FileHandle* noCloud = VELMCloud_Cloud_Handle_New(nullptr, "/x", bare);
    g_object_unref(bare);
    struct Case {
        VELMCloud_FileHandle* h;
        void* a;
        void* b;
        const char* log;
    } cases[] = {
        {nullptr, &r1, &r2, "Wrong parameters"},  {noID, nullptr, &r2, "Wrong parameters"},
        {noID, &r1, nullptr, "Wrong parameters"}, {noCloud, &r1, &r2, "Failed to create cloud"},
        {noID, &r1, &r2, "File ID is empty"},
    };
    err = kUntouched;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const size_t before = velmtest::SyslogGrep(c.log).size();
        EXPECT_EQ(VELMCloud_Cloud_OneDrive_Download(c.h, c.a, c.b, &dst, 10, &err), -1);
        EXPECT_GE(CountLines(c.log, before + 1), before + 1);
    }
    EXPECT_EQ(err, kUntouched);
    VELMCloud_Cloud_Handle_Free(noID, nullptr);
    VELMCloud_Cloud_Handle_Free(noCloud, nullptr);
}

}  // namespace
