// Cloud-to-cloud copies between two test clouds on two scripted HTTP servers: a byte-exact
// 64 MiB copy, a cancel in the middle, and a source that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <unistd.h>

#include "integration/transfer/transfer_util.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "vfs/sleep.h"

using namespace transfertest;
using VELMCloud::Cloud;
using velmtest::ScriptedHttpServer;

namespace {

constexpr long long kSize = 64 * kMiB;

std::atomic<unsigned long long> gDone{0};
std::atomic<long long> gCancelAt{-1};

int Progress(unsigned long long, unsigned long long done) {
    gDone = done;
    return 0;
}

int Cancel() {
    return (gCancelAt >= 0 && gDone.load() >= static_cast<unsigned long long>(gCancelAt.load())) ? 1 : 0;
}

class Copy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        source_ = velmtest::ScratchDir() + "/copy-source.bin";
        ASSERT_TRUE(velmtest::WriteFile(source_, RandomBytes(kSize, 11)));
        sourceHash_ = Sha256File(source_);
    }

    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(from_.Start());
        ASSERT_TRUE(to_.Start());
        src_ = MakeCloud(from_, "testcloud://source");
        dst_ = MakeCloud(to_, "testcloud://target");
        stored_ = velmtest::ScratchDir() + "/copy-stored.bin";
        unlink(stored_.c_str());
        gDone = 0;
        gCancelAt = -1;
    }

    bool RunCopy() {
        return Cloud::CopyFile(src_.get(), dst_.get(), "testcloud://source/a.bin", "testcloud://target/b.bin", kSize,
                               &Progress, &Cancel, nullptr);
    }

    static std::string source_;
    static std::string sourceHash_;
    ScriptedHttpServer from_, to_;
    std::unique_ptr<velmtest::TestCloud> src_, dst_;
    std::string stored_;
};

std::string Copy::source_;
std::string Copy::sourceHash_;

TEST_F(Copy, CopiesByteExact) {
    ASSERT_TRUE(from_.Script(ServeFile("/files/a.bin", source_)));
    ASSERT_TRUE(to_.Script(StoreUpload("/files/b.bin", stored_)));
    // Error records of earlier calls do not turn a copy that worked into a failure.
    src_->SetError(VELMVFS::VFS_ERR_SERVER_ERROR, "earlier failure");
    dst_->SetError(VELMVFS::VFS_ERR_SERVER_ERROR, "earlier failure");

    ASSERT_TRUE(RunCopy());
    EXPECT_EQ(FileSize(stored_), kSize);
    EXPECT_EQ(Sha256File(stored_), sourceHash_);
    EXPECT_EQ(gDone.load(), static_cast<unsigned long long>(kSize));
    const Json::Value puts = to_.Requests();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(HeaderOf(puts[0], "content-length"), std::to_string(kSize));
    EXPECT_EQ(puts[0]["body_sha256"].asString(), sourceHash_);
}

TEST_F(Copy, CancelInTheMiddleEndsBothSidesWithCancelled) {
    ASSERT_TRUE(from_.Script(ServeFile("/files/a.bin", source_)));
    ASSERT_TRUE(to_.Script(StoreUpload("/files/b.bin", stored_)));
    gCancelAt = 8 * kMiB;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunCopy());
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // Far below the 90-second hand-over wait that a side left behind would sit out.
    EXPECT_LT(seconds, 30);
    EXPECT_EQ(src_->GetErrorCode(), VELMVFS::VFS_ERR_CANCELLED);
    EXPECT_EQ(dst_->GetErrorCode(), VELMVFS::VFS_ERR_CANCELLED);
    EXPECT_LT(gDone.load(), static_cast<unsigned long long>(kSize));
    // The server records the cut upload once it has seen the connection end.
    Json::Value puts;
    for (int i = 0; i < 100 && (puts = to_.Requests()).size() == 0; ++i) {
        usleep(50 * 1000);
    }
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_FALSE(puts[0]["complete"].asBool());
}

TEST_F(Copy, UnknownOrShortSourceNeverReplacesTheTarget) {
    // The target holds a file that a failed copy must leave as it was.
    const std::string precious = "the target's own content\n";
    struct Case {
        const char* name;
        long long size;  // the caller's size
        bool noLength;   // the source answers without Content-Length
        long long cutAfter;
        bool ok;
    } cases[] = {
        {"no size, source without length", -1, true, -1, false},
        {"size known, source without length ends early", kSize, true, kMiB, false},
        {"no size, source with length", -1, false, -1, true},
        {"size known, source without length, whole file", kSize, true, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(from_.Reset());
        ASSERT_TRUE(to_.Reset());
        ASSERT_TRUE(velmtest::WriteFile(stored_, precious));
        Json::Value serve = ServeFile("/files/a.bin", source_, c.cutAfter);
        serve["no_length"] = c.noLength;
        ASSERT_TRUE(from_.Script(serve));
        ASSERT_TRUE(to_.Script(StoreUpload("/files/b.bin", stored_)));
        const bool ok = Cloud::CopyFile(src_.get(), dst_.get(), "testcloud://source/a.bin", "testcloud://target/b.bin",
                                        c.size, nullptr, nullptr, nullptr);
        EXPECT_EQ(ok, c.ok);
        Json::Value puts;
        for (int i = 0; i < 40 && (puts = to_.Requests()).size() == 0 && !c.ok; ++i) {
            usleep(50 * 1000);
        }
        if (c.ok) {
            EXPECT_EQ(Sha256File(stored_), sourceHash_);
            continue;
        }
        if (c.size < 0) {
            // Refused before anything was sent: the target is untouched.
            EXPECT_EQ(puts.size(), 0u);
            EXPECT_EQ(velmtest::ReadFile(stored_), precious);
            EXPECT_EQ(dst_->GetErrorCode(), VELMVFS::VFS_ERR_UNSUPPORTED_REQUEST);
        } else {
            // The upload is cut, never completed with fewer bytes than it announced.
            ASSERT_EQ(puts.size(), 1u);
            EXPECT_FALSE(puts[0]["complete"].asBool());
        }
    }
}

TEST_F(Copy, FailingSourceEndsTheCopy) {
    ASSERT_TRUE(from_.Script(R"({"method": "GET", "path": "/files/a.bin", "status": 404, "json": {}})"));
    ASSERT_TRUE(to_.Script(StoreUpload("/files/b.bin", stored_)));
    EXPECT_FALSE(RunCopy());
    EXPECT_EQ(src_->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    // The platform number carries the source's mapped code.
    EXPECT_EQ(VLIBCErrGet(), 0x0600);
    EXPECT_TRUE(velmtest::SyslogGrep("Download Failed").size() >= 1u ||
                velmtest::WaitForSyslog("Download Failed", 2000));
}

}  // namespace
