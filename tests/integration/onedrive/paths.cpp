// OneDrive path resolution (walking the drive, or the "id::file" attribute of the FUSE
// folder), search, the move by paths and the copy with its overwrite rules.
#include "tests/integration/onedrive/common.h"

namespace {

using namespace odtest;
using VELMCloud::OneDrive;

class OneDrivePaths : public ::testing::Test {
protected:
    void SetUp() override {
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(graph.Start());
        ASSERT_TRUE(WriteDefaultClientTable());
    }
    Graph graph;
};

TEST_F(OneDrivePaths, WalkTheDriveComponentByComponent) {
    const std::string a = graph.AddFile("/Docs/Sub/A.txt", "a");
    const std::string first = graph.AddFile("/dup/x", "1");
    graph.AddFile("/dup/X", "2");
    OneDrive od(velmtest::kUser1.uid, Profile());
    const struct {
        const char* path;
        bool ok;
        std::string id;
    } cases[] = {
        {"/Docs/Sub/A.txt", true, a},
        {"/docs/SUB/a.TXT", true, a},
        {"/dup/X", true, first},
        {"", true, kRootID},
        {"/", false, ""},
        {"/Docs/Sub/", false, ""},
        {"/Docs//Sub/A.txt", false, ""},
        {"/Docs/none", false, ""},
    };
    for (const auto& c : cases) {
        std::string id;
        EXPECT_EQ(od.GetFileIDByPathFromServer("", c.path, "", "", id), c.ok) << c.path;
        EXPECT_EQ(id, c.id) << c.path;
        if (!c.ok) {
            EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND) << c.path;
        }
    }
    // One listing per component, from the root.
    graph.Forget();
    std::string id;
    ASSERT_TRUE(od.GetFileIDByPathFromServer("", "/Docs/Sub/A.txt", "", "", id));
    const auto gets = graph.Requests("/v1.0/me/drive/", "GET");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0]["path"].asString(), "/v1.0/me/drive/root/children");

    Json::Value item;
    ASSERT_TRUE(od.GetFileInfoByPathFromServer("/docs/sub/a.txt", "", Json::Value(), "", item));
    EXPECT_EQ(item["id"].asString(), a);
    EXPECT_FALSE(od.GetFileInfoByPathFromServer("/docs/nothing", "", Json::Value(), "", item));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get file id from onedrive-server, /docs/nothing", 2000));

    // An empty path stays true when the root cannot be read, with an empty ID.
    graph.Control(R"({"op": "set", "tokens": [], "refresh_tokens": []})");
    id = "x";
    EXPECT_TRUE(od.GetFileIDByPathFromServer("", "", "", "", id));
    EXPECT_EQ(id, "");
}

TEST_F(OneDrivePaths, SearchCollectsEveryMatch) {
    graph.AddFile("/one/report.txt", "1");
    graph.AddFile("/two/REPORT.txt", "2");
    graph.AddFile("/two/report-old.txt", "3");
    OneDrive od(velmtest::kUser1.uid, Profile());
    std::vector<std::string> ids;
    ASSERT_TRUE(od.GetFileIDByNameFromServer("", "report.txt", "", true, ids));
    EXPECT_EQ(ids.size(), 2u);
    const auto searches = graph.Requests("/v1.0/me/drive/root/search");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0]["target"].asString().substr(0, searches[0]["target"].asString().find('?')),
              "/v1.0/me/drive/root/search(q='report.txt')");
    EXPECT_EQ(searches[0]["query"]["q"].asString(), "report.txt");
    // A quote and a blank in the text: the literal doubles the quote, the text is escaped.
    graph.AddFile("/two/it's here.txt", "4");
    ids.clear();
    ASSERT_TRUE(od.GetFileIDByNameFromServer("", "it's here.txt", "", true, ids)) << VJson::toString(od.GetError());
    EXPECT_EQ(ids.size(), 1u);

    ASSERT_TRUE(graph.srv.Script(J(R"({"path_prefix": "/v1.0/me/drive/root/search", "json": {"items": []}})")));
    Json::Value out;
    EXPECT_FALSE(od.SearchFile("x", out));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
    EXPECT_TRUE(velmtest::WaitForSyslog("Response has no value member", 2000));
}

TEST_F(OneDrivePaths, CopyPlacesOverwritesAndRefusesFolders) {
    graph.AddFile("/docs/a.txt", "source bytes");
    graph.AddFolder("/backup");
    OneDrive od(velmtest::kUser1.uid, Profile());

    // Into a folder, and directly under the root: the copy of the item by its ID, the new
    // parent by drive and ID, and the monitor followed (without the token) until it is done.
    const std::string source = graph.Get("/docs/a.txt")["item"]["id"].asString();
    const std::string backup = graph.Get("/backup")["item"]["id"].asString();
    ASSERT_TRUE(od.Copy("/docs/a.txt", "/backup/a.txt")) << VJson::toString(od.GetError());
    ASSERT_TRUE(od.Copy("/docs/a.txt", "/a.txt"));
    auto copies = graph.Requests("/v1.0/me/drive/items/", "POST");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0]["path"].asString(), "/v1.0/me/drive/items/" + source + "/copy");
    EXPECT_EQ(copies[0]["headers"]["content-type"].asString(), "application/json");
    const Json::Value first = J(velmtest::ScriptedHttpServer::Body(copies[0]));
    EXPECT_EQ(first["parentReference"]["id"].asString(), backup);
    EXPECT_EQ(first["parentReference"]["driveId"].asString(), "8a1c0ffee0d1");
    EXPECT_EQ(first["name"].asString(), "a.txt");
    EXPECT_EQ(J(velmtest::ScriptedHttpServer::Body(copies[1]))["parentReference"]["id"].asString(), kRootID);
    const auto polls = graph.Requests("/monitor/", "GET");
    ASSERT_EQ(polls.size(), 4u);  // in progress, then completed, for each copy
    for (const Json::Value& r : polls) {
        EXPECT_EQ(r["host"].asString(), "my.microsoftpersonalcontent.com");
        EXPECT_FALSE(r["headers"].isMember("authorization"));
    }
    EXPECT_EQ(graph.Get("/backup/a.txt")["sha256"].asString(), Sha256("source bytes"));
    EXPECT_EQ(graph.Get("/a.txt")["sha256"].asString(), Sha256("source bytes"));

    // An existing file is replaced.
    graph.AddFile("/backup/b.txt", "old");
    ASSERT_TRUE(od.Copy("/docs/a.txt", "/backup/b.txt")) << VJson::toString(od.GetError());
    EXPECT_EQ(graph.Get("/backup/b.txt")["sha256"].asString(), Sha256("source bytes"));
    // The copy lands under the target's name: nothing else in the folder is touched.
    EXPECT_EQ(graph.Get("/backup/a.txt")["sha256"].asString(), Sha256("source bytes"));

    // An existing folder is refused and kept.
    graph.AddFile("/backup/c.txt/inside", "keep");
    EXPECT_FALSE(od.Copy("/docs/a.txt", "/backup/c.txt"));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_IS_DIRECTORY);
    EXPECT_EQ(graph.Get("/backup/c.txt/inside")["sha256"].asString(), Sha256("keep"));

    // Without overwrite a conflict is a failure; a target without "/" is 49 at once.
    EXPECT_FALSE(od.DoCopy("/docs/a.txt", "/backup/b.txt", false));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_EXISTS);
    graph.Forget();
    EXPECT_FALSE(od.Copy("/docs/a.txt", "nowhere"));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_TRUE(graph.Requests().empty());
    EXPECT_FALSE(od.Copy("/docs/missing.txt", "/backup/m.txt"));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);

    // A copy the monitor reports failed is a failure, never a success; its name conflict is 47.
    const struct {
        const char* reason;
        int code;
    } failures[] = {{"quotaLimitReached", VELMVFS::VFS_ERR_REMOTE_ERROR},
                    {"nameAlreadyExists", VELMVFS::VFS_ERR_EXISTS}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.reason);
        Json::Value set = J(R"({"op": "set"})");
        set["copy_fail"] = f.reason;
        graph.Control(set);
        EXPECT_FALSE(od.DoCopy("/docs/a.txt", "/backup/failed.txt", false));
        EXPECT_EQ(od.GetErrorCode(), f.code);
        EXPECT_TRUE(graph.Get("/backup/failed.txt")["missing"].asBool());
    }
}

TEST_F(OneDrivePaths, IDsFromTheFuseFolderAndMoveByPaths) {
    FuseFolder fuse;
    ASSERT_TRUE(fuse.Start());
    const std::string docs = graph.AddFolder("/docs");
    const std::string dest = graph.AddFolder("/dest");
    const std::string a = graph.AddFile("/docs/a.txt", "a");
    const std::string top = graph.AddFile("/top.txt", "t");
    const std::string longID(128, 'Q');
    ASSERT_TRUE(fuse.SetIDs(
        {{"/docs/", docs}, {"/dest/", dest}, {"/docs/a.txt", a}, {"/top.txt", top}, {"/long", ""}, {"/bare", ""}}));
    Json::Value m;
    ASSERT_TRUE(VJson::fromString(m, velmtest::ReadFile(fuse.map)));
    // Exactly 128 bytes without a NUL byte: all of them are the ID.
    std::string hex;
    for (int i = 0; i < 128; ++i)
        hex += "51";
    m["/long"]["xattr"]["id::file"] = "hex:" + hex;
    ASSERT_TRUE(fuse.Set(m));

    OneDrive od(velmtest::kUser1.uid, Profile());
    EXPECT_EQ(od.GetFileIDByPathFromFuse("/docs/a.txt"), a);
    EXPECT_EQ(od.GetFileIDByPath("/docs/a.txt"), a);
    EXPECT_EQ(od.GetFileIDByPathFromFuse("/long"), longID);
    EXPECT_EQ(od.GetFileIDByPathFromFuse("/bare"), "");
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get file id from fuse cache, " + fuse.mnt + "/bare", 2000));
    EXPECT_EQ(od.GetFileIDByPathFromFuse(""), "");
    // "" and "/" ask the service for the root.
    graph.Forget();
    EXPECT_EQ(od.GetFileIDByPath(""), kRootID);
    EXPECT_EQ(od.GetFileIDByPath("/"), kRootID);
    EXPECT_EQ(graph.Requests("/v1.0/me/drive/root", "GET").size(), 2u);

    // Move: into the target's folder under the item's own name.
    ASSERT_TRUE(od.Move("/docs/a.txt", "/dest/other-name.txt")) << VJson::toString(od.GetError());
    EXPECT_FALSE(graph.Get("/dest/a.txt").isMember("missing"));
    EXPECT_TRUE(graph.Get("/docs/a.txt")["missing"].asBool());
    // An item directly under the root.
    ASSERT_TRUE(od.Move("/top.txt", "/dest/top.txt"));
    EXPECT_FALSE(graph.Get("/dest/top.txt").isMember("missing"));
    const auto patches = graph.Requests("/v1.0/me/drive/items/", "PATCH");
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(J(velmtest::ScriptedHttpServer::Body(patches[1]))["parentReference"]["id"].asString(), dest);

    // Unknown source, paths without "/", a target folder without an ID: 49.
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"/docs/none", "/dest/x"}, {"/top.txt", "x"}, {"/top.txt", "/nofolder/x"}}) {
        EXPECT_FALSE(od.Move(c.first, c.second)) << c.first << " " << c.second;
        EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND) << c.first << " " << c.second;
    }

    // Another connection has no live record: no FUSE path.
    Json::Value other = Profile();
    other["server_id"] = "onedrive://nobody@example.com";
    OneDrive stranger(velmtest::kUser1.uid, other);
    EXPECT_EQ(stranger.GetFileIDByPathFromFuse("/docs/a.txt"), "");
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to get full path by [/docs/a.txt]", 2000));
}

}  // namespace
