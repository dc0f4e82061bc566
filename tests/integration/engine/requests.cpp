// The request engine against the scripted HTTP(S) server: retries and waits, cut and stalled
// transfers, uploads resent from a descriptor, request building and response headers; one
// engine for many requests (nothing of one reaches the next, the record of a success), the
// schemes libcurl may speak, the redirect limit, and answers libcurl 7.88 misreads on a
// reused handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "cloud/engine_test_hooks.h"
#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_api_handler.h"
#include "vfs/platform_numbers.h"
#include "vfs/sleep.h"

using namespace VELMCloud;
using namespace VELMVFS;
using velmtest::ScriptedHttpServer;

namespace {

Json::Value Parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

// Syslog lines holding needle, once at least `want` of them arrived (or after 5 s).
size_t CountLines(const std::string& needle, size_t want) {
    for (int i = 0; i < 100; ++i) {
        const size_t n = velmtest::SyslogGrep(needle).size();
        if (n >= want) {
            return n;
        }
        usleep(50 * 1000);
    }
    return velmtest::SyslogGrep(needle).size();
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// A test file opened for reading at offset.
int OpenAt(const std::string& path, const std::string& content, off_t offset) {
    EXPECT_TRUE(velmtest::WriteFile(path, content));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, offset, SEEK_SET), offset);
    return fd;
}

class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ScriptedHttpServer();
        ScriptedHttpServer::Options o;
        o.providers = {"echo"};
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
        Utils::SetSleepScaleForTest(0);
    }
    void TearDown() override {
        APIHandler::SetCancelHook(nullptr);
        AllowPlainHttpForTest(true);
    }

    // An engine with handler h and fail-on-error off, as the cloud clients use it.
    std::unique_ptr<APIHandler> Make(ErrorHandler* h, bool failOnError = false) {
        std::unique_ptr<APIHandler> api(new APIHandler());
        api->SetErrorHandler(h);
        api->SetReturnOnError(failOnError);
        EXPECT_TRUE(api->Init());
        return api;
    }
    std::string Url(const std::string& path) const { return server_->BaseURL() + path; }
    Json::Value Requests() const { return server_->Requests(); }

    static ScriptedHttpServer* server_;
};

ScriptedHttpServer* Engine::server_ = nullptr;

size_t ReadBody(char* data, size_t size, size_t count, void* left) {
    std::string* rest = static_cast<std::string*>(left);
    const size_t n = std::min(rest->size(), size * count);
    std::copy_n(rest->data(), n, data);
    rest->erase(0, n);
    return n;
}

}  // namespace

TEST_F(Engine, RetriesUntilSuccess) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/retry", "status": 503, "times": 2},
                                    {"path": "/retry", "status": 200, "body": "done"}])"));
    auto api = Make(new BoxErrorHandler());
    api->SetURL(Url("/retry"), true);
    const size_t before = velmtest::SyslogGrep("url: " + Url("")).size();
    ASSERT_TRUE(api->Process(6));
    EXPECT_EQ(api->GetResponse(), "done");
    EXPECT_EQ(Requests().size(), 3u);
    // Retry lines name the host only: a path or query may be a capability.
    EXPECT_EQ(CountLines("url: " + Url(""), before + 2), before + 2);
    EXPECT_GE(CountLines("Retry times: 2/7, err: 0, url: " + Url(""), 1u), 1u);
    EXPECT_TRUE(velmtest::SyslogGrep("/retry").empty());
    EXPECT_EQ(api->GetError()["code"].asInt(), VFS_ERR_NONE);
}

TEST_F(Engine, AttemptCountsAndWaits) {
    ASSERT_TRUE(server_->Script(R"([{"path_prefix": "/busy", "status": 503, "body": "busy", "times": -1},
                                    {"path": "/missing", "status": 404, "times": -1}])"));
    struct Case {
        std::string path;
        int n;
        size_t attempts;
        size_t retryLines;
        ErrorHandler* handler;
        int code;
        unsigned wait;
    };
    const Case cases[] = {
        {"/busy/a", 2, 3, 3, new BoxErrorHandler(), VFS_ERR_SERVER_ERROR, 5},
        {"/busy/b", 0, 1, 1, new BoxErrorHandler(), VFS_ERR_SERVER_ERROR, 5},
        {"/busy/c", -5, 1, 1, new GDriveErrorHandler(), VFS_ERR_SERVER_ERROR, 5},
        {"/busy/d", 3, 1, 0, new DavErrorHandler(), VFS_ERR_REMOTE_ERROR, 3},  // status alone: no retry
        {"/missing", 6, 1, 0, new BoxErrorHandler(), VFS_ERR_NOT_FOUND, 3},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto api = Make(c.handler);
        api->SetURL(Url(c.path), true);
        const size_t linesBefore = velmtest::SyslogGrep("url: " + Url("")).size();
        const std::string last = std::to_string(c.retryLines) + "/" + std::to_string(c.retryLines);
        const size_t lastBefore = velmtest::SyslogGrep("Retry times: " + last + ", err: 0, url: " + Url("")).size();
        EXPECT_FALSE(api->Process(c.n));
        const Json::Value reqs = Requests();
        EXPECT_EQ(reqs.size() - seen, c.attempts);
        seen = reqs.size();
        EXPECT_EQ(CountLines("url: " + Url(""), linesBefore + c.retryLines), linesBefore + c.retryLines);
        if (c.retryLines) {
            EXPECT_EQ(CountLines("Retry times: " + last + ", err: 0, url: " + Url(""), lastBefore + 1), lastBefore + 1);
        }
        EXPECT_TRUE(velmtest::SyslogGrep("url: " + Url(c.path)).empty());
        EXPECT_EQ(api->GetError()["code"].asInt(), c.code);
        EXPECT_EQ(api->GetRetrySleepTime(), c.wait);
    }
}

TEST_F(Engine, ServerNamedWaitIsCapped) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/throttle", "status": 420, "times": -1,
        "json": {"error": {"code": "request_throttled", "message": "Too many requests. Wait 86400 seconds"}}}])"));
    auto api = Make(new OneDriveErrorHandler());
    api->SetURL(Url("/throttle"), true);
    EXPECT_FALSE(api->Process(1));
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(api->GetError()["code"].asInt(), VFS_ERR_THROTTLED);
    EXPECT_EQ(api->GetRetrySleepTime(), kMaxRetrySleepSeconds);
}

TEST_F(Engine, CutOrStalledResponseIsFailure) {
    ASSERT_TRUE(server_->Script(R"([
        {"path": "/cut200", "status": 200, "body": "0123456789", "cut_after": 4, "times": -1},
        {"path": "/cut206", "status": 206, "body": "0123456789", "cut_after": 3, "times": -1,
         "headers": {"Content-Range": "bytes 0-9/100"}},
        {"path": "/drop", "drop": true, "times": -1},
        {"path": "/stall", "status": 200, "body": "0123456789", "cut_after": 2, "stall": 5, "times": -1}])"));
    struct Case {
        std::string path;
        bool failOnError;
        int curl;
        int code;
        size_t attempts;
        bool everyHandler;
    };
    const Case cases[] = {
        {"/cut200", false, CURLE_PARTIAL_FILE, VFS_ERR_UNKNOWN, 1, true},
        {"/cut200", true, CURLE_PARTIAL_FILE, VFS_ERR_UNKNOWN, 1, true},
        {"/cut206", false, CURLE_PARTIAL_FILE, VFS_ERR_UNKNOWN, 1, true},
        {"/drop", false, CURLE_GOT_NOTHING, VFS_ERR_UNKNOWN, 2, true},  // retried once (Process(1))
        {"/stall", false, CURLE_OPERATION_TIMEDOUT, VFS_ERR_TIMEOUT, 2, false},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.failOnError ? " fail-on-error" : ""));
        for (ErrorHandler* h :
             {static_cast<ErrorHandler*>(new GDriveErrorHandler()),
              static_cast<ErrorHandler*>(new OneDriveErrorHandler()), static_cast<ErrorHandler*>(new BoxErrorHandler()),
              static_cast<ErrorHandler*>(new DropboxErrorHandler()),
              static_cast<ErrorHandler*>(new DavErrorHandler())}) {
            if (!c.everyHandler && dynamic_cast<GDriveErrorHandler*>(h) == nullptr) {
                delete h;
                continue;
            }
            auto api = Make(h, c.failOnError);
            // The low-speed rule, shortened, ends the stalled transfer.
            curl_easy_setopt(api->GetCurlHandler(), CURLOPT_LOW_SPEED_TIME, 1L);
            api->SetURL(Url(c.path), true);
            EXPECT_FALSE(api->Process(1));
            const Json::Value err = api->GetError();
            EXPECT_EQ(err["curl_code"].asInt(), c.curl);
            EXPECT_EQ(err["code"].asInt(), c.code);
            const size_t total = Requests().size();
            EXPECT_EQ(total - seen, c.attempts);
            seen = total;
        }
    }
}

TEST_F(Engine, RetriedUploadFromDescriptorArrivesByteExact) {
    const std::string content = RandomBytes(300 * 1024 + 17, 7);
    const off_t start = 1000;
    const std::string sent = content.substr(start);
    struct Case {
        const char* name;
        bool form;
        bool knownSize;
    };
    const Case cases[] = {{"put", false, true}, {"put-chunked", false, false}, {"form", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->Reset());
        const std::string path = std::string("/upload/") + c.name;
        // A connection dropped after the whole body, then a server error, then success.
        ASSERT_TRUE(server_->Script(Json::Value(Parse(R"([{"path": ")" + path + R"(", "drop": true},
            {"path": ")" + path + R"(", "status": 503},
            {"path": ")" + path + R"(", "status": 201, "json": {"id": "1"}}])"))));
        const int fd = OpenAt(velmtest::ScratchDir() + "/up-" + c.name, content, start);
        DescriptorBody body;
        ASSERT_TRUE(body.Open(fd));
        XferData xfer = body.Binding();
        FormUploadData form;
        auto api = Make(new BoxErrorHandler());
        api->SetURL(Url(path), true);
        if (c.form) {
            form.source = &xfer;
            form.name = "file";
            form.contentLength = static_cast<long long>(sent.size());
            form.jsonParts["attributes"] = "{\"name\":\"a.bin\"}";
            api->SetFormUploadData(&form);
        } else {
            ASSERT_TRUE(api->SetUploadOpt(false));
            ASSERT_TRUE(api->SetReadFunAndData(xfer.callback, xfer.userdata));
            ASSERT_TRUE(api->SetSeekFunAndData(xfer.seek, xfer.userdata));
            if (c.knownSize) {
                ASSERT_TRUE(api->SetUploadSize(static_cast<long long>(sent.size())));
            }
        }
        ASSERT_TRUE(api->Process(3));
        EXPECT_EQ(api->GetResponse(), "{\"id\": \"1\"}");
        const Json::Value reqs = Requests();
        ASSERT_EQ(reqs.size(), 3u);
        const std::string last = ScriptedHttpServer::Body(reqs[2]);
        if (c.form) {
            EXPECT_EQ(reqs[2]["method"].asString(), "POST");
            EXPECT_NE(reqs[2]["headers"]["content-type"].asString().find("multipart/form-data"), std::string::npos);
            const std::string::size_type at = last.find(sent);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(last.find(sent, at + 1), std::string::npos);
            EXPECT_EQ(last.compare(at + sent.size(), 4, "\r\n--"), 0);  // the part ends right after the file
            EXPECT_NE(last.find("name=\"attributes\""), std::string::npos);
            EXPECT_NE(last.find("application/json; charset=UTF-8"), std::string::npos);
            EXPECT_NE(last.find("filename=\"file\""), std::string::npos);
        } else {
            EXPECT_EQ(reqs[2]["method"].asString(), "PUT");
            EXPECT_EQ(reqs[2]["chunked"].asBool(), !c.knownSize);
            EXPECT_EQ(last.size(), sent.size());
            EXPECT_TRUE(last == sent);
        }
        close(fd);
    }
}

TEST_F(Engine, UploadWithoutRewindIsNeverResent) {
    const std::string content = RandomBytes(64 * 1024, 3);
    for (bool form : {false, true}) {
        SCOPED_TRACE(form ? "form" : "put");
        ASSERT_TRUE(server_->Reset());
        ASSERT_TRUE(server_->Script(R"([{"path": "/noseek", "drop": true}, {"path": "/noseek", "status": 200}])"));
        const int fd = OpenAt(velmtest::ScratchDir() + "/noseek", content, 0);
        DescriptorBody body;
        ASSERT_TRUE(body.Open(fd));
        XferData xfer = body.Binding();
        xfer.seek = nullptr;
        FormUploadData f;
        auto api = Make(new BoxErrorHandler());
        api->SetURL(Url("/noseek"), true);
        if (form) {
            f.source = &xfer;
            f.name = "file";
            f.contentLength = static_cast<long long>(content.size());
            api->SetFormUploadData(&f);
        } else {
            ASSERT_TRUE(api->SetUploadOpt(false));
            ASSERT_TRUE(api->SetReadFunAndData(xfer.callback, xfer.userdata));
            ASSERT_TRUE(api->SetUploadSize(static_cast<long long>(content.size())));
        }
        EXPECT_FALSE(api->Process(3));
        EXPECT_EQ(Requests().size(), 1u);
        close(fd);
    }
}

TEST_F(Engine, NegotiatedAuthenticationResendsWholeBody) {
    const std::string content = RandomBytes(20000, 11);
    for (bool knownSize : {true, false}) {
        SCOPED_TRACE(knownSize ? "sized" : "chunked");
        ASSERT_TRUE(server_->Reset());
        ASSERT_TRUE(server_->Script(R"([{"path": "/auth", "status": 401,
                                          "headers": {"WWW-Authenticate": "Basic realm=\"files\""}},
                                         {"path": "/auth", "status": 201}])"));
        const int fd = OpenAt(velmtest::ScratchDir() + "/auth", content, 0);
        DescriptorBody body;
        ASSERT_TRUE(body.Open(fd));
        auto api = Make(new DavErrorHandler(), true);
        api->SetURL(Url("/auth"), true);
        ASSERT_TRUE(api->SetUserPwOpt("velmuser1", "velmpass1", CURLAUTH_ANY));
        ASSERT_TRUE(api->SetUploadOpt(true));
        ASSERT_TRUE(api->SetReadFunAndData(&DescriptorBody::Read, &body));
        ASSERT_TRUE(api->SetSeekFunAndData(&DescriptorBody::Seek, &body));
        if (knownSize) {
            ASSERT_TRUE(api->SetUploadSize(static_cast<long long>(content.size())));
        }
        ASSERT_TRUE(api->Process(0));
        const Json::Value reqs = Requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_FALSE(reqs[0]["headers"].isMember("authorization"));
        EXPECT_EQ(reqs[1]["headers"]["authorization"].asString().rfind("Basic ", 0), 0u);
        EXPECT_TRUE(ScriptedHttpServer::Body(reqs[1]) == content);
        close(fd);
    }
}

TEST_F(Engine, QueryHeaderAndBodyBuilding) {
    ASSERT_TRUE(server_->Script(R"([{"path_prefix": "/", "status": 200, "times": -1}])"));
    auto api = Make(new BoxErrorHandler());
    // Query joined to an existing "?", values escaped, names in order.
    api->SetURL(Url("/q/dir one/\xC3\xA4%.txt?fixed=1"), true);
    ASSERT_TRUE(api->AddGetParam("name", std::string("a b&c")));
    ASSERT_TRUE(api->AddGetParam("flag", true));
    Json::Value headers(Json::objectValue);
    headers["X-Json"] = Parse(R"({"path": "/a b", "n": 1})");
    headers["X-Text"] = "plain";
    ASSERT_TRUE(api->AddHeader(headers));
    ASSERT_TRUE(api->SetReqMethod("PATCH"));
    ASSERT_TRUE(api->Process(0));

    // Unescaped URL: only the query is added.
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/raw%20path"), false);
    ASSERT_TRUE(api->AddGetParam("k", std::string("v")));
    ASSERT_TRUE(api->Process(0));

    // Form fields win over a JSON body.
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/form"), true);
    ASSERT_TRUE(api->AddPostParam("grant_type", "refresh_token"));
    ASSERT_TRUE(api->AddPostParam("scope", "a b"));
    ASSERT_TRUE(api->AddPostRawParam(Parse(R"({"ignored": true})")));
    ASSERT_TRUE(api->Process(0));

    // A JSON body with its length.
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/json"), true);
    const Json::Value raw = Parse(R"({"path": "/f\u00e4 b", "list": [1, 2], "nested": {"x": "y"}})");
    ASSERT_TRUE(api->AddHeader("Content-Type", "application/json"));
    ASSERT_TRUE(api->AddPostRawParam(raw));
    ASSERT_TRUE(api->Process(0));

    const Json::Value reqs = Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0]["method"].asString(), "PATCH");
    EXPECT_EQ(reqs[0]["target"].asString(), "/q/dir%20one/%C3%A4%25.txt%3Ffixed%3D1?flag=true&name=a%20b%26c");
    EXPECT_EQ(Parse(reqs[0]["headers"]["x-json"].asString()), headers["X-Json"]);
    EXPECT_EQ(reqs[0]["headers"]["x-json"].asString().find('\n'), std::string::npos);
    EXPECT_EQ(reqs[0]["headers"]["x-text"].asString(), "plain");

    EXPECT_EQ(reqs[1]["target"].asString(), "/raw%20path?k=v");

    EXPECT_EQ(reqs[2]["method"].asString(), "POST");
    EXPECT_EQ(ScriptedHttpServer::Body(reqs[2]), "grant_type=refresh_token&scope=a%20b");
    EXPECT_EQ(reqs[2]["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");

    const std::string body = ScriptedHttpServer::Body(reqs[3]);
    EXPECT_EQ(Parse(body), raw);
    EXPECT_EQ(reqs[3]["headers"]["content-length"].asString(), std::to_string(body.size()));
    EXPECT_EQ(reqs[3]["headers"]["content-type"].asString(), "application/json");
}

TEST_F(Engine, QueryAfterPathWithQuestionMark) {
    // With escaping off the URL keeps its "?", and the parameters follow with "&".
    auto api = Make(new BoxErrorHandler());
    api->SetURL(Url("/echo?fields=id,name"), false);
    ASSERT_TRUE(api->AddGetParam("q", std::string("title = 'a b'")));
    ASSERT_TRUE(api->Process(0));
    const Json::Value echo = Parse(api->GetResponse());
    EXPECT_EQ(echo["query"]["fields"].asString(), "id,name");
    EXPECT_EQ(echo["query"]["q"].asString(), "title = 'a b'");
    EXPECT_EQ(Requests()[0]["target"].asString(), "/echo?fields=id,name&q=title%20%3D%20%27a%20b%27");
    EXPECT_EQ(Requests()[0]["answered_by"].asString(), "echo");
}

TEST_F(Engine, ResponseHeadersIgnoreCase) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/h", "status": 206, "body": "abcd",
        "headers": {"content-range": "bytes 0-3/10", "LOCATION": "/next", "X-Empty": ""}}])"));
    auto api = Make(new GDriveErrorHandler());
    api->SetURL(Url("/h"), true);
    ASSERT_TRUE(api->Process(0));
    const Json::Value h = api->GetHeaderResponse();
    EXPECT_EQ(h["Content-Range"].asString(), "bytes 0-3/10");
    EXPECT_EQ(h["Location"].asString(), "/next");
    EXPECT_TRUE(h.isMember("X-Empty"));
    for (const std::string& name : h.getMemberNames()) {
        EXPECT_EQ(name.find("HTTP/"), std::string::npos) << name;
    }
    std::string v;
    EXPECT_TRUE(api->GetHeaderValue("CONTENT-RANGE", v));
    EXPECT_EQ(v, "bytes 0-3/10");
    EXPECT_FALSE(api->GetHeaderValue("Range", v));
}

TEST_F(Engine, FailOnErrorAndItsLifetime) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/gone", "status": 404, "body": "nope", "times": -1}])"));
    auto api = Make(new BoxErrorHandler(), true);
    api->SetURL(Url("/gone"), true);
    EXPECT_FALSE(api->Process(6));
    EXPECT_EQ(api->GetError()["curl_code"].asInt(), CURLE_HTTP_RETURNED_ERROR);
    EXPECT_EQ(api->GetError()["response_code"].asInt(), 404);
    EXPECT_EQ(api->GetError()["code"].asInt(), VFS_ERR_NOT_FOUND);

    // The flag survives Init until it is switched off.
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/gone"), true);
    EXPECT_FALSE(api->Process(0));
    EXPECT_EQ(api->GetError()["curl_code"].asInt(), CURLE_HTTP_RETURNED_ERROR);
    api->SetReturnOnError(false);
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/gone"), true);
    EXPECT_FALSE(api->Process(0));
    EXPECT_EQ(api->GetError()["curl_code"].asInt(), 0);
    EXPECT_EQ(api->GetError()["msg"].asString(), "nope");
    EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(Engine, EmptyUrlSendsNothing) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/first", "status": 404}])"));
    auto api = Make(new BoxErrorHandler());
    api->SetURL(Url("/first"), true);
    EXPECT_FALSE(api->Process(0));
    const Json::Value before = api->GetError();
    ASSERT_TRUE(api->Init());
    api->SetURL("", true);
    EXPECT_FALSE(api->Process(3));
    EXPECT_EQ(api->GetError(), before);
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_GE(CountLines("Failed to escape url, ", 1), 1u);
}

TEST_F(Engine, CancelledTransferIsNotRetried) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/slow", "status": 503, "times": -1}])"));
    APIHandler::SetCancelHook([] { return 1; });
    auto api = Make(new GDriveErrorHandler());
    api->SetURL(Url("/slow"), true);
    EXPECT_FALSE(api->Process(5));
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_EQ(api->GetError()["code"].asInt(), VFS_ERR_CANCELLED);
    EXPECT_EQ(static_cast<int>(VLIBCErrGet()), 0xA600);
    EXPECT_FALSE(api->IsNeedRetry());

    // A cancel that comes during a wait ends it.
    static int calls;
    calls = 0;
    APIHandler::SetCancelHook([] { return ++calls >= 3 ? 1 : 0; });
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/slow"), true);
    EXPECT_FALSE(api->Process(5));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(api->GetError()["code"].asInt(), VFS_ERR_CANCELLED);
}

TEST_F(Engine, UnresolvableHostIsTriedNPlusOneTimes) {
    auto api = Make(new BoxErrorHandler());
    const std::string url = "http://no-such-host.invalid/x";
    api->SetURL(url, true);
    EXPECT_FALSE(api->Process(6));
    EXPECT_EQ(api->GetError()["curl_code"].asInt(), CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(api->GetError()["code"].asInt(), VFS_ERR_CONNECT_FAILED);
    EXPECT_EQ(CountLines("url: http://no-such-host.invalid", 7u), 7u);
    EXPECT_EQ(CountLines("Retry times: 7/7, err: 6, url: http://no-such-host.invalid", 1u), 1u);
    EXPECT_TRUE(velmtest::SyslogGrep("url: " + url).empty());
}

TEST_F(Engine, HttpsWithSystemTrust) {
    ScriptedHttpServer tls;
    ASSERT_TRUE(tls.Start(true));
    ASSERT_TRUE(tls.Script(R"([{"path": "/s", "body": "secure"}])"));
    auto api = Make(new GDriveErrorHandler());
    api->SetURL(tls.BaseURL("localhost") + "/s", true);
    ASSERT_TRUE(api->Process(0));
    EXPECT_EQ(api->GetResponse(), "secure");

    // A self-signed server is refused by the standing verification.
    ScriptedHttpServer self;
    ScriptedHttpServer::Options o;
    o.https = true;
    o.cert = velmtest::MakeCert("127.0.0.1", {"127.0.0.1"}, true);
    ASSERT_TRUE(self.Start(o));
    ASSERT_TRUE(api->Init());
    api->SetURL(self.BaseURL() + "/s", true);
    EXPECT_FALSE(api->Process(0));
    EXPECT_EQ(self.Requests().size(), 0u);
}

TEST_F(Engine, DebugCallbackOnlyWhenInstalledByHand) {
    auto api = Make(new BoxErrorHandler());
    std::string dbg;
    curl_easy_setopt(api->GetCurlHandler(), CURLOPT_DEBUGFUNCTION, &APIHandler::WriteToDebugStr);
    curl_easy_setopt(api->GetCurlHandler(), CURLOPT_DEBUGDATA, &dbg);
    curl_easy_setopt(api->GetCurlHandler(), CURLOPT_VERBOSE, 1L);
    api->SetURL(Url("/echo"), true);
    ASSERT_TRUE(api->Process(0));
    EXPECT_NE(dbg.find("=> Send header"), std::string::npos);
    // Init forgets it again.
    ASSERT_TRUE(api->Init());
    dbg.clear();
    api->SetURL(Url("/echo"), true);
    ASSERT_TRUE(api->Process(0));
    EXPECT_TRUE(dbg.empty());
}

// 202 (accepted, not done) and 308 (a resumable upload wants more) are no failure of the
// exchange, but the record says "pending" with the status so that the client acts on it.
TEST_F(Engine, AcceptedAndIncompleteAnswersArePendingNotDone) {
    const struct {
        int status;
        int code;
    } rows[] = {
        {200, VFS_ERR_NONE}, {201, VFS_ERR_NONE}, {204, VFS_ERR_NONE}, {202, VFS_ERR_PENDING}, {308, VFS_ERR_PENDING}};
    for (const auto& row : rows) {
        for (bool failOnError : {false, true}) {
            SCOPED_TRACE(std::to_string(row.status) + (failOnError ? " fail-on-error" : ""));
            Json::Value rule(Json::objectValue);
            rule["path"] = "/op";
            rule["status"] = row.status;
            if (row.status != 308) {  // a 308 with a Location is a redirect, and followed
                rule["headers"]["Location"] = Url("/monitor/1");
            }
            rule["headers"]["Retry-After"] = "2";
            rule["body"] = "state";
            ASSERT_TRUE(server_->Script(rule));
            auto api = Make(new OneDriveErrorHandler(), failOnError);
            api->SetURL(Url("/op"), true);
            EXPECT_TRUE(api->Process(0));
            EXPECT_EQ(api->GetError()["code"].asInt(), row.code);
            EXPECT_EQ(api->GetError()["response_code"].asInt(), row.status);
            // Final or pending, the answer's body is in the record.
            EXPECT_EQ(api->GetError()["msg"].asString(), row.status == 204 ? "" : "state");
            EXPECT_EQ(api->GetResponse(), row.status == 204 ? "" : "state");
            std::string retryAfter;
            EXPECT_TRUE(api->GetHeaderValue("Retry-After", retryAfter));
            EXPECT_EQ(retryAfter, "2");
        }
    }
}

// Each request sets something of its own, and the plain GET after it must carry none of it:
// method, body, headers, range, upload, no-body, and an option set on the handle directly.
TEST_F(Engine, NothingOfOneRequestReachesTheNext) {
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
        {"range, then the standing options set again",
         [](APIHandler& api, std::string&) {
             api.SetRange("0-1");
             api.SetBasicOpt();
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
TEST_F(Engine, RecordOfASuccessHoldsItsBody) {
    ASSERT_TRUE(server_->Script(R"([{"path": "/a", "status": 200, "body": "{\"id\":\"a\"}"},
                                    {"path": "/b", "status": 201, "body": "made"},
                                    {"path": "/c", "status": 409, "body": "{\"error\":\"conflict\"}"}])"));
    auto api = Make(new BoxErrorHandler());
    ASSERT_TRUE(api->Init());
    api->SetURL(Url("/a"), true);
    ASSERT_TRUE(api->Process(6));
    EXPECT_EQ(VLIBCErrGet(), PLAT_ERR_NONE);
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
TEST_F(Engine, OtherSchemesAreRefusedWithNothingRead) {
    const std::string path = velmtest::MakeFixtureDir("schemes") + "/secret";
    ASSERT_TRUE(velmtest::WriteFile(path, "local-secret"));
    Json::Value rule(Json::objectValue);
    rule["path"] = "/to-file";
    rule["status"] = 302;
    rule["headers"]["Location"] = "file://" + path;
    rule["times"] = -1;
    Json::Value toFtp = rule;
    toFtp["path"] = "/to-ftp";
    toFtp["headers"]["Location"] = "ftp://127.0.0.1:" + std::to_string(server_->port()) + "/f";
    Json::Value rules(Json::arrayValue);
    rules.append(rule);
    rules.append(toFtp);
    ASSERT_TRUE(server_->Script(rules));
    const struct {
        const char* name;
        const char* protocols;  // null: the cloud default
        std::string url;
        bool plainHttp;
    } rows[] = {
        {"cloud file", nullptr, "file://" + path, true},
        {"cloud dict", nullptr, "dict://127.0.0.1:" + std::to_string(server_->port()) + "/d", true},
        {"cloud redirect to file", nullptr, Url("/to-file"), true},
        // libcurl's own redirect list allows ftp: only the engine's lists refuse it.
        {"cloud redirect to ftp", nullptr, Url("/to-ftp"), true},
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

// The scheme lists hold also on a handle that was never set up or was reset since.
TEST_F(Engine, SchemesHoldWithoutAFullSetUp) {
    const std::string path = velmtest::MakeFixtureDir("schemes-bare") + "/secret";
    ASSERT_TRUE(velmtest::WriteFile(path, "local-secret"));
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "after Reset" : "never set up");
        APIHandler api;
        api.SetErrorHandler(new DavErrorHandler());
        if (reset) {
            ASSERT_TRUE(api.Init());
            api.Reset();
        }
        api.SetURL("file://" + path, false);
        EXPECT_FALSE(api.Process(0));
        EXPECT_EQ(api.GetResponse().find("local-secret"), std::string::npos);
        EXPECT_EQ(api.GetError()["curl_code"].asInt(), CURLE_UNSUPPORTED_PROTOCOL);
    }
}

TEST_F(Engine, RedirectLoopEnds) {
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
TEST_F(Engine, FoldedFirstHeaderOnAReusedHandleIsRefused) {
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
