// The Box client against the Box fake over real HTTPS under Box's own host names: account,
// paged listings, path resolution on the server, file operations, token refresh, downloads
// with ranges and retries, uploads with preflight and conflicts, and the error mappings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "fixtures/cancel_in_wait.h"
#include "cloud/cloud_transfer.h"
#include "fixtures/client_secret.h"
#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "fixtures/xattr_folder.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_box.h"
#include "velmvfs/velmvfs_server.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"

using namespace VELMCloud;
using velmtest::ScriptedHttpServer;

namespace {

constexpr const char* kClientID = "0123456789abcdefghijklmnopqrstuv";
constexpr const char* kSecret = "box-app-secret-for-tests";
constexpr const char* kServerID = "box://tester@example.com";

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

Json::Value Parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

class BoxClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!velmtest::Isolated()) {
            return;
        }
        server_ = new ScriptedHttpServer();
        ScriptedHttpServer::Options o;
        o.https = true;
        o.port = 443;
        o.cert = velmtest::MakeCert("api.box.com", {"api.box.com", "upload.box.com", "dl.boxcloud.com"}, false);
        o.providers = {"box"};
        ASSERT_TRUE(server_->Start(o));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_NE(server_, nullptr);
        ResetAll();
        VELMVFS::Utils::SetSleepScaleForTest(0);
        WriteAppSettings(kClientID, 0);
    }

    // Forgets rules, requests and the fake's state; the fake knows the application again.
    static void ResetAll() {
        ASSERT_TRUE(server_->Reset());
        Control(Parse(R"({"op": "config", "client_id": ")" + std::string(kClientID) + R"(", "client_secret": ")" +
                      kSecret + R"("})"));
    }

    static Json::Value Control(const Json::Value& body) { return server_->ProviderControl("box", body); }
    static void Seed(const std::string& itemsJson) {
        Json::Value body(Json::objectValue);
        body["op"] = "seed";
        body["items"] = Parse(itemsJson);
        Control(body);
    }
    static Json::Value Dump() { return Control(Parse(R"({"op": "dump"})"))["items"]; }

    // The application settings: the identifier and its enciphered secret, owned by owner.
    static void WriteAppSettings(const std::string& clientID, uid_t owner) {
        Json::Value s(Json::objectValue);
        s["box"]["client_id"] = clientID;
        s["box"]["client_secret"] = velmtest::Encipher(kSecret, 0x31, 9001, 77);
        ASSERT_EQ(velmtest::Sh(std::string("mkdir -p ") + VELMVFS::Paths::kEtcDir), 0);
        unlink(VELMVFS::Paths::kCloudClientsConf);
        ASSERT_TRUE(velmtest::WriteFile(VELMVFS::Paths::kCloudClientsConf, VJson::toString(s), 0644));
        ASSERT_EQ(chown(VELMVFS::Paths::kCloudClientsConf, owner, 100), 0);
    }

    // A client whose token expires in an hour (expire_time "" would never refresh).
    static std::unique_ptr<Box> MakeBox(const std::string& token = "box-access-1", long expireIn = 3600) {
        Json::Value profile(Json::objectValue);
        profile["server_id"] = kServerID;
        profile["access_token"] = token;
        profile["refresh_token"] = "box-refresh-1";
        profile["expire_time"] = std::to_string(time(nullptr) + expireIn);
        profile["client_id"] = kClientID;
        return std::unique_ptr<Box>(new Box(velmtest::kUser1.uid, profile));
    }

    static Json::Value Requests(const std::string& pathPrefix = "") {
        Json::Value all = server_->Requests(), out(Json::arrayValue);
        for (const Json::Value& r : all) {
            if (r["path"].asString().compare(0, pathPrefix.size(), pathPrefix) == 0) {
                out.append(r);
            }
        }
        return out;
    }

    static ScriptedHttpServer* server_;
};

ScriptedHttpServer* BoxClient::server_ = nullptr;

// A transfer record over a descriptor, as the transfer engine builds it.
struct FileXfer {
    std::unique_ptr<XferContext> ctx;
    XferData xfer;
    FileXfer(int fd, long long total, bool upload) : ctx(NewXferContext(nullptr, nullptr, nullptr)) {
        ctx->fd = fd;
        ctx->fileStart = lseek(fd, 0, SEEK_CUR);
        ctx->total = ctx->remaining = static_cast<unsigned long long>(total);
        xfer = upload ? XferData{&FileReadCallback, XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(ctx.get()),
                                 &FileSeekCallback}
                      : XferData{&FileWriteCallback, XFER_MODE_DOWNLOAD, static_cast<XferCallbackData*>(ctx.get()),
                                 nullptr};
    }
};

std::string ReadAll(const std::string& path) {
    std::string out;
    velmtest::Sh("true");
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// A FUSE folder whose entries carry the "id::file" attributes given, with root's live record
// of the connection pointing at it.
class FuseFolder {
public:
    // entries: server path (a trailing "/" marks a folder) -> item ID.
    bool Start(const std::vector<std::pair<std::string, std::string>>& entries) {
        Json::Value m(Json::objectValue);
        for (const auto& e : entries) {
            std::string path = e.first;
            const bool folder = !path.empty() && path.back() == '/';
            if (folder) path.pop_back();
            m[path]["dir"] = folder;
            m[path]["xattr"]["id::file"] = e.second;
        }
        if (!fuse_.Start("box-fuse") || !fuse_.Set(m)) {
            return false;
        }
        Json::Value record(Json::objectValue);
        record["protocol"] = "box";
        record["path"] = fuse_.Mount();
        char conf[256];
        snprintf(conf, sizeof(conf), VELMVFS::Paths::kConnectConfFmt, 0u);
        unlink(conf);
        return VELMVFS::Server::CfgAppend(0, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, kServerID, record);
    }

private:
    velmtest::XattrFolder fuse_;
};

// The requests of a method under a path prefix.
Json::Value Only(const Json::Value& requests, const std::string& method) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& r : requests) {
        if (r["method"].asString() == method) out.append(r);
    }
    return out;
}

// The items of a folder in the fake, name -> item.
std::map<std::string, Json::Value> ChildrenOf(const Json::Value& items, const std::string& folder) {
    std::map<std::string, Json::Value> out;
    for (const std::string& key : items.getMemberNames()) {
        if (items[key]["parent"]["id"].asString() == folder) out[items[key]["name"].asString()] = items[key];
    }
    return out;
}

}  // namespace

TEST_F(BoxClient, AccountInfoFields) {
    const struct {
        Json::Value params;
        const char* fields;
    } cases[] = {
        {Json::Value(Json::nullValue), "id,name,login,space_used,space_amount,max_upload_size"},
        {Json::Value(Json::objectValue), "id,name,login,space_used,space_amount,max_upload_size"},
        {Parse(R"({"fields": "id,login"})"), "id,login"},
    };
    for (const auto& c : cases) {
        ResetAll();
        auto box = MakeBox();
        Json::Value account;
        ASSERT_TRUE(box->GetAccountInfo(c.params, account));
        EXPECT_EQ(account["login"].asString(), "tester@example.com");
        const Json::Value reqs = Requests("/2.0/users/me");
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["query"]["fields"].asString(), c.fields);
        EXPECT_EQ(reqs[0]["host"].asString(), "api.box.com");
        EXPECT_EQ(reqs[0]["headers"]["authorization"].asString(), "Bearer box-access-1");
    }
}

TEST_F(BoxClient, ListingPagesAndIdForms) {
    const struct {
        int count;
        unsigned requests;
    } sizes[] = {{2500, 3}, {1000, 1}, {0, 1}};
    for (const auto& s : sizes) {
        ResetAll();
        Seed(R"([{"id": "12", "type": "folder", "name": "big", "parent": "0"}])");
        Json::Value many(Json::objectValue);
        many["op"] = "many";
        many["parent"] = "12";
        many["count"] = s.count;
        Control(many);
        auto box = MakeBox();
        Json::Value items;
        ASSERT_TRUE(box->ListFolder("folders/12", Json::Value(), items));
        EXPECT_EQ(items.size(), static_cast<unsigned>(s.count));
        const Json::Value reqs = Requests("/2.0/folders/12/items");
        ASSERT_EQ(reqs.size(), s.requests) << s.count;
        for (unsigned i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i]["query"]["offset"].asString(), std::to_string(i * 1000));
            EXPECT_EQ(reqs[i]["query"]["limit"].asString(), "1000");
            EXPECT_EQ(reqs[i]["query"]["fields"].asString(), "id,name,size,created_at,modified_at,parent,owned_by");
        }
    }

    // The three forms of a folder ID, and hidden names left out.
    ResetAll();
    Seed(R"([{"id": "12", "type": "folder", "name": "f", "parent": "0"},
             {"id": "13", "type": "file", "name": "a.txt", "parent": "12"},
             {"id": "14", "type": "folder", "name": ".VelmoraWorkingDirectory", "parent": "12"},
             {"id": "15", "type": "file", "name": "\"", "parent": "12"}])");
    const struct {
        const char* id;
        const char* path;
        unsigned count;
    } forms[] = {{"", "/2.0/folders/0/items", 1},
                 {"folders/12", "/2.0/folders/12/items", 1},
                 {"12", "/2.0/folders/12/items", 1}};
    for (const auto& f : forms) {
        ResetAll();
        Seed(R"([{"id": "12", "type": "folder", "name": "f", "parent": "0"},
                 {"id": "13", "type": "file", "name": "a.txt", "parent": "12"},
                 {"id": "14", "type": "folder", "name": ".VelmoraWorkingDirectory", "parent": "12"},
                 {"id": "15", "type": "file", "name": "\"", "parent": "12"}])");
        auto box = MakeBox();
        Json::Value items;
        ASSERT_TRUE(box->ListFolder(f.id, Json::Value(), items)) << f.id;
        EXPECT_EQ(items.size(), f.count) << f.id;
        EXPECT_EQ(Requests(f.path).size(), 1u) << f.id;
    }

    // A page without "total_count" fails, without a code; its entries stay in the result.
    ResetAll();
    ASSERT_TRUE(
        server_->Script(R"({"path": "/2.0/folders/0/items", "json": {"entries": [{"name": "x", "id": "1"}]}})"));
    auto box = MakeBox();
    Json::Value items;
    EXPECT_FALSE(box->ListFolder("", Json::Value(), items));
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(box->GetErrorCode(), 0);
}

TEST_F(BoxClient, PathResolutionOnServer) {
    Seed(R"([{"id": "10", "type": "folder", "name": "Docs", "parent": "0"},
             {"id": "11", "type": "folder", "name": "docs", "parent": "0"},
             {"id": "21", "type": "file", "name": "report.txt", "parent": "11"},
             {"id": "30", "type": "file", "name": "plan.txt", "parent": "0", "owner": "Alice"},
             {"id": "32", "type": "file", "name": "memo - Bob", "parent": "0"},
             {"id": "40", "type": "file", "name": "say \"hi\".txt", "parent": "0"},
             {"id": "50", "type": "folder", "name": ".VelmoraWorkingDirectory", "parent": "0"},
             {"id": "51", "type": "file", "name": "x", "parent": "50"}])");
    const struct {
        const char* path;
        bool ok;
        const char* id;
    } cases[] = {
        {"/docs/report.txt", true, "files/21"},   // the second of two case-equal folders holds it
        {"/DOCS", true, "folders/10"},            // the first in listing order
        {"/plan.txt - Alice", true, "files/30"},  // base name and owner
        {"/memo - Bob", true, "files/32"},        // the whole text as a name
        {"/plan.txt - Carol", false, ""},
        {"/say \"hi\".txt", true, "files/40"},  // compared exactly as stored
        {"/.VelmoraWorkingDirectory/x", false, ""},
        {"/", false, ""},
        {"/missing", false, ""},
        {"/docs/report.txt/deeper", false, ""},
    };
    for (const auto& c : cases) {
        auto box = MakeBox();
        std::string id;
        EXPECT_EQ(box->GetFileIDByPathFromServer("", c.path, "", "", id), c.ok) << c.path;
        EXPECT_EQ(id, c.id) << c.path;
        if (!c.ok) {
            EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND) << c.path;
        }
    }

    auto box = MakeBox();
    Json::Value item;
    ASSERT_TRUE(box->GetFileInfoByPathFromServer("/docs/report.txt", "", Json::Value(), "", item));
    EXPECT_EQ(item["name"].asString(), "report.txt");
    EXPECT_EQ(item["id"].asString(), "21");
    EXPECT_EQ(Requests("/2.0/files/21").size(), 1u);

    // A failing listing ends the walk with 49, whatever the listing's own code was.
    ASSERT_TRUE(server_->Script(R"({"path": "/2.0/folders/0/items", "status": 403, "json": {"code": "forbidden"}})"));
    std::string id;
    EXPECT_FALSE(box->GetFileIDByPathFromServer("", "/docs", "", "", id));
    EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get id by name docs from server", 5000));
}

TEST_F(BoxClient, FileOperations) {
    Seed(R"([{"id": "12", "type": "folder", "name": "f", "parent": "0"},
             {"id": "13", "type": "file", "name": "a.txt", "parent": "12", "content_b64": "YWJj"},
             {"id": "14", "type": "folder", "name": "sub", "parent": "12"},
             {"id": "15", "type": "file", "name": "deep.bin", "parent": "14"},
             {"id": "16", "type": "folder", "name": "target", "parent": "0"}])");
    auto box = MakeBox();

    ASSERT_TRUE(box->CreateFolder("folders/0", "made", Json::Value()));
    Json::Value req = Requests("/2.0/folders")[0];
    EXPECT_EQ(req["method"].asString(), "POST");
    Json::Value body = Parse(req["body"].asString());
    EXPECT_EQ(body["name"].asString(), "made");
    EXPECT_EQ(body["parent"]["id"].asString(), "0");
    EXPECT_EQ(req["headers"]["content-type"].asString(), "application/json");
    EXPECT_EQ(req["headers"]["content-length"].asString(), std::to_string(req["body_len"].asUInt()));

    // A name already present: 47 from Box's 409.
    EXPECT_FALSE(box->CreateFolder("folders/0", "MADE", Json::Value()));
    EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_EXISTS);

    ASSERT_TRUE(box->Rename("files/13", "b.txt"));
    ASSERT_TRUE(box->Move("", "files/13", "folders/16"));
    Json::Value items = Dump();
    EXPECT_EQ(items["13"]["name"].asString(), "b.txt");
    EXPECT_EQ(items["13"]["parent"]["id"].asString(), "16");
    const Json::Value puts = Requests("/2.0/files/13");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0]["method"].asString(), "PUT");
    EXPECT_EQ(Parse(puts[1]["body"].asString())["parent"]["id"].asString(), "16");

    // A folder goes with its contents.
    ASSERT_TRUE(box->Delete("folders/12"));
    EXPECT_EQ(Requests("/2.0/folders/12")[0]["query"]["recursive"].asString(), "true");
    items = Dump();
    EXPECT_FALSE(items.isMember("12"));
    EXPECT_FALSE(items.isMember("14"));
    EXPECT_FALSE(items.isMember("15"));

    // Not found.
    EXPECT_FALSE(box->Delete("files/999"));
    EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);

    // Search, and a search answer without "entries".
    Json::Value hits;
    ASSERT_TRUE(box->SearchFile("b.tx", hits));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["id"].asString(), "13");
    const Json::Value search = Requests("/2.0/search").operator[](0u);
    EXPECT_EQ(search["query"]["content_types"].asString(), "name");
    EXPECT_EQ(search["query"]["query"].asString(), "b.tx");
    ASSERT_TRUE(server_->Script(R"({"path": "/2.0/search", "json": {"total_count": 0}})"));
    EXPECT_FALSE(box->SearchFile("b", hits));
    EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
}

TEST_F(BoxClient, CopyNeedsKnownIds) {
    auto box = MakeBox();
    const struct {
        const char* from;
        const char* to;
        bool slashLog;
    } cases[] = {
        {"/a.txt", "no-slash", true}, {"/not/mounted.txt", "/b.txt", false},  // no FUSE folder knows the source
    };
    for (const auto& c : cases) {
        ResetAll();
        EXPECT_FALSE(box->Copy(c.from, c.to));
        EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
        EXPECT_EQ(server_->Requests().size(), 0u);
        if (c.slashLog) {
            EXPECT_TRUE(velmtest::WaitForSyslog("Failed to find / from [no-slash]", 5000));
        }
    }
}

TEST_F(BoxClient, TokenRefresh) {
    // A stale token is renewed before the request, and the request carries the new one.
    {
        auto box = MakeBox("box-access-1", -3600);
        Json::Value account;
        ASSERT_TRUE(box->GetAccountInfo(Json::Value(), account));
        const Json::Value tokens = Requests("/oauth2/token");
        ASSERT_EQ(tokens.size(), 1u);
        const std::string form = tokens[0]["body"].asString();
        EXPECT_NE(form.find("grant_type=refresh_token"), std::string::npos);
        EXPECT_NE(form.find("refresh_token=box-refresh-1"), std::string::npos);
        EXPECT_NE(form.find(std::string("client_id=") + kClientID), std::string::npos);
        EXPECT_NE(form.find(std::string("client_secret=") + kSecret), std::string::npos);
        EXPECT_EQ(Requests("/2.0/users/me")[0]["headers"]["authorization"].asString(), "Bearer box-access-2");
        EXPECT_EQ(box->GetTokenInfo().refreshToken, "box-refresh-2");
        // The secret never reaches the log.
        EXPECT_TRUE(velmtest::SyslogGrep(kSecret).empty());
    }
    // A token that the service refuses (401) is renewed once and the request sent again.
    {
        ResetAll();
        Control(Parse(R"({"op": "config", "access_token": "box-access-new"})"));
        auto box = MakeBox("box-access-old");
        Json::Value items;
        ASSERT_TRUE(box->ListFolder("", Json::Value(), items));
        EXPECT_EQ(Requests("/oauth2/token").size(), 1u);
        const Json::Value lists = Requests("/2.0/folders/0/items");
        ASSERT_EQ(lists.size(), 2u);
        EXPECT_EQ(lists[1]["headers"]["authorization"].asString(), "Bearer box-access-2");
    }
    // No secret for the profile's identifier, or settings not owned by root: no token request.
    const struct {
        const char* settingsID;
        uid_t owner;
        const char* log;
    } refusals[] = {
        {"another0123456789abcdefghijklmno", 0, "Failed to find the secret by"},
        {kClientID, velmtest::kUser1.uid, "Ignored /usr/velm/etc/velmvfs/cloud_clients.conf"},
    };
    for (const auto& r : refusals) {
        ResetAll();
        WriteAppSettings(r.settingsID, r.owner);
        auto box = MakeBox("box-access-1", -3600);
        Json::Value account;
        EXPECT_FALSE(box->GetAccountInfo(Json::Value(), account));
        EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);
        EXPECT_EQ(server_->Requests().size(), 0u);
        EXPECT_TRUE(velmtest::WaitForSyslog(r.log, 5000)) << r.log;
    }
}

TEST_F(BoxClient, UpdateAccountInfoWithoutLiveRecord) {
    auto box = MakeBox();
    EXPECT_FALSE(box->UpdateAccountInfo());
    EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_CONFIG_UPDATE_FAILED);
    EXPECT_EQ(Requests("/2.0/users/me")[0]["query"]["fields"].asString(),
              "id,name,login,space_used,space_amount,max_upload_size");
}

TEST_F(BoxClient, DownloadsAndRanges) {
    const std::string content = RandomBytes(300000, 7);
    Json::Value seed(Json::arrayValue);
    seed[0]["id"] = "70";
    seed[0]["type"] = "file";
    seed[0]["name"] = "blob.bin";
    seed[0]["parent"] = "0";
    seed[0]["content_b64"] = velmtest::Base64Encode(content);
    Seed(VJson::toString(seed));
    const std::string url = "https://api.box.com/2.0/files/70/content";

    // A byte range into a buffer.
    {
        auto box = MakeBox();
        char buf[50];
        long long got = 0;
        ASSERT_TRUE(Cloud::DownloadFileToBuffer(box.get(), url, buf, 100, 50, &got, nullptr, nullptr, nullptr));
        EXPECT_EQ(got, 50);
        EXPECT_EQ(std::string(buf, 50), content.substr(100, 50));
        EXPECT_EQ(Requests("/2.0/files/70/content")[0]["headers"]["range"].asString(), "bytes=100-149");
    }
    // The whole file (len 0): no range.
    {
        ResetAll();
        Seed(VJson::toString(seed));
        auto box = MakeBox();
        const std::string path = velmtest::ScratchDir() + "/box-whole.bin";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        FileXfer x(fd, static_cast<long long>(content.size()), false);
        Json::Value params(Json::objectValue);
        params["url"] = url;
        ASSERT_TRUE(box->Download(&x.xfer, params));
        close(fd);
        EXPECT_EQ(ReadAll(path), content);
        // From byte 0 to the end: the answer then names the file's size.
        EXPECT_EQ(Requests("/2.0/files/70/content")[0]["headers"]["range"].asString(), "bytes=0-");
    }
    // A missing file: 49; an empty URL: 26 without a request.
    {
        auto box = MakeBox();
        char buf[10];
        long long got = -1;
        EXPECT_FALSE(Cloud::DownloadFileToBuffer(box.get(), "https://api.box.com/2.0/files/71/content", buf, 0, 10,
                                                 &got, nullptr, nullptr, nullptr));
        EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
        EXPECT_EQ(got, -1);
        EXPECT_FALSE(Cloud::DownloadFileToBuffer(box.get(), "", buf, 0, 10, &got, nullptr, nullptr, nullptr));
        EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
    }
    // Retryable failures: six attempts, then the end.
    {
        ResetAll();
        Seed(VJson::toString(seed));
        ASSERT_TRUE(server_->Script(R"({"path": "/2.0/files/70/content", "status": 503, "times": 6})"));
        auto box = MakeBox();
        char buf[10];
        long long got = 0;
        EXPECT_FALSE(Cloud::DownloadFileToBuffer(box.get(), url, buf, 0, 10, &got, nullptr, nullptr, nullptr));
        EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_SERVER_ERROR);
        EXPECT_EQ(Requests("/2.0/files/70/content").size(), 6u);
        EXPECT_TRUE(velmtest::WaitForSyslog("Retry Download: 6/6", 5000));
    }
    // Bytes already written: no retry from the start.
    {
        ResetAll();
        ASSERT_TRUE(server_->Script(
            R"({"path": "/2.0/files/70/content", "body": "0123456789abcdefghij", "cut_after": 5, "times": -1})"));
        auto box = MakeBox();
        const std::string path = velmtest::ScratchDir() + "/box-cut.bin";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        FileXfer x(fd, 20, false);
        Json::Value params(Json::objectValue);
        params["url"] = url;
        EXPECT_FALSE(box->Download(&x.xfer, params));
        close(fd);
        EXPECT_EQ(Requests("/2.0/files/70/content").size(), 1u);
        EXPECT_EQ(ReadAll(path), "01234");
    }
}

TEST_F(BoxClient, Uploads) {
    Seed(R"([{"id": "12", "type": "folder", "name": "dir", "parent": "0"},
             {"id": "80", "type": "file", "name": "old.bin", "parent": "12", "content_b64": "b2xk"},
             {"id": "81", "type": "file", "name": "clash.bin", "parent": "0", "content_b64": "b2xk"},
             {"id": "82", "type": "folder", "name": "folder.bin", "parent": "0"}])");
    // Binary content with NUL, CR LF and a multipart boundary's prefix inside.
    const std::string content =
        RandomBytes(200000, 3) + std::string("\0\r\n--------------------", 23) + RandomBytes(1000, 4);
    const std::string src = velmtest::ScratchDir() + "/box-up.bin";
    ASSERT_TRUE(velmtest::WriteFile(src, content));

    const struct {
        const char* label;
        const char* id;
        const char* name;
        const char* parent;
        const char* script;      // a fault before the upload succeeds
        const char* uploadPath;  // the address the upload is given
        const char* preflightPath;
        const char* sentPath;  // where the bytes go (nullptr: uploadPath)
        const char* keptID;    // the item that receives them ("": a new one)
    } cases[] = {
        {"new file in the root", "", "new.bin", "0", nullptr, "/api/2.0/files/content", "/2.0/files/content", nullptr,
         ""},
        {"new version", "80", "old.bin", "12", nullptr, "/api/2.0/files/80/content", "/2.0/files/80/content", nullptr,
         "80"},
        // The file that holds the name gets a new version; it is not deleted first.
        {"conflicting file replaced", "", "clash.bin", "0", nullptr, "/api/2.0/files/content", "/2.0/files/content",
         "/api/2.0/files/81/content", "81"},
        {"server error, resent", "", "again.bin", "12",
         R"({"path": "/api/2.0/files/content", "status": 503, "record_body": false})", "/api/2.0/files/content",
         "/2.0/files/content", nullptr, ""},
        {"token refused, renewed", "", "auth.bin", "12",
         R"({"path": "/api/2.0/files/content", "status": 401, "record_body": false})", "/api/2.0/files/content",
         "/2.0/files/content", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.script) {
            ASSERT_TRUE(server_->Script(c.script));
        }
        auto box = MakeBox();
        const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FileXfer x(fd, static_cast<long long>(content.size()), true);
        Json::Value params(Json::objectValue);
        params["url"] = std::string("https://upload.box.com") + c.uploadPath;
        if (*c.id) params["id"] = c.id;
        params["name"] = c.name;
        params["parent_id"] = c.parent;
        params["full_path"] = "";
        params["total_bytes"] = static_cast<Json::UInt64>(content.size());
        EXPECT_TRUE(box->Upload(&x.xfer, params));
        close(fd);

        const Json::Value pre = Requests(c.preflightPath);
        ASSERT_FALSE(pre.empty());
        EXPECT_EQ(pre[0]["method"].asString(), "OPTIONS");
        const Json::Value attrs = Parse(pre[0]["body"].asString());
        EXPECT_EQ(attrs["name"].asString(), c.name);
        EXPECT_EQ(attrs["parent"]["id"].asString(), c.parent);
        EXPECT_EQ(attrs["size"].asUInt64(), content.size());
        const Json::Value ups = Requests(c.sentPath ? c.sentPath : c.uploadPath);
        ASSERT_EQ(ups.size(), c.script ? 2u : 1u);
        EXPECT_EQ(ups[0]["host"].asString(), "upload.box.com");
        const std::string refused = c.script && strstr(c.script, "401") ? "1" : "0";
        EXPECT_EQ(std::to_string(Requests("/oauth2/token").size()), refused);
        EXPECT_EQ(ups[ups.size() - 1]["headers"]["authorization"].asString(),
                  refused == "1" ? "Bearer box-access-2" : "Bearer box-access-1");
        EXPECT_TRUE(Only(Requests("/2.0/files/81"), "DELETE").empty());

        // Exactly the bytes, under the name, in the folder.
        const Json::Value items = Dump();
        bool found = false;
        for (const std::string& key : items.getMemberNames()) {
            const Json::Value& it = items[key];
            if (it["name"].asString() == c.name && it["parent"]["id"].asString() == c.parent) {
                EXPECT_EQ(velmtest::Base64Decode(it["content_b64"].asString()), content);
                if (*c.keptID) {
                    EXPECT_EQ(key, c.keptID);
                }
                found = true;
            }
        }
        EXPECT_TRUE(found);
        ResetAll();
        Seed(R"([{"id": "12", "type": "folder", "name": "dir", "parent": "0"},
                 {"id": "80", "type": "file", "name": "old.bin", "parent": "12", "content_b64": "b2xk"},
                 {"id": "81", "type": "file", "name": "clash.bin", "parent": "0", "content_b64": "b2xk"},
                 {"id": "82", "type": "folder", "name": "folder.bin", "parent": "0"}])");
    }

    // The name of a folder is never taken over: 36, the folder stays.
    auto box = MakeBox();
    const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileXfer x(fd, static_cast<long long>(content.size()), true);
    Json::Value params(Json::objectValue);
    params["url"] = "https://upload.box.com/api/2.0/files/content";
    params["name"] = "folder.bin";
    params["parent_id"] = "0";
    params["total_bytes"] = static_cast<Json::UInt64>(content.size());
    EXPECT_FALSE(box->Upload(&x.xfer, params));
    close(fd);
    EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_IS_DIRECTORY);
    EXPECT_TRUE(Dump().isMember("82"));
    EXPECT_TRUE(Requests("/api/2.0/files/content").empty());
}

TEST_F(BoxClient, UploadSizeQuestions) {
    Control(Parse(R"({"op": "config", "max_upload": 300000000, "space_left": 280000000})"));
    const struct {
        unsigned long long size;
        bool ok;
        int code;
        unsigned preflights;
    } cases[] = {
        {262144000ULL, true, 0, 0},
        {262144001ULL, true, 0, 1},
        {290000000ULL, false, VELMVFS::VFS_ERR_QUOTA_EXCEEDED, 1},
        {310000000ULL, false, VELMVFS::VFS_ERR_FILE_TOO_LARGE, 1},
        {5368709121ULL, false, VELMVFS::VFS_ERR_FILE_TOO_LARGE, 0},
    };
    for (const auto& c : cases) {
        ResetAll();
        Control(Parse(R"({"op": "config", "max_upload": 300000000, "space_left": 280000000})"));
        auto box = MakeBox();
        EXPECT_EQ(box->CanFileUpload(c.size), c.ok) << c.size;
        if (!c.ok) {
            EXPECT_EQ(box->GetErrorCode(), c.code) << c.size;
        }
        const Json::Value pre = Requests("/2.0/files/content");
        ASSERT_EQ(pre.size(), c.preflights) << c.size;
        if (c.preflights) {
            const Json::Value attrs = Parse(pre[0]["body"].asString());
            EXPECT_EQ(attrs["parent"]["id"].asString(), "0");
            EXPECT_EQ(attrs["size"].asUInt64(), c.size);
        }
    }
}

// A copy lands under the destination's name. On a name conflict only the file at the
// destination path gives way: never a folder, never the source, never another item than the
// one the service names, and a second conflict fails.
TEST_F(BoxClient, CopyUnderTheDestinationName) {
    const char* seed = R"([{"id": "12", "type": "folder", "name": "dir", "parent": "0"},
             {"id": "13", "type": "file", "name": "a.txt", "parent": "12", "content_b64": "QUFB"},
             {"id": "16", "type": "folder", "name": "target", "parent": "0"},
             {"id": "17", "type": "file", "name": "b.txt", "parent": "16", "content_b64": "b2xk"},
             {"id": "18", "type": "file", "name": "a.txt", "parent": "16", "content_b64": "ZGVjb3k="},
             {"id": "19", "type": "folder", "name": "sub", "parent": "16"}])";
    FuseFolder fuse;
    ASSERT_TRUE(fuse.Start({{"/dir/", "folders/12"},
                            {"/dir/a.txt", "files/13"},
                            {"/target/", "folders/16"},
                            {"/target/b.txt", "files/17"},
                            {"/target/a.txt", "files/18"},
                            {"/target/sub/", "folders/19"}}));
    // A conflict answer that names item 17 or 18 (for the scripted second conflicts).
    const auto conflictRule = [](const char* id, int times) {
        return std::string(R"({"method": "POST", "path": "/2.0/files/13/copy", "status": 409, "times": )") +
               std::to_string(times) +
               R"(, "json": {"type": "error", "status": 409, "code": "item_name_in_use", "message": "in use",
               "context_info": {"conflicts": [{"type": "file", "id": ")" +
               id + R"(", "name": "b.txt"}]}}})";
    };
    const struct {
        const char* label;
        const char* from;
        const char* to;
        std::string script;  // answers before the fake's own
        bool ok;
        int code;
        std::vector<std::string> deleted;  // item IDs gone afterwards
        const char* copied;                // the new item's name in folder 16 ("" none)
    } cases[] = {
        {"another name", "/dir/a.txt", "/target/new.txt", "", true, 0, {}, "new.txt"},
        {"over a file", "/dir/a.txt", "/target/b.txt", "", true, 0, {"17"}, "b.txt"},
        {"over a folder", "/dir/a.txt", "/target/sub", "", false, VELMVFS::VFS_ERR_IS_DIRECTORY, {}, ""},
        {"a second conflict",
         "/dir/a.txt",
         "/target/b.txt",
         conflictRule("17", 2),
         false,
         VELMVFS::VFS_ERR_EXISTS,
         {"17"},
         ""},
        {"the service names another item",
         "/dir/a.txt",
         "/target/b.txt",
         conflictRule("18", 1),
         false,
         VELMVFS::VFS_ERR_EXISTS,
         {},
         ""},
        {"onto itself", "/target/b.txt", "/target/b.txt", "", false, VELMVFS::VFS_ERR_EXISTS, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResetAll();
        Seed(seed);
        if (!c.script.empty()) {
            ASSERT_TRUE(server_->Script(c.script));
        }
        auto box = MakeBox();
        EXPECT_EQ(box->Copy(c.from, c.to), c.ok);
        if (!c.ok) {
            EXPECT_EQ(box->GetErrorCode(), c.code);
        }
        const Json::Value items = Dump();
        for (const char* id : {"13", "17", "18", "19"}) {
            const bool gone = std::find(c.deleted.begin(), c.deleted.end(), id) != c.deleted.end();
            EXPECT_EQ(items.isMember(id), !gone) << id;
        }
        EXPECT_EQ(velmtest::Base64Decode(items["18"]["content_b64"].asString()), "decoy");
        const Json::Value copies = Requests("/2.0/files/13/copy");
        if (!copies.empty()) {
            const Json::Value body = Parse(copies[0]["body"].asString());
            EXPECT_EQ(body["name"].asString(), strrchr(c.to, '/') + 1);
            EXPECT_EQ(body["parent"]["id"].asString(), "16");
            EXPECT_EQ(copies[0]["headers"]["content-type"].asString(), "application/json");
        }
        if (*c.copied) {
            const auto kids = ChildrenOf(items, "16");
            ASSERT_EQ(kids.count(c.copied), 1u);
            EXPECT_EQ(velmtest::Base64Decode(kids.at(c.copied)["content_b64"].asString()), "AAA");
            EXPECT_NE(kids.at(c.copied)["id"].asString(), "17");
        }
    }
}

// Names with double quotes and backslashes reach the service exactly as given: the JSON writer
// escapes them once. The service keeps a double quote and refuses a backslash (38).
TEST_F(BoxClient, NamesAreSentExactly) {
    const std::string src = velmtest::ScratchDir() + "/box-name.bin";
    ASSERT_TRUE(velmtest::WriteFile(src, "name test"));
    const struct {
        const char* name;
        bool stored;
    } names[] = {{"say \"hi\"", true}, {"q\"uo\"te.txt", true}, {"back\\slash", false}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        for (const char* op : {"create", "rename", "upload"}) {
            SCOPED_TRACE(op);
            ResetAll();
            Seed(R"([{"id": "13", "type": "file", "name": "a.txt", "parent": "0", "content_b64": "QUFB"}])");
            auto box = MakeBox();
            bool ok = false;
            std::string sentPath;
            if (std::string(op) == "create") {
                ok = box->CreateFolder("folders/0", n.name, Json::Value());
                sentPath = "/2.0/folders";
            } else if (std::string(op) == "rename") {
                ok = box->Rename("files/13", n.name);
                sentPath = "/2.0/files/13";
            } else {
                const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                FileXfer x(fd, 9, true);
                Json::Value params(Json::objectValue);
                params["url"] = "https://upload.box.com/api/2.0/files/content";
                params["name"] = n.name;
                params["parent_id"] = "0";
                params["total_bytes"] = 9;
                ok = box->Upload(&x.xfer, params);
                close(fd);
                sentPath = "/2.0/files/content";  // the preflight carries the name first
            }
            EXPECT_EQ(ok, n.stored);
            const Json::Value sent = Requests(sentPath);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(Parse(sent[0]["body"].asString())["name"].asString(), n.name);
            const auto kids = ChildrenOf(Dump(), "0");
            EXPECT_EQ(kids.count(n.name), n.stored ? 1u : 0u);
            if (!n.stored) {
                EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_INVALID_NAME);
            }
        }
    }
    // A path with such a name resolves by its exact name.
    ResetAll();
    Seed(R"([{"id": "40", "type": "folder", "name": "say \"hi\"", "parent": "0"},
             {"id": "41", "type": "file", "name": "x", "parent": "40"}])");
    auto box = MakeBox();
    std::string id;
    ASSERT_TRUE(box->GetFileIDByPathFromServer("", "/say \"hi\"/x", "", "", id));
    EXPECT_EQ(id, "files/41");
}

// The preflight goes out as JSON and reads the conflict in either form the service uses; the
// size question for large files never removes anything, whatever item holds the probe's name.
TEST_F(BoxClient, PreflightAsDocumented) {
    const std::string src = velmtest::ScratchDir() + "/box-pre.bin";
    ASSERT_TRUE(velmtest::WriteFile(src, "fresh"));
    for (bool asObject : {false, true}) {
        SCOPED_TRACE(asObject ? "conflict as object" : "conflict as array");
        ResetAll();
        Seed(R"([{"id": "81", "type": "file", "name": "clash.bin", "parent": "0", "content_b64": "b2xk"}])");
        Json::Value op = Parse(R"({"op": "conflict_object"})");
        op["on"] = asObject;
        Control(op);
        auto box = MakeBox();
        const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FileXfer x(fd, 5, true);
        Json::Value params(Json::objectValue);
        params["url"] = "https://upload.box.com/api/2.0/files/content";
        params["name"] = "clash.bin";
        params["parent_id"] = "0";
        params["total_bytes"] = 5;
        EXPECT_TRUE(box->Upload(&x.xfer, params));
        close(fd);
        const Json::Value pre = Requests("/2.0/files/content");
        ASSERT_FALSE(pre.empty());
        EXPECT_EQ(pre[0]["method"].asString(), "OPTIONS");
        EXPECT_EQ(pre[0]["headers"]["content-type"].asString(), "application/json");
        EXPECT_TRUE(Only(Requests("/2.0/files/81"), "DELETE").empty());
        const auto kids = ChildrenOf(Dump(), "0");
        ASSERT_EQ(kids.count("clash.bin"), 1u);
        EXPECT_EQ(kids.at("clash.bin")["id"].asString(), "81");
        EXPECT_EQ(velmtest::Base64Decode(kids.at("clash.bin")["content_b64"].asString()), "fresh");
    }

    // The upload into that name fails: the file that held it is still there, unchanged.
    ResetAll();
    Seed(R"([{"id": "81", "type": "file", "name": "clash.bin", "parent": "0", "content_b64": "b2xk"}])");
    ASSERT_TRUE(server_->Script(R"({"path": "/api/2.0/files/81/content", "status": 400, "times": -1,
                                    "json": {"type": "error", "status": 400, "code": "bad_request"}})"));
    {
        auto box = MakeBox();
        const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FileXfer x(fd, 5, true);
        Json::Value params(Json::objectValue);
        params["url"] = "https://upload.box.com/api/2.0/files/content";
        params["name"] = "clash.bin";
        params["parent_id"] = "0";
        params["total_bytes"] = 5;
        EXPECT_FALSE(box->Upload(&x.xfer, params));
        close(fd);
        const auto kids = ChildrenOf(Dump(), "0");
        ASSERT_EQ(kids.count("clash.bin"), 1u);
        EXPECT_EQ(velmtest::Base64Decode(kids.at("clash.bin")["content_b64"].asString()), "old");
    }

    // Items named like every probe name of the next seconds: none is touched by the question.
    ResetAll();
    Json::Value seed(Json::arrayValue);
    const long now = static_cast<long>(time(nullptr));
    for (long t = now - 1; t <= now + 5; ++t) {
        Json::Value it(Json::objectValue);
        it["id"] = std::to_string(900 + (t - now + 1));
        it["type"] = "file";
        it["name"] = std::to_string(t);
        it["parent"] = "0";
        it["content_b64"] = "a2VlcA==";
        seed.append(it);
    }
    Seed(VJson::toString(seed));
    auto box = MakeBox();
    EXPECT_TRUE(box->CanFileUpload(262144001ULL));
    EXPECT_EQ(Requests("/2.0/files/content").size(), 1u);
    EXPECT_EQ(Only(server_->Requests(), "DELETE").size(), 0u);
    EXPECT_EQ(ChildrenOf(Dump(), "0").size(), seed.size());
}

// Offset paging goes on at a fixed step through short or empty pages until the offset passes
// "total_count" (one more than the last entry's offset, not a count). An answer that serves a
// smaller page than asked fails the listing: following its limit would send a request per
// entry (300,001 for a limit of 1), and keeping the step would skip entries.
TEST_F(BoxClient, ListingToleratesShortPages) {
    const auto page = [](int total, int offset, int limit, int entries) {
        Json::Value p(Json::objectValue);
        p["total_count"] = total;
        p["offset"] = offset;
        p["limit"] = limit;
        p["entries"] = Json::Value(Json::arrayValue);
        for (int i = 0; i < entries; ++i) {
            Json::Value e(Json::objectValue);
            e["type"] = "file";
            e["id"] = std::to_string(offset + i + 1);
            e["name"] = "f" + std::to_string(offset + i);
            p["entries"].append(e);
        }
        Json::Value rule(Json::objectValue);
        rule["path"] = "/2.0/folders/0/items";
        rule["json"] = p;
        return rule;
    };
    const struct {
        const char* label;
        std::vector<Json::Value> pages;
        std::vector<std::string> offsets;
        bool ok;
        unsigned entries;
    } cases[] = {
        {"an empty page inside",
         {page(3000, 0, 1000, 2), page(3000, 1000, 1000, 0), page(2500, 2000, 1000, 1)},
         {"0", "1000", "2000"},
         true,
         3},
        {"a smaller limit", {page(900, 0, 500, 1), page(900, 500, 500, 1)}, {"0"}, false, 0},
        {"a limit of 1 on every page", {page(300001, 0, 1, 0)}, {"0"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResetAll();
        for (Json::Value rule : c.pages) {
            if (c.pages.size() == 1) {
                rule["times"] = -1;  // the same answer for every page
            }
            ASSERT_TRUE(server_->Script(rule));
        }
        auto box = MakeBox();
        Json::Value items;
        ASSERT_EQ(box->ListFolder("", Json::Value(), items), c.ok);
        if (c.ok) {
            EXPECT_EQ(items.size(), c.entries);
        } else {
            EXPECT_NE(box->GetErrorCode(), VELMVFS::VFS_ERR_NONE);
        }
        const Json::Value reqs = Requests("/2.0/folders/0/items");
        ASSERT_EQ(reqs.size(), c.offsets.size());
        for (unsigned i = 0; i < reqs.size(); ++i)
            EXPECT_EQ(reqs[i]["query"]["offset"].asString(), c.offsets[i]);
    }
}

// Downloads go through the service's redirect to the content host, which gets the range and
// no token. A range without an end is the rest of the file; an answer that the file is not
// ready is waited on; a body that ends before its announced length is a failure.
TEST_F(BoxClient, DownloadsThroughTheRedirect) {
    const std::string content = RandomBytes(100000, 11);
    Json::Value seed(Json::arrayValue);
    seed[0]["id"] = "70";
    seed[0]["type"] = "file";
    seed[0]["name"] = "blob.bin";
    seed[0]["parent"] = "0";
    seed[0]["content_b64"] = velmtest::Base64Encode(content);
    const std::string url = "https://api.box.com/2.0/files/70/content";
    const std::string path = velmtest::ScratchDir() + "/box-dl.bin";
    const struct {
        const char* label;
        const char* control;  // the fake's answer before the file
        long long from, len;
        bool ok;
        int code;
        const char* range;
        unsigned apiRequests;
    } cases[] = {
        {"rest of the file", nullptr, 1000, 0, true, 0, "bytes=1000-", 1},
        {"part of the file", nullptr, 10, 20, true, 0, "bytes=10-29", 1},
        {"not ready twice", R"({"op": "not_ready", "file_id": "70", "count": 2, "retry_after": 7})", 0, 0, true, 0,
         "bytes=0-", 3},
        {"body ends early", R"({"op": "short_body", "file_id": "70", "bytes": 4000})", 0, 0, false,
         VELMVFS::VFS_ERR_RECEIVE_FAILED, "bytes=0-", 1},
        {"range ends early", R"({"op": "short_body", "file_id": "70", "bytes": 10})", 500, 100, false,
         VELMVFS::VFS_ERR_RECEIVE_FAILED, "bytes=500-599", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResetAll();
        Seed(VJson::toString(seed));
        if (c.control) Control(Parse(c.control));
        auto box = MakeBox();
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        FileXfer x(fd, c.len ? c.len : static_cast<long long>(content.size()) - c.from, false);
        x.ctx->wantedFrom = c.from;
        Json::Value params(Json::objectValue);
        params["url"] = url;
        params["from_bytes"] = static_cast<Json::Int64>(c.from);
        params["len"] = static_cast<Json::Int64>(c.len);
        EXPECT_EQ(box->Download(&x.xfer, params), c.ok);
        close(fd);
        if (c.ok) {
            EXPECT_TRUE(ReadAll(path) == content.substr(c.from, c.len ? c.len : std::string::npos));
        } else {
            EXPECT_EQ(box->GetErrorCode(), c.code);
        }
        const Json::Value api = Requests("/2.0/files/70/content");
        EXPECT_EQ(api.size(), c.apiRequests);
        const Json::Value dl = Requests("/d/1/");
        ASSERT_EQ(dl.size(), 1u);
        EXPECT_EQ(dl[0]["host"].asString(), "dl.boxcloud.com");
        EXPECT_EQ(dl[0]["headers"]["range"].asString(), c.range);
        EXPECT_FALSE(dl[0]["headers"].isMember("authorization"));
        EXPECT_EQ(api[0]["headers"]["authorization"].asString(), "Bearer box-access-1");
    }

    // A relayed download from an offset with no end: exactly the bytes from there on.
    ResetAll();
    Seed(VJson::toString(seed));
    FuseFolder fuse;
    ASSERT_TRUE(fuse.Start({{"/blob.bin", "files/70"}}));
    auto box = MakeBox();
    ASSERT_TRUE(Cloud::RelayDownloadInit(box.get(), (std::string(kServerID) + "/blob.bin").c_str(), nullptr, ""));
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Cloud::RelayDownloadFile(fd, 4321, 4321));
    close(fd);
    EXPECT_TRUE(ReadAll(path) == content.substr(4321));
    EXPECT_EQ(Requests("/d/1/")[0]["headers"]["range"].asString(), "bytes=4321-");
}

// Files above the direct upload's limit go through an upload session: the session, parts of
// the session's size with their ranges and digests, the commit with the parts and the whole
// file's digest (waited on when the service answers 202). A failed part ends the session, and
// so does a cancel while a pending commit is waited on, which the record then holds.
TEST_F(BoxClient, LargeFilesThroughAnUploadSession) {
    const size_t total = 55000000;
    const std::string content = RandomBytes(total, 5);
    const std::string src = velmtest::ScratchDir() + "/box-large.bin";
    ASSERT_TRUE(velmtest::WriteFile(src, content));
    const struct {
        const char* label;
        const char* id;
        const char* control;
        bool ok;
        const char* sessionPath;
        unsigned commits;
        unsigned parts = 7;
        bool cancel = false;
    } cases[] = {
        {"new file", "", nullptr, true, "/api/2.0/files/upload_sessions", 1},
        {"new version, commit pending", "80", R"({"op": "commit_pending", "count": 1, "retry_after": 3})", true,
         "/api/2.0/files/80/upload_sessions", 2},
        {"a part refused", "80",
         R"({"op": "fail_next", "path_prefix": "/api/2.0/files/upload_sessions/", "status": 416,
             "code": "range_mismatch", "count": 1})",
         false, "/api/2.0/files/80/upload_sessions", 0, 1},
        {"cancelled while the commit is pending", "80", R"({"op": "commit_pending", "count": 50, "retry_after": 3})",
         false, "/api/2.0/files/80/upload_sessions", 1, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResetAll();
        Seed(R"([{"id": "12", "type": "folder", "name": "dir", "parent": "0"},
                 {"id": "80", "type": "file", "name": "big.bin", "parent": "12", "content_b64": "b2xk"}])");
        if (c.control) {
            Control(Parse(c.control));
        }
        const std::string name = *c.id ? "big.bin" : "large.bin";  // a new file meets no other
        auto box = MakeBox();
        const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        FileXfer x(fd, static_cast<long long>(total), true);
        Json::Value params(Json::objectValue);
        params["url"] = std::string("https://upload.box.com/api/2.0/files/") + (*c.id ? "80/" : "") + "content";
        if (*c.id) params["id"] = c.id;
        params["name"] = name;
        params["parent_id"] = "12";
        params["total_bytes"] = static_cast<Json::UInt64>(total);
        if (c.cancel) {
            APIHandler::SetCancelHook(&velmtest::CancelledSinceASleep);
            velmtest::ArmCancelInWait();
        }
        EXPECT_EQ(box->Upload(&x.xfer, params), c.ok);
        APIHandler::SetCancelHook(nullptr);
        velmtest::DisarmCancelInWait();
        close(fd);
        if (c.cancel) {
            EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_CANCELLED) << VJson::toString(box->GetError());
        }

        EXPECT_TRUE(Requests("/api/2.0/files/content").empty());
        EXPECT_TRUE(Requests("/api/2.0/files/80/content").empty());
        Json::Value made(Json::arrayValue);
        for (const Json::Value& r : Requests(c.sessionPath)) {
            if (r["path"].asString() == c.sessionPath) made.append(r);
        }
        ASSERT_EQ(Only(made, "POST").size(), 1u);
        const Json::Value body = Parse(made[0]["body"].asString());
        EXPECT_EQ(body["file_size"].asUInt64(), total);
        if (*c.id) {
            EXPECT_FALSE(body.isMember("folder_id"));
        } else {
            EXPECT_EQ(body["folder_id"].asString(), "12");
            EXPECT_EQ(body["file_name"].asString(), name);
        }
        const Json::Value session = Requests("/api/2.0/files/upload_sessions/");
        const Json::Value parts = Only(session, "PUT");
        EXPECT_EQ(parts.size(), c.parts);
        for (unsigned i = 0; i < parts.size(); ++i) {
            const unsigned long long first = i * 8388608ULL;
            const unsigned long long last = std::min<unsigned long long>(first + 8388608ULL, total) - 1;
            EXPECT_EQ(parts[i]["headers"]["content-range"].asString(),
                      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
            EXPECT_EQ(parts[i]["headers"]["digest"].asString().compare(0, 4, "sha="), 0);
            EXPECT_EQ(parts[i]["headers"]["authorization"].asString(), "Bearer box-access-1");
        }
        unsigned commits = 0;
        for (const Json::Value& r : Only(session, "POST")) {
            if (r["path"].asString().find("/commit") == std::string::npos) continue;
            ++commits;
            EXPECT_EQ(r["headers"]["digest"].asString().compare(0, 4, "sha="), 0);
            EXPECT_EQ(Parse(r["body"].asString())["parts"].size(), 7u);
        }
        EXPECT_EQ(commits, c.commits);
        EXPECT_EQ(Only(session, "DELETE").size(), c.ok ? 0u : 1u);  // a failed session is ended
        const auto kids = ChildrenOf(Dump(), "12");
        ASSERT_EQ(kids.count(name), 1u);
        const std::string stored = velmtest::Base64Decode(kids.at(name)["content_b64"].asString());
        if (c.ok) {
            EXPECT_TRUE(stored == content);
            if (*c.id) {
                EXPECT_EQ(kids.at(name)["id"].asString(), "80");
            }
        } else {
            EXPECT_EQ(stored, "old");
        }
    }
}

// Smaller points of the documented requests: a file's delete carries no folder parameter,
// searches page through all hits, a throttled answer is retried, and a refresh token is good
// for one refresh only.
TEST_F(BoxClient, DocumentedRequestDetails) {
    Seed(R"([{"id": "12", "type": "folder", "name": "f", "parent": "0"},
             {"id": "13", "type": "file", "name": "a.txt", "parent": "12"}])");
    Control(Parse(R"({"op": "many", "parent": "12", "count": 250, "prefix": "hit"})"));
    auto box = MakeBox();
    ASSERT_TRUE(box->Delete("files/13"));
    EXPECT_TRUE(Requests("/2.0/files/13")[0]["query"].empty());

    Json::Value hits;
    ASSERT_TRUE(box->SearchFile("hit", hits));
    EXPECT_EQ(hits.size(), 250u);
    const Json::Value searches = Requests("/2.0/search");
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[1]["query"]["offset"].asString(), "200");
    // A search with more hits than the service serves offsets for fails; a short list is
    // never reported as all of them.
    ASSERT_TRUE(server_->Script(R"({"path": "/2.0/search", "times": -1, "json": {"total_count": 20000,
        "limit": 200, "entries": [{"type": "file", "id": "13", "name": "hit"}]}})"));
    EXPECT_FALSE(box->SearchFile("hit", hits));
    EXPECT_EQ(box->GetErrorCode(), VELMVFS::VFS_ERR_TOO_MANY_FILES);
    EXPECT_EQ(Requests("/2.0/search").size(), 2u + 10000u / 200u);
    ASSERT_TRUE(server_->Reset());
    ResetAll();
    Seed(R"([{"id": "12", "type": "folder", "name": "f", "parent": "0"}])");

    Control(Parse(R"({"op": "fail_next", "path_prefix": "/2.0/users/me", "status": 429, "count": 1,
                      "retry_after": 2})"));
    Json::Value account;
    ASSERT_TRUE(box->GetAccountInfo(Json::Value(), account));
    EXPECT_EQ(Requests("/2.0/users/me").size(), 2u);

    // A refusal's answer reaches the log only in part.
    const std::string tail = "tail-of-a-long-answer-7f3a";
    Json::Value rule(Json::objectValue);
    rule["path"] = "/2.0/users/me";
    rule["status"] = 404;
    rule["body"] = std::string(4000, 'x') + tail;
    ASSERT_TRUE(server_->Script(rule));
    EXPECT_FALSE(box->GetAccountInfo(Json::Value(), account));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to process curl https://api.box.com, err:", 5000));
    EXPECT_TRUE(velmtest::SyslogGrep(tail).empty());

    // Two objects with the same stale tokens: the first refresh spends the refresh token.
    ResetAll();
    auto first = MakeBox("box-access-1", -3600);
    auto second = MakeBox("box-access-1", -3600);
    ASSERT_TRUE(first->GetAccountInfo(Json::Value(), account));
    EXPECT_EQ(first->GetTokenInfo().refreshToken, "box-refresh-2");
    EXPECT_FALSE(second->GetAccountInfo(Json::Value(), account));
    EXPECT_EQ(second->GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);
    EXPECT_EQ(Requests("/oauth2/token").size(), 2u);
    EXPECT_EQ(Requests("/oauth2/token")[0]["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");
}

// The fake refuses what the service refuses, in the service's error shape: a path it does not
// have, another method on a known path, no token, a JSON body not sent as JSON.
TEST_F(BoxClient, FakeRefusesLikeTheService) {
    const struct {
        const char* method;
        const char* url;
        bool token;
        bool json;
        int status;
        const char* code;
    } cases[] = {
        {"GET", "https://api.box.com/2.0/nothing/here", true, false, 404, "not_found"},
        {"PATCH", "https://api.box.com/2.0/users/me", true, false, 405, "method_not_allowed"},
        {"GET", "https://api.box.com/2.0/users/me", false, false, 401, "unauthorized"},
        {"POST", "https://api.box.com/2.0/folders", true, false, 400, "bad_request"},
        {"OPTIONS", "https://api.box.com/2.0/files/content", true, false, 400, "bad_request"},
        {"OPTIONS", "https://api.box.com/2.0/files/content", true, true, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        APIHandler api;
        api.SetErrorHandler(new BoxErrorHandler());
        api.SetReturnOnError(false);  // error bodies are read
        ASSERT_TRUE(api.Init());
        Json::Value headers(Json::objectValue);
        if (c.token) headers["Authorization"] = "Bearer box-access-1";
        if (c.json) headers["Content-Type"] = "application/json";
        ASSERT_TRUE(api.AddHeader(headers));
        if (std::string(c.method) != "GET") {
            ASSERT_TRUE(api.AddPostRawParam(Parse(R"({"name": "n", "parent": {"id": "0"}, "size": 1})")));
            ASSERT_TRUE(api.SetReqMethod(c.method));
        }
        api.SetURL(c.url, true);
        EXPECT_EQ(api.Process(0), c.status < 400);
        EXPECT_EQ(api.GetError()["response_code"].asInt(), c.status);
        if (*c.code) {
            const Json::Value body = Parse(api.GetResponse());
            EXPECT_EQ(body["type"].asString(), "error");
            EXPECT_EQ(body["status"].asInt(), c.status);
            EXPECT_EQ(body["code"].asString(), c.code);
            EXPECT_TRUE(body["request_id"].isString());
        }
    }
}

// Error answers and broken answers whose bodies hold secrets: the log names the failure with
// numbers and the service's error code, never the body, and any answer text it shows is cut
// and escaped.
TEST_F(BoxClient, LogsHoldNoAnswerSecrets) {
    const struct {
        const char* label;
        const char* path;
        int status;
        bool json;           // the body is JSON with the secret in "message"
        const char* logged;  // words of the line that logs the failure
        bool download;
    } cases[] = {
        {"listing refused", "/2.0/folders/0/items", 403, true,
         "Failed to process curl https://api.box.com, err:", false},
        {"listing not JSON", "/2.0/folders/0/items", 200, false, "Failed to parse response to json format", false},
        {"download refused", "/2.0/files/70/content", 404, true,
         "Failed to process curl https://api.box.com, err:", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResetAll();
        Seed(R"([{"id": "70", "type": "file", "name": "blob.bin", "parent": "0", "content_b64": "YWJj"}])");
        const std::string secret = "boxlogsecret" + std::to_string(++n) + "Qx7Vt2Lw9";
        const std::string link = "https://dl.boxcloud.com/d/1/" + secret + "/download";
        velmtest::RegisterSecret(secret);
        Json::Value rule(Json::objectValue);
        rule["path"] = c.path;
        rule["status"] = c.status;
        if (c.json) {
            rule["json"]["type"] = "error";
            rule["json"]["status"] = c.status;
            rule["json"]["code"] = "access_denied";
            rule["json"]["message"] = "try " + link;
        } else {
            // Control bytes first, the secret past the first few hundred bytes.
            rule["body"] = "<html>\x1b[2J\r\nforged: line" + std::string(400, ' ') + link;
        }
        ASSERT_TRUE(server_->Script(rule));
        const size_t before = velmtest::SyslogGrep(c.logged).size();
        auto box = MakeBox();
        if (c.download) {
            char buf[16];
            long long got = 0;
            EXPECT_FALSE(Cloud::DownloadFileToBuffer(box.get(), std::string("https://api.box.com") + c.path, buf, 0, 3,
                                                     &got, nullptr, nullptr, nullptr));
        } else {
            Json::Value items;
            EXPECT_FALSE(box->ListFolder("", Json::Value(), items));
        }
        for (int i = 0; i < 100 && velmtest::SyslogGrep(c.logged).size() <= before; ++i)
            usleep(50 * 1000);
        const std::vector<std::string> lines = velmtest::SyslogGrep(c.logged);
        ASSERT_GT(lines.size(), before);
        if (c.json && !c.download) {  // a download's error body is not read
            EXPECT_NE(lines.back().find("access_denied"), std::string::npos) << lines.back();
        } else if (!c.json) {
            EXPECT_NE(lines.back().find("<html>\\x1b[2J\\x0d\\x0aforged: line"), std::string::npos) << lines.back();
        }
        for (const std::string& line : velmtest::SyslogLines()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        }
    }
}
