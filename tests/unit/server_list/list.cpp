// The profile listing: filter, sort keys and direction, paging, the catalogue's names and
// actions, records that cannot be loaded, and unreadable stores and catalogues.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_cloud.h"
#include "velmvfs/velmvfs_server_list.h"
#include "velmvfs/velmvfs_server_ops.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;

namespace {

const unsigned kUid = velmtest::kUser1.uid;

void CleanStores() {
    velmtest::Sh("rm -rf /usr/velm/etc/velmvfs/2001 /var/tmp/velmvfs/2001");
}

Json::Value FileProfile(const std::string& protocol, unsigned port, const std::string& account,
                        const std::string& alias) {
    Json::Value p(Json::objectValue);
    p["protocol"] = protocol;
    p["hostname"] = "127.0.0.1";
    p["port"] = port;
    p["alias"] = alias;
    p["account"] = account;
    p["password"] = "pw";
    p["codepage"] = "UTF-8";
    return p;
}

// The "account" of each row, in order.
std::vector<std::string> Accounts(const Json::Value& rows) {
    std::vector<std::string> out;
    for (const Json::Value& r : rows)
        out.push_back(r["account"].asString());
    return out;
}

class ProfileList : public ::testing::Test {
protected:
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        CleanStores();
        struct {
            const char* protocol;
            unsigned port;
            const char* account;
            const char* alias;
        } files[] = {{"ftp", 21, "u1", "Beta"},
                     {"ftp", 2121, "u2", "alpha"},
                     {"sftp", 22, "u3", "gamma"},
                     {"FTP", 21, "u4", "delta"}};
        for (const auto& f : files) {
            std::string id;
            Json::Value out;
            ASSERT_TRUE(
                Add(kUid, VFS_CONFIG_MODE_PROFILE, id, FileProfile(f.protocol, f.port, f.account, f.alias), false, out))
                << f.account << " " << GetError();
        }
        Json::Value cloud(Json::objectValue);
        cloud["protocol"] = "dropbox";
        cloud["alias"] = "Epsilon";
        cloud["email"] = "d@example.com";
        cloud["client_id"] = "c";
        cloud["access_token"] = "at";
        DropboxServer d;
        ASSERT_TRUE(d.Load(kUid, VFS_CONFIG_MODE_PROFILE, cloud, false, false));
        Json::Value rec;
        ASSERT_TRUE(d.CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, rec, true));
        ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_PROFILE, "dropbox://d@example.com", rec));
        // A record that no longer loads.
        Json::Value broken(Json::objectValue);
        broken["protocol"] = "ftp";
        ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_PROFILE, "ftp://broken", broken));

        // The store's order, from the listing without sorting.
        Json::Value out;
        ASSERT_TRUE(List(kUid, VFS_CONFIG_MODE_PROFILE, nullptr, nullptr, false, 0, 0, out));
        readOrder = Accounts(out["profiles"]);
        ASSERT_EQ(readOrder.size(), 5u);
    }
    void TearDown() override { CleanStores(); }

    // Of the given accounts, those in the store's order.
    std::vector<std::string> InReadOrder(std::vector<std::string> subset) const {
        std::vector<std::string> out;
        for (const std::string& a : readOrder) {
            if (std::find(subset.begin(), subset.end(), a) != subset.end()) out.push_back(a);
        }
        return out;
    }

    std::vector<std::string> readOrder;
};

TEST_F(ProfileList, SortFilterAndPaging) {
    // Equal ports (u1, u4) come out in the reverse of their read order when descending.
    std::vector<std::string> ties = InReadOrder({"u1", "u4"});
    std::vector<std::string> portDown = {"u2", "u3", ties[1], ties[0], "d@example.com"};
    // "Port" is no key: it sorts by protocol, case-insensitively and stable.
    std::vector<std::string> byProtocol = {"d@example.com"};
    for (const std::string& a : InReadOrder({"u1", "u2", "u4"}))
        byProtocol.push_back(a);
    byProtocol.push_back("u3");
    const std::vector<std::string> byAlias = {"u2", "u1", "u4", "d@example.com", "u3"};

    struct Row {
        const char* what;
        const char* protocol;
        const char* sortBy;
        bool ascending;
        unsigned long offset, limit;
        unsigned total;
        std::vector<std::string> accounts;
    } rows[] = {
        {"all, store order", nullptr, nullptr, true, 0, 0, 5, readOrder},
        {"empty filter lists all", "", nullptr, false, 0, 0, 5, readOrder},
        {"exact filter", "ftp", nullptr, true, 0, 0, 2, InReadOrder({"u1", "u2"})},
        {"filter FTP", "FTP", nullptr, true, 0, 0, 1, {"u4"}},
        {"port descending", nullptr, "port", false, 0, 0, 5, portDown},
        {"Port sorts by protocol", nullptr, "Port", true, 0, 0, 5, byProtocol},
        {"alias", nullptr, "alias", true, 0, 0, 5, byAlias},
        {"alias descending", nullptr, "alias", false, 0, 0, 5, {"u3", "d@example.com", "u4", "u1", "u2"}},
        {"page in the middle", nullptr, "alias", true, 2, 2, 5, {"u4", "d@example.com"}},
        {"limit 0 ignores the offset", nullptr, "alias", true, 3, 0, 5, byAlias},
        {"offset at the end", nullptr, "alias", true, 5, 10, 5, {}},
        {"offset beyond the end", nullptr, "alias", true, 50, 1, 5, {}},
        {"filter without match", "davs", "alias", true, 0, 0, 0, {}},
    };
    for (const Row& r : rows) {
        Json::Value out;
        ASSERT_TRUE(List(kUid, VFS_CONFIG_MODE_PROFILE, r.protocol, r.sortBy, r.ascending, r.offset, r.limit, out))
            << r.what;
        EXPECT_EQ(out["total"].asUInt(), r.total) << r.what;
        EXPECT_EQ(out["offset"].asUInt64(), r.offset) << r.what;
        ASSERT_TRUE(out["profiles"].isArray()) << r.what;
        EXPECT_FALSE(out.isMember("connections"));
        EXPECT_EQ(Accounts(out["profiles"]), r.accounts) << r.what;
    }
    EXPECT_TRUE(velmtest::WaitForSyslog("Skip malformed server config, serverID=ftp://broken, code=", 5000));
}

TEST_F(ProfileList, RowsCarryTheCatalogueNames) {
    Json::Value out;
    ASSERT_TRUE(List(kUid, VFS_CONFIG_MODE_PROFILE, nullptr, "alias", true, 0, 0, out));
    const Json::Value& rows = out["profiles"];
    const std::vector<std::string> keys = {"account",        "alias",         "api", "codepage",
                                           "connect_status", "hostname",      "id",  "port",
                                           "protocol",       "protocol_name", "uri", "uri_path"};
    for (const Json::Value& r : rows) {
        EXPECT_EQ(r.getMemberNames(), keys);
        EXPECT_TRUE(r["port"].isUInt());
        EXPECT_TRUE(r["connect_status"].isInt());
        EXPECT_TRUE(r["api"].isArray());
    }
    // u2: ftp on 2121; u4: "FTP" has no catalogue file.
    EXPECT_EQ(rows[0]["protocol"].asString(), "ftp");
    EXPECT_EQ(rows[0]["port"].asUInt(), 2121u);
    EXPECT_EQ(rows[0]["hostname"].asString(), "127.0.0.1");
    EXPECT_FALSE(rows[0]["protocol_name"].asString().empty());
    EXPECT_NE(rows[0]["protocol_name"].asString(), "ftp");
    EXPECT_GT(rows[0]["api"].size(), 0u);
    EXPECT_EQ(rows[2]["protocol"].asString(), "FTP");
    EXPECT_EQ(rows[2]["protocol_name"].asString(), "FTP");
    EXPECT_EQ(rows[2]["api"], Json::Value(Json::arrayValue));
    const Json::Value& cloud = rows[3];
    EXPECT_EQ(cloud["id"].asString(), "dropbox://d@example.com");
    EXPECT_EQ(cloud["protocol_name"].asString(), "Dropbox");
    EXPECT_EQ(cloud["hostname"].asString(), "dropbox://d@example.com");
    EXPECT_EQ(cloud["uri"].asString(), "dropbox://d@example.com");
    EXPECT_EQ(cloud["alias"].asString(), "Epsilon");
    EXPECT_EQ(cloud["port"].asUInt(), 0u);
    EXPECT_EQ(cloud["codepage"].asString(), "");
}

// Runs fn with a private catalogue folder holding the given .mount files (name -> text).
int WithCatalogue(const std::vector<std::pair<std::string, std::string>>& files, std::function<int()> fn) {
    return velmtest::RunInChild([&]() -> int {
        if (unshare(CLONE_NEWNS) != 0) return 90;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
        if (mount("tmpfs", "/usr/share/gvfs/mounts", "tmpfs", 0, "mode=0755") != 0) return 92;
        for (const auto& f : files) {
            if (!velmtest::WriteFile("/usr/share/gvfs/mounts/" + f.first, f.second)) return 93;
        }
        return fn();
    });
}

TEST_F(ProfileList, CatalogueActionsAndFailures) {
    // Empty pieces of the actions are dropped; blanks stay part of a piece.
    int rc =
        WithCatalogue({{"ftp.mount", "[Mount]\nProtocol=ftp\nName=File Transfer\nActions=connect,,upload, x,\n"}}, [] {
            Json::Value out;
            if (!List(kUid, VFS_CONFIG_MODE_PROFILE, "ftp", nullptr, true, 0, 0, out)) return 10;
            if (out["profiles"].size() != 2) return 11;
            Json::Value api(Json::arrayValue);
            api.append("connect");
            api.append("upload");
            api.append(" x");
            for (const Json::Value& r : out["profiles"]) {
                EXPECT_EQ(r["api"], api);
                EXPECT_EQ(r["protocol_name"].asString(), "File Transfer");
            }
            return ::testing::Test::HasFailure() ? 12 : 0;
        });
    EXPECT_EQ(rc, 0);

    // An unreadable catalogue: 15 after "total" and "offset", no rows.
    rc = WithCatalogue({{"ftp.mount", "[Mount]\nProtocol=ftp\n"}, {"bad.mount", "no section here\n"}}, [] {
        Json::Value out;
        ResetError();
        if (List(kUid, VFS_CONFIG_MODE_PROFILE, nullptr, nullptr, true, 1, 0, out)) return 20;
        if (GetError() != VFS_ERR_CONFIG_ACCESS) return 21;
        if (out["total"].asUInt() != 5 || out["offset"].asUInt() != 1) return 22;
        if (out.isMember("profiles")) return 23;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to list protocol, code=", 2000));
}

TEST(ProfileListStore, MissingAndUnreadableStores) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    for (VFS_CONFIG_MODE mode : {VFS_CONFIG_MODE_PROFILE, VFS_CONFIG_MODE_CONNECT}) {
        Json::Value out;
        ASSERT_TRUE(List(kUid, mode, nullptr, "port", true, 0, 10, out));
        EXPECT_EQ(out["total"].asUInt(), 0u);
        const char* key = mode == VFS_CONFIG_MODE_CONNECT ? "connections" : "profiles";
        EXPECT_EQ(out[key], Json::Value(Json::arrayValue));
    }
    // A damaged store: 15 and out untouched. A store whose "servers" is no object lists nothing.
    ASSERT_TRUE(CfgCheckPath(kUid, VFS_CONFIG_MODE_PROFILE));
    ASSERT_TRUE(velmtest::WriteFile("/usr/velm/etc/velmvfs/2001/servers.conf", "{not json"));
    Json::Value out(Json::objectValue);
    out["mine"] = 1;
    ResetError();
    EXPECT_FALSE(List(kUid, VFS_CONFIG_MODE_PROFILE, nullptr, nullptr, true, 0, 0, out));
    EXPECT_EQ(GetError(), VFS_ERR_CONFIG_ACCESS);
    EXPECT_EQ(out.getMemberNames(), std::vector<std::string>{"mine"});
    // Other shapes: refused by the store (15) or nothing to list; never a throw.
    for (const char* text : {R"({"servers": [1, 2]})", R"({"servers": {"x": 5, "y": {"protocol": 7}}})", "[]"}) {
        ASSERT_TRUE(velmtest::WriteFile("/usr/velm/etc/velmvfs/2001/servers.conf", text));
        for (const char* filter : {"ftp", static_cast<const char*>(nullptr)}) {
            Json::Value page(Json::objectValue);
            ResetError();
            if (List(kUid, VFS_CONFIG_MODE_PROFILE, filter, "alias", false, 0, 0, page)) {
                EXPECT_EQ(page["total"].asUInt(), 0u) << text;
            } else {
                EXPECT_EQ(GetError(), VFS_ERR_CONFIG_ACCESS) << text;
            }
        }
    }
    // Records that are no objects are skipped; a result holder that is no object is replaced.
    ASSERT_TRUE(velmtest::WriteFile("/usr/velm/etc/velmvfs/2001/servers.conf",
                                    R"({"servers": {"x": 5, "y": {"protocol": 7}, "z": []}})"));
    Json::Value page(Json::arrayValue);
    ASSERT_TRUE(List(kUid, VFS_CONFIG_MODE_PROFILE, nullptr, "alias", false, 0, 0, page));
    EXPECT_EQ(page["total"].asUInt(), 0u);
    EXPECT_EQ(page["profiles"], Json::Value(Json::arrayValue));
    CleanStores();
}

}  // namespace
