// Pure parts of the Google Drive client: file extensions, the size limit of uploads, the
// cloud type and the document suffix table.
#include <gtest/gtest.h>

#include <string>

#include "velm/platform.h"
#include "velmvfs/velmvfs_gdrive.h"

using VELMCloud::GDrive;

TEST(GDriveNames, FileExtension) {
    struct Case {
        const char* name;
        const char* ext;
    } cases[] = {
        {"archive.tar.gz", "gz"}, {"noext", ""}, {"ends.", ""}, {".hidden", "hidden"}, {"", ""}, {"a.b.DOCX", "DOCX"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VELMCloud::GetFileExtension(c.name), c.ext) << c.name;
    }
}

TEST(GDriveNames, UploadSizeLimit) {
    GDrive drive;
    EXPECT_EQ(drive.GetCloudType(), VELMCloud::CLOUD_TYPE_GDRIVE);
    struct Case {
        unsigned long long size;
        bool ok;
    } cases[] = {{0, true}, {5497558138880ULL, true}, {~0ULL, true}, {5497558138881ULL, false}};
    for (const Case& c : cases) {
        drive.SetError(Json::Value(Json::objectValue));
        EXPECT_EQ(drive.CanFileUpload(c.size), c.ok) << c.size;
        EXPECT_EQ(drive.GetErrorCode(), c.ok ? 0 : VELMVFS::VFS_ERR_FILE_TOO_LARGE) << c.size;
    }
    EXPECT_EQ(VLIBCErrGet(), 0xA400);
}

TEST(GDriveNames, TopFolderAndSuffixTable) {
    GDrive drive;
    EXPECT_EQ(drive.GetFileIDByPath(""), "root");
    EXPECT_EQ(drive.GetFileIDByPath("/"), "root");
    EXPECT_EQ(drive.GetFileIDByPathFromFuse(""), "");
    std::string start = "untouched";
    EXPECT_EQ(drive.FindListStartID("", start), "");
    EXPECT_EQ(start, "untouched");
    int rows = 0;
    for (const VELMCloud::GoogleAppsType* row = VELMCloud::GoogleAppsTypeTable; row->suffix; ++row) {
        ++rows;
        EXPECT_EQ(std::string(row->mimeType).rfind("application/vnd.google-apps.", 0), 0u);
    }
    EXPECT_EQ(rows, 8);
    EXPECT_STREQ(VELMCloud::GoogleAppsTypeTable[0].suffix, ".gdoc");
}
