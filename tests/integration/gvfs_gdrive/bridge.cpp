// The Google Drive calls of the GVFS bridge against the Drive fake over HTTPS, with a live
// record of the connection in the acting user's store: the kinds of mount paths, listings of
// the pseudo-folders "My Drive" and "Starred" and of folders below them (cached IDs and
// server look-ups), the item rules (document suffixes, duplicate titles, limits, sizes,
// descriptions), moves, stars, modification times, and reads through an open-file handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/gvfs_bridge.h"
#include "integration/gdrive/common.h"
#include "velmvfs/velmvfs_gvfs_gdrive.h"
#include "velmvfs/velmvfs_server.h"
#include "velmvfs/velmvfs_server_util.h"

using namespace gdtest;

namespace {

using velmtest::Cache;
using velmtest::CountLines;
using velmtest::IdOf;
using velmtest::Listed;
using velmtest::Parse;
using velmtest::SzEncipher;

constexpr int kUntouched = -77;
constexpr const char* kDocMime = "application/vnd.google-apps.document";
int gContext = 1;  // any non-NULL context pointer

Json::Value DescriptionOf(GFileInfo* info) {
    const char* text = g_file_info_get_attribute_string(info, "standard::description");
    Json::Value v;
    if (!text || !VJson::fromString(v, text)) return Json::Value("<none>");
    return v;
}

std::string LinkContent(const std::string& link) {
    Json::Value v(Json::objectValue);
    v["url"] = link;
    return VJson::toString(v);
}

class GoogleBridge : public DriveTest {
protected:
    static void SetUpTestSuite() {
        VELMCloud::Cloud::InitCurlGlobal();
        DriveTest::SetUpTestSuite();
    }
    void SetUp() override {
        DriveTest::SetUp();
        Json::Value r(Json::objectValue);
        r["protocol"] = "google";
        r["alias"] = "drive";
        r["email"] = "someone@example.com";
        r["access_token"] = "tok-1";
        r["refresh_token"] = "refresh-1";
        r["expire_time"] = "";
        r["client_id"] = kClientId;
        r["account_info"] = "{}";
        ASSERT_TRUE(velmtest::RootLiveRecord(kServerId, r));
    }
    // The search texts of the listing requests since the last Mark().
    std::vector<std::string> Searches() {
        std::vector<std::string> out;
        for (const Json::Value& r : RequestsTo("/drive/v2/files")) {
            if (r["method"].asString() == "GET" && r["path"].asString() == "/drive/v2/files") {
                out.push_back(r["query"]["q"].asString());
            }
        }
        return out;
    }
    // Answers the next listing request with these items.
    void ScriptListing(const std::string& itemsJson) {
        Json::Value rule(Json::objectValue);
        rule["method"] = "GET";
        rule["path"] = "/drive/v2/files";
        rule["json"]["kind"] = "drive#fileList";
        rule["json"]["items"] = Parse(itemsJson);
        ASSERT_TRUE(server_->Script(rule));
    }
};

TEST(GooglePaths, KindsAndFirstFolders) {
    const struct {
        const char* path;
        int kind;
        int first;
    } rows[] = {
        {"", GOOGLE_PATH_ROOT, 0},
        {"/", GOOGLE_PATH_ROOT, 0},
        {"//", GOOGLE_PATH_ROOT, 0},
        {"My Drive", GOOGLE_PATH_MY_DRIVE, 1},
        {"/My Drive", GOOGLE_PATH_MY_DRIVE, 1},
        {"/My Drive/", GOOGLE_PATH_MY_DRIVE, 0},
        {"/My Drive/a", GOOGLE_PATH_IN_MY_DRIVE, 0},
        {"/My Drive//", GOOGLE_PATH_IN_MY_DRIVE, 0},
        {"/My Drive/a/b/c", GOOGLE_PATH_IN_MY_DRIVE, 0},
        {"Starred", GOOGLE_PATH_STARRED, 1},
        {"//Starred", GOOGLE_PATH_STARRED, 1},
        {"/Starred/", GOOGLE_PATH_STARRED, 0},
        {"/Starred/a", GOOGLE_PATH_STARRED_ITEM, 0},
        {"/Starred/a/", GOOGLE_PATH_STARRED_ITEM, 0},
        {"/Starred/a/b", GOOGLE_PATH_IN_STARRED_ITEM, 0},
        {"/Starred/a/b/", GOOGLE_PATH_IN_STARRED_ITEM, 0},
        {"/My Drivex", GOOGLE_PATH_INVALID, 0},
        {"/Starredx/a", GOOGLE_PATH_INVALID, 0},
        {"/starred", GOOGLE_PATH_INVALID, 0},
        {"/my drive/a", GOOGLE_PATH_INVALID, 0},
        {"/Other/a", GOOGLE_PATH_INVALID, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(VELMCloud_Cloud_Google_Get_File_Type(r.path), r.kind) << "'" << r.path << "'";
        EXPECT_EQ(VELMCloud_Cloud_Google_Is_First_Folder(r.path), r.first) << "'" << r.path << "'";
    }
    EXPECT_EQ(VELMCloud_Cloud_Google_Get_File_Type(nullptr), GOOGLE_PATH_INVALID);
    EXPECT_EQ(VELMCloud_Cloud_Google_Is_First_Folder(nullptr), 0);
}

TEST_F(GoogleBridge, ListingsOfThePseudoFolders) {
    Control(Json::Value(Parse(R"({"add": [
      {"id": "f1", "title": "Work", "mimeType": "application/vnd.google-apps.folder", "labels": {"starred": true}},
      {"id": "d1", "title": "Plan", "mimeType": "application/vnd.google-apps.document"},
      {"id": "d2", "title": "Plan", "mimeType": "application/vnd.google-apps.document",
       "createdDate": "2014-05-06T07:08:09.000Z"},
      {"id": "r1", "title": "report.pdf", "content": "12345", "labels": {"starred": true}},
      {"id": "n1", "title": "notes.txt", "parents": ["f1"], "content": "abc", "labels": {"starred": true}},
      {"id": "t1", "title": "gone.txt", "labels": {"trashed": true, "starred": true}}]})")));
    Cache cache;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Mark();
        Listed got;
        int err = kUntouched;
        ASSERT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive", nullptr, &Listed::Collect, &got, &err),
                  1);
        EXPECT_EQ(err, kUntouched);
        // The listing starts afresh each time: the first one listed keeps the plain name.
        EXPECT_EQ(got.names, (std::vector<std::string>{"Work", "Plan.gdoc", "Plan - 2014-05-06T07:08:09.000Z.gdoc",
                                                       "report.pdf"}));
        ASSERT_EQ(Searches().size(), 1u);
        EXPECT_EQ(Searches()[0], "trashed=false and 'root' in parents");
    }
    GFileInfo* work = cache.Get("/My Drive/Work");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(IdOf(work), "f1");
    EXPECT_EQ(g_file_info_get_file_type(work), G_FILE_TYPE_DIRECTORY);
    EXPECT_EQ(g_file_info_get_size(work), 0);
    EXPECT_EQ(DescriptionOf(work)["mimeType"].asString(), "application/vnd.google-apps.folder");

    GFileInfo* plan = cache.Get("/My Drive/Plan.gdoc");
    GFileInfo* plan2 = cache.Get("/My Drive/Plan - 2014-05-06T07:08:09.000Z.gdoc");
    ASSERT_NE(plan, nullptr);
    ASSERT_NE(plan2, nullptr);
    EXPECT_EQ(IdOf(plan), "d1");
    EXPECT_EQ(IdOf(plan2), "d2");
    EXPECT_STREQ(g_file_info_get_display_name(plan2), "Plan.gdoc");
    EXPECT_EQ(g_file_info_get_file_type(plan), G_FILE_TYPE_REGULAR);
    // A document has no bytes of its own: its size is that of the link text a read delivers.
    const Json::Value planDesc = DescriptionOf(plan);
    EXPECT_EQ(planDesc["downloadUrl"].asString(), "");
    EXPECT_EQ(planDesc["alternateLink"].asString(), "https://drive.google.com/file/d/d1");
    EXPECT_TRUE(planDesc["exportLinks"].isObject());
    EXPECT_EQ(planDesc["mimeType"].asString(), kDocMime);
    EXPECT_EQ(g_file_info_get_size(plan), (goffset)LinkContent("https://drive.google.com/file/d/d1").size());
    EXPECT_EQ((long long)g_file_info_get_attribute_uint64(plan2, "time::created"), 1399360089LL);

    GFileInfo* report = cache.Get("/My Drive/report.pdf");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(g_file_info_get_size(report), 5);
    const Json::Value reportDesc = DescriptionOf(report);
    EXPECT_EQ(reportDesc["downloadUrl"].asString(),
              "https://www.googleapis.com/drive/v2/files/r1?alt=media&source=downloadUrl");
    EXPECT_TRUE(reportDesc["exportLinks"].isNull());
    EXPECT_EQ((long long)g_file_info_get_attribute_uint64(report, "time::modified"), 1425204000LL);
    // No "lastViewedByMeDate": the access time is the modification time.
    EXPECT_EQ((long long)g_file_info_get_attribute_uint64(report, "time::access"), 1425204000LL);

    // "Starred": every starred item that is not trashed, wherever it lies.
    Mark();
    Listed starred;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/Starred", nullptr, &Listed::Collect, &starred, &err),
              1);
    EXPECT_EQ(starred.Sorted(), (std::vector<std::string>{"Work", "notes.txt", "report.pdf"}));
    ASSERT_EQ(Searches().size(), 1u);
    EXPECT_EQ(Searches()[0], "trashed=false and (starred=true)");

    // A starred folder is listed by its cached ID.
    Mark();
    Listed inWork;
    ASSERT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/Starred/Work", "Work", &Listed::Collect, &inWork, &err),
              1);
    EXPECT_EQ(inWork.names, (std::vector<std::string>{"notes.txt"}));
    EXPECT_EQ(Searches(), (std::vector<std::string>{"trashed=false and 'f1' in parents"}));
    EXPECT_EQ(IdOf(cache.Get("/Starred/Work/notes.txt")), "n1");
    EXPECT_EQ(err, kUntouched);

    // The mount's root and paths outside the pseudo-folders are not listed.
    Mark();
    for (const char* wrong : {"/", "/Other", "/starred"}) {
        EXPECT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, wrong, nullptr, nullptr, nullptr, &err), 0) << wrong;
    }
    EXPECT_EQ(err, kUntouched);
    EXPECT_TRUE(Requests().empty());
    EXPECT_GE(CountLines("Wrong path /Other"), 1u);

    // A cached file is no folder.
    EXPECT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive/report.pdf", nullptr, nullptr, nullptr, &err),
              0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_DIRECTORY);
    EXPECT_TRUE(Requests().empty());

    // Missing arguments and an unknown connection.
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_Google_List(kServerId, nullptr, "/My Drive", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, nullptr, nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_List(nullptr, cache.c, "/My Drive", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_List("google://nobody@example.com", cache.c, "/My Drive", nullptr, nullptr,
                                          nullptr, &err),
              0);
    EXPECT_EQ(err, kUntouched);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(GoogleBridge, FoldersBelowThePseudoFoldersAreFoundOnTheServer) {
    // A second Work/Deep elsewhere on the drive, listed first by the service.
    Control(Json::Value(Parse(R"({"add": [
      {"id": "o1", "title": "Other", "mimeType": "application/vnd.google-apps.folder"},
      {"id": "f3", "title": "Work", "parents": ["o1"], "mimeType": "application/vnd.google-apps.folder"},
      {"id": "f4", "title": "Deep", "parents": ["f3"], "mimeType": "application/vnd.google-apps.folder"},
      {"id": "y1", "title": "y.txt", "parents": ["f4"]},
      {"id": "f1", "title": "Work", "mimeType": "application/vnd.google-apps.folder"},
      {"id": "f2", "title": "Deep", "parents": ["f1"], "mimeType": "application/vnd.google-apps.folder"},
      {"id": "x1", "title": "x.txt", "parents": ["f2"]},
      {"id": "s2", "title": "Solo", "parents": ["o1"], "mimeType": "application/vnd.google-apps.folder",
       "labels": {"starred": true}},
      {"id": "z1", "title": "z.txt", "parents": ["s2"]},
      {"id": "s1", "title": "Shared", "mimeType": "application/vnd.google-apps.folder", "owners": ["ann"]}]})")));
    // In "My Drive" the walk starts at the drive's top folder, among the user's own folders.
    Cache cache;
    Listed got;
    int err = kUntouched;
    ASSERT_EQ(
        VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive/Work/Deep", nullptr, &Listed::Collect, &got, &err),
        1);
    EXPECT_EQ(got.names, (std::vector<std::string>{"x.txt"}));
    EXPECT_EQ(err, kUntouched);
    std::vector<std::string> searches = Searches();
    ASSERT_FALSE(searches.empty());
    EXPECT_NE(searches[0].find("'root' in parents"), std::string::npos) << searches[0];
    EXPECT_NE(searches[0].find("title='Work'"), std::string::npos) << searches[0];
    EXPECT_NE(searches[0].find("'me' in owners"), std::string::npos) << searches[0];
    EXPECT_EQ(searches.back(), "trashed=false and 'f2' in parents");

    Mark();
    EXPECT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive/Shared", nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_GE(CountLines("Failed to find the path, /My Drive/Shared, 1"), 1u);

    // In "Starred" the starred item may lie anywhere: its title is searched on the whole drive.
    Mark();
    err = kUntouched;
    Listed solo;
    ASSERT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/Starred/Solo", nullptr, &Listed::Collect, &solo, &err),
              1);
    EXPECT_EQ(solo.names, (std::vector<std::string>{"z.txt"}));
    searches = Searches();
    ASSERT_FALSE(searches.empty());
    EXPECT_EQ(searches[0].find("in parents"), std::string::npos) << searches[0];
    EXPECT_EQ(searches[0].find("'me' in owners"), std::string::npos) << searches[0];
    EXPECT_NE(searches[0].find("title='Solo'"), std::string::npos) << searches[0];
    EXPECT_EQ(searches.back(), "trashed=false and 's2' in parents");

    // A failed listing keeps the cached children; an empty one clears them.
    ASSERT_NE(cache.Get("/My Drive/Work/Deep/x.txt"), nullptr);
    cache.Put("/My Drive/Work", "Deep", "f2", true);
    Control(R"({"fail_list_after": 0})");
    EXPECT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive/Work/Deep", nullptr, nullptr, nullptr, &err),
              0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_GE(CountLines("Failed to list folder /My Drive/Work/Deep err: "), 1u);
    EXPECT_NE(cache.Get("/My Drive/Work/Deep/x.txt"), nullptr);
    ScriptListing("[]");
    EXPECT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive/Work/Deep", nullptr, nullptr, nullptr, &err),
              1);
    EXPECT_EQ(cache.Get("/My Drive/Work/Deep/x.txt"), nullptr);
}

TEST_F(GoogleBridge, ItemRules) {
    // Titles over 255 bytes never reach the bridge (the client leaves them out); a document
    // suffix can still make a name too long.
    const std::string title250(250, 'n'), title251(251, 'm');
    const std::string name255 = title250 + ".gdoc", name256 = title251 + ".gdoc";
    ScriptListing(R"([
      {"id": "a1", "title": "", "originalFilename": "orig.txt", "fileSize": "7",
       "modifiedDate": "2024-05-01T10:00:00.250Z", "createdDate": "2024-04-01T10:00:00Z",
       "lastViewedByMeDate": "2024-05-02T10:00:00Z"},
      {"id": "a2", "title": "Plan.gdoc", "mimeType": "application/vnd.google-apps.document",
       "alternateLink": "https://l/2"},
      {"id": "a3", "title": "Plan.old", "mimeType": "application/vnd.google-apps.document"},
      {"id": "a4", "title": "Plan.gdoc", "mimeType": "application/vnd.google-apps.document"},
      {"id": "a5", "title": "Plan", "mimeType": "application/vnd.google-apps.document",
       "createdDate": "2014-05-06T07:08:09.000Z"},
      {"title": "noid"}, {"id": 12, "title": "numeric"}, null,
      {"id": "a6", "title": ")" +
                  title250 + R"(", "mimeType": "application/vnd.google-apps.document"},
      {"id": "a7", "title": ")" +
                  title251 + R"(", "mimeType": "application/vnd.google-apps.document"},
      {"id": "a8", "title": "notes", "fileSize": 12},
      {"id": "a9", "title": "notes", "createdDate": "2015-01-01T00:00:00Z"},
      {"id": "a10", "title": "bad", "fileSize": "12x", "modifiedDate": "soon", "mimeType": 7},
      {"id": "a11", "title": "odd", "downloadUrl": 5}
    ])");
    Cache cache;
    cache.Put("/My Drive", "F", "F1", true);
    Listed got;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive/F", nullptr, &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(got.names, (std::vector<std::string>{"orig.txt", "Plan.gdoc", "Plan.old.gdoc",
                                                   "Plan - 2014-05-06T07:08:09.000Z.gdoc", name255, "notes",
                                                   "notes - 2015-01-01T00:00:00Z", "bad", "odd"}));
    struct Row {
        const char* name;
        const char* display;
        long long size, mtime, atime, ctime;
        unsigned musec;
    } rows[] = {
        {"orig.txt", "orig.txt", 7, 1714557600, 1714644000, 1711965600, 250000},
        {"Plan.gdoc", "Plan.gdoc", (long long)LinkContent("https://l/2").size(), 0, 0, 0, 0},
        {"Plan.old.gdoc", "Plan.old.gdoc", 0, 0, 0, 0, 0},
        {"Plan - 2014-05-06T07:08:09.000Z.gdoc", "Plan.gdoc", 0, 0, 0, 1399360089, 0},
        {"notes", "notes", 12, 0, 0, 0, 0},
        {"notes - 2015-01-01T00:00:00Z", "notes", 0, 0, 0, 1420070400, 0},
        {"bad", "bad", 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GFileInfo* info = cache.Get(std::string("/My Drive/F/") + r.name);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(g_file_info_get_display_name(info), r.display);
        EXPECT_EQ(g_file_info_get_size(info), r.size);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::modified"), r.mtime);
        EXPECT_EQ(g_file_info_get_attribute_uint32(info, "time::modified-usec"), r.musec);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::access"), r.atime);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::changed"), r.ctime);
        EXPECT_EQ((long long)g_file_info_get_attribute_uint64(info, "time::created"), r.ctime);
    }
    // A description member that is not text is written as null; absent ones as "" and null.
    const Json::Value odd = DescriptionOf(cache.Get("/My Drive/F/odd"));
    EXPECT_TRUE(odd["downloadUrl"].isNull());
    EXPECT_EQ(odd["alternateLink"].asString(), "");
    EXPECT_TRUE(odd.isMember("exportLinks") && odd["exportLinks"].isNull());
    EXPECT_TRUE(odd.isMember("mimeType") && odd["mimeType"].isNull());
    EXPECT_EQ(DescriptionOf(cache.Get("/My Drive/F/bad"))["mimeType"].asInt(), 7);
    EXPECT_EQ(VELMCloud_Cache_List_Ori_Get(cache.c, "/My Drive/F", "Plan.gdoc"), 1);
    EXPECT_EQ(cache.Get("/My Drive/F/" + name256), nullptr);
    EXPECT_GE(CountLines("Failed to get create time Plan.gdoc"), 1u);
    EXPECT_GE(CountLines("File name is too long, " + title251.substr(0, 100)), 1u);
    EXPECT_GE(CountLines("No ID", 2), 2u);

    // In a folder path of 4000 bytes a name of 95 bytes fits, one of 96 does not.
    const std::string longFolder = "/My Drive/" + std::string(3990, 'p');
    ASSERT_EQ(longFolder.size(), 4000u);
    cache.Put("/My Drive", std::string(3990, 'p'), "P1", true);
    const std::string n95(95, 'a'), n96(96, 'b');
    ScriptListing(R"([{"id": "b1", "title": ")" + n95 + R"("}, {"id": "b2", "title": ")" + n96 + R"("}])");
    got.names.clear();
    ASSERT_EQ(
        VELMCloud_Cloud_Google_List(kServerId, cache.c, longFolder.c_str(), nullptr, &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(got.names, (std::vector<std::string>{n95}));
    EXPECT_GE(CountLines("File path is too long, " + n96.substr(0, 50)), 1u);
}

TEST_F(GoogleBridge, OriginalFileNamesFollowTheNameRules) {
    // An item without a title is named by "originalFilename", under the same rules as a
    // title: hidden names, names over 255 bytes, names with "/" and "." or ".." are left out,
    // and no listed name becomes the cache key of another folder's child.
    const std::string long256(256, 'o');
    ScriptListing(R"([
      {"id": "o1", "title": "", "originalFilename": "sub/inner.txt", "fileSize": "1"},
      {"id": "o2", "title": "", "originalFilename": "/abs", "fileSize": "1"},
      {"id": "o3", "title": "", "originalFilename": ".VelmoraWorkingDirectory"},
      {"id": "o4", "title": "", "originalFilename": "\""},
      {"id": "o5", "title": "", "originalFilename": ")" +
                  long256 + R"("},
      {"id": "o6", "title": "", "originalFilename": ".."},
      {"id": "o7", "title": "", "originalFilename": ""},
      {"id": "o8", "title": "", "originalFilename": "kept.txt", "fileSize": "3"},
      {"id": "o9", "title": "sub", "mimeType": "application/vnd.google-apps.folder"}
    ])");
    Cache cache;
    cache.Put("/My Drive", "F", "F1", true);
    Listed got;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive/F", nullptr, &Listed::Collect, &got, &err), 1);
    EXPECT_EQ(got.names, (std::vector<std::string>{"kept.txt", "sub"}));
    for (const char* key : {"/My Drive/F/sub/inner.txt", "/My Drive/F//abs", "/My Drive/F/abs", "/My Drive/F/..",
                            "/My Drive/F/", "/My Drive/F/\""}) {
        EXPECT_EQ(cache.Get(key), nullptr) << key;
    }
    EXPECT_EQ(cache.Get("/My Drive/F/" + long256), nullptr);
    ASSERT_NE(cache.Get("/My Drive/F/kept.txt"), nullptr);
    EXPECT_EQ(IdOf(cache.Get("/My Drive/F/sub")), "o9");
}

TEST_F(GoogleBridge, MoveStarAndModificationTime) {
    Control(Json::Value(Parse(R"({"add": [
      {"id": "f1", "title": "A", "mimeType": "application/vnd.google-apps.folder"},
      {"id": "f2", "title": "B", "mimeType": "application/vnd.google-apps.folder"},
      {"id": "x1", "title": "x.txt", "parents": ["f1"], "labels": {"starred": true}}]})")));
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Google_Move(kServerId, &gContext, "f1", "x1", "f2", &err), 1);
    Json::Value items = Items();
    ASSERT_EQ(items["x1"]["parents"].size(), 1u);
    EXPECT_EQ(items["x1"]["parents"][0]["id"].asString(), "f2");

    ASSERT_EQ(VELMCloud_Cloud_Google_DeleteStarred(kServerId, &gContext, "x1", &err), 1);
    EXPECT_FALSE(Items()["x1"]["labels"]["starred"].asBool());
    EXPECT_EQ(VELMCloud_Cloud_Google_DeleteStarred(kServerId, &gContext, "nope", &err), 1);  // not found: done

    ASSERT_EQ(VELMCloud_Cloud_Google_Chmod_MTime(kServerId, &gContext, "x1", 1714557600, &err), 1);
    EXPECT_EQ(Items()["x1"]["modifiedDate"].asString(), "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(err, kUntouched);

    // Failures of the service.
    EXPECT_EQ(VELMCloud_Cloud_Google_Move(kServerId, &gContext, "f1", "nope", "f2", &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_GE(CountLines("Failed to move a file form nope to f2, err: "), 1u);
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_Google_Chmod_MTime(kServerId, &gContext, "nope", 1714557600, &err), 0);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    err = kUntouched;
    Control(R"({"tokens": []})");
    EXPECT_EQ(VELMCloud_Cloud_Google_DeleteStarred(kServerId, &gContext, "x1", &err), 0);
    EXPECT_NE(err, kUntouched);
    EXPECT_GE(CountLines("Failed to delete starred, x1"), 1u);
    Control(R"({"tokens": ["tok-1"]})");

    // Missing arguments and unknown connections: nothing is asked, the error stays.
    Mark();
    err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_Google_Move(kServerId, nullptr, "f1", "x1", "f2", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_Move(kServerId, &gContext, nullptr, "x1", "f2", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_Move(kServerId, &gContext, "f1", nullptr, "f2", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_Move(kServerId, &gContext, "f1", "x1", nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_Move(nullptr, &gContext, "f1", "x1", "f2", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_DeleteStarred(nullptr, &gContext, "x1", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_DeleteStarred(kServerId, nullptr, "x1", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_DeleteStarred(kServerId, &gContext, nullptr, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_Chmod_MTime(nullptr, &gContext, "x1", 5, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_Chmod_MTime(kServerId, nullptr, "x1", 5, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_Chmod_MTime(kServerId, &gContext, nullptr, 5, &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_DeleteStarred("google://nobody@example.com", &gContext, "x1", &err), 0);
    EXPECT_EQ(VELMCloud_Cloud_Google_Chmod_MTime("google://nobody@example.com", &gContext, "x1", 5, &err), 0);
    EXPECT_EQ(err, kUntouched);
    EXPECT_TRUE(Requests().empty());
    EXPECT_GE(CountLines("Failed to create cloud by google://nobody@example.com", 2), 2u);
}

TEST_F(GoogleBridge, ReadsThroughTheHandleBuffer) {
    const std::string bytes = RandomBytes(3000, 11);
    Json::Value add = Parse(R"({"add": [{"id": "b1", "title": "blob.bin"},
      {"id": "d1", "title": "Plan", "mimeType": "application/vnd.google-apps.document"}]})");
    add["add"][0]["content_b64"] = Base64(bytes);
    Control(add);
    Cache cache;
    int err = kUntouched;
    ASSERT_EQ(VELMCloud_Cloud_Google_List(kServerId, cache.c, "/My Drive", nullptr, nullptr, nullptr, &err), 1);
    GFileInfo* record = cache.Get("/My Drive/blob.bin");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(g_file_info_get_size(record), 3000);

    Mark();
    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(kServerId, "/My Drive/blob.bin", record);
    ASSERT_NE(h, nullptr);
    VELMCloud_FileHandle_Buf_SetBufSize(h, 1024);
    std::string read;
    char out[700];
    for (int guard = 0; guard < 100; ++guard) {
        char* dst = out;
        const uint64_t n = VELMCloud_FileHandle_Buf_Fill(h, &dst, sizeof(out));
        if (n > 0) {
            read.append(out, n);
            continue;
        }
        char* buf = VELMCloud_FileHandle_Buf_Get(h);
        const int64_t got = VELMCloud_Cloud_Google_Download(h, &gContext, &gContext, &buf,
                                                            VELMCloud_FileHandle_Buf_GetBufSize(h), &err);
        ASSERT_GE(got, 0);
        if (got == 0) break;
        VELMCloud_FileHandle_Buf_Reset(h, got);
    }
    EXPECT_EQ(read.size(), bytes.size());
    EXPECT_TRUE(read == bytes);
    EXPECT_EQ(err, kUntouched);
    const Json::Value downloads = RequestsTo("/drive/v2/files/b1");
    ASSERT_EQ(downloads.size(), 3u);  // the read at the end of the file asks nothing
    for (Json::ArrayIndex i = 0; i < downloads.size(); ++i) {
        EXPECT_EQ(downloads[i]["query"]["alt"].asString(), "media");
        EXPECT_EQ(downloads[i]["headers"]["range"].asString(),
                  "bytes=" + std::to_string(i * 1024) + "-" + std::to_string(i * 1024 + 1023));
    }

    // A document delivers its link text and then ends, without a request.
    GFileInfo* doc = cache.Get("/My Drive/Plan.gdoc");
    ASSERT_NE(doc, nullptr);
    Mark();
    VELMCloud_FileHandle* hd = VELMCloud_Cloud_Handle_New(kServerId, "/My Drive/Plan.gdoc", doc);
    char* buf = VELMCloud_FileHandle_Buf_Get(hd);
    const std::string link = LinkContent("https://drive.google.com/file/d/d1");
    ASSERT_EQ(VELMCloud_Cloud_Google_Download(hd, &gContext, &gContext, &buf, 4096, &err), (int64_t)link.size());
    EXPECT_EQ(std::string(buf, link.size()), link);
    EXPECT_EQ(VELMCloud_Cloud_Google_Download(hd, &gContext, &gContext, &buf, 4096, &err), 0);
    EXPECT_TRUE(Requests().empty());
    VELMCloud_Cloud_Handle_Free(hd, nullptr);

    // A record that claims more bytes than the file has: the 416 answer is the end.
    GFileInfo* longer = g_file_info_dup(record);
    g_file_info_set_size(longer, 5000);
    VELMCloud_FileHandle* h2 = VELMCloud_Cloud_Handle_New(kServerId, "/My Drive/blob.bin", longer);
    h2->readOffset = 3000;
    buf = VELMCloud_FileHandle_Buf_Get(h2);
    EXPECT_EQ(VELMCloud_Cloud_Google_Download(h2, &gContext, &gContext, &buf, 100, &err), 0);
    EXPECT_EQ(err, kUntouched);

    // Any other failure: -1 with the service's code; the offset stays.
    Control(R"({"fail_downloads": [404, 100]})");
    h2->readOffset = 10;
    EXPECT_EQ(VELMCloud_Cloud_Google_Download(h2, &gContext, &gContext, &buf, 100, &err), -1);
    EXPECT_EQ(err, G_IO_ERROR_NOT_FOUND);
    EXPECT_EQ(h2->readOffset, 10);
    EXPECT_GE(CountLines("Failed to download [b1] to buffer from:10, len:100"), 1u);
    Control(R"({"fail_downloads": [404, 0]})");
    VELMCloud_Cloud_Handle_Free(h2, nullptr);

    // Descriptions that give no address.
    const struct {
        const char* description;  // nullptr: none
        const char* line;
    } bad[] = {
        {nullptr, "Link info is empty"},
        {"not json", "No invalid url"},
        {R"({"downloadUrl": "", "alternateLink": ""})", "No invalid url"},
    };
    for (const auto& b : bad) {
        GFileInfo* info = g_file_info_dup(record);
        if (b.description) {
            g_file_info_set_attribute_string(info, "standard::description", b.description);
        } else {
            g_file_info_remove_attribute(info, "standard::description");
        }
        VELMCloud_FileHandle* hb = VELMCloud_Cloud_Handle_New(kServerId, "/My Drive/blob.bin", info);
        err = kUntouched;
        buf = VELMCloud_FileHandle_Buf_Get(hb);
        EXPECT_EQ(VELMCloud_Cloud_Google_Download(hb, &gContext, &gContext, &buf, 100, &err), -1) << b.line;
        EXPECT_EQ(err, kUntouched);
        EXPECT_GE(CountLines(b.line), 1u);
        VELMCloud_Cloud_Handle_Free(hb, nullptr);
        g_object_unref(info);
    }
    EXPECT_GE(CountLines("Failed to parse b1"), 1u);  // the text itself is not logged

    // Missing pointers and a handle without a cloud object.
    EXPECT_EQ(VELMCloud_Cloud_Google_Download(h, nullptr, &gContext, &buf, 100, &err), -1);
    EXPECT_EQ(VELMCloud_Cloud_Google_Download(h, &gContext, nullptr, &buf, 100, &err), -1);
    EXPECT_EQ(VELMCloud_Cloud_Google_Download(nullptr, &gContext, &gContext, &buf, 100, &err), -1);
    VELMCloud_FileHandle* h4 = VELMCloud_Cloud_Handle_New("google://nobody@example.com", "/x", record);
    EXPECT_EQ(VELMCloud_Cloud_Google_Download(h4, &gContext, &gContext, &buf, 100, &err), -1);
    EXPECT_EQ(err, kUntouched);
    VELMCloud_Cloud_Handle_Free(h4, nullptr);
    g_object_unref(longer);
    VELMCloud_Cloud_Handle_Free(h, cache.c);
    EXPECT_EQ(cache.Get("/My Drive/blob.bin"), nullptr);
}

}  // namespace
