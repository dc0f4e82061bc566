// The cloud server classes against the providers' account calls over real HTTPS under the
// providers' own host names: what a new profile stores from each provider's answer, the
// lookup failures, the order of the alias check, a token renewed during the lookup, the
// live listing with its lookups, and a live connection that reaches the mount engine (the
// cloud backends of GVFS are not installed here, so the mount itself cannot complete).
#include <time.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "integration/gdrive/common.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "velmvfs/velmvfs_server_list.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/sleep.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;

namespace {

const unsigned kUid = velmtest::kUser1.uid;

struct Provider {
    const char* protocol;
    const char* host;
    const char* path;
};
const Provider kProviders[] = {
    {"box", "api.box.com", "/2.0/users/me"},
    {"dropbox", "api.dropboxapi.com", "/2/users/get_current_account"},
    {"google", "www.googleapis.com", "/drive/v2/about"},
    {"onedrive", "graph.microsoft.com", "/v1.0/me"},
};

const Provider& Of(const std::string& protocol) {
    for (const Provider& p : kProviders) {
        if (protocol == p.protocol) return p;
    }
    return kProviders[0];
}

std::string Decipher(const Json::Value& v) {
    if (!v.isString()) return "<not text>";
    std::vector<char> out(4097, 0);
    if (!SzDecrypt(v.asCString(), out.data(), out.size())) return "<not enciphered>";
    return out.data();
}

Json::Value Obj(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

// A profile as the file manager hands it over after the OAuth dance (tokens in plain).
Json::Value NewProfile(const std::string& protocol, const std::string& token) {
    Json::Value p(Json::objectValue);
    p["protocol"] = protocol;
    p["alias"] = "work";
    p["client_id"] = gdtest::kClientId;
    p["access_token"] = token;
    p["refresh_token"] = "rt-" + token;
    p["expires_in"] = "3600";
    return p;
}

void CleanStores() {
    velmtest::Sh("rm -rf /usr/velm/etc/velmvfs/2001 /var/tmp/velmvfs/2001");
}

class CloudAccounts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Utils::SetSleepScaleForTest(0);
        velmtest::ScriptedHttpServer::Options o;
        o.https = true;
        o.port = 443;
        std::vector<std::string> hosts = {"oauth2.googleapis.com"};
        for (const Provider& p : kProviders)
            hosts.push_back(p.host);
        o.cert = velmtest::MakeCert("api.box.com", hosts, false);
        server_ = new velmtest::ScriptedHttpServer();
        if (!server_->Start(o)) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->Reset());
        CleanStores();
    }
    void TearDown() override { CleanStores(); }

    // An account answer of one provider for one request.
    static void Answer(const Provider& p, const std::string& json, int status = 200, int times = 1) {
        Json::Value rule(Json::objectValue);
        rule["host"] = p.host;
        rule["path"] = p.path;
        rule["status"] = status;
        rule["times"] = times;
        rule["json"] = Obj(json);
        ASSERT_TRUE(server_->Script(rule));
    }
    static std::vector<Json::Value> RequestsTo(const std::string& path) {
        std::vector<Json::Value> out;
        for (const Json::Value& r : server_->Requests()) {
            if (r["path"].asString() == path) out.push_back(r);
        }
        return out;
    }

    static velmtest::ScriptedHttpServer* server_;
};

velmtest::ScriptedHttpServer* CloudAccounts::server_ = nullptr;

TEST_F(CloudAccounts, NewProfileTakesTheAccountFromEachProvider) {
    struct Row {
        const char* protocol;
        const char* answer;
        const char* id;
        const char* accountInfo;  // expected JSON of "account_info"
    } rows[] = {
        {"box", R"({"type": "user", "id": "11", "login": "b.user@example.com", "name": "B"})",
         "box://b.user@example.com", R"({"type": "user", "id": "11", "login": "b.user@example.com", "name": "B"})"},
        {"dropbox", R"({"account_id": "dbid:1", "email": "d@example.com", "name": {"display_name": "D"}})",
         "dropbox://d@example.com",
         R"({"account_id": "dbid:1", "email": "d@example.com", "name": {"display_name": "D"}})"},
        {"google", R"({"kind": "drive#about", "user": {"emailAddress": "g@example.com", "displayName": "G"},
                      "quotaBytesTotal": "100"})",
         "google://g@example.com", R"({"emailAddress": "g@example.com", "displayName": "G"})"},
        {"onedrive", R"({"id": "9", "userPrincipalName": "O.User@Example.com", "mail": null})",
         "onedrive://O.User@Example.com", R"({"id": "9", "userPrincipalName": "O.User@Example.com", "mail": null})"},
        // Box without "login": an empty e-mail and the bare scheme.
        {"box", R"({"type": "user", "id": "12"})", "box://", R"({"type": "user", "id": "12"})"},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(server_->Reset());
        CleanStores();
        const Provider& p = Of(r.protocol);
        Answer(p, r.answer);
        const std::string token = std::string("at-") + r.protocol;
        std::string id;
        Json::Value out;
        const long long before = time(nullptr);
        ASSERT_TRUE(Add(kUid, VFS_CONFIG_MODE_PROFILE, id, NewProfile(r.protocol, token), false, out))
            << r.protocol << " code " << GetError();
        EXPECT_EQ(id, r.id);

        // The one request: the provider's account call with the plain token.
        const auto calls = RequestsTo(p.path);
        ASSERT_EQ(calls.size(), 1u) << r.protocol;
        EXPECT_EQ(calls[0]["host"].asString(), p.host);
        EXPECT_EQ(calls[0]["headers"]["authorization"].asString(), "Bearer " + token);
        if (std::string(r.protocol) == "google") {
            EXPECT_EQ(calls[0]["query"]["fields"].asString(), "user");
        }

        Json::Value stored;
        ASSERT_TRUE(CfgGetByID(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), stored));
        EXPECT_EQ(stored, out);
        const std::vector<std::string> keys = {"access_token", "account_info", "alias",    "client_id",    "email",
                                               "expire_time",  "path",         "protocol", "refresh_token"};
        EXPECT_EQ(stored.getMemberNames(), keys);
        EXPECT_EQ(stored["email"].asString(), std::string(r.id).substr(std::string(r.id).find("://") + 3));
        Json::Value info;
        ASSERT_TRUE(VJson::fromString(info, stored["account_info"].asString())) << stored["account_info"];
        EXPECT_EQ(info, Obj(r.accountInfo)) << r.protocol;
        EXPECT_EQ(Decipher(stored["access_token"]), token);
        EXPECT_EQ(Decipher(stored["refresh_token"]), "rt-" + token);
        EXPECT_EQ(stored["alias"].asString(), "work");
        EXPECT_EQ(stored["path"].asString(), "");
        const long long expire = atoll(stored["expire_time"].asString().c_str());
        EXPECT_GE(expire, before + 3600);
        EXPECT_LE(expire, time(nullptr) + 3600);

        // Read back for a caller: plain tokens, the catalogue's name.
        Json::Value got;
        ASSERT_TRUE(Get(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), true, false, got));
        EXPECT_EQ(got["access_token"].asString(), token);
        EXPECT_TRUE(got["protocol_name"].isString() && !got["protocol_name"].asString().empty());
        ASSERT_TRUE(Get(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), false, false, got));
        EXPECT_FALSE(got.isMember("access_token") || got.isMember("refresh_token"));

        // A change of token and alias rewrites the record under the same ID without asking
        // the provider; a null member keeps its value.
        Json::Value changes(Json::objectValue);
        changes["access_token"] = "at-changed";
        changes["alias"] = "renamed";
        changes["refresh_token"] = Json::Value();
        std::string same = id;
        ASSERT_TRUE(Set(kUid, VFS_CONFIG_MODE_PROFILE, same, changes, false)) << GetError();
        EXPECT_EQ(same, id);
        ASSERT_TRUE(CfgGetByID(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), stored));
        EXPECT_EQ(Decipher(stored["access_token"]), "at-changed");
        EXPECT_EQ(Decipher(stored["refresh_token"]), "rt-" + token);
        EXPECT_EQ(stored["alias"].asString(), "renamed");
        EXPECT_EQ(RequestsTo(p.path).size(), 1u);
    }
    for (const std::string& line : velmtest::SyslogLines()) {
        EXPECT_EQ(line.find("at-box"), std::string::npos) << line;
        EXPECT_EQ(line.find("at-google"), std::string::npos) << line;
    }
}

TEST_F(CloudAccounts, LookupFailuresStoreNothing) {
    struct Row {
        const char* protocol;
        const char* answer;
        int status;
        int times;
        int code;  // the error code after Add
    } rows[] = {
        // A answer without the member the provider must give: fails, with a reason.
        {"onedrive", R"({"id": "9", "mail": "o@example.com"})", 200, 1, VFS_ERR_UNKNOWN},
        {"google", R"({"kind": "drive#about"})", 200, 1, VFS_ERR_UNKNOWN},
        {"google", R"({"user": "not an object"})", 200, 1, VFS_ERR_UNKNOWN},
        // The service fails: the client's code.
        {"box", R"({"type": "error", "status": 500})", 500, -1, VFS_ERR_SERVER_ERROR},
        {"onedrive", R"({"error": {"code": "itemNotFound"}})", 404, 1, VFS_ERR_NOT_FOUND},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(server_->Reset());
        Answer(Of(r.protocol), r.answer, r.status, r.times);
        std::string id;
        Json::Value out;
        ResetError();
        EXPECT_FALSE(Add(kUid, VFS_CONFIG_MODE_PROFILE, id, NewProfile(r.protocol, "at-x"), false, out))
            << r.protocol << " " << r.answer;
        EXPECT_EQ(GetError(), r.code) << r.protocol << " " << r.answer;
        EXPECT_EQ(id, "");
        Json::Value conf;
        ASSERT_TRUE(CfgAccess(kUid, VFS_CONFIG_MODE_PROFILE, VFS_CONFIG_ACTION_READ, conf));
        EXPECT_TRUE(conf["servers"].empty()) << r.protocol;
    }
    EXPECT_TRUE(velmtest::WaitForSyslog("GetAccountInfo failed, ", 5000));

    // The alias is checked after the provider was asked.
    ASSERT_TRUE(server_->Reset());
    Answer(Of("dropbox"), R"({"email": "d@example.com"})");
    Json::Value profile = NewProfile("dropbox", "at-d");
    profile["alias"] = std::string(256, 'x');
    std::string id;
    Json::Value out;
    ResetError();
    EXPECT_FALSE(Add(kUid, VFS_CONFIG_MODE_PROFILE, id, profile, false, out));
    EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
    EXPECT_EQ(RequestsTo(Of("dropbox").path).size(), 1u);
}

TEST_F(CloudAccounts, TokenRenewedDuringTheLookupIsTheOneStored) {
    Json::Value google(Json::objectValue);
    google[gdtest::kClientId] = gdtest::Encipher("client-secret-1", 0x11, 5, 6);
    ASSERT_TRUE(gdtest::WriteClientTable(google));
    ASSERT_TRUE(server_->Script(Obj(R"([
        {"host": "oauth2.googleapis.com", "path": "/token",
         "json": {"access_token": "at-renewed", "expires_in": 1800, "refresh_token": "rt-renewed"}},
        {"host": "www.googleapis.com", "path": "/drive/v2/about", "json": {"user": {"emailAddress": "g@example.com"}}}
    ])")));
    Json::Value profile = NewProfile("google", "at-stale");
    profile.removeMember("expires_in");
    profile["expire_time"] = std::to_string(time(nullptr) - 3600);
    std::string id;
    Json::Value out;
    const long long before = time(nullptr);
    ASSERT_TRUE(Add(kUid, VFS_CONFIG_MODE_PROFILE, id, profile, false, out)) << GetError();
    EXPECT_EQ(RequestsTo("/token").size(), 1u);
    ASSERT_EQ(RequestsTo("/drive/v2/about").size(), 1u);
    EXPECT_EQ(RequestsTo("/drive/v2/about")[0]["headers"]["authorization"].asString(), "Bearer at-renewed");
    Json::Value stored;
    ASSERT_TRUE(CfgGetByID(kUid, VFS_CONFIG_MODE_PROFILE, "google://g@example.com", stored));
    EXPECT_EQ(Decipher(stored["access_token"]), "at-renewed");
    EXPECT_EQ(Decipher(stored["refresh_token"]), "rt-renewed");
    const long long expire = atoll(stored["expire_time"].asString().c_str());
    EXPECT_GE(expire, before + 1800);
    EXPECT_LE(expire, time(nullptr) + 1800);
    unlink(VELMVFS::Paths::kCloudClientsConf);
}

// A live record as the store keeps it (tokens enciphered).
Json::Value LiveRecord(const std::string& protocol, const std::string& email, const std::string& path) {
    CloudServer* s = nullptr;
    BoxServer box;
    DropboxServer dropbox;
    GDriveServer gdrive;
    OneDriveServer onedrive;
    if (protocol == "box") s = &box;
    if (protocol == "dropbox") s = &dropbox;
    if (protocol == "google") s = &gdrive;
    if (protocol == "onedrive") s = &onedrive;
    Json::Value cfg = NewProfile(protocol, "at-" + protocol);
    cfg["email"] = email;
    cfg["alias"] = "";
    cfg["path"] = path;
    Json::Value rec;
    EXPECT_TRUE(s->Load(kUid, VFS_CONFIG_MODE_CONNECT, cfg, false, false));
    EXPECT_TRUE(s->CreateJsonObj(kUid, path.empty() ? VFS_CONFIG_MODE_PROFILE : VFS_CONFIG_MODE_CONNECT, rec, true));
    return rec;
}

// A stored record whose access token has expired: a live listing and a Get that looks the
// account up renew it on the way, and both stores get the renewed tokens (the provider may
// refuse the old refresh token from now on).
TEST_F(CloudAccounts, TokensRenewedDuringAListingOrAGetAreWrittenBack) {
    Json::Value google(Json::objectValue);
    google[gdtest::kClientId] = gdtest::Encipher("client-secret-1", 0x11, 5, 6);
    ASSERT_TRUE(gdtest::WriteClientTable(google));
    const std::string id = "google://g@example.com";
    const std::string folder = "/var/tmp/user/" + std::to_string(kUid) + "/gvfs/fuse-google";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + folder), 0);
    struct Case {
        const char* what;
        std::function<bool()> call;
    } cases[] = {
        {"live listing",
         [] {
             Json::Value out;
             return List(kUid, VFS_CONFIG_MODE_CONNECT, nullptr, "alias", true, 0, 0, out) &&
                    out["connections"].size() == 1u;
         }},
        {"Get with the account",
         [&] {
             Json::Value out;
             return Get(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), false, true, out);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleanStores();
        ASSERT_TRUE(server_->Reset());
        const std::string stale = std::to_string(time(nullptr) - 3600);
        Json::Value live = LiveRecord("google", "g@example.com", folder);
        Json::Value saved = LiveRecord("google", "g@example.com", "");
        live["expire_time"] = stale;
        saved["expire_time"] = stale;
        ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str(), live));
        ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), saved));
        ASSERT_TRUE(server_->Script(Obj(R"([
            {"host": "oauth2.googleapis.com", "path": "/token",
             "json": {"access_token": "at-renewed", "expires_in": 1800, "refresh_token": "rt-renewed"}},
            {"host": "www.googleapis.com", "path": "/drive/v2/about",
             "json": {"user": {"emailAddress": "g@example.com"}}}
        ])")));
        const long long before = time(nullptr);
        EXPECT_TRUE(c.call()) << "code " << GetError();
        EXPECT_EQ(RequestsTo("/token").size(), 1u);
        for (VFS_CONFIG_MODE mode : {VFS_CONFIG_MODE_CONNECT, VFS_CONFIG_MODE_PROFILE}) {
            Json::Value stored;
            ASSERT_TRUE(CfgGetByID(kUid, mode, id.c_str(), stored)) << mode;
            EXPECT_EQ(Decipher(stored["access_token"]), "at-renewed") << mode;
            EXPECT_EQ(Decipher(stored["refresh_token"]), "rt-renewed") << mode;
            EXPECT_GE(atoll(stored["expire_time"].asString().c_str()), before + 1800) << mode;
            if (mode == VFS_CONFIG_MODE_CONNECT) {
                EXPECT_EQ(stored["path"].asString(), folder);
            }
        }
    }
    unlink(VELMVFS::Paths::kCloudClientsConf);
}

TEST_F(CloudAccounts, LiveListingAsksEachCloudForItsAccount) {
    // A live folder lies in the user's FUSE folder: root looks nowhere else.
    const std::string folder = "/var/tmp/user/" + std::to_string(kUid) + "/gvfs/fuse-google";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + folder), 0);
    ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_CONNECT, "google://g@example.com",
                          LiveRecord("google", "g@example.com", folder)));
    ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_CONNECT, "dropbox://d@example.com",
                          LiveRecord("dropbox", "d@example.com", "/nonexistent")));
    ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_CONNECT, "onedrive://o@example.com",
                          LiveRecord("onedrive", "o@example.com", "/nonexistent")));
    Answer(Of("google"), R"({"user": {"emailAddress": "g@example.com"}})");
    Answer(Of("dropbox"), R"({"email": "d@example.com"})");
    Answer(Of("onedrive"), R"({"id": "no principal"})");  // this one is left out

    Json::Value out;
    ASSERT_TRUE(List(kUid, VFS_CONFIG_MODE_CONNECT, nullptr, "alias", true, 0, 0, out));
    EXPECT_EQ(out["total"].asUInt(), 2u);
    ASSERT_EQ(out["connections"].size(), 2u);
    EXPECT_FALSE(out.isMember("profiles"));
    const Json::Value& d = out["connections"][0];  // empty aliases tie: the store's order
    const Json::Value& g = out["connections"][1];
    EXPECT_EQ(d["id"].asString(), "dropbox://d@example.com");
    EXPECT_EQ(d["connect_status"].asInt(), 0);
    EXPECT_EQ(g["id"].asString(), "google://g@example.com");
    EXPECT_EQ(g["protocol_name"].asString(), "Google Drive");
    EXPECT_EQ(g["hostname"].asString(), "google://g@example.com");
    EXPECT_EQ(g["account"].asString(), "g@example.com");
    EXPECT_EQ(g["alias"].asString(), "g@example.com") << "the store holds the e-mail for an empty alias";
    EXPECT_EQ(g["connect_status"].asInt(), 1);
    EXPECT_EQ(g["port"].asUInt(), 0u);
    EXPECT_TRUE(g["api"].isArray() && g["api"].size() > 0);
    for (const Provider& p : kProviders) {
        if (std::string(p.protocol) != "box") {
            EXPECT_EQ(RequestsTo(p.path).size(), 1u) << p.protocol;
        }
    }
    EXPECT_TRUE(velmtest::WaitForSyslog("Skip malformed server config, serverID=onedrive://o@example.com", 2000));

    // The saved store is listed without lookups.
    ASSERT_TRUE(server_->Reset());
    ASSERT_TRUE(
        CfgAppend(kUid, VFS_CONFIG_MODE_PROFILE, "box://b@example.com", LiveRecord("box", "b@example.com", "")));
    ASSERT_TRUE(List(kUid, VFS_CONFIG_MODE_PROFILE, "box", nullptr, true, 0, 0, out));
    ASSERT_EQ(out["profiles"].size(), 1u);
    EXPECT_EQ(out["profiles"][0]["account"].asString(), "b@example.com");
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CloudAccounts, LiveConnectionReachesTheMountEngine) {
    // As the file manager would: a root process adds a live connection for the user. The
    // session comes up and GIO is asked to mount the cloud; without the cloud backend the
    // mount fails and nothing is recorded.
    Answer(Of("dropbox"), R"({"email": "d@example.com"})");
    const int rc = velmtest::RunInChild([&]() -> int {
        Utils::SetSleepScaleForTest(0.05);
        std::string id;
        Json::Value out;
        ResetError();
        const bool ok = Add(kUid, VFS_CONFIG_MODE_CONNECT, id, NewProfile("dropbox", "at-live"), false, out);
        const int code = GetError();
        EXPECT_FALSE(ok);
        EXPECT_EQ(id, "dropbox://d@example.com");
        EXPECT_EQ(code, VFS_ERR_FAILED);
        Json::Value rec;
        EXPECT_FALSE(CfgGetByID(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str(), rec));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
    // GIO took the mount and gvfsd looked for the cloud backend's program.
    EXPECT_TRUE(velmtest::WaitForSyslog("Unable to access dropbox://d@example.com", 5000));
    EXPECT_TRUE(velmtest::WaitForSyslog("gvfsd-dropbox", 5000));
    EXPECT_TRUE(velmtest::WaitForSyslog("Mount failed, uid=2001, mode=1", 5000));
    for (const std::string& line : velmtest::SyslogLines()) {
        EXPECT_EQ(line.find("at-live"), std::string::npos) << line;
    }
}

}  // namespace
