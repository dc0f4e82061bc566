// The account checks of the four providers against their fakes over HTTPS: the first mount
// without a live record, the credentials merged over the live record, the write-back of the
// account, refusals with their GIO code, the Box account user ID and the texts that are refused.
#include <stdlib.h>

#include <functional>

#include "integration/gvfs_core/core_fake.h"

using namespace coretest;

namespace {

// The mount password: the connection's tokens in plain.
std::string Credentials(const std::string& access, const std::string& accountInfo = "{}") {
    Json::Value c(Json::objectValue);
    c["access_token"] = access;
    c["refresh_token"] = "mount-refresh";
    c["expire_time"] = "";
    c["account_info"] = accountInfo;
    return VJson::toString(c);
}

// One call shape for the four checks; accountID receives the Box user ID (others: "").
struct Check {
    const char* protocol;
    const char* token;        // an access token the provider's fake accepts
    const char* accountPath;  // the request the check sends
    std::function<int(const char*, const char*, int*, std::string*)> call;
};

int BoxCall(const char* id, const char* creds, int* err, std::string* account) {
    char* out = nullptr;
    const int ret = VELMCloud_Cloud_Box_CheckAccount(id, creds, &out, err);
    if (out) {
        *account = out;
        free(out);
    }
    return ret;
}

const Check kChecks[] = {
    {"dropbox", "tok-a", "/2/users/get_current_account",
     [](const char* id, const char* c, int* e, std::string*) {
         return VELMCloud_Cloud_Dropbox_CheckAccount(id, c, e);
     }},
    {"google", "tok-1", "/drive/v2/about",
     [](const char* id, const char* c, int* e, std::string*) {
         return VELMCloud_Cloud_Google_CheckAccount(id, c, e);
     }},
    {"onedrive", "at-1", "/v1.0/me",
     [](const char* id, const char* c, int* e, std::string*) {
         return VELMCloud_Cloud_OneDrive_CheckAccount(id, c, e);
     }},
    {"box", "box-access-1", "/2.0/users/me", BoxCall},
};

const char* const kBoxInfo = R"({"id": "u-77", "login": "velm@example.test"})";

class AccountCheck : public FakesTest {};

TEST_F(AccountCheck, FirstMountWithoutLiveRecordChecksNothing) {
    LiveRecord("dropbox", "");
    for (const Check& k : kChecks) {
        SCOPED_TRACE(k.protocol);
        int err = kUntouched;
        std::string account;
        EXPECT_EQ(k.call(ServerID(k.protocol).c_str(), Credentials("revoked-0", kBoxInfo).c_str(), &err, &account), 1);
        EXPECT_EQ(err, kUntouched);
        EXPECT_EQ(account, std::string(k.protocol) == "box" ? "u-77" : "");
    }
    // The text need not even be JSON, except for Box, whose account information must parse.
    int err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_CheckAccount(ServerID("dropbox").c_str(), "not json", &err), 1);
    std::string account;
    EXPECT_EQ(BoxCall(ServerID("box").c_str(), Credentials("x", "{\"login\": \"no id\"}").c_str(), &err, &account), 0);
    EXPECT_EQ(account, "");
    EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(AccountCheck, MountTokensReplaceTheStoredOnesAndTheAccountIsWrittenBack) {
    for (const Check& k : kChecks) {
        SCOPED_TRACE(k.protocol);
        ASSERT_TRUE(Server()->Reset());
        LiveRecord(k.protocol, "stored-token-not-valid");
        int err = kUntouched;
        std::string account;
        ASSERT_EQ(k.call(ServerID(k.protocol).c_str(), Credentials(k.token, kBoxInfo).c_str(), &err, &account), 1);
        EXPECT_EQ(err, kUntouched);

        // The provider saw the mount's token, not the stored one.
        size_t asked = 0;
        for (const auto& r : Requests()) {
            if (r["path"].asString() == k.accountPath) {
                ++asked;
                EXPECT_EQ(r["headers"]["authorization"].asString(), std::string("Bearer ") + k.token);
            }
        }
        EXPECT_EQ(asked, 1u);

        // The live record now holds the provider's answer as its account information.
        const Json::Value stored = StoredRecord(k.protocol);
        ASSERT_TRUE(stored["account_info"].isString());
        Json::Value info;
        ASSERT_TRUE(VJson::fromString(info, stored["account_info"].asString()));
        EXPECT_TRUE(info.isObject());
        EXPECT_NE(stored["account_info"].asString(), "{}");
        if (std::string(k.protocol) == "box") {
            // The ID handed out is the one of the mount's account information.
            EXPECT_EQ(account, "u-77");
            EXPECT_NE(info["id"].asString(), "u-77");
        }
        EXPECT_TRUE(NowhereInLog(k.token));
    }
}

TEST_F(AccountCheck, RefusedTokensGiveTheGioCodeOfTheRefusal) {
    const struct {
        const char* protocol;
        const char* source;
    } cases[] = {{"dropbox", "gvfs_dropbox:"}, {"box", "gvfs_box:"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        for (const Check& k : kChecks) {
            if (std::string(k.protocol) != c.protocol) {
                continue;
            }
            LiveRecord(k.protocol, k.token);
            int err = kUntouched;
            std::string account;
            EXPECT_EQ(k.call(ServerID(k.protocol).c_str(), Credentials("revoked-77", kBoxInfo).c_str(), &err, &account),
                      0);
            EXPECT_EQ(err, G_IO_ERROR_CONNECTION_REFUSED);  // VFS_ERR_ACCESS_REFUSED
            EXPECT_EQ(account, "");
            const std::vector<std::string> lines =
                Lines("Failed to get account from " + ServerID(k.protocol) + ", err: ");
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(c.source), std::string::npos) << lines.back();
        }
    }
    EXPECT_TRUE(NowhereInLog("revoked-77"));
}

// A refused account request whose body holds a secret: the bridge's line names the failure
// by its numbers and the service's error code, never the body.
TEST_F(AccountCheck, RefusalBodiesStayOutOfTheLog) {
    int n = 0;
    for (const Check& k : kChecks) {
        if (std::string(k.protocol) == "onedrive") {
            continue;  // its client's own lines are checked with that client
        }
        SCOPED_TRACE(k.protocol);
        ASSERT_TRUE(Server()->Reset());
        LiveRecord(k.protocol, k.token);
        const std::string secret = "acctlogsecret" + std::to_string(++n) + "Bv5Nd1Xs";
        velmtest::RegisterSecret(secret);
        Json::Value rule(Json::objectValue);
        rule["path"] = k.accountPath;
        rule["status"] = 400;
        rule["times"] = -1;
        rule["json"]["error"] = "invalid_request";
        rule["json"]["error_description"] = "retry with " + secret;
        ASSERT_TRUE(Server()->Script(rule));
        const std::string needle = "Failed to get account from " + ServerID(k.protocol) + ", err: ";
        const size_t before = velmtest::SyslogGrep(needle).size();
        int err = kUntouched;
        std::string account;
        EXPECT_EQ(k.call(ServerID(k.protocol).c_str(), Credentials(k.token, kBoxInfo).c_str(), &err, &account), 0);
        const std::vector<std::string> lines = Lines(needle, before + 1);
        ASSERT_GT(lines.size(), before);
        EXPECT_NE(lines.back().find("response_code: 400"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("invalid_request"), std::string::npos) << lines.back();
        EXPECT_TRUE(NowhereInLog(secret));
    }
}

TEST_F(AccountCheck, TextsThatCannotBeCheckedAreRefusedWithoutLoggingThem) {
    const std::string marker = "cred-marker-5150";
    LiveRecord("dropbox", "");
    for (const Check& k : kChecks) {
        LiveRecord(k.protocol, k.token, true);
    }
    const std::string id = ServerID("dropbox");
    const struct {
        const char* protocol;
        std::string creds;
        const char* log;  // the whole text after "<source>:<line> "
        bool withID;
    } cases[] = {
        {"dropbox", marker + " not json", "Failed to parse ", true},
        {"google", "[\"" + marker + "\"]", "Failed to parse ", true},
        {"onedrive", "\"" + marker + "\"", "Failed to parse ", true},
        {"box", "{\"access_token\": \"" + marker + "\"}", "Failed to parse ", true},
        {"box", Credentials(marker, "not json " + marker), "Failed to parse account info", false},
        {"box", Credentials(marker, "{\"login\": \"" + marker + "\"}"), "No account info", false},
    };
    const std::string sources[] = {"gvfs_dropbox:", "gvfs_gdrive:", "gvfs_onedrive:", "gvfs_box:"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol + std::string(" ") + c.log);
        const std::string sid = ServerID(c.protocol);
        for (size_t i = 0; i < 4; ++i) {
            const Check& k = kChecks[i];
            if (std::string(k.protocol) != c.protocol) {
                continue;
            }
            int err = kUntouched;
            std::string account;
            EXPECT_EQ(k.call(sid.c_str(), c.creds.c_str(), &err, &account), 0);
            EXPECT_EQ(err, kUntouched);
            EXPECT_EQ(account, "");
            const std::string needle = c.withID ? c.log + sid : std::string(c.log);
            bool found = false;
            for (const std::string& l : Lines(needle)) {
                found = found || l.find(sources[i]) != std::string::npos;
            }
            EXPECT_TRUE(found) << needle;
        }
    }
    EXPECT_EQ(Requests().size(), 0u);
    EXPECT_TRUE(NowhereInLog(marker));

    // Missing arguments.
    int err = kUntouched;
    char* out = nullptr;
    EXPECT_EQ(VELMCloud_Cloud_Dropbox_CheckAccount(nullptr, "{}", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_CheckAccount(id.c_str(), nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_OneDrive_CheckAccount(nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Box_CheckAccount(nullptr, "{}", &out, &err), 0);
    EXPECT_EQ(
        VELMCloud_Cloud_Box_CheckAccount(ServerID("box").c_str(), Credentials("x", kBoxInfo).c_str(), nullptr, &err),
        0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(Lines("Wrong parameters", 5).size(), 5u);
}

}  // namespace
