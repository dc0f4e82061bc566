// A transfer lands in the folder that the mount of the same connection shows: a live
// connection is made through Add (so the mount decides the folder), a file is uploaded
// through the transfer client and read back through the FUSE folder, on every file-server
// protocol. The FTP servers do not chroot their users, so "/" on the server is not the
// login folder: a path read from the login folder lands elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/mount/common.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_vfs_cloud.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_ops.h"

using namespace VELMVFS;
using namespace VELMVFS::Server;
using namespace mounttest;

namespace {

const unsigned kUid = kUser1.uid;

struct Case {
    const char* name;
    std::unique_ptr<Peer> peer;
    // The location path of the connection, and where the server keeps that folder.
    std::string uriPath;
    std::string serverFolder;
    // Where a path read from the login folder would put it ("" when no such place).
    std::string misplaced;
};

std::unique_ptr<Peer> Ftp(velmtest::FtpMode mode, bool chroot = false) {
    velmtest::FtpOptions o;
    o.mode = mode;
    o.chroot = chroot;
    return std::unique_ptr<Peer>(new FtpPeer(o));
}

// A folder below the test user's home, the user's own all the way down.
bool MakeUserFolder(const std::string& path) {
    return velmtest::Sh("mkdir -p " + velmtest::ShellQuote(path) + " && chown -R velmuser1:users " +
                        velmtest::ShellQuote(velmtest::HomeDir(kUser1))) == 0;
}

bool Upload(VELMCloud::Cloud* cloud, const std::string& sharePath, const std::string& content) {
    const std::string local = velmtest::ScratchDir() + "/mounted-upload";
    if (!velmtest::WriteFile(local, content)) return false;
    const int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = VELMCloud::Cloud::UploadFile(cloud, sharePath, fd, static_cast<long long>(content.size()), nullptr,
                                                 nullptr, nullptr);
    close(fd);
    return ok;
}

}  // namespace

TEST(TransfersInTheMountedFolder, UploadShowsInTheMount) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::Sh("rm -rf /usr/velm/etc/velmvfs/2001 /var/tmp/velmvfs/2001");
    const std::string home = velmtest::HomeDir(kUser1);
    const std::string inHome = home.substr(1) + "/srv/files";
    std::vector<Case> cases;
    cases.push_back({"ftp", Ftp(velmtest::FtpMode::Plain), inHome, home + "/srv/files", home + "/" + inHome});
    cases.push_back(
        {"ftps (explicit TLS)", Ftp(velmtest::FtpMode::ExplicitTls), inHome, home + "/srv/files", home + "/" + inHome});
    cases.push_back({"ftpis (implicit TLS)", Ftp(velmtest::FtpMode::ImplicitTls), inHome, home + "/srv/files",
                     home + "/" + inHome});
    // Chrooted into the home, "/" is the home on both sides.
    cases.push_back({"ftp, chrooted", Ftp(velmtest::FtpMode::Plain, true), "srv/files", home + "/srv/files", ""});
    cases.push_back({"sftp", std::unique_ptr<Peer>(new SftpPeer()), inHome, home + "/srv/files", ""});
    cases.push_back({"dav", std::unique_ptr<Peer>(new DavPeer(false)), "srv/files", "", ""});
    cases.push_back({"davs", std::unique_ptr<Peer>(new DavPeer(true)), "srv/files", "", ""});
    // The transfer client trusts SFTP host keys from the user's known_hosts only.
    const std::string etc = "/usr/velm/etc/velmvfs/" + std::to_string(kUid);
    ASSERT_EQ(velmtest::Sh("mkdir -p " + etc + "/sftp && chown 2001:100 " + etc + "/sftp"), 0);
    std::string knownHosts;
    for (Case& c : cases) {
        ASSERT_TRUE(c.peer->Start()) << c.name;
        if (auto* sftp = dynamic_cast<SftpPeer*>(c.peer.get())) {
            knownHosts += "[127.0.0.1]:" + std::to_string(sftp->port()) + " " + sftp->server().HostPublicKey() + "\n";
        }
        if (!c.serverFolder.empty()) {
            ASSERT_TRUE(MakeUserFolder(c.serverFolder)) << c.name;
        } else {
            ASSERT_TRUE(c.peer->Place("srv/files/.keep", "")) << c.name;
        }
        // The folder a login-relative path would reach exists too, so a misplaced upload
        // would report success.
        if (!c.misplaced.empty()) {
            ASSERT_TRUE(MakeUserFolder(c.misplaced)) << c.name;
        }
    }

    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, etc + "/sftp/known_hosts", knownHosts, 0600));

    int rc = velmtest::RunInChild([&] {
        EXPECT_TRUE(StartSession());
        int seed = 0;
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            Json::Value profile = UserProfile(c.peer->scheme(), "127.0.0.1", c.peer->port(), c.uriPath);
            std::string id;
            Json::Value out;
            if (!Add(kUid, VFS_CONFIG_MODE_CONNECT, id, profile, false, out)) {
                ADD_FAILURE() << "Add, code " << GetError();
                continue;
            }
            const std::string folder = out["path"].asString();
            const std::string name = "up " + std::to_string(++seed) + ".txt";
            const std::string content = std::string("uploaded to ") + c.name + "\n";
            std::unique_ptr<VELMCloud::Cloud> cloud(
                VELMCloud::Utils::CreateCloudByServerID(kUid, id, VFS_CONFIG_MODE_CONNECT));
            EXPECT_TRUE(cloud != nullptr);
            if (cloud) {
                EXPECT_TRUE(Upload(cloud.get(), id + "/" + name, content)) << VJson::toString(cloud->GetError());
            }
            // Read back through the mount (the FUSE folder may cache the listing a moment).
            EXPECT_TRUE(WaitUntil([&] { return velmtest::ReadFile(folder + "/" + name) == content; }, 5000))
                << folder << "/" << name;
            if (!c.misplaced.empty()) {
                EXPECT_NE(access((c.misplaced + "/" + name).c_str(), F_OK), 0) << "landed in " << c.misplaced;
            }
            EXPECT_TRUE(Delete(kUid, VFS_CONFIG_MODE_CONNECT, id.c_str()));
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
