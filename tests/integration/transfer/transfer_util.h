// Helpers shared by the transfer tests: test data files, hashes and test clouds over the
// scripted HTTP server.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <json/json.h>

#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "fixtures/test_cloud.h"

namespace transfertest {

constexpr long long kMiB = 1024 * 1024;
constexpr const char* kServerID = "testcloud://acct";

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const unsigned long long v = gen();
        memcpy(&s[i], &v, 8);
    }
    for (; i < n; ++i) {
        s[i] = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

inline std::string HexOf(const unsigned char* md, unsigned len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

inline std::string Sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return HexOf(md, len);
}

// SHA-256 of a file's bytes from offset on; "" when it cannot be read.
inline std::string Sha256File(const std::string& path, off_t offset = 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    lseek(fd, offset, SEEK_SET);
    std::string buf(1 << 20, '\0');
    ssize_t n;
    while ((n = read(fd, &buf[0], buf.size())) > 0) {
        EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
    return HexOf(out, len);
}

inline long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A test cloud for the account kServerID whose files live under server's "/files".
inline std::unique_ptr<velmtest::TestCloud> MakeCloud(const velmtest::ScriptedHttpServer& server,
                                                      const std::string& serverID = kServerID) {
    Json::Value profile(Json::objectValue);
    profile["access_token"] = "test-access-token";
    profile["refresh_token"] = "test-refresh-token";
    profile["expire_time"] = "";
    profile["server_id"] = serverID;
    profile["client_id"] = "test-client";
    velmtest::TestCloud::Options options;
    options.baseURL = server.BaseURL();
    options.retries = 0;
    return std::unique_ptr<velmtest::TestCloud>(new velmtest::TestCloud(2001, profile, options));
}

// A GET rule that serves a file (with byte ranges unless ignoreRange), cut after cutAfter
// body bytes when cutAfter >= 0.
inline Json::Value ServeFile(const std::string& path, const std::string& file, long long cutAfter = -1,
                             bool ignoreRange = false) {
    Json::Value rule(Json::objectValue);
    rule["method"] = "GET";
    rule["path"] = path;
    rule["body_file"] = file;
    rule["ranges"] = !ignoreRange;
    if (cutAfter >= 0) {
        rule["cut_after"] = static_cast<Json::Int64>(cutAfter);
    }
    return rule;
}

// A PUT rule that stores the body in file.
inline Json::Value StoreUpload(const std::string& path, const std::string& file) {
    Json::Value rule(Json::objectValue);
    rule["method"] = "PUT";
    rule["path"] = path;
    rule["store_body"] = file;
    rule["record_body"] = false;
    rule["status"] = 201;
    rule["json"] = Json::Value(Json::objectValue);
    return rule;
}

inline std::string HeaderOf(const Json::Value& request, const char* name) {
    const Json::Value& v = request["headers"][name];
    return v.isString() ? v.asString() : "";
}

}  // namespace transfertest
