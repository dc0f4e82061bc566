// The trust decision against real TLS servers on loopback: system-CA trust through the
// bundle (which holds this run's test CA), pinning of self-signed certificates, losing a
// pin, unreachable servers, IPv6 literals, the result mapping of a check, and host names
// that try to leave the trust folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "fixtures/tls_server.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_ssl.h"
#include "vfs/curl_internal.h"
#include "vfs/paths.h"

using namespace VELMVFS;
using namespace VELMVFS::Utils;
using velmtest::TlsServer;

namespace {

const velmtest::TestUser& kUser = velmtest::kUser1;

std::string UserEtcDir() {
    return "/usr/velm/etc/velmvfs/" + std::to_string(kUser.uid);
}
std::string SslDir() {
    return UserEtcDir() + "/ssl";
}

std::string Base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n);
    return out;
}

std::string LinkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? "" : std::string(buf, n);
}

bool IsRegular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every name, type and target under a folder, for before/after comparisons.
std::string Snapshot(const std::string& dir) {
    std::string out;
    velmtest::Sh("find " + velmtest::ShellQuote(dir) + " -printf '%p %y %l %s\\n' | sort", &out);
    return out;
}

class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        // Acting user: root names the user through the environment.
        setenv("VELMVFS_UID", std::to_string(kUser.uid).c_str(), 1);
        velmtest::Sh("rm -rf " + SslDir() + " && mkdir -p " + UserEtcDir() + " && chown " + std::to_string(kUser.uid) +
                     ":100 " + UserEtcDir());
        caSigned_ = velmtest::MakeCert("trust-ca-signed", {"127.0.0.1", "::1", "localhost"}, false);
        selfA_ = velmtest::MakeCert("trust-self-a", {"127.0.0.1", "::1"}, true);
        selfB_ = velmtest::MakeCert("trust-self-b", {"127.0.0.1", "::1"}, true);
        ASSERT_FALSE(caSigned_.cert.empty());
        ASSERT_FALSE(selfA_.cert.empty());
        ASSERT_FALSE(selfB_.cert.empty());
        ResetError();
    }
    void TearDown() override { unsetenv("VELMVFS_UID"); }

    std::string Url(const TlsServer& s, const std::string& path = "/dav/folder") const {
        return "davs://" + std::string(kUser.name) + "@" + s.Authority() + path;
    }
    std::string Entry(const TlsServer& s) const {
        std::string host = s.host();
        return SslDir() + "/" + host + ":" + std::to_string(s.port());
    }
    bool Check(const TlsServer& s, bool force) const {
        ResetError();
        return SSLVerifyPeer(kUser.name, kUser.password, Url(s).c_str(), force);
    }

    velmtest::CertFiles caSigned_, selfA_, selfB_;
};

TEST_F(Trust, CaSignedServerGetsTheLinkEntry) {
    TlsServer server;
    ASSERT_TRUE(server.Start(caSigned_.cert, caSigned_.key));
    ASSERT_TRUE(Check(server, false));
    EXPECT_EQ(LinkTarget(Entry(server)), Paths::kSystemCABundle);
    struct stat st;
    ASSERT_EQ(lstat(SslDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, kUser.uid);
    EXPECT_EQ(st.st_gid, 0u);

    // The check's request goes to the location without the user in the URL; the
    // credentials travel as the request's authorisation.
    std::vector<TlsServer::Request> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/dav/folder");
    EXPECT_EQ(reqs[0].authorization, "Basic " + Base64(std::string(kUser.name) + ":" + kUser.password));
    EXPECT_EQ(reqs[0].userAgent.rfind("arkivo", 0), 0u) << reqs[0].userAgent;

    // The next check goes through the link.
    ASSERT_TRUE(Check(server, false));
    EXPECT_EQ(LinkTarget(Entry(server)), Paths::kSystemCABundle);
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(Trust, SelfSignedServerIsPinnedOnForceAndLosesThePinWhenItSwaps) {
    TlsServer server;
    ASSERT_TRUE(server.Start(selfA_.cert, selfA_.key));
    const time_t before = time(nullptr);

    // Refused: error 24 with the certificate's description, no entry, nothing sent.
    EXPECT_FALSE(Check(server, false));
    EXPECT_EQ(GetError(), VFS_ERR_CERT_UNTRUSTED);
    Json::Value info;
    VFSGetJson(info);
    ASSERT_TRUE(info.isObject());
    std::vector<std::string> members = info.getMemberNames();
    EXPECT_EQ(members, (std::vector<std::string>{"availDate", "expDate", "issuer", "subject"}));
    EXPECT_EQ(info["subject"].asString(), "trust-self-a");
    EXPECT_EQ(info["issuer"].asString(), "trust-self-a");
    ASSERT_TRUE(info["availDate"].isIntegral());
    ASSERT_TRUE(info["expDate"].isIntegral());
    EXPECT_LE(info["availDate"].asInt64(), before + 5);
    EXPECT_GT(info["expDate"].asInt64(), before);
    EXPECT_FALSE(Exists(Entry(server)));
    EXPECT_TRUE(server.Requests().empty());

    // Forced: the certificate of the handshake is pinned; the download sends no request,
    // so no credentials reach the unverified peer.
    ASSERT_TRUE(Check(server, true));
    ASSERT_TRUE(IsRegular(Entry(server)));
    EXPECT_EQ(velmtest::ReadFile(Entry(server)), velmtest::ReadFile(selfA_.cert));
    EXPECT_TRUE(server.Requests().empty());

    // Pinned: the next check passes by fingerprint and sends the request.
    ASSERT_TRUE(Check(server, false));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].authorization, "-");

    // Another self-signed certificate: 24, the pin is dropped, nothing trusts the server.
    ASSERT_TRUE(server.Restart(selfB_.cert, selfB_.key));
    EXPECT_FALSE(Check(server, false));
    EXPECT_EQ(GetError(), VFS_ERR_CERT_UNTRUSTED);
    VFSGetJson(info);
    EXPECT_EQ(info["subject"].asString(), "trust-self-b");
    EXPECT_FALSE(Exists(Entry(server)));
    EXPECT_EQ(server.Requests().size(), 1u);

    // Pinned again, then the server moves to a CA-signed certificate: the host moves to
    // system-CA trust without asking.
    ASSERT_TRUE(Check(server, true));
    ASSERT_TRUE(IsRegular(Entry(server)));
    EXPECT_EQ(velmtest::ReadFile(Entry(server)), velmtest::ReadFile(selfB_.cert));
    ASSERT_TRUE(server.Restart(caSigned_.cert, caSigned_.key));
    ASSERT_TRUE(Check(server, false));
    EXPECT_EQ(LinkTarget(Entry(server)), Paths::kSystemCABundle);

    // A closed port: 6, and the entry stays.
    server.Stop();
    EXPECT_FALSE(Check(server, false));
    EXPECT_EQ(GetError(), VFS_ERR_SERVER_UNREACHABLE);
    EXPECT_EQ(LinkTarget(Entry(server)), Paths::kSystemCABundle);
}

TEST_F(Trust, ForceReplacesALinkAndNeverWritesThroughOne) {
    TlsServer server;
    ASSERT_TRUE(server.Start(selfA_.cert, selfA_.key));
    const std::string bundle = velmtest::ReadFile(Paths::kSystemCABundle);

    // A link to the bundle is replaced by the pinned file; the bundle stays as it was.
    ASSERT_TRUE(Check(server, false) || GetError() == VFS_ERR_CERT_UNTRUSTED);
    ASSERT_EQ(symlink(Paths::kSystemCABundle, Entry(server).c_str()), 0);
    ASSERT_TRUE(Check(server, true));
    EXPECT_TRUE(IsRegular(Entry(server)));
    EXPECT_EQ(velmtest::ReadFile(Paths::kSystemCABundle), bundle);

    // An entry that the user turned into a link to some other file: forcing writes a new
    // entry and leaves that file alone; a failing check removes the link, not its target.
    const std::string victim = velmtest::ScratchDir() + "/victim";
    ASSERT_TRUE(velmtest::WriteFile(victim, velmtest::ReadFile(selfB_.cert)));
    ASSERT_EQ(unlink(Entry(server).c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), Entry(server).c_str()), 0);
    EXPECT_FALSE(Check(server, false));
    EXPECT_EQ(GetError(), VFS_ERR_CERT_UNTRUSTED);
    EXPECT_FALSE(Exists(Entry(server)));
    EXPECT_EQ(velmtest::ReadFile(victim), velmtest::ReadFile(selfB_.cert));

    ASSERT_EQ(symlink(victim.c_str(), Entry(server).c_str()), 0);
    ASSERT_TRUE(Check(server, true));
    EXPECT_TRUE(IsRegular(Entry(server)));
    EXPECT_EQ(velmtest::ReadFile(Entry(server)), velmtest::ReadFile(selfA_.cert));
    EXPECT_EQ(velmtest::ReadFile(victim), velmtest::ReadFile(selfB_.cert));
}

// A trust entry is the user's to write: a sparse file of a GiB costs the user nothing, and
// root's check must not read it into memory.
TEST_F(Trust, OversizedEntryIsNotRead) {
    TlsServer server;
    ASSERT_TRUE(server.Start(selfA_.cert, selfA_.key));
    ASSERT_TRUE(Check(server, true));
    // The user replaces the pinned entry with a sparse file of its own.
    const std::string entry = Entry(server);
    ASSERT_EQ(velmtest::RunAsUser(kUser,
                                  [&] {
                                      const std::string pem = velmtest::ReadFile(entry);
                                      if (unlink(entry.c_str()) != 0 || !velmtest::WriteFile(entry, pem, 0600))
                                          return 1;
                                      return truncate(entry.c_str(), 1LL << 30);
                                  }),
              0);
    const int rc = velmtest::RunInChild([&] {
        const bool trusted = Check(server, false);
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        // ru_maxrss is in KiB.
        return !trusted && usage.ru_maxrss < 256 * 1024 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(Trust, PlantedLinkForTheTrustFolderIsNeverFollowed) {
    TlsServer server;
    ASSERT_TRUE(server.Start(caSigned_.cert, caSigned_.key));
    // A root folder the user points the trust folder name at: the check refuses the link and
    // neither the owner nor the mode of the folder behind it changes.
    const std::string victim = velmtest::ScratchDir() + "/trust-victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    ASSERT_EQ(symlink(victim.c_str(), SslDir().c_str()), 0);
    EXPECT_FALSE(Check(server, false));
    EXPECT_FALSE(Check(server, true));
    struct stat st;
    ASSERT_EQ(lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(Snapshot(victim), velmtest::ScratchDir() + "/trust-victim d  " + std::to_string(st.st_size) + "\n");
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(Trust, Ipv6LiteralHosts) {
    TlsServer caServer, selfServer;
    ASSERT_TRUE(caServer.Start(caSigned_.cert, caSigned_.key, "::1"));
    ASSERT_TRUE(selfServer.Start(selfA_.cert, selfA_.key, "::1"));
    EXPECT_EQ(Entry(caServer), SslDir() + "/::1:" + std::to_string(caServer.port()));

    ASSERT_TRUE(Check(caServer, false));
    EXPECT_EQ(LinkTarget(Entry(caServer)), Paths::kSystemCABundle);

    EXPECT_FALSE(Check(selfServer, false));
    EXPECT_EQ(GetError(), VFS_ERR_CERT_UNTRUSTED);
    ASSERT_TRUE(Check(selfServer, true));
    EXPECT_TRUE(IsRegular(Entry(selfServer)));
    EXPECT_TRUE(Check(selfServer, false));
}

TEST_F(Trust, CheckResultMapping) {
    TlsServer caServer, selfServer, otherServer;
    velmtest::CertFiles otherName = velmtest::MakeCert("trust-other-name", {"other.test"}, false);
    ASSERT_TRUE(caServer.Start(caSigned_.cert, caSigned_.key));
    ASSERT_TRUE(selfServer.Start(selfA_.cert, selfA_.key));
    ASSERT_TRUE(otherServer.Start(otherName.cert, otherName.key));
    const int closedPort = velmtest::FreePort();
    const std::string ca = "https://" + caServer.Authority();

    struct Case {
        std::string url;
        bool result;
        VFS_ERR err;
    } cases[] = {
        // The status of the answer does not matter, and a redirect is not followed.
        {ca + "/status/200", true, VFS_ERR_NONE},
        {ca + "/status/403", true, VFS_ERR_NONE},
        {ca + "/status/405", true, VFS_ERR_NONE},
        {ca + "/status/302", true, VFS_ERR_NONE},
        {ca + "/status/500", true, VFS_ERR_NONE},
        {"https://" + selfServer.Authority() + "/", false, VFS_ERR_CERT_UNTRUSTED},
        // The CA-signed certificate does not name this host.
        {"https://" + otherServer.Authority() + "/", false, VFS_ERR_CERT_UNTRUSTED},
        {"https://127.0.0.1:" + std::to_string(closedPort) + "/", false, VFS_ERR_SERVER_UNREACHABLE},
        {"https://no-such-host.invalid/", false, VFS_ERR_SERVER_UNREACHABLE},
    };
    for (const Case& c : cases) {
        ResetError();
        EXPECT_EQ(VerifyCert(kUser.name, kUser.password, c.url.c_str(), Paths::kSystemCABundle), c.result) << c.url;
        EXPECT_EQ(GetError(), c.err) << c.url;
    }
    for (const TlsServer::Request& r : caServer.Requests()) {
        EXPECT_NE(r.path, "/moved");
    }

    // A pinned entry decides by fingerprint alone: the self-signed server passes against its
    // own certificate (whatever name it is reached by) and fails against another one.
    const std::string selfUrl = "https://localhost:" + std::to_string(selfServer.port()) + "/";
    ResetError();
    EXPECT_TRUE(VerifyCert(nullptr, nullptr, selfUrl.c_str(), selfA_.cert.c_str()));
    EXPECT_FALSE(VerifyCert(nullptr, nullptr, selfUrl.c_str(), selfB_.cert.c_str()));
    EXPECT_EQ(GetError(), VFS_ERR_CERT_UNTRUSTED);
    EXPECT_FALSE(VerifyCert(nullptr, nullptr, selfUrl.c_str(), caSigned_.cert.c_str()));
    EXPECT_EQ(GetError(), VFS_ERR_CERT_UNTRUSTED);
}

TEST_F(Trust, UnknownHostIsTriedTwice) {
    CURL* curl = nullptr;
    ASSERT_TRUE(CurlInit(&curl));
    // Each try starts one name resolution (curl's verbose text may name one failure more
    // than once, so the resolutions are counted, not the messages).
    int resolveFailures = 0;
    curl_resolver_start_callback count = [](void*, void*, void* user) -> int {
        ++*static_cast<int*>(user);
        return 0;
    };
    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, count);
    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, &resolveFailures);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlDiscardWrite);
    const char* url = "https://no-such-host.invalid/x";
    ASSERT_TRUE(CurlSetURL(curl, url));
    ResetError();
    EXPECT_FALSE(CurlPerform(curl, url));
    EXPECT_EQ(GetError(), VFS_ERR_SERVER_UNREACHABLE);
    EXPECT_EQ(resolveFailures, 2);
    curl_easy_cleanup(curl);
}

TEST_F(Trust, CredentialsOfTheCheck) {
    TlsServer server;
    ASSERT_TRUE(server.Start(caSigned_.cert, caSigned_.key));
    const std::string url = "https://" + server.Authority() + "/auth";
    struct Case {
        const char* user;
        const char* password;
        std::string header;
    } cases[] = {
        {"velmuser1", "velmpass1", "Basic " + Base64("velmuser1:velmpass1")},
        // Only the password is set: libcurl then sends no basic authorisation.
        {"", "onlypass", "-"},
        {nullptr, nullptr, "-"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(VerifyCert(c.user, c.password, url.c_str(), Paths::kSystemCABundle));
        ASSERT_FALSE(server.Requests().empty());
        EXPECT_EQ(server.Requests().back().authorization, c.header);
    }
}

TEST_F(Trust, HostileHostNamesAreRefused) {
    TlsServer server;
    ASSERT_TRUE(server.Start(selfA_.cert, selfA_.key));
    const std::string port = std::to_string(server.port());
    const std::string outside = UserEtcDir() + "/etc";
    const std::string before = Snapshot("/usr/velm");
    const char* hosts[] = {"%2F..%2Fetc%2Fx", "%2E%2E", "..", "a%2Fb", "a%00b"};
    for (const char* host : hosts) {
        for (bool force : {false, true}) {
            std::string url = std::string("davs://") + host + ":" + port + "/";
            ResetError();
            EXPECT_FALSE(SSLVerifyPeer(kUser.name, kUser.password, url.c_str(), force)) << url;
            url = std::string("davs://") + host + "/";
            EXPECT_FALSE(SSLVerifyPeer(kUser.name, kUser.password, url.c_str(), force)) << url;
        }
    }
    EXPECT_EQ(Snapshot("/usr/velm"), before);
    EXPECT_FALSE(Exists(outside));
    EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
