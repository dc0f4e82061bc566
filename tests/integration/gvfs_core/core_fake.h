// The four provider fakes behind one HTTPS server on port 443 under the providers' host names,
// and live records of a test user's cloud connections for the bridge calls.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_gvfs.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"

namespace coretest {

constexpr int kUntouched = -77;
const velmtest::TestUser& User() {
    return velmtest::kUser1;
}

inline velmtest::ScriptedHttpServer*& Server() {
    static velmtest::ScriptedHttpServer* server = nullptr;
    return server;
}

inline bool StartFakes() {
    if (Server()) {
        return true;
    }
    velmtest::ScriptedHttpServer::Options o;
    o.https = true;
    o.port = 443;
    o.cert = velmtest::MakeCert(
        "api.dropboxapi.com",
        {"api.dropboxapi.com", "content.dropboxapi.com", "www.googleapis.com", "accounts.google.com",
         "oauth2.googleapis.com", "graph.microsoft.com", "login.live.com", "api.box.com", "upload.box.com"},
        false);
    o.providers = {"dropbox", "gdrive", "onedrive", "box"};
    auto* s = new velmtest::ScriptedHttpServer();
    if (!s->Start(o)) {
        delete s;
        return false;
    }
    Server() = s;
    return true;
}

inline void StopFakes() {
    delete Server();
    Server() = nullptr;
}

inline Json::Value Obj(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

inline std::string Encipher(const std::string& text) {
    std::vector<char> out(4096, 0);
    if (!VELMVFS::Server::SzEncrypt(text.c_str(), out.data(), out.size())) {
        return "";
    }
    return out.data();
}

// The server ID of a connection of protocol for the e-mail address.
inline std::string ServerID(const std::string& protocol, const std::string& email = "velm@example.test") {
    return protocol + "://" + email;
}

// Replaces the user's live store by one record of protocol with these tokens (stored
// enciphered, as the profile layer stores them; append: added to the records already there).
// An empty access token leaves the store empty.
inline void LiveRecord(const std::string& protocol, const std::string& accessToken, bool append = false) {
    char conf[256];
    snprintf(conf, sizeof(conf), VELMVFS::Paths::kConnectConfFmt, User().uid);
    if (!append) {
        unlink(conf);
    }
    if (accessToken.empty()) {
        return;
    }
    Json::Value r(Json::objectValue);
    r["protocol"] = protocol;
    r["alias"] = "velm";
    r["path"] = "/var/tmp/user/2001/gvfs/" + protocol + ":velm";
    r["email"] = "velm@example.test";
    r["access_token"] = Encipher(accessToken);
    r["refresh_token"] = Encipher("stored-refresh");
    r["expire_time"] = "";
    r["client_id"] = "velm-test-app";
    r["account_info"] = "{}";
    ASSERT_TRUE(VELMVFS::Server::CfgAppend(User().uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT,
                                           ServerID(protocol).c_str(), r));
}

inline Json::Value StoredRecord(const std::string& protocol) {
    Json::Value r;
    EXPECT_TRUE(VELMVFS::Server::CfgGetByID(User().uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT,
                                            ServerID(protocol).c_str(), r));
    return r;
}

inline Json::Value Requests() {
    return Server()->Requests();
}

inline size_t CountTo(const std::string& path) {
    size_t n = 0;
    for (const auto& r : Requests()) {
        n += r["path"].asString() == path;
    }
    return n;
}

// Syslog lines holding needle, once at least want of them arrived (or after 5 s).
inline std::vector<std::string> Lines(const std::string& needle, size_t want = 1) {
    for (int i = 0; i < 100; ++i) {
        std::vector<std::string> got = velmtest::SyslogGrep(needle);
        if (got.size() >= want) {
            return got;
        }
        usleep(50 * 1000);
    }
    return velmtest::SyslogGrep(needle);
}

// No syslog line holds text (a token, a credential).
inline bool NowhereInLog(const std::string& text) {
    return velmtest::SyslogGrep(text).empty();
}

// The acting user of the bridge calls is the test user (root working for it, as the
// profile layer does); the fakes start fresh for every test.
class FakesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VELMCloud_Cloud_InitCurlGlobal();
        ASSERT_TRUE(StartFakes());
    }
    static void TearDownTestSuite() {
        StopFakes();
        VELMCloud_Cloud_CleanupCurlGlobal();
    }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_TRUE(Server());
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(Server()->Reset());
        char uid[16];
        snprintf(uid, sizeof(uid), "%u", User().uid);
        setenv("VELMVFS_UID", uid, 1);
    }
    void TearDown() override { unsetenv("VELMVFS_UID"); }
};

}  // namespace coretest
