// The cloud base without a server: error record and GIO mapping, token validity, name
// tables, path mapping, profile reading and the process-wide libcurl set-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "fixtures/test_cloud.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace {

using velmtest::TestCloud;

TestCloud::Options NoServer() {
    TestCloud::Options o;
    o.baseURL = "http://127.0.0.1:1";
    return o;
}

Json::Value Profile(const std::string& serverId = "test://alice@example.com") {
    Json::Value p(Json::objectValue);
    p["access_token"] = "at-1";
    p["refresh_token"] = "rt-1";
    p["expire_time"] = "";
    p["server_id"] = serverId;
    p["client_id"] = "client-1";
    p["account_info"] = "{\"email\":\"alice@example.com\"}";
    return p;
}

TEST(CloudBase, GioMappingTable) {
    // Every code of the enum and beyond: 25..56 by table, everything else 0.
    const int expected[][2] = {
        {25, 39}, {26, 0},  {27, 15}, {28, 14}, {29, 37}, {30, 24}, {31, 19}, {32, 0}, {33, 19}, {34, 12},
        {35, 35}, {36, 3},  {37, 9},  {38, 10}, {39, 0},  {40, 26}, {41, 4},  {42, 0}, {43, 0},  {44, 37},
        {45, 11}, {46, 0},  {47, 2},  {48, 14}, {49, 1},  {50, 26}, {51, 12}, {52, 0}, {53, 0},  {54, 15},
        {55, 2},  {56, 15}, {0, 0},   {1, 0},   {3, 0},   {17, 0},  {24, 0},  {57, 0}, {-1, 0},  {1000, 0},
    };
    TestCloud cloud(2001, Profile(), NoServer());
    EXPECT_EQ(cloud.GetGIOError(), 0) << "no error recorded";
    for (const auto& row : expected) {
        Json::Value rec(Json::objectValue);
        rec["code"] = row[0];
        cloud.SetError(rec);
        EXPECT_EQ(cloud.GetGIOError(), row[1]) << "code " << row[0];
    }
}

TEST(CloudBase, ErrorRecordForms) {
    TestCloud cloud(2001, Profile(), NoServer());
    EXPECT_EQ(cloud.GetErrorCode(), 0);
    EXPECT_TRUE(cloud.GetError().isObject());

    Json::Value engine(Json::objectValue);
    engine["curl_code"] = 22;
    engine["response_code"] = 416;
    engine["msg"] = "range";
    engine["code"] = 46;
    cloud.SetError(engine);
    EXPECT_EQ(cloud.GetErrorCode(), 46);

    cloud.SetError(VELMVFS::VFS_ERR_NOT_FOUND, "gone");
    const Json::Value rec = cloud.GetError();
    EXPECT_EQ(rec["curl_code"].asInt(), 22);
    EXPECT_EQ(rec["response_code"].asInt(), 416);
    EXPECT_EQ(rec["code"].asInt(), 49);
    EXPECT_EQ(rec["msg"].asString(), "gone");
    EXPECT_EQ(cloud.GetGIOError(), 1);

    // A record whose "code" is not a number counts as 0.
    Json::Value odd(Json::objectValue);
    odd["code"] = "49";
    cloud.SetError(odd);
    EXPECT_EQ(cloud.GetErrorCode(), 0);
    cloud.SetError(Json::Value("not an object"));
    EXPECT_EQ(cloud.GetErrorCode(), 0);
    cloud.SetError(VELMVFS::VFS_ERR_TIMEOUT, "t");
    EXPECT_EQ(cloud.GetErrorCode(), 30);
}

TEST(CloudBase, ProfileConstruction) {
    TestCloud cloud(2001, Profile(), NoServer());
    EXPECT_EQ(cloud.GetUID(), 2001u);
    EXPECT_EQ(cloud.GetServerID(), "test://alice@example.com");
    EXPECT_EQ(cloud.GetClientID(), "client-1");
    EXPECT_EQ(cloud.Tokens().accessToken, "at-1");
    EXPECT_EQ(cloud.Tokens().refreshToken, "rt-1");
    EXPECT_EQ(cloud.GetAccountInfoCache()["email"].asString(), "alice@example.com");
    ASSERT_NE(cloud.GetAPIHandler(), nullptr);

    // Missing members are empty; members of the wrong type do not throw.
    Json::Value odd(Json::objectValue);
    odd["access_token"] = Json::Value(Json::objectValue);
    odd["expire_time"] = 1700000000;
    odd["account_info"] = "{not json";
    TestCloud other(7, odd, NoServer());
    EXPECT_EQ(other.Tokens().accessToken, "");
    EXPECT_EQ(other.Tokens().expireTime, "1700000000");
    EXPECT_EQ(other.GetServerID(), "");
    EXPECT_TRUE(velmtest::WaitForSyslog("velmvfs_netdrive:", 2000));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to decode to json format", 2000));

    TestCloud none(7, Json::Value(Json::nullValue), NoServer());
    EXPECT_EQ(none.Tokens().refreshToken, "");
}

TEST(CloudBase, AccessTokenValidity) {
    TestCloud cloud(2001, Profile(), NoServer());
    const long long now = static_cast<long long>(time(nullptr));
    // The check reads the clock itself: leave a margin of seconds around the edges.
    const struct {
        std::string expire;
        int valid;
    } rows[] = {
        {"", 1},
        {std::to_string(now + 3600), 1},
        {std::to_string(now - 55), 1},  // valid until 60 s after expiry
        {std::to_string(now - 120), 0},
        {"0", 0},
        {"not a number", 0},
    };
    for (const auto& row : rows) {
        cloud.Tokens().expireTime = row.expire;
        EXPECT_EQ(cloud.IsAccessTokenValid(), row.valid) << "expire_time '" << row.expire << "'";
    }
}

TEST(CloudBase, HiddenNames) {
    const struct {
        std::string path;
        std::string name;
        bool hidden;
    } rows[] = {
        {"", "\"", true},
        {"", "'", true},
        {"", ".VelmoraWorkingDirectory", true},
        {"", ".velmoraworkingdirectory", false},
        {"", std::string(256, 'a'), true},
        {"", std::string(255, 'a'), false},
        {"", "a/b", true},
        {std::string(4097, 'p'), "plain.txt", true},
        {std::string(4096, 'p'), "plain.txt", false},
        {"", "plain.txt", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(VELMCloud::Cloud::IsHiddenFilePath(row.path, row.name), row.hidden)
            << "name of " << row.name.size() << " bytes, path of " << row.path.size();
    }
}

TEST(CloudBase, SkippedNames) {
    TestCloud cloud(2001, Profile(), NoServer());
    const struct {
        const char* path;
        bool skip;
    } rows[] = {
        {"/a/Thumbs.DB", true},   {"/a/thumbs.db.bak", false}, {"desktop.ini", true},
        {"/x/DESKTOP.INI", true}, {"/x/.DS_Store", true},      {"/x/Icon\r", true},
        {"/x/Icon", false},       {"/x/thumbs.db/", true},     {"/x/notes.txt", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cloud.IsSkipMVCPFile(row.path), row.skip) << row.path;
    }
}

TEST(CloudBase, SharePathMapping) {
    TestCloud cloud(2001, Profile("box://alice"), NoServer());
    EXPECT_EQ(cloud.GetSharePathByServerPath("/docs/a.txt"), "box://alice/docs/a.txt");
    const struct {
        const char* share;
        const char* server;
    } rows[] = {
        {"box://alice/docs/a.txt", "/docs/a.txt"},
        {"box://alice", ""},
        {"xbox://alice/b", "/b"},         // the ID is looked for anywhere
        {"box://bob/docs", ""},           // not there
        {"box://alice/a/../../etc", ""},  // ".." refused
        {"box://alice/..", ""},
        {"box://alice/a..b/...", "/a..b/..."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cloud.GetServerPathBySharePath(row.share), row.server) << row.share;
    }

    std::string full = "untouched";
    EXPECT_FALSE(cloud.GetFullPathByURI("box://alice/a/../b", full));
    EXPECT_FALSE(cloud.GetFullPathByServerPath("/../b", full));
    long long size = -5;
    EXPECT_FALSE(cloud.GetFileSize("box://alice/x/../y", &size));
    EXPECT_EQ(size, -5);
}

TEST(CloudBase, DefaultSlots) {
    TestCloud cloud(2001, Profile(), NoServer());
    Json::Value params(Json::objectValue);
    EXPECT_TRUE(cloud.Cloud::GetMetaDataByURI("test://alice@example.com/a", params, "Download"));
    EXPECT_EQ(params["url"].asString(), "test://alice@example.com/a");
    EXPECT_TRUE(cloud.CanFileUpload(0));
    EXPECT_TRUE(cloud.CanFileUpload(~0ULL));
}

TEST(CloudBase, CurlGlobalSetUp) {
    // Process-wide state: run in a child.
    const int rc = velmtest::RunInChild([]() -> int {
        using VELMCloud::Cloud;
        Cloud::CleanupCurlGlobal();  // nothing set up: nothing happens
        if (Cloud::_gblInitCurlGlobal || Cloud::_gShare_handle) return 1;
        Cloud::InitCurlGlobal();
        CURLSH* first = Cloud::_gShare_handle;
        if (!Cloud::_gblInitCurlGlobal || !first || !Cloud::_glockarray) return 2;
        if (VELMCloud::APIHandler::ProcessShare() != first) return 3;
        Cloud::InitCurlGlobal();  // a second set-up does nothing
        if (Cloud::_gShare_handle != first) return 4;
        {
            // An engine made while set up attaches the share and still works.
            TestCloud cloud(2001, Profile(), NoServer());
            if (!cloud.GetAPIHandler()->Init()) return 5;
        }
        Cloud::CleanupCurlGlobal();
        if (Cloud::_gblInitCurlGlobal || Cloud::_gShare_handle || Cloud::_glockarray) return 6;
        if (VELMCloud::APIHandler::ProcessShare() != nullptr) return 7;
        Cloud::InitCurlGlobal();  // set-up after clean-up makes a new share handle
        if (!Cloud::_gShare_handle || !Cloud::_gblInitCurlGlobal) return 8;
        Cloud::CleanupCurlGlobal();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// What the log may carry of server-chosen text, addresses and error records.
TEST(CloudBase, LogSafeForms) {
    const struct {
        std::string text;
        size_t limit;
        std::string logged;
    } texts[] = {
        {"invalid_grant", 256, "invalid_grant"},
        {std::string("a\nb\x07\\c\xff", 7), 256, "a\\x0ab\\x07\\x5cc\\xff"},
        {std::string(1000, 'a'), 256, std::string(256, 'a') + "...(1000 bytes)"},
        {std::string(10, '\n'), 9, "\\x0a\\x0a...(10 bytes)"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(VELMCloud::LogSafeText(t.text, t.limit), t.logged);
    }

    const struct {
        const char* url;
        const char* logged;
    } urls[] = {
        {"https://graph.microsoft.com/up/SESSION-SECRET/x?sig=1", "https://graph.microsoft.com"},
        {"ftp://user:pw@127.0.0.1:21/dir/f", "ftp://127.0.0.1:21"},
        {"https://upload.box.com?x=1", "https://upload.box.com"},
        {"not a url", ""},
        // Forms libcurl also takes: its parser decides where the host is.
        {"https:/u:pw@graph.microsoft.com/x?tempauth=T", "https://graph.microsoft.com"},
        {"https:///u:pw@graph.microsoft.com/x?tempauth=T", "https://graph.microsoft.com"},
        {"HTTPS://u:pw@Host.Example:8443/x#f", "https://Host.Example:8443"},
        {"https://u@h/a@b/c?d=e@f", "https://h"},
        {"api.dropboxapi.com/2/files?token=T", "http://api.dropboxapi.com"},
        {"https://[::1]:99/up/S", "https://[::1]:99"},
        {"file:///etc/shadow", "file://"},
        {"https:host/x?token=T", ""},
        {"https://h/a\\b\x01", ""},  // control bytes: libcurl takes no URL
        {"https://h/a\\b", "https://h"},
    };
    for (const auto& u : urls) {
        EXPECT_EQ(VELMCloud::LogURLHost(u.url), u.logged) << u.url;
        EXPECT_EQ(VELMCloud::LogSafeURL(u.url), u.logged) << u.url;
    }

    Json::Value parsed;
    ASSERT_TRUE(VJson::fromString(parsed, R"({"error": {"code": "itemNotFound"}, "access_token": "leak-1"})"));
    const struct {
        Json::Value msg;
        const char* logged;
    } records[] = {
        {Json::Value(R"({"error": "invalid_grant", "refresh_token": "leak-2"})"),
         "{curl_code: 22, response_code: 400, code: 25, error: invalid_grant}"},
        {parsed, "{curl_code: 22, response_code: 400, code: 25, error: itemNotFound}"},
        {Json::Value(R"({"error_summary": "path/not_found/..", "error": {".tag": "path"}})"),
         "{curl_code: 22, response_code: 400, code: 25, error: path/not_found/..}"},
        {Json::Value(R"({"downloadUrl": "https://dl.example.test/cap"})"),
         "{curl_code: 22, response_code: 400, code: 25}"},
        {Json::Value("<html>access_token=leak-3</html>"), "{curl_code: 22, response_code: 400, code: 25}"},
    };
    for (const auto& r : records) {
        Json::Value err(Json::objectValue);
        err["curl_code"] = 22;
        err["response_code"] = 400;
        err["code"] = 25;
        err["msg"] = r.msg;
        EXPECT_EQ(VELMCloud::LogSafeError(err), r.logged);
    }

    // Numbers of any JSON integer range, and members of other types, never end the process.
    Json::Value odd(Json::objectValue);
    odd["curl_code"] = Json::UInt64(18446744073709551615ULL);
    odd["response_code"] = Json::Int64(-9223372036854775807LL - 1);
    odd["code"] = 1e30;
    EXPECT_EQ(VELMCloud::LogSafeError(odd),
              "{curl_code: 18446744073709551615, response_code: -9223372036854775808, code: 0}");
    EXPECT_EQ(VELMCloud::LogSafeError(Json::Value(Json::arrayValue)), "{curl_code: 0, response_code: 0, code: 0}");
}

}  // namespace
