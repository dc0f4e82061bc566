// The request engine's file-server set-up against real servers on loopback: vsftpd with the
// code-page command list, sshd with the user's known_hosts, apache2 WebDAV over TLS with a
// pinned certificate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "fixtures/dav_server.h"
#include "fixtures/ftp_server.h"
#include "fixtures/harness.h"
#include "fixtures/ssh_server.h"
#include "velmvfs/velmvfs_api_handler.h"
#include "velmvfs/velmvfs_ssl.h"
#include "velm/json.h"
#include "vfs/sleep.h"

using namespace VELMCloud;
using namespace VELMVFS;
using velmtest::kUser1;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// An upload body from a fresh file holding content.
struct FileBody {
    int fd = -1;
    DescriptorBody body;
    FileBody(const std::string& path, const std::string& content) {
        EXPECT_TRUE(velmtest::WriteFile(path, content));
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(body.Open(fd));
    }
    ~FileBody() { close(fd); }
    bool Attach(APIHandler& api, long long size) {
        return api.SetUploadOpt(true) && api.SetReadFunAndData(&DescriptorBody::Read, &body) &&
               api.SetSeekFunAndData(&DescriptorBody::Seek, &body) && api.SetUploadSize(size);
    }
};

class FileServers : public ::testing::Test {
protected:
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        Utils::SetSleepScaleForTest(0);
    }
};

}  // namespace

TEST_F(FileServers, FtpWithCodePageCommands) {
    velmtest::FtpServer ftp;
    ASSERT_TRUE(ftp.Start());
    const std::string base = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/";
    const std::string name =
        "gr\xC3\xBC\xC3\x9F"
        "e d.txt";
    const std::string content = RandomBytes(200000, 5);

    APIHandler api;
    api.SetErrorHandler(new FTPErrorHandler());
    api.SetAllowedProtocols(kFileServerProtocols);
    curl_slist* utf8 = curl_slist_append(nullptr, "*OPTS UTF8 ON");
    auto prepare = [&](const std::string& url, curl_slist* quote) {
        ASSERT_TRUE(api.Init());
        api.SetVFSURL(url);
        ASSERT_TRUE(api.SetCodePage("UTF-8", &quote));
        ASSERT_TRUE(api.SetUserPwOpt(kUser1.name, kUser1.password, CURLAUTH_BASIC));
        ASSERT_TRUE(api.SetFTPEPSV(true));
        ASSERT_TRUE(api.SetFTPCWD(true));
    };

    // Upload from a descriptor, into the user's home under its UTF-8 name.
    {
        FileBody src(velmtest::ScratchDir() + "/ftp-src", content);
        prepare(base + name, utf8);
        ASSERT_TRUE(src.Attach(api, static_cast<long long>(content.size())));
        ASSERT_TRUE(api.Process(3)) << VJson::toString(api.GetError());
    }
    const std::string stored = velmtest::HomeDir(kUser1) + "/" + name;
    EXPECT_TRUE(velmtest::ReadFile(stored) == content);
    struct stat st;
    ASSERT_EQ(stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser1.uid);

    // Download into the response text.
    prepare(base + name, utf8);
    ASSERT_TRUE(api.Process(0));
    EXPECT_TRUE(api.GetResponse() == content);

    // A missing file: libcurl's result and the reply code.
    prepare(base + "missing.txt", utf8);
    EXPECT_FALSE(api.Process(3));
    EXPECT_EQ(api.GetError()["curl_code"].asInt(), CURLE_REMOTE_FILE_NOT_FOUND);
    EXPECT_EQ(api.GetError()["response_code"].asInt(), 550);
    EXPECT_EQ(api.GetError()["code"].asInt(), VFS_ERR_NOT_FOUND);

    // The command list reaches the server: a refused command without "*" fails the request.
    curl_slist* bogus = curl_slist_append(nullptr, "SITE NOSUCHCOMMAND");
    prepare(base + name, bogus);
    EXPECT_FALSE(api.Process(0));
    EXPECT_EQ(api.GetError()["curl_code"].asInt(), CURLE_QUOTE_ERROR);
    EXPECT_EQ(api.GetError()["code"].asInt(), VFS_ERR_UNSUPPORTED_COMMAND);

    // Without a list nothing is set and the call still succeeds.
    curl_slist* none = nullptr;
    EXPECT_TRUE(api.SetCodePage("UTF-8", &none));
    EXPECT_TRUE(api.SetCodePage("UTF-8", nullptr));
    curl_slist_free_all(utf8);
    curl_slist_free_all(bogus);
}

TEST_F(FileServers, SftpNeedsTheUsersKnownHosts) {
    velmtest::SshServer ssh;
    ASSERT_TRUE(ssh.Start());
    const std::string content = RandomBytes(50000, 9);
    const std::string remote = velmtest::HomeDir(kUser1) + "/sftp.bin";
    ASSERT_TRUE(velmtest::WriteUserFile(kUser1, remote, content));
    const std::string url = "sftp://127.0.0.1:" + std::to_string(ssh.port()) + remote;
    const std::string hostLine = "[127.0.0.1]:" + std::to_string(ssh.port()) + " " + ssh.HostPublicKey() + "\n";

    const int rc = velmtest::RunInChild([&] {
        // Root acting for velmuser1.
        setenv("VELMVFS_UID", std::to_string(kUser1.uid).c_str(), 1);
        APIHandler api;
        api.SetErrorHandler(new FTPErrorHandler());
        api.SetAllowedProtocols(kFileServerProtocols);
        auto get = [&] {
            EXPECT_TRUE(api.Init());
            api.SetVFSURL(url);
            EXPECT_TRUE(api.SetUserPwOpt(kUser1.name, kUser1.password, CURLAUTH_ANY));
            return api.Process(0);
        };
        // No known_hosts file: no server passes.
        EXPECT_FALSE(get());
        EXPECT_EQ(api.GetError()["curl_code"].asInt(), CURLE_PEER_FAILED_VERIFICATION);

        const std::string dir = "/usr/velm/etc/velmvfs/" + std::to_string(kUser1.uid) + "/sftp";
        EXPECT_EQ(velmtest::Sh("mkdir -p " + velmtest::ShellQuote(dir)), 0);
        // Another host's key only: still refused.
        EXPECT_TRUE(velmtest::WriteFile(dir + "/known_hosts", "[127.0.0.1]:1 " + ssh.HostPublicKey() + "\n", 0600));
        EXPECT_FALSE(get());
        EXPECT_EQ(api.GetError()["curl_code"].asInt(), CURLE_PEER_FAILED_VERIFICATION);

        EXPECT_TRUE(velmtest::WriteFile(dir + "/known_hosts", hostLine, 0600));
        EXPECT_TRUE(get());
        EXPECT_TRUE(api.GetResponse() == content);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(FileServers, DavsWithPinnedCertificate) {
    velmtest::DavOptions o;
    o.https = true;
    o.selfSigned = true;
    velmtest::DavServer dav(o);
    ASSERT_TRUE(dav.Start());
    const std::string content = RandomBytes(40000, 13);
    ASSERT_TRUE(dav.AddFile("pinned.bin", content));
    const std::string authority = "127.0.0.1:" + std::to_string(dav.port());
    const std::string pem = velmtest::ReadFile(dav.cert().cert);
    const velmtest::CertFiles other = velmtest::MakeCert("127.0.0.1", {"127.0.0.1"}, true);

    const int rc = velmtest::RunInChild([&] {
        setenv("VELMVFS_UID", std::to_string(kUser1.uid).c_str(), 1);
        APIHandler api;
        api.SetErrorHandler(new DavErrorHandler());
        api.SetAllowedProtocols(kFileServerProtocols);
        auto request = [&](const std::string& path) {
            EXPECT_TRUE(api.Init());
            api.SetVFSURL("davs://" + authority + path);
            EXPECT_TRUE(api.SetUserPwOpt(kUser1.name, kUser1.password, CURLAUTH_BASIC));
        };

        // Nothing pinned: the self-signed server fails the standing verification.
        request("/pinned.bin");
        EXPECT_FALSE(api.Process(0));
        EXPECT_EQ(api.GetError()["curl_code"].asInt(), CURLE_PEER_FAILED_VERIFICATION);

        const std::string entry = Utils::GetCertPathFromURL(authority);
        EXPECT_FALSE(entry.empty());
        const std::string dir = entry.substr(0, entry.rfind('/'));
        EXPECT_EQ(velmtest::Sh("mkdir -p -m 0700 " + velmtest::ShellQuote(dir)), 0);

        // Another certificate pinned: refused.
        EXPECT_TRUE(velmtest::WriteFile(entry, velmtest::ReadFile(other.cert), 0600));
        request("/pinned.bin");
        EXPECT_FALSE(api.Process(0));

        // The server's own certificate pinned: read and write.
        EXPECT_TRUE(velmtest::WriteFile(entry, pem, 0600));
        request("/pinned.bin");
        EXPECT_TRUE(api.Process(0));
        EXPECT_TRUE(api.GetResponse() == content);

        FileBody src(velmtest::ScratchDir() + "/dav-src", content);
        EXPECT_TRUE(api.Init());
        api.SetVFSURL("davs://" + authority + "/up load.bin");
        // A negotiated method: libcurl may have to send the body twice.
        EXPECT_TRUE(api.SetUserPwOpt(kUser1.name, kUser1.password, CURLAUTH_ANY));
        EXPECT_TRUE(src.Attach(api, static_cast<long long>(content.size())));
        EXPECT_TRUE(api.Process(3));
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(velmtest::ReadFile(dav.root() + "/up load.bin") == content);
}
