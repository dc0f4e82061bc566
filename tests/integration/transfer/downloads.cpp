// Downloads of the transfer engine against the scripted HTTP server: resumed file downloads,
// downloads into a caller's buffer (byte ranges, servers that send too much, several buffers
// filling at once) and the per-transfer callbacks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "integration/transfer/transfer_util.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "vfs/sleep.h"

using namespace transfertest;
using VELMCloud::Cloud;
using velmtest::ScriptedHttpServer;

namespace {

constexpr long long kBigSize = 64 * kMiB;
constexpr const char* kBigPath = "/files/big.bin";

std::atomic<int> gProgressCalls{0};
std::atomic<int> gCancelCalls{0};
std::atomic<long long> gCancelAfter{-1};
std::atomic<unsigned long long> gDone{0};

int CountProgress(unsigned long long, unsigned long long done) {
    ++gProgressCalls;
    gDone = done;
    return 0;
}

int CancelLater() {
    ++gCancelCalls;
    return (gCancelAfter >= 0 && gDone.load() >= static_cast<unsigned long long>(gCancelAfter.load())) ? 1 : 0;
}

class Downloads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bigFile_ = velmtest::ScratchDir() + "/big.bin";
        ASSERT_TRUE(velmtest::WriteFile(bigFile_, RandomBytes(kBigSize, 7)));
        bigHash_ = Sha256File(bigFile_);
    }

    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(server_.Start());
        cloud_ = MakeCloud(server_);
        gProgressCalls = 0;
        gCancelCalls = 0;
        gCancelAfter = -1;
        gDone = 0;
    }

    // A file for the download holding prefix, opened for writing at its end.
    int Target(const std::string& name, const std::string& prefix) {
        path_ = velmtest::ScratchDir() + "/" + name;
        EXPECT_TRUE(velmtest::WriteFile(path_, prefix));
        const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        lseek(fd, 0, SEEK_END);
        return fd;
    }

    Json::Value Gets() {
        Json::Value gets(Json::arrayValue);
        for (const Json::Value& r : server_.Requests()) {
            if (r["method"].asString() == "GET") {
                gets.append(r);
            }
        }
        return gets;
    }

    static std::string bigFile_;
    static std::string bigHash_;
    ScriptedHttpServer server_;
    std::unique_ptr<velmtest::TestCloud> cloud_;
    std::string path_;
};

std::string Downloads::bigFile_;
std::string Downloads::bigHash_;

// Each try's answer: the body bytes sent before the cut (-1: the whole asked range), and the
// Range header the try must carry ("" for none).
struct Try {
    long long cutAfter;
    std::string range;
};

struct ResumeCase {
    const char* name;
    std::vector<Try> tries;
    bool ok;
};

TEST_F(Downloads, ResumesAfterCutsFromTheTransfersOwnStart) {
    // The target already holds a prefix: resumed ranges count from where this download began.
    const std::string prefix = "previous content of the file\n";
    const std::string full = "bytes=2097152-" + std::to_string(kBigSize - 1);
    const std::vector<ResumeCase> cases = {
        {"cut at 2 MiB, then the rest", {{2 * kMiB, ""}, {-1, full}}, true},
        {"two cuts that each gain", {{2 * kMiB, ""}, {3 * kMiB, full}, {-1, "bytes=5242880-67108863"}}, true},
        {"a cut after the last resume gain fails", {{2 * kMiB, ""}, {100 * 1024, full}}, false},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Reset());
        for (const Try& t : c.tries) {
            ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_, t.cutAfter)));
        }
        const int fd = Target("resume.bin", prefix);
        const bool ok = Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, kBigSize,
                                            &CountProgress, nullptr, nullptr);
        close(fd);
        EXPECT_EQ(ok, c.ok);
        const Json::Value gets = Gets();
        ASSERT_EQ(gets.size(), c.tries.size());
        for (Json::ArrayIndex i = 0; i < gets.size(); ++i) {
            EXPECT_EQ(HeaderOf(gets[i], "range"), c.tries[i].range) << "try " << i;
        }
        EXPECT_EQ(velmtest::ReadFile(path_).substr(0, prefix.size()), prefix);
        if (c.ok) {
            EXPECT_EQ(FileSize(path_), static_cast<long long>(prefix.size()) + kBigSize);
            EXPECT_EQ(Sha256File(path_, static_cast<off_t>(prefix.size())), bigHash_);
            EXPECT_EQ(gDone.load(), static_cast<unsigned long long>(kBigSize));
        }
    }
    EXPECT_TRUE(velmtest::WaitForSyslog("Size is wrong", 5000));
}

TEST_F(Downloads, AnswerWithoutLengthThatEndsEarlyIsNoSuccess) {
    // Answers without Content-Length that the server closes: cut short, or complete.
    const std::string full = "bytes=2097152-" + std::to_string(kBigSize - 1);
    struct Case {
        const char* name;
        std::vector<Try> tries;
        bool ok;
    } cases[] = {
        {"ends after 100 KiB", {{100 * 1024, ""}}, false},
        {"ends after 2 MiB, the rest is asked for", {{2 * kMiB, ""}, {-1, full}}, true},
        {"the whole file", {{-1, ""}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Reset());
        for (const Try& t : c.tries) {
            Json::Value rule = ServeFile(kBigPath, bigFile_, t.cutAfter);
            rule["no_length"] = true;
            ASSERT_TRUE(server_.Script(rule));
        }
        const int fd = Target("nolength.bin", "");
        const bool ok = Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, kBigSize, nullptr,
                                            nullptr, nullptr);
        close(fd);
        EXPECT_EQ(ok, c.ok) << VJson::toString(cloud_->GetError());
        const Json::Value gets = Gets();
        ASSERT_EQ(gets.size(), c.tries.size());
        for (Json::ArrayIndex i = 0; i < gets.size(); ++i) {
            EXPECT_EQ(HeaderOf(gets[i], "range"), c.tries[i].range) << "try " << i;
        }
        if (c.ok) {
            EXPECT_EQ(Sha256File(path_), bigHash_);
        } else {
            EXPECT_EQ(cloud_->GetErrorCode(), VELMVFS::VFS_ERR_RECEIVE_FAILED);
        }
    }
}

TEST_F(Downloads, IntoACharacterDeviceCountsTheTransfersOwnBytes) {
    // /dev/null keeps no position: whether the body was whole is the transfer's own count.
    struct Case {
        const char* name;
        long long cutAfter;
        bool noLength;
        bool ok;
    } cases[] = {
        {"the whole file", -1, false, true},
        {"the whole file without a length", -1, true, true},
        {"ends after 100 KiB without a length", 100 * 1024, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Reset());
        Json::Value rule = ServeFile(kBigPath, bigFile_, c.cutAfter);
        rule["no_length"] = c.noLength;
        ASSERT_TRUE(server_.Script(rule));
        const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        gDone = 0;
        const bool ok = Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, kBigSize,
                                            &CountProgress, nullptr, nullptr);
        close(fd);
        EXPECT_EQ(ok, c.ok) << VJson::toString(cloud_->GetError());
        if (c.ok) {
            EXPECT_EQ(gDone.load(), static_cast<unsigned long long>(kBigSize));
        } else {
            EXPECT_EQ(cloud_->GetErrorCode(), VELMVFS::VFS_ERR_RECEIVE_FAILED);
        }
    }
}

TEST_F(Downloads, StopsWithoutResumeOnNotFoundAndOnRefusedRange) {
    // 404: not tried again.
    ASSERT_TRUE(server_.Script(R"({"method": "GET", "path": "/files/big.bin", "status": 404, "json": {}})"));
    int fd = Target("missing.bin", "");
    EXPECT_FALSE(Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, kBigSize, nullptr, nullptr,
                                     nullptr));
    close(fd);
    EXPECT_EQ(cloud_->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_EQ(Gets().size(), 1u);

    // A resumed try answered with the whole file from its first byte is refused: nothing of
    // it lands behind the bytes already there.
    ASSERT_TRUE(server_.Reset());
    ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_, 2 * kMiB)));
    ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_, -1, true)));
    fd = Target("norange.bin", "");
    EXPECT_FALSE(Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, kBigSize, nullptr, nullptr,
                                     nullptr));
    close(fd);
    EXPECT_EQ(Gets().size(), 2u);
    EXPECT_EQ(FileSize(path_), 2 * kMiB);
}

TEST_F(Downloads, BufferGetsExactlyTheAskedRange) {
    const std::string data = velmtest::ReadFile(bigFile_);
    struct Case {
        long long offset, length;
    } cases[] = {{0, kMiB}, {5 * kMiB + 17, kMiB}, {kBigSize - 1000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_)));
        std::string buffer(static_cast<size_t>(c.length) + 64, '\x5a');
        long long got = -1;
        ASSERT_TRUE(Cloud::DownloadFileToBuffer(cloud_.get(), cloud_->FileURL("/big.bin"), &buffer[0], c.offset,
                                                c.length, &got, nullptr, nullptr, nullptr));
        EXPECT_EQ(got, c.length);
        EXPECT_TRUE(buffer.compare(0, static_cast<size_t>(c.length), data, static_cast<size_t>(c.offset),
                                   static_cast<size_t>(c.length)) == 0);
        EXPECT_EQ(buffer.substr(static_cast<size_t>(c.length)), std::string(64, '\x5a'));
    }
}

TEST_F(Downloads, ServerThatIgnoresRangeNeverOverrunsTheBuffer) {
    // Offset 0 (the start is right, the length is not) and a later offset (nothing is right).
    for (long long offset : {0LL, 3 * kMiB}) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_, -1, true)));
        const long long length = kMiB;
        std::string buffer(static_cast<size_t>(length) + 4096, '\x5a');
        long long got = -1;
        EXPECT_FALSE(Cloud::DownloadFileToBuffer(cloud_.get(), cloud_->FileURL("/big.bin"), &buffer[0], offset, length,
                                                 &got, nullptr, nullptr, nullptr));
        EXPECT_EQ(got, -1);
        EXPECT_EQ(buffer.substr(static_cast<size_t>(length)), std::string(4096, '\x5a'));
        EXPECT_NE(cloud_->GetErrorCode(), 0);
    }
}

TEST_F(Downloads, SeveralBuffersFillAtOnce) {
    const std::string data = velmtest::ReadFile(bigFile_);
    constexpr int kThreads = 8;
    constexpr long long kLength = 2 * kMiB;
    ASSERT_TRUE(server_.Script(R"({"method": "GET", "path": "/files/big.bin", "body_file": ")" + bigFile_ +
                               R"(", "ranges": true, "times": -1})"));
    std::vector<std::string> buffers(kThreads, std::string(kLength + 16, '\0'));
    std::vector<long long> got(kThreads, -1);
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Each reader has its own cloud object, as the bridge's open files do.
            auto cloud = MakeCloud(server_);
            ok[i] = Cloud::DownloadFileToBuffer(cloud.get(), cloud->FileURL("/big.bin"), &buffers[i][0],
                                                i * 7 * kMiB + i, kLength, &got[i], nullptr, nullptr, nullptr);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ok[i]);
        EXPECT_EQ(got[i], kLength);
        EXPECT_TRUE(buffers[i].compare(0, kLength, data, static_cast<size_t>(i * 7 * kMiB + i), kLength) == 0);
    }
}

TEST_F(Downloads, ATransferNeverRunsAnotherTransfersCallbacks) {
    // A download with progress and a cancel that fires after 1 MiB.
    gCancelAfter = kMiB;
    ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_)));
    int fd = Target("cancelled.bin", "");
    EXPECT_FALSE(Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, kBigSize, &CountProgress,
                                     &CancelLater, nullptr));
    close(fd);
    EXPECT_EQ(cloud_->GetErrorCode(), VELMVFS::VFS_ERR_CANCELLED);
    EXPECT_EQ(VLIBCErrGet(), 0xA600);
    EXPECT_EQ(Gets().size(), 1u);

    // The next transfers pass no callbacks: neither of the earlier ones runs again, and the
    // earlier cancel does not stop them.
    const int progressBefore = gProgressCalls.load();
    const int cancelBefore = gCancelCalls.load();
    ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_)));
    std::string buffer(kMiB, '\0');
    long long got = 0;
    EXPECT_TRUE(Cloud::DownloadFileToBuffer(cloud_.get(), cloud_->FileURL("/big.bin"), &buffer[0], kMiB, kMiB, &got,
                                            nullptr, nullptr, nullptr));
    EXPECT_EQ(got, kMiB);
    ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_)));
    fd = Target("plain.bin", "");
    EXPECT_TRUE(Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, kBigSize, nullptr, nullptr,
                                    nullptr));
    close(fd);
    EXPECT_EQ(Sha256File(path_), bigHash_);
    EXPECT_EQ(gProgressCalls.load(), progressBefore);
    EXPECT_EQ(gCancelCalls.load(), cancelBefore);
}

}  // namespace

namespace {

TEST_F(Downloads, CancelEndsWithItsTransferForEveryLaterRequest) {
    // A download cancelled after 1 MiB; its cancel question keeps answering "cancel".
    gCancelAfter = kMiB;
    ASSERT_TRUE(server_.Script(ServeFile(kBigPath, bigFile_)));
    const int fd = Target("cancelled.bin", "");
    EXPECT_FALSE(Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, kBigSize, &CountProgress,
                                     &CancelLater, nullptr));
    close(fd);
    ASSERT_EQ(cloud_->GetErrorCode(), VELMVFS::VFS_ERR_CANCELLED);

    // Later requests of the process, on this object and on a new one, in this thread and in
    // another: a dropped first answer is retried as usual and never ends with "cancelled".
    struct Case {
        const char* name;
        bool newObject;
        bool otherThread;
    } cases[] = {{"same object", false, false}, {"new object", true, false}, {"other thread", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Reset());
        ASSERT_TRUE(server_.Script(R"([{"method": "GET", "path": "/list/", "drop": true},
                                       {"method": "GET", "path": "/list/", "json": [{"name": "a"}]},
                                       {"method": "GET", "path": "/account", "drop": true},
                                       {"method": "GET", "path": "/account", "json": {"id": "me"}}])"));
        const int cancelBefore = gCancelCalls.load();
        auto run = [&] {
            std::unique_ptr<velmtest::TestCloud> fresh;
            velmtest::TestCloud* cloud = cloud_.get();
            if (c.newObject) {
                fresh = MakeCloud(server_);
                cloud = fresh.get();
            }
            cloud->options().retries = 2;
            Json::Value items, account;
            EXPECT_TRUE(cloud->ListFolder("/", Json::Value(Json::objectValue), items))
                << VJson::toString(cloud->GetError());
            EXPECT_EQ(items.size(), 1u);
            EXPECT_TRUE(cloud->GetAccountInfo(Json::Value(), account)) << VJson::toString(cloud->GetError());
        };
        if (c.otherThread) {
            std::thread(run).join();
        } else {
            run();
        }
        EXPECT_EQ(server_.Requests().size(), 4u);
        EXPECT_EQ(gCancelCalls.load(), cancelBefore);
    }
}

}  // namespace

namespace {

TEST_F(Downloads, AcceptedOrIncompleteAnswerIsNoFinishedTransfer) {
    // A download answered "accepted, come back later" with no body, and an upload answered
    // "send more": neither is a completed transfer.
    for (int status : {202, 308}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(server_.Reset());
        Json::Value get(Json::objectValue);
        get["method"] = "GET";
        get["path"] = kBigPath;
        get["status"] = status;
        get["headers"]["Retry-After"] = "1";
        get["body"] = "";
        ASSERT_TRUE(server_.Script(get));
        const int fd = Target("pending.bin", "");
        EXPECT_FALSE(
            Cloud::DownloadFile(cloud_.get(), std::string(kServerID) + "/big.bin", fd, -1, nullptr, nullptr, nullptr));
        close(fd);
        EXPECT_EQ(cloud_->GetErrorCode(), VELMVFS::VFS_ERR_PENDING);

        Json::Value put(Json::objectValue);
        put["method"] = "PUT";
        put["path"] = "/files/up.bin";
        put["status"] = status;
        put["body"] = "";
        ASSERT_TRUE(server_.Script(put));
        const int src = open(bigFile_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(src, 0);
        EXPECT_FALSE(Cloud::UploadFile(cloud_.get(), std::string(kServerID) + "/up.bin", src, kBigSize, nullptr,
                                       nullptr, nullptr));
        close(src);
        EXPECT_EQ(cloud_->GetErrorCode(), VELMVFS::VFS_ERR_PENDING);
    }
}

}  // namespace
