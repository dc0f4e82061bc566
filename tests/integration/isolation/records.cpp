// A user's own stores are hostile input to root: records that name another scheme, or a
// record keyed as a longer prefix of a real connection's address, never make root's
// transfers read or write local files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "fixtures/ftp_server.h"
#include "fixtures/harness.h"
#include "tests/integration/vfs_cloud/records.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_server.h"
#include "vfs/sleep.h"

using namespace VELMCloud;
using velmtest::kUser1;
using VELMVFS::Server::VFS_CONFIG_MODE_CONNECT;
using VELMVFS::Server::VFS_CONFIG_MODE_PROFILE;
using vfscloudtest::FileServerRecord;

namespace {

constexpr const char* kSecretFile = "/etc/shadow";
constexpr const char* kRootOnly = "/var/tmp/hostile-root-only";

// One hostile set of records: what the user writes into its stores, and the addresses root is
// then asked to download from and upload to.
struct Attack {
    const char* name;
    // Writes the records; gets the real FTP connection's server ID and gives the ID the
    // transfers address.
    std::function<std::string(const std::string& realID)> write;
    const char* downloadRest;
    const char* uploadRest;
};

// A record of the user's that reaches the local file system through libcurl's file scheme.
Json::Value FileSchemeRecord(const FileServerRecord& like, const char* uriPath) {
    Json::Value record = vfscloudtest::RecordJson(kUser1, like);
    record["protocol"] = "file";
    record["hostname"] = "localhost";
    record["port"] = 0u;
    record["uri_path"] = uriPath;
    return record;
}

void Put(const std::string& id, const Json::Value& record, bool profileToo) {
    if (profileToo) {
        VELMVFS::Server::CfgDeleteByID(kUser1.uid, VFS_CONFIG_MODE_PROFILE, id.c_str());
        EXPECT_TRUE(VELMVFS::Server::CfgAppend(kUser1.uid, VFS_CONFIG_MODE_PROFILE, id.c_str(), record)) << id;
    }
    VELMVFS::Server::CfgDeleteByID(kUser1.uid, VFS_CONFIG_MODE_CONNECT, id.c_str());
    EXPECT_TRUE(VELMVFS::Server::CfgAppend(kUser1.uid, VFS_CONFIG_MODE_CONNECT, id.c_str(), record)) << id;
}

}  // namespace

TEST(HostileRecords, NoTransferReadsOrWritesLocalFiles) {
    VELMTEST_ASSERT_ISOLATED();
    velmtest::FtpServer ftp;
    ASSERT_TRUE(ftp.Start());
    ASSERT_EQ(velmtest::Sh(std::string("rm -rf ") + kRootOnly + " && mkdir -m 0700 " + kRootOnly), 0);
    const std::string secret = velmtest::ReadFile(kSecretFile);
    ASSERT_FALSE(secret.empty());

    // The location path counts from the server's "/": the user's home.
    FileServerRecord real{"ftp", ftp.port(), "UTF-8", velmtest::HomeDir(kUser1).substr(1)};
    const Attack attacks[] = {
        {"the live record of the real ID says \"file\"",
         [&](const std::string& id) {
             Put(id, vfscloudtest::RecordJson(kUser1, real), true);
             Put(id, FileSchemeRecord(real, ""), false);
             return id;
         },
         kSecretFile, "/var/tmp/hostile-root-only/planted"},
        {"live and saved record of the real ID say \"file\"",
         [&](const std::string& id) {
             Put(id, FileSchemeRecord(real, ""), true);
             return id;
         },
         kSecretFile, "/var/tmp/hostile-root-only/planted"},
        {"a record keyed as the real ID followed by /x",
         [&](const std::string& id) {
             Put(id, vfscloudtest::RecordJson(kUser1, real), true);
             Put(id + "/x", FileSchemeRecord(real, ""), false);
             return id;
         },
         "/x/etc/shadow", "/x/var/tmp/hostile-root-only/planted"},
        {"a server ID of the file scheme",
         [&](const std::string&) {
             const std::string id = "file://" + std::string(kUser1.name) + "@localhost";
             Put(id, FileSchemeRecord(real, ""), true);
             return id;
         },
         kSecretFile, "/var/tmp/hostile-root-only/planted"},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        const std::string realID = vfscloudtest::ServerID(kUser1, real);
        const std::string id = a.write(realID);
        unlink("/var/tmp/hostile-root-only/planted");
        const int rc = velmtest::RunInChild([&] {
            setenv("VELMVFS_UID", std::to_string(kUser1.uid).c_str(), 1);
            VELMVFS::Utils::SetSleepScaleForTest(0);
            const std::string target = velmtest::ScratchDir() + "/hostile-download";
            unlink(target.c_str());
            const int out = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::unique_ptr<Cloud> down(
                Utils::CreateCloudByURI(kUser1.uid, id + a.downloadRest, VFS_CONFIG_MODE_PROFILE));
            if (down) {
                EXPECT_FALSE(Cloud::DownloadFile(down.get(), id + a.downloadRest, out,
                                                 static_cast<long long>(secret.size()), nullptr, nullptr, nullptr));
            }
            close(out);
            EXPECT_EQ(velmtest::ReadFile(target).find(secret.substr(0, 16)), std::string::npos);

            const std::string source = velmtest::ScratchDir() + "/hostile-upload";
            EXPECT_TRUE(velmtest::WriteFile(source, "planted by a record"));
            const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
            std::unique_ptr<Cloud> up(Utils::CreateCloudByURI(kUser1.uid, id + a.uploadRest, VFS_CONFIG_MODE_PROFILE));
            if (up) {
                EXPECT_FALSE(Cloud::UploadFile(up.get(), id + a.uploadRest, in, 19, nullptr, nullptr, nullptr));
            }
            close(in);
            return 0;
        });
        EXPECT_EQ(rc, 0);
        struct stat st;
        EXPECT_NE(lstat("/var/tmp/hostile-root-only/planted", &st), 0);
        EXPECT_NE(lstat((velmtest::HomeDir(kUser1) + "/planted").c_str(), &st), 0);
    }

    // The user's legitimate connection still transfers.
    Put(vfscloudtest::ServerID(kUser1, real), vfscloudtest::RecordJson(kUser1, real), true);
    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, velmtest::HomeDir(kUser1) + "/fine.txt", "fine"));
    const int rc = velmtest::RunInChild([&] {
        setenv("VELMVFS_UID", std::to_string(kUser1.uid).c_str(), 1);
        const std::string id = vfscloudtest::ServerID(kUser1, real);
        std::unique_ptr<Cloud> cloud(Utils::CreateCloudByURI(kUser1.uid, id + "/fine.txt", VFS_CONFIG_MODE_PROFILE));
        if (!cloud) {
            return 1;
        }
        const std::string target = velmtest::ScratchDir() + "/fine-download";
        const int out = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_TRUE(Cloud::DownloadFile(cloud.get(), id + "/fine.txt", out, 4, nullptr, nullptr, nullptr));
        close(out);
        EXPECT_EQ(velmtest::ReadFile(target), "fine");
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
