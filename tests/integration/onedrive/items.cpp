// The OneDrive client's account and item operations against the Graph fake over HTTPS on the
// provider's own host name: requests as sent, listings over several pages, the error codes
// of failures, and the token refresh with the deployment's client credentials.
#include <stdlib.h>

#include <algorithm>

#include "tests/integration/onedrive/common.h"
#include "velmvfs/velmvfs_server.h"

namespace {

using namespace odtest;
using VELMCloud::OneDrive;

class OneDriveItems : public ::testing::Test {
protected:
    void SetUp() override {
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(graph.Start());
        ASSERT_TRUE(WriteDefaultClientTable());
    }
    Graph graph;
};

TEST_F(OneDriveItems, AccountRootAndItemsAsTheServiceGivesThem) {
    OneDrive od(velmtest::kUser1.uid, Profile());
    EXPECT_EQ(od.GetCloudType(), VELMCloud::CLOUD_TYPE_ONEDRIVE);

    Json::Value account;
    ASSERT_TRUE(od.GetAccountInfo(Json::Value(), account)) << VJson::toString(od.GetError());
    EXPECT_EQ(account["id"].asString(), kAccountID);
    EXPECT_FALSE(account.isMember("query"));
    ASSERT_TRUE(od.GetAccountInfo(J(R"({"$select": "id,displayName"})"), account));
    EXPECT_EQ(account["query"]["$select"].asString(), "id,displayName");

    Json::Value root;
    ASSERT_TRUE(od.GetFileInfo("", Json::Value(), root));
    EXPECT_EQ(root["id"].asString(), kRootID);
    EXPECT_TRUE(OneDrive::IsDir(root));
    EXPECT_EQ(od.GetRootFileID(), kRootID);

    const std::string id = graph.AddFile("/docs/a.txt", "hello");
    Json::Value item;
    ASSERT_TRUE(od.GetFileInfo(id, Json::Value(), item));
    EXPECT_EQ(item["name"].asString(), "a.txt");
    EXPECT_EQ(item["size"].asInt(), 5);
    EXPECT_EQ(OneDrive::GetFileID(item), id);

    const auto gets = graph.Requests("/v1.0", "GET");
    ASSERT_GE(gets.size(), 5u);
    EXPECT_EQ(gets[0]["target"].asString(), "/v1.0/me");
    EXPECT_EQ(gets[0]["headers"]["authorization"].asString(), "Bearer at-1");
    EXPECT_EQ(gets[2]["path"].asString(), "/v1.0/me/drive/root");
    EXPECT_EQ(gets.back()["path"].asString(), "/v1.0/me/drive/items/" + id);

    EXPECT_FALSE(od.GetFileInfo("8A1C0FFEE0D1!999", Json::Value(), item));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_EQ(od.GetError()["response_code"].asInt(), 404);
}

TEST_F(OneDriveItems, FolderRenameMoveDeleteRequestsAndErrors) {
    OneDrive od(velmtest::kUser1.uid, Profile());
    // The empty parent and "root" give the same request.
    ASSERT_TRUE(od.CreateFolder("", "one", Json::Value()));
    ASSERT_TRUE(od.CreateFolder("root", "two", Json::Value()));
    const auto posts = graph.Requests("/v1.0/me/drive/root/children", "POST");
    ASSERT_EQ(posts.size(), 2u);
    for (const Json::Value& r : posts) {
        const Json::Value body = J(velmtest::ScriptedHttpServer::Body(r));
        EXPECT_EQ(body["name"].isString(), true);
        EXPECT_TRUE(body["folder"].isObject() && body["folder"].empty());
        EXPECT_EQ(r["headers"]["content-type"].asString(), "application/json");
        EXPECT_EQ(r["headers"]["content-length"].asString(), std::to_string(r["body_len"].asInt()));
    }
    // A name that exists: 47.
    EXPECT_FALSE(od.CreateFolder("", "ONE", Json::Value()));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_EXISTS);

    const std::string one = graph.Get("/one")["item"]["id"].asString();
    const std::string two = graph.Get("/two")["item"]["id"].asString();
    ASSERT_TRUE(od.CreateFolder(one, "inner", Json::Value()));
    const std::string file = graph.AddFile("/one/f.bin", "12345");

    // Rename: PATCH with the body's exact length.
    ASSERT_TRUE(od.Rename(file, "g.bin"));
    auto patches = graph.Requests("/v1.0/me/drive/items/" + file, "PATCH");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(velmtest::ScriptedHttpServer::Body(patches[0]), "{\"name\":\"g.bin\"}");
    EXPECT_EQ(patches[0]["headers"]["content-length"].asString(), "16");

    // Move by IDs: only the parent changes; empty IDs send nothing.
    ASSERT_TRUE(od.Move("", file, two));
    EXPECT_FALSE(graph.Get("/two/g.bin").isMember("missing"));
    const size_t before = graph.Requests().size();
    EXPECT_FALSE(od.Move("x", "", two));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_FALSE(od.Move("x", file, ""));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_EQ(graph.Requests().size(), before);

    // Delete, and deleting what is gone fails with 49.
    ASSERT_TRUE(od.Delete(one));
    EXPECT_FALSE(od.Delete(one));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_EQ(graph.Tree(), (std::vector<std::string>{"/two/", "/two/g.bin"}));
}

TEST_F(OneDriveItems, ListingFollowsEveryPageUnescaped) {
    OneDrive od(velmtest::kUser1.uid, Profile());
    const std::string folder = graph.AddFolder("/many");
    for (int i = 0; i < 5; ++i)
        graph.AddFile("/many/f" + std::to_string(i), "x");
    graph.AddFile("/.hidden", "");
    graph.Control(R"({"op": "set", "page_size": 2})");

    Json::Value items;
    ASSERT_TRUE(od.ListFolder(folder, Json::Value(), items)) << VJson::toString(od.GetError());
    ASSERT_EQ(items.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(items[i]["name"].asString(), "f" + std::to_string(i));
    const auto pages = graph.Requests("/v1.0/me/drive/items/" + folder + "/children");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1]["target"].asString(), "/v1.0/me/drive/items/" + folder + "/children?$skiptoken=2");
    EXPECT_EQ(pages[2]["target"].asString(), "/v1.0/me/drive/items/" + folder + "/children?$skiptoken=4");

    // The root: nothing is left out.
    Json::Value top;
    ASSERT_TRUE(od.ListFolder("", Json::Value(), top));
    EXPECT_EQ(top.size(), 2u);

    // A failure on page 2 keeps page 1's items.
    graph.srv.Reset();
    ASSERT_TRUE(graph.srv.Script(J(R"([
        {"path": "/v1.0/me/drive/root/children", "json": {"value": [{"id": "a", "name": "a"}],
         "@odata.nextLink": "https://graph.microsoft.com/v1.0/page/two"}},
        {"path": "/v1.0/page/two", "status": 404, "json": {"error": {"code": "itemNotFound"}}}
    ])")));
    Json::Value partial;
    EXPECT_FALSE(od.ListFolder("", Json::Value(), partial));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0]["id"].asString(), "a");

    // A page without "value" still pages on; an empty next link ends the listing.
    ASSERT_TRUE(graph.srv.Script(J(R"([
        {"path": "/v1.0/me/drive/root/children", "json": {"@odata.nextLink": "https://graph.microsoft.com/v1.0/p/2"}},
        {"path": "/v1.0/p/2", "json": {"value": [{"id": "b"}, {"id": "c"}], "@odata.nextLink": ""}}
    ])")));
    Json::Value two;
    ASSERT_TRUE(od.ListFolder("", Json::Value(), two));
    EXPECT_EQ(two.size(), 2u);

    // A page that names an address already fetched ends the listing with an error, at once.
    graph.srv.Reset();
    graph.Control(R"({"op": "set", "page_size": 2, "repeat_next": true})");
    for (int i = 0; i < 5; ++i)
        graph.AddFile("/loop/f" + std::to_string(i), "x");
    const std::string loop = graph.Get("/loop")["item"]["id"].asString();
    Json::Value looped;
    EXPECT_FALSE(od.ListFolder(loop, Json::Value(), looped));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_REMOTE_ERROR);
    EXPECT_EQ(graph.Requests("/v1.0/me/drive/items/" + loop + "/children").size(), 2u);
    EXPECT_TRUE(velmtest::WaitForSyslog("Listing page repeats its next link", 2000));

    // An answer that is not JSON: 26.
    ASSERT_TRUE(graph.srv.Script(J(R"({"path": "/v1.0/me/drive/root/children", "body": "<html>"})")));
    Json::Value bad;
    EXPECT_FALSE(od.ListFolder("", Json::Value(), bad));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
}

TEST_F(OneDriveItems, UploadLimitAndFolderTest) {
    OneDrive od;
    struct Case {
        unsigned long long size;
        bool ok;
    } cases[] = {{0, true}, {10737418240ULL, true}, {10737418241ULL, false}, {~0ULL, true}, {~0ULL - 1, false}};
    for (const Case& c : cases) {
        od.SetError(VELMVFS::VFS_ERR_NONE, "");
        VLIBCErrSetEx(0, "test", 0);
        EXPECT_EQ(od.CanFileUpload(c.size), c.ok) << c.size;
        EXPECT_EQ(od.GetErrorCode(), c.ok ? 0 : VELMVFS::VFS_ERR_FILE_TOO_LARGE) << c.size;
        EXPECT_EQ(VLIBCErrGet(), c.ok ? 0 : 0xA400) << c.size;
    }
    const struct {
        const char* item;
        bool dir;
    } items[] = {{R"({"type": "album"})", true},   {R"({"folder": {"childCount": 0}})", true},
                 {R"({"type": "folder"})", true},  {R"({"file": {}})", false},
                 {R"({"type": {"x": 1}})", false}, {R"("folder")", false}};
    for (const auto& c : items)
        EXPECT_EQ(OneDrive::IsDir(J(c.item)), c.dir) << c.item;
    EXPECT_EQ(OneDrive::GetFileID(J(R"({"id": 5})")), "");
    EXPECT_TRUE(od.SetModifiedDate("x", "2024-01-01T00:00:00Z"));
}

TEST_F(OneDriveItems, StaleTokenIsRefreshedWithTheDeploymentCredentials) {
    // Applications registered the current way renew at the Microsoft identity platform; the
    // older registration (16 hexadecimal characters) keeps its Microsoft account endpoint.
    const struct {
        const char* clientID;
        const char* host;
        const char* path;
    } endpoints[] = {
        {kLegacyClientID, "login.live.com", "/oauth20_token.srf"},
        {kClientID, "login.microsoftonline.com", "/common/oauth2/v2.0/token"},
    };
    for (const auto& e : endpoints) {
        SCOPED_TRACE(e.clientID);
        ASSERT_TRUE(graph.srv.Reset());
        ASSERT_TRUE(WriteDefaultClientTable(e.clientID));
        graph.Control(J(std::string(R"({"op": "set", "client": {"id": ")") + e.clientID + R"(", "secret": ")" +
                        kClientSecret + "\"}}"));
        OneDrive od(velmtest::kUser1.uid, Profile(Stale()));
        Json::Value account;
        ASSERT_TRUE(od.GetAccountInfo(Json::Value(), account)) << VJson::toString(od.GetError());
        EXPECT_EQ(od.GetClientID(), e.clientID);
        EXPECT_EQ(od.GetTokenInfo().accessToken, "at-2");
        EXPECT_EQ(od.GetTokenInfo().refreshToken, "rt-2");

        const auto tokens = graph.Requests(e.path, "POST");
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0]["host"].asString(), e.host);
        const std::string form = velmtest::ScriptedHttpServer::Body(tokens[0]);
        EXPECT_NE(form.find("grant_type=refresh_token"), std::string::npos) << form;
        EXPECT_NE(form.find("refresh_token=rt-1"), std::string::npos) << form;
        EXPECT_NE(form.find(std::string("client_id=") + e.clientID), std::string::npos) << form;
        const auto me = graph.Requests("/v1.0/me");
        ASSERT_EQ(me.size(), 1u);
        EXPECT_EQ(me[0]["headers"]["authorization"].asString(), "Bearer at-2");

        // The service spent rt-1: a client still holding it is refused (25).
        OneDrive spent(velmtest::kUser1.uid, Profile(Stale()));
        EXPECT_FALSE(spent.GetAccountInfo(Json::Value(), account));
        EXPECT_EQ(spent.GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);
    }
    ASSERT_TRUE(graph.srv.Reset());
    ASSERT_TRUE(WriteDefaultClientTable());
    OneDrive od(velmtest::kUser1.uid, Profile(Stale()));
    Json::Value account;
    ASSERT_TRUE(od.GetAccountInfo(Json::Value(), account)) << VJson::toString(od.GetError());

    // A refused token is renewed once and the request sent again with the new one.
    graph.Control(R"({"op": "set", "tokens": []})");
    ASSERT_TRUE(od.GetAccountInfo(Json::Value(), account)) << VJson::toString(od.GetError());
    const auto again = graph.Requests("/v1.0/me");
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[1]["headers"]["authorization"].asString(), "Bearer at-2");
    EXPECT_EQ(again[2]["headers"]["authorization"].asString(), "Bearer at-3");

    // The secret never reaches the log.
    for (const std::string& line : velmtest::SyslogLines()) {
        EXPECT_EQ(line.find(kClientSecret), std::string::npos) << line;
    }
}

TEST_F(OneDriveItems, RefreshFailsWithoutUsableCredentials) {
    struct Case {
        const char* name;
        Json::Value table;
        const char* log;
    };
    Json::Value wrongKey(Json::objectValue);
    wrongKey["onedrive"]["client_id"] = kClientID;
    std::string raw;
    // Another key seed in the header before the same ciphertext: the padding check fails.
    {
        const std::string good = Encipher(kClientSecret, 0, 1, 2);
        const std::string other = Encipher(kClientSecret, 0, 7, 2);
        std::string a, b;
        a.resize(good.size());
        b.resize(other.size());
        a.resize(static_cast<size_t>(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&a[0]),
                                                     reinterpret_cast<const unsigned char*>(good.data()),
                                                     static_cast<int>(good.size()))));
        b.resize(static_cast<size_t>(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&b[0]),
                                                     reinterpret_cast<const unsigned char*>(other.data()),
                                                     static_cast<int>(other.size()))));
        raw = b.substr(0, 16) + a.substr(16, 16 + 16);  // header of b, ciphertext of a (32 bytes)
        wrongKey["onedrive"]["client_secret"] = Base64(raw);
    }
    Json::Value longLength(Json::objectValue);
    longLength["onedrive"]["client_id"] = kClientID;
    longLength["onedrive"]["client_secret"] = Base64(std::string("\0\0\0\0\0\0\0\1\0\0\0\2\0\0\4\0abc", 19));
    Json::Value missing(Json::objectValue);
    missing["google"] = Json::Value(Json::objectValue);

    const Case cases[] = {
        {"bad padding", wrongKey, "Failed to decrypt final"},
        {"length past the end", longLength, "Failed to decrypt secret key"},
        {"no onedrive member", missing, "Failed to find the secret by"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteClientTable(c.table)) << c.name;
        OneDrive od(velmtest::kUser1.uid, Profile(Stale()));
        Json::Value account;
        EXPECT_FALSE(od.GetAccountInfo(Json::Value(), account)) << c.name;
        EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED) << c.name;
        EXPECT_TRUE(velmtest::WaitForSyslog(c.log, 2000)) << c.name;
    }
    EXPECT_TRUE(graph.Requests("/oauth20_token.srf").empty());
    EXPECT_TRUE(graph.Requests("/common/oauth2/v2.0/token").empty());
    EXPECT_TRUE(graph.Requests("/v1.0/me").empty());

    // A table that others may write is not trusted.
    ASSERT_TRUE(WriteDefaultClientTable());
    chmod(VELMVFS::Paths::kCloudClientsConf, 0666);
    OneDrive od(velmtest::kUser1.uid, Profile(Stale()));
    Json::Value account;
    EXPECT_FALSE(od.GetAccountInfo(Json::Value(), account));
    EXPECT_TRUE(velmtest::WaitForSyslog("Ignored /usr/velm/etc/velmvfs/cloud_clients.conf", 2000));
}

TEST_F(OneDriveItems, ThrottledAndBusyAnswersWaitWhatTheServiceNames) {
    // Graph throttles with 429 (and answers 503 when busy), naming the wait in Retry-After:
    // the request is retried after that wait, within the engine's attempts.
    const struct {
        int status;
        int count;
        int wait;
        bool ok;
        int code;
    } cases[] = {
        {429, 2, 7, true, 0},
        {503, 2, 11, true, 0},
        {429, 50, 7, false, VELMVFS::VFS_ERR_THROTTLED},
        {503, 50, 4000, false, VELMVFS::VFS_ERR_SERVER_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.count));
        graph.Forget();
        Json::Value set = J(R"({"op": "set"})");
        set["throttle"]["status"] = c.status;
        set["throttle"]["count"] = c.count;
        set["throttle"]["retry_after"] = c.wait;
        graph.Control(set);
        OneDrive od(velmtest::kUser1.uid, Profile());
        Json::Value root;
        EXPECT_EQ(od.GetFileInfo("", Json::Value(), root), c.ok) << VJson::toString(od.GetError());
        EXPECT_EQ(graph.Requests("/v1.0/me/drive/root").size(), c.ok ? 3u : 7u);
        if (!c.ok) {
            EXPECT_EQ(od.GetErrorCode(), c.code);
            EXPECT_EQ(od.GetError()["response_code"].asInt(), c.status);
            // The named wait, bounded by the longest the engine accepts.
            EXPECT_EQ(od.GetRetrySleepTime(),
                      static_cast<int>(std::min<unsigned>(c.wait, VELMCloud::kMaxRetrySleepSeconds)));
        }
        graph.Control(R"({"op": "set", "throttle": null})");
    }
}

TEST_F(OneDriveItems, KeyAndIVRoundsComeFromTheLowByte) {
    // Rounds words 0 (one round each), 0xFF (16 each) and bits above the low byte ignored.
    for (uint32_t rounds : {0u, 0xFFu, 0x12345600u | 0x4Au}) {
        Json::Value t(Json::objectValue);
        t["onedrive"]["client_id"] = kClientID;
        t["onedrive"]["client_secret"] = Encipher(kClientSecret, rounds, 4000000000u, 17u);
        ASSERT_TRUE(WriteClientTable(t));
        std::string id, secret;
        ASSERT_TRUE(VELMCloud::GetOneDriveClientCredentials(id, secret)) << rounds;
        EXPECT_EQ(id, kClientID);
        EXPECT_EQ(secret, kClientSecret) << rounds;
    }
}

TEST_F(OneDriveItems, AccountInformationWriteBackWithoutLiveRecordFails) {
    const int rc = velmtest::RunInChild([&]() -> int {
        setenv("VELMVFS_UID", std::to_string(velmtest::kUser1.uid).c_str(), 1);
        // A profile whose account information is not JSON still gives a usable client.
        OneDrive od(velmtest::kUser1.uid, Profile("", "{not json"));
        if (!velmtest::WaitForSyslog("Failed to decode to json format", 2000)) return 10;
        if (od.UpdateAccountInfo()) return 11;
        if (od.GetErrorCode() != VELMVFS::VFS_ERR_CONFIG_UPDATE_FAILED) return 12;
        if (!velmtest::WaitForSyslog("Failed to update connection config", 2000)) return 13;
        // The account was read, and the client still works.
        const auto me = graph.Requests("/v1.0/me");
        return me.size() == 1 ? 0 : 14;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// An answer that is no JSON but carries a download address, and an error answer that carries
// one: the fake registers the address as a secret when it makes it, and no part of it (nor of
// its one-time credential) reaches the log.
TEST_F(OneDriveItems, AnswerBodiesNeverReachTheLog) {
    OneDrive od(velmtest::kUser1.uid, Profile());
    const std::string id = graph.AddFile("/docs/cap.txt", "capability");
    const struct {
        const char* mangle;
        int code;
    } cases[] = {
        {"text", VELMVFS::VFS_ERR_CLIENT_ERROR},
        {"error", VELMVFS::VFS_ERR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mangle);
        graph.Control(J(std::string(R"({"op": "set", "mangle_next": ")") + c.mangle + "\"}"));
        Json::Value item;
        EXPECT_FALSE(od.GetFileInfo(id, Json::Value(), item));
        EXPECT_EQ(od.GetErrorCode(), c.code) << VJson::toString(od.GetError());
    }
    for (const char* part : {"tempauth", "/download/", "my.microsoftpersonalcontent.com", "Moved, see"}) {
        EXPECT_TRUE(velmtest::SyslogGrep(part).empty()) << part;
    }
}

}  // namespace
