// The OAuth layer of the cloud base against the scripted HTTP server: resend after an access
// refusal, the token request and its answers, refresh under the mount lock with the
// write-back to both stores of a real test user, and the lock-free path of a valid token.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "fixtures/test_cloud.h"
#include "gvfs/bridge_internal.h"
#include "velmvfs/velmvfs_gvfs.h"
#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/sleep.h"

namespace {

using velmtest::ScriptedHttpServer;
using velmtest::TestCloud;

Json::Value Rules(const char* text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

Json::Value Profile(const std::string& expire, const std::string& serverId = "") {
    Json::Value p(Json::objectValue);
    p["access_token"] = "at-1";
    p["refresh_token"] = "rt-1";
    p["expire_time"] = expire;
    p["server_id"] = serverId;
    p["client_id"] = "client-1";
    return p;
}

std::string Stale() {
    return std::to_string(static_cast<long long>(time(nullptr)) - 3600);
}

std::vector<Json::Value> RequestsTo(ScriptedHttpServer& srv, const std::string& path) {
    std::vector<Json::Value> out;
    for (const Json::Value& r : srv.Requests()) {
        if (r["path"].asString() == path) {
            out.push_back(r);
        }
    }
    return out;
}

int MntHolds() {
    for (int i = 0; VELMVFS::Utils::rgslckList[i].kind != 0; ++i) {
        if (VELMVFS::Utils::rgslckList[i].kind == VELMVFS::Utils::kLockKindMnt) {
            return VELMVFS::Utils::rgslckList[i].holds;
        }
    }
    return -1;
}

// True when another process cannot take the user's mount lock right now.
bool LockedForOthers(unsigned uid) {
    const std::string path = "/tmp/velmvfs/lock/user/" + std::to_string(uid) + "/mnt.lock";
    const int rc = velmtest::RunInChild([&]() -> int {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 2;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        return errno == EWOULDBLOCK ? 0 : 3;
    });
    return rc == 0;
}

class OAuth : public ::testing::Test {
protected:
    void SetUp() override {
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(srv.Start());
        options.baseURL = srv.BaseURL();
    }
    ScriptedHttpServer srv;
    TestCloud::Options options;
};

TEST_F(OAuth, RefusedRequestIsResentOnceWithTheNewToken) {
    ASSERT_TRUE(srv.Script(Rules(R"([
        {"method": "GET", "path": "/account", "status": 401, "json": {"error": "invalid_token"}},
        {"method": "POST", "path": "/token", "json": {"access_token": "at-2", "expires_in": 3600}},
        {"method": "GET", "path": "/account", "json": {"email": "alice@example.com"}}
    ])")));
    TestCloud cloud(2001, Profile(""), options);
    Json::Value account;
    ASSERT_TRUE(cloud.GetAccountInfo(Json::Value(), account)) << VJson::toString(cloud.GetError());
    EXPECT_EQ(account["email"].asString(), "alice@example.com");

    const auto calls = RequestsTo(srv, "/account");
    const auto tokens = RequestsTo(srv, "/token");
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(calls[0]["headers"]["authorization"].asString(), "Bearer at-1");
    EXPECT_EQ(calls[1]["headers"]["authorization"].asString(), "Bearer at-2");
    const std::string form = ScriptedHttpServer::Body(tokens[0]);
    EXPECT_NE(form.find("grant_type=refresh_token"), std::string::npos) << form;
    EXPECT_NE(form.find("refresh_token=rt-1"), std::string::npos) << form;
    EXPECT_NE(form.find("client_id=client-1"), std::string::npos) << form;
    EXPECT_EQ(cloud.RefreshRequests(), 1);
    EXPECT_EQ(cloud.Tokens().accessToken, "at-2");
    const long long expire = atoll(cloud.Tokens().expireTime.c_str());
    EXPECT_GE(expire, static_cast<long long>(time(nullptr)) + 3500);

    // Refused again after the refresh: one refresh only, and the failure is reported.
    ASSERT_TRUE(srv.Reset());
    ASSERT_TRUE(srv.Script(Rules(R"([
        {"method": "GET", "path": "/account", "status": 401, "times": 2},
        {"method": "POST", "path": "/token", "json": {"access_token": "at-3"}}
    ])")));
    EXPECT_FALSE(cloud.GetAccountInfo(Json::Value(), account));
    EXPECT_EQ(cloud.GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);
    EXPECT_EQ(RequestsTo(srv, "/account").size(), 2u);
    EXPECT_EQ(RequestsTo(srv, "/token").size(), 1u);
}

TEST_F(OAuth, TokenEndpointFailures) {
    const struct {
        const char* rules;
        size_t asked;  // token requests
        int code;
    } rows[] = {
        // Refused: one pass of one attempt.
        {R"([{"method": "POST", "path": "/token", "status": 401, "times": -1}])", 1, 25},
        // A server error is retried: 6 passes of 7 attempts.
        {R"([{"method": "POST", "path": "/token", "status": 500, "times": -1}])", 42, 44},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(srv.Reset());
        ASSERT_TRUE(srv.Script(Rules(row.rules)));
        TestCloud cloud(2001, Profile(Stale()), options);
        EXPECT_FALSE(cloud.RefreshToken(false)) << row.rules;
        EXPECT_EQ(RequestsTo(srv, "/token").size(), row.asked) << row.rules;
        EXPECT_EQ(cloud.GetErrorCode(), row.code) << row.rules;
        EXPECT_EQ(cloud.Tokens().accessToken, "at-1");
        EXPECT_EQ(cloud.Tokens().refreshToken, "rt-1");
        EXPECT_EQ(MntHolds(), 0);
    }

    // No refresh possible for this client: nothing is sent.
    ASSERT_TRUE(srv.Reset());
    options.canRefresh = false;
    TestCloud cloud(2001, Profile(Stale()), options);
    EXPECT_FALSE(cloud.RefreshToken(false));
    EXPECT_TRUE(RequestsTo(srv, "/token").empty());
}

TEST_F(OAuth, TokenResponseShapes) {
    const struct {
        const char* answer;  // script rule fields of the token answer
        bool ok;
        const char* access;
        const char* refresh;
        long long expiresIn;  // -1: expiry not checked
    } rows[] = {
        {R"("json": {"access_token": "at-2", "expires_in": 100, "refresh_token": "rt-2"})", true, "at-2", "rt-2", 100},
        {R"("json": {"access_token": "at-2"})", true, "at-2", "rt-1", 0},
        {R"("json": {"access_token": "at-2", "expires_in": "200"})", true, "at-2", "rt-1", 200},
        // Without an access token the refresh fails and changes nothing.
        {R"("json": {"refresh_token": "rt-2", "expires_in": 100})", false, "at-1", "rt-1", -1},
        {R"("json": {"access_token": 5, "refresh_token": "rt-2"})", false, "at-1", "rt-1", -1},
        {R"("json": {"access_token": ""})", false, "at-1", "rt-1", -1},
        {R"("json": ["at-2"])", false, "at-1", "rt-1", -1},
        {R"("body": "access_token=at-2")", false, "at-1", "rt-1", -1},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(srv.Reset());
        const std::string rule = std::string(R"({"method": "POST", "path": "/token", )") + row.answer + "}";
        ASSERT_TRUE(srv.Script(Rules(rule.c_str())));
        const std::string stale = Stale();
        TestCloud cloud(2001, Profile(stale), options);
        const long long before = static_cast<long long>(time(nullptr));
        EXPECT_EQ(cloud.RefreshToken(false), row.ok) << rule;
        const long long after = static_cast<long long>(time(nullptr));
        EXPECT_EQ(cloud.Tokens().accessToken, row.access) << rule;
        EXPECT_EQ(cloud.Tokens().refreshToken, row.refresh) << rule;
        if (row.expiresIn >= 0) {
            const long long expire = atoll(cloud.Tokens().expireTime.c_str());
            EXPECT_GE(expire, before + row.expiresIn) << rule;
            EXPECT_LE(expire, after + row.expiresIn) << rule;
        } else {
            EXPECT_EQ(cloud.Tokens().expireTime, stale) << rule;
        }
    }
    // No line of the log holds a token.
    for (const std::string& line : velmtest::SyslogLines()) {
        EXPECT_EQ(line.find("at-2"), std::string::npos) << line;
        EXPECT_EQ(line.find("rt-1"), std::string::npos) << line;
    }
}

TEST_F(OAuth, ValidTokenTakesNoLockWhileAnotherProcessHoldsIt) {
    ASSERT_TRUE(srv.Script(Rules(R"([{"method": "GET", "path": "/account", "json": {"email": "a@b"}}])")));
    const std::string valid = std::to_string(static_cast<long long>(time(nullptr)) + 3600);
    const int rc = velmtest::RunInChild([&]() -> int {
        setenv("VELMVFS_UID", "2001", 1);
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return 10;
        const pid_t holder = fork();
        if (holder == 0) {
            close(ready[0]);
            close(release[1]);
            if (!VELMVFS::Utils::LockMnt(true)) _exit(1);
            char c = 'x';
            (void)!write(ready[1], &c, 1);
            (void)!read(release[0], &c, 1);  // until the parent closes its end
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char c = 0;
        if (read(ready[0], &c, 1) != 1 || !LockedForOthers(2001)) return 11;

        TestCloud cloud(2001, Profile(valid), options);
        const bool refreshed = cloud.RefreshToken(false);
        Json::Value account;
        const bool asked = cloud.GetAccountInfo(Json::Value(), account);
        const int holds = MntHolds();
        close(release[1]);
        int status = 0;
        waitpid(holder, &status, 0);
        if (!refreshed) return 12;
        if (!asked || account["email"].asString() != "a@b") return 13;
        if (holds != 0) return 14;
        if (cloud.RefreshRequests() != 0) return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(RequestsTo(srv, "/token").empty());
}

TEST_F(OAuth, RefreshesOfOneProcessDoNotOverlap) {
    ASSERT_TRUE(srv.Script(Rules(
        R"([{"method": "POST", "path": "/token", "times": -1, "json": {"access_token": "at-2", "expires_in": 60}}])")));
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> lockedInside{0};
    auto hook = [&]() {
        if (inside.exchange(true)) {
            ++overlaps;
        }
        if (MntHolds() > 0) {
            ++lockedInside;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        inside = false;
    };
    TestCloud a(2001, Profile(Stale()), options);
    TestCloud b(2001, Profile(Stale()), options);
    a.onRefreshRequest = hook;
    b.onRefreshRequest = hook;
    std::atomic<int> go{0};
    bool ra = false, rb = false;
    std::thread ta([&]() {
        ++go;
        while (go < 2) {
        }
        ra = a.RefreshToken(true);
    });
    std::thread tb([&]() {
        ++go;
        while (go < 2) {
        }
        rb = b.RefreshToken(true);
    });
    ta.join();
    tb.join();
    EXPECT_TRUE(ra);
    EXPECT_TRUE(rb);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(lockedInside.load(), 2);
    EXPECT_EQ(MntHolds(), 0);
    EXPECT_EQ(RequestsTo(srv, "/token").size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Write-back to the stores of a real test user.

std::string Encipher(const std::string& text) {
    std::vector<char> out(4096, 0);
    if (!VELMVFS::Server::SzEncrypt(text.c_str(), out.data(), out.size())) return "";
    return out.data();
}

std::string Decipher(const Json::Value& v) {
    if (!v.isString()) return "<not text>";
    std::vector<char> out(4097, 0);
    if (!VELMVFS::Server::SzDecrypt(v.asCString(), out.data(), out.size())) return "<not enciphered>";
    return out.data();
}

// Records the order in which the two store files are rewritten.
class StoreWatch {
public:
    StoreWatch(unsigned uid) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        connect_ =
            inotify_add_watch(fd_, ("/var/tmp/velmvfs/" + std::to_string(uid)).c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
        profile_ = inotify_add_watch(fd_, ("/usr/velm/etc/velmvfs/" + std::to_string(uid)).c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~StoreWatch() { close(fd_); }
    bool ok() const { return fd_ >= 0 && connect_ >= 0 && profile_ >= 0; }
    // "connect.conf" / "servers.conf" in the order they were first finished.
    std::vector<std::string> Order() {
        std::vector<std::string> order;
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof(buf))) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                const std::string name = ev->len ? ev->name : "";
                if ((name == "connect.conf" || name == "servers.conf") && (order.empty() || order.back() != name)) {
                    order.push_back(name);
                }
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return order;
    }

private:
    int fd_ = -1, connect_ = -1, profile_ = -1;
};

TEST_F(OAuth, StaleTokenIsRefreshedUnderTheLockAndWrittenToBothStores) {
    ASSERT_TRUE(srv.Script(Rules(R"([
        {"method": "POST", "path": "/token", "json": {"access_token": "at-2", "expires_in": 3600, "refresh_token": "rt-2"}},
        {"method": "GET", "path": "/account", "json": {"email": "velmuser1@example.com"}}
    ])")));
    const unsigned uid = velmtest::kUser1.uid;
    const std::string id = "google://velmuser1@example.com";
    const int rc = velmtest::RunInChild([&]() -> int {
        setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
        Json::Value record(Json::objectValue);
        record["protocol"] = "google";
        record["alias"] = "velmuser1@example.com";
        record["email"] = "velmuser1@example.com";
        record["account_info"] = "";
        record["client_id"] = "client-1";
        record["access_token"] = Encipher("at-1");
        record["refresh_token"] = Encipher("rt-1");
        record["expire_time"] = Stale();
        record["path"] = "";
        if (!VELMVFS::Server::CfgAppend(uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, id.c_str(), record)) return 10;
        record["path"] = "/var/tmp/user/" + std::to_string(uid) + "/gvfs/google";
        if (!VELMVFS::Server::CfgAppend(uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, id.c_str(), record)) return 11;

        StoreWatch watch(uid);
        if (!watch.ok()) return 12;
        Json::Value profile = Profile(record["expire_time"].asString(), id);
        TestCloud cloud(uid, profile, options);
        int lockedDuringRequest = 0;
        cloud.onRefreshRequest = [&]() {
            lockedDuringRequest = (MntHolds() > 0 ? 1 : 0) + (LockedForOthers(uid) ? 1 : 0);
        };
        Json::Value account;
        if (!cloud.GetAccountInfo(Json::Value(), account)) return 13;
        if (cloud.RefreshRequests() != 1) return 14;
        if (lockedDuringRequest != 2) return 15;
        if (MntHolds() != 0) return 16;
        const std::vector<std::string> order = watch.Order();
        if (order.size() != 2 || order[0] != "connect.conf" || order[1] != "servers.conf") return 17;

        for (auto mode : {VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE}) {
            Json::Value stored;
            if (!VELMVFS::Server::CfgGetByID(uid, mode, id.c_str(), stored)) return 20 + mode;
            if (Decipher(stored["access_token"]) != "at-2") return 30 + mode;
            if (Decipher(stored["refresh_token"]) != "rt-2") return 40 + mode;
            if (stored["expire_time"].asString() != cloud.Tokens().expireTime) return 50 + mode;
        }

        // A token answer without an access token writes nothing.
        Json::Value connectBefore, profileBefore;
        VELMVFS::Server::CfgAccess(uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT,
                                   VELMVFS::Server::VFS_CONFIG_ACTION_READ, connectBefore);
        VELMVFS::Server::CfgAccess(uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE,
                                   VELMVFS::Server::VFS_CONFIG_ACTION_READ, profileBefore);
        if (!srv.Script(Rules(R"([{"method": "POST", "path": "/token", "json": {"refresh_token": "rt-3"}}])")))
            return 60;
        if (cloud.RefreshToken(true)) return 61;
        if (!watch.Order().empty()) return 62;
        Json::Value connectAfter, profileAfter;
        VELMVFS::Server::CfgAccess(uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT,
                                   VELMVFS::Server::VFS_CONFIG_ACTION_READ, connectAfter);
        VELMVFS::Server::CfgAccess(uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE,
                                   VELMVFS::Server::VFS_CONFIG_ACTION_READ, profileAfter);
        if (connectAfter != connectBefore || profileAfter != profileBefore) return 63;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    const auto calls = RequestsTo(srv, "/account");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["headers"]["authorization"].asString(), "Bearer at-2");
}

}  // namespace

namespace {

TEST_F(OAuth, AccountUpdateThatCannotReachTheLiveRecordLeavesTheSavedProfile) {
    ASSERT_TRUE(
        srv.Script(Rules(R"([{"method": "GET", "path": "/account", "json": {"email": "velmuser2@example.com"}}])")));
    const unsigned uid = velmtest::kUser2.uid;
    const std::string id = "google://velmuser2@example.com";
    const int rc = velmtest::RunInChild([&]() -> int {
        setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
        Json::Value record(Json::objectValue);
        record["protocol"] = "google";
        record["email"] = "velmuser2@example.com";
        record["account_info"] = "";
        record["access_token"] = Encipher("at-1");
        record["refresh_token"] = Encipher("rt-1");
        record["path"] = "";
        if (!VELMVFS::Server::CfgAppend(uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, id.c_str(), record)) return 10;
        Json::Value before;
        VELMVFS::Server::CfgAccess(uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE,
                                   VELMVFS::Server::VFS_CONFIG_ACTION_READ, before);
        // No live record of this connection: the first write fails.
        TestCloud cloud(uid, Profile("", id), options);
        if (cloud.UpdateAccountInfo()) return 11;
        if (cloud.GetErrorCode() != VELMVFS::VFS_ERR_CONFIG_UPDATE_FAILED) return 12;
        if (!cloud.GetError()["msg"].isString() || !cloud.GetError()["msg"].asString().empty()) return 13;
        Json::Value after;
        VELMVFS::Server::CfgAccess(uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE,
                                   VELMVFS::Server::VFS_CONFIG_ACTION_READ, after);
        if (after != before) return 14;
        if (!velmtest::WaitForSyslog("Failed to update connection config", 2000)) return 15;
        // The object's own account information stays as it was.
        if (!cloud.GetAccountInfoCache().isObject() || !cloud.GetAccountInfoCache().empty()) return 16;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(RequestsTo(srv, "/account").size(), 1u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Refused refreshes, token lifetimes, and one refresh per expiry across objects, threads and
// processes against a token endpoint that rotates refresh tokens.

namespace {

TEST_F(OAuth, RefusedRefreshLogsTheServiceCodeOnlyAndSendsNoOldToken) {
    ASSERT_TRUE(srv.Script(Rules(R"([{"method": "POST", "path": "/token", "status": 400, "times": -1,
        "json": {"error": "invalid_grant", "error_description": "grant-body-marker-4711 AADSTS70000"}}])")));
    TestCloud cloud(2001, Profile(Stale()), options);
    EXPECT_FALSE(cloud.RefreshToken(false));
    EXPECT_EQ(cloud.GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);
    EXPECT_EQ(cloud.Tokens().accessToken, "at-1");
    EXPECT_EQ(cloud.Tokens().refreshToken, "rt-1");
    const auto tokens = RequestsTo(srv, "/token");
    ASSERT_EQ(tokens.size(), 1u);
    // The token endpoint authenticates by the form: the old access token is not sent.
    EXPECT_FALSE(tokens[0]["headers"].isMember("authorization"));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to refresh token, status=400, curl=0, error=invalid_grant", 2000));
    EXPECT_TRUE(velmtest::SyslogGrep("grant-body-marker-4711").empty());
    EXPECT_EQ(cloud.GetError()["msg"].asString(), "invalid_grant");
}

TEST_F(OAuth, HugeOrNegativeLifetimesAreClamped) {
    const long long kTenYears = 10LL * 365 * 24 * 3600;
    const struct {
        const char* expiresIn;  // JSON text of "expires_in"
        long long lifetime;     // expected expiry minus now
    } rows[] = {
        {"9223372036854775807", kTenYears},
        {"18446744073709551615", kTenYears},
        {"1e300", kTenYears},
        {"\"99999999999999999999\"", kTenYears},
        {"-3600", 0},
        {"3600", 3600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expiresIn);
        ASSERT_TRUE(srv.Reset());
        Json::Value r(Json::objectValue);
        r["method"] = "POST";
        r["path"] = "/token";
        r["body"] = std::string(R"({"access_token": "at-2", "expires_in": )") + row.expiresIn + "}";
        r["headers"]["Content-Type"] = "application/json";
        ASSERT_TRUE(srv.Script(r));
        TestCloud cloud(2001, Profile(Stale()), options);
        const long long before = static_cast<long long>(time(nullptr));
        ASSERT_TRUE(cloud.RefreshToken(false));
        const long long after = static_cast<long long>(time(nullptr));
        const long long expire = atoll(cloud.Tokens().expireTime.c_str());
        EXPECT_GE(expire, before + row.lifetime);
        EXPECT_LE(expire, after + row.lifetime);
    }
}

// The connection both stores hold for velmuser1: tokens enciphered, as the profile side keeps them.
bool StoreAccount(unsigned uid, const std::string& id, const std::string& access, const std::string& refresh,
                  const std::string& expire) {
    Json::Value record(Json::objectValue);
    record["protocol"] = "google";
    record["alias"] = "velmuser1@example.com";
    record["email"] = "velmuser1@example.com";
    record["account_info"] = "";
    record["client_id"] = "client-1";
    record["access_token"] = Encipher(access);
    record["refresh_token"] = Encipher(refresh);
    record["expire_time"] = expire;
    record["path"] = "";
    for (auto mode : {VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT}) {
        VELMVFS::Server::CfgDeleteByID(uid, mode, id.c_str());
        if (mode == VELMVFS::Server::VFS_CONFIG_MODE_CONNECT) {
            record["path"] = "/var/tmp/user/" + std::to_string(uid) + "/gvfs/google";
        }
        if (!VELMVFS::Server::CfgAppend(uid, mode, id.c_str(), record)) return false;
    }
    return true;
}

class SingleRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ScriptedHttpServer::Options o;
        o.providers = {"rotating"};
        ASSERT_TRUE(srv.Start(o));
        options.baseURL = srv.BaseURL();
    }
    // The provider's current tokens become access/refresh; its counts start again.
    void Seed(const std::string& access, const std::string& refresh) {
        srv.Reset();
        Json::Value c(Json::objectValue);
        c["access_token"] = access;
        c["refresh_token"] = refresh;
        c["expires_in"] = 3600;
        srv.ProviderControl("rotating", c);
    }
    Json::Value State() { return srv.ProviderControl("rotating", Json::Value(Json::objectValue)); }
    Json::Value ProfileOf(const std::string& access, const std::string& refresh, const std::string& expire) {
        Json::Value p = Profile(expire, kID);
        p["access_token"] = access;
        p["refresh_token"] = refresh;
        return p;
    }
    static constexpr const char* kID = "google://velmuser1@example.com";
    ScriptedHttpServer srv;
    TestCloud::Options options;
};

TEST_F(SingleRefresh, ObjectsAndThreadsOfOneProcessRefreshOncePerExpiry) {
    const unsigned uid = velmtest::kUser1.uid;
    const int rc = velmtest::RunInChild([&]() -> int {
        setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
        for (int race = 0; race < 20; ++race) {
            SCOPED_TRACE(race);
            const std::string seed = "seed-refresh-" + std::to_string(race);
            const std::string stale = Stale();
            if (!StoreAccount(uid, kID, "stale-access-0", seed, stale)) return 10;
            Seed("", seed);
            TestCloud a(uid, ProfileOf("stale-access-0", seed, stale), options);
            TestCloud b(uid, ProfileOf("stale-access-0", seed, stale), options);
            std::atomic<int> go{0};
            bool okA = false, okB = false;
            auto run = [&](TestCloud& c, bool& ok) {
                ++go;
                while (go < 2) {
                }
                Json::Value account;
                ok = c.GetAccountInfo(Json::Value(), account) && account["id"].asString() == "rotating-account";
            };
            std::thread ta([&] { run(a, okA); });
            std::thread tb([&] { run(b, okB); });
            ta.join();
            tb.join();
            const Json::Value state = State();
            EXPECT_TRUE(okA) << VJson::toString(a.GetError());
            EXPECT_TRUE(okB) << VJson::toString(b.GetError());
            EXPECT_EQ(state["renewed"].asInt(), 1);
            EXPECT_EQ(state["refused"].asInt(), 0);
            EXPECT_EQ(a.Tokens().refreshToken, state["refresh_token"].asString());
            EXPECT_EQ(b.Tokens().refreshToken, state["refresh_token"].asString());
            if (::testing::Test::HasFailure()) return 20;
        }

        // The forced refresh after a refusal takes over the token another object renewed.
        const std::string valid = std::to_string(static_cast<long long>(time(nullptr)) + 600);
        if (!StoreAccount(uid, kID, "valid-access-0", "seed-refresh-x", valid)) return 30;
        Seed("valid-access-0", "seed-refresh-x");
        TestCloud a(uid, ProfileOf("valid-access-0", "seed-refresh-x", valid), options);
        TestCloud b(uid, ProfileOf("valid-access-0", "seed-refresh-x", valid), options);
        if (!b.RefreshToken(true)) return 31;
        Json::Value account;
        EXPECT_TRUE(a.GetAccountInfo(Json::Value(), account)) << VJson::toString(a.GetError());
        const Json::Value state = State();
        EXPECT_EQ(state["renewed"].asInt(), 1);
        EXPECT_EQ(state["refused"].asInt(), 0);
        EXPECT_EQ(a.Tokens().accessToken, state["access_token"].asString());
        return ::testing::Test::HasFailure() ? 32 : 0;
    });
    if (rc == 10 && velmtest::WaitForSyslog("protocol google is not available", 100)) {
        GTEST_SKIP() << "the profile side has no server class for cloud records yet";
    }
    EXPECT_EQ(rc, 0);
}

// A bridge handle opened while the token was stale reads after another process renewed it:
// it takes over the stored token; its own refresh token was spent by the other process.
TEST_F(SingleRefresh, BridgeHandleOpenedWithAStaleTokenTakesOverTheRenewedOne) {
    const unsigned uid = velmtest::kUser1.uid;
    const int rc = velmtest::RunInChild([&]() -> int {
        setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
        const std::string stale = Stale();
        if (!StoreAccount(uid, kID, "stale-access-h", "seed-refresh-h", stale)) return 10;
        Seed("", "seed-refresh-h");
        VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(nullptr, "/f.bin", nullptr);
        if (!h) return 11;
        h->cloud = new TestCloud(uid, ProfileOf("stale-access-h", "seed-refresh-h", stale), options);
        // Another process renews the token and writes it back.
        const int other = velmtest::RunInChild([&]() -> int {
            TestCloud renewer(uid, ProfileOf("stale-access-h", "seed-refresh-h", stale), options);
            Json::Value account;
            return renewer.GetAccountInfo(Json::Value(), account) ? 0 : 1;
        });
        EXPECT_EQ(other, 0);
        const std::string access = State()["access_token"].asString();
        Json::Value rule(Json::objectValue);
        rule["method"] = "GET";
        rule["path"] = "/files/f.bin";
        rule["body"] = "0123456789";
        rule["ranges"] = true;
        srv.Script(rule);
        int err = 0;
        const std::string url = static_cast<TestCloud*>(h->cloud)->FileURL("/f.bin");
        EXPECT_EQ(VELMCloud::GVFS::ReadRange(h, url, VELMCloud_FileHandle_Buf_Get(h), 4, &err), 4);
        EXPECT_EQ(std::string(VELMCloud_FileHandle_Buf_Get(h), 4), "0123");
        const Json::Value state = State();
        EXPECT_EQ(state["renewed"].asInt(), 1);
        EXPECT_EQ(state["refused"].asInt(), 0);
        for (const Json::Value& r : srv.Requests()) {
            if (r["path"].asString() == "/files/f.bin" && r["headers"]["range"].asString() == "bytes=0-3") {
                EXPECT_EQ(r["headers"]["authorization"].asString(), "Bearer " + access);
            }
        }
        VELMCloud_Cloud_Handle_Free(h, nullptr);
        return ::testing::Test::HasFailure() ? 20 : 0;
    });
    EXPECT_EQ(rc, 0);
}

// Root acting for the user and a process of the user itself (its backend).
TEST_F(SingleRefresh, RootAndTheUsersBackendRefreshOncePerExpiry) {
    const unsigned uid = velmtest::kUser1.uid;
    for (int race = 0; race < 20; ++race) {
        SCOPED_TRACE(race);
        const std::string seed = "seed-refresh-p" + std::to_string(race);
        const std::string stale = Stale();
        ASSERT_EQ(velmtest::RunInChild([&]() -> int {
                      setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
                      return StoreAccount(uid, kID, "stale-access-p", seed, stale) ? 0 : 1;
                  }),
                  0);
        Seed("", seed);
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t pids[2];
        for (int k = 0; k < 2; ++k) {
            pids[k] = fork();
            if (pids[k] == 0) {
                close(ready[0]);
                close(go[1]);
                setenv("VELMVFS_UID", std::to_string(uid).c_str(), 1);
                if (k == 1) {
                    // The user's own backend: the user for good, group 100.
                    const gid_t groups[] = {velmtest::kUsersGid};
                    if (setgroups(1, groups) != 0 ||
                        setresgid(velmtest::kUsersGid, velmtest::kUsersGid, velmtest::kUsersGid) != 0 ||
                        setresuid(uid, uid, uid) != 0) {
                        _exit(40);
                    }
                    setenv("HOME", velmtest::HomeDir(velmtest::kUser1).c_str(), 1);
                }
                TestCloud cloud(uid, ProfileOf("stale-access-p", seed, stale), options);
                char c = 'r';
                (void)!write(ready[1], &c, 1);
                (void)!read(go[0], &c, 1);
                Json::Value account;
                const bool ok = cloud.GetAccountInfo(Json::Value(), account);
                _exit(ok && account["id"].asString() == "rotating-account" ? 0 : 41);
            }
        }
        close(ready[1]);
        close(go[0]);
        char c;
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(read(ready[0], &c, 1), 1);
        }
        close(go[1]);  // both start at once
        close(ready[0]);
        for (int k = 0; k < 2; ++k) {
            int status = -1;
            waitpid(pids[k], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << k << " status " << status;
        }
        const Json::Value state = State();
        EXPECT_EQ(state["renewed"].asInt(), 1);
        EXPECT_EQ(state["refused"].asInt(), 0);
        if (HasFailure()) {
            break;
        }
    }
}

}  // namespace
