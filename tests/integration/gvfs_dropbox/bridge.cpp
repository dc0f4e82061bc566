// The Dropbox calls of the GVFS bridge against the Dropbox fake over HTTPS, with a live record
// of the connection in the acting user's store: listings into the cache and the callback, the
// item rules, look-ups, reads through an open-file handle, and the account check.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/gvfs_bridge.h"
#include "integration/dropbox/dropbox_fake.h"
#include "velmvfs/velmvfs_gvfs_dropbox.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/paths.h"

using namespace dbtest;

namespace {

using velmtest::Cache;
using velmtest::IdOf;
using velmtest::Listed;
using velmtest::SzEncipher;

constexpr const char* kID = "dropbox://velm@example.test";
constexpr int kUntouched = -77;
constexpr long long kFakeTime = 1714557600;  // 2024-05-01T10:00:00Z, the fake's dates

// Deterministic test bytes.
std::string TestBytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// The acting user (root, uid 0) gets a live record of the connection with this token.
void LiveRecord(const std::string& token) {
    ASSERT_TRUE(velmtest::RootLiveRecord(kID, dbtest::LiveRecordFields(token)));
}

size_t CountTo(const std::string& path) {
    size_t n = 0;
    for (const auto& r : Requests())
        n += r["path"].asString() == path;
    return n;
}

class DropboxBridge : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        LiveRecord("tok-a");
    }
};

TEST_F(DropboxBridge, ListingFillsCacheAndCallbackAndReplacesOldChildren) {
    PutFile("tok-a", "/a.txt", "12345");
    PutFolder("tok-a", "/Docs");
    PutFile("tok-a", "/Docs/Report.pdf", std::string(300, 'r'));
    PutFile("tok-a", "/.VelmoraWorkingDirectory", "hidden");

    Cache cache;
    // A stale child of the root from an earlier listing.
    GFileInfo* stale = g_file_info_new();
    g_file_info_set_name(stale, "old.txt");
    g_file_info_set_display_name(stale, "old.txt");
    ASSERT_EQ(VELMCloud_Cache_Entry_Add(cache.c, "/", stale), 1);
    ASSERT_EQ(VELMCloud_Cache_List_Add(cache.c, "/", 0, stale), 1);
    g_object_unref(stale);

    Listed got;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Dropbox_List(kID, cache.c, "/", &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(err, kUntouched);
    std::sort(got.names.begin(), got.names.end());
    EXPECT_EQ(got.names, (std::vector<std::string>{"Docs", "a.txt"}));
    EXPECT_EQ(CountTo("/2/files/list_folder"), 1u);

    EXPECT_EQ(cache.Get("/old.txt"), nullptr);
    EXPECT_EQ(cache.Get("/.VelmoraWorkingDirectory"), nullptr);
    GFileInfo* a = cache.Get("/a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(IdOf(a), "/a.txt");
    EXPECT_EQ(g_file_info_get_file_type(a), G_FILE_TYPE_REGULAR);
    EXPECT_EQ(g_file_info_get_size(a), 5);
    EXPECT_EQ((long long)g_file_info_get_attribute_uint64(a, "time::modified"), kFakeTime);
    EXPECT_EQ((long long)g_file_info_get_attribute_uint64(a, "time::created"), kFakeTime);
    EXPECT_FALSE(g_file_info_has_attribute(a, "standard::description"));
    GFileInfo* docs = cache.Get("/Docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(g_file_info_get_file_type(docs), G_FILE_TYPE_DIRECTORY);
    // The listing never records display names for the duplicate rule.
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(cache.c, "/", "a.txt"), 0);

    // A sub-folder is listed by its path; no callback is fine.
    ASSERT_EQ(VELMCloud_Cloud_Dropbox_List(kID, cache.c, "/Docs", nullptr, nullptr, &err), 1);
    GFileInfo* report = cache.Get("/Docs/Report.pdf");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(g_file_info_get_size(report), 300);
    const Json::Value reqs = Requests();
    EXPECT_EQ(Obj(reqs[reqs.size() - 1]["body"].asString())["path"].asString(), "/Docs");

    // A cached path that is not a folder is refused before any request.
    ASSERT_TRUE(Server()->Reset());
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_List(kID, cache.c, "/a.txt", nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_DIRECTORY);
    EXPECT_EQ(Requests().size(), 0u);
    EXPECT_GE(CountLines("The file is not a directory /a.txt", 1), 1u);
}

TEST_F(DropboxBridge, ItemRules) {
    ASSERT_TRUE(Server()->Script(R"({"method": "POST", "path": "/2/files/list_folder", "json": {"has_more": false,
      "entries": [
        {".tag": "file", "name": "report.pdf", "path_display": "/Work/Report.pdf", "size": 100,
         "server_modified": "2024-05-01T10:00:00.250Z"},
        {".tag": "folder", "name": "Sub", "path_display": "/Work/Sub", "size": 7},
        {".tag": "file", "name": "untimed", "path_display": "/Work/untimed", "size": 3},
        {".tag": "file", "name": "noid", "size": 1},
        {".tag": "file", "name": "x/y/deep.txt", "path_display": "/Work/deep.txt", "size": "12"},
        {".tag": "file", "name": "badtime", "path_display": "/Work/badtime", "size": 2, "server_modified": "yesterday"},
        {".tag": "file", "name": ".VelmoraWorkingDirectory", "path_display": "/Work/.VelmoraWorkingDirectory"},
        null, 42, {".tag": "file", "name": "idnum", "path_display": 5}
      ]}})"));
    Cache cache;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Dropbox_List(kID, cache.c, "/Work", nullptr, nullptr, &err), 1);
    EXPECT_EQ(err, kUntouched);

    struct Row {
        const char* path;
        const char* id;
        GFileType type;
        long long size;
        long long mtime;
        unsigned usec;
    } rows[] = {
        {"/Work/report.pdf", "/Work/Report.pdf", G_FILE_TYPE_REGULAR, 100, kFakeTime, 250000},
        {"/Work/Sub", "/Work/Sub", G_FILE_TYPE_DIRECTORY, 0, 0, 0},
        {"/Work/untimed", "/Work/untimed", G_FILE_TYPE_REGULAR, 3, 0, 0},
        {"/Work/deep.txt", "/Work/deep.txt", G_FILE_TYPE_REGULAR, 0, 0, 0},
        {"/Work/badtime", "/Work/badtime", G_FILE_TYPE_REGULAR, 2, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        GFileInfo* info = cache.Get(r.path);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(IdOf(info), r.id);
        EXPECT_EQ(g_file_info_get_file_type(info), r.type);
        EXPECT_EQ(g_file_info_get_size(info), r.size);
        for (const char* t : {"time::modified", "time::access", "time::changed", "time::created"}) {
            EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, t), r.mtime) << t;
        }
        EXPECT_EQ(g_file_info_get_attribute_uint32(info, "time::modified-usec"), r.usec);
        EXPECT_STREQ(g_file_info_get_display_name(info), g_file_info_get_name(info));
        EXPECT_TRUE(g_file_info_get_attribute_boolean(info, "access::can-write"));
    }
    for (const char* skipped : {"/Work/noid", "/Work/.VelmoraWorkingDirectory", "/Work/idnum"}) {
        EXPECT_EQ(cache.Get(skipped), nullptr) << skipped;
    }
    EXPECT_GE(CountLines("No ID", 3), 3u);
}

TEST_F(DropboxBridge, FailuresKeepTheCacheAndMapTheError) {
    PutFile("tok-a", "/a.txt", "1");
    Cache cache;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Dropbox_List(kID, cache.c, "/", nullptr, nullptr, &err), 1);
    ASSERT_NE(cache.Get("/a.txt"), nullptr);

    struct Case {
        const char* token;  // "" : no live record
        const char* folder;
        int result;
        int err;
    } cases[] = {
        {"tok-a", "/missing", 0, G_IO_ERROR_NOT_FOUND},
        {"revoked-1", "/", 0, G_IO_ERROR_CONNECTION_REFUSED},
        {"", "/", 0, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.token) + " " + c.folder);
        LiveRecord(c.token);
        err = kUntouched;
        EXPECT_EQ(VELMCloud_Cloud_Dropbox_List(kID, cache.c, c.folder, nullptr, nullptr, &err), c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_NE(cache.Get("/a.txt"), nullptr);
    }
    EXPECT_GE(CountLines("Failed to create cloud", 1), 1u);
    EXPECT_GE(CountLines("Failed to list folder / err: ", 1), 1u);

    // Missing arguments: nothing is asked, the error stays.
    LiveRecord("tok-a");
    ASSERT_TRUE(Server()->Reset());
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_List(kID, nullptr, "/", nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_List(kID, cache.c, nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_List(nullptr, cache.c, "/", nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_Get(kID, nullptr, "/", "/a.txt", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_Get(kID, cache.c, "/", nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_Get(kID, cache.c, nullptr, "/a.txt", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_Get(nullptr, cache.c, "/", "/a.txt", &err), 0);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(DropboxBridge, LookUpCachesUnderTheParent) {
    PutFile("tok-a", "/Work/Report.pdf", "abc");
    PutFile("tok-a", "/Work/.VelmoraWorkingDirectory", "h");
    Cache cache;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Dropbox_Get(kID, cache.c, "/Work", "/work/report.pdf", &err), 1);
    GFileInfo* info = cache.Get("/Work/Report.pdf");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(IdOf(info), "/Work/Report.pdf");
    EXPECT_EQ(g_file_info_get_size(info), 3);

    // A hidden item: 1, nothing cached.
    ASSERT_EQ(VELMCloud_Cloud_Dropbox_Get(kID, cache.c, "/Work", "/Work/.VelmoraWorkingDirectory", &err), 1);
    EXPECT_EQ(cache.Get("/Work/.VelmoraWorkingDirectory"), nullptr);
    EXPECT_EQ(err, kUntouched);

    // Missing, and deleted items fail with not found.
    PutFile("tok-a", "/gone.txt", "x");
    Json::Value mark;
    mark["op"] = "delete_mark";
    mark["token"] = "tok-a";
    mark["path"] = "/gone.txt";
    ASSERT_TRUE(Control(mark)["ok"].asBool());
    for (const char* path : {"/nothing", "/gone.txt"}) {
        err = kUntouched;
        EXPECT_EQ(VELMCloud_Cloud_Dropbox_Get(kID, cache.c, "/", path, &err), 0) << path;
        EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND) << path;
    }
    EXPECT_EQ(cache.Get("/gone.txt"), nullptr);
}

TEST_F(DropboxBridge, ReadsThroughTheHandle) {
    const std::string content = TestBytes(200000);
    PutFile("tok-a", "/Docs/big.bin", content);
    Cache cache;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Dropbox_List(kID, cache.c, "/Docs", nullptr, nullptr, &err), 1);
    GFileInfo* record = cache.Get("/Docs/big.bin");
    ASSERT_NE(record, nullptr);

    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(kID, "/Docs/big.bin", record);
    ASSERT_NE(h, nullptr);
    int reserved = 0;
    std::string read;
    std::vector<char> chunk(65536);
    for (int i = 0; i < 10; ++i) {
        char* dst = chunk.data();
        // The prefix of the first read stands for the whole handle.
        const std::string prefix = i == 0 ? kID : "dropbox://someone-else";
        const int64_t n = VELMCloud_Cloud_Dropbox_Download(h, prefix.c_str(), &reserved, &dst, chunk.size(), &err);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        read.append(chunk.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(err, kUntouched);
    EXPECT_TRUE(read == content) << read.size();
    EXPECT_EQ(h->downloadUrl, std::string(kID) + "/Docs/big.bin");
    EXPECT_EQ(h->readOffset, 200000);
    size_t ranged = 0;
    for (const auto& r : Requests()) {
        if (r["path"].asString() == "/2/files/download") {
            EXPECT_EQ(Arg(r)["path"].asString(), "/Docs/big.bin");
            ranged += r["headers"].isMember("range");
        }
    }
    EXPECT_EQ(ranged, 4u);

    // At the end: 0 without a request.
    ASSERT_TRUE(Server()->Reset());
    char* dst = chunk.data();
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_Download(h, kID, &reserved, &dst, 10, &err), 0);
    EXPECT_EQ(Requests().size(), 0u);

    // 416 is the end of the file too; another status is a failure with the offset kept.
    h->readOffset = 100;
    ASSERT_TRUE(Server()->Script(R"({"path": "/2/files/download", "status": 416, "body": ""})"));
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_Download(h, kID, &reserved, &dst, 10, &err), 0);
    EXPECT_EQ(err, kUntouched);
    ASSERT_TRUE(Server()->Script(R"({"path": "/2/files/download", "status": 403, "times": -1,
      "json": {"error_summary": "no_write_permission/", "error": {".tag": "no_write_permission"}}})"));
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_Download(h, kID, &reserved, &dst, 10, &err), -1);
    EXPECT_NE(err, kUntouched);
    EXPECT_EQ(h->readOffset, 100);
    EXPECT_GE(CountLines("Failed to download [dropbox://velm@example.test/Docs/big.bin] to buffer from:100, len:10", 1),
              1u);
    VELMCloud_Cloud_Handle_Free(h, cache.c);
    EXPECT_EQ(cache.Get("/Docs/big.bin"), nullptr);
}

TEST_F(DropboxBridge, ReadArgumentsAndTheFileIDFallback) {
    PutFile("tok-a", "/f.txt", "hello");
    Cache cache;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Dropbox_Get(kID, cache.c, "/", "/f.txt", &err), 1);
    GFileInfo* record = cache.Get("/f.txt");
    ASSERT_NE(record, nullptr);

    // Without a path the record's "id::file" names the item.
    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(kID, nullptr, record);
    ASSERT_NE(h, nullptr);
    char buf[16];
    char* dst = buf;
    int reserved = 0;
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_Download(h, kID, &reserved, &dst, sizeof(buf), &err), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(h->downloadUrl, std::string(kID) + "/f.txt");
    VELMCloud_Cloud_Handle_Free(h, nullptr);

    GFileInfo* bare = g_file_info_new();
    g_file_info_set_size(bare, 5);
    VELMCloud_FileHandle* noID = VELMCloud_Cloud_Handle_New(kID, nullptr, bare);
    VELMCloud_FileHandle* noCloud = VELMCloud_Cloud_Handle_New(nullptr, "/f.txt", record);
    VELMCloud_FileHandle* noRecord = VELMCloud_Cloud_Handle_New(kID, "/f.txt", nullptr);
    g_object_unref(bare);
    struct Case {
        VELMCloud_FileHandle* h;
        const char* prefix;
        void* reserved;
        const char* log;
    } cases[] = {
        {nullptr, kID, &reserved, "Wrong parameters"},       {noRecord, kID, &reserved, "Wrong parameters"},
        {noID, nullptr, &reserved, "Wrong parameters"},      {noID, kID, nullptr, "Wrong parameters"},
        {noCloud, kID, &reserved, "Failed to create cloud"}, {noID, kID, &reserved, "File ID is empty"},
    };
    ASSERT_TRUE(Server()->Reset());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        const size_t before = velmtest::SyslogGrep(c.log).size();
        EXPECT_EQ(VELMCloud_Cloud_Dropbox_Download(c.h, c.prefix, c.reserved, &dst, sizeof(buf), &err), -1);
        EXPECT_GE(CountLines(c.log, before + 1), before + 1);
    }
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(Requests().size(), 0u);
    for (VELMCloud_FileHandle* x : {noID, noCloud, noRecord})
        VELMCloud_Cloud_Handle_Free(x, nullptr);
}

TEST_F(DropboxBridge, AccountCheck) {
    int err = kUntouched;
    // No live record yet (first mount): 1 without a request.
    LiveRecord("");
    ASSERT_TRUE(Server()->Reset());
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_CheckAccount(kID, "not json at all", &err), 1);
    EXPECT_EQ(Requests().size(), 0u);

    LiveRecord("tok-stored");
    struct Case {
        const char* credentials;
        int result;
        int err;
        const char* log;
    } cases[] = {
        {R"({"access_token": "tok-b", "refresh_token": "", "expire_time": "", "account_info": "{}", "extra": 1})", 1,
         kUntouched, nullptr},
        {R"({"access_token": "revoked-2"})", 0, G_IO_ERROR_CONNECTION_REFUSED, "Failed to get account from"},
        {"[1, 2]", 0, kUntouched, "Failed to parse dropbox://velm@example.test"},
        {"{broken", 0, kUntouched, "Failed to parse dropbox://velm@example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials);
        ASSERT_TRUE(Server()->Reset());
        err = kUntouched;
        EXPECT_EQ(VELMCloud_Cloud_Dropbox_CheckAccount(kID, c.credentials, &err), c.result);
        EXPECT_EQ(err, c.err);
        if (c.log) {
            EXPECT_GE(CountLines(c.log, 1), 1u);
        }
    }
    // The answer of the good check went into the live record; the token of the credentials,
    // not the stored one, was sent; the plain token is never logged.
    Json::Value record;
    ASSERT_TRUE(VELMVFS::Server::CfgGetByID(0, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, kID, record));
    Json::Value info;
    ASSERT_TRUE(VJson::fromString(info, record["account_info"].asString()));
    EXPECT_EQ(info["email"].asString(), "tok-b@example.test");
    EXPECT_TRUE(velmtest::SyslogGrep("tok-b").empty());
    EXPECT_TRUE(velmtest::SyslogGrep("revoked-2").empty());

    EXPECT_EQ(VELMCloud_Cloud_Dropbox_CheckAccount(nullptr, "{}", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_CheckAccount(kID, nullptr, &err), 0);
}

// The backend runs as the user: the same calls from a real user's process use that user's
// live record.
TEST_F(DropboxBridge, WorksAsTheBackendsUser) {
    PutFile("tok-u", "/mine.txt", "u");
    char conf[256];
    snprintf(conf, sizeof(conf), VELMVFS::Paths::kConnectConfFmt, velmtest::kUser1.uid);
    unlink(conf);
    Json::Value r(Json::objectValue);
    r["protocol"] = "dropbox";
    r["alias"] = "velm";
    r["client_id"] = "velm-test-app";
    r["path"] = velmtest::ScratchDir() + "/fuse-dropbox-user";
    r["email"] = "velm@example.test";
    r["access_token"] = SzEncipher("tok-u");
    r["refresh_token"] = SzEncipher("x");
    r["expire_time"] = "";
    r["account_info"] = "{}";
    ASSERT_TRUE(VELMVFS::Server::CfgAppend(velmtest::kUser1.uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, kID, r));
    const int rc = velmtest::RunAsUser(velmtest::kUser1, []() -> int {
        VELMCloud_Cache* c = nullptr;
        if (!VELMCloud_Cache_Init(&c)) return 2;
        int err = kUntouched;
        int ok = VELMCloud_Cloud_Dropbox_List(kID, c, "/", nullptr, nullptr, &err);
        GFileInfo* info = nullptr;
        const int found = VELMCloud_Cache_Entry_Get(c, "/mine.txt", &info);
        VELMCloud_Cache_Destroy(&c);
        return ok == 1 && found == 1 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
