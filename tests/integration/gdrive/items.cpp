// The Google Drive client against the Drive fake over HTTPS: file operations, account and
// item reads, listings with pages, and path resolution by title searches.
#include <gtest/gtest.h>

#include "integration/gdrive/common.h"

using namespace gdtest;
using VELMCloud::GDrive;

namespace {

const char* kFolderMime = "application/vnd.google-apps.folder";

}  // namespace

TEST_F(DriveTest, FileOperations) {
    Control(R"({"add": [{"id": "fA", "title": "A", "mimeType": "application/vnd.google-apps.folder"},
                        {"id": "f1", "title": "one.txt", "parents": ["fA"], "content": "x"}]})");

    // A folder inside A and one at the top (no "parents" sent).
    ASSERT_TRUE(drive_->CreateFolder("fA", "New", Json::Value(Json::objectValue)));
    ASSERT_TRUE(drive_->CreateFolder("", "Top", Json::Value()));
    Json::Value posts(Json::arrayValue);
    for (const Json::Value& r : RequestsTo("/drive/v2/files")) {
        if (r["method"].asString() == "POST") posts.append(r);
    }
    ASSERT_EQ(posts.size(), 2u);
    Json::Value body;
    ASSERT_TRUE(VJson::fromString(body, posts[0]["body"].asString()));
    EXPECT_EQ(body["mimeType"].asString(), kFolderMime);
    EXPECT_EQ(body["parents"][0]["id"].asString(), "fA");
    EXPECT_EQ(posts[0]["headers"]["content-length"].asString(), std::to_string(posts[0]["body_len"].asInt()));
    EXPECT_EQ(posts[0]["headers"]["authorization"].asString(), "Bearer tok-1");
    ASSERT_TRUE(VJson::fromString(body, posts[1]["body"].asString()));
    EXPECT_FALSE(body.isMember("parents"));

    // An empty name sends nothing.
    Mark();
    EXPECT_FALSE(drive_->CreateFolder("fA", "", Json::Value()));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
    EXPECT_EQ(Requests().size(), 0u);

    // Names with double quotes and backslashes are stored exactly as given, whatever the
    // operation that names the item.
    for (const char* name : {"say \"hi\"", "back\\slash", "tail\\", "\\\"mixed\\\"", "it's"}) {
        SCOPED_TRACE(name);
        Mark();
        ASSERT_TRUE(drive_->Rename("f1", name));
        EXPECT_EQ(Items()["f1"]["title"].asString(), name);
        Json::Value sent;
        ASSERT_TRUE(VJson::fromString(sent, RequestsTo("/drive/v2/files/f1")[0]["body"].asString()));
        EXPECT_EQ(sent["title"].asString(), name);
        ASSERT_TRUE(drive_->CreateFolder("fA", name, Json::Value()));
        unsigned folders = 0;
        const Json::Value all = Items();
        for (const std::string& id : all.getMemberNames()) {
            folders += all[id]["title"].asString() == name && all[id]["mimeType"].asString() == kFolderMime;
        }
        EXPECT_EQ(folders, 1u);
    }

    // Move swaps parents; SetModifiedDate; star and trash.
    Mark();
    ASSERT_TRUE(drive_->Rename("f1", "say \"hi\""));
    ASSERT_TRUE(drive_->Move("fA", "f1", "root"));
    ASSERT_TRUE(drive_->SetModifiedDate("f1", "2020-01-02T03:04:05.000Z"));
    Control(R"({"add": [{"id": "f2", "title": "two", "labels": {"starred": true}}]})");
    ASSERT_TRUE(drive_->DeleteStarred("f2"));
    ASSERT_TRUE(drive_->Delete("f2"));
    Json::Value items = Items();
    EXPECT_EQ(items["f1"]["title"].asString(), "say \"hi\"");
    EXPECT_EQ(items["f1"]["parents"].size(), 1u);
    EXPECT_EQ(items["f1"]["parents"][0]["id"].asString(), "root");
    EXPECT_EQ(items["f1"]["modifiedDate"].asString(), "2020-01-02T03:04:05.000Z");
    EXPECT_FALSE(items["f2"]["labels"]["starred"].asBool());
    EXPECT_TRUE(items["f2"]["labels"]["trashed"].asBool());
    const Json::Value move = RequestsTo("/drive/v2/files/f1")[1];
    EXPECT_EQ(move["method"].asString(), "PUT");
    EXPECT_EQ(move["query"]["addParents"].asString(), "root");
    EXPECT_EQ(move["query"]["removeParents"].asString(), "fA");
    EXPECT_EQ(move["headers"]["content-length"].asString(), "0");
    const Json::Value trash = RequestsTo("/drive/v2/files/f2/trash")[0];
    EXPECT_EQ(trash["method"].asString(), "POST");
    EXPECT_EQ(trash["headers"]["content-type"].asString(), "application/json");

    // Not found counts as done for Delete and DeleteStarred, with 49 left in the record.
    struct NotFound {
        bool (*op)(GDrive&);
        bool result;
    } cases[] = {
        {[](GDrive& d) { return d.Delete("missing"); }, true},
        {[](GDrive& d) { return d.DeleteStarred("missing"); }, true},
        {[](GDrive& d) { return d.Rename("missing", "x"); }, false},
        {[](GDrive& d) { return d.Move("fA", "missing", "root"); }, false},
    };
    for (const NotFound& c : cases) {
        EXPECT_EQ(c.op(*drive_), c.result);
        EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
        EXPECT_EQ(drive_->GetError()["response_code"].asInt(), 404);
    }

    // Checks made before any request.
    Mark();
    struct Early {
        bool (*op)(GDrive&);
        int code;
    } early[] = {
        {[](GDrive& d) { return d.Move("", "f1", "root"); }, VELMVFS::VFS_ERR_NOT_FOUND},
        {[](GDrive& d) { return d.Move("fA", "f1", ""); }, VELMVFS::VFS_ERR_NOT_FOUND},
        {[](GDrive& d) { return d.Move("noslash", "/x"); }, VELMVFS::VFS_ERR_NOT_FOUND},
        {[](GDrive& d) { return d.Copy("noslash", "/x"); }, VELMVFS::VFS_ERR_NOT_FOUND},
        {[](GDrive& d) { return d.Copy("/a", "noslash"); }, VELMVFS::VFS_ERR_NOT_FOUND},
    };
    for (const Early& c : early) {
        drive_->SetError(Json::Value(Json::objectValue));
        EXPECT_FALSE(c.op(*drive_));
        EXPECT_EQ(drive_->GetErrorCode(), c.code);
    }
    drive_->SetError(Json::Value(Json::objectValue));
    EXPECT_FALSE(drive_->SetModifiedDate("", "2020-01-02T03:04:05.000Z"));
    EXPECT_EQ(drive_->GetErrorCode(), 0);
    EXPECT_EQ(Requests().size(), 0u);
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to find / from [noslash]", 5000));
}

TEST_F(DriveTest, AccountAndItems) {
    Json::Value account;
    Json::Value fields(Json::objectValue);
    fields["fields"] = "user";
    ASSERT_TRUE(drive_->GetAccountInfo(fields, account));
    EXPECT_EQ(account["user"]["emailAddress"].asString(), "someone@example.com");
    ASSERT_TRUE(drive_->GetAccountInfo(Json::Value(Json::objectValue), account));
    const Json::Value abouts = RequestsTo("/drive/v2/about");
    ASSERT_EQ(abouts.size(), 2u);
    EXPECT_EQ(abouts[0]["query"]["fields"].asString(), "user");
    EXPECT_EQ(abouts[1]["target"].asString(), "/drive/v2/about");

    Control(R"({"add": [{"id": "t1", "title": "gone", "labels": {"trashed": true}},
                        {"id": "k1", "title": "kept"}]})");
    Json::Value item;
    ASSERT_TRUE(drive_->GetFileInfo("k1", Json::Value(), item));
    EXPECT_EQ(item["title"].asString(), "kept");
    EXPECT_FALSE(drive_->GetFileInfo("t1", Json::Value(), item));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_EQ(item["title"].asString(), "gone");

    // A refused token (401) is refreshed once; without a usable client table that fails: 25.
    Control(R"({"tokens": ["other"]})");
    unlink(VELMVFS::Paths::kCloudClientsConf);
    EXPECT_FALSE(drive_->GetFileInfo("k1", Json::Value(), item));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);

    // Google's error bodies: a 403 rate limit is retried, a 400 invalid_grant is a refusal.
    Control(R"({"tokens": ["tok-1"]})");
    Mark();
    ASSERT_TRUE(server_->Script(R"([{"path": "/drive/v2/files/k1", "status": 403, "times": 2,
        "json": {"error": {"errors": [{"reason": "userRateLimitExceeded"}]}}}])"));
    EXPECT_TRUE(drive_->GetFileInfo("k1", Json::Value(), item));
    EXPECT_EQ(RequestsTo("/drive/v2/files/k1").size(), 3u);
    // Throttling (429, or 403 with a rate-limit reason) is asked again; a refusal is not.
    struct Fault {
        int status;
        const char* reason;
        bool ok;
        unsigned requests;
        int code;
    } faults[] = {
        {429, "rateLimitExceeded", true, 3, 0},
        {403, "rateLimitExceeded", true, 3, 0},
        {403, "insufficientPermissions", false, 1, VELMVFS::VFS_ERR_FORBIDDEN},
        {403, "forbidden", false, 1, VELMVFS::VFS_ERR_FORBIDDEN},
        {403, "domainPolicy", false, 1, VELMVFS::VFS_ERR_FORBIDDEN},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(std::to_string(f.status) + " " + f.reason);
        Mark();
        Json::Value control(Json::objectValue);
        control["fail"]["status"] = f.status;
        control["fail"]["reason"] = f.reason;
        control["fail"]["times"] = 2;
        control["fail"]["path_prefix"] = "/drive/v2/files/k1";
        Control(control);
        drive_->SetError(Json::Value(Json::objectValue));
        EXPECT_EQ(drive_->GetFileInfo("k1", Json::Value(), item), f.ok);
        EXPECT_EQ(drive_->GetErrorCode(), f.code);
        EXPECT_EQ(RequestsTo("/drive/v2/files/k1").size(), f.requests);
        Control(R"({"fail": null})");
    }

    struct Mapped {
        int status;
        const char* body;
        int code;
    } mapped[] = {
        {403, R"({"error": {"errors": [{"reason": "quotaExceeded"}]}})", VELMVFS::VFS_ERR_QUOTA_EXCEEDED},
        {404, R"({})", VELMVFS::VFS_ERR_NOT_FOUND},
        {400, R"({"error": "something"})", VELMVFS::VFS_ERR_BAD_REQUEST},
    };
    for (const Mapped& m : mapped) {
        Mark();
        Json::Value rule(Json::objectValue);
        rule["path"] = "/drive/v2/files/k1";
        rule["status"] = m.status;
        VJson::fromString(rule["json"], m.body);
        ASSERT_TRUE(server_->Script(rule));
        EXPECT_FALSE(drive_->GetFileInfo("k1", Json::Value(), item));
        EXPECT_EQ(drive_->GetErrorCode(), m.code) << m.status << " " << m.body;
        EXPECT_EQ(Requests().size(), 1u);
    }
}

TEST_F(DriveTest, ListingPagesAndHiddenNames) {
    Json::Value add(Json::arrayValue);
    add.append(Json::Value(Json::objectValue));
    add[0]["id"] = "fL";
    add[0]["title"] = "L";
    add[0]["mimeType"] = kFolderMime;
    for (int i = 0; i < 250; ++i) {
        Json::Value it(Json::objectValue);
        it["id"] = "c" + std::to_string(i);
        it["title"] = "child" + std::to_string(i);
        it["parents"].append("fL");
        if (i % 50 == 0) it["labels"]["starred"] = true;
        add.append(it);
    }
    for (const char* hidden : {"a/b", "\"", ".VelmoraWorkingDirectory"}) {
        Json::Value it(Json::objectValue);
        it["id"] = std::string("h") + std::to_string(add.size());
        it["title"] = hidden;
        it["parents"].append("fL");
        add.append(it);
    }
    Json::Value control(Json::objectValue);
    control["add"] = add;
    control["page_size"] = 100;
    Control(control);

    Json::Value out;
    ASSERT_TRUE(drive_->ListFolder("fL", Json::Value(), out));
    ASSERT_TRUE(out.isArray());
    EXPECT_EQ(out.size(), 250u);
    Json::Value lists = RequestsTo("/drive/v2/files");
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0]["query"]["q"].asString(), "trashed=false and 'fL' in parents");
    EXPECT_FALSE(lists[0]["query"].isMember("pageToken"));
    EXPECT_EQ(lists[1]["query"]["pageToken"].asString(), "100");

    // The caller's condition goes last; an empty ID searches the whole drive; the output is
    // appended to.
    struct Case {
        const char* id;
        const char* q;
        const char* sent;
        unsigned count;
    } cases[] = {
        {"fL", "starred=true", "trashed=false and 'fL' in parents and (starred=true)", 5},
        {"", "starred=true", "trashed=false and (starred=true)", 5},
        {"", nullptr, "trashed=false", 251},
    };
    for (const Case& c : cases) {
        Mark();
        Json::Value params(Json::objectValue);
        if (c.q) params["q"] = c.q;
        params["maxResults"] = "1000";
        Json::Value got(Json::arrayValue);
        got.append("earlier");
        ASSERT_TRUE(drive_->ListFolder(c.id, params, got));
        EXPECT_EQ(got.size(), c.count + 1) << c.sent;
        EXPECT_EQ(got[0].asString(), "earlier");
        EXPECT_EQ(Requests()[0]["query"]["q"].asString(), c.sent);
        EXPECT_EQ(Requests()[0]["query"]["maxResults"].asString(), "1000");
    }

    // A failing third page: false, the first two pages stay in the output.
    Control(R"({"fail_list_after": 2})");
    Json::Value partial;
    EXPECT_FALSE(drive_->ListFolder("fL", Json::Value(), partial));
    EXPECT_EQ(partial.size(), 200u);
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);

    // A page that names a page token given before ends the listing with 52 instead of
    // asking for the same pages for ever.
    Control(R"({"repeat_page_token": true})");
    Mark();
    Json::Value looped;
    EXPECT_FALSE(drive_->ListFolder("fL", Json::Value(), looped));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_REMOTE_ERROR);
    EXPECT_EQ(RequestsTo("/drive/v2/files").size(), 2u);
    EXPECT_TRUE(velmtest::WaitForSyslog("the page token repeats", 5000));
    Control(R"({"repeat_page_token": false})");

    // An output that is no list is refused without a request.
    Mark();
    Json::Value object(Json::objectValue);
    EXPECT_FALSE(drive_->ListFolder("fL", Json::Value(), object));
    EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(DriveTest, PathResolution) {
    Control(R"({"add": [
        {"id": "A1", "title": "A", "mimeType": "application/vnd.google-apps.folder"},
        {"id": "A2", "title": "A", "mimeType": "application/vnd.google-apps.folder"},
        {"id": "B2", "title": "B", "parents": ["A2"], "mimeType": "application/vnd.google-apps.folder"},
        {"id": "r1", "title": "report.pdf", "createdDate": "2015-03-01T10:00:00.000Z"},
        {"id": "r2", "title": "report.pdf", "createdDate": "2016-01-01T00:00:00.000Z"},
        {"id": "rl", "title": "report - 2016-01-01T00:00:00.000Z.pdf"},
        {"id": "ab", "title": "a - b.txt"},
        {"id": "D1", "title": "Plan", "mimeType": "application/vnd.google-apps.document"},
        {"id": "D2", "title": "Plan", "mimeType": "application/vnd.google-apps.document",
         "createdDate": "2019-05-05T05:05:05.000Z"},
        {"id": "P1", "title": "Plan", "mimeType": "text/plain"},
        {"id": "q1", "title": "it's a \\ name"},
        {"id": "q2", "title": "say \"hi\""},
        {"id": "q3", "title": "old \\\"form\\\""},
        {"id": "X1", "title": "X", "mimeType": "application/vnd.google-apps.folder"},
        {"id": "X2", "title": "X", "mimeType": "application/vnd.google-apps.folder"},
        {"id": "kid", "title": "kid", "parents": ["X2"]},
        {"id": "inj", "title": "x\\' or title='B"},
        {"id": "hid", "title": "\""}
    ]})");

    struct Case {
        const char* path;
        const char* condition;
        const char* name;
        const char* id;  // nullptr: not found (49)
    } cases[] = {
        {"", "", "", "root"},
        {"/", "", "", nullptr},
        {"/A/B", "", "", "B2"},
        {"/A/B", "mimeType='text/plain'", "", nullptr},
        {"/A/B", "mimeType='application/vnd.google-apps.folder'", "", "B2"},
        {"/report - 2016-01-01T00:00:00.000Z.pdf", "", "", "r2"},
        {"/report - 2015-03-01T10:00:00.000Z.pdf", "", "", "r1"},
        {"/a - b.txt", "", "", "ab"},
        {"/Plan - 2019-05-05T05:05:05.000Z.gdoc", "", "", "D2"},
        {"/Plan.gdocx", "", "", nullptr},
        {"/it's a \\ name", "", "", "q1"},
        {"/say \"hi\"", "", "", "q2"},
        {"/old \\\"form\\\"", "", "", "q3"},
        {"/old \"form\"", "", "", nullptr},
        {"/X", "", "kid", "X2"},
        {"/\"", "", "", nullptr},
        {"/x\\' or title='B", "", "", "inj"},
        {"/x\\", "", "", nullptr},
        {"/missing/B", "", "", nullptr},
    };
    for (const Case& c : cases) {
        std::string out = "unset";
        drive_->SetError(Json::Value(Json::objectValue));
        const bool ok = drive_->GetFileIDByPathFromServer("", c.path, c.condition, c.name, out);
        if (c.id) {
            EXPECT_TRUE(ok) << c.path;
            EXPECT_EQ(out, c.id) << c.path;
        } else {
            EXPECT_FALSE(ok) << c.path;
            EXPECT_EQ(out, "unset") << c.path;
            EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND) << c.path;
        }
    }

    // A document shown with its suffix: both documents titled Plan qualify, the plain file
    // of that title does not.
    std::vector<std::string> ids;
    ASSERT_TRUE(drive_->GetFileIDByNameFromServer("", "Plan.gdoc", "", ids));
    EXPECT_EQ(ids, (std::vector<std::string>{"D1", "D2"}));
    ids.clear();
    ASSERT_TRUE(drive_->GetFileIDByNameFromServer("", "report.pdf", "", ids));
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));

    // One candidate needs no child search; a listing that fails mid-walk ends in 49.
    Mark();
    std::string out;
    ASSERT_TRUE(drive_->GetFileIDByPathFromServer("", "/a - b.txt", "", "", out));
    EXPECT_EQ(Requests().size(), 1u);
    ASSERT_TRUE(server_->Script(R"([{"path": "/drive/v2/files", "status": 400, "json": {"error": "bad"}}])"));
    EXPECT_FALSE(drive_->GetFileIDByPathFromServer("", "/A/B", "", "", out));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);

    // The item itself.
    Json::Value item;
    ASSERT_TRUE(drive_->GetFileInfoByPathFromServer("/A/B", "", Json::Value(), "", item));
    EXPECT_EQ(item["id"].asString(), "B2");
    EXPECT_FALSE(drive_->GetFileInfoByPathFromServer("/nothing", "", Json::Value(), "", item));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get file id from google-server, /nothing", 5000));
}
