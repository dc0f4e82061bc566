// Taking location URIs apart: decoding, base and rest, default ports, trailing '/'.
#include <gtest/gtest.h>

#include <string>

#include "velmvfs/velmvfs_path.h"

using namespace VELMVFS::Utils;

TEST(URI, DecodeURI) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"ftp://host/", "ftp://host"},
        {"a%20b/", "a b"},  // 4 characters once decoded: the slash goes
        {"a/", "a/"},
        {"/", "/"},
        {"", ""},
        {"ab/", "ab"},
        {"ftp://host//", "ftp://host/"},  // only one slash goes
        {"%E4%B8%AD%2Fx", "\xE4\xB8\xAD/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeURI(c.in), c.out) << c.in;
    EXPECT_EQ(DecodeURI(nullptr), "");
}

TEST(URI, PartsAndBase) {
    struct {
        const char* uri;
        const char* base;  // GetURIParts
        const char* rest;
        const char* baseNoUser;  // GetBaseURI(.., false)
    } cases[] = {
        {"ftp://alice@127.0.0.1:2121/docs/a.txt", "ftp://alice@127.0.0.1:2121", "/docs/a.txt", "ftp://127.0.0.1:2121"},
        {"ftp://alice@127.0.0.1:2121", "ftp://alice@127.0.0.1:2121", "", "ftp://127.0.0.1:2121"},
        {"ftp://host/", "ftp://host", "/", "ftp://host"},
        {"sftp://bob@nas.example:2222/x/y/", "sftp://bob@nas.example:2222", "/x/y/", "sftp://nas.example:2222"},
        {"http://h/", "http://h", "/", "http://h"},                   // default port left out
        {"https://u@h:443/a", "https://u@h", ":443/a", "https://h"},  // written default port: rest not at the path
        {"ftp://mail%40example.com@h:21/p", "ftp://mail@example.com@h", "@h:21/p",
         "ftp://h"},  // escaped input: neither
        {"dav://u@h:8080/a%20b/c", "dav://u@h:8080", "/a%20b/c", "dav://h:8080"},
        {"sftp://[::1]:2222/d", "sftp://[::1]:2222", "/d", "sftp://[::1]:2222"},
    };
    for (const auto& c : cases) {
        std::string base = "old", rest = "old";
        ASSERT_TRUE(GetURIParts(c.uri, base, rest)) << c.uri;
        EXPECT_EQ(base, c.base) << c.uri;
        EXPECT_EQ(rest, c.rest) << c.uri;
        std::string withUser, noUser;
        ASSERT_TRUE(GetBaseURI(c.uri, withUser, true)) << c.uri;
        EXPECT_EQ(withUser, c.base) << c.uri;
        ASSERT_TRUE(GetBaseURI(c.uri, noUser, false)) << c.uri;
        EXPECT_EQ(noUser, c.baseNoUser) << c.uri;
    }
    std::string base = "keep", rest = "keep";
    for (const char* bad : {(const char*)nullptr, "no scheme at all", "/plain/path"}) {
        EXPECT_FALSE(GetURIParts(bad, base, rest)) << (bad ? bad : "null");
        EXPECT_FALSE(GetBaseURI(bad, base, true)) << (bad ? bad : "null");
    }
    EXPECT_EQ(base, "keep");
    EXPECT_EQ(rest, "keep");
}

TEST(URI, ProtocolAndHostWithPort) {
    struct {
        const char* uri;
        const char* scheme;
        const char* hostPort;
    } cases[] = {
        {"https://nas.example/x", "https", "nas.example:443"},  // the scheme's default port
        {"http://nas.example", "http", "nas.example:80"},
        {"ftp://h/", "ftp", "h:21"},
        {"sftp://nas.example:2222", "sftp", "nas.example:2222"},
        {"sftp://nas.example/", "sftp", "nas.example"},  // unknown scheme, no port written
        {"DAVS://User@Host:8443/p", "davs", "Host:8443"},
        {"sftp://[::1]:22/", "sftp", "::1:22"},
        {"ftp://my%20host:2121", "ftp", "my host:2121"},
    };
    for (const auto& c : cases) {
        std::string scheme, hostPort;
        ASSERT_TRUE(GetProtocol(c.uri, scheme)) << c.uri;
        EXPECT_EQ(scheme, c.scheme) << c.uri;
        ASSERT_TRUE(GetHostWithPort(c.uri, hostPort)) << c.uri;
        EXPECT_EQ(hostPort, c.hostPort) << c.uri;
    }
    std::string out = "keep";
    for (const char* bad : {(const char*)nullptr, "nothing", "/plain/path"}) {
        EXPECT_FALSE(GetProtocol(bad, out));
        EXPECT_FALSE(GetHostWithPort(bad, out));
    }
    EXPECT_EQ(out, "keep");
}

// Plain paths map to themselves; a location that climbs with ".." is refused.
TEST(URI, LocalFullPath) {
    std::string out;
    ASSERT_TRUE(GetFullPath("/var/tmp", out));
    EXPECT_EQ(out, "/var/tmp");
    ASSERT_TRUE(GetFullPath("file:///var/tmp/a%20b", out));
    EXPECT_EQ(out, "/var/tmp/a b");
    out = "keep";
    for (const char* bad : {(const char*)nullptr, "/var/tmp/../etc", "file:///var/tmp/%2e%2e/etc", "/var/.."}) {
        EXPECT_FALSE(GetFullPath(bad, out)) << (bad ? bad : "null");
    }
    EXPECT_EQ(out, "keep");
    std::string sub = "keep", path = "keep";
    EXPECT_FALSE(GetFullPath(2001, nullptr, "", "", sub, path));
    EXPECT_EQ(path, "keep");
    EXPECT_FALSE(GetFullPath(2001, "ftp://127.0.0.1:1", "a/../../x", "", sub, path));
    EXPECT_EQ(sub, "keep");
    EXPECT_EQ(path, "");
}
