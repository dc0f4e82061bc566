// URL escaping, dav scheme conversion, libcurl result mapping, and the small helpers of
// the trust store (entry paths, entry kinds, file reading, certificate names and times).
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fixtures/harness.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_ssl.h"
#include "vfs/curl_internal.h"
#include "vfs/paths.h"

using namespace VELMVFS;
using namespace VELMVFS::Utils;

namespace {

TEST(CurlURLEscape, EscapesEveryPathSegment) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://host.example/a b/c%d/", "https://host.example/a%20b/c%25d/"},
        {"https://host.example", "https://host.example"},
        {"https://user@host.example:8443/", "https://user@host.example:8443/"},
        {"https://h//x//", "https://h//x//"},
        {"https://h/q?x=1#frag", "https://h/q%3Fx%3D1%23frag"},
        {"https://h/-._~Az09/+&", "https://h/-._~Az09/%2B%26"},
        {"https://[::1]:8443/d\xc3\xa9j\xc3\xa0", "https://[::1]:8443/d%C3%A9j%C3%A0"},
        // Paths that need no escape, and one character past them that does.
        {"https://h/2/files/get_metadata", "https://h/2/files/get_metadata"},
        {"https://h/a/b~c-d.e_f/", "https://h/a/b~c-d.e_f/"},
        {"https://h/abc/def:", "https://h/abc/def%3A"},
        {"https://h/abc/de%", "https://h/abc/de%25"},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        EXPECT_TRUE(CurlURLEscape(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out = "untouched";
    EXPECT_FALSE(CurlURLEscape("host.example/a b", out));
    EXPECT_EQ(out, "untouched");
}

TEST(ConvDavProtocol, MapsOnlyLowerCaseDavSchemes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"davs://h/x", "https://h/x"}, {"dav://h/x", "http://h/x"}, {"DAVS://h/x", "DAVS://h/x"},
        {"ftp://h/x", "ftp://h/x"},    {"davs:/h", "davs:/h"},      {"", ""},
    };
    for (const Case& c : cases) {
        std::string out = "old";
        EXPECT_TRUE(ConvDavProtocol(c.in, out));
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(CurlCodeToErr, MapsResultsIntoTheErrorState) {
    VELMTEST_ASSERT_ISOLATED();
    Json::Value cert(Json::objectValue);
    cert["subject"] = "server.test";
    cert["issuer"] = "Some CA";
    cert["availDate"] = 100;
    cert["expDate"] = 200;
    _jsonCertInfo = cert;

    struct Case {
        int curl;
        VFS_ERR err;
        bool logged;
    } cases[] = {
        {5, VFS_ERR_SERVER_UNREACHABLE, true},
        {6, VFS_ERR_SERVER_UNREACHABLE, true},
        {7, VFS_ERR_SERVER_UNREACHABLE, true},
        {28, VFS_ERR_SERVER_UNREACHABLE, true},
        {35, VFS_ERR_SERVER_UNREACHABLE, true},
        {9, VFS_ERR_SERVER_REFUSED, true},
        {67, VFS_ERR_SERVER_REFUSED, true},
        {51, VFS_ERR_CERT_UNTRUSTED, false},
        {60, VFS_ERR_CERT_UNTRUSTED, false},
        {22, VFS_ERR_FAILED, true},
        {1, VFS_ERR_FAILED, true},
        {77, VFS_ERR_FAILED, true},
    };
    for (const Case& c : cases) {
        VFSSetJson(Json::Value("earlier"));
        ResetError();
        std::string url = "https://mapping.test/" + std::to_string(c.curl);
        EXPECT_FALSE(CurlCodeToErr(url.c_str(), static_cast<CURLcode>(c.curl))) << c.curl;
        EXPECT_EQ(GetError(), c.err) << c.curl;
        EXPECT_STREQ(GetErrorFile(), "curl") << c.curl;
        Json::Value json;
        VFSGetJson(json);
        if (c.err == VFS_ERR_CERT_UNTRUSTED) {
            EXPECT_EQ(json, cert) << c.curl;
        } else {
            EXPECT_EQ(json, Json::Value("earlier")) << c.curl;
        }
        std::string line = url + ", code=" + std::to_string(c.curl) + ", err=";
        if (c.logged) {
            EXPECT_TRUE(velmtest::WaitForSyslog(line, 5000)) << c.curl;
        }
    }
    // The certificate cases write no log line.
    EXPECT_TRUE(velmtest::SyslogGrep("https://mapping.test/60,").empty());
    EXPECT_TRUE(velmtest::SyslogGrep("https://mapping.test/51,").empty());

    ResetError();
    EXPECT_TRUE(CurlCodeToErr("https://mapping.test/ok", CURLE_OK));
    EXPECT_EQ(GetError(), VFS_ERR_NONE);
}

TEST(CurlHandle, InitAndSetters) {
    CURL* curl = nullptr;
    ASSERT_TRUE(CurlInit(&curl));
    ASSERT_NE(curl, nullptr);
    EXPECT_TRUE(CurlSetUserPass(curl, "", "secret"));
    EXPECT_TRUE(CurlSetUserPass(curl, nullptr, nullptr));
    EXPECT_TRUE(CurlSetURL(curl, "https://h/a b"));
    // An unescapable URL is set as it is.
    EXPECT_TRUE(CurlSetURL(curl, "no-scheme/a b"));
    curl_easy_cleanup(curl);
    EXPECT_FALSE(CurlSetUserPass(nullptr, "u", "p"));
    EXPECT_FALSE(CurlSetURL(nullptr, "https://h/"));
    EXPECT_EQ(CurlDiscardWrite(nullptr, 3, 7, nullptr), 21u);
}

// A check's handle speaks https only: an address of another scheme reads and sends nothing.
TEST(CurlHandle, SpeaksHttpsOnly) {
    for (const char* url : {"file:///etc/shadow", "http://127.0.0.1:1/", "ftp://127.0.0.1:1/", "dict://127.0.0.1:1/"}) {
        CURL* curl = nullptr;
        ASSERT_TRUE(CurlInit(&curl));
        std::string got;
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
                static_cast<std::string*>(out)->append(data, size * count);
                return size * count;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
        EXPECT_TRUE(CurlSetURL(curl, url));
        EXPECT_EQ(curl_easy_perform(curl), CURLE_UNSUPPORTED_PROTOCOL) << url;
        EXPECT_TRUE(got.empty()) << url;
        curl_easy_cleanup(curl);
    }
}

ASN1_TIME* MakeTime(int type, const char* text) {
    ASN1_TIME* t = ASN1_TIME_new();
    ASN1_STRING_set(t, text, -1);
    // ASN1_TIME is an ASN1_STRING whose type tells UTCTime from GeneralizedTime.
    t->type = type;
    return t;
}

TEST(ASN1TimeToTime, ReadsUtcAndGeneralizedTime) {
    struct Case {
        int type;
        const char* text;
        time_t expected;
    } cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
        {V_ASN1_UTCTIME, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "991231235959Z", 946684799},
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
        {V_ASN1_GENERALIZEDTIME, "20240229120000.5Z", 1709208000},
        // Malformed times give 0, not a date made of the fields that happened to parse.
        {V_ASN1_UTCTIME, "4912312359", 0},
        {V_ASN1_UTCTIME, "491331235959Z", 0},
        {V_ASN1_UTCTIME, "49123123595xZ", 0},
        {V_ASN1_GENERALIZEDTIME, "2024022912000Z", 0},
        {V_ASN1_GENERALIZEDTIME, "20240230120000Z", 0},
    };
    for (const Case& c : cases) {
        ASN1_TIME* t = MakeTime(c.type, c.text);
        EXPECT_EQ(ASN1TimeToTime(t), c.expected) << c.text;
        ASN1_TIME_free(t);
    }
    EXPECT_EQ(ASN1TimeToTime(nullptr), 0);
    ASN1_TIME* empty = ASN1_TIME_new();
    EXPECT_EQ(ASN1TimeToTime(empty), 0);
    ASN1_TIME_free(empty);
}

TEST(GetNameCN, TakesTheLastCommonNameInUtf8) {
    char buf[kCNBufSize];
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, (const unsigned char*)"Org", -1, -1, 0);
    GetNameCN(name, buf);
    EXPECT_STREQ(buf, "");
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)"first", -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)"d\xc3\xa9j\xc3\xa0", -1, -1, 0);
    GetNameCN(name, buf);
    EXPECT_STREQ(buf, "d\xc3\xa9j\xc3\xa0");
    X509_NAME_free(name);

    // An over-long name is cut to 1,023 bytes.
    std::string longCN(1500, 'x');
    ASN1_STRING* s = ASN1_STRING_type_new(V_ASN1_UTF8STRING);
    ASN1_STRING_set(s, longCN.data(), static_cast<int>(longCN.size()));
    X509_NAME* big = X509_NAME_new();
    X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING,
                                                       ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    ASSERT_NE(e, nullptr);
    X509_NAME_add_entry(big, e, -1, 0);
    GetNameCN(big, buf);
    EXPECT_EQ(std::string(buf), std::string(1023, 'x'));
    X509_NAME_ENTRY_free(e);
    X509_NAME_free(big);
    ASN1_STRING_free(s);
    GetNameCN(nullptr, buf);
    EXPECT_STREQ(buf, "");
}

TEST(GetCertPathFromURL, BuildsEntriesAndRefusesUnsafeNames) {
    VELMTEST_ASSERT_ISOLATED();
    int rc = velmtest::RunInChild([] {
        setenv("VELMVFS_UID", "1026", 1);
        const std::string dir = "/usr/velm/etc/velmvfs/1026/ssl/";
        EXPECT_EQ(GetCertPathFromURL("[fe80::1]:8443"), dir + "fe80::1:8443");
        EXPECT_EQ(GetCertPathFromURL("nas.example:443"), dir + "nas.example:443");
        EXPECT_EQ(GetCertPathFromURL("nas.example"), dir + "nas.example");
        EXPECT_EQ(GetCertPathFromURL("::1:5006"), dir + "::1:5006");
        const std::string refused[] = {
            "",       "/../etc/x", "/../etc/x:443",        "a/b:443",  ".", "..", ".:443",
            "..:443", ":443",      std::string("a\0b", 3), "[..]:443",
        };
        for (const std::string& name : refused) {
            EXPECT_EQ(GetCertPathFromURL(name), "") << name;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(TrustEntries, KindsAndReading) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string dir = velmtest::ScratchDir() + "/entries";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string pem = dir + "/pinned";
    std::string content;
    for (int i = 0; i < 3000; ++i) {
        content += static_cast<char>('A' + i % 26);
    }
    ASSERT_TRUE(velmtest::WriteFile(pem, content));
    ASSERT_EQ(symlink(Paths::kSystemCABundle, (dir + "/bundle-link").c_str()), 0);
    ASSERT_EQ(symlink(pem.c_str(), (dir + "/other-link").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/missing").c_str(), (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/bundle-link").c_str(), (dir + "/link-to-link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);

    struct Case {
        std::string path;
        bool rootCA;
    } cases[] = {
        {dir + "/bundle-link", true},
        {Paths::kSystemCABundle, true},
        {pem, false},
        {dir + "/other-link", false},
        {dir + "/dangling", false},
        {dir + "/link-to-link", false},
        {dir + "/missing", false},
        {dir, false},
        {dir + "/fifo", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isTrustRootCA(c.path.c_str()), c.rootCA) << c.path;
    }
    EXPECT_FALSE(isTrustRootCA(nullptr));

    char* data = GetCertData(pem.c_str());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data), content);
    free(data);
    data = GetCertData((dir + "/bundle-link").c_str());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data), velmtest::ReadFile(Paths::kSystemCABundle));
    free(data);
    EXPECT_EQ(GetCertData(nullptr), nullptr);
    EXPECT_EQ(GetCertData((dir + "/missing").c_str()), nullptr);
    EXPECT_EQ(GetCertData((dir + "/dangling").c_str()), nullptr);
    // Neither a folder nor a FIFO is read (and the FIFO does not block).
    EXPECT_EQ(GetCertData(dir.c_str()), nullptr);
    EXPECT_EQ(GetCertData((dir + "/fifo").c_str()), nullptr);
}

}  // namespace
