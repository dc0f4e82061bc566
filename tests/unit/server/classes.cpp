// The server classes without a mount: which class a protocol gets, the profile checks, the
// server IDs, the records for the stores, the listing rows, the connection status, the
// clean-up after a deleted live connection, and the root section around such work.
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <typeinfo>

#include "fixtures/harness.h"
#include "server/root_section.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_class.h"
#include "velmvfs/velmvfs_server_util.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;
using velmtest::kUser1;

namespace {

const unsigned kUid = kUser1.uid;

Json::Value FileProfile(const std::string& protocol, unsigned port, const std::string& account = "velmuser1") {
    Json::Value p(Json::objectValue);
    p["protocol"] = protocol;
    p["hostname"] = "127.0.0.1";
    p["port"] = port;
    p["alias"] = "my server";
    p["account"] = account;
    p["password"] = "secret pass";
    p["codepage"] = "UTF-8";
    return p;
}

void CleanStores() {
    velmtest::Sh("rm -rf /usr/velm/etc/velmvfs/2001 /var/tmp/velmvfs/2001");
}

size_t CountSyslog(const std::string& needle) {
    return velmtest::SyslogGrep(needle).size();
}

TEST(ServerMgrTest, ChoosesTheClassByExactProtocol) {
    struct Case {
        const char* protocol;
        bool sharing;
    } cases[] = {{"ftp", false}, {"sftp", false},    {"davs", false},  {"Google", false},
                 {"", false},    {"SHARING", false}, {"sharing", true}};
    for (const Case& c : cases) {
        ServerMgr mgr;
        Json::Value cfg = c.sharing ? Json::Value(Json::objectValue) : FileProfile(c.protocol, 21);
        if (c.sharing) {
            cfg["protocol"] = "sharing";
            cfg["alias"] = "";
            cfg["email"] = "x@example.com";
        }
        mgr.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false);
        ASSERT_NE(mgr.GetInstance(), nullptr) << c.protocol;
        if (c.sharing) {
            EXPECT_NE(dynamic_cast<SharingServer*>(mgr.GetInstance()), nullptr) << c.protocol;
        } else {
            EXPECT_NE(dynamic_cast<VFSServer*>(mgr.GetInstance()), nullptr) << c.protocol;
        }
        // The object got its own copy.
        EXPECT_EQ(cfg["protocol"].asString(), c.sharing ? "sharing" : c.protocol);
    }
}

TEST(ServerMgrTest, RefusesBadProfilesWithoutThrowing) {
    Json::Value noProtocol = FileProfile("ftp", 21);
    noProtocol.removeMember("protocol");
    Json::Value numberProtocol = FileProfile("ftp", 21);
    numberProtocol["protocol"] = 7;
    Json::Value cases[] = {Json::Value(), Json::Value("ftp"), Json::Value(Json::arrayValue), noProtocol,
                           numberProtocol};
    for (Json::Value& cfg : cases) {
        ServerMgr mgr;
        ResetError();
        EXPECT_FALSE(mgr.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false)) << cfg.toStyledString();
        EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
    }
    // A cloud profile without its keys fails cleanly; the object stays held.
    for (const char* cloud : {"google", "dropbox", "onedrive", "box"}) {
        ServerMgr mgr;
        Json::Value cfg(Json::objectValue);
        cfg["protocol"] = cloud;
        ResetError();
        EXPECT_FALSE(mgr.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, true)) << cloud;
        EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER) << cloud;
        std::string id;
        EXPECT_TRUE(mgr.GetServerID(id));
        EXPECT_EQ(id, std::string(cloud) + "://");
        EXPECT_FALSE(mgr.Unmount(kUid, VFS_CONFIG_MODE_CONNECT));
    }
}

TEST(ServerMgrTest, EmptyManagerFailsEveryOperationWithoutCode) {
    ServerMgr mgr;
    ResetError();
    std::string id;
    Json::Value v;
    VFS_CONFIG_INFO row;
    EXPECT_FALSE(mgr.GetServerID(id));
    EXPECT_FALSE(mgr.CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, v, true));
    EXPECT_FALSE(mgr.DecryptCredentials(kUid, VFS_CONFIG_MODE_PROFILE, v));
    EXPECT_FALSE(mgr.RemoveCredentials(kUid, VFS_CONFIG_MODE_PROFILE, v));
    EXPECT_FALSE(mgr.DumpToStruct(kUid, VFS_CONFIG_MODE_PROFILE, row));
    EXPECT_FALSE(mgr.IsUpdateNeedsRemount(kUid, VFS_CONFIG_MODE_PROFILE, v));
    size_t enters = CountSyslog("ENTERCriticalSection");
    EXPECT_FALSE(mgr.DeletePostProcess(kUid, VFS_CONFIG_MODE_CONNECT));
    EXPECT_FALSE(mgr.Mount(kUid, VFS_CONFIG_MODE_CONNECT, v, false));
    EXPECT_FALSE(mgr.Unmount(kUid, VFS_CONFIG_MODE_CONNECT));
    EXPECT_EQ(GetError(), VFS_ERR_NONE);
    ASSERT_TRUE(velmtest::WaitForSyslog("Unmount failed, No instance", 2000));
    EXPECT_EQ(CountSyslog("ENTERCriticalSection"), enters) << "no root section without an object";
}

TEST(VFSServerTest, LoadChecksTheProfile) {
    VELMTEST_ASSERT_ISOLATED();
    struct Case {
        const char* what;
        Json::Value cfg;
        bool ok;
        unsigned port;
    };
    auto with = [](Json::Value p, const char* key, Json::Value v) {
        p[key] = v;
        return p;
    };
    auto without = [](Json::Value p, const char* key) {
        p.removeMember(key);
        return p;
    };
    const Json::Value ftp = FileProfile("ftp", 0);
    Case cases[] = {
        {"port from the catalogue", ftp, true, 21},
        {"sftp default", FileProfile("sftp", 0), true, 22},
        {"65535", FileProfile("sftp", 65535), true, 65535},
        {"65536", FileProfile("sftp", 65536), false, 0},
        {"no catalogue file", FileProfile("nosuchproto", 0), false, 0},
        {"alias 255", with(ftp, "alias", std::string(255, 'a')), true, 21},
        {"alias 256", with(ftp, "alias", std::string(256, 'a')), false, 0},
        {"empty host and code page", with(with(ftp, "hostname", ""), "codepage", ""), true, 21},
        {"no password", without(ftp, "password"), false, 0},
        {"no codepage", without(ftp, "codepage"), false, 0},
        {"negative port", with(ftp, "port", -1), false, 0},
        {"text port", with(ftp, "port", "21"), false, 0},
        {"number host", with(ftp, "hostname", 5), false, 0},
        {"object account", with(ftp, "account", Json::Value(Json::objectValue)), false, 0},
        {"array uri_path", with(ftp, "uri_path", Json::Value(Json::arrayValue)), false, 0},
        {"text max_connection", with(ftp, "max_connection", "x"), false, 0},
    };
    for (Case& c : cases) {
        VFSServer s;
        ResetError();
        EXPECT_EQ(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, c.cfg, false, false), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(s.GetPort(), c.port) << c.what;
        } else {
            EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER) << c.what;
        }
    }
}

TEST(VFSServerTest, ServerIDsAndLocationTexts) {
    struct Case {
        Json::Value cfg;
        const char* id;
        const char* uri;
    } cases[] = {
        {FileProfile("ftp", 0), "ftp://velmuser1@127.0.0.1", "ftp://127.0.0.1:21"},
        {FileProfile("ftp", 2121), "ftp://velmuser1@127.0.0.1:2121", "ftp://127.0.0.1:2121"},
        {FileProfile("sftp", 22), "sftp://velmuser1@127.0.0.1:22", "sftp://127.0.0.1:22"},
        {FileProfile("sftp", 22, ""), "sftp://127.0.0.1:22", "sftp://127.0.0.1:22"},
        {FileProfile("FTPS", 990, "me@mail.com"), "ftps://me@mail.com@127.0.0.1:990", "FTPS://127.0.0.1:990"},
        {FileProfile("davs", 443, "a b:c"), "davs://a b:c@127.0.0.1:443", "davs://127.0.0.1:443"},
    };
    for (Case& c : cases) {
        VFSServer s;
        ASSERT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, c.cfg, false, false)) << c.id;
        std::string id, uri;
        EXPECT_TRUE(s.GetServerID(id));
        EXPECT_EQ(id, c.id);
        EXPECT_TRUE(s.GetURI(uri));
        EXPECT_EQ(uri, c.uri);
    }
    Json::Value v6 = FileProfile("sftp", 2222);
    v6["hostname"] = "::1";
    v6["uri_path"] = "data/x";
    VFSServer s;
    ASSERT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, v6, false, false));
    std::string id, uri;
    s.GetServerID(id);
    s.GetURI(uri);
    EXPECT_EQ(id, "sftp://velmuser1@[::1]:2222");
    EXPECT_EQ(uri, "sftp://::1:2222/data/x");
}

TEST(VFSServerTest, RecordsForStoresAndCallers) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    Json::Value cfg = FileProfile("ftp", 2121);
    cfg["uri_path"] = "held/path";
    cfg["path"] = "/somewhere";
    cfg["max_connection"] = 4;
    cfg["unknown"] = "dropped";
    VFSServer s;
    ASSERT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false));

    // No live record: the saved profile carries no location path.
    Json::Value rec;
    ASSERT_TRUE(s.CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, rec, true));
    EXPECT_EQ(rec["uri_path"].asString(), "");
    EXPECT_EQ(rec["path"].asString(), "");
    EXPECT_EQ(rec["max_connection"].asUInt(), 4u);
    EXPECT_FALSE(rec.isMember("unknown"));
    EXPECT_FALSE(rec.isMember("server_id"));
    ASSERT_TRUE(rec["password"].isString());
    EXPECT_NE(rec["password"].asString(), "secret pass");
    char plain[4097] = {0};
    ASSERT_NE(SzDecrypt(rec["password"].asCString(), plain, sizeof(plain)), 0);
    EXPECT_STREQ(plain, "secret pass");

    // Loading the stored record deciphers the password; a caller's record has it plain.
    VFSServer back;
    ASSERT_TRUE(back.Load(kUid, VFS_CONFIG_MODE_PROFILE, rec, true, false));
    Json::Value forCaller;
    ASSERT_TRUE(back.CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, forCaller, false));
    EXPECT_EQ(forCaller["password"].asString(), "secret pass");
    Json::Value stripped = forCaller;
    EXPECT_TRUE(back.RemoveCredentials(kUid, VFS_CONFIG_MODE_PROFILE, stripped));
    EXPECT_FALSE(stripped.isMember("password"));

    // With a live record, its location path.
    Json::Value live(Json::objectValue);
    live["protocol"] = "ftp";
    live["uri_path"] = "from/live";
    ASSERT_TRUE(CfgAppend(kUid, VFS_CONFIG_MODE_CONNECT, "ftp://velmuser1@127.0.0.1:2121", live));
    ASSERT_TRUE(s.CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, rec, false));
    EXPECT_EQ(rec["uri_path"].asString(), "from/live");

    // A password that cannot be deciphered stays as stored; the load goes on.
    Json::Value bad = FileProfile("ftp", 21);
    bad["password"] = "not enciphered";
    VFSServer b;
    ResetError();
    EXPECT_TRUE(b.Load(kUid, VFS_CONFIG_MODE_PROFILE, bad, true, false));
    Json::Value dec = bad;
    EXPECT_FALSE(b.DecryptCredentials(kUid, VFS_CONFIG_MODE_PROFILE, dec));
    EXPECT_EQ(GetError(), VFS_ERR_FAILED);
    EXPECT_EQ(dec["password"].asString(), "not enciphered");
    CleanStores();
}

TEST(VFSServerTest, RemountNeedAndListingRow) {
    VFSServer s;
    ASSERT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, FileProfile("sftp", 2222), false, false));
    struct Case {
        const char* json;
        bool remount;
    } cases[] = {{"{}", false},
                 {"{\"alias\": \"x\", \"max_connection\": 3}", false},
                 {"{\"uri_path\": \"\"}", true},
                 {"{\"hostname\": \"localhost\"}", true},
                 {"{\"password\": \"p\"}", true},
                 {"{\"codepage\": \"BIG5\"}", true}};
    for (const Case& c : cases) {
        Json::Value changes;
        ASSERT_TRUE(VJson::fromString(changes, c.json));
        EXPECT_EQ(s.IsUpdateNeedsRemount(kUid, VFS_CONFIG_MODE_CONNECT, changes), c.remount) << c.json;
    }
    VFS_CONFIG_INFO row;
    row.id = "kept";
    ASSERT_TRUE(s.DumpToStruct(kUid, VFS_CONFIG_MODE_PROFILE, row));
    EXPECT_EQ(row.id, "kept");
    EXPECT_EQ(row.protocol, "sftp");
    EXPECT_EQ(row.port, 2222u);
    EXPECT_EQ(row.account, "velmuser1");
    EXPECT_EQ(row.uri, "sftp://127.0.0.1:2222");
    EXPECT_EQ(row.connect_status, 0);
}

TEST(SharingServerTest, ProfileIdRecordAndRow) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    Json::Value cfg(Json::objectValue);
    cfg["protocol"] = "sharing";
    cfg["alias"] = "";
    cfg["email"] = "a@b@example.com";
    SharingServer s;
    ASSERT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false));
    std::string id, name;
    EXPECT_TRUE(s.GetServerID(id));
    EXPECT_EQ(id, "sharing://a@b@example.com");
    s.GetAccountName(name);
    EXPECT_EQ(name, "a@b");
    Json::Value stored, plain;
    ASSERT_TRUE(s.CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, stored, true));
    ASSERT_TRUE(s.CreateJsonObj(kUid, VFS_CONFIG_MODE_PROFILE, plain, false));
    EXPECT_EQ(stored, plain);
    EXPECT_EQ(stored["alias"].asString(), "a@b@example.com");
    EXPECT_EQ(stored["path"].asString(), "");
    VFS_CONFIG_INFO row;
    ASSERT_TRUE(s.DumpToStruct(kUid, VFS_CONFIG_MODE_PROFILE, row));
    EXPECT_EQ(row.alias, "");
    EXPECT_EQ(row.hostname, id);
    EXPECT_EQ(row.account, "a@b@example.com");
    EXPECT_EQ(row.port, 0u);
    Json::Value unchanged = stored;
    EXPECT_TRUE(s.DecryptCredentials(kUid, VFS_CONFIG_MODE_PROFILE, unchanged));
    EXPECT_TRUE(s.RemoveCredentials(kUid, VFS_CONFIG_MODE_PROFILE, unchanged));
    EXPECT_TRUE(s.DeletePostProcess(kUid, VFS_CONFIG_MODE_CONNECT));
    EXPECT_EQ(unchanged, stored);
    EXPECT_FALSE(s.IsUpdateNeedsRemount(kUid, VFS_CONFIG_MODE_CONNECT, stored));

    // A live record with its folder set is written as it is, without a lookup.
    cfg["path"] = "/var/tmp/user/2001/gvfs/sharing:x";
    cfg["alias"] = std::string(300, 'n');
    SharingServer live;
    ASSERT_TRUE(live.Load(kUid, VFS_CONFIG_MODE_CONNECT, cfg, true, false));
    Json::Value rec;
    ASSERT_TRUE(live.CreateJsonObj(kUid, VFS_CONFIG_MODE_CONNECT, rec, true));
    EXPECT_EQ(rec["path"].asString(), "/var/tmp/user/2001/gvfs/sharing:x");

    cfg.removeMember("email");
    SharingServer bad;
    ResetError();
    EXPECT_FALSE(bad.Load(kUid, VFS_CONFIG_MODE_PROFILE, cfg, false, false));
    EXPECT_EQ(GetError(), VFS_ERR_BAD_PARAMETER);
}

TEST(ServerBaseTest, ConnectStatusFollowsTheLiveFolder) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    const std::string id = "ftp://velmuser2@127.0.0.1:2121";
    // Root looks only inside the user's own FUSE folder: a record naming anything else (a
    // root-only folder, a climb out of the FUSE folder) reads as not connected.
    // (velmuser2's: velmuser1's FUSE folder may be a live mount of an earlier test here.)
    const unsigned uid = velmtest::kUser2.uid;
    const std::string fuse = "/var/tmp/user/" + std::to_string(uid) + "/gvfs";
    const std::string folder = fuse + "/live-folder";
    const std::string rootOnly = velmtest::ScratchDir() + "/root-only";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + folder + " " + rootOnly + " && chmod 0700 " + rootOnly), 0);
    struct Case {
        const char* what;
        Json::Value path;  // null: no "path" member; no record at all for "absent"
        unsigned status;
    } cases[] = {{"absent", Json::Value(), 0},
                 {"no path", Json::Value(), 0},
                 {"gone", folder + "-gone", 0},
                 {"number", 7, 0},
                 {"outside the FUSE folder", rootOnly, 0},
                 {"climbs out", folder + "/../../../../../.." + rootOnly, 0},
                 {"the FUSE folder itself", fuse, 0},
                 {"present", folder, 1},
                 {"present, not normalised", fuse + "//./live-folder/", 1}};
    for (const Case& c : cases) {
        velmtest::Sh("rm -rf /var/tmp/velmvfs/" + std::to_string(uid));
        if (std::string(c.what) != "absent") {
            Json::Value rec(Json::objectValue);
            rec["protocol"] = "ftp";
            if (!c.path.isNull()) rec["path"] = c.path;
            ASSERT_TRUE(CfgAppend(uid, VFS_CONFIG_MODE_CONNECT, id.c_str(), rec));
        }
        VFSServer s;
        ResetError();
        ASSERT_TRUE(s.Load(uid, VFS_CONFIG_MODE_PROFILE, FileProfile("ftp", 2121, "velmuser2"), false, false))
            << c.what;
        EXPECT_EQ(s.GetConnectStatusValue(), c.status) << c.what;
        if (std::string(c.what) == "absent") {
            EXPECT_EQ(GetError(), VFS_ERR_SERVER_NOT_FOUND);
        }
    }
    CleanStores();
    velmtest::Sh("rm -rf " + folder);
}

// The status look lists the user's FUSE folder to see whether the mount is still there. The
// user owns the runtime folder that holds it and swaps the FUSE folder for a link to a folder
// only root may read, again and again while root looks: root never opens that folder.
TEST(ServerBaseTest, ConnectStatusNeverListsThroughALink) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    const velmtest::TestUser& user = velmtest::kUser2;
    const std::string id = "ftp://velmuser2@127.0.0.1:2121";
    const std::string runtime = "/var/tmp/user/" + std::to_string(user.uid);
    const std::string fuse = runtime + "/gvfs";
    const std::string rootOnly = velmtest::ScratchDir() + "/root-only-listing";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + fuse + "/live-folder " + rootOnly + "/live-folder && chmod 0700 " + rootOnly +
                           " && chown -R " + std::to_string(user.uid) + ":100 " + runtime + " && chmod 0700 " +
                           runtime + " && ln -sfn " + rootOnly + " " + runtime + "/decoy"),
              0);
    velmtest::Sh("rm -rf /var/tmp/velmvfs/" + std::to_string(user.uid));
    Json::Value rec(Json::objectValue);
    rec["protocol"] = "ftp";
    rec["path"] = fuse + "/live-folder";
    ASSERT_TRUE(CfgAppend(user.uid, VFS_CONFIG_MODE_CONNECT, id.c_str(), rec));

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, rootOnly.c_str(), IN_OPEN), 0);

    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        velmtest::RunAsUser(user, [&] {
            const std::string real = runtime + "/gvfs.real";
            const std::string decoy = runtime + "/decoy";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < end) {
                rename(fuse.c_str(), real.c_str());
                rename(decoy.c_str(), fuse.c_str());
                rename(fuse.c_str(), decoy.c_str());
                rename(real.c_str(), fuse.c_str());
            }
            return 0;
        });
        stop = true;
    });
    int looks = 0;
    while (!stop) {
        VFSServer s;
        s.Load(user.uid, VFS_CONFIG_MODE_PROFILE, FileProfile("ftp", 2121, "velmuser2"), false, false);
        ++looks;
    }
    attacker.join();
    char events[4096];
    const ssize_t n = read(watch, events, sizeof(events));
    close(watch);
    EXPECT_LE(n, 0) << "root opened the folder behind the link (" << looks << " looks)";
    EXPECT_GT(looks, 0);
    CleanStores();
    velmtest::Sh("rm -rf " + runtime + "/gvfs.real " + runtime + "/decoy " + fuse + "/live-folder && chown root:root " +
                 runtime + " && chmod 0755 " + runtime);
}

TEST(VFSServerTest, DeletePostProcessRemovesHostKeyAndPin) {
    VELMTEST_ASSERT_ISOLATED();
    CleanStores();
    const std::string etc = "/usr/velm/etc/velmvfs/2001";
    const std::string knownHosts = etc + "/sftp/known_hosts";
    const std::string keyFile = velmtest::ScratchDir() + "/dpp_key";
    std::string key;
    ASSERT_EQ(
        velmtest::Sh("ssh-keygen -q -t ed25519 -N '' -f " + keyFile + " && cut -d' ' -f1,2 " + keyFile + ".pub", &key),
        0);
    while (!key.empty() && key.back() == '\n')
        key.pop_back();
    ASSERT_EQ(velmtest::Sh("mkdir -p " + etc + "/sftp " + etc + "/ssl && chown 2001:100 " + etc + "/sftp"), 0);
    ASSERT_TRUE(
        velmtest::WriteUserFile(kUser1, knownHosts, "[127.0.0.1]:2222 " + key + "\nother.example " + key + "\n", 0600));
    ASSERT_TRUE(velmtest::WriteFile(etc + "/ssl/127.0.0.1:2222", "pinned"));
    ASSERT_TRUE(velmtest::WriteFile(etc + "/ssl/127.0.0.1:2223", "other"));

    int rc = velmtest::RunInChild([&] {
        setenv("VELMVFS_UID", "2001", 1);
        Json::Value cfg = FileProfile("sftp", 2222, "me@mail.com");
        ServerMgr mgr;
        EXPECT_TRUE(mgr.Load(kUid, VFS_CONFIG_MODE_CONNECT, cfg, false, false));
        // A saved profile leaves both alone.
        EXPECT_TRUE(mgr.DeletePostProcess(kUid, VFS_CONFIG_MODE_PROFILE));
        EXPECT_EQ(access((etc + "/ssl/127.0.0.1:2222").c_str(), F_OK), 0);
        EXPECT_NE(velmtest::ReadFile(knownHosts).find("[127.0.0.1]:2222"), std::string::npos);
        EXPECT_TRUE(mgr.DeletePostProcess(kUid, VFS_CONFIG_MODE_CONNECT));
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    const std::string left = velmtest::ReadFile(knownHosts);
    EXPECT_EQ(left.find("[127.0.0.1]:2222"), std::string::npos) << left;
    EXPECT_NE(left.find("other.example"), std::string::npos) << left;
    EXPECT_NE(access((etc + "/ssl/127.0.0.1:2222").c_str(), F_OK), 0);
    EXPECT_EQ(access((etc + "/ssl/127.0.0.1:2223").c_str(), F_OK), 0);

    // A host name that cannot be a trust entry touches nothing in the folder.
    ASSERT_TRUE(velmtest::WriteFile(etc + "/ssl/x", "keep"));
    rc = velmtest::RunInChild([&] {
        setenv("VELMVFS_UID", "2001", 1);
        Json::Value cfg = FileProfile("davs", 443);
        cfg["hostname"] = "../ssl/x";
        VFSServer s;
        EXPECT_TRUE(s.Load(kUid, VFS_CONFIG_MODE_CONNECT, cfg, false, false));
        EXPECT_TRUE(s.DeletePostProcess(kUid, VFS_CONFIG_MODE_CONNECT));
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(velmtest::ReadFile(etc + "/ssl/x"), "keep");
    velmtest::Sh("rm -rf " + etc);
}

TEST(RootSectionTest, BecomesRootAndGivesTheIdentityBack) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunInChild([&] {
        EXPECT_EQ(setresgid(-1, 100, -1), 0);
        EXPECT_EQ(setresuid(-1, 2001, -1), 0);
        const size_t warnings = CountSyslog("WARNING: setresgid(-1, 0, -1)");
        {
            RootSection root;
            EXPECT_EQ(geteuid(), 0u);
            EXPECT_EQ(getegid(), 0u);
        }
        EXPECT_EQ(geteuid(), 2001u);
        EXPECT_EQ(getegid(), 100u);
        EXPECT_TRUE(velmtest::WaitForSyslog("setresgid: (0, 0, 0) -> (0, 100, 0)", 2000));
        EXPECT_GT(CountSyslog("WARNING: setresgid(-1, 0, -1)"), warnings);
        EXPECT_TRUE(velmtest::WaitForSyslog("setresuid: (0, 2001, 0) -> (0, 0, 0)", 2000));

        // Already root: the two lines and no change.
        EXPECT_EQ(setresuid(-1, 0, -1), 0);
        EXPECT_EQ(setresgid(-1, 0, -1), 0);
        const size_t enters = CountSyslog("ENTERCriticalSection");
        const size_t leaves = CountSyslog("LEAVECriticalSection");
        const size_t changes = CountSyslog("-> (");
        { RootSection root; }
        EXPECT_TRUE(velmtest::WaitForSyslog("LEAVECriticalSection", 2000));
        for (int i = 0; i < 20 && CountSyslog("LEAVECriticalSection") == leaves; ++i)
            usleep(50000);
        EXPECT_EQ(CountSyslog("ENTERCriticalSection"), enters + 1);
        EXPECT_EQ(CountSyslog("LEAVECriticalSection"), leaves + 1);
        EXPECT_EQ(CountSyslog("-> ("), changes);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
