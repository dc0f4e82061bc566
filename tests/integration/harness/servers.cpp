// The test servers come up on loopback and serve the test users as the suite expects.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fixtures/dav_server.h"
#include "fixtures/ftp_server.h"
#include "fixtures/harness.h"
#include "fixtures/ssh_server.h"

using namespace velmtest;

namespace {

std::string Port(int p) {
    return std::to_string(p);
}

// curl's exit status for a command line; the body (stdout) in *out.
int Curl(const std::string& args, std::string* out = nullptr) {
    std::string sink;
    return Sh("curl -s -S --max-time 20 " + args, out ? out : &sink);
}

}  // namespace

TEST(TestServers, SshServesSftpWithPasswords) {
    VELMTEST_ASSERT_ISOLATED();
    SshServer ssh;
    ASSERT_TRUE(ssh.Start());
    std::string banner;
    ASSERT_EQ(0, Sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + Port(ssh.port()) + "; head -c 8 <&3'", &banner))
        << "bash /dev/tcp";
    EXPECT_EQ("SSH-2.0-", banner);
    EXPECT_EQ(0u, ssh.HostKeyFingerprintSha256().find("SHA256:")) << ssh.HostKeyFingerprintSha256();
    for (const TestUser* u : {&kUser1, &kUser2, &kAdmin})
        ASSERT_TRUE(WriteUserFile(*u, HomeDir(*u) + "/hello.txt", std::string("hello ") + u->name + "\n"));

    struct Case {
        const TestUser& user;
        const char* password;
        const TestUser& owner;  // whose hello.txt
        int curlExit;           // 67: login denied, 9: access denied
    } cases[] = {
        {kUser1, kUser1.password, kUser1, 0},
        {kAdmin, kAdmin.password, kAdmin, 0},
        {kUser2, kUser2.password, kUser1, 9},
        {kUser1, "wrong", kUser1, 67},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user.name) + "/" + c.password + " reads " + c.owner.name);
        std::string body;
        // The sftp root is the server's "/": the file sits at its full path.
        int rc = Curl("-k -u " + ShellQuote(std::string(c.user.name) + ":" + c.password) +
                          " sftp://127.0.0.1:" + Port(ssh.port()) + HomeDir(c.owner) + "/hello.txt",
                      &body);
        EXPECT_EQ(c.curlExit, rc);
        if (c.curlExit == 0) {
            EXPECT_EQ(std::string("hello ") + c.owner.name + "\n", body);
        }
    }
    // A file written over sftp belongs to the user.
    std::string up = ScratchDir() + "/up.txt";
    ASSERT_TRUE(WriteFile(up, "uploaded\n"));
    ASSERT_EQ(0, Curl("-k -u velmuser1:velmpass1 -T " + up + " sftp://127.0.0.1:" + Port(ssh.port()) + HomeDir(kUser1) +
                      "/up.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((HomeDir(kUser1) + "/up.txt").c_str(), &st));
    EXPECT_EQ(kUser1.uid, st.st_uid);
}

TEST(TestServers, FtpModes) {
    VELMTEST_ASSERT_ISOLATED();
    ASSERT_TRUE(WriteUserFile(kUser2, HomeDir(kUser2) + "/ftp.txt", "hello over ftp\n"));
    struct Case {
        const char* name;
        FtpOptions options;
        const char* curlArgs;
        int curlExit;  // 60: certificate not trusted
    } cases[] = {
        {"plain", {FtpMode::Plain, false, false, true}, "", 0},
        {"explicit", {FtpMode::ExplicitTls, false, false, true}, "--ssl-reqd", 0},
        {"explicit, plain login refused", {FtpMode::ExplicitTls, false, false, true}, "", 67},
        {"implicit", {FtpMode::ImplicitTls, false, false, true}, "", 0},
        {"implicit, self-signed", {FtpMode::ImplicitTls, false, true, true}, "", 60},
        {"implicit, self-signed, -k", {FtpMode::ImplicitTls, false, true, true}, "-k", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpServer ftp(c.options);
        ASSERT_TRUE(ftp.Start());
        std::string url = ftp.CurlScheme() + "://127.0.0.1:" + Port(ftp.port());
        std::string body;
        // Logged-in users start in their home; "/" is the server's root.
        int rc = Curl(std::string(c.curlArgs) + " -u velmuser2:velmpass2 " + url + "/ftp.txt", &body);
        EXPECT_EQ(c.curlExit, rc);
        if (c.curlExit != 0) continue;
        EXPECT_EQ("hello over ftp\n", body);
        ASSERT_EQ(0,
                  Curl(std::string(c.curlArgs) + " -u velmuser2:velmpass2 " + url + "/" + HomeDir(kUser2) + "/ftp.txt",
                       &body));
        EXPECT_EQ("hello over ftp\n", body);
        ASSERT_EQ(0, Curl(std::string(c.curlArgs) + " -l -u velmuser2:velmpass2 " + url + "/", &body));
        EXPECT_NE(std::string::npos, body.find("ftp.txt")) << body;
    }
}

TEST(TestServers, FtpLoginsAndUploads) {
    VELMTEST_ASSERT_ISOLATED();
    struct Case {
        bool anonymous;
        const char* user;  // empty: anonymous
        int curlExit;
    } cases[] = {{true, "", 0}, {false, "", 67}, {false, "velmuser1:wrong", 67}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.anonymous ? "anonymous on, " : "anonymous off, ") + c.user);
        FtpServer ftp(FtpMode::Plain, c.anonymous);
        ASSERT_TRUE(ftp.Start());
        ASSERT_TRUE(WriteFile(ftp.anonRoot() + "/pub.txt", "public\n"));
        std::string body;
        std::string auth = *c.user ? std::string("-u ") + ShellQuote(c.user) + " " : std::string();
        EXPECT_EQ(c.curlExit, Curl(auth + "ftp://127.0.0.1:" + Port(ftp.port()) + "/pub.txt", &body));
        if (c.curlExit == 0) {
            EXPECT_EQ("public\n", body);
        }
    }
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start());
    std::string up = ScratchDir() + "/ftp-up.txt";
    ASSERT_TRUE(WriteFile(up, "uploaded\n"));
    ASSERT_EQ(0, Curl("-u velmuser1:velmpass1 -T " + up + " ftp://127.0.0.1:" + Port(ftp.port()) + "/new.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((HomeDir(kUser1) + "/new.txt").c_str(), &st));
    EXPECT_EQ(kUser1.uid, st.st_uid);
}

TEST(TestServers, DavServesTheTestUsers) {
    VELMTEST_ASSERT_ISOLATED();
    struct Case {
        const char* name;
        DavOptions options;
        const char* curlArgs;
        int curlExit;
    } cases[] = {
        {"http", {false, false}, "", 0},
        {"https", {true, false}, "", 0},
        {"https, self-signed", {true, true}, "", 60},
        {"https, self-signed, -k", {true, true}, "-k", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DavServer dav(c.options);
        ASSERT_TRUE(dav.Start());
        ASSERT_TRUE(dav.AddFile("sub/dav.txt", "hello over dav\n"));
        std::string base = dav.BaseUrl() + "/";
        std::string args = std::string(c.curlArgs) + " -u velmadmin:velmpass3 ";
        std::string body;
        ASSERT_EQ(c.curlExit, Curl(args + base + "sub/dav.txt", &body));
        if (c.curlExit != 0) continue;
        EXPECT_EQ("hello over dav\n", body);

        // Status codes: no auth, wrong password, a collection without its slash (no
        // redirect with DirectorySlash Off), a listing, an upload.
        std::string up = ScratchDir() + "/dav-up.txt";
        ASSERT_TRUE(WriteFile(up, "uploaded\n"));
        struct Status {
            std::string args;
            const char* code;
        } statuses[] = {
            {std::string(c.curlArgs) + " " + base + "sub/dav.txt", "401"},
            {std::string(c.curlArgs) + " -u velmuser1:wrong " + base + "sub/dav.txt", "401"},
            {args + "-X PROPFIND -H 'Depth: 1' " + base + "sub", "207"},
            {args + "-X PROPFIND -H 'Depth: 1' " + base, "207"},
            {args + "-T " + up + " " + base + "sub/new.txt", "201"},
            {args + "-X MKCOL " + base + "made", "201"},
        };
        for (const Status& s : statuses) {
            SCOPED_TRACE(s.args);
            std::string code;
            EXPECT_EQ(0, Curl("-o /dev/null -w '%{http_code}' " + s.args, &code));
            EXPECT_EQ(s.code, code);
        }
        struct stat st;
        ASSERT_EQ(0, stat((dav.root() + "/sub/new.txt").c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 07777);
    }
}
