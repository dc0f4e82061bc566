// Shared set-up of the Google Drive tests: the Drive fake on the service's own host names
// over HTTPS, a client for it, and the deployment's client table with an enciphered secret.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include <openssl/evp.h>

#include "fixtures/client_secret.h"
#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_gdrive.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"
#include "fixtures/digest.h"

namespace gdtest {
using velmtest::Encipher;
using velmtest::Md5Hex;

constexpr const char* kServerId = "google://someone@example.com";
constexpr const char* kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";

inline Json::Value Profile(const std::string& token = "tok-1", const std::string& expire = "") {
    Json::Value p(Json::objectValue);
    p["access_token"] = token;
    p["refresh_token"] = "refresh-1";
    p["expire_time"] = expire;
    p["server_id"] = kServerId;
    p["client_id"] = kClientId;
    return p;
}

// Writes the client table (root-owned, mode 0600 unless given).
inline bool WriteClientTable(const Json::Value& google, mode_t mode = 0600) {
    Json::Value table(Json::objectValue);
    table["google"] = google;
    if (velmtest::Sh(std::string("mkdir -p ") + VELMVFS::Paths::kEtcDir) != 0) return false;
    unlink(VELMVFS::Paths::kCloudClientsConf);
    if (!velmtest::WriteFile(VELMVFS::Paths::kCloudClientsConf, VJson::toString(table), mode)) return false;
    return chmod(VELMVFS::Paths::kCloudClientsConf, mode) == 0;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

using velmtest::Sha256Hex;

inline std::string Base64(const std::string& raw) {
    std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]),
                                    reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    b64.resize(static_cast<size_t>(len));
    return b64;
}

// The Drive fake on port 443 under the service's host names, with a test-CA certificate.
class DriveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new velmtest::ScriptedHttpServer();
        velmtest::ScriptedHttpServer::Options o;
        o.https = true;
        o.port = 443;
        o.cert = velmtest::MakeCert("www.googleapis.com",
                                    {"www.googleapis.com", "accounts.google.com", "oauth2.googleapis.com"}, false);
        o.providers = {"gdrive"};
        o.bind = "127.0.0.1";
        ASSERT_TRUE(server_->Start(o));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->Reset());
        mark_ = 0;
        Control(R"({"reset": true})");
        VELMVFS::Utils::SetSleepScaleForTest(0);
        drive_.reset(new VELMCloud::GDrive(velmtest::kUser1.uid, Profile()));
    }

    Json::Value Control(const std::string& text) {
        Json::Value body;
        EXPECT_TRUE(VJson::fromString(body, text)) << text;
        return server_->ProviderControl("gdrive", body);
    }
    Json::Value Control(const char* text) { return Control(std::string(text)); }
    Json::Value Control(const Json::Value& body) { return server_->ProviderControl("gdrive", body); }
    Json::Value Items() { return Control(R"({})")["items"]; }
    // Requests since the last Mark() (the server's own reset would also empty the fake).
    Json::Value Requests() {
        const Json::Value all = server_->Requests();
        Json::Value out(Json::arrayValue);
        for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(mark_); i < all.size(); ++i)
            out.append(all[i]);
        return out;
    }
    void Mark() { mark_ = server_->Requests().size(); }
    // Recorded requests whose path starts with prefix.
    Json::Value RequestsTo(const std::string& prefix) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& r : Requests()) {
            if (r["path"].asString().compare(0, prefix.size(), prefix) == 0) out.append(r);
        }
        return out;
    }

    static velmtest::ScriptedHttpServer* server_;
    std::unique_ptr<VELMCloud::GDrive> drive_;
    size_t mark_ = 0;
};

inline velmtest::ScriptedHttpServer* DriveTest::server_ = nullptr;

}  // namespace gdtest
