// The transfer engine's libcurl callbacks and tables, called directly: platform error numbers
// of descriptor failures, the memory target's capacity, chunk limits, the throttle's receive
// buffer sizes, the copy hand-over at the download's end, and the status tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cloud/cloud_transfer.h"
#include "fixtures/test_cloud.h"
#include "velm/platform.h"

using namespace VELMCloud;

namespace {

int gCancelAnswer = 0;
int Cancel() {
    return gCancelAnswer;
}

long long gThrottleAnswer = 0;
long long Throttle(unsigned long long, unsigned long long) {
    return gThrottleAnswer;
}

TEST(TransferTables, ReceiveBufferForThrottleAnswers) {
    const struct {
        long long answer;
        long size;
    } cases[] = {{0, 131072},      {-5, 131072},       {1, 1}, {4096, 4096}, {131072, 131072},
                 {131073, 131072}, {1LL << 40, 131072}};
    for (const auto& c : cases) {
        EXPECT_EQ(ReceiveBufferFor(c.answer), c.size) << c.answer;
    }
}

TEST(TransferTables, PlatformNumberOfCopyFailures) {
    const struct {
        int code, number;
    } cases[] = {{25, 0x0300}, {48, 0x0300}, {27, 0xD100}, {54, 0xD100}, {34, 0x2900}, {51, 0x2900}, {47, 0xA300},
                 {49, 0x0600}, {50, 0x6400}, {52, 0x6C00}, {55, 0x0800}, {31, 0x8000}, {0, 0x8000}};
    for (const auto& c : cases) {
        SetLibErrorByVfsError(c.code);
        EXPECT_EQ(VLIBCErrGet(), c.number) << c.code;
    }
}

TEST(TransferTables, UploadStatusOfCloudErrors) {
    EXPECT_EQ(Cloud::GetUploadErrorCode(nullptr), UPLOAD_STATUS_FAILED);
    velmtest::TestCloud::Options options;
    options.baseURL = "http://127.0.0.1:9";
    velmtest::TestCloud cloud(2001, Json::Value(Json::objectValue), options);
    const struct {
        VELMVFS::__tag_vfs_err_ code;
        int status;
    } cases[] = {{VELMVFS::VFS_ERR_ACCESS_REFUSED, -16}, {VELMVFS::VFS_ERR_THROTTLED, -16},
                 {VELMVFS::VFS_ERR_FORBIDDEN, -1},       {VELMVFS::VFS_ERR_PERMISSION_DENIED, -1},
                 {VELMVFS::VFS_ERR_QUOTA_EXCEEDED, -11}, {VELMVFS::VFS_ERR_NO_SPACE, -11},
                 {VELMVFS::VFS_ERR_FILE_TOO_LARGE, -15}, {VELMVFS::VFS_ERR_INVALID_NAME, -17},
                 {VELMVFS::VFS_ERR_NOT_FOUND, -4},       {VELMVFS::VFS_ERR_TRANSFER_ABORTED, -9}};
    for (const auto& c : cases) {
        cloud.SetError(c.code, "");
        EXPECT_EQ(Cloud::GetUploadErrorCode(&cloud), c.status) << c.code;
    }
}

TEST(TransferCallbacks, DescriptorFailuresSetThePlatformNumber) {
    char data[16] = "0123456789abcde";
    // Writes: a descriptor open for reading only (EBADF) and a full device (ENOSPC).
    const struct {
        const char* path;
        int flags;
        int number;
    } writes[] = {{"/dev/null", O_RDONLY, 0x0600}, {"/dev/full", O_WRONLY, 0x2900}};
    for (const auto& w : writes) {
        XferContext ctx;
        ctx.fd = open(w.path, w.flags | O_CLOEXEC);
        ASSERT_GE(ctx.fd, 0);
        VLIBCErrSetEx(0, "test", 1);
        EXPECT_NE(FileWriteCallback(data, 1, sizeof(data), static_cast<XferCallbackData*>(&ctx)), sizeof(data))
            << w.path;
        EXPECT_EQ(VLIBCErrGet(), w.number) << w.path;
        EXPECT_FALSE(ctx.noData);
        close(ctx.fd);
    }
    // A read from a descriptor open for writing only.
    XferContext ctx;
    ctx.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(ctx.fd, 0);
    EXPECT_EQ(FileReadCallback(data, 1, sizeof(data), static_cast<XferCallbackData*>(&ctx)),
              static_cast<size_t>(CURL_READFUNC_ABORT));
    EXPECT_EQ(VLIBCErrGet(), 0x0600);
    close(ctx.fd);
    // No record at all.
    EXPECT_EQ(FileReadCallback(data, 1, sizeof(data), nullptr), static_cast<size_t>(CURL_READFUNC_ABORT));
    EXPECT_NE(FileWriteCallback(data, 1, sizeof(data), nullptr), sizeof(data));
}

TEST(TransferCallbacks, CancelAndChunkLimitOfReads) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abcdefghij", 10), 10);
    XferContext ctx;
    ctx.fd = p[0];
    ctx.cancel = &Cancel;
    ctx.throttle = &Throttle;
    ctx.limited = true;
    ctx.chunkLength = ctx.chunkLeft = 4;
    char buf[64];
    gCancelAnswer = 0;
    gThrottleAnswer = 3;  // a throttle answer within the request replaces it
    EXPECT_EQ(FileReadCallback(buf, 1, sizeof(buf), static_cast<XferCallbackData*>(&ctx)), 3u);
    gThrottleAnswer = 0;
    EXPECT_EQ(FileReadCallback(buf, 1, sizeof(buf), static_cast<XferCallbackData*>(&ctx)), 1u);  // chunk end
    EXPECT_EQ(ctx.chunkLeft, 0u);
    EXPECT_EQ(FileReadCallback(buf, 1, sizeof(buf), static_cast<XferCallbackData*>(&ctx)), 0u);
    EXPECT_EQ(ctx.done, 4u);
    gCancelAnswer = 1;
    EXPECT_EQ(FileReadCallback(buf, 1, sizeof(buf), static_cast<XferCallbackData*>(&ctx)),
              static_cast<size_t>(CURL_READFUNC_ABORT));
    EXPECT_EQ(VLIBCErrGet(), 0xA600);
    gCancelAnswer = 0;
    close(p[0]);
    close(p[1]);
}

TEST(TransferCallbacks, MemoryTargetStopsAtItsCapacity) {
    std::string buffer(16, '#');
    XferContext ctx;
    ctx.buffer = &buffer[0];
    ctx.capacity = 10;
    char data[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    EXPECT_EQ(FileWriteCallback(data, 1, 6, static_cast<XferCallbackData*>(&ctx)), 6u);
    EXPECT_NE(FileWriteCallback(data, 1, 6, static_cast<XferCallbackData*>(&ctx)), 6u);
    EXPECT_EQ(buffer, std::string("abcdef##########"));
    EXPECT_EQ(ctx.written, 6u);
    EXPECT_EQ(FileWriteCallback(data, 1, 4, static_cast<XferCallbackData*>(&ctx)), 4u);
    EXPECT_EQ(buffer, std::string("abcdefabcd######"));
    // A record with a buffer and a descriptor is refused.
    XferContext both;
    both.buffer = &buffer[0];
    both.fd = 1;
    EXPECT_NE(FileWriteCallback(data, 1, 4, static_cast<XferCallbackData*>(&both)), 4u);
}

TEST(TransferCallbacks, CopyHandOverSendsTheLastChunkOnce) {
    CopyShared copy;
    copy.owner = getpid();
    copy.remaining = copy.total = 100;  // more than the source will send
    XferContext down, up;
    down.copy = up.copy = &copy;
    char chunk[5] = {'1', '2', '3', '4', '5'};
    ASSERT_EQ(RelayBufferWriteCallback(chunk, 1, 5, static_cast<XferCallbackData*>(&down)), 5u);
    EXPECT_EQ(copy.state, RELAY_STATE_CHUNK_READY);
    {
        // The download ends while its last chunk still waits for the upload side.
        std::lock_guard<std::mutex> lock(copy.mu);
        copy.downloadEnded = true;
    }
    char out[64];
    EXPECT_EQ(RelayBufferReadCallback(out, 1, 3, static_cast<XferCallbackData*>(&up)), 3u);
    EXPECT_EQ(RelayBufferReadCallback(out + 3, 1, 64, static_cast<XferCallbackData*>(&up)), 2u);
    EXPECT_EQ(std::string(out, 5), "12345");
    EXPECT_EQ(copy.state, RELAY_STATE_DOWNLOAD_DONE);
    // The source ended 95 bytes before the announced size: the upload is aborted, never ended
    // as if complete (nor left waiting for bytes that never come).
    EXPECT_EQ(RelayBufferReadCallback(out, 1, 64, static_cast<XferCallbackData*>(&up)),
              static_cast<size_t>(CURL_READFUNC_ABORT));
    EXPECT_EQ(copy.state, RELAY_STATE_ABORT);
    EXPECT_EQ(copy.remaining, 95u);
    free(copy.chunk);
}

TEST(TransferCallbacks, InitXferDataInstallsOnlyKnownModes) {
    velmtest::TestCloud::Options options;
    options.baseURL = "http://127.0.0.1:9";
    velmtest::TestCloud cloud(2001, Json::Value(Json::objectValue), options);
    XferContext ctx;
    XferData other{&FileWriteCallback, 2, static_cast<XferCallbackData*>(&ctx), nullptr};
    EXPECT_TRUE(cloud.InitXferData(&other));
    EXPECT_FALSE(cloud.InitXferData(nullptr));
    ctx.throttle = &Throttle;
    ctx.lastThrottle = 4096;
    XferData down{&FileWriteCallback, XFER_MODE_DOWNLOAD, static_cast<XferCallbackData*>(&ctx), nullptr};
    EXPECT_TRUE(cloud.InitXferData(&down));
}

}  // namespace
