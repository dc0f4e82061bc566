// The whole road of a file-server connection against real servers on loopback, as the test
// user: saved profile, live connection by ID, disconnect, connect, a new host name, delete
// in both modes; an anonymous FTP login; a user taken off remote storage while connected.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "integration/mount/common.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_list.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "velmvfs/velmvfs_server_util.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;
using namespace mounttest;

namespace {

const unsigned kUid = kUser1.uid;
const std::string kEtc = "/usr/velm/etc/velmvfs/2001";

Json::Value Servers(VFS_CONFIG_MODE mode) {
    Json::Value conf;
    CfgAccess(kUid, mode, VFS_CONFIG_ACTION_READ, conf);
    return conf["servers"];
}

std::string LivePath(const std::string& id) {
    Json::Value r = Servers(VFS_CONFIG_MODE_CONNECT)[id];
    return r.isObject() && r["path"].isString() ? r["path"].asString() : std::string();
}

bool Lists(const std::string& folder, const std::string& name) {
    // After a new mount of the same location the FUSE folder answers EIO for a moment.
    return WaitUntil(
        [&] {
            auto names = ListDir(folder);
            return std::find(names.begin(), names.end(), name) != names.end();
        },
        5000);
}

// The listing's connect_status of a live connection (-1 when it is not listed).
int ListedStatus(const std::string& id) {
    Json::Value out;
    if (!List(kUid, VFS_CONFIG_MODE_CONNECT, nullptr, "alias", true, 0, 0, out)) return -1;
    for (const Json::Value& row : out["connections"]) {
        if (row["id"].asString() == id) return row["connect_status"].asInt();
    }
    return -1;
}

bool Gone(const std::string& path) {
    return WaitUntil([&] { return access(path.c_str(), F_OK) != 0; }, 5000);
}

std::string StaleKey() {
    const std::string keyFile = velmtest::ScratchDir() + "/cycle_key";
    std::string key;
    velmtest::Sh("test -f " + keyFile + " || ssh-keygen -q -t ed25519 -N '' -f " + keyFile);
    velmtest::Sh("cut -d' ' -f1,2 " + keyFile + ".pub", &key);
    while (!key.empty() && key.back() == '\n')
        key.pop_back();
    return key;
}

struct Road {
    const char* name;
    std::function<std::unique_ptr<Peer>()> make;
};

class ProfileRoad : public ::testing::TestWithParam<Road> {};

TEST_P(ProfileRoad, AddDisconnectConnectRekeyDelete) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh("rm -rf " + kEtc + " /var/tmp/velmvfs/2001");
    std::unique_ptr<Peer> peer = GetParam().make();
    ASSERT_TRUE(peer->Start());
    const std::string probe = std::string("probe-") + GetParam().name + ".txt";
    ASSERT_TRUE(peer->Place(probe, "on the server\n"));
    const std::string port = std::to_string(peer->port());
    const bool sftp = peer->scheme() == "sftp", davs = peer->scheme() == "davs";
    // Host keys that an earlier ssh run filed for this server under both names.
    const std::string knownHosts = kEtc + "/sftp/known_hosts";
    if (sftp) {
        const std::string key = StaleKey();
        ASSERT_EQ(velmtest::Sh("mkdir -p " + kEtc + "/sftp && chown 2001:100 " + kEtc + "/sftp"), 0);
        ASSERT_TRUE(velmtest::WriteUserFile(kUser1, knownHosts,
                                            "[localhost]:" + port + " " + key + "\nother.example " + key + "\n", 0600));
    }

    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        // A saved profile keeps no location path of its own (it carries its live
        // connection's): the connection made from it mounts the server's top folder.
        Json::Value profile = UserProfile(peer->scheme(), "127.0.0.1", peer->port(), peer->MountPath());
        profile["alias"] = std::string("road ") + GetParam().name;

        // 1. A saved profile, its password enciphered.
        std::string id;
        Json::Value out;
        EXPECT_TRUE(Add(kUid, VFS_CONFIG_MODE_PROFILE, id, profile, false, out)) << "code " << GetError();
        EXPECT_EQ(id, peer->scheme() + "://" + kUser1.name + "@127.0.0.1:" + port);
        EXPECT_EQ(velmtest::ReadFile(kEtc + "/servers.conf").find(kUser1.password), std::string::npos);
        EXPECT_TRUE(Servers(VFS_CONFIG_MODE_PROFILE).isMember(id));

        // 2. Live by ID: mounted, recorded with its folder, the server's file listed.
        std::string liveID = id;
        EXPECT_TRUE(Add(kUid, VFS_CONFIG_MODE_CONNECT, liveID, Json::Value(), false, out)) << "code " << GetError();
        EXPECT_EQ(liveID, id);
        const std::string folder = LivePath(id);
        EXPECT_FALSE(folder.empty());
        if (folder.empty()) return 1;
        EXPECT_EQ(Servers(VFS_CONFIG_MODE_CONNECT)[id]["uri_path"].asString(), "");
        const std::string rel = peer->LocalRel(probe);
        const std::string sub = rel.substr(0, rel.rfind('/'));
        EXPECT_EQ(velmtest::ReadFile("/var/tmp/velmvfs/2001/connect.conf").find(kUser1.password), std::string::npos);
        EXPECT_TRUE(Lists(folder + sub, probe)) << folder;
        Json::Value got;
        EXPECT_TRUE(Get(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str(), true, false, got));
        EXPECT_EQ(got["password"].asString(), kUser1.password);

        // 3. Disconnect: unmounted, both records kept; the listing says so at once.
        EXPECT_EQ(ListedStatus(id), 1);
        EXPECT_TRUE(Disconnect(kUid, id.c_str())) << "code " << GetError();
        EXPECT_EQ(ListedStatus(id), 0);
        EXPECT_TRUE(Gone(folder)) << folder;
        EXPECT_TRUE(Servers(VFS_CONFIG_MODE_CONNECT).isMember(id));
        EXPECT_TRUE(Servers(VFS_CONFIG_MODE_PROFILE).isMember(id));

        // 4. Connect again.
        EXPECT_TRUE(Connect(kUid, id.c_str(), false)) << "code " << GetError();
        EXPECT_TRUE(Lists(folder + sub, probe)) << folder;

        // 5. A new host name: unmounted, mounted under the new name, the record re-keyed.
        Json::Value changes(Json::objectValue);
        changes["hostname"] = "localhost";
        std::string newID = id;
        EXPECT_TRUE(Set(kUid, VFS_CONFIG_MODE_CONNECT, newID, changes, false)) << "code " << GetError();
        EXPECT_EQ(newID, peer->scheme() + "://" + kUser1.name + "@localhost:" + port);
        EXPECT_FALSE(Servers(VFS_CONFIG_MODE_CONNECT).isMember(id));
        const std::string moved = LivePath(newID);
        EXPECT_FALSE(moved.empty());
        EXPECT_NE(moved, folder);
        EXPECT_TRUE(Gone(folder)) << folder;
        EXPECT_TRUE(Lists(moved + sub, probe)) << moved;
        if (davs) {
            EXPECT_EQ(access((kEtc + "/ssl/localhost:" + port).c_str(), F_OK), 0) << "the mount trusted the host";
        }

        // 6. Delete the live connection: unmounted, record gone, host key and pin gone.
        EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_CONNECT, newID.c_str()));
        EXPECT_TRUE(Gone(moved)) << moved;
        EXPECT_FALSE(Servers(VFS_CONFIG_MODE_CONNECT).isMember(newID));
        if (sftp) {
            const std::string left = velmtest::ReadFile(knownHosts);
            EXPECT_EQ(left.find("[localhost]:" + port), std::string::npos) << left;
            EXPECT_NE(left.find("other.example"), std::string::npos) << left;
        }
        if (davs) {
            struct stat st;
            EXPECT_NE(lstat((kEtc + "/ssl/localhost:" + port).c_str(), &st), 0);
        }

        // 7. Delete the saved profile.
        EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_PROFILE, id.c_str()));
        EXPECT_FALSE(Servers(VFS_CONFIG_MODE_PROFILE).isMember(id));
        EXPECT_TRUE(FindFuseFolder(kUid, peer->fuseType(), peer->port()).empty());
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ProfileRoad,
                         ::testing::Values(Road{"sftp",
                                                [] {
                                                    return std::unique_ptr<Peer>(new SftpPeer());
                                                }},
                                           Road{"ftp",
                                                [] {
                                                    return std::unique_ptr<Peer>(new FtpPeer(velmtest::FtpOptions()));
                                                }},
                                           Road{"dav",
                                                [] {
                                                    return std::unique_ptr<Peer>(new DavPeer(false));
                                                }},
                                           Road{"davs",
                                                [] {
                                                    return std::unique_ptr<Peer>(new DavPeer(true));
                                                }}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

TEST(ProfileRoadFtp, AnonymousProfileMounts) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh("rm -rf " + kEtc + " /var/tmp/velmvfs/2001");
    velmtest::FtpServer server(velmtest::FtpMode::Plain, true);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(velmtest::WriteFile(server.anonRoot() + "/public.txt", "for everyone\n"));
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        Json::Value profile = UserProfile("ftp", "127.0.0.1", server.port());
        profile["account"] = "";
        profile["password"] = "";
        std::string id;
        Json::Value out;
        EXPECT_TRUE(Add(kUid, VFS_CONFIG_MODE_CONNECT, id, profile, false, out)) << "code " << GetError();
        EXPECT_EQ(out["account"].asString(), "anonymous");
        // The record stands under the ID that its own profile forms.
        EXPECT_EQ(id, "ftp://anonymous@127.0.0.1:" + std::to_string(server.port()));
        const std::string folder = LivePath(id);
        EXPECT_FALSE(folder.empty());
        EXPECT_TRUE(Lists(folder, "public.txt")) << folder;
        const std::string portKey = "port=" + std::to_string(server.port());
        auto mine = FuseFolders(kUid);
        EXPECT_EQ(std::count_if(mine.begin(), mine.end(),
                                [&](const std::string& n) { return n.find(portKey) != std::string::npos; }),
                  1)
            << "one mount for one connection";
        EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str()));
        EXPECT_TRUE(Gone(folder));
        // Nothing else of this server stays mounted.
        EXPECT_TRUE(WaitUntil([&] { return FindFuseFolder(kUid, "ftp", server.port()).empty(); }, 5000));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ProfileRoadFtp, DeleteUserTakesDownTheLiveConnection) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh("rm -rf " + kEtc + " /var/tmp/velmvfs/2001");
    FtpPeer peer{velmtest::FtpOptions()};
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(peer.Place("user.txt", "x\n"));
    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        Json::Value profile = UserProfile("ftp", "127.0.0.1", peer.port(), peer.MountPath());
        std::string id;
        Json::Value out;
        EXPECT_TRUE(Add(kUid, VFS_CONFIG_MODE_PROFILE, id, profile, false, out)) << "code " << GetError();
        EXPECT_TRUE(Add(kUid, VFS_CONFIG_MODE_CONNECT, id, profile, false, out)) << "code " << GetError();
        const std::string folder = LivePath(id);
        EXPECT_TRUE(Lists(folder, "user.txt")) << folder;
        Json::Value uids(Json::arrayValue);
        uids.append(kUid);
        EXPECT_TRUE(DeleteUser(uids, false, false));
        EXPECT_TRUE(Gone(folder)) << folder;
        EXPECT_NE(access("/var/tmp/velmvfs/2001", F_OK), 0);
        EXPECT_TRUE(Servers(VFS_CONFIG_MODE_PROFILE).isMember(id)) << "saved profiles kept";
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
