// Box item IDs, bare IDs, the calls that send nothing, and the size limits of uploads.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/harness.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_box.h"

using namespace VELMCloud;

namespace {

Json::Value Item(const char* type, const char* id) {
    Json::Value v(Json::objectValue);
    if (type) {
        v["type"] = type;
    }
    v["id"] = id;
    return v;
}

}  // namespace

TEST(BoxIds, BaseName) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"folders/12", "12"}, {"files/345", "345"}, {"12", "12"}, {"folders/", ""}, {"", ""}, {"a/b/c", "c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetBaseName(c.in), c.out) << c.in;
    }
}

TEST(BoxIds, ItemIdFromItemObject) {
    const struct {
        Json::Value item;
        bool dir;
        const char* id;
    } cases[] = {
        {Item("folder", "12"), true, "folders/12"},      {Item("file", "34"), false, "files/34"},
        {Item("web_link", "56"), false, "files/56"},     {Item(nullptr, "78"), false, "files/78"},
        {Json::Value("not an object"), false, "files/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Box::IsDir(c.item), c.dir) << VJson::toString(c.item);
        EXPECT_EQ(Box::GetFileID(c.item), c.id) << VJson::toString(c.item);
    }
}

TEST(BoxIds, CallsThatSendNothing) {
    Json::Value profile(Json::objectValue);
    profile["server_id"] = "box://tester@example.com";
    profile["access_token"] = "unused";
    Box box(2001, profile);
    EXPECT_EQ(box.GetCloudType(), CLOUD_TYPE_BOX);
    EXPECT_EQ(box.GetServerID(), "box://tester@example.com");

    // The root needs no FUSE folder.
    EXPECT_EQ(box.GetFileIDByPath(""), "folders/0");
    EXPECT_EQ(box.GetFileIDByPath("/"), "folders/0");
    EXPECT_EQ(box.GetFileIDByPathFromFuse(""), "");

    // Moves go through the three-argument form only.
    EXPECT_FALSE(box.Move("/a", "/b"));
    EXPECT_EQ(box.GetErrorCode(), 0);
    EXPECT_TRUE(box.SetModifiedDate("files/1", "2024-01-01T00:00:00Z"));

    // An empty server path resolves to the root on the server side without a request.
    std::string id;
    EXPECT_TRUE(box.GetFileIDByPathFromServer("", "", "", "", id));
    EXPECT_EQ(id, "folders/0");

    // Empty IDs fail before anything is sent.
    EXPECT_FALSE(box.Move("", "", "folders/0"));
    EXPECT_EQ(box.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    box.SetError(VELMVFS::VFS_ERR_NONE, "");
    EXPECT_FALSE(box.Move("ignored", "files/1", ""));
    EXPECT_EQ(box.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
}

TEST(BoxIds, ActionWords) {
    Json::Value profile(Json::objectValue);
    profile["server_id"] = "box://tester@example.com";
    Box box(2001, profile);
    const std::string root = "box://tester@example.com/";
    const struct {
        const char* action;
        bool ok;
    } cases[] = {
        {"Download", true},   {"download=text/plain", true},
        {"DOWNLOADED", true}, {"Upload", false},  // "/" names no file
        {"Delete", false},    {"Down", false},
    };
    for (const auto& c : cases) {
        Json::Value params(Json::objectValue);
        EXPECT_EQ(box.GetMetaDataByURI(root, params, c.action), c.ok) << c.action;
        if (c.ok) {
            EXPECT_EQ(params["url"].asString(), "https://api.box.com/2.0/files/0/content");
            EXPECT_EQ(params["server_path"].asString(), "/");
        }
    }
}

TEST(BoxIds, UploadSizeLimitsWithoutRequest) {
    Json::Value profile(Json::objectValue);
    profile["server_id"] = "box://tester@example.com";
    Box box(2001, profile);
    EXPECT_TRUE(box.CanFileUpload(~0ULL));
    EXPECT_TRUE(box.CanFileUpload(0));
    EXPECT_TRUE(box.CanFileUpload(262144000ULL));
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_FALSE(box.CanFileUpload(5368709121ULL));
    EXPECT_EQ(box.GetErrorCode(), VELMVFS::VFS_ERR_FILE_TOO_LARGE);
    EXPECT_EQ(VLIBCErrGet(), 0xA400);
}
