// The item description a Google Drive connection keeps in the user's FUSE folder is the user's
// to write: root's relayed download fetches only what it names on Drive's own download hosts.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/integration/gdrive/common.h"
#include "tests/integration/onedrive/common.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace {

using gdtest::DriveTest;
using gdtest::kServerId;

class HostileDescriptions : public DriveTest {};

TEST_F(HostileDescriptions, RelayedDownloadFetchesOnlyDriveHosts) {
    odtest::FuseFolder fuse;
    ASSERT_TRUE(fuse.Start("google", kServerId));
    Control(R"({"add": [{"id": "d1", "title": "a.bin", "content_b64": "ZmluZSBieXRlcw=="}]})");  // "fine bytes"
    const std::string secret = velmtest::ReadFile("/etc/shadow");
    ASSERT_FALSE(secret.empty());

    const struct {
        const char* name;
        const char* description;
        const char* mime;  // an export when not empty
        bool fetched;
    } cases[] = {
        {"downloadUrl of a local file", R"({"downloadUrl": "file:///etc/shadow"})", "", false},
        {"downloadUrl of a local file on localhost", R"({"downloadUrl": "file://localhost/etc/shadow"})", "", false},
        {"export link of a local file", R"({"exportLinks": {"application/pdf": "file:///etc/shadow"}})",
         "application/pdf", false},
        {"downloadUrl in plain http", R"({"downloadUrl": "http://www.googleapis.com/drive/v2/files/d1?alt=media"})", "",
         false},
        {"downloadUrl on another host", R"({"downloadUrl": "https://127.0.0.1/drive/v2/files/d1?alt=media"})", "",
         false},
        {"Drive's own downloadUrl", R"({"downloadUrl": "https://www.googleapis.com/drive/v2/files/d1?alt=media"})", "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value map(Json::objectValue);
        map["/docs"]["dir"] = true;
        map["/docs/a.bin"]["size"] = 10;
        map["/docs/a.bin"]["xattr"]["id::file"] = "d1";
        map["/docs/a.bin"]["xattr"]["standard::description"] = c.description;
        ASSERT_TRUE(fuse.Set(map));

        const std::string target = velmtest::ScratchDir() + "/relayed";
        unlink(target.c_str());
        const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string sharePath = std::string(kServerId) + "/docs/a.bin";
        ASSERT_TRUE(VELMCloud::Cloud::RelayDownloadInit(drive_.get(), sharePath.c_str(), nullptr, c.mime));
        EXPECT_EQ(VELMCloud::Cloud::RelayDownloadFile(fd, 0, 10), c.fetched) << VJson::toString(drive_->GetError());
        close(fd);
        const std::string got = velmtest::ReadFile(target);
        EXPECT_EQ(got.find(secret.substr(0, 16)), std::string::npos);
        EXPECT_EQ(got, c.fetched ? "fine bytes" : "");
    }
}

}  // namespace
