// Refresh tokens at the services that rotate them: the old refresh token is spent by the
// first refresh that reaches the service, so the new one is never dropped, and a refresh
// whose answer is lost is not sent again blindly with the spent token.
#include <thread>

#include "tests/integration/battery/backends.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"

namespace {

using battery::BatteryTest;
using battery::Server;

std::string Enciphered(const std::string& text) {
    std::vector<char> out(4096, 0);
    EXPECT_TRUE(VELMVFS::Server::SzEncrypt(text.c_str(), out.data(), out.size()));
    return out.data();
}

// The connection's record in both stores of the test user, or in none; a broken record is
// one that no update can be written to (it names no alias or address).
void WriteRecords(const battery::Backend& b, const std::string& access, const std::string& refresh,
                  const std::string& expire, bool present, bool broken = false) {
    const unsigned uid = velmtest::kUser1.uid;
    for (auto mode : {VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT}) {
        VELMVFS::Server::CfgDeleteByID(uid, mode, b.ServerID());
        if (!present) {
            continue;
        }
        Json::Value record(Json::objectValue);
        const std::string id = b.ServerID();
        const std::string email = id.substr(id.find("://") + 3);
        record["protocol"] = std::string(b.Provider()) == "gdrive" ? "google" : b.Provider();
        if (!broken) {
            record["alias"] = email;
            record["email"] = email;
        }
        record["account_info"] = "";
        record["client_id"] = "battery-client";
        record["access_token"] = Enciphered(access);
        record["refresh_token"] = Enciphered(refresh);
        record["expire_time"] = expire;
        record["path"] = "";
        ASSERT_TRUE(VELMVFS::Server::CfgAppend(uid, mode, b.ServerID(), record));
    }
}

// The token endpoint carries out a refresh but its answer is lost; meanwhile another process
// renewed the pair and stored it. The client reads the stores before anything else and goes
// on with that pair; it never sends the spent refresh token again.
TEST_P(BatteryTest, LostTokenAnswerReadsTheStoresFirst) {
    if (!b->RotatesRefreshTokens()) {
        GTEST_SKIP() << "refresh tokens are not rotated here";
    }
    auto c = b->StaleClient();
    const battery::TokenPair before{c->GetTokenInfo().accessToken, c->GetTokenInfo().refreshToken};
    WriteRecords(*b, before.access, before.refresh, std::to_string(time(nullptr) - 3600), true);
    Json::Value rule = b->TokenRoute();
    rule["drop_answer"] = true;
    rule["delay"] = 1.5;
    Script(rule);
    bool ok = false;
    Json::Value account;
    std::thread request([&] { ok = c->GetAccountInfo(Json::Value(), account); });
    usleep(500 * 1000);
    b->SetServiceTokens("stored-elsewhere-access", "stored-elsewhere-refresh");
    WriteRecords(*b, "stored-elsewhere-access", "stored-elsewhere-refresh", std::to_string(time(nullptr) + 3600), true);
    request.join();
    EXPECT_TRUE(ok) << VJson::toString(c->GetError());
    EXPECT_EQ(c->GetTokenInfo().accessToken, "stored-elsewhere-access");
    size_t tokenRequests = 0;
    for (const Json::Value& r : Requests()) {
        tokenRequests += r["path"] == b->TokenRoute()["path"] ? 1 : 0;
    }
    EXPECT_EQ(tokenRequests, 1u);
    WriteRecords(*b, "", "", "", false);
}

// A rotated refresh token that no store can take while a store still holds the spent one is
// a failure, and says so in the log.
TEST_P(BatteryTest, RotatedRefreshTokenThatNoStoreTakesIsAFailure) {
    if (!b->RotatesRefreshTokens()) {
        GTEST_SKIP() << "refresh tokens are not rotated here";
    }
    auto c = b->StaleClient();
    WriteRecords(*b, c->GetTokenInfo().accessToken, c->GetTokenInfo().refreshToken,
                 std::to_string(time(nullptr) - 3600), true, true);
    Json::Value account;
    EXPECT_FALSE(c->GetAccountInfo(Json::Value(), account));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to store the renewed refresh token", 5000));

    // With the record there, the same refresh stores the new pair and goes on.
    ASSERT_TRUE(Server()->Reset());
    b->Reset();
    auto d = b->StaleClient();
    WriteRecords(*b, d->GetTokenInfo().accessToken, d->GetTokenInfo().refreshToken,
                 std::to_string(time(nullptr) - 3600), true);
    EXPECT_TRUE(d->GetAccountInfo(Json::Value(), account)) << VJson::toString(d->GetError());
    Json::Value record;
    ASSERT_TRUE(VELMVFS::Server::CfgGetByID(velmtest::kUser1.uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE,
                                            b->ServerID(), record));
    std::vector<char> plain(4096, 0);
    ASSERT_TRUE(VELMVFS::Server::SzDecrypt(record["refresh_token"].asCString(), plain.data(), plain.size()));
    EXPECT_EQ(std::string(plain.data()), d->GetTokenInfo().refreshToken);
    EXPECT_NE(d->GetTokenInfo().refreshToken, "box-refresh-1");
    WriteRecords(*b, "", "", "", false);
}

// A refresh token that the service has already spent, with nothing newer in any store: the
// refresh is refused once, the request fails as refused (the user must connect again), and
// the spent token is not sent over and over.
TEST_P(BatteryTest, SpentRefreshTokenIsRefusedOnce) {
    if (!b->RotatesRefreshTokens()) {
        GTEST_SKIP() << "refresh tokens are not rotated here";
    }
    WriteRecords(*b, "", "", "", false);
    auto c = b->StaleClient();
    b->SetServiceTokens("renewed-elsewhere-access", "renewed-elsewhere-refresh");
    Mark();
    Json::Value account;
    EXPECT_FALSE(c->GetAccountInfo(Json::Value(), account));
    EXPECT_EQ(c->GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED) << VJson::toString(c->GetError());
    size_t tokenRequests = 0;
    for (const Json::Value& r : Requests()) {
        tokenRequests += r["path"] == b->TokenRoute()["path"] ? 1 : 0;
    }
    EXPECT_EQ(tokenRequests, 1u);
    EXPECT_EQ(VJson::toString(c->GetError()).find(c->GetTokenInfo().refreshToken), std::string::npos);
}

}  // namespace

BATTERY_BACKENDS(BatteryTest);
