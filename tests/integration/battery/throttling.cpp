// The services' documented "try again" answers, for every client: a temporary conflict, a rate
// limit in each of its forms (a JSON or plain-text body, Retry-After in seconds or as an
// HTTP-date) is waited on as the answer says and the request is sent again; it is never final,
// never a token refresh. A POST that a redirect turns into a GET carries no length of its own.
#include <mutex>

#include "tests/integration/battery/backends.h"

namespace {

using battery::BatteryTest;
using battery::J;
using battery::Server;

// The waits the library asked its one sleep for.
std::mutex gWaitsLock;
std::vector<double> gWaits;
void RecordWait(double seconds) {
    std::lock_guard<std::mutex> lock(gWaitsLock);
    gWaits.push_back(seconds);
}

// An HTTP-date (IMF-fixdate) seconds from now.
std::string HttpDate(long seconds) {
    const time_t at = time(nullptr) + seconds;
    struct tm tm;
    gmtime_r(&at, &tm);
    char text[64];
    strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// One documented answer that says "try again": the status, the headers and the body, and the
// wait the client must take before the next try (within slack seconds, for an HTTP-date).
struct Busy {
    std::string label;
    int status;
    std::string retryAfter;  // "" when the answer has no Retry-After
    std::string body;        // JSON text, or plain text when plain is set
    bool plain;
    double wait;
    double slack;
    // Set: the fake itself sends the answer, armed by this control body (the route and the
    // Retry-After are filled in); the status and body above are then the fake's.
    const char* fake = nullptr;
};

// Arms the fake's own documented answer of busy on route.
Json::Value FakeControl(const std::string& provider, const Busy& busy, const Json::Value& route) {
    Json::Value c = J(busy.fake);
    Json::Value& target = provider == "gdrive" ? c["fail"] : c;
    if (provider == "dropbox") {
        target["path"] = route["path"];
    } else {
        target["path_prefix"] = route["path"];
        target["method"] = route["method"];
    }
    target["retry_after"] = busy.retryAfter;
    return c;
}

// The answers each service documents for a throttled or temporarily blocked write.
std::vector<Busy> BusyAnswers(const std::string& provider) {
    if (provider == "box") {
        return {
            {"409 operation_blocked_temporary", 409, "7",
             R"({"type": "error", "status": 409, "code": "operation_blocked_temporary",
                 "message": "The operation is blocked by another ongoing operation."})",
             false, 7, 0},
            {"409 name_temporarily_reserved", 409, "",
             R"({"type": "error", "status": 409, "code": "name_temporarily_reserved",
                 "message": "An item with the same name is being created"})",
             false, 5, 0},
            {"429 with an HTTP-date", 429, HttpDate(40),
             R"({"type": "error", "status": 429, "code": "rate_limit_exceeded"})", false, 40, 2},
            {"429 asking for more than the cap", 429, "600",
             R"({"type": "error", "status": 429, "code": "rate_limit_exceeded"})", false, 60, 0},
            {"the fake's 409 name_temporarily_reserved with an HTTP-date", 409, HttpDate(20), "", false, 20, 2,
             R"({"op": "fail_next", "status": 409, "code": "name_temporarily_reserved", "count": 1})"},
        };
    }
    if (provider == "dropbox") {
        return {
            {"429 too_many_write_operations, the header before the body", 429, "9",
             R"({"error_summary": "too_many_write_operations/",
                 "error": {"reason": {".tag": "too_many_write_operations"}, "retry_after": 40}})",
             false, 9, 0},
            {"409 path/too_many_write_operations", 409, "",
             R"({"error_summary": "path/too_many_write_operations/",
                 "error": {".tag": "path", "path": {".tag": "too_many_write_operations"}}})",
             false, 5, 0},
            {"429 in plain text", 429, "11", "Too many requests", true, 11, 0},
            {"429 in plain text with an HTTP-date", 429, HttpDate(20), "Too many requests", true, 20, 2},
            {"429 asking for more than the cap", 429, "1000", "Too many requests", true, 300, 0},
            {"the fake's 409 too_many_write_operations with an HTTP-date", 409, HttpDate(15), "", false, 15, 2,
             R"({"op": "throttle", "times": 1, "form": "endpoint"})"},
            {"the fake's plain-text 429", 429, "12", "", false, 12, 0,
             R"({"op": "throttle", "times": 1, "form": "plain"})"},
        };
    }
    if (provider == "gdrive") {
        const auto reason = [](const char* r) {
            return std::string(R"({"error": {"errors": [{"domain": "usageLimits", "reason": ")") + r +
                   R"(", "message": "Rate Limit Exceeded"}], "code": 403, "message": "Rate Limit Exceeded"}})";
        };
        return {
            {"403 rateLimitExceeded", 403, "", reason("rateLimitExceeded"), false, 5, 0},
            {"403 userRateLimitExceeded", 403, "", reason("userRateLimitExceeded"), false, 5, 0},
            {"403 dailyLimitExceeded", 403, "", reason("dailyLimitExceeded"), false, 5, 0},
            {"429 with an HTTP-date", 429, HttpDate(30), reason("rateLimitExceeded"), false, 30, 2},
            {"the fake's 403 dailyLimitExceeded with an HTTP-date", 403, HttpDate(25), "", false, 25, 2,
             R"({"fail": {"status": 403, "reason": "dailyLimitExceeded", "times": 1}})"},
        };
    }
    return {
        {"429 with Retry-After", 429, "13",
         R"({"error": {"code": "activityLimitReached", "message": "The request has been throttled"}})", false, 13, 0},
        {"503 with an HTTP-date", 503, HttpDate(25),
         R"({"error": {"code": "serviceNotAvailable", "message": "Service unavailable"}})", false, 25, 2},
    };
}

class Throttling : public BatteryTest {
protected:
    void SetUp() override {
        BatteryTest::SetUp();
        VELMVFS::Utils::SetSleepObserverForTest(&RecordWait);
    }
    void TearDown() override { VELMVFS::Utils::SetSleepObserverForTest(nullptr); }
    static std::vector<double> Waits() {
        std::lock_guard<std::mutex> lock(gWaitsLock);
        return gWaits;
    }
    static void ClearWaits() {
        std::lock_guard<std::mutex> lock(gWaitsLock);
        gWaits.clear();
    }
    // The server answers the next times requests on route (-1: all of them) with busy.
    void Arm(const Json::Value& route, const Busy& busy, int times) {
        Json::Value rule = route;
        rule["status"] = busy.status;
        rule["times"] = times;
        if (!busy.retryAfter.empty()) {
            rule["headers"]["Retry-After"] = busy.retryAfter;
        }
        if (busy.plain) {
            rule["headers"]["Content-Type"] = "text/plain; charset=utf-8";
            rule["body"] = busy.body;
        } else {
            rule["json"] = J(busy.body);
        }
        Json::Value rules(Json::arrayValue);
        rules.append(rule);
        Script(rules);
    }
    // The recorded requests that match a route ({"method", "path"}).
    Json::Value On(const Json::Value& route) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& r : Requests()) {
            if (r["method"] == route["method"] && r["path"] == route["path"]) {
                out.append(r);
            }
        }
        return out;
    }
};

// A folder create, and a copy to a free name, refused once with each documented "try again"
// answer: the client waits what the answer names (the header before any body member, within
// the client's cap), sends again and makes the item once; a temporary conflict is no "exists"
// (a copy would run the overwrite rule on it), and nothing asks the token endpoint.
TEST_P(Throttling, TryAgainAnswersAreWaitedOnAndRetried) {
    for (const char* op : {"create_folder", "copy"}) {
        for (const Busy& busy : BusyAnswers(b->Provider())) {
            SCOPED_TRACE(std::string(op) + ": " + busy.label);
            ASSERT_TRUE(Server()->Reset());
            b->Reset();
            b->AddFile("/src.txt", "copy source");
            b->Sync();
            auto c = b->Client();
            const Json::Value route = b->Route(op, "/src.txt");
            if (busy.fake) {
                b->Control(FakeControl(b->Provider(), busy, route));
            } else {
                Arm(route, busy, 1);
            }
            Mark();
            ClearWaits();

            if (std::string(op) == "copy") {
                EXPECT_TRUE(b->Copy(*c, "/src.txt", "/copied.txt")) << VJson::toString(c->GetError());
                const auto tree = Tree();
                EXPECT_EQ(std::count(tree.begin(), tree.end(), Line("/copied.txt", "copy source")), 1)
                    << ::testing::PrintToString(tree);
                EXPECT_EQ(std::count(tree.begin(), tree.end(), Line("/src.txt", "copy source")), 1)
                    << ::testing::PrintToString(tree);
            } else {
                EXPECT_TRUE(b->CreateFolder(*c, "", "made")) << VJson::toString(c->GetError());
                EXPECT_EQ(b->EntriesAt("/made").size(), 1u) << ::testing::PrintToString(Tree());
            }
            EXPECT_EQ(On(route).size(), 2u);
            const std::vector<double> waits = Waits();
            const bool waited = std::any_of(waits.begin(), waits.end(),
                                            [&](double w) { return w <= busy.wait && w >= busy.wait - busy.slack; });
            EXPECT_TRUE(waited) << "expected a wait of " << busy.wait << ", got " << ::testing::PrintToString(waits);
            for (const Json::Value& r : Requests()) {
                EXPECT_EQ(r["path"].asString().find("token"), std::string::npos) << r["path"].asString();
                EXPECT_NE(r["method"].asString(), "DELETE") << r["path"].asString();
            }
        }
    }
}

// A copy onto a taken name that the service keeps answering with a "try again": the copy
// fails as busy after its tries, and the file at the destination is never deleted (the
// overwrite rule is for a name conflict, not for a busy service).
TEST_P(Throttling, CopyOntoATakenNameThatStaysBusyDeletesNothing) {
    for (const Busy& busy : BusyAnswers(b->Provider())) {
        if (busy.fake) {
            continue;
        }
        SCOPED_TRACE(busy.label);
        ASSERT_TRUE(Server()->Reset());
        b->Reset();
        b->AddFile("/src.txt", "copy source");
        b->AddFile("/taken.txt", "older");
        b->Sync();
        auto c = b->Client();
        Arm(b->Route("copy", "/src.txt"), busy, -1);
        Mark();
        EXPECT_FALSE(b->Copy(*c, "/src.txt", "/taken.txt"));
        const VELMVFS::VFS_ERR want = busy.status == 503 ? VELMVFS::VFS_ERR_SERVER_ERROR : VELMVFS::VFS_ERR_THROTTLED;
        EXPECT_EQ(c->GetErrorCode(), want) << VJson::toString(c->GetError());
        EXPECT_EQ(Tree(), std::vector<std::string>({Line("/src.txt", "copy source"), Line("/taken.txt", "older")}));
        for (const Json::Value& r : Requests()) {
            EXPECT_NE(r["method"].asString(), "DELETE") << r["path"].asString();
        }
    }
}

// A create answered with a redirect: libcurl sends the next request as a GET without the
// body, so the request must not carry a Content-Length of its own (the server would wait for
// a body that never comes until the low-speed limit).
TEST_P(Throttling, RedirectedPostCarriesNoLengthOfItsOwn) {
    auto c = b->Client();
    const Json::Value route = b->Route("create_folder", "");
    Json::Value rules(Json::arrayValue);
    Json::Value redirect = route;
    redirect["status"] = 302;
    redirect["headers"]["Location"] = "/moved-create";
    rules.append(redirect);
    Json::Value moved(Json::objectValue);
    moved["path"] = "/moved-create";
    moved["status"] = 500;
    moved["json"] = J(R"({"error": "moved"})");
    moved["times"] = -1;
    rules.append(moved);
    Script(rules);
    Mark();
    const time_t started = time(nullptr);
    b->CreateFolder(*c, "", "redirected");
    EXPECT_LT(time(nullptr) - started, 20);
    bool seen = false;
    for (const Json::Value& r : Requests()) {
        if (r["path"].asString() != "/moved-create") {
            continue;
        }
        seen = true;
        EXPECT_TRUE(r["complete"].asBool());
        const std::string length = r["headers"]["content-length"].asString();
        EXPECT_TRUE(length.empty() || length == "0") << r["method"].asString() << " with Content-Length " << length;
    }
    EXPECT_TRUE(seen);
}

}  // namespace

BATTERY_BACKENDS(Throttling);
