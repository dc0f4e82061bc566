// One engine for many requests, as every cloud client uses it: what one request set never
// reaches the next, the error record of a success holds its body, the schemes libcurl may
// speak, the redirect limit, and answers that libcurl 7.88 misreads on a reused handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cloud/engine_test_hooks.h"
#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_api_handler.h"
#include "vfs/sleep.h"

using namespace VELMCloud;
using namespace VELMVFS;
using velmtest::ScriptedHttpServer;

namespace {

class Reuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ScriptedHttpServer();
        ASSERT_TRUE(server_->Start(ScriptedHttpServer::Options()));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->Reset());
        Utils::SetSleepScaleForTest(0);
        AllowPlainHttpForTest(true);
    }
    void TearDown() override { AllowPlainHttpForTest(true); }

    std::unique_ptr<APIHandler> Make(ErrorHandler* h) {
        std::unique_ptr<APIHandler> api(new APIHandler());
        api->SetErrorHandler(h);
        api->SetReturnOnError(false);
        return api;
    }
    std::string Url(const std::string& path) const { return server_->BaseURL() + path; }

    static ScriptedHttpServer* server_;
};

ScriptedHttpServer* Reuse::server_ = nullptr;

size_t ReadBody(char* data, size_t size, size_t count, void* left) {
    std::string* rest = static_cast<std::string*>(left);
    const size_t n = std::min(rest->size(), size * count);
    std::copy_n(rest->data(), n, data);
    rest->erase(0, n);
    return n;
}

}  // namespace

// Each request sets something of its own, and the plain GET after it must carry none of it:
// method, body, headers, range, upload, no-body, and an option set on the handle directly.
TEST_F(Reuse, NothingOfOneRequestReachesTheNext) {
    ASSERT_TRUE(server_->Script(R"([{"path_prefix": "/", "status": 200, "body": "ok", "times": -1},
                                    {"path": "/moved", "status": 302, "headers": {"Location": "/plain"},
                                     "times": -1}])"));
    std::string uploadBody;
    const struct {
        const char* name;
        void (*set)(APIHandler& api, std::string& body);
    } rows[] = {
        {"custom method",
         [](APIHandler& api, std::string&) {
             api.SetReqMethod("DELETE");
         }},
        {"form body",
         [](APIHandler& api, std::string&) {
             api.AddPostParam("k", "v");
         }},
        {"json body",
         [](APIHandler& api, std::string&) {
             Json::Value b(Json::objectValue);
             b["a"] = 1;
             api.AddPostRawParam(b);
         }},
        {"json body and method",
         [](APIHandler& api, std::string&) {
             Json::Value b(Json::objectValue);
             b["a"] = 1;
             api.AddPostRawParam(b);
             api.SetReqMethod("PATCH");
         }},
        {"headers",
         [](APIHandler& api, std::string&) {
             api.AddHeader("X-Once", "1");
         }},
        {"range",
         [](APIHandler& api, std::string&) {
             api.SetRange("0-1");
         }},
        {"no body",
         [](APIHandler& api, std::string&) {
             api.SetNoBody(true);
         }},
        {"upload",
         [](APIHandler& api, std::string& body) {
             body = "upload-bytes";
             api.SetUploadOpt(false);
             api.SetUploadSize(static_cast<long long>(body.size()));
             api.SetReadFunAndData(&ReadBody, &body);
         }},
        {"option on the handle",
         [](APIHandler& api, std::string&) {
             curl_easy_setopt(api.GetCurlHandler(), CURLOPT_FOLLOWLOCATION, 0L);
         }},
    };
    auto api = Make(new DropboxErrorHandler());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(server_->Reset());
        ASSERT_TRUE(server_->Script(R"([{"path": "/moved", "status": 302, "headers": {"Location": "/plain"},
                                         "times": -1},
                                        {"path_prefix": "/", "status": 200, "body": "ok", "times": -1}])"));
        ASSERT_TRUE(api->Init());
        api->SetURL(Url("/first"), true);
        row.set(*api, uploadBody);
        EXPECT_TRUE(api->Process(0));

        ASSERT_TRUE(api->Init());
        api->SetURL(Url("/moved"), true);
        ASSERT_TRUE(api->Process(0));
        EXPECT_EQ(api->GetResponse(), "ok");

        const Json::Value reqs = server_->Requests();
        ASSERT_EQ(reqs.size(), 3u);
        for (unsigned i = 1; i < 3; ++i) {
            const Json::Value& r = reqs[i];
            EXPECT_EQ(r["method"].asString(), "GET");
            EXPECT_EQ(r["body_len"].asInt(), 0);
            EXPECT_FALSE(r["headers"].isMember("x-once"));
            EXPECT_FALSE(r["headers"].isMember("range"));
            EXPECT_FALSE(r["headers"].isMember("content-length"));
            EXPECT_FALSE(r["headers"].isMember("content-type"));
        }
        EXPECT_EQ(reqs[2]["path"].asString(), "/plain");
    }
}

// A success's record holds its body in "msg", also after the next Init, and a failure after
// it replaces the record.
TEST_F(Reuse, RecordOfASuccessHoldsItsBody) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/a", "status": 200, "body": "{\"id\":\"a\"}"},
                                    {"path": "/b", "status": 201, "body": "made"},
                                    {"path": "/c", "status": 409, "body": "{\"error\":\"conflict\"}"}])"));
    auto api = Make(new BoxErrorHandler());
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/a"), true);
    ASSERT_TRUE(api->Process(6));
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NONE);
    Json::Value rec = api->GetError();
    EXPECT_EQ(rec["curl_code"].asInt(), 0);
    EXPECT_EQ(rec["response_code"].asInt(), 200);
    EXPECT_EQ(rec["code"].asInt(), VFS_ERR_NONE);
    EXPECT_EQ(rec["msg"].asString(), "{\"id\":\"a\"}");

    // Read only after the next Init, whose request is then made.
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/b"), true);
    ASSERT_TRUE(api->Process(6));
    ASSERT_TRUE(api->Init());
    EXPECT_EQ(api->GetResponse(), "");
    EXPECT_EQ(api->GetError()["msg"].asString(), "made");
    EXPECT_EQ(api->GetError()["response_code"].asInt(), 201);

    api->SetURL(Url("/c"), true);
    EXPECT_FALSE(api->Process(6));
    rec = api->GetError();
    EXPECT_EQ(rec["response_code"].asInt(), 409);
    EXPECT_EQ(rec["msg"].asString(), "{\"error\":\"conflict\"}");
    EXPECT_NE(rec["code"].asInt(), VFS_ERR_NONE);
}

// A cloud engine speaks https only and a file-server engine its own schemes; neither ever
// reads a local file or another scheme, also not through a redirect.
TEST_F(Reuse, OtherSchemesAreRefusedWithNothingRead) {
    const std::string path = velmtest::MakeFixtureDir("schemes") + "/secret";
    ASSERT_TRUE(velmtest::WriteFile(path, "local-secret"));
    Json::Value rule(Json::objectValue);
    rule["path"] = "/to-file";
    rule["status"] = 302;
    rule["headers"]["Location"] = "file://" + path;
    rule["times"] = -1;
    ASSERT_TRUE(server_->Script(rule));
    const struct {
        const char* name;
        const char* protocols;  // null: the cloud default
        std::string url;
        bool plainHttp;
    } rows[] = {
        {"cloud file", nullptr, "file://" + path, true},
        {"cloud dict", nullptr, "dict://127.0.0.1:" + std::to_string(server_->port()) + "/d", true},
        {"cloud redirect to file", nullptr, Url("/to-file"), true},
        {"cloud plain http", nullptr, Url("/plain"), false},
        {"file server file", kFileServerProtocols, "file://" + path, true},
        {"file server redirect to file", kFileServerProtocols, Url("/to-file"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AllowPlainHttpForTest(row.plainHttp);
        auto api = Make(new DavErrorHandler());
        if (row.protocols) {
            ASSERT_TRUE(api->SetAllowedProtocols(row.protocols));
        }
        ASSERT_TRUE(api->Init());
        api->SetURL(row.url, false);
        EXPECT_FALSE(api->Process(0));
        EXPECT_EQ(api->GetResponse().find("local-secret"), std::string::npos);
        const int curl = api->GetError()["curl_code"].asInt();
        EXPECT_TRUE(curl == CURLE_UNSUPPORTED_PROTOCOL || curl == CURLE_TOO_MANY_REDIRECTS) << curl;
    }
    const Json::Value reqs = server_->Requests();
    for (const Json::Value& r : reqs) {
        EXPECT_NE(r["path"].asString(), "/plain");
        EXPECT_NE(r["path"].asString(), "/d");
    }
}

TEST_F(Reuse, RedirectLoopEnds) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/loop", "status": 302, "headers": {"Location": "/loop"},
                                     "times": -1}])"));
    auto api = Make(new DropboxErrorHandler());
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/loop"), true);
    EXPECT_FALSE(api->Process(0));
    EXPECT_EQ(api->GetError()["curl_code"].asInt(), CURLE_TOO_MANY_REDIRECTS);
    // The first request and ten redirects.
    EXPECT_EQ(server_->Requests().size(), 11u);
}

// libcurl 7.88 extends a header of the previous request that it already freed when a reused
// handle's next answer starts its header block with a folded line (a use after free, seen by
// ASan). A file-server engine faces hosts a user chose: such an answer is refused, and the
// engine goes on working.
TEST_F(Reuse, FoldedFirstHeaderOnAReusedHandleIsRefused) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/one", "status": 200, "headers": {"X-A": "b"}, "body": "1"},
                                    {"path": "/two", "status": 200, "headers": {"\tX-Folded": "yes", "X-B": "c"},
                                     "body": "2"},
                                    {"path": "/three", "status": 200, "body": "3"}])"));
    auto api = Make(new DavErrorHandler());
    ASSERT_TRUE(api->SetAllowedProtocols(kFileServerProtocols));
    const struct {
        const char* path;
        bool ok;
    } steps[] = {{"/one", true}, {"/two", false}, {"/three", true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        ASSERT_TRUE(api->Init());
        api->SetURL(Url(step.path), true);
        EXPECT_EQ(api->Process(0), step.ok);
    }
    EXPECT_EQ(api->GetResponse(), "3");
}
