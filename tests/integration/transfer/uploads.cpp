// Uploads of the transfer engine from a descriptor against the scripted HTTP server: the body
// starts at the descriptor's position, and a request resent after a server error sends the
// same bytes again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "integration/transfer/transfer_util.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "vfs/sleep.h"

using namespace transfertest;
using VELMCloud::Cloud;
using velmtest::ScriptedHttpServer;

namespace {

unsigned long long gDone = 0;
int Progress(unsigned long long, unsigned long long done) {
    gDone = done;
    return 0;
}

TEST(Uploads, SendsTheFileFromItsPositionAndResendsItWhole) {
    VELMTEST_ASSERT_ISOLATED();
    VELMVFS::Utils::SetSleepScaleForTest(0);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start());
    auto cloud = MakeCloud(server);
    cloud->options().retries = 1;

    const std::string content = RandomBytes(3 * kMiB + 5, 5);
    const std::string path = velmtest::ScratchDir() + "/upload-source.bin";
    ASSERT_TRUE(velmtest::WriteFile(path, content));
    const off_t skip = 1000;
    const long long size = static_cast<long long>(content.size()) - skip;
    const std::string expectHash = Sha256(content.substr(skip));

    const struct {
        const char* name;
        int firstStatus;  // 0: the first request succeeds
    } cases[] = {
        {"one request", 0}, {"server error, then resent", 503}, {"refused token, refreshed, then resent", 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.Reset());
        const std::string stored = velmtest::ScratchDir() + "/upload-stored.bin";
        unlink(stored.c_str());
        if (0 != c.firstStatus) {
            ASSERT_TRUE(server.Script(R"({"method": "PUT", "path": "/files/up.bin", "status": )" +
                                      std::to_string(c.firstStatus) + R"(, "json": {}})"));
            ASSERT_TRUE(server.Script(R"({"method": "POST", "path": "/token", "json": {"access_token": "at-2",
                                          "expires_in": 3600}})"));
        }
        ASSERT_TRUE(server.Script(StoreUpload("/files/up.bin", stored)));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, skip, SEEK_SET), skip);
        gDone = 0;
        EXPECT_TRUE(
            Cloud::UploadFile(cloud.get(), std::string(kServerID) + "/up.bin", fd, size, &Progress, nullptr, nullptr));
        close(fd);
        EXPECT_EQ(FileSize(stored), size);
        EXPECT_EQ(Sha256File(stored), expectHash);
        EXPECT_EQ(gDone, static_cast<unsigned long long>(size));
        Json::Value puts(Json::arrayValue);
        for (const Json::Value& r : server.Requests()) {
            if (r["method"].asString() == "PUT") {
                puts.append(r);
            }
        }
        ASSERT_GE(puts.size(), 1u);
        EXPECT_EQ(HeaderOf(puts[puts.size() - 1], "content-length"), std::to_string(size));
        EXPECT_EQ(puts.size(), 0 != c.firstStatus ? 2u : 1u);
    }
}

}  // namespace
