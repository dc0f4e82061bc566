// The Dropbox client's item operations against the Dropbox fake over HTTPS: account,
// metadata, listing pages, folders, deletion, move/copy/rename with the overwrite rule, copy
// references between two accounts, answers that do not parse, and the error mappings.
#include "integration/dropbox/dropbox_fake.h"

using namespace dbtest;
using VELMCloud::Dropbox;

namespace {

class DropboxItems : public FakeTest {};

// The recorded requests whose path is path.
std::vector<Json::Value> RequestsTo(const std::string& path) {
    std::vector<Json::Value> out;
    for (const auto& r : Requests()) {
        if (r["path"].asString() == path) {
            out.push_back(r);
        }
    }
    return out;
}

TEST_F(DropboxItems, AccountIsAPostWithoutArgumentsAndTheStoredToken) {
    auto db = Client("tok-a");
    Json::Value account;
    ASSERT_TRUE(db->GetAccountInfo(Json::Value(), account));
    EXPECT_EQ(account["email"].asString(), "tok-a@example.test");
    Json::Value reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"].asString(), "POST");
    EXPECT_EQ(reqs[0]["host"].asString(), "api.dropboxapi.com");
    EXPECT_EQ(reqs[0]["path"].asString(), "/2/users/get_current_account");
    EXPECT_EQ(reqs[0]["headers"]["authorization"].asString(), "Bearer tok-a");
    EXPECT_FALSE(reqs[0]["headers"].isMember("content-type")) << "no arguments: no JSON body";
    EXPECT_EQ(reqs[0]["body_len"].asInt(), 0);

    // A revoked token without a refresh token: 25, one request, the token stays.
    auto revoked = Client("revoked-1");
    ASSERT_TRUE(Server()->Reset());
    EXPECT_FALSE(revoked->GetAccountInfo(Json::Value(), account));
    EXPECT_EQ(revoked->GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_EQ(revoked->GetTokenInfo().accessToken, "revoked-1");
    EXPECT_FALSE(revoked->SetRefreshTokenParam(revoked->GetAPIHandler()));
}

TEST_F(DropboxItems, MetadataIsAPostWithAJSONBody) {
    struct Case {
        const char* path;
        const char* params;
        const char* body;  // as the fake received it
        bool ok;
        int code;
    } cases[] = {
        // The service takes no root here: bad input.
        {"", "null", R"({"path": "", "include_deleted": false})", false, VELMVFS::VFS_ERR_BAD_REQUEST},
        {"/a b", "null", R"({"path": "/a b", "include_deleted": false})", true, 0},
        {"/a b", R"({"include_media_info": true, "include_deleted": true})",
         R"({"path": "/a b", "include_deleted": false, "include_media_info": true})", true, 0},
        {"/missing", "{}", R"({"path": "/missing", "include_deleted": false})", false, VELMVFS::VFS_ERR_NOT_FOUND},
        {"/gone.txt", "{}", R"({"path": "/gone.txt", "include_deleted": false})", false, VELMVFS::VFS_ERR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + c.params);
        ASSERT_TRUE(Server()->Reset());
        PutFile("tok-a", "/a b", "12345");
        PutFile("tok-a", "/gone.txt", "x");
        Json::Value mark;
        mark["op"] = "delete_mark";
        mark["token"] = "tok-a";
        mark["path"] = "/gone.txt";
        ASSERT_TRUE(Control(mark)["ok"].asBool());
        auto db = Client("tok-a");
        Json::Value out;
        EXPECT_EQ(db->GetFileInfo(c.path, Obj(c.params), out), c.ok);
        EXPECT_EQ(db->GetErrorCode(), c.code);
        Json::Value reqs = Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["method"].asString(), "POST");
        EXPECT_EQ(reqs[0]["target"].asString(), "/2/files/get_metadata");
        EXPECT_EQ(reqs[0]["headers"]["content-type"].asString(), "application/json");
        EXPECT_EQ(Obj(reqs[0]["body"].asString()), Obj(c.body));
        if (c.ok) {
            EXPECT_EQ(out[".tag"].asString(), "file");
            EXPECT_EQ(out["size"].asInt(), 5);
        }
    }

    // An answer that names a deleted item: 49, the object stays in the result.
    ASSERT_TRUE(Server()->Reset());
    ASSERT_TRUE(Server()->Script(R"({"path": "/2/files/get_metadata", "json":
        {".tag": "deleted", "name": "old.txt", "path_lower": "/old.txt", "path_display": "/old.txt"}})"));
    auto db = Client("tok-a");
    Json::Value out;
    EXPECT_FALSE(db->GetFileInfo("/old.txt", Json::Value(), out));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_EQ(out[".tag"].asString(), "deleted");
}

TEST_F(DropboxItems, AnswersThatDoNotParseAreAskedAgainSixTimesAtMost) {
    PutFile("tok-a", "/x", "data");
    const char* parseLine = "Failed to parse response to json format, (answer not logged)";
    const size_t parsedBefore = velmtest::SyslogGrep(parseLine).size();
    const size_t maxBefore = velmtest::SyslogGrep("Reach max retry times").size();
    Json::Value rule;
    rule["path"] = "/2/files/get_metadata";
    rule["body"] = "not json";
    rule["times"] = 6;
    ASSERT_TRUE(Server()->Script(rule));

    auto db = Client("tok-a");
    db->SetError(VELMVFS::VFS_ERR_BUSY, "earlier");
    Json::Value out;
    EXPECT_FALSE(db->GetFileInfo("/x", Json::Value(), out));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_BUSY) << "the record is left as it was";
    EXPECT_EQ(Requests().size(), 6u);
    EXPECT_EQ(CountLines("Reach max retry times", maxBefore + 1), maxBefore + 1);
    const size_t parsed = CountLines(parseLine, parsedBefore + 6);
    ASSERT_EQ(parsed, parsedBefore + 6);
    const auto lines = velmtest::SyslogGrep(parseLine);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NE(lines[parsedBefore + i].find("retry: " + std::to_string(i)), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(velmtest::SyslogGrep("format, not json").empty()) << "answers are never logged";

    // Two bad answers, then the real one.
    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/x", "data");
    rule["times"] = 2;
    ASSERT_TRUE(Server()->Script(rule));
    EXPECT_TRUE(db->GetFileInfo("/x", Json::Value(), out));
    EXPECT_EQ(out["size"].asInt(), 4);
    EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(DropboxItems, ListingJoinsEveryPageInOrder) {
    for (const char* name : {"/a/1", "/a/2", "/a/3", "/a/4", "/a/5"}) {
        PutFile("tok-a", name, name);
    }
    PutFile("tok-a", "/top.txt", "t");
    Json::Value cfg;
    cfg["op"] = "config";
    cfg["page_size"] = 2;
    Control(cfg);

    auto db = Client("tok-a");
    Json::Value items;
    ASSERT_TRUE(db->ListFolder("/a", Json::Value(), items));
    ASSERT_EQ(items.size(), 5u);
    for (Json::ArrayIndex i = 0; i < 5; ++i) {
        EXPECT_EQ(items[i]["path_display"].asString(), "/a/" + std::to_string(i + 1));
    }
    Json::Value reqs = Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["path"].asString(), "/2/files/list_folder");
    EXPECT_EQ(Obj(reqs[0]["body"].asString()), Obj("{\"path\": \"/a\"}")) << "a null parameter gives path alone";
    EXPECT_EQ(reqs[1]["path"].asString(), "/2/files/list_folder/continue");
    EXPECT_EQ(reqs[2]["path"].asString(), "/2/files/list_folder/continue");
    EXPECT_TRUE(Obj(reqs[1]["body"].asString())["cursor"].isString());

    // The root, as "/" and as "", with the caller's members in the body.
    for (const char* root : {"/", ""}) {
        ASSERT_TRUE(Server()->Reset());
        PutFile("tok-a", "/top.txt", "t");
        PutFolder("tok-a", "/a");
        ASSERT_TRUE(db->ListFolder(root, Obj("{\"recursive\": false}"), items));
        EXPECT_EQ(items.size(), 2u);
        EXPECT_EQ(Obj(Requests()[0]["body"].asString()), Obj("{\"path\": \"\", \"recursive\": false}"));
    }
}

TEST_F(DropboxItems, AFailedPageKeepsTheEarlierPages) {
    ASSERT_TRUE(Server()->Script(Obj(R"([
        {"path": "/2/files/list_folder", "json": {"entries": [{"name": "p1"}], "has_more": true, "cursor": "c1"}},
        {"path": "/2/files/list_folder/continue", "json": {"entries": [{"name": "p2"}, {"name": "p3"}],
         "has_more": true, "cursor": "c2"}},
        {"path": "/2/files/list_folder/continue", "status": 400, "body": "bad cursor"}
    ])")));
    auto db = Client("tok-a");
    Json::Value items;
    EXPECT_FALSE(db->ListFolder("/f", Json::Value(), items));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_BAD_REQUEST);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2]["name"].asString(), "p3");
    Json::Value reqs = Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(Obj(reqs[2]["body"].asString())["cursor"].asString(), "c2");
}

TEST_F(DropboxItems, FoldersAndDeletion) {
    auto db = Client("tok-a");
    PutFolder("tok-a", "/a");
    EXPECT_TRUE(db->CreateFolder("/", "x", Json::Value()));
    EXPECT_TRUE(db->CreateFolder("/a", "x", Json::Value()));
    auto creates = RequestsTo("/2/files/create_folder_v2");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(Obj(creates[0]["body"].asString())["path"].asString(), "/x");
    EXPECT_EQ(Obj(creates[1]["body"].asString())["path"].asString(), "/a/x");
    EXPECT_EQ(GetItem("tok-a", "/a/x")["item"][".tag"].asString(), "folder");

    EXPECT_FALSE(db->CreateFolder("/a", "x", Json::Value()));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_EXISTS);

    PutFile("tok-a", "/a/x/f", "f");
    EXPECT_TRUE(db->Delete("/a"));
    EXPECT_FALSE(GetItem("tok-a", "/a/x/f")["found"].asBool());
    EXPECT_TRUE(db->Delete("/never-there")) << "a missing item counts as deleted";
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
}

TEST_F(DropboxItems, RenameMovesWithinTheFolderAndNeverOverwrites) {
    PutFile("tok-a", "/a/b.txt", "bee");
    PutFile("tok-a", "/a/taken.txt", "keep me");
    auto db = Client("tok-a");
    ASSERT_TRUE(db->Rename("/a/b.txt", "c.txt"));
    EXPECT_EQ(Paths("tok-a"), (std::vector<std::string>{"/a", "/a/c.txt", "/a/taken.txt"}));
    auto moves = RequestsTo("/2/files/move_v2");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(Obj(moves[0]["body"].asString()), Obj(R"({"from_path": "/a/b.txt", "to_path": "/a/c.txt"})"));

    ASSERT_TRUE(Server()->Reset());
    EXPECT_FALSE(db->Rename("no-slash", "x"));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
    EXPECT_EQ(Requests().size(), 0u);

    PutFile("tok-a", "/a/c.txt", "cee");
    PutFile("tok-a", "/a/taken.txt", "keep me");
    EXPECT_FALSE(db->Rename("/a/c.txt", "taken.txt"));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_EXISTS);
    EXPECT_EQ(GetItem("tok-a", "/a/taken.txt")["content_b64"].asString(), velmtest::Base64Encode("keep me"));
    EXPECT_TRUE(RequestsTo("/2/files/delete_v2").empty());
}

TEST_F(DropboxItems, CopyAndMoveReplaceFilesButNeverFolders) {
    auto db = Client("tok-a");
    PutFile("tok-a", "/src.txt", "new bytes");
    PutFile("tok-a", "/dst.txt", "old");
    ASSERT_TRUE(db->Copy("/src.txt", "/dst.txt"));
    EXPECT_EQ(GetItem("tok-a", "/dst.txt")["content_b64"].asString(), velmtest::Base64Encode("new bytes"));
    EXPECT_TRUE(GetItem("tok-a", "/src.txt")["found"].asBool());
    EXPECT_EQ(RequestsTo("/2/files/copy_v2").size(), 2u);
    EXPECT_EQ(RequestsTo("/2/files/delete_v2").size(), 1u);

    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/src.txt", "moved");
    PutFile("tok-a", "/dst.txt", "old");
    ASSERT_TRUE(db->Move("/src.txt", "/dst.txt"));
    EXPECT_EQ(Paths("tok-a"), std::vector<std::string>{"/dst.txt"});
    EXPECT_EQ(GetItem("tok-a", "/dst.txt")["content_b64"].asString(), velmtest::Base64Encode("moved"));

    // Onto a folder: 36, the folder and its content stay.
    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/src.txt", "s");
    PutFile("tok-a", "/dir/inner", "i");
    EXPECT_FALSE(db->Copy("/src.txt", "/dir"));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_IS_DIRECTORY);
    EXPECT_TRUE(GetItem("tok-a", "/dir/inner")["found"].asBool());
    EXPECT_TRUE(RequestsTo("/2/files/delete_v2").empty());

    // A second conflict after the delete: 47 (the replaced file is gone).
    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/src.txt", "s");
    PutFile("tok-a", "/dst.txt", "old");
    const char* conflictRule =
        R"({"path": "/2/files/copy_v2", "status": 409,
            "json": {"error": {".tag": "to", "to": {".tag": "conflict", "conflict": {".tag": "file"}}}}})";
    ASSERT_TRUE(Server()->Script(conflictRule));
    ASSERT_TRUE(Server()->Script(conflictRule));
    EXPECT_FALSE(db->Copy("/src.txt", "/dst.txt"));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_EXISTS);
    EXPECT_EQ(RequestsTo("/2/files/copy_v2").size(), 2u);

    // Other refusals map through the service's tags.
    struct Case {
        const char* tags;
        int code;
    } cases[] = {
        {R"({".tag": "from_lookup", "from_lookup": {".tag": "not_found"}})", VELMVFS::VFS_ERR_NOT_FOUND},
        {R"({".tag": "to", "to": {".tag": "no_write_permission"}})", VELMVFS::VFS_ERR_PERMISSION_DENIED},
        {R"({".tag": "to", "to": {".tag": "insufficient_space"}})", VELMVFS::VFS_ERR_NO_SPACE},
        {R"({".tag": "too_many_files"})", VELMVFS::VFS_ERR_TOO_MANY_FILES},
        {R"({".tag": "cant_move_folder_into_itself"})", VELMVFS::VFS_ERR_REQUEST_REJECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags);
        ASSERT_TRUE(Server()->Reset());
        Json::Value rule;
        rule["path"] = "/2/files/move_v2";
        rule["status"] = 409;
        rule["json"]["error"] = Obj(c.tags);
        ASSERT_TRUE(Server()->Script(rule));
        EXPECT_FALSE(db->Move("/p", "/q"));
        EXPECT_EQ(db->GetErrorCode(), c.code);
        EXPECT_EQ(Requests().size(), 1u);
    }
}

TEST_F(DropboxItems, CopyReferencesCarryItemsBetweenAccounts) {
    auto a = Client("tok-a");
    auto b = Client("tok-b");
    std::string ref = "unchanged";
    EXPECT_FALSE(a->GetCopyRef("", ref));
    EXPECT_EQ(ref, "unchanged");
    EXPECT_EQ(Requests().size(), 0u);
    EXPECT_EQ(a->GetErrorCode(), 0);

    PutFile("tok-a", "/shared/report.pdf", "PDF bytes");
    PutFile("tok-b", "/inbox/report.pdf", "older");
    ASSERT_TRUE(b->CopyFromRef("/shared/report.pdf", "/inbox/report.pdf", a.get()));
    EXPECT_EQ(GetItem("tok-b", "/inbox/report.pdf")["content_b64"].asString(), velmtest::Base64Encode("PDF bytes"));
    EXPECT_TRUE(GetItem("tok-a", "/shared/report.pdf")["found"].asBool());
    auto saves = RequestsTo("/2/files/copy_reference/save");
    ASSERT_EQ(saves.size(), 2u) << "a conflict replaces the destination once";
    EXPECT_EQ(saves[0]["headers"]["authorization"].asString(), "Bearer tok-b");
    EXPECT_EQ(RequestsTo("/2/files/copy_reference/get")[0]["headers"]["authorization"].asString(), "Bearer tok-a");

    // Two connections of one account: the item at the destination is the source itself, which
    // never gives way.
    auto same = Client("tok-a");
    const size_t deletes = RequestsTo("/2/files/delete_v2").size();
    EXPECT_FALSE(same->CopyFromRef("/shared/report.pdf", "/shared/Report.PDF", a.get()));
    EXPECT_EQ(same->GetErrorCode(), VELMVFS::VFS_ERR_EXISTS);
    EXPECT_EQ(GetItem("tok-a", "/shared/report.pdf")["content_b64"].asString(), velmtest::Base64Encode("PDF bytes"));
    EXPECT_EQ(RequestsTo("/2/files/delete_v2").size(), deletes);

    EXPECT_FALSE(b->CopyFromRef("/shared/missing", "/inbox/x", a.get()));
    EXPECT_EQ(b->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
    EXPECT_EQ(a->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_FALSE(b->CopyFromRef("/shared/report.pdf", "/inbox/x", nullptr));

    // "copy_ref" wins over "copy_reference"; an answer with neither fails untouched.
    ASSERT_TRUE(Server()->Reset());
    ASSERT_TRUE(Server()->Script(Obj(R"([
        {"path": "/2/files/copy_reference/get", "json": {"copy_ref": "first", "copy_reference": "second"}},
        {"path": "/2/files/copy_reference/get", "json": {"metadata": {}}},
        {"path": "/2/files/copy_reference/get", "body": "<html>"}
    ])")));
    ASSERT_TRUE(a->GetCopyRef("/x", ref));
    EXPECT_EQ(ref, "first");
    a->SetError(VELMVFS::VFS_ERR_BUSY, "");
    EXPECT_FALSE(a->GetCopyRef("/x", ref));
    EXPECT_EQ(a->GetErrorCode(), VELMVFS::VFS_ERR_BUSY);
    EXPECT_FALSE(a->GetCopyRef("/x", ref));
    EXPECT_EQ(a->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
    EXPECT_EQ(ref, "first");
}

TEST_F(DropboxItems, StatusMappingsAndRetries) {
    struct Case {
        int status;
        int times;  // how often the rule answers
        int code;   // 0: the fake's answer succeeds in the end
        size_t requests;
    } cases[] = {
        {400, 1, VELMVFS::VFS_ERR_BAD_REQUEST, 1},
        {401, 1, VELMVFS::VFS_ERR_ACCESS_REFUSED, 1},
        {507, 1, VELMVFS::VFS_ERR_QUOTA_EXCEEDED, 1},
        {429, 2, 0, 3},
        {503, 3, 0, 4},
        {500, 7, VELMVFS::VFS_ERR_SERVER_ERROR, 7},
    };
    auto db = Client("tok-a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(Server()->Reset());
        PutFile("tok-a", "/f", "abc");
        Json::Value rule;
        rule["path"] = "/2/files/get_metadata";
        rule["status"] = c.status;
        rule["body"] = "refused";
        rule["times"] = c.times;
        ASSERT_TRUE(Server()->Script(rule));
        Json::Value out;
        EXPECT_EQ(db->GetFileInfo("/f", Json::Value(), out), c.code == 0);
        if (c.code) {
            EXPECT_EQ(db->GetErrorCode(), c.code);
        }
        EXPECT_EQ(Requests().size(), c.requests);
    }
}

}  // namespace
