// The file-server transfer client end to end: a live record in the test user's connect.conf,
// the client from the factory, uploads, downloads and byte-range reads through the transfer
// engine against real vsftpd (plain, explicit and implicit TLS), sshd and apache2 WebDAV
// (http and https).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/dav_server.h"
#include "fixtures/ftp_server.h"
#include "fixtures/harness.h"
#include "fixtures/ssh_server.h"
#include "tests/integration/vfs_cloud/records.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_vfs_cloud.h"
#include "velm/json.h"
#include "vfs/sleep.h"

using namespace VELMCloud;
using velmtest::kUser1;
using vfscloudtest::FileServerRecord;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// The client of a connection from its saved profile. (In live-connection mode the profile
// read looks the mounted folder up through GIO; these connections are recorded, not mounted.)
// The transfers themselves take the address from the live record.
std::unique_ptr<Cloud> ClientOf(const std::string& id) {
    std::unique_ptr<Cloud> cloud(
        Utils::CreateCloudByServerID(kUser1.uid, id, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE));
    EXPECT_TRUE(cloud != nullptr) << id;
    return cloud;
}

// The record in both stores, as a connected saved profile has it.
std::string AddConnection(const FileServerRecord& r) {
    vfscloudtest::AddRecord(kUser1, r, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE);
    return vfscloudtest::AddRecord(kUser1, r, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT);
}

bool UploadFrom(Cloud* cloud, const std::string& sharePath, const std::string& content) {
    const std::string local = velmtest::ScratchDir() + "/upload-source";
    EXPECT_TRUE(velmtest::WriteFile(local, content));
    const int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool ok =
        Cloud::UploadFile(cloud, sharePath, fd, static_cast<long long>(content.size()), nullptr, nullptr, nullptr);
    close(fd);
    return ok;
}

bool DownloadTo(Cloud* cloud, const std::string& sharePath, long long size, std::string& content) {
    const std::string local = velmtest::ScratchDir() + "/download-target";
    unlink(local.c_str());
    const int fd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const bool ok = Cloud::DownloadFile(cloud, sharePath, fd, size, nullptr, nullptr, nullptr);
    close(fd);
    content = velmtest::ReadFile(local);
    return ok;
}

// Runs fn in a child in which root acts for velmuser1.
int AsActor(std::function<int()> fn) {
    return velmtest::RunInChild([&] {
        setenv("VELMVFS_UID", std::to_string(kUser1.uid).c_str(), 1);
        VELMVFS::Utils::SetSleepScaleForTest(0);
        return fn();
    });
}

// A home for root holding a new RSA key of root's (.ssh/id_rsa, where libcurl looks for one),
// the key authorized for velmuser1, whose home is home; "" when it cannot be made.
std::string RootKeyAuthorizedFor(const std::string& home, const std::string& prefix) {
    const std::string rootHome = velmtest::MakeFixtureDir(prefix);
    const int made =
        velmtest::Sh("mkdir -m 0700 " + velmtest::ShellQuote(rootHome + "/.ssh") +
                     " && ssh-keygen -q -t rsa -b 2048 -N '' -f " + velmtest::ShellQuote(rootHome + "/.ssh/id_rsa"));
    const int given = made != 0
                          ? made
                          : velmtest::Sh("mkdir -p " + velmtest::ShellQuote(home + "/.ssh") + " && cp " +
                                         velmtest::ShellQuote(rootHome + "/.ssh/id_rsa.pub") + " " +
                                         velmtest::ShellQuote(home + "/.ssh/authorized_keys") + " && chown -R " +
                                         std::to_string(kUser1.uid) + ":100 " + velmtest::ShellQuote(home + "/.ssh"));
    return given == 0 ? rootHome : std::string();
}

class VFSCloudTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        VELMVFS::Utils::SetSleepScaleForTest(0);
    }
};

// One kind of server: its record and where an uploaded name lands.
struct ServerCase {
    const char* name;
    FileServerRecord record;
    std::function<std::string(const std::string&)> storedPath;
    std::function<bool(const std::string&, const std::string&)> put;
};

}  // namespace

TEST_F(VFSCloudTransfers, UploadDownloadAndRangeOnEveryServerKind) {
    velmtest::FtpServer ftp(velmtest::FtpMode::Plain);
    velmtest::FtpServer ftpes(velmtest::FtpMode::ExplicitTls);
    velmtest::FtpServer ftpis(velmtest::FtpMode::ImplicitTls);
    velmtest::SshServer ssh;
    velmtest::DavServer dav;
    velmtest::DavOptions tls;
    tls.https = true;
    velmtest::DavServer davs(tls);
    ASSERT_TRUE(ftp.Start());
    ASSERT_TRUE(ftpes.Start());
    ASSERT_TRUE(ftpis.Start());
    ASSERT_TRUE(ssh.Start());
    ASSERT_TRUE(dav.Start());
    ASSERT_TRUE(davs.Start());

    const std::string home = velmtest::HomeDir(kUser1);
    // SFTP host keys come from the user's known_hosts only.
    const std::string sftpDir = "/usr/velm/etc/velmvfs/" + std::to_string(kUser1.uid) + "/sftp";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + velmtest::ShellQuote(sftpDir)), 0);
    ASSERT_TRUE(velmtest::WriteFile(sftpDir + "/known_hosts",
                                    "[127.0.0.1]:" + std::to_string(ssh.port()) + " " + ssh.HostPublicKey() + "\n",
                                    0600));
    // A sub-folder of the home with a name that needs escaping.
    const std::string sub = "in box \xC3\xBC";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + velmtest::ShellQuote(home + "/" + sub) + " && chown " +
                           std::to_string(kUser1.uid) + ":100 " + velmtest::ShellQuote(home + "/" + sub)),
              0);
    ASSERT_TRUE(dav.AddFolder(sub));
    ASSERT_TRUE(davs.AddFolder(sub));

    auto inHome = [&](const std::string& rel) {
        return home + "/" + rel;
    };
    auto userPut = [&](const std::string& rel, const std::string& c) {
        return velmtest::WriteUserFile(kUser1, home + "/" + rel, c);
    };
    std::vector<ServerCase> cases = {
        // The location path counts from the server's "/", as the mount shows it.
        {"ftp", {"ftp", ftp.port(), "UTF-8", home.substr(1)}, inHome, userPut},
        {"ftps (explicit)", {"ftps", ftpes.port(), "UTF-8", home.substr(1)}, inHome, userPut},
        {"ftpis (implicit)", {"ftpis", ftpis.port(), "UTF-8", home.substr(1)}, inHome, userPut},
        {"sftp", {"sftp", ssh.port(), "UTF-8", home.substr(1)}, inHome, userPut},
        {"dav",
         {"dav", dav.port()},
         [&](const std::string& rel) { return dav.root() + "/" + rel; },
         [&](const std::string& rel, const std::string& c) {
             return dav.AddFile(rel, c);
         }},
        {"davs",
         {"davs", davs.port()},
         [&](const std::string& rel) { return davs.root() + "/" + rel; },
         [&](const std::string& rel, const std::string& c) {
             return davs.AddFile(rel, c);
         }},
    };

    unsigned seed = 1;
    for (ServerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = AddConnection(c.record);
        const std::string uploaded = RandomBytes(300000 + seed, seed);
        const std::string served = RandomBytes(200000, seed + 100);
        const std::string upName = sub + "/up load-" + std::to_string(seed) + ".bin";
        const std::string downName = sub + "/down #" + std::to_string(seed) + ".bin";
        ASSERT_TRUE(c.put(downName, served));
        ++seed;

        const int rc = AsActor([&] {
            // Upload through the engine: the bytes land exactly.
            std::unique_ptr<Cloud> up = ClientOf(id);
            EXPECT_TRUE(up != nullptr);
            if (!up) {
                return 1;
            }
            EXPECT_EQ(up->GetCloudType(), CLOUD_TYPE_VFS);
            EXPECT_TRUE(UploadFrom(up.get(), id + "/" + upName, uploaded)) << VJson::toString(up->GetError());
            EXPECT_TRUE(velmtest::ReadFile(c.storedPath(upName)) == uploaded);

            // Download of the whole file.
            std::unique_ptr<Cloud> down = ClientOf(id);
            if (!down) {
                return 1;
            }
            std::string got;
            EXPECT_TRUE(DownloadTo(down.get(), id + "/" + downName, static_cast<long long>(served.size()), got))
                << VJson::toString(down->GetError());
            EXPECT_TRUE(got == served) << got.size();

            // A byte range into a buffer: exactly the bytes asked for.
            std::unique_ptr<Cloud> reader = ClientOf(id);
            if (!reader) {
                return 1;
            }
            Json::Value params(Json::objectValue);
            EXPECT_TRUE(reader->GetMetaDataByURI(id + "/" + downName, params, "Download"));
            std::vector<char> buffer(100);
            long long count = -1;
            EXPECT_TRUE(Cloud::DownloadFileToBuffer(reader.get(), params["url"].asString(), buffer.data(), 1000, 100,
                                                    &count, nullptr, nullptr, nullptr))
                << VJson::toString(reader->GetError());
            EXPECT_EQ(count, 100);
            EXPECT_TRUE(std::string(buffer.data(), 100) == served.substr(1000, 100));

            // A relayed download that ends where it starts is the rest of the file from there.
            std::unique_ptr<Cloud> relay = ClientOf(id);
            if (!relay) {
                return 1;
            }
            const std::string relayPath = id + "/" + downName;
            EXPECT_TRUE(Cloud::RelayDownloadInit(relay.get(), relayPath.c_str(), nullptr, ""));
            for (long long from : {150000LL, 0LL}) {
                SCOPED_TRACE(from);
                const std::string local = velmtest::ScratchDir() + "/relay-target";
                const int fd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                EXPECT_GE(fd, 0);
                EXPECT_TRUE(Cloud::RelayDownloadFile(fd, from, from)) << VJson::toString(relay->GetError());
                close(fd);
                const std::string rest = velmtest::ReadFile(local);
                EXPECT_EQ(rest.size(), served.size() - from);
                EXPECT_TRUE(rest == served.substr(from));
            }

            // A file that is not there.
            std::unique_ptr<Cloud> missing = ClientOf(id);
            if (!missing) {
                return 1;
            }
            EXPECT_FALSE(DownloadTo(missing.get(), id + "/" + sub + "/missing.bin", 10, got));
            EXPECT_EQ(missing->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND) << VJson::toString(missing->GetError());
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(VFSCloudTransfers, AddressFromTheLiveRecord) {
    velmtest::FtpServer ftp;
    ASSERT_TRUE(ftp.Start());
    FileServerRecord r{"ftp", ftp.port()};
    r.uriPath = "base dir";
    const std::string id = vfscloudtest::AddRecord(kUser1, r);
    const int rc = AsActor([&] {
        VFSCloud cloud(kUser1.uid, Json::Value(Json::objectValue));
        Json::Value params(Json::objectValue);
        EXPECT_TRUE(cloud.GetMetaDataByURI(id + "/a b.txt", params, "Upload"));
        EXPECT_EQ(params["url"].asString(), "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/base dir/a b.txt");
        Json::Value untouched(Json::objectValue);
        cloud.SetError(VELMVFS::VFS_ERR_TIMEOUT, "kept");
        EXPECT_FALSE(cloud.GetMetaDataByURI("ftp://nobody@127.0.0.1:1/x", untouched, "Download"));
        EXPECT_FALSE(untouched.isMember("url"));
        EXPECT_EQ(cloud.GetErrorCode(), VELMVFS::VFS_ERR_TIMEOUT);
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get username and uri from ftp://nobody@127.0.0.1:1/x", 2000));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(VFSCloudTransfers, FtpCodePageCommandAndEPSV) {
    velmtest::FtpServer ftp;
    ASSERT_TRUE(ftp.Start());
    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, velmtest::HomeDir(kUser1) + "/cp.txt", "code page"));
    const struct {
        const char* codepage;
        bool utf8Command;
    } cases[] = {
        {"UTF-8", true}, {"BIG5", false}, {"utf-8", false},  // only the exact text "UTF-8"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codepage);
        FileServerRecord r{"ftp", ftp.port(), c.codepage, velmtest::HomeDir(kUser1).substr(1)};
        const std::string liveId = vfscloudtest::ServerID(kUser1, r);
        VELMVFS::Server::CfgDeleteByID(kUser1.uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, liveId.c_str());
        VELMVFS::Server::CfgDeleteByID(kUser1.uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, liveId.c_str());
        AddConnection(r);
        const size_t before = velmtest::ReadFile(ftp.LogPath()).size();
        const int rc = AsActor([&] {
            std::unique_ptr<Cloud> cloud = ClientOf(liveId);
            if (!cloud) {
                return 1;
            }
            std::string got;
            EXPECT_TRUE(DownloadTo(cloud.get(), liveId + "/cp.txt", 9, got));
            EXPECT_EQ(got, "code page");
            return 0;
        });
        EXPECT_EQ(rc, 0);
        const std::string log = velmtest::ReadFile(ftp.LogPath()).substr(before);
        EXPECT_EQ(log.find("OPTS UTF8 ON") != std::string::npos, c.utf8Command) << log;
        // No mounted folder to read the description from: EPSV stays on.
        EXPECT_NE(log.find("\"EPSV\""), std::string::npos) << log;
        EXPECT_EQ(log.find("\"PASV\""), std::string::npos) << log;
    }
}

TEST_F(VFSCloudTransfers, RetriesAndHandlers) {
    // Nothing listens: a retryable failure before any data, six attempts in all.
    const int closed = velmtest::FreePort();
    FileServerRecord r{"ftp", closed};
    const std::string id = AddConnection(r);
    const int rc = AsActor([&] {
        std::unique_ptr<Cloud> cloud = ClientOf(id);
        if (!cloud) {
            return 1;
        }
        Json::Value params(Json::objectValue);
        EXPECT_TRUE(cloud->GetMetaDataByURI(id + "/x.bin", params, "Download"));
        std::vector<char> buffer(10);
        long long count = -7;
        EXPECT_FALSE(Cloud::DownloadFileToBuffer(cloud.get(), params["url"].asString(), buffer.data(), 0, 10, &count,
                                                 nullptr, nullptr, nullptr));
        EXPECT_EQ(count, -7);
        EXPECT_EQ(cloud->GetErrorCode(), VELMVFS::VFS_ERR_CONNECT_FAILED) << VJson::toString(cloud->GetError());
        EXPECT_EQ(cloud->GetError()["curl_code"].asInt(), CURLE_COULDNT_CONNECT);
        for (int n = 1; n <= 6; ++n) {
            EXPECT_TRUE(velmtest::WaitForSyslog("Retry Download: " + std::to_string(n) + "/6", 2000)) << n;
        }
        EXPECT_TRUE(velmtest::SyslogGrep("Retry Download: 7/6").empty());
        EXPECT_TRUE(velmtest::WaitForSyslog("Failed to process curl ftp://127.0.0.1:" + std::to_string(closed), 2000));

        // An upload fails with the engine's record too.
        std::unique_ptr<Cloud> up = ClientOf(id);
        if (!up) {
            return 1;
        }
        EXPECT_FALSE(UploadFrom(up.get(), id + "/y.bin", "data"));
        EXPECT_EQ(up->GetErrorCode(), VELMVFS::VFS_ERR_CONNECT_FAILED);
        return 0;
    });
    EXPECT_EQ(rc, 0);

    // The handler follows the protocol: a refused WebDAV login reads as the WebDAV handler's
    // permission denial, as the FTP handler's "not found" for every other protocol.
    velmtest::DavServer dav;
    ASSERT_TRUE(dav.Start());
    ASSERT_TRUE(dav.AddFile("h.txt", "handler"));
    const struct {
        const char* protocol;
        int code;
    } handlers[] = {
        {"dav", VELMVFS::VFS_ERR_PERMISSION_DENIED},
        {"DAVS", VELMVFS::VFS_ERR_PERMISSION_DENIED},
        {"Dav", VELMVFS::VFS_ERR_PERMISSION_DENIED},
        {"sftp", VELMVFS::VFS_ERR_NOT_FOUND},
        {"", VELMVFS::VFS_ERR_NOT_FOUND},
    };
    for (const auto& h : handlers) {
        Json::Value profile(Json::objectValue);
        profile["server_id"] = "dav://" + std::string(kUser1.name) + "@127.0.0.1:" + std::to_string(dav.port());
        profile["account"] = kUser1.name;
        profile["password"] = "wrong password";
        profile["protocol"] = h.protocol;
        std::unique_ptr<Cloud> cloud(Utils::CreateCloudByConfig(CLOUD_TYPE_VFS, kUser1.uid, profile));
        ASSERT_TRUE(cloud != nullptr);
        std::vector<char> buffer(7);
        long long count = 0;
        EXPECT_FALSE(Cloud::DownloadFileToBuffer(cloud.get(),
                                                 "dav://127.0.0.1:" + std::to_string(dav.port()) + "/h.txt",
                                                 buffer.data(), 0, 7, &count, nullptr, nullptr, nullptr));
        EXPECT_EQ(cloud->GetErrorCode(), h.code) << h.protocol << " " << VJson::toString(cloud->GetError());
        EXPECT_EQ(cloud->GetError()["response_code"].asInt(), 401) << h.protocol;
    }
}

// ---------------------------------------------------------------------------------------------
// EPSV from the mounted root's "standard::description": a tiny FUSE file system (spoken
// straight over /dev/fuse) stands in for the connection's mounted folder; its root carries
// the attribute, which only FUSE lets a file system name freely.

namespace {

class DescriptionFs {
public:
    explicit DescriptionFs(std::string value) : value_(std::move(value)) {}
    ~DescriptionFs() { Stop(); }

    bool Start(const std::string& dir) {
        dir_ = dir;
        fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            return false;
        }
        const std::string opts = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (mount("velmtest", dir.c_str(), "fuse.velmtest", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        thread_ = std::thread([this] { Serve(); });
        return true;
    }

    void Stop() {
        if (fd_ < 0) {
            return;
        }
        umount2(dir_.c_str(), MNT_DETACH);
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
        fd_ = -1;
    }

private:
    void Reply(uint64_t unique, int error, const void* data, size_t size) {
        fuse_out_header out{};
        out.len = static_cast<uint32_t>(sizeof(out) + size);
        out.error = error;
        out.unique = unique;
        std::string packet(reinterpret_cast<char*>(&out), sizeof(out));
        packet.append(static_cast<const char*>(data), size);
        (void)!write(fd_, packet.data(), packet.size());
    }

    void Serve() {
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t n = read(fd_, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
                return;  // unmounted
            }
            const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
            const char* arg = buf.data() + sizeof(fuse_in_header);
            switch (in->opcode) {
                case FUSE_INIT: {
                    fuse_init_out init{};
                    init.major = FUSE_KERNEL_VERSION;
                    init.minor = FUSE_KERNEL_MINOR_VERSION;
                    init.max_write = 65536;
                    init.max_readahead = 65536;
                    Reply(in->unique, 0, &init, sizeof(init));
                    break;
                }
                case FUSE_GETATTR: {
                    fuse_attr_out attr{};
                    attr.attr.ino = 1;
                    attr.attr.mode = S_IFDIR | 0755;
                    attr.attr.nlink = 2;
                    Reply(in->unique, 0, &attr, sizeof(attr));
                    break;
                }
                case FUSE_GETXATTR: {
                    const auto* x = reinterpret_cast<const fuse_getxattr_in*>(arg);
                    const std::string name(arg + sizeof(fuse_getxattr_in));
                    if (name != "standard::description" || value_.empty()) {
                        Reply(in->unique, -ENODATA, nullptr, 0);
                    } else if (x->size == 0) {
                        fuse_getxattr_out size{};
                        size.size = static_cast<uint32_t>(value_.size());
                        Reply(in->unique, 0, &size, sizeof(size));
                    } else if (x->size < value_.size()) {
                        Reply(in->unique, -ERANGE, nullptr, 0);
                    } else {
                        Reply(in->unique, 0, value_.data(), value_.size());
                    }
                    break;
                }
                case FUSE_FORGET:
                case FUSE_BATCH_FORGET:
                    break;
                case FUSE_LOOKUP:
                    Reply(in->unique, -ENOENT, nullptr, 0);
                    break;
                default:
                    Reply(in->unique, -ENOSYS, nullptr, 0);
                    break;
            }
        }
    }

    std::string value_;
    std::string dir_;
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace

TEST_F(VFSCloudTransfers, FtpEPSVFromTheMountedRoot) {
    velmtest::FtpServer ftp;
    ASSERT_TRUE(ftp.Start());
    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, velmtest::HomeDir(kUser1) + "/e.txt", "epsv"));
    const struct {
        const char* value;
        bool epsv;
    } cases[] = {
        {"2", false}, {"3", true}, {"", true},  // no attribute
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("description ") + c.value);
        // Root is handed only paths inside the user's own FUSE folder.
        const std::string mnt =
            "/var/tmp/user/" + std::to_string(kUser1.uid) + "/gvfs/fuse-root-" + std::to_string(n++);
        ASSERT_EQ(velmtest::Sh("mkdir -p " + mnt), 0);
        DescriptionFs fs(c.value);
        ASSERT_TRUE(fs.Start(mnt)) << strerror(errno);
        FileServerRecord r{"ftp", ftp.port(), "BIG5", velmtest::HomeDir(kUser1).substr(1)};
        r.path = mnt;
        const std::string id = vfscloudtest::ServerID(kUser1, r);
        VELMVFS::Server::CfgDeleteByID(kUser1.uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, id.c_str());
        VELMVFS::Server::CfgDeleteByID(kUser1.uid, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, id.c_str());
        AddConnection(r);
        const size_t before = velmtest::ReadFile(ftp.LogPath()).size();
        const int rc = AsActor([&] {
            std::unique_ptr<Cloud> cloud = ClientOf(id);
            if (!cloud) {
                return 1;
            }
            std::string got;
            EXPECT_TRUE(DownloadTo(cloud.get(), id + "/e.txt", 4, got)) << VJson::toString(cloud->GetError());
            EXPECT_EQ(got, "epsv");
            return 0;
        });
        EXPECT_EQ(rc, 0);
        const std::string log = velmtest::ReadFile(ftp.LogPath()).substr(before);
        EXPECT_EQ(log.find("\"EPSV\"") != std::string::npos, c.epsv) << log;
        EXPECT_EQ(log.find("\"PASV\"") != std::string::npos, !c.epsv) << log;
        fs.Stop();
    }
}

// An SFTP transfer in root's process logs in only with the profile's password and trusts only
// the host keys of the user's own known_hosts. Root's key, which the server accepts for the
// account, is never offered, and a host key the user never accepted ends the transfer.
TEST_F(VFSCloudTransfers, SftpLogsInOnlyAsTheProfileSays) {
    velmtest::SshServer ssh;
    // The RSA signatures libssh2 makes with root's key are accepted too.
    ssh.extraConfig = "PubkeyAcceptedAlgorithms +ssh-rsa\n";
    ASSERT_TRUE(ssh.Start());
    const std::string home = velmtest::HomeDir(kUser1);
    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, home + "/sftp-file.txt", "sftp bytes"));

    // Root's own key, in the home libcurl would take it from, authorized on the server.
    const std::string rootHome = RootKeyAuthorizedFor(home, "root-home");
    ASSERT_FALSE(rootHome.empty());

    const std::string sftpDir = "/usr/velm/etc/velmvfs/" + std::to_string(kUser1.uid) + "/sftp";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + velmtest::ShellQuote(sftpDir)), 0);
    const std::string knownLine = "[127.0.0.1]:" + std::to_string(ssh.port()) + " " + ssh.HostPublicKey() + "\n";
    velmtest::SshServer other;
    ASSERT_TRUE(other.Start());
    const std::string otherKeyLine = "[127.0.0.1]:" + std::to_string(ssh.port()) + " " + other.HostPublicKey() + "\n";

    const struct {
        const char* name;
        const char* password;  // "" for the user's own
        std::string knownHosts;
        bool transfers;
    } cases[] = {
        {"wrong password, root's key accepted by the server", "not-the-password", knownLine, false},
        {"no password in the profile", nullptr, knownLine, false},
        {"host key not in the user's known_hosts", "", "", false},
        {"another key for the host in the user's known_hosts", "", otherKeyLine, false},
        {"the profile's password and a known host key", "", knownLine, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(velmtest::WriteFile(sftpDir + "/known_hosts", c.knownHosts, 0600));
        FileServerRecord r{"sftp", ssh.port(), "UTF-8", home.substr(1)};
        const std::string id = vfscloudtest::ServerID(kUser1, r);
        VELMVFS::Server::CfgDeleteByID(kUser1.uid, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, id.c_str());
        vfscloudtest::AddRecord(kUser1, r);
        // The client as the factory makes it from the profile, with this case's password.
        Json::Value profile(Json::objectValue);
        profile["server_id"] = id;
        profile["account"] = kUser1.name;
        profile["codepage"] = "UTF-8";
        profile["protocol"] = "sftp";
        if (c.password) {
            profile["password"] = c.password[0] ? c.password : kUser1.password;
        }
        const size_t logBefore = velmtest::ReadFile(ssh.LogPath()).size();
        const int rc = AsActor([&] {
            setenv("HOME", rootHome.c_str(), 1);
            VFSCloud cloud(kUser1.uid, profile);
            std::string got;
            EXPECT_EQ(DownloadTo(&cloud, id + "/sftp-file.txt", 10, got), c.transfers);
            EXPECT_EQ(got, c.transfers ? "sftp bytes" : "");
            return 0;
        });
        EXPECT_EQ(rc, 0);
        const std::string log = velmtest::ReadFile(ssh.LogPath()).substr(logBefore);
        // Not offered at all, so not even its signature reaches the server.
        EXPECT_EQ(log.find("publickey"), std::string::npos) << log;
    }
}

// Root reads the host keys of an SFTP transfer only from the user's own known_hosts file: a
// link the user planted at the name is not followed to a file only root may read, a FIFO is
// not waited on, and an oversized file is not read. Each of these holds the key that would
// let the transfer through.
TEST_F(VFSCloudTransfers, SftpKnownHostsIsTheUsersOwnFile) {
    velmtest::SshServer ssh;
    ASSERT_TRUE(ssh.Start());
    const std::string home = velmtest::HomeDir(kUser1);
    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, home + "/sftp-file.txt", "sftp bytes"));
    const std::string knownLine = "[127.0.0.1]:" + std::to_string(ssh.port()) + " " + ssh.HostPublicKey() + "\n";

    // The user's own folder of host keys; a root-only file beside it holds the right key.
    const std::string sftpDir = "/usr/velm/etc/velmvfs/" + std::to_string(kUser1.uid) + "/sftp";
    ASSERT_EQ(velmtest::Sh("mkdir -p " + sftpDir + " && chown " + std::to_string(kUser1.uid) + ":100 " + sftpDir), 0);
    const std::string secret = velmtest::MakeFixtureDir("root-only");
    ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
    ASSERT_TRUE(velmtest::WriteFile(secret + "/keys", knownLine, 0600));
    const std::string knownHosts = sftpDir + "/known_hosts";

    FileServerRecord r{"sftp", ssh.port(), "UTF-8", home.substr(1)};
    const std::string id = vfscloudtest::ServerID(kUser1, r);
    vfscloudtest::AddRecord(kUser1, r);
    Json::Value profile(Json::objectValue);
    profile["server_id"] = id;
    profile["account"] = kUser1.name;
    profile["password"] = kUser1.password;
    profile["codepage"] = "UTF-8";
    profile["protocol"] = "sftp";

    const struct {
        const char* name;
        std::function<int()> plant;  // run as the user
        bool transfers;
    } cases[] = {
        {"the user's own file", [&] { return velmtest::WriteFile(knownHosts, knownLine, 0600) ? 0 : 1; }, true},
        {"a link to a file only root may read", [&] { return symlink((secret + "/keys").c_str(), knownHosts.c_str()); },
         false},
        {"a FIFO", [&] { return mkfifo(knownHosts.c_str(), 0600); }, false},
        {"a file beyond the size root reads",
         [&] { return velmtest::WriteFile(knownHosts, std::string(1U << 20, '#') + "\n" + knownLine, 0600) ? 0 : 1; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(knownHosts.c_str());
        ASSERT_EQ(velmtest::RunAsUser(kUser1, c.plant), 0);
        // Whoever waits on a FIFO is let go after a while, so that a fault fails the test
        // instead of hanging it.
        std::atomic<bool> done{false};
        std::thread release([&] {
            for (int i = 0; i < 200 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            while (!done) {
                const int fd = open(knownHosts.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const int rc = AsActor([&] {
            VFSCloud cloud(kUser1.uid, profile);
            std::string got;
            EXPECT_EQ(DownloadTo(&cloud, id + "/sftp-file.txt", 10, got), c.transfers);
            EXPECT_EQ(got, c.transfers ? "sftp bytes" : "");
            return 0;
        });
        const auto took = std::chrono::steady_clock::now() - start;
        done = true;
        release.join();
        EXPECT_EQ(rc, 0);
        EXPECT_LT(took, std::chrono::seconds(8));
    }
}

namespace {

// A WebDAV host of the user's choosing that answers every request with a redirect to target,
// except the path "/real", which it serves as a file.
class RedirectingServer {
public:
    explicit RedirectingServer(std::string target) : _target(std::move(target)) {}
    ~RedirectingServer() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_fd >= 0) close(_fd);
    }
    bool Start() {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(_fd, 8) != 0 ||
            getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        _port = ntohs(a.sin_port);
        _thread = std::thread([this] { Serve(); });
        return true;
    }
    int port() const { return _port; }

private:
    void Serve() {
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = read(c, buf, sizeof(buf));
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            const size_t sp = request.find(' ');
            const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            const std::string answer =
                path.size() >= 5 && path.compare(path.size() - 5, 5, "/real") == 0
                    ? "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\ndav bytes"
                    : "HTTP/1.1 302 Found\r\nLocation: " + _target +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (write(c, answer.data(), answer.size()) < 0) {
                // the client went away
            }
            close(c);
        }
    }
    std::string _target;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace

// A WebDAV server is the user's choice, and so are its redirects. A redirect never leaves
// http(s): an SFTP address reached that way would log in with root's own key (the options of
// SFTP are set only for an SFTP connection's own address) and accept any host key.
TEST_F(VFSCloudTransfers, RedirectsStayOnTheWeb) {
    velmtest::SshServer ssh;
    ssh.extraConfig = "PubkeyAcceptedAlgorithms +ssh-rsa\n";
    ASSERT_TRUE(ssh.Start());
    const std::string home = velmtest::HomeDir(kUser1);
    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, home + "/sftp-file.txt", "sftp bytes"));
    // Root's own key, authorized for the account on the SSH server.
    const std::string rootHome = RootKeyAuthorizedFor(home, "root-home-redirect");
    ASSERT_FALSE(rootHome.empty());
    const std::string sftp = std::string("sftp://") + kUser1.name + "@127.0.0.1:" + std::to_string(ssh.port()) + home;

    const struct {
        const char* name;
        std::string target;  // "" for the server's own "/real"
        bool transfers;
    } cases[] = {
        {"to SFTP, where root's key logs in", sftp + "/sftp-file.txt", false},
        {"to SFTP, upper-case scheme", "SFTP" + sftp.substr(4) + "/sftp-file.txt", false},
        {"to SCP", "scp" + sftp.substr(4) + "/sftp-file.txt", false},
        {"to the same WebDAV host", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedirectingServer dav(c.target);
        ASSERT_TRUE(dav.Start());
        FileServerRecord r{"dav", dav.port(), "UTF-8", "", "", "not-the-password"};
        const std::string id = AddConnection(r);
        Json::Value profile(Json::objectValue);
        profile["server_id"] = id;
        profile["account"] = kUser1.name;
        profile["codepage"] = "UTF-8";
        profile["protocol"] = "dav";
        profile["password"] = "not-the-password";
        const size_t logBefore = velmtest::ReadFile(ssh.LogPath()).size();
        const int rc = AsActor([&] {
            setenv("HOME", rootHome.c_str(), 1);
            VFSCloud cloud(kUser1.uid, profile);
            std::string got;
            EXPECT_EQ(DownloadTo(&cloud, id + (c.target.empty() ? "/real" : "/x.txt"), 9, got), c.transfers);
            EXPECT_EQ(got, c.transfers ? "dav bytes" : "");
            return 0;
        });
        EXPECT_EQ(rc, 0);
        const std::string log = velmtest::ReadFile(ssh.LogPath()).substr(logBefore);
        EXPECT_EQ(log.find("publickey"), std::string::npos) << log;
        EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
    }
}
