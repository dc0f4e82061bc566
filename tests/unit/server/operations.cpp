// The profile calls on saved profiles (no mount needed), their refusals, and the look-ups of
// a location through the live records.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fixtures/harness.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_path_config.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/sleep.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;
using velmtest::kUser1;

namespace {

const unsigned kUid = kUser1.uid;

Json::Value FileProfile(const std::string& protocol, unsigned port, const std::string& host = "127.0.0.1") {
    Json::Value p(Json::objectValue);
    p["protocol"] = protocol;
    p["hostname"] = host;
    p["port"] = port;
    p["alias"] = "office";
    p["account"] = "velmuser1";
    p["password"] = "pa ss";
    p["codepage"] = "UTF-8";
    return p;
}

void CleanStores() {
    velmtest::Sh("rm -rf /usr/velm/etc/velmvfs/2001 /var/tmp/velmvfs/2001");
}

Json::Value Servers(VFS_CONFIG_MODE mode) {
    Json::Value conf;
    CfgAccess(kUid, mode, VFS_CONFIG_ACTION_READ, conf);
    return conf["servers"];
}

TEST(ProfileCalls, SavedProfileLifecycle) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    std::string id;
    Json::Value out;
    ASSERT_TRUE(Add(kUid, VFS_CONFIG_MODE_PROFILE, id, FileProfile("sftp", 2222), false, out)) << GetError();
    EXPECT_EQ(id, "sftp://velmuser1@127.0.0.1:2222");
    Json::Value stored = Servers(VFS_CONFIG_MODE_PROFILE)[id];
    ASSERT_TRUE(stored["password"].isString());
    EXPECT_NE(stored["password"].asString(), "pa ss");
    EXPECT_EQ(VJson::toString(out), VJson::toString(stored));
    EXPECT_EQ(velmtest::ReadFile("/usr/velm/etc/velmvfs/2001/servers.conf").find("pa ss"), std::string::npos);

    // The same profile again is refused.
    std::string again;
    ResetError();
    EXPECT_FALSE(Add(kUid, VFS_CONFIG_MODE_PROFILE, again, FileProfile("sftp", 2222), false, out));
    EXPECT_EQ(GetError(), VFS_ERR_PROFILE_EXISTS);

    Json::Value got;
    ASSERT_TRUE(Get(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), false, false, got));
    EXPECT_FALSE(got.isMember("password"));
    EXPECT_EQ(got["protocol_name"].asString(), "SFTP");
    EXPECT_TRUE(got["api"].isArray() || got["api"].isString());
    ASSERT_TRUE(Get(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), true, false, got));
    EXPECT_EQ(got["password"].asString(), "pa ss");

    // Alias only, and a null member: same ID, password still the same.
    Json::Value changes;
    ASSERT_TRUE(VJson::fromString(changes, "{\"alias\": \"renamed\", \"account\": null, \"extra\": 1}"));
    std::string same = id;
    ASSERT_TRUE(Set(kUid, VFS_CONFIG_MODE_PROFILE, same, changes, false)) << GetError();
    EXPECT_EQ(same, id);
    ASSERT_TRUE(Get(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), true, false, got));
    EXPECT_EQ(got["alias"].asString(), "renamed");
    EXPECT_EQ(got["account"].asString(), "velmuser1");
    EXPECT_EQ(got["password"].asString(), "pa ss");
    EXPECT_FALSE(got.isMember("extra"));

    // A new host name re-keys the profile.
    ASSERT_TRUE(VJson::fromString(changes, "{\"hostname\": \"localhost\"}"));
    std::string moved = id;
    ASSERT_TRUE(Set(kUid, VFS_CONFIG_MODE_PROFILE, moved, changes, false)) << GetError();
    EXPECT_EQ(moved, "sftp://velmuser1@localhost:2222");
    EXPECT_FALSE(Servers(VFS_CONFIG_MODE_PROFILE).isMember(id));
    ASSERT_TRUE(Get(kUid, VFS_CONFIG_MODE_PROFILE, moved.c_str(), true, false, got));
    EXPECT_EQ(got["password"].asString(), "pa ss");

    ResetError();
    std::string missing = id;
    EXPECT_FALSE(Set(kUid, VFS_CONFIG_MODE_PROFILE, missing, changes, false));
    EXPECT_EQ(GetError(), VFS_ERR_SERVER_NOT_FOUND);

    // Deleting a saved profile also unmounts a live connection of its ID: that brings up the
    // user's session, which belongs in a child.
    int rc = velmtest::RunInChild([&] {
        Utils::SetSleepScaleForTest(0.05);
        EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_PROFILE, moved.c_str()));
        EXPECT_EQ(Servers(VFS_CONFIG_MODE_PROFILE).size(), 0u);
        EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_PROFILE, moved.c_str())) << "not stored: nothing to do";
        ResetError();
        EXPECT_FALSE(Delete(kUid, VFS_CONFIG_MODE_PROFILE, nullptr));
        EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    CleanStores();
}

TEST(ProfileCalls, Refusals) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    struct Case {
        const char* what;
        VFS_CONFIG_MODE mode;
        std::string id;
        Json::Value cfg;
        VFS_ERR code;
    } cases[] = {
        {"no saved profile of that ID", VFS_CONFIG_MODE_CONNECT, "ftp://nobody@127.0.0.1", Json::Value(),
         VFS_ERR_FAILED},
        {"not an object", VFS_CONFIG_MODE_PROFILE, "", Json::Value("ftp"), VFS_ERR_BAD_PARAMETER},
        {"array", VFS_CONFIG_MODE_PROFILE, "", Json::Value(Json::arrayValue), VFS_ERR_BAD_PARAMETER},
        {"no profile", VFS_CONFIG_MODE_PROFILE, "", Json::Value(), VFS_ERR_BAD_PARAMETER},
        {"cloud not available", VFS_CONFIG_MODE_PROFILE, "",
         [] {
             Json::Value v(Json::objectValue);
             v["protocol"] = "dropbox";
             return v;
         }(),
         VFS_ERR_BAD_PARAMETER},
    };
    for (Case& c : cases) {
        Json::Value out;
        ResetError();
        EXPECT_FALSE(Add(kUid, c.mode, c.id, c.cfg, false, out)) << c.what;
        EXPECT_EQ(GetError(), c.code) << c.what;
    }

    // A text with a NUL byte is refused with 2, never cut short to the name before it; no
    // profile is made for uid 0. Both modes, nothing stored.
    struct Bad {
        const char* what;
        unsigned uid;
        const char* key;  // member given a NUL byte; nullptr for none
        VFS_ERR code;
    } bad[] = {
        {"host with NUL", kUid, "hostname", VFS_ERR_BAD_PARAMETER},
        {"account with NUL", kUid, "account", VFS_ERR_BAD_PARAMETER},
        {"protocol with NUL", kUid, "protocol", VFS_ERR_BAD_PARAMETER},
        {"uid 0", 0, nullptr, VFS_ERR_NOT_PERMITTED},
    };
    for (const Bad& b : bad) {
        for (VFS_CONFIG_MODE mode : {VFS_CONFIG_MODE_PROFILE, VFS_CONFIG_MODE_CONNECT}) {
            Json::Value cfg = FileProfile("ftp", 21);
            if (b.key != nullptr) cfg[b.key] = cfg[b.key].asString() + std::string("\0.evil", 6);
            std::string id;
            Json::Value out;
            ResetError();
            EXPECT_FALSE(Add(b.uid, mode, id, cfg, false, out)) << b.what << " mode " << mode;
            EXPECT_EQ(GetError(), b.code) << b.what << " mode " << mode;
            EXPECT_EQ(Servers(mode).size(), 0u) << b.what;
        }
    }

    Json::Value out;
    ResetError();
    EXPECT_FALSE(Get(kUid, VFS_CONFIG_MODE_PROFILE, "ftp://x@h", false, false, out));
    EXPECT_EQ(GetError(), VFS_ERR_SERVER_NOT_FOUND);
    ResetError();
    EXPECT_FALSE(Connect(kUid, "ftp://x@h", false));
    EXPECT_EQ(GetError(), VFS_ERR_SERVER_NOT_FOUND);
    ResetError();
    EXPECT_FALSE(Disconnect(kUid, "ftp://x@h"));
    EXPECT_EQ(GetError(), VFS_ERR_SERVER_NOT_FOUND);

    // A protocol without a catalogue file: the record is filled, then 3.
    std::string id;
    ASSERT_TRUE(Add(kUid, VFS_CONFIG_MODE_PROFILE, id, FileProfile("nocatalogue", 99), false, out));
    ResetError();
    EXPECT_FALSE(Get(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str(), false, false, out));
    EXPECT_EQ(GetError(), VFS_ERR_FAILED);
    EXPECT_EQ(out["hostname"].asString(), "127.0.0.1");

    // A stored record that no longer loads is removed all the same, and reported as 2.
    Json::Value broken(Json::objectValue);
    broken["protocol"] = "ftp";
    ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_PROFILE, "ftp://broken", broken));
    ResetError();
    EXPECT_FALSE(Delete(kUid, VFS_CONFIG_MODE_PROFILE, "ftp://broken"));
    EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
    EXPECT_FALSE(Servers(VFS_CONFIG_MODE_PROFILE).isMember("ftp://broken"));
    CleanStores();
}

TEST(ProfileCalls, HundredRecordsOfAProtocolRefuseTheNext) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    for (VFS_CONFIG_MODE mode : {VFS_CONFIG_MODE_PROFILE, VFS_CONFIG_MODE_CONNECT}) {
        Json::Value conf(Json::objectValue);
        conf["servers"] = Json::Value(Json::objectValue);
        for (int i = 0; i < 100; ++i) {
            Json::Value r(Json::objectValue);
            r["protocol"] = "ftp";
            conf["servers"]["ftp://u@h" + std::to_string(i)] = r;
        }
        ASSERT_TRUE(CfgAccess(kUid, mode, VFS_CONFIG_ACTION_WRITE, conf));
        std::string id;
        Json::Value out;
        ResetError();
        // A live add is refused before anything is mounted (nothing listens on port 1).
        EXPECT_FALSE(Add(kUid, mode, id, FileProfile("ftp", 1), false, out));
        EXPECT_EQ(GetError(), VFS_ERR_TOO_MANY_SERVERS);
        EXPECT_TRUE(id.empty());
        // Another protocol is not counted.
        if (mode == VFS_CONFIG_MODE_PROFILE) {
            EXPECT_TRUE(Add(kUid, mode, id, FileProfile("sftp", 22), false, out)) << GetError();
        }
    }
    EXPECT_EQ(velmtest::Sh("ls -A /var/tmp/user/2001/gvfs 2>/dev/null | grep -q ."), 1) << "nothing mounted";
    CleanStores();
}

TEST(ProfileCalls, LocationLookupsThroughLiveRecords) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    Json::Value rec(Json::objectValue);
    rec["protocol"] = "ftp";
    rec["path"] = "/var/tmp/user/2001/gvfs/ftp:host=127.0.0.1,port=2121,user=velmuser1";
    rec["password"] = "v1:stored";
    ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_CONNECT, "ftp://velmuser1@127.0.0.1:2121", rec));
    int rc = velmtest::RunInChild([&] {
        setenv("VELMVFS_UID", "2001", 1);
        std::string base, mountPath, full, password;
        EXPECT_TRUE(Utils::GetFullPathByConfig("ftp://velmuser1@127.0.0.1:2121/docs/a.txt", base, mountPath, full));
        EXPECT_EQ(base, "ftp://velmuser1@127.0.0.1:2121");
        EXPECT_EQ(mountPath, rec["path"].asString());
        EXPECT_EQ(full, rec["path"].asString() + "/docs/a.txt");
        EXPECT_TRUE(Utils::GetPasswordByConfig("ftp://velmuser1@127.0.0.1:2121/x", password));
        EXPECT_EQ(password, "v1:stored");

        // No live record and no saved profile to connect.
        ResetError();
        EXPECT_FALSE(Utils::GetFullPathByConfig("ftp://other@127.0.0.1:2121/docs", full));
        EXPECT_TRUE(
            velmtest::WaitForSyslog("Failed to add connection from server ID: ftp://other@127.0.0.1:2121", 2000));
        EXPECT_FALSE(Utils::GetPasswordByConfig("ftp://other@127.0.0.1:2121/docs", password));
        EXPECT_FALSE(Utils::GetFullPathByConfig(nullptr, full));
        return 0;
    });
    EXPECT_EQ(rc, 0);
    CleanStores();
}

}  // namespace
