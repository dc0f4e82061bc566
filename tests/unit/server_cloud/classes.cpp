// The cloud server classes without a provider: the profile checks of the four clouds, the
// expiry rules, the records for the stores and for callers, the credential cipher, the listing
// row, the mount user name and the hand-off of mount and unmount to the mount engine.
#include <time.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "server/server_cloud_load.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_class.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/sleep.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;

namespace {

const unsigned kUid = velmtest::kUser1.uid;

Json::Value CloudProfile(const std::string& protocol) {
    Json::Value p(Json::objectValue);
    p["protocol"] = protocol;
    p["alias"] = "my cloud";
    p["email"] = "me@example.com";
    p["account_info"] = "{\"id\":\"7\"}";
    p["client_id"] = "client-1";
    p["access_token"] = "at-plain";
    p["refresh_token"] = "rt-plain";
    p["expire_time"] = "1700000000";
    return p;
}

std::string Encipher(const std::string& text) {
    std::vector<char> out(4096, 0);
    if (!SzEncrypt(text.c_str(), out.data(), out.size())) return "";
    return out.data();
}

std::string Decipher(const Json::Value& v) {
    if (!v.isString()) return "<not text>";
    std::vector<char> out(4097, 0);
    if (!SzDecrypt(v.asCString(), out.data(), out.size())) return "<not enciphered>";
    return out.data();
}

std::unique_ptr<CloudServer> Make(const std::string& protocol) {
    if (protocol == "box") return std::unique_ptr<CloudServer>(new BoxServer());
    if (protocol == "dropbox") return std::unique_ptr<CloudServer>(new DropboxServer());
    if (protocol == "google") return std::unique_ptr<CloudServer>(new GDriveServer());
    return std::unique_ptr<CloudServer>(new OneDriveServer());
}

const char* const kClouds[] = {"box", "dropbox", "google", "onedrive"};

TEST(CloudServerMgr, MakesTheClassOfEachCloudProtocol) {
    struct {
        const char* protocol;
        const char* scheme;
    } rows[] = {{"box", "box://"}, {"dropbox", "dropbox://"}, {"google", "google://"}, {"onedrive", "onedrive://"}};
    for (const auto& r : rows) {
        ServerMgr mgr;
        Json::Value cfg = CloudProfile(r.protocol);
        ASSERT_TRUE(mgr.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false)) << r.protocol;
        ServerBase* s = mgr.GetInstance();
        EXPECT_TRUE((std::string(r.protocol) == "box") == (dynamic_cast<BoxServer*>(s) != nullptr));
        EXPECT_TRUE((std::string(r.protocol) == "dropbox") == (dynamic_cast<DropboxServer*>(s) != nullptr));
        EXPECT_TRUE((std::string(r.protocol) == "google") == (dynamic_cast<GDriveServer*>(s) != nullptr));
        EXPECT_TRUE((std::string(r.protocol) == "onedrive") == (dynamic_cast<OneDriveServer*>(s) != nullptr));
        std::string id;
        ASSERT_TRUE(mgr.GetServerID(id));
        EXPECT_EQ(id, std::string(r.scheme) + "me@example.com");
        EXPECT_EQ(cfg["access_token"].asString(), "at-plain") << "the caller's profile is not changed";
    }
}

TEST(CloudServerLoad, RequiredKeysAndTypes) {
    struct Row {
        const char* protocol;
        const char* remove;  // member taken out ("" none)
        const char* setKey;  // member set to setValue ("" none)
        const char* setValue;
        bool ok;
    } rows[] = {
        // Dropbox needs only protocol, alias, client_id and access_token.
        {"dropbox", "refresh_token", "", "", true},
        {"dropbox", "expire_time", "", "", true},
        {"dropbox", "email", "", "", true},
        {"dropbox", "alias", "", "", false},
        {"dropbox", "client_id", "", "", false},
        {"dropbox", "access_token", "", "", false},
        {"box", "refresh_token", "", "", false},
        {"google", "refresh_token", "", "", false},
        {"onedrive", "refresh_token", "", "", false},
        {"box", "protocol", "", "", false},
        {"google", "client_id", "", "", false},
        {"onedrive", "alias", "", "", false},
        // Either expiry key serves, none fails except for Dropbox.
        {"box", "expire_time", "expires_in", "60", true},
        {"google", "expire_time", "", "", false},
        {"onedrive", "expire_time", "", "", false},
        {"box", "expire_time", "", "", false},
        // Values of another JSON type are refused without throwing.
        {"google", "", "alias", "{}", false},
        {"box", "", "access_token", "[1]", false},
        {"onedrive", "", "email", "5", false},
        {"dropbox", "", "path", "true", false},
        {"google", "", "expires_in", "{\"a\":1}", false},
        {"google", "", "expire_time", "1700000001", true},
        {"box", "", "alias", "null", true},
    };
    for (const Row& r : rows) {
        Json::Value cfg = CloudProfile(r.protocol);
        if (r.remove[0]) cfg.removeMember(r.remove);
        if (r.setKey[0]) {
            Json::Value v;
            ASSERT_TRUE(VJson::fromString(v, r.setValue));
            cfg[r.setKey] = v;
        }
        auto s = Make(r.protocol);
        ResetError();
        const bool ok = s->Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false);
        EXPECT_EQ(ok, r.ok) << r.protocol << " -" << r.remove << " " << r.setKey << "=" << r.setValue;
        if (!r.ok) {
            EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER) << r.protocol << " " << r.remove << r.setKey;
        }
    }
    // Not an object at all.
    for (const char* p : kClouds) {
        auto s = Make(p);
        ResetError();
        EXPECT_FALSE(s->Load(kUid, VFS_CONFIG_MODE_PROFILE, Json::Value("text"), false, false));
        EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
    }
    // A minimal Dropbox profile: no refresh token, no expiry.
    Json::Value minimal(Json::objectValue);
    minimal["protocol"] = "dropbox";
    minimal["alias"] = "";
    minimal["client_id"] = "c";
    minimal["access_token"] = "at";
    DropboxServer d;
    ASSERT_TRUE(d.Load(kUid, VFS_CONFIG_MODE_PROFILE, minimal, false, false));
    EXPECT_EQ(d.GetRefreshToken(), "");
    EXPECT_EQ(d.GetExpireTime(), "");
    std::string id;
    EXPECT_TRUE(d.GetServerID(id));
    EXPECT_EQ(id, "dropbox://");
}

TEST(CloudServerLoad, ExpiryRules) {
    struct Row {
        const char* protocol;
        const char* expireTime;  // nullptr: absent
        const char* expiresIn;   // nullptr: absent; "#n": the number n
        long long fixed;         // expected fixed value, or -1
        long long offset;        // expected now + offset when fixed is -1
    } rows[] = {
        {"box", "1000", "3600", -1, 3600},      {"box", "1000", nullptr, 1000, 0},
        {"box", nullptr, " 60", -1, 60},        {"box", nullptr, "abc", -1, 0},
        {"box", nullptr, "#120", -1, 120},      {"dropbox", "1000", "3600", 1000, 0},
        {"dropbox", nullptr, "3600", -1, 3600}, {"google", "1000", "3600", 1000, 0},
        {"google", nullptr, "-30", -1, -30},    {"onedrive", "1000", "3600", 1000, 0},
        {"onedrive", nullptr, "90s", -1, 90},
    };
    for (const Row& r : rows) {
        Json::Value cfg = CloudProfile(r.protocol);
        cfg.removeMember("expire_time");
        if (r.expireTime) cfg["expire_time"] = r.expireTime;
        if (r.expiresIn) {
            if (r.expiresIn[0] == '#') {
                cfg["expires_in"] = atoi(r.expiresIn + 1);
            } else {
                cfg["expires_in"] = r.expiresIn;
            }
        }
        auto s = Make(r.protocol);
        const long long before = time(nullptr);
        ASSERT_TRUE(s->Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false)) << r.protocol;
        const long long after = time(nullptr);
        const long long got = atoll(s->GetExpireTime().c_str());
        if (r.fixed >= 0) {
            EXPECT_EQ(s->GetExpireTime(), std::to_string(r.fixed)) << r.protocol;
        } else {
            EXPECT_GE(got, before + r.offset) << r.protocol << " " << r.expiresIn;
            EXPECT_LE(got, after + r.offset) << r.protocol << " " << r.expiresIn;
        }
        // The record carries the expiry time, never "expires_in".
        Json::Value rec;
        ASSERT_TRUE(s->CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, rec, false));
        EXPECT_EQ(rec["expire_time"].asString(), s->GetExpireTime());
        EXPECT_FALSE(rec.isMember("expires_in"));
    }
}

TEST(CloudServerLoad, AliasLength) {
    for (const char* p : kClouds) {
        Json::Value cfg = CloudProfile(p);
        cfg["alias"] = std::string(255, 'a');
        auto s = Make(p);
        EXPECT_TRUE(s->Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false)) << p;
        cfg["alias"] = std::string(256, 'a');
        ResetError();
        EXPECT_FALSE(s->Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false)) << p;
        EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
    }
}

TEST(CloudServerRecord, StoreAndCallerForms) {
    for (const char* p : kClouds) {
        auto s = Make(p);
        Json::Value cfg = CloudProfile(p);
        cfg["alias"] = "";
        cfg["path"] = "/var/tmp/user/2001/gvfs/somewhere";
        cfg["extra"] = "not kept";
        ASSERT_TRUE(s->Load(kUid, VFS_CONFIG_MODE_CONNECT, cfg, false, false)) << p;

        // For a store, mode 0: tokens enciphered, path always empty, alias falls back to e-mail.
        Json::Value rec;
        ASSERT_TRUE(s->CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, rec, true));
        const std::vector<std::string> keys = {"access_token", "account_info", "alias",    "client_id",    "email",
                                               "expire_time",  "path",         "protocol", "refresh_token"};
        EXPECT_EQ(rec.getMemberNames(), keys) << p;
        for (const std::string& k : keys)
            EXPECT_TRUE(rec[k].isString()) << k;
        EXPECT_EQ(rec["protocol"].asString(), p);
        EXPECT_EQ(rec["alias"].asString(), "me@example.com");
        EXPECT_EQ(rec["path"].asString(), "");
        EXPECT_NE(rec["access_token"].asString(), "at-plain");
        EXPECT_EQ(Decipher(rec["access_token"]), "at-plain");
        EXPECT_EQ(Decipher(rec["refresh_token"]), "rt-plain");
        EXPECT_EQ(rec["account_info"].asString(), "{\"id\":\"7\"}");
        EXPECT_EQ(rec["client_id"].asString(), "client-1");

        // Mode 1 with a known folder: that path, without asking the mount engine.
        ASSERT_TRUE(s->CreateJsonObj(kUid, VFS_CONFIG_MODE_CONNECT, rec, false));
        EXPECT_EQ(rec["path"].asString(), "/var/tmp/user/2001/gvfs/somewhere");
        EXPECT_EQ(rec["access_token"].asString(), "at-plain");
        EXPECT_EQ(rec["refresh_token"].asString(), "rt-plain");

        // Removing the credentials keeps every other member; without tokens it changes nothing.
        Json::Value stripped = rec;
        ASSERT_TRUE(s->RemoveCredentials(kUid, VFS_CONFIG_MODE_CONNECT, stripped));
        Json::Value expected = rec;
        expected.removeMember("access_token");
        expected.removeMember("refresh_token");
        EXPECT_EQ(stripped, expected);
        ASSERT_TRUE(s->RemoveCredentials(kUid, VFS_CONFIG_MODE_CONNECT, stripped));
        EXPECT_EQ(stripped, expected);

        // A record from the store loads back with plain tokens.
        Json::Value stored;
        ASSERT_TRUE(s->CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, stored, true));
        auto again = Make(p);
        ASSERT_TRUE(again->Load(kUid, VFS_CONFIG_MODE_PROFILE, stored, true, false));
        EXPECT_EQ(again->GetAccessToken(), "at-plain");
        EXPECT_EQ(again->GetRefreshToken(), "rt-plain");

        EXPECT_FALSE(s->IsUpdateNeedsRemount(kUid, VFS_CONFIG_MODE_CONNECT, cfg));
        EXPECT_FALSE(s->IsUpdateNeedsRemount(kUid, VFS_CONFIG_MODE_CONNECT, Json::Value(Json::objectValue)));
        EXPECT_TRUE(s->DeletePostProcess(kUid, VFS_CONFIG_MODE_CONNECT));
    }
}

TEST(CloudServerRecord, LiveRecordWithoutMountFailsWithThree) {
    // No mount of this server ID: the FUSE folder lookup fails.
    GDriveServer s;
    ASSERT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, CloudProfile("google"), false, false));
    Json::Value rec;
    ResetError();
    EXPECT_FALSE(s.CreateJsonObj(kUid, VFS_CONFIG_MODE_CONNECT, rec, true));
    EXPECT_EQ(GetError(), VFS_ERR_FAILED);
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get the path by google://me@example.com, uid 2001", 2000));
    // What the steps before had set stays.
    EXPECT_EQ(rec["email"].asString(), "me@example.com");
    EXPECT_EQ(Decipher(rec["access_token"]), "at-plain");
}

TEST(CloudServerRecord, Decipher) {
    Json::Value cfg(Json::objectValue);
    cfg["access_token"] = Encipher("a-1");
    cfg["refresh_token"] = Encipher("r-1");
    cfg["email"] = "x";
    DropboxServer s;
    ASSERT_TRUE(s.DecryptCredentials(kUid, VFS_CONFIG_MODE_PROFILE, cfg));
    EXPECT_EQ(cfg["access_token"].asString(), "a-1");
    EXPECT_EQ(cfg["refresh_token"].asString(), "r-1");
    EXPECT_EQ(cfg["email"].asString(), "x");

    // Only the members present are touched.
    Json::Value none(Json::objectValue);
    EXPECT_TRUE(s.DecryptCredentials(kUid, VFS_CONFIG_MODE_PROFILE, none));
    EXPECT_TRUE(none.empty());

    // A bad access token stops at once: the refresh token stays enciphered.
    Json::Value bad(Json::objectValue);
    bad["access_token"] = "not enciphered";
    bad["refresh_token"] = Encipher("r-2");
    const std::string refresh = bad["refresh_token"].asString();
    ResetError();
    EXPECT_FALSE(s.DecryptCredentials(kUid, VFS_CONFIG_MODE_PROFILE, bad));
    EXPECT_EQ(GetError(), VFS_ERR_FAILED);
    EXPECT_EQ(bad["refresh_token"].asString(), refresh);
    Json::Value notText(Json::objectValue);
    notText["access_token"] = Json::Value(Json::objectValue);
    EXPECT_FALSE(s.DecryptCredentials(kUid, VFS_CONFIG_MODE_PROFILE, notText));

    // Inside Load a token that cannot be deciphered stays as stored and the load goes on.
    Json::Value stored = CloudProfile("box");
    stored["access_token"] = "garbage";
    stored["refresh_token"] = Encipher("r-3");
    BoxServer b;
    ResetError();
    ASSERT_TRUE(b.Load(kUid, VFS_CONFIG_MODE_PROFILE, stored, true, false));
    EXPECT_EQ(b.GetAccessToken(), "garbage");
    EXPECT_EQ(b.GetRefreshToken(), stored["refresh_token"].asString())
        << "after a failed access token the refresh token stays as stored";
    EXPECT_TRUE(velmtest::WaitForSyslog("SzDecrypt failed, velmerr=", 2000));
}

TEST(CloudServerRow, DumpAndAccountName) {
    struct {
        const char* email;
        const char* user;
    } names[] = {{"me@example.com", "me"}, {"a@b@example.com", "a@b"}, {"plain", "plain"}, {"", ""}, {"@x", ""}};
    for (const auto& n : names) {
        Json::Value cfg = CloudProfile("onedrive");
        cfg["email"] = n.email;
        OneDriveServer s;
        ASSERT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false));
        std::string user;
        s.GetAccountName(user);
        EXPECT_EQ(user, n.user) << n.email;
    }

    Json::Value cfg = CloudProfile("box");
    cfg["alias"] = "";
    BoxServer s;
    ASSERT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false));
    VFS_CONFIG_INFO row;
    row.id = "kept";
    row.max_connection = 9;
    row.codepage = "stale";
    ASSERT_TRUE(s.DumpToStruct(kUid, VFS_CONFIG_MODE_PROFILE, row));
    EXPECT_EQ(row.id, "kept");
    EXPECT_EQ(row.max_connection, 9u);
    EXPECT_EQ(row.protocol, "box");
    EXPECT_EQ(row.port, 0u);
    EXPECT_EQ(row.hostname, "box://me@example.com");
    EXPECT_EQ(row.uri, "box://me@example.com");
    EXPECT_EQ(row.alias, "") << "no e-mail in place of an empty alias";
    EXPECT_EQ(row.account, "me@example.com");
    EXPECT_EQ(row.codepage, "");
    EXPECT_EQ(row.uri_path, "");
    EXPECT_EQ(row.connect_status, 0);
}

// The mount engine seam: records what the class hands over.
std::vector<CloudMount::Request> g_requests;
bool g_engineResult = true;
bool Record(const CloudMount::Request& r) {
    g_requests.push_back(r);
    return g_engineResult;
}

TEST(CloudServerMount, HandsTheMountCredentialsToTheEngine) {
    // InitGlobal starts the user's session once per process: run in a child.
    const int rc = velmtest::RunInChild([]() -> int {
        Utils::SetSleepScaleForTest(0.05);
        CloudMount::SetEngineForTest(Record);
        for (const char* p : kClouds) {
            g_requests.clear();
            auto s = Make(p);
            Json::Value cfg = CloudProfile(p);
            cfg["email"] = "first.last@mail.example.com";
            if (!s->Load(kUid, VFS_CONFIG_MODE_CONNECT, cfg, false, false)) return 10;
            Json::Value answers(Json::objectValue);
            answers["answer"] = 1;
            g_engineResult = false;
            if (s->Mount(kUid, VFS_CONFIG_MODE_CONNECT, answers, true)) return 11;  // the engine's result
            g_engineResult = true;
            if (!s->Unmount(kUid, VFS_CONFIG_MODE_PROFILE)) return 12;
            EXPECT_EQ(g_requests.size(), 2u);
            if (g_requests.size() != 2) return 13;
            const CloudMount::Request& m = g_requests[0];
            EXPECT_FALSE(m.unmount);
            EXPECT_FALSE(m.userNull || m.passNull || m.pathNull || m.codepageNull);
            EXPECT_EQ(m.user, "first.last");
            EXPECT_EQ(m.uri, std::string(p == std::string("google") ? "google" : p) + "://first.last@mail.example.com");
            EXPECT_EQ(m.path, "");
            EXPECT_EQ(m.codepage, "");
            EXPECT_EQ(m.answers, answers);
            EXPECT_TRUE(m.force);
            Json::Value creds;
            EXPECT_TRUE(VJson::fromString(creds, m.password)) << p;
            const std::vector<std::string> keys = {"access_token", "account_info", "expire_time", "refresh_token"};
            EXPECT_TRUE(creds.isObject());
            EXPECT_EQ(creds.getMemberNames(), keys);
            for (const std::string& k : keys)
                EXPECT_TRUE(creds[k].isString()) << k;
            EXPECT_EQ(creds["access_token"].asString(), "at-plain");
            EXPECT_EQ(creds["refresh_token"].asString(), "rt-plain");
            EXPECT_EQ(creds["expire_time"].asString(), "1700000000");
            EXPECT_EQ(creds["account_info"].asString(), "{\"id\":\"7\"}");

            // Unmount: only the server ID, whatever the mode.
            const CloudMount::Request& u = g_requests[1];
            EXPECT_TRUE(u.unmount);
            EXPECT_TRUE(u.userNull && u.passNull && u.pathNull && u.codepageNull);
            EXPECT_EQ(u.uri, m.uri);
            EXPECT_EQ(u.answers, Json::Value(Json::objectValue));
            EXPECT_FALSE(u.force);
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // No log line carries a token.
    for (const std::string& line : velmtest::SyslogLines()) {
        EXPECT_EQ(line.find("at-plain"), std::string::npos) << line;
        EXPECT_EQ(line.find("rt-plain"), std::string::npos) << line;
    }
}

TEST(CloudServerMount, StopsWhenTheProcessServesAnotherUser) {
    const int rc = velmtest::RunInChild([]() -> int {
        Utils::SetSleepScaleForTest(0.05);
        CloudMount::SetEngineForTest(Record);
        g_requests.clear();
        // The first user takes the process's session; the second is refused.
        BoxServer first;
        if (!first.Load(velmtest::kUser2.uid, VFS_CONFIG_MODE_CONNECT, CloudProfile("box"), false, false)) return 10;
        if (!first.Mount(velmtest::kUser2.uid, VFS_CONFIG_MODE_CONNECT, Json::Value(), false)) return 11;
        BoxServer second;
        if (!second.Load(kUid, VFS_CONFIG_MODE_CONNECT, CloudProfile("box"), false, false)) return 12;
        ResetError();
        if (second.Mount(kUid, VFS_CONFIG_MODE_CONNECT, Json::Value(), false)) return 13;
        if (GetError() != VFS_ERR_NOT_PERMITTED) return 14;
        if (second.Unmount(kUid, VFS_CONFIG_MODE_CONNECT)) return 15;
        return g_requests.size() == 1 ? 0 : 16;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
