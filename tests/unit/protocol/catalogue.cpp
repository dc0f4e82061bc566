// The protocol catalogue against .mount files written for each case into a private
// catalogue folder (a tmpfs over the fixed folder inside the test namespace).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_protocol.h"
#include "velmvfs/velmvfs_server.h"

namespace {

const char* kDir = "/usr/share/gvfs/mounts";

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(velmtest::Isolated());
        ASSERT_EQ(0, mount("tmpfs", kDir, "tmpfs", 0, "mode=0755"));
    }
    void TearDown() override { umount2(kDir, MNT_DETACH); }
    static void Write(const std::string& name, const std::string& text) {
        std::ofstream(std::string(kDir) + "/" + name) << text;
    }
};

TEST_F(Catalogue, ProtocolDescriptionAndDefaults) {
    Write("ftp.mount",
          "[Mount]\nType=ftp\nProtocol=ftp\nName=FTP\nActions=mount,list\nDefaultPort=21\nEnableCurl=true\n");
    Write("bare.mount", "[Mount]\nType=bare\nDefaultPort=x1\n");
    Json::Value info;
    ASSERT_TRUE(VELMVFS::Protocol::GetProtocol("ftp", info));
    EXPECT_EQ("ftp", info["protocol"].asString());
    EXPECT_EQ("FTP", info["name"].asString());
    EXPECT_EQ("mount,list", info["api"].asString());
    EXPECT_EQ("true", info["enable_curl"].asString());
    EXPECT_FALSE(info.isMember("default_port"));

    ASSERT_TRUE(VELMVFS::Protocol::GetProtocol("bare", info));
    EXPECT_EQ("false", info["enable_curl"].asString());
    EXPECT_EQ("", info["name"].asString());

    std::string value = "stale";
    ASSERT_TRUE(VELMVFS::Protocol::GetByKey("ftp", "DefaultPort", value));
    EXPECT_EQ("21", value);
    ASSERT_TRUE(VELMVFS::Protocol::GetByKey("ftp", "NoSuchKey", value));
    EXPECT_EQ("", value);

    // Missing files, null and path-like names are failures with code 3.
    for (const char* bad : {"missing", "../ftp", "a/b"}) {
        VELMVFS::ResetError();
        EXPECT_FALSE(VELMVFS::Protocol::GetProtocol(bad, info)) << bad;
        EXPECT_EQ(VELMVFS::VFS_ERR_FAILED, VELMVFS::GetError()) << bad;
        EXPECT_FALSE(VELMVFS::Protocol::GetByKey(bad, "Name", value)) << bad;
    }
    EXPECT_FALSE(VELMVFS::Protocol::GetProtocol(nullptr, info));
    EXPECT_FALSE(VELMVFS::Protocol::GetByKey("ftp", nullptr, value));
}

TEST_F(Catalogue, ListingIsSortedStablyWithPorts) {
    Json::Value list;
    ASSERT_TRUE(VELMVFS::Protocol::ListProtocol(list));  // an empty folder is an empty list
    EXPECT_TRUE(list.isArray());
    EXPECT_EQ(0u, list.size());

    // Enumeration order is byte order of the file names: a_ftp, b_FTP, c_dav, d_none.
    Write("a_ftp.mount", "[Mount]\nProtocol=p1\nName=ftp\nDefaultPort=21\n");
    Write("b_FTP.mount", "[Mount]\nProtocol=p2\nName=FTP\n");
    Write("c_dav.mount", "[Mount]\nProtocol=p3\nName=Dav\nDefaultPort=abc\n");
    Write("ignored.txt", "[Mount]\nProtocol=px\nName=AAA\n");
    ASSERT_TRUE(VELMVFS::Protocol::ListProtocol(list));
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ("p3", list[0]["protocol"].asString());  // "Dav" before "ftp" regardless of case
    EXPECT_EQ(0u, list[0]["default_port"].asUInt());  // not a number
    EXPECT_EQ("p1", list[1]["protocol"].asString());  // "ftp" and "FTP" keep their order
    EXPECT_EQ(21u, list[1]["default_port"].asUInt());
    EXPECT_EQ("p2", list[2]["protocol"].asString());
    EXPECT_EQ(80u, list[2]["default_port"].asUInt());  // missing: 80
    EXPECT_EQ("false", list[2]["enable_curl"].asString());

    // One file without a "Mount" section fails the whole listing.
    Write("d_broken.mount", "[Other]\nName=x\n");
    VELMVFS::ResetError();
    EXPECT_FALSE(VELMVFS::Protocol::ListProtocol(list));
    EXPECT_EQ(VELMVFS::VFS_ERR_FAILED, VELMVFS::GetError());
    EXPECT_EQ(0u, list.size());
}

TEST_F(Catalogue, HasServerFollowsSavedProfilesOnly) {
    Write("ftp.mount", "[Mount]\nProtocol=ftp\nName=FTP\n");
    Write("sftp.mount", "[Mount]\nProtocol=sftp\nName=SFTP\n");
    Write("sharing.mount", "[Mount]\nProtocol=sharing\nName=Sharing\n");
    const unsigned uid = velmtest::kUser1.uid;

    Json::Value list;
    ASSERT_TRUE(VELMVFS::Protocol::ListProtocolByUID(uid, list));  // no servers.conf yet
    ASSERT_EQ(3u, list.size());
    for (const Json::Value& row : list) {
        EXPECT_EQ(row["protocol"].asString() == "sharing", row["has_server"].asBool()) << row;
    }

    Json::Value rec(Json::objectValue);
    rec["protocol"] = "sftp";
    ASSERT_TRUE(VELMVFS::Server::CfgAppend(uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, "sftp://a@h", rec));
    rec["protocol"] = "ftp";
    ASSERT_TRUE(VELMVFS::Server::CfgAppend(uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, "ftp://a@h", rec));
    ASSERT_TRUE(VELMVFS::Protocol::ListProtocolByUID(uid, list));
    for (const Json::Value& row : list) {
        const std::string p = row["protocol"].asString();
        EXPECT_EQ(p == "sharing" || p == "sftp", row["has_server"].asBool()) << row;
    }
}

}  // namespace
