// The Dropbox client's local answers: skip names, the upload size limit, item objects, the
// transfer parameters of a share path, and the operations that refuse before sending.
#include <gtest/gtest.h>

#include "velm/platform.h"
#include "velmvfs/velmvfs_dropbox.h"

using VELMCloud::Dropbox;

namespace {

Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
    return v;
}

std::unique_ptr<Dropbox> Client() {
    Json::Value profile;
    profile["access_token"] = "token";
    profile["server_id"] = "dropbox:me@example.test";
    return std::unique_ptr<Dropbox>(new Dropbox(1001, profile));
}

TEST(DropboxClient, KindAndNoRefresh) {
    Dropbox plain;
    EXPECT_EQ(plain.GetCloudType(), VELMCloud::CLOUD_TYPE_DROPBOX);
    EXPECT_FALSE(plain.SetRefreshTokenParam(plain.GetAPIHandler()));
    auto db = Client();
    EXPECT_EQ(db->GetServerID(), "dropbox:me@example.test");
    EXPECT_EQ(db->GetTokenInfo().accessToken, "token");
    EXPECT_EQ(db->GetUID(), 1001u);
}

TEST(DropboxClient, SkipNames) {
    struct Case {
        const char* path;
        bool skip;
    } cases[] = {
        {"/a/desktop.ini", true},     {"/a/Thumbs.DB", true},      {"/.DS_Store", true},
        {"/a/ICON\r", true},          {"/a/icon", false},          {"/x/.dropbox", true},
        {"/x/.dropbox.attr", true},   {"/x/.Dropbox.Cache", true}, {"/x/.dropbox.cache.old", false},
        {"/x/.dropbox.cache/", true}, {"/x/my.dropbox", false},    {"", false},
    };
    Dropbox db;
    for (const auto& c : cases) {
        EXPECT_EQ(db.IsSkipMVCPFile(c.path), c.skip) << c.path;
    }
}

TEST(DropboxClient, UploadSizeLimit) {
    struct Case {
        unsigned long long size;
        bool ok;
    } cases[] = {{0, true}, {10737418240ULL, true}, {10737418241ULL, false}, {~0ULL, true}, {~0ULL - 1, false}};
    for (const auto& c : cases) {
        Dropbox db;
        VLIBCErrSetEx(0, "test", 0);
        EXPECT_EQ(db.CanFileUpload(c.size), c.ok) << c.size;
        EXPECT_EQ(db.GetErrorCode(), c.ok ? 0 : VELMVFS::VFS_ERR_FILE_TOO_LARGE) << c.size;
        EXPECT_EQ(VLIBCErrGet(), c.ok ? 0 : 0xA400) << c.size;
    }
}

TEST(DropboxClient, ItemObjects) {
    struct Case {
        const char* item;
        bool dir;
        const char* id;
    } cases[] = {
        {R"({".tag": "folder", "path": "/a"})", true, "/a"},
        {R"({"is_dir": true})", true, ""},
        {R"({".tag": "file", "path_display": "/b"})", false, ""},
        {R"({".tag": {"nested": 1}, "is_dir": "yes", "path": 5})", false, ""},
        {R"([1, 2])", false, ""},
        {R"("text")", false, ""},
    };
    for (const auto& c : cases) {
        const Json::Value item = Parse(c.item);
        EXPECT_EQ(Dropbox::IsDir(item), c.dir) << c.item;
        EXPECT_EQ(Dropbox::GetFileID(item), c.id) << c.item;
    }
}

TEST(DropboxClient, TransferParametersOfASharePath) {
    struct Case {
        const char* share;
        const char* action;
        bool ok;
        const char* serverPath;
        const char* url;
    } cases[] = {
        {"dropbox:me@example.test/a/b.txt", "Download", true, "/a/b.txt",
         "https://content.dropboxapi.com/2/files/download"},
        {"dropbox:me@example.test/a/b.txt", "Upload", true, "/a/b.txt",
         "https://content.dropboxapi.com/2/files/upload_session/finish"},
        {"dropbox:me@example.test/doc", "Download=application/pdf", true, "/doc", ""},
        {"other:server/a", "Download", false, nullptr, nullptr},
    };
    auto db = Client();
    for (const auto& c : cases) {
        Json::Value params;
        params["keep"] = 1;
        EXPECT_EQ(db->GetMetaDataByURI(c.share, params, c.action), c.ok) << c.share;
        if (c.ok) {
            EXPECT_EQ(params["server_path"].asString(), c.serverPath);
            EXPECT_EQ(params["url"].asString(), c.url);
        } else {
            EXPECT_EQ(params, Parse(R"({"keep": 1})")) << "the parameters stay as they were";
        }
        EXPECT_EQ(db->GetErrorCode(), 0);
    }
}

TEST(DropboxClient, RefusalsBeforeAnyRequest) {
    auto db = Client();
    EXPECT_FALSE(db->Rename("name-without-slash", "x"));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);

    db->SetError(VELMVFS::VFS_ERR_BUSY, "");
    std::string ref = "kept";
    EXPECT_FALSE(db->GetCopyRef("", ref));
    EXPECT_EQ(ref, "kept");
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_BUSY);

    EXPECT_FALSE(db->CopyFromRef("/a", "/b", nullptr));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);

    // No server path or no transfer record: a direct upload fails with 49, a session upload
    // with nothing recorded.
    db->SetError(Json::Value(Json::objectValue));
    EXPECT_FALSE(db->DirectUpload(nullptr, Parse(R"({"server_path": "/x"})")));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    db->SetError(Json::Value(Json::objectValue));
    EXPECT_FALSE(db->ChunkedUpload(nullptr, Parse(R"({"server_path": "/x", "total_bytes": 40000000})")));
    EXPECT_EQ(db->GetErrorCode(), 0);
    EXPECT_FALSE(db->StartChunkUpload(nullptr, "s", nullptr, 1));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
}

}  // namespace
