// User clean-up, the location behind a connection's address, the SFTP host-key name and the
// credential cipher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"
#include "velmvfs/velmvfs_utils.h"
#include "server/util_internal.h"
#include "vfs/sleep.h"

using namespace VELMVFS::Server;

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return 0 == lstat(path.c_str(), &st);
}

Json::Value FileRecord(const char* protocol, const char* host, unsigned port, const char* account, const char* uriPath,
                       const char* codepage) {
    Json::Value r(Json::objectValue);
    r["protocol"] = protocol;
    r["hostname"] = host;
    r["port"] = port;
    r["account"] = account;
    r["uri_path"] = uriPath;
    r["codepage"] = codepage;
    r["path"] = "/var/tmp/user/2001/gvfs/x";
    return r;
}

TEST(GetSFTPHost, HostKeyNames) {
    struct Case {
        const char* uri;
        const char* host;
    } cases[] = {
        {"sftp://h", "h"},
        {"sftp://u@h:22/x", "h"},
        {"sftp://u@h:2222", "[h]:2222"},
        {"ftp://u@h", "[h]:21"},
        {"sftp://me@mail.com@host.example:2200/p", "[host.example]:2200"},
        {"sftp://me%40mail.com@host.example", "host.example"},
        {"sftp://[::1]:2222/", "[::1]:2222"},
        {"sftp://a%2Db", "a-b"},
    };
    for (const Case& c : cases) {
        std::string host;
        EXPECT_TRUE(GetSFTPHost(c.uri, host)) << c.uri;
        EXPECT_EQ(c.host, host) << c.uri;
    }
    std::string host = "kept";
    EXPECT_FALSE(GetSFTPHost(nullptr, host));
    EXPECT_FALSE(GetSFTPHost("not a uri", host));
    EXPECT_EQ("kept", host);
}

TEST(Cipher, RoundTripThroughPlatform) {
    VELMTEST_ASSERT_ISOLATED();
    char out[4096] = {0};
    ASSERT_NE(0, SzEncrypt("s3cr\xc3\xa9t pass", out, sizeof(out)));
    EXPECT_EQ(nullptr, strstr(out, "s3cr"));
    char back[4097] = {0};
    ASSERT_NE(0, SzDecrypt(out, back, sizeof(back)));
    EXPECT_STREQ("s3cr\xc3\xa9t pass", back);
    char bad[4097] = {0};
    EXPECT_EQ(0, SzDecrypt("not enciphered", bad, sizeof(bad)));
}

TEST(GetUserAndURI, LocationFromTheLiveRecord) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunInChild([] {
        setenv("VELMVFS_UID", "2001", 1);
        const unsigned uid = 2001;
        const VFS_CONFIG_MODE live = VFS_CONFIG_MODE_CONNECT;
        EXPECT_TRUE(CfgAppend(uid, live, "ftp://bob@h1", FileRecord("ftp", "h1", 21, "bob", "", "UTF-8")));
        EXPECT_TRUE(CfgAppend(uid, live, "ftp://bob@h1:2121", FileRecord("ftp", "h1", 2121, "bob", "pub", "")));
        EXPECT_TRUE(CfgAppend(uid, live, "sftp://me@mail.com@h2:22",
                              FileRecord("sftp", "h2", 22, "me@mail.com", "home/me", "UTF-8")));
        EXPECT_TRUE(CfgAppend(uid, live, "ftp://h3", FileRecord("ftp", "h3", 21, "", "", "")));
        EXPECT_TRUE(CfgAppend(uid, live, "dav://ann@h4:8080",
                              FileRecord("dav", "h4", 8080, "ann", "dav/\xe4\xb8\xad", "BIG5")));
        EXPECT_TRUE(CfgAppend(uid, live, "sftp://u@::1:2222", FileRecord("sftp", "::1", 2222, "u", "", "")));
        struct Case {
            const char* uri;
            const char* user;
            const char* location;
        } cases[] = {
            {"ftp://bob@h1", "bob", "ftp://h1"},
            {"ftp://bob@h1/a/b.txt", "bob", "ftp://h1/a/b.txt"},
            {"ftp://bob@h1:2121/x", "bob", "ftp://h1:2121/pub/x"},  // longest matching ID wins
            {"sftp://me@mail.com@h2:22/f", "me@mail.com", "sftp://h2:22/home/me/f"},
            {"sftp://me%40mail.com@h2:22/f", "me@mail.com", "sftp://h2:22/home/me/f"},
            {"ftp://h3/pub", "unchanged", "ftp://h3/pub"},
            {"sftp://u@::1:2222/d", "u", "sftp://[::1]:2222/d"},
        };
        for (const Case& c : cases) {
            std::string user = "unchanged";
            std::string location;
            EXPECT_TRUE(GetUserAndURI(c.uri, user, location)) << c.uri;
            EXPECT_EQ(c.user, user) << c.uri;
            EXPECT_EQ(c.location, location) << c.uri;
        }
        // The BIG5 location path is converted from UTF-8.
        std::string user, location, big5;
        EXPECT_TRUE(GetUserAndURI("dav://ann@h4:8080/z", user, location));
        EXPECT_TRUE(VELMVFS::Utils::ConvString(big5, "dav/\xe4\xb8\xad", "UTF-8", "BIG5"));
        EXPECT_EQ("dav://h4:8080/" + big5 + "/z", location);

        // A prefix that is not followed by "/" names another connection.
        VELMVFS::ResetError();
        EXPECT_FALSE(GetUserAndURI("ftp://bob@h1x/a", user, location));
        EXPECT_EQ(VELMVFS::VFS_ERR_SERVER_NOT_FOUND, VELMVFS::GetError());
        EXPECT_FALSE(GetUserAndURI(nullptr, user, location));
        return 0;
    });
    EXPECT_EQ(0, rc);
}

// The scheme of the address is the server ID's; a record that names another, or any scheme
// that is no file-server protocol of the catalogue, is refused; a key with a path is no record.
TEST(GetUserAndURI, RecordsThatNameAnotherSchemeAreRefused) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunInChild([] {
        setenv("VELMVFS_UID", "2001", 1);
        const unsigned uid = 2001;
        const VFS_CONFIG_MODE live = VFS_CONFIG_MODE_CONNECT;
        const struct {
            const char* id;
            const char* protocol;
        } refused[] = {
            {"ftp://a@h1", "file"},      {"ftp://a@h2", "sftp"},      {"ftp://a@h3", "FTP"},
            {"ftp://a@h4", ""},          {"ftp://a@h5", "../ftp"},    {"file://a@h6", "file"},
            {"google://a@h7", "google"}, {"sharing://h8", "sharing"}, {"smb://a@h9", "smb"},
        };
        for (const auto& r : refused) {
            Json::Value record = FileRecord(r.protocol, "localhost", 0, "a", "etc", "");
            if (r.protocol[0] == '\0') {
                record.removeMember("protocol");
            }
            EXPECT_TRUE(CfgAppend(uid, live, r.id, record)) << r.id;
            std::string user = "kept";
            std::string location;
            VELMVFS::ResetError();
            EXPECT_FALSE(GetUserAndURI((std::string(r.id) + "/shadow").c_str(), user, location)) << r.id;
            EXPECT_EQ(VELMVFS::VFS_ERR_BAD_PARAMETER, VELMVFS::GetError()) << r.id;
            EXPECT_EQ("kept", user) << r.id;
            EXPECT_EQ(std::string::npos, location.find("etc")) << r.id << " " << location;
        }
        // Every file-server protocol of the catalogue under its own scheme.
        for (const char* protocol : {"ftp", "ftps", "ftpis", "sftp", "dav", "davs"}) {
            const std::string id = std::string(protocol) + "://a@fs";
            EXPECT_TRUE(CfgAppend(uid, live, id.c_str(), FileRecord(protocol, "fs", 0, "a", "", "")));
            std::string user, location;
            EXPECT_TRUE(GetUserAndURI((id + "/f").c_str(), user, location)) << protocol;
            EXPECT_EQ(std::string(protocol) + "://fs/f", location);
        }

        // A record keyed as a real connection's ID followed by a path is never taken.
        EXPECT_TRUE(CfgAppend(uid, live, "ftp://bob@real", FileRecord("ftp", "real", 21, "bob", "pub", "")));
        EXPECT_TRUE(CfgAppend(uid, live, "ftp://bob@real/x", FileRecord("ftp", "evil", 21, "eve", "etc", "")));
        std::string user, location;
        EXPECT_TRUE(GetUserAndURI("ftp://bob@real/x/shadow", user, location));
        EXPECT_EQ("bob", user);
        EXPECT_EQ("ftp://real/pub/x/shadow", location);

        // The lookup for a chosen record takes that record or none.
        user.clear();
        EXPECT_TRUE(GetUserAndURIOfRecord("ftp://bob@real", "ftp://bob@real/x/shadow", user, location));
        EXPECT_EQ("ftp://real/pub/x/shadow", location);
        const struct {
            const char* id;
            const char* uri;
            int code;
        } wrong[] = {
            {"ftp://bob@real", "ftp://bob@realm/x", VELMVFS::VFS_ERR_BAD_PARAMETER},
            {"ftp://bob@real", "ftp://other@real/x", VELMVFS::VFS_ERR_BAD_PARAMETER},
            {"ftp://bob@real/x", "ftp://bob@real/x/shadow", VELMVFS::VFS_ERR_BAD_PARAMETER},
            {"ftp://bob@gone", "ftp://bob@gone/x", VELMVFS::VFS_ERR_SERVER_NOT_FOUND},
            {"ftp://a@h1", "ftp://a@h1/shadow", VELMVFS::VFS_ERR_BAD_PARAMETER},
        };
        for (const auto& w : wrong) {
            VELMVFS::ResetError();
            EXPECT_FALSE(GetUserAndURIOfRecord(w.id, w.uri, user, location)) << w.uri;
            EXPECT_EQ(w.code, VELMVFS::GetError()) << w.uri;
        }
        EXPECT_FALSE(GetUserAndURIOfRecord("ftp://bob@real", nullptr, user, location));
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST(DeleteUser, RemovesStoresAndRuntimeFolderAsAsked) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunInChild([] {
        VELMVFS::Utils::SetSleepScaleForTest(0);
        const std::string etc = "/usr/velm/etc/velmvfs/2001", live = "/var/tmp/velmvfs/2001";
        const std::string runtime = "/var/tmp/user/2001", fuse = runtime + "/gvfs";
        Json::Value rec(Json::objectValue);
        rec["protocol"] = "ftp";
        auto fill = [&] {
            CfgDeleteByID(2001, VFS_CONFIG_MODE_PROFILE, "ftp://a@h");
            EXPECT_TRUE(CfgAppend(2001, VFS_CONFIG_MODE_PROFILE, "ftp://a@h", rec));
            EXPECT_TRUE(CfgAppend(2001, VFS_CONFIG_MODE_CONNECT, "ftp://a@h", rec));
            EXPECT_EQ(0, velmtest::Sh("mkdir -p " + fuse));
        };
        Json::Value none(Json::arrayValue);
        EXPECT_TRUE(DeleteUser(none, true, true));

        fill();
        Json::Value uids(Json::arrayValue);
        uids.append(2001);
        EXPECT_TRUE(DeleteUser(uids, false, false));
        EXPECT_FALSE(Exists(live));
        EXPECT_TRUE(Exists(etc + "/servers.conf"));
        EXPECT_TRUE(Exists(runtime));

        // Text IDs count, other elements are skipped; a FUSE folder with an entry keeps the
        // runtime folder.
        fill();
        EXPECT_EQ(0, velmtest::Sh("touch " + fuse + "/entry"));
        Json::Value mixed(Json::arrayValue);
        mixed.append("x");
        mixed.append(Json::Value(Json::objectValue));
        mixed.append(-5);
        mixed.append("2001");
        EXPECT_TRUE(DeleteUser(mixed, true, true));
        EXPECT_FALSE(Exists(etc));
        EXPECT_FALSE(Exists(live));
        EXPECT_TRUE(Exists(fuse + "/entry"));

        // An empty FUSE folder and no daemons: the runtime folder goes.
        EXPECT_EQ(0, unlink((fuse + "/entry").c_str()));
        EXPECT_TRUE(DeleteUser(uids, true, true));
        EXPECT_FALSE(Exists(runtime));
        return 0;
    });
    EXPECT_EQ(0, rc);
}

}  // namespace
