// One list of behaviours for every provider client: a case is written once as a TEST_P of
// BatteryTest and runs against each client and its fake (Box, Dropbox, Google Drive,
// OneDrive), all four served by one scripted server over real HTTPS on port 443 under the
// services' own host names.
//
// A backend adapter knows how to build its client, how to seed and read its fake's state
// (by server path), and how its client is called for the item operations (some take paths,
// some item IDs). A case asks the adapter, never a provider by name; where a behaviour
// differs by design (names compared without case), the adapter says so and the case picks
// its variant.
//
// Adding a case: write TEST_P(BatteryTest, Name) { ... } in any source of this folder that
// includes this header and ends with BATTERY_BACKENDS(BatteryTest) (each source is its own
// program); Script() adds server rules (throttling, faults) by the backend's own paths.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "fixtures/client_secret.h"
#include "fixtures/harness.h"
#include "fixtures/scripted_http.h"
#include "fixtures/xattr_folder.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_box.h"
#include "velmvfs/velmvfs_dropbox.h"
#include "velmvfs/velmvfs_gdrive.h"
#include "velmvfs/velmvfs_onedrive.h"
#include "velmvfs/velmvfs_server.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"
#include "fixtures/digest.h"

namespace battery {

using VELMCloud::PublicCloud;

using velmtest::Sha256Hex;

inline Json::Value J(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(VJson::fromString(v, text)) << text;
    return v;
}

using velmtest::Bytes;

// One item of a fake's account.
struct Entry {
    std::string path;  // "/a/b.txt" as stored (its case kept)
    bool folder = false;
    std::string sha256;  // of the file's bytes
    std::string id;      // as the client names the item
};

struct TokenPair {
    std::string access, refresh;
};

// The one server of all four fakes.
inline velmtest::ScriptedHttpServer*& Server() {
    static velmtest::ScriptedHttpServer* server = nullptr;
    return server;
}

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* Name() const = 0;
    // The fake module ("box", "dropbox", "gdrive", "onedrive").
    virtual const char* Provider() const = 0;
    // Two names that differ only in case name one item at this service.
    virtual bool FoldsCase() const = 0;
    // Once per program: what the client needs besides the fake (FUSE folder, records).
    virtual bool Prepare() { return true; }
    // After every reset of the server: the fake's tokens and application as the client uses them.
    virtual void Reset() {}
    virtual std::unique_ptr<PublicCloud> Client() = 0;

    // Seeding and reading the fake, by server path; missing parents are made.
    virtual void AddFolder(const std::string& path) = 0;
    virtual void AddFile(const std::string& path, const std::string& content) = 0;
    virtual std::vector<Entry> Entries() = 0;

    // The item operations in the client's own calling form, on server paths. Sync() runs
    // first, so that a client that reads item IDs from its FUSE folder finds them there.
    virtual bool Copy(PublicCloud& c, const std::string& from, const std::string& to) {
        Sync();
        return c.Copy(from, to);
    }
    virtual bool Rename(PublicCloud& c, const std::string& path, const std::string& newName) = 0;
    // Into the folder toFolder ("" is the top folder), keeping the name.
    virtual bool Move(PublicCloud& c, const std::string& from, const std::string& toFolder) = 0;
    virtual bool CreateFolder(PublicCloud& c, const std::string& parent, const std::string& name) = 0;
    virtual bool Delete(PublicCloud& c, const std::string& path) {
        Sync();
        return c.Delete(IdOf(path));
    }
    virtual void Sync() {}

    // The request that carries out an operation, as a server rule matches it ({"method",
    // "path"}): "create_folder" (in the top folder), "copy", "rename" and "delete" (of the item
    // at path), "upload" (a small new file at path).
    virtual Json::Value Route(const std::string& op, const std::string& path) = 0;
    // The service's own answer to a rename or move onto a name that is taken (status, body),
    // null where names never conflict.
    virtual Json::Value NameConflict(const std::string& path) { return Json::Value(); }
    // A move to a full path: a rename within the folder, else a move into the other folder.
    virtual bool MoveTo(PublicCloud& c, const std::string& from, const std::string& to) {
        return ParentOf(from) == ParentOf(to) ? Rename(c, from, NameOf(to)) : Move(c, from, ParentOf(to));
    }

    // Transfers. The share path of a server path, as the transfer calls take it.
    virtual std::string SharePath(const std::string& path) const = 0;
    // A size that this client uploads in several requests (0: the case does not apply).
    virtual size_t ChunkedSize() const { return 0; }
    // The request that completes the next chunked upload fails: carriedOut says whether the
    // service stored the file before the answer was lost. Older is at the path when the
    // client looks (seeded before, or, where an upload never replaces a file, stored by
    // another writer just as the request is lost).
    virtual void LoseFinalUploadRequest(bool carriedOut, const std::string& path, const std::string& older) {
        AddFile(path, older);
    }
    // The request that reads an item by its path, as a server rule matches it.
    virtual Json::Value ItemReadRoute(const std::string& path) { return Json::Value(); }
    // Uploads content to path through the transfer engine, as the file manager does.
    bool Upload(PublicCloud& c, const std::string& path, const std::string& content) {
        Sync();
        const std::string dir = velmtest::MakeFixtureDir("battery-up");
        const std::string file = dir + "/body";
        if (dir.empty() || !velmtest::WriteFile(file, content)) {
            ADD_FAILURE() << "no upload source";
            return false;
        }
        const int fd = open(file.c_str(), O_RDONLY);
        const bool ok = VELMCloud::Cloud::UploadFile(&c, SharePath(path), fd, static_cast<long long>(content.size()),
                                                     nullptr, nullptr, nullptr);
        close(fd);
        return ok;
    }

    // Listings. Makes the fake serve small pages; the number of entries on a page.
    virtual int SmallPages() = 0;
    // count files "<prefix>NNNNN" in folder.
    virtual void AddManyFiles(const std::string& folder, const std::string& prefix, int count) {
        for (int i = 0; i < count; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "%05d", i);
            AddFile(folder + "/" + prefix + name, "");
        }
    }
    // Where the service keeps two items of one name: two folders at path, the second one
    // holding the file name; false elsewhere.
    virtual bool AddTwinFolders(const std::string& path, const std::string& name) { return false; }
    virtual bool List(PublicCloud& c, const std::string& folder, Json::Value& items) {
        Sync();
        return c.ListFolder(IdOf(folder), Json::Value(Json::objectValue), items);
    }
    // The item at a server path as the service resolves it (no FUSE folder).
    virtual bool LookUp(PublicCloud& c, const std::string& path, Json::Value& item) = 0;

    // Tokens. Whether the token endpoint hands out a new refresh token with every refresh
    // and refuses the old one from then on.
    virtual bool RotatesRefreshTokens() const { return false; }
    // The token request, as a server rule matches it.
    virtual Json::Value TokenRoute() { return Json::Value(); }
    // A client whose access token is stale, so that its first request refreshes it.
    virtual std::unique_ptr<PublicCloud> StaleClient() { return Client(); }
    // From now on the service accepts this pair only.
    virtual void SetServiceTokens(const std::string& access, const std::string& refresh) {}
    virtual const char* ServerID() const = 0;

    // The entry at path (the exact case), nullptr when there is none.
    std::vector<Entry> EntriesAt(const std::string& path) {
        std::vector<Entry> out;
        for (const Entry& e : Entries()) {
            if (e.path == path) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::string IdOf(const std::string& path) {
        if (path.empty() || path == "/") {
            return RootID();
        }
        const std::vector<Entry> at = EntriesAt(path);
        return at.empty() ? std::string() : at.front().id;
    }
    virtual std::string RootID() const { return ""; }

    Json::Value Control(const Json::Value& body) { return Server()->ProviderControl(Provider(), body); }

protected:
    static std::vector<Entry> ParseEntries(const Json::Value& list) {
        std::vector<Entry> out;
        for (const Json::Value& e : list) {
            out.push_back(
                Entry{e["path"].asString(), e["folder"].asBool(), e["sha256"].asString(), e["id"].asString()});
        }
        std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
        return out;
    }
    static std::string ParentOf(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    static std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
    static Json::Value Rule(const std::string& method, const std::string& path) {
        Json::Value r(Json::objectValue);
        r["method"] = method;
        r["path"] = path;
        return r;
    }
};

// Clients that read item IDs through the FUSE folder of their connection ("id::file").
class FuseBackend : public Backend {
public:
    bool Prepare() override {
        if (!fuse_.Start(std::string("battery-") + Provider())) {
            return false;
        }
        Json::Value record(Json::objectValue);
        record["protocol"] = Protocol();
        record["path"] = fuse_.Mount();
        return VELMVFS::Server::CfgAppend(0, VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, ServerID(), record);
    }
    void Sync() override {
        Json::Value map(Json::objectValue);
        for (const Entry& e : Entries()) {
            map[e.path]["dir"] = e.folder;
            map[e.path]["xattr"]["id::file"] = e.id;
        }
        fuse_.Set(map);
    }
    virtual const char* Protocol() const = 0;

private:
    velmtest::XattrFolder fuse_;
};

class DropboxBackend : public Backend {
public:
    const char* Name() const override { return "Dropbox"; }
    const char* Provider() const override { return "dropbox"; }
    bool FoldsCase() const override { return true; }
    std::unique_ptr<PublicCloud> Client() override {
        Json::Value profile;
        profile["access_token"] = kToken;
        profile["server_id"] = kServerID;
        profile["client_id"] = "velm-test-app";
        return std::unique_ptr<PublicCloud>(new VELMCloud::Dropbox(velmtest::kUser1.uid, profile));
    }
    void AddFolder(const std::string& path) override { Put(path, nullptr); }
    void AddFile(const std::string& path, const std::string& content) override { Put(path, &content); }
    std::vector<Entry> Entries() override {
        Json::Value b;
        b["op"] = "entries";
        b["token"] = kToken;
        return ParseEntries(Control(b)["entries"]);
    }
    bool Rename(PublicCloud& c, const std::string& path, const std::string& newName) override {
        return c.Rename(path, newName);
    }
    bool Move(PublicCloud& c, const std::string& from, const std::string& toFolder) override {
        return c.Move(from, toFolder + "/" + NameOf(from));
    }
    bool CreateFolder(PublicCloud& c, const std::string& parent, const std::string& name) override {
        return c.CreateFolder(parent.empty() ? "/" : parent, name, Json::Value(Json::objectValue));
    }
    Json::Value Route(const std::string& op, const std::string& path) override {
        if (op == "rename") {
            return Rule("POST", "/2/files/move_v2");
        }
        if (op == "delete") {
            return Rule("POST", "/2/files/delete_v2");
        }
        if (op == "upload") {
            return Rule("POST", "/2/files/upload");
        }
        return Rule("POST", op == "copy" ? "/2/files/copy_v2" : "/2/files/create_folder_v2");
    }
    Json::Value NameConflict(const std::string&) override {
        Json::Value r(Json::objectValue);
        r["status"] = 409;
        r["json"] = J(R"({"error_summary": "to/conflict/file/.", "error": {".tag": "to", "to": {".tag": "conflict",
                      "conflict": {".tag": "file"}}}})");
        return r;
    }
    bool MoveTo(PublicCloud& c, const std::string& from, const std::string& to) override { return c.Move(from, to); }
    bool Delete(PublicCloud& c, const std::string& path) override { return c.Delete(path); }
    std::string SharePath(const std::string& path) const override { return kServerID + path; }
    size_t ChunkedSize() const override { return 32 * 1024 * 1024 + 4096; }
    void LoseFinalUploadRequest(bool carriedOut, const std::string&, const std::string& older) override {
        // An upload never replaces a file here: the older one arrives as the finish is lost.
        if (carriedOut) {
            Json::Value r = Rule("POST", "/2/files/upload_session/finish");
            r["drop_answer"] = true;
            Server()->Script(r);
            return;
        }
        Json::Value b;
        b["op"] = "lost_finish";
        b["token"] = kToken;
        b["older_b64"] = velmtest::Base64Encode(older);
        Control(b);
    }
    Json::Value ItemReadRoute(const std::string&) override { return Rule("POST", "/2/files/get_metadata"); }
    int SmallPages() override {
        Control(J(R"({"op": "config", "page_size": 2})"));
        return 2;
    }
    bool List(PublicCloud& c, const std::string& folder, Json::Value& items) override {
        return c.ListFolder(folder, Json::Value(Json::objectValue), items);
    }
    bool LookUp(PublicCloud& c, const std::string& path, Json::Value& item) override {
        return c.GetFileInfo(path, Json::Value(Json::objectValue), item);
    }
    const char* ServerID() const override { return kServerID; }
    static constexpr const char* kServerID = "dropbox:velm@example.test";
    static constexpr const char* kToken = "db-battery-token";

private:
    void Put(const std::string& path, const std::string* content) {
        Json::Value b;
        b["op"] = "put";
        b["token"] = kToken;
        b["path"] = path;
        if (content) {
            b["content_b64"] = velmtest::Base64Encode(*content);
        } else {
            b["folder"] = true;
        }
        ASSERT_TRUE(Control(b)["ok"].asBool());
    }
};

class OneDriveBackend : public Backend {
public:
    const char* Name() const override { return "OneDrive"; }
    const char* Provider() const override { return "onedrive"; }
    bool FoldsCase() const override { return true; }
    std::string RootID() const override { return "root"; }
    std::unique_ptr<PublicCloud> Client() override {
        return std::unique_ptr<PublicCloud>(new VELMCloud::OneDrive(velmtest::kUser1.uid, Profile()));
    }
    static Json::Value Profile() {
        Json::Value p(Json::objectValue);
        p["access_token"] = "at-1";
        p["refresh_token"] = "rt-1";
        p["expire_time"] = "";
        p["server_id"] = kServerID;
        p["client_id"] = "profile-client";
        p["account_info"] = "{\"id\":\"5f0e3c2b1a09d8e7\"}";
        return p;
    }
    void AddFolder(const std::string& path) override {
        Json::Value b;
        b["op"] = "add";
        b["path"] = path;
        b["folder"] = true;
        Control(b);
    }
    void AddFile(const std::string& path, const std::string& content) override {
        Json::Value b;
        b["op"] = "add";
        b["path"] = path;
        b["content_b64"] = velmtest::Base64Encode(content);
        Control(b);
    }
    std::vector<Entry> Entries() override { return ParseEntries(Control(J(R"({"op": "entries"})"))["entries"]); }
    bool Rename(PublicCloud& c, const std::string& path, const std::string& newName) override {
        return c.Rename(IdOf(path), newName);
    }
    bool Move(PublicCloud& c, const std::string& from, const std::string& toFolder) override {
        return static_cast<VELMCloud::OneDrive&>(c).Move("", IdOf(from), IdOf(toFolder));
    }
    bool CreateFolder(PublicCloud& c, const std::string& parent, const std::string& name) override {
        return c.CreateFolder(parent.empty() ? "" : IdOf(parent), name, Json::Value(Json::objectValue));
    }
    Json::Value Route(const std::string& op, const std::string& path) override {
        if (op == "rename") {
            return Rule("PATCH", "/v1.0/me/drive/items/" + IdOf(path));
        }
        if (op == "delete") {
            return Rule("DELETE", "/v1.0/me/drive/items/" + IdOf(path));
        }
        if (op == "upload") {
            return Rule("PUT", "/v1.0/me/drive/root:" + path + ":/content");
        }
        return op == "copy" ? Rule("POST", "/v1.0/me/drive/items/" + IdOf(path) + "/copy")
                            : Rule("POST", "/v1.0/me/drive/root/children");
    }
    Json::Value NameConflict(const std::string&) override {
        Json::Value r(Json::objectValue);
        r["status"] = 409;
        r["json"] = J(R"({"error": {"code": "nameAlreadyExists", "message": "Name already exists"}})");
        return r;
    }
    std::string SharePath(const std::string& path) const override { return kServerID + path; }
    size_t ChunkedSize() const override { return 5 * 1024 * 1024; }
    void LoseFinalUploadRequest(bool carriedOut, const std::string& path, const std::string& older) override {
        Backend::LoseFinalUploadRequest(carriedOut, path, older);
        // Every chunk of the test's uploads is the last one.
        Json::Value b = J(R"({"op": "set", "chunk_faults": {"skip": 0, "count": 1}})");
        b["chunk_faults"]["status"] = carriedOut ? Json::Value("drop") : Json::Value(503);
        Control(b);
    }
    Json::Value ItemReadRoute(const std::string& path) override { return Rule("GET", "/v1.0/me/drive/root:" + path); }
    int SmallPages() override {
        Control(J(R"({"op": "set", "page_size": 2})"));
        return 2;
    }
    bool LookUp(PublicCloud& c, const std::string& path, Json::Value& item) override {
        return static_cast<VELMCloud::OneDrive&>(c).GetFileInfoByPathFromServer(
            path, "", Json::Value(Json::objectValue), "", item);
    }
    const char* ServerID() const override { return kServerID; }
    bool RotatesRefreshTokens() const override { return true; }
    Json::Value TokenRoute() override { return Rule("POST", "/common/oauth2/v2.0/token"); }
    std::unique_ptr<PublicCloud> StaleClient() override {
        Json::Value p = Profile();
        p["expire_time"] = std::to_string(time(nullptr) - 3600);
        return std::unique_ptr<PublicCloud>(new VELMCloud::OneDrive(velmtest::kUser1.uid, p));
    }
    void SetServiceTokens(const std::string& access, const std::string& refresh) override {
        Json::Value b = J(R"({"op": "set"})");
        b["tokens"].append(access);
        b["refresh_tokens"].append(refresh);
        Control(b);
    }
    static constexpr const char* kServerID = "onedrive://velmuser1@example.com";
};

class GDriveBackend : public FuseBackend {
public:
    const char* Name() const override { return "GoogleDrive"; }
    const char* Provider() const override { return "gdrive"; }
    const char* Protocol() const override { return "google"; }
    const char* ServerID() const override { return "google://someone@example.com"; }
    bool FoldsCase() const override { return false; }
    std::string RootID() const override { return "root"; }
    static constexpr const char* kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
    void Reset() override {
        Json::Value b(Json::objectValue);
        b["reset"] = true;
        b["client"]["id"] = kClientId;
        Control(b);
    }
    std::unique_ptr<PublicCloud> Client() override {
        Json::Value p(Json::objectValue);
        p["access_token"] = "tok-1";
        p["refresh_token"] = "refresh-1";
        p["expire_time"] = "";
        p["server_id"] = ServerID();
        p["client_id"] = kClientId;
        return std::unique_ptr<PublicCloud>(new VELMCloud::GDrive(velmtest::kUser1.uid, p));
    }
    void AddFolder(const std::string& path) override { Add(path, true, ""); }
    void AddFile(const std::string& path, const std::string& content) override { Add(path, false, content); }
    std::vector<Entry> Entries() override { return ParseEntries(Control(J(R"({"entries": true})"))["entries"]); }
    bool Rename(PublicCloud& c, const std::string& path, const std::string& newName) override {
        Sync();
        return c.Rename(IdOf(path), newName);
    }
    bool Move(PublicCloud& c, const std::string& from, const std::string& toFolder) override {
        Sync();
        return static_cast<VELMCloud::GDrive&>(c).Move(IdOf(ParentOf(from)), IdOf(from), IdOf(toFolder));
    }
    bool CreateFolder(PublicCloud& c, const std::string& parent, const std::string& name) override {
        Sync();
        return c.CreateFolder(IdOf(parent), name, Json::Value(Json::objectValue));
    }
    Json::Value Route(const std::string& op, const std::string& path) override {
        if (op == "rename") {
            return Rule("PUT", "/drive/v2/files/" + IdOf(path));
        }
        if (op == "delete") {
            return Rule("POST", "/drive/v2/files/" + IdOf(path) + "/trash");
        }
        if (op == "upload") {
            return Rule("POST", "/upload/drive/v2/files");
        }
        return op == "copy" ? Rule("POST", "/drive/v2/files/" + IdOf(path) + "/copy") : Rule("POST", "/drive/v2/files");
    }
    std::string SharePath(const std::string& path) const override { return ServerID() + path; }
    size_t ChunkedSize() const override { return 32 * 1024 * 1024 + 4096; }
    void LoseFinalUploadRequest(bool carriedOut, const std::string& path, const std::string& older) override {
        Backend::LoseFinalUploadRequest(carriedOut, path, older);
        if (carriedOut) {
            Control(J(R"({"session_drop_answer": true})"));
        } else {
            Json::Value r = Rule("PUT", "/upload/drive/v2/files");
            r["drop"] = true;
            Server()->Script(r);
        }
    }
    Json::Value ItemReadRoute(const std::string&) override { return Rule("GET", "/drive/v2/files"); }
    int SmallPages() override {
        Control(J(R"({"page_size": 1})"));
        return 1;
    }
    bool AddTwinFolders(const std::string& path, const std::string& name) override {
        const std::string parent = ParentOf(path);
        Json::Value b(Json::objectValue);
        for (const char* id : {"twin-1", "twin-2"}) {
            Json::Value item(Json::objectValue);
            item["id"] = id;
            item["title"] = NameOf(path);
            item["parents"].append(parent.empty() ? "root" : IdOf(parent));
            item["mimeType"] = "application/vnd.google-apps.folder";
            b["add"].append(item);
        }
        Json::Value file(Json::objectValue);
        file["id"] = "twin-file";
        file["title"] = name;
        file["parents"].append("twin-2");
        b["add"].append(file);
        Control(b);
        return true;
    }
    bool LookUp(PublicCloud& c, const std::string& path, Json::Value& item) override {
        return static_cast<VELMCloud::GDrive&>(c).GetFileInfoByPathFromServer(path, "", Json::Value(Json::objectValue),
                                                                              "", item);
    }

private:
    void Add(const std::string& path, bool folder, const std::string& content) {
        const std::string parent = ParentOf(path);
        if (!parent.empty() && IdOf(parent).empty()) {
            AddFolder(parent);
        }
        Json::Value item(Json::objectValue);
        item["id"] = "b" + std::to_string(++made_);
        item["title"] = NameOf(path);
        item["parents"].append(parent.empty() ? "root" : IdOf(parent));
        if (folder) {
            item["mimeType"] = "application/vnd.google-apps.folder";
        } else {
            item["content_b64"] = velmtest::Base64Encode(content);
        }
        Json::Value b(Json::objectValue);
        b["add"].append(item);
        Control(b);
    }
    int made_ = 0;
};

class BoxBackend : public FuseBackend {
public:
    const char* Name() const override { return "Box"; }
    const char* Provider() const override { return "box"; }
    const char* Protocol() const override { return "box"; }
    const char* ServerID() const override { return "box://tester@example.com"; }
    bool FoldsCase() const override { return true; }
    std::string RootID() const override { return "folders/0"; }
    static constexpr const char* kClientID = "0123456789abcdefghijklmnopqrstuv";
    static constexpr const char* kSecret = "box-app-secret-for-tests";
    void Reset() override {
        Json::Value b(Json::objectValue);
        b["op"] = "config";
        b["client_id"] = kClientID;
        b["client_secret"] = kSecret;
        Control(b);
    }
    bool RotatesRefreshTokens() const override { return true; }
    Json::Value TokenRoute() override { return Rule("POST", "/oauth2/token"); }
    std::unique_ptr<PublicCloud> StaleClient() override { return MakeClient(-3600); }
    void SetServiceTokens(const std::string& access, const std::string& refresh) override {
        Json::Value b(Json::objectValue);
        b["op"] = "config";
        b["access_token"] = access;
        b["refresh_token"] = refresh;
        Control(b);
    }
    std::unique_ptr<PublicCloud> Client() override { return MakeClient(3600); }
    std::unique_ptr<PublicCloud> MakeClient(long expireIn) {
        Json::Value p(Json::objectValue);
        p["server_id"] = ServerID();
        p["access_token"] = "box-access-1";
        p["refresh_token"] = "box-refresh-1";
        p["expire_time"] = std::to_string(time(nullptr) + expireIn);
        p["client_id"] = kClientID;
        return std::unique_ptr<PublicCloud>(new VELMCloud::Box(velmtest::kUser1.uid, p));
    }
    void AddFolder(const std::string& path) override { Add(path, true, ""); }
    void AddFile(const std::string& path, const std::string& content) override { Add(path, false, content); }
    std::vector<Entry> Entries() override { return ParseEntries(Control(J(R"({"op": "entries"})"))["entries"]); }
    bool Rename(PublicCloud& c, const std::string& path, const std::string& newName) override {
        Sync();
        return c.Rename(IdOf(path), newName);
    }
    bool Move(PublicCloud& c, const std::string& from, const std::string& toFolder) override {
        Sync();
        return static_cast<VELMCloud::Box&>(c).Move("", IdOf(from), IdOf(toFolder));
    }
    bool CreateFolder(PublicCloud& c, const std::string& parent, const std::string& name) override {
        Sync();
        return c.CreateFolder(IdOf(parent), name, Json::Value(Json::objectValue));
    }
    Json::Value Route(const std::string& op, const std::string& path) override {
        if (op == "rename" || op == "delete") {
            return Rule(op == "rename" ? "PUT" : "DELETE", "/2.0/" + IdOf(path));
        }
        if (op == "upload") {
            return Rule("POST", "/api/2.0/files/content");
        }
        return op == "copy" ? Rule("POST", "/2.0/" + IdOf(path) + "/copy") : Rule("POST", "/2.0/folders");
    }
    std::string SharePath(const std::string& path) const override { return ServerID() + path; }
    // Box serves pages of the size the client asks (1000).
    int SmallPages() override { return 1000; }
    void AddManyFiles(const std::string& folder, const std::string& prefix, int count) override {
        const std::string id = IdOf(folder);
        Json::Value b(Json::objectValue);
        b["op"] = "many";
        b["parent"] = id.substr(id.find('/') + 1);
        b["count"] = count;
        b["prefix"] = prefix;
        Control(b);
    }
    bool LookUp(PublicCloud& c, const std::string& path, Json::Value& item) override {
        return static_cast<VELMCloud::Box&>(c).GetFileInfoByPathFromServer(path, "", Json::Value(Json::objectValue), "",
                                                                           item);
    }
    Json::Value NameConflict(const std::string& path) override {
        const std::string id = IdOf(path);
        Json::Value conflict(Json::objectValue);
        conflict["type"] = "file";
        conflict["id"] = id.substr(id.find('/') + 1);
        conflict["name"] = NameOf(path);
        Json::Value r(Json::objectValue);
        r["status"] = 409;
        r["json"] = J(
            R"({"type": "error", "status": 409, "code": "item_name_in_use", "message": "Item with the same name already exists"})");
        r["json"]["context_info"]["conflicts"].append(conflict);
        return r;
    }

private:
    void Add(const std::string& path, bool folder, const std::string& content) {
        const std::string parent = ParentOf(path);
        if (!parent.empty() && IdOf(parent).empty()) {
            AddFolder(parent);
        }
        const std::string parentID = parent.empty() ? "0" : IdOf(parent).substr(IdOf(parent).find('/') + 1);
        Json::Value item(Json::objectValue);
        item["type"] = folder ? "folder" : "file";
        item["name"] = NameOf(path);
        item["parent"] = parentID;
        item["content_b64"] = velmtest::Base64Encode(content);
        Json::Value b(Json::objectValue);
        b["op"] = "seed";
        b["items"].append(item);
        Control(b);
    }
};

// Every backend, by name.
inline std::map<std::string, std::unique_ptr<Backend>>& Backends() {
    static std::map<std::string, std::unique_ptr<Backend>> all = [] {
        std::map<std::string, std::unique_ptr<Backend>> m;
        m["Box"].reset(new BoxBackend());
        m["Dropbox"].reset(new DropboxBackend());
        m["GoogleDrive"].reset(new GDriveBackend());
        m["OneDrive"].reset(new OneDriveBackend());
        return m;
    }();
    return all;
}

// The deployment's application table for the three clients that read it.
inline bool WriteClientTable() {
    Json::Value t(Json::objectValue);
    t["box"]["client_id"] = BoxBackend::kClientID;
    t["box"]["client_secret"] = velmtest::Encipher(BoxBackend::kSecret, 0x31, 9001, 77);
    t["onedrive"]["client_id"] = "5e8b2c4d-1a2b-4c3d-9e8f-0123456789ab";
    t["onedrive"]["client_secret"] = velmtest::Encipher("s3cr3t-Of-The-App", 0x35, 123456789u, 987654321u);
    t["google"][GDriveBackend::kClientId] = velmtest::Encipher("secret-1", 0x21, 4242, 777);
    if (velmtest::Sh(std::string("mkdir -p ") + VELMVFS::Paths::kEtcDir) != 0) {
        return false;
    }
    unlink(VELMVFS::Paths::kCloudClientsConf);
    return velmtest::WriteFile(VELMVFS::Paths::kCloudClientsConf, VJson::toString(t), 0600) &&
           chmod(VELMVFS::Paths::kCloudClientsConf, 0600) == 0;
}

class BatteryTest : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        if (!velmtest::Isolated() || Server()) {
            return;
        }
        VELMCloud::Cloud::InitCurlGlobal();
        velmtest::ScriptedHttpServer::Options o;
        o.https = true;
        o.port = 443;
        o.cert = velmtest::MakeCert(
            "api.box.com",
            {"api.box.com", "upload.box.com", "dl.boxcloud.com", "api.dropboxapi.com", "content.dropboxapi.com",
             "www.googleapis.com", "accounts.google.com", "oauth2.googleapis.com", "graph.microsoft.com",
             "login.live.com", "login.microsoftonline.com", "my.microsoftpersonalcontent.com"},
            false);
        o.providers = {"box", "dropbox", "gdrive", "onedrive"};
        auto* s = new velmtest::ScriptedHttpServer();
        if (!s->Start(o)) {
            delete s;
            return;
        }
        Server() = s;
        char conf[256];
        snprintf(conf, sizeof(conf), VELMVFS::Paths::kConnectConfFmt, 0u);
        unlink(conf);
        for (auto& b : Backends()) {
            prepared_[b.first] = b.second->Prepare();
        }
    }
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        ASSERT_NE(Server(), nullptr);
        ASSERT_TRUE(prepared_[GetParam()]) << GetParam();
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(Server()->Reset());
        ASSERT_TRUE(WriteClientTable());
        b = Backends()[GetParam()].get();
        b->Reset();
    }

    // Adds server rules (see tests/fixtures/scripted_server/server.py).
    void Script(const Json::Value& rules) { ASSERT_TRUE(Server()->Script(rules)); }
    // The recorded requests since the last Mark().
    Json::Value Requests() {
        const Json::Value all = Server()->Requests();
        Json::Value out(Json::arrayValue);
        for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(mark_); i < all.size(); ++i) {
            out.append(all[i]);
        }
        return out;
    }
    void Mark() { mark_ = Server()->Requests().size(); }
    // The entries of the fake as "path" (folders "path/") and "path=sha256" lines, sorted.
    std::vector<std::string> Tree() {
        std::vector<std::string> out;
        for (const Entry& e : b->Entries()) {
            out.push_back(e.folder ? e.path + "/" : e.path + "=" + e.sha256.substr(0, 12));
        }
        return out;
    }
    static std::string Line(const std::string& path, const std::string& content) {
        return path + "=" + Sha256Hex(content).substr(0, 12);
    }

    Backend* b = nullptr;
    size_t mark_ = 0;
    static std::map<std::string, bool> prepared_;
};

inline std::map<std::string, bool> BatteryTest::prepared_;

inline std::vector<std::string> BackendNames() {
    std::vector<std::string> out;
    for (const auto& b : Backends()) {
        out.push_back(b.first);
    }
    return out;
}

}  // namespace battery

#define BATTERY_BACKENDS(Suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::ValuesIn(battery::BackendNames()), \
                             [](const ::testing::TestParamInfo<std::string>& i) { return i.param; })
