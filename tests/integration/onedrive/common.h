// Shared pieces of the OneDrive tests: the Graph fake on graph.microsoft.com:443 (and the
// token endpoint on login.live.com), profiles, the client table with an enciphered secret,
// and request filters.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fixtures/client_secret.h"
#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "fixtures/xattr_folder.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_onedrive.h"
#include "velmvfs/velmvfs_server.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"
#include "fixtures/digest.h"

namespace odtest {

constexpr const char* kServerID = "onedrive://velmuser1@example.com";
constexpr const char* kRootID = "8A1C0FFEE0D1!101";
constexpr const char* kAccountID = "5f0e3c2b1a09d8e7";
// An application registered the current way (a GUID), and one of the older registration.
constexpr const char* kClientID = "5e8b2c4d-1a2b-4c3d-9e8f-0123456789ab";
constexpr const char* kLegacyClientID = "0123456789ABCDEF";
constexpr const char* kClientSecret = "s3cr3t-Of-The-App";

inline Json::Value J(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

inline std::string Hex(const unsigned char* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
    return out;
}

inline std::string Sha256(const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return Hex(md, n);
}

inline std::string Base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

using velmtest::Encipher;

// Writes the deployment's client table (root-owned, mode 0600).
inline bool WriteClientTable(const Json::Value& table) {
    velmtest::Sh(std::string("mkdir -p ") + VELMVFS::Paths::kEtcDir);
    const std::string path = VELMVFS::Paths::kCloudClientsConf;
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string text = VJson::toString(table);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

inline bool WriteDefaultClientTable(const char* clientID = kClientID) {
    Json::Value t(Json::objectValue);
    t["onedrive"]["client_id"] = clientID;
    t["onedrive"]["client_secret"] = Encipher(kClientSecret, 0x35, 123456789u, 987654321u);
    return WriteClientTable(t);
}

inline Json::Value Profile(const std::string& expire = "", const std::string& accountInfo = "") {
    Json::Value p(Json::objectValue);
    p["access_token"] = "at-1";
    p["refresh_token"] = "rt-1";
    p["expire_time"] = expire;
    p["server_id"] = kServerID;
    p["client_id"] = "profile-client";
    p["account_info"] = accountInfo.empty() ? std::string("{\"id\":\"") + kAccountID + "\"}" : accountInfo;
    return p;
}

inline std::string Stale() {
    return std::to_string(static_cast<long long>(time(nullptr)) - 3600);
}

// The fake on port 443 of the provider's host names.
class Graph {
public:
    bool Start(const char* protocol = "onedrive", const char* serverID = kServerID) {
        velmtest::ScriptedHttpServer::Options o;
        o.https = true;
        o.port = 443;
        o.cert = velmtest::MakeCert(
            "graph.microsoft.com",
            {"graph.microsoft.com", "login.live.com", "login.microsoftonline.com", "my.microsoftpersonalcontent.com"},
            false);
        o.providers = {"onedrive"};
        return srv.Start(o);
    }
    Json::Value Control(const Json::Value& body) { return srv.ProviderControl("onedrive", body); }
    Json::Value Control(const char* text) { return Control(J(text)); }
    std::string AddFolder(const std::string& path) {
        Json::Value b(Json::objectValue);
        b["op"] = "add";
        b["path"] = path;
        b["folder"] = true;
        return Control(b)["id"].asString();
    }
    std::string AddFile(const std::string& path, const std::string& content) {
        Json::Value b(Json::objectValue);
        b["op"] = "add";
        b["path"] = path;
        b["content_b64"] = Base64(content);
        return Control(b)["id"].asString();
    }
    Json::Value Get(const std::string& path) {
        Json::Value b(Json::objectValue);
        b["op"] = "get";
        b["path"] = path;
        return Control(b);
    }
    std::vector<std::string> Tree() {
        std::vector<std::string> out;
        const Json::Value answer = Control("{\"op\": \"tree\"}");
        for (const Json::Value& p : answer["paths"])
            out.push_back(p.asString());
        return out;
    }
    // Later calls of Requests see only what arrives from now on (the drive stays).
    void Forget() { skip_ = srv.Requests().size(); }
    // Recorded requests whose path begins with prefix (and, when given, of that method).
    std::vector<Json::Value> Requests(const std::string& prefix = "", const std::string& method = "") {
        std::vector<Json::Value> out;
        const Json::Value all = srv.Requests();
        for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(skip_); i < all.size(); ++i) {
            const Json::Value& r = all[i];
            if (r["path"].asString().compare(0, prefix.size(), prefix) != 0) continue;
            if (!method.empty() && r["method"].asString() != method) continue;
            out.push_back(r);
        }
        return out;
    }
    velmtest::ScriptedHttpServer srv;

private:
    size_t skip_ = 0;
};

// A FUSE folder whose entries and attributes ("id::file", "standard::description") come from a
// map (xattr_fs.py), with root's live record of the test connection (a OneDrive one unless
// another protocol and server ID are given) pointing at it.
class FuseFolder {
public:
    bool Start(const char* protocol = "onedrive", const char* serverID = kServerID) {
        if (!fuse_.Start("od-fuse")) return false;
        mnt = fuse_.Mount();
        map = fuse_.MapFile();
        Json::Value record(Json::objectValue);
        record["protocol"] = protocol;
        record["email"] = "velmuser1@example.com";
        record["path"] = mnt;
        char conf[256];
        snprintf(conf, sizeof(conf), VELMVFS::Paths::kConnectConfFmt, 0u);
        unlink(conf);
        return VELMVFS::Server::CfgAppend(0, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, serverID, record);
    }
    // map: server path -> {"dir": bool, "size": n, "xattr": {name: text}}.
    bool Set(const Json::Value& m) { return velmtest::WriteFile(map, VJson::toString(m)); }
    // Entries for the given paths (a trailing "/" marks a folder) with their IDs.
    bool SetIDs(const std::vector<std::pair<std::string, std::string>>& entries) {
        Json::Value m(Json::objectValue);
        for (const auto& e : entries) {
            std::string path = e.first;
            const bool dir = !path.empty() && path.back() == '/';
            if (dir) path.pop_back();
            m[path]["dir"] = dir;
            if (!e.second.empty()) m[path]["xattr"]["id::file"] = e.second;
        }
        return Set(m);
    }
    std::string mnt, map;

private:
    velmtest::XattrFolder fuse_;
};

using velmtest::Bytes;

}  // namespace odtest
