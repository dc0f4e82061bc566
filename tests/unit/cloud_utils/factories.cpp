// Cloud kinds by scheme, the factory from a profile, and the quote escapers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_vfs_cloud.h"

using namespace VELMCloud;

TEST(CloudType, BySchemePrefix) {
    const struct {
        const char* uri;
        _tag_cloud_type kind;
    } cases[] = {
        {"google://me@mail.com", CLOUD_TYPE_GDRIVE},
        {"googledrive://x", CLOUD_TYPE_GDRIVE},
        {"dropbox://me@mail.com/Photos/a.jpg", CLOUD_TYPE_DROPBOX},
        {"onedrive://me@mail.com", CLOUD_TYPE_ONEDRIVE},
        {"onedrivebiz://me", CLOUD_TYPE_ONEDRIVE},
        {"onedr://me", CLOUD_TYPE_ONEDRIVE_OTHER},
        {"onedrx://me", CLOUD_TYPE_ONEDRIVE_OTHER},
        {"box://login", CLOUD_TYPE_BOX},
        {"boxes://login", CLOUD_TYPE_BOX},
        {"hubic://a", CLOUD_TYPE_HUBIC},
        {"awss3://bucket", CLOUD_TYPE_AWSS3},
        // Shorter than the word, or in capitals: a file server.
        {"goog://x", CLOUD_TYPE_VFS},
        {"bo://x", CLOUD_TYPE_VFS},
        {"Google://x", CLOUD_TYPE_VFS},
        {"DROPBOX://x", CLOUD_TYPE_VFS},
        {"ftp://127.0.0.1:2121", CLOUD_TYPE_VFS},
        {"ftps://u@h", CLOUD_TYPE_VFS},
        {"sftp://u@h:22/x", CLOUD_TYPE_VFS},
        {"dav://h", CLOUD_TYPE_VFS},
        {"davs://h", CLOUD_TYPE_VFS},
        {"sharing://me@mail.com", CLOUD_TYPE_VFS},
        {"://nothing", CLOUD_TYPE_VFS},
        // The first "://" decides, not a later one.
        {"ftp://h/google://x", CLOUD_TYPE_VFS},
        {"no-scheme", CLOUD_TYPE_NONE},
        {"box:/single", CLOUD_TYPE_NONE},
        {"", CLOUD_TYPE_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::GetCloudTypeFromURI(c.uri), c.kind) << c.uri;
    }
}

TEST(CloudFactory, ByConfig) {
    VELMTEST_ASSERT_ISOLATED();
    Json::Value profile(Json::objectValue);
    profile["server_id"] = "x://y";
    profile["access_token"] = "token";
    const struct {
        _tag_cloud_type kind;
        bool built;
    } cases[] = {
        {CLOUD_TYPE_VFS, true},     {CLOUD_TYPE_GDRIVE, true},
        {CLOUD_TYPE_DROPBOX, true}, {CLOUD_TYPE_ONEDRIVE, true},
        {CLOUD_TYPE_BOX, true},     {CLOUD_TYPE_ONEDRIVE_OTHER, false},
        {CLOUD_TYPE_HUBIC, false},  {CLOUD_TYPE_AWSS3, false},
        {CLOUD_TYPE_NONE, false},   {static_cast<_tag_cloud_type>(9), false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Cloud> cloud(Utils::CreateCloudByConfig(c.kind, 2001, profile));
        ASSERT_EQ(cloud != nullptr, c.built) << c.kind;
        if (cloud) {
            EXPECT_EQ(cloud->GetCloudType(), c.kind);
            EXPECT_EQ(cloud->GetServerID(), "x://y");
            EXPECT_EQ(cloud->GetUID(), 2001u);
        }
    }
    // Only unknown kinds are logged; the kinds without a client stay silent.
    EXPECT_TRUE(velmtest::WaitForSyslog("Unknown cloud type, uri: 0", 2000));
    EXPECT_TRUE(velmtest::WaitForSyslog("Unknown cloud type, uri: 9", 2000));
    EXPECT_TRUE(velmtest::SyslogGrep("Unknown cloud type, uri: 5").empty());
    EXPECT_TRUE(velmtest::SyslogGrep("Unknown cloud type, uri: 7").empty());
}

TEST(CloudFactory, FileServerClientFromProfile) {
    VELMTEST_ASSERT_ISOLATED();
    Json::Value full(Json::objectValue);
    full["server_id"] = "ftp://u@h:2121";
    full["account"] = "u";
    full["password"] = "pw";
    full["codepage"] = "UTF-8";
    full["protocol"] = "ftp";
    VFSCloud a(2001, full);
    EXPECT_EQ(a.GetServerID(), "ftp://u@h:2121");
    EXPECT_EQ(a.GetAccount(), "u");
    EXPECT_EQ(a.GetCodePage(), "UTF-8");
    EXPECT_EQ(a.GetProtocol(), "ftp");
    EXPECT_EQ(a.GetCloudType(), CLOUD_TYPE_VFS);

    // Missing or non-text keys read as empty; no server ID gives "test".
    Json::Value sparse(Json::objectValue);
    sparse["account"] = Json::Value(Json::objectValue);
    VFSCloud b(2001, sparse);
    EXPECT_EQ(b.GetServerID(), "test");
    EXPECT_EQ(b.GetAccount(), "");
    EXPECT_EQ(b.GetProtocol(), "");
    VFSCloud c;
    EXPECT_EQ(c.GetServerID(), "");
    EXPECT_EQ(c.GetUID(), 0xFFFFFFFFu);
}

TEST(CloudFactory, SpecialWebdavServer) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string d = VELMCLOUD_SPECIAL_WEBDAV_DOMAIN;
    const struct {
        std::string id;
        bool special;
    } cases[] = {
        {"davs://me@mail.com@webdav." + d + ".com:443", true},
        {"dav://u@w_1." + d + ".com:80", true},
        {"davs://me@webdav." + d + ".com", false},        // no port
        {"davs://me@webdav." + d + ".com:443/x", false},  // something after the port
        {"davs://webdav." + d + ".com:443", false},       // no user part
        {"davs://me@a.b." + d + ".com:443", false},       // two labels before the name
        {"ftp://me@webdav." + d + ".com:21", false},      // not WebDAV
        {"DAVS://me@webdav." + d + ".com:443", false},    // scheme is case-sensitive
        {"davs://me@webdav." + d + ".org:443", false},
        {"davs://me@webdav.other.com:443", false},
    };
    for (const auto& c : cases) {
        Json::Value profile(Json::objectValue);
        profile["server_id"] = c.id;
        VFSCloud cloud(2001, profile);
        EXPECT_EQ(cloud.IsSpecialWebdavServer(), c.special) << c.id;
    }
}

TEST(CloudFactory, RefusedOperationsKeepTheRecord) {
    VELMTEST_ASSERT_ISOLATED();
    VFSCloud cloud(2001, Json::Value(Json::objectValue));
    cloud.SetError(VELMVFS::VFS_ERR_TIMEOUT, "before");
    Json::Value out;
    Json::Value none(Json::objectValue);
    const struct {
        const char* line;
        bool result;
    } cases[] = {
        {"VFSCloud not implement get account info", cloud.GetAccountInfo(none, out)},
        {"VFSCloud not implement get file info", cloud.GetFileInfo("a", none, out)},
        {"VFSCloud not implement list operation", cloud.ListFolder("a", none, out)},
        {"VFSCloud not implement create folder operation", cloud.CreateFolder("a", "b", none)},
        {"VFSCloud not implement delete operation", cloud.Delete("a")},
        {"VFSCloud not implement rename operation", cloud.Rename("a", "b")},
        {"VFSCloud not implement copy operation", cloud.Copy("a", "b")},
        {"VFSCloud not implement move operation", cloud.Move("a", "b")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.result) << c.line;
        EXPECT_TRUE(velmtest::WaitForSyslog(c.line, 2000)) << c.line;
    }
    EXPECT_EQ(cloud.GetErrorCode(), VELMVFS::VFS_ERR_TIMEOUT);
    EXPECT_EQ(cloud.GetError()["msg"].asString(), "before");
    // Null transfer bindings fail without touching the record either.
    Json::Value params(Json::objectValue);
    EXPECT_FALSE(cloud.DownloadProcess(nullptr, params));
    EXPECT_FALSE(cloud.UploadProcess(nullptr, params));
    EXPECT_EQ(cloud.GetErrorCode(), VELMVFS::VFS_ERR_TIMEOUT);
}

TEST(Escape, Quotes) {
    const struct {
        const char* in;
        const char* single;
        const char* dbl;
    } cases[] = {
        {"it's", "it\\'s", "it's"},
        {"", "", ""},
        {"a\"b\\c", "a\"b\\c", "a\\\"b\\c"},
        {"''", "\\'\\'", "''"},
        {"\\'", "\\\\'", "\\'"},
        {"plain", "plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::EscapeSingleQuote(c.in), c.single) << c.in;
        EXPECT_EQ(Utils::EscapeDoubleQuote(c.in), c.dbl) << c.in;
    }
}
