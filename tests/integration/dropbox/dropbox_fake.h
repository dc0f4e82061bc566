// The Dropbox fake served over real HTTPS on port 443 under the service's own host names
// (the harness maps them to 127.0.0.1 and trusts the test CA), and small helpers around it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/gvfs_bridge.h"
#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_dropbox.h"
#include "vfs/sleep.h"

namespace dbtest {

constexpr const char* kServerID = "dropbox:velm@example.test";

inline velmtest::ScriptedHttpServer*& Server() {
    static velmtest::ScriptedHttpServer* server = nullptr;
    return server;
}

inline bool StartFake() {
    if (Server()) {
        return true;
    }
    velmtest::ScriptedHttpServer::Options o;
    o.https = true;
    o.port = 443;
    o.cert = velmtest::MakeCert("api.dropboxapi.com", {"api.dropboxapi.com", "content.dropboxapi.com"}, false);
    o.providers = {"dropbox"};
    auto* s = new velmtest::ScriptedHttpServer();
    if (!s->Start(o)) {
        delete s;
        return false;
    }
    Server() = s;
    return true;
}

inline void StopFake() {
    delete Server();
    Server() = nullptr;
}

// The members of root's live Dropbox record (velmtest::RootLiveRecord) with this access token.
inline Json::Value LiveRecordFields(const std::string& token) {
    Json::Value r(Json::objectValue);
    r["protocol"] = "dropbox";
    r["alias"] = "velm";
    r["email"] = "velm@example.test";
    r["access_token"] = token;
    r["refresh_token"] = "never-used";
    r["expire_time"] = "";
    r["client_id"] = "velm-test-app";
    r["account_info"] = "{}";
    return r;
}

inline Json::Value Obj(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

inline Json::Value Control(const Json::Value& body) {
    return Server()->ProviderControl("dropbox", body);
}

inline void PutFile(const std::string& token, const std::string& path, const std::string& content) {
    Json::Value b;
    b["op"] = "put";
    b["token"] = token;
    b["path"] = path;
    b["content_b64"] = velmtest::Base64Encode(content);
    ASSERT_TRUE(Control(b)["ok"].asBool());
}

inline void PutFolder(const std::string& token, const std::string& path) {
    Json::Value b;
    b["op"] = "put";
    b["token"] = token;
    b["path"] = path;
    b["folder"] = true;
    ASSERT_TRUE(Control(b)["ok"].asBool());
}

// {"found", "item", "sha256", "content_b64"} of a path in the token's account.
inline Json::Value GetItem(const std::string& token, const std::string& path, bool withContent = true) {
    Json::Value b;
    b["op"] = "get";
    b["token"] = token;
    b["path"] = path;
    b["no_content"] = !withContent;
    return Control(b);
}

inline std::vector<std::string> Paths(const std::string& token) {
    Json::Value b;
    b["op"] = "paths";
    b["token"] = token;
    std::vector<std::string> out;
    const Json::Value answer = Control(b);
    for (const auto& p : answer["paths"]) {
        out.push_back(p.asString());
    }
    return out;
}

inline Json::Value Requests() {
    return Server()->Requests();
}

// The Dropbox-API-Arg header of a recorded request, parsed.
inline Json::Value Arg(const Json::Value& request) {
    return Obj(request["headers"]["dropbox-api-arg"].asString());
}

// A client for the token's account.
inline std::unique_ptr<VELMCloud::Dropbox> Client(const std::string& token) {
    Json::Value profile;
    profile["access_token"] = token;
    profile["server_id"] = kServerID;
    profile["client_id"] = "velm-test-app";
    return std::unique_ptr<VELMCloud::Dropbox>(new VELMCloud::Dropbox(4242, profile));
}

using velmtest::CountLines;

class FakeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VELMCloud::Cloud::InitCurlGlobal();
        ASSERT_TRUE(StartFake());
    }
    static void TearDownTestSuite() { StopFake(); }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_TRUE(Server());
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(Server()->Reset());
    }
};

}  // namespace dbtest
