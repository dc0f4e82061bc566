// Relayed web transfers: a multipart body on a child's standard input (a pipe) streamed into
// a test cloud's upload and cut at the closing delimiter, and byte ranges of a cloud file
// streamed into a pipe.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "integration/transfer/transfer_util.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "vfs/sleep.h"

using namespace transfertest;
using VELMCloud::Cloud;
using velmtest::ScriptedHttpServer;

namespace {

constexpr const char* kBoundary = "----VelmTestBoundary7MA4YWxk";

// Binary content that a naive cut would get wrong: NUL bytes, CR LF, and the delimiter's
// own beginning (CR LF and a shortened boundary) close to the end, inside the tail.
std::string TrickyData(size_t size, unsigned seed) {
    std::string data = RandomBytes(size, seed);
    const std::string near = std::string("\r\n") + std::string(kBoundary).substr(0, 20);
    const std::string bits = std::string("\0\0\r\n\r\n", 6) + near + std::string("\0", 1);
    data.replace(0, bits.size(), bits);
    data.replace(size / 2, bits.size(), bits);
    data.replace(size - bits.size() - 3, bits.size(), bits);
    data[size - 1] = '\r';
    return data;
}

// Whether this process holds a descriptor of a file under /var/tmp (a spool file not cleaned up).
bool HoldsTemporaryFile() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        return true;
    }
    bool found = false;
    while (struct dirent* e = readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            found = found || strncmp(target, "/var/tmp/", 9) == 0;
        }
    }
    closedir(dir);
    return found;
}

// Entries a relayed upload may have left in /var/tmp.
bool TemporaryFolderHasRelayLeftovers() {
    DIR* dir = opendir("/var/tmp");
    if (!dir) {
        return false;
    }
    bool found = false;
    while (struct dirent* e = readdir(dir)) {
        found = found || strncmp(e->d_name, "velmvfs-relay", 13) == 0;
    }
    closedir(dir);
    return found;
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(server_.Start());
    }

    // Runs a relayed upload in a child whose standard input is a pipe fed with body. The child
    // reads the part headers itself (headerLen bytes), as the upload program does. The result:
    // 0 on success, 93 for a failure with status -9, 100 - status for another status, 95 when
    // a temporary file is left open after the upload.
    int UploadInChild(const std::string& body, size_t headerLen, long long size, unsigned long long expectCount,
                      int retries = 0, VELMCloud::XferCancelCallback cancel = nullptr,
                      const std::function<bool()>& prepare = nullptr) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // The browser's side: a process that feeds the body into the pipe (a process, not a
        // thread, so the reading child is forked from a single-threaded parent).
        const pid_t writer = fork();
        if (writer == 0) {
            close(p[0]);
            size_t off = 0;
            while (off < body.size()) {
                const ssize_t n = write(p[1], body.data() + off, body.size() - off);
                if (n <= 0) {
                    break;
                }
                off += static_cast<size_t>(n);
            }
            _exit(off == body.size() ? 0 : 1);
        }
        EXPECT_GT(writer, 0);
        close(p[1]);
        const int status = velmtest::RunInChild([&]() -> int {
            if (prepare && !prepare()) {
                return 89;
            }
            if (dup2(p[0], 0) < 0) {
                return 90;
            }
            close(p[0]);
            std::string headers(headerLen, '\0');
            size_t got = 0;
            while (got < headerLen) {
                const ssize_t n = read(0, &headers[got], headerLen - got);
                if (n <= 0) {
                    return 91;
                }
                got += static_cast<size_t>(n);
            }
            auto cloud = MakeCloud(server_);
            if (retries > 0) {
                Json::Value profile(Json::objectValue);
                profile["access_token"] = "test-access-token";
                profile["refresh_token"] = "test-refresh-token";
                profile["expire_time"] = "";
                profile["server_id"] = kServerID;
                profile["client_id"] = "test-client";
                velmtest::TestCloud::Options options;
                options.baseURL = server_.BaseURL();
                options.retries = retries;
                cloud.reset(new velmtest::TestCloud(2001, profile, options));
            }
            _tag_cgi_upload_progress_ progress{headerLen, body.size(), 0};
            unsigned long long counter = 0;
            const std::string delimiter = std::string("--") + kBoundary;
            if (!Cloud::RelayUploadInit(cloud.get(), "testcloud://acct/up.bin", &progress, delimiter.c_str(), nullptr,
                                        cancel, nullptr, &counter, size)) {
                return 92;
            }
            const bool ok = Cloud::RelayUploadFile();
            if (HoldsTemporaryFile()) {
                return 95;
            }
            if (!ok) {
                return progress.status == VELMCloud::UPLOAD_STATUS_FAILED ? 93 : 100 - progress.status;
            }
            if (wholeBody_) {
                EXPECT_EQ(progress.consumed, progress.length);
            }
            EXPECT_EQ(progress.status, 0);
            EXPECT_EQ(counter, expectCount);
            return 0;
        });
        close(p[0]);
        int writerStatus = -1;
        waitpid(writer, &writerStatus, 0);
        return status;
    }

    ScriptedHttpServer server_;
    // Whether the upload reads the whole body (a part of known size ends where its size does).
    bool wholeBody_ = true;
};

TEST_F(Relay, UploadFromStandardInputStoresExactlyThePart) {
    struct Case {
        const char* name;
        size_t size;
    } cases[] = {
        {"shorter than the tail", 100 * 1024},
        {"streamed and then the tail", 3 * kMiB + 12345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Reset());
        const std::string stored = velmtest::ScratchDir() + "/relay-stored.bin";
        unlink(stored.c_str());
        ASSERT_TRUE(server_.Script(StoreUpload("/files/up.bin", stored)));
        const std::string data = TrickyData(c.size, static_cast<unsigned>(c.size));
        const std::string head = std::string("--") + kBoundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
        const std::string body = head + data + "\r\n--" + kBoundary + "--\r\n";
        EXPECT_EQ(UploadInChild(body, head.size(), static_cast<long long>(data.size()), data.size()), 0);
        EXPECT_EQ(FileSize(stored), static_cast<long long>(data.size()));
        EXPECT_EQ(Sha256File(stored), Sha256(data));
    }
}

std::string AfterPart(long long nextSize);

// A part of known size followed by more of the body: libcurl is handed exactly the announced
// bytes (a read past them would go out after the Content-Length, 11,566 bytes for a 1-byte
// part), and the stored file is the part.
TEST_F(Relay, UploadOfKnownSizeSendsNoMoreThanThePart) {
    for (const size_t size : {static_cast<size_t>(1), static_cast<size_t>(5000)}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(server_.Reset());
        const std::string stored = velmtest::ScratchDir() + "/relay-known.bin";
        unlink(stored.c_str());
        ASSERT_TRUE(server_.Script(StoreUpload("/files/up.bin", stored)));
        const std::string data = RandomBytes(size, 41);
        const std::string head = std::string("--") + kBoundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
        const std::string body = head + data + AfterPart(3 * kMiB);
        wholeBody_ = false;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(UploadInChild(body, head.size(), static_cast<long long>(size), size), 0);
        wholeBody_ = true;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        const Json::Value reqs = server_.Requests();
        ASSERT_EQ(reqs.size(), 1u) << VJson::toString(reqs);
        EXPECT_EQ(HeaderOf(reqs[0], "content-length"), std::to_string(size));
        EXPECT_EQ(reqs[0]["body_len"].asUInt64(), size);
        EXPECT_EQ(Sha256File(stored), Sha256(data));
    }
}

// What follows a part in a multipart body: the closing delimiter alone, or another part (of
// nextSize bytes), the closing delimiter and an epilogue.
std::string AfterPart(long long nextSize) {
    const std::string delimiter = std::string("\r\n--") + kBoundary;
    if (nextSize < 0) {
        return delimiter + "--\r\n";
    }
    return delimiter + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" +
           RandomBytes(static_cast<size_t>(nextSize), 77) + delimiter + "--\r\nan epilogue the parser ignores\r\n";
}

std::string PartData(size_t size, unsigned seed) {
    return size < 64 ? RandomBytes(size, seed) : TrickyData(size, seed);
}

const std::string kUnknownHead =
    std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";

TEST_F(Relay, UploadOfUnknownSizeAnnouncesAndStoresExactlyThePart) {
    const long long kTail = 131072;
    const long long kClosing = static_cast<long long>(AfterPart(-1).size());
    struct Case {
        const char* name;
        long long size;
        long long next;  // the size of a part that follows; -1: none
    } cases[] = {
        {"shorter than the tail", 100 * 1024, -1},
        {"shorter than the tail, another part follows", 60 * 1024, 2048},
        {"longer than the tail", 3 * kMiB + 12345, -1},
        {"longer than the tail, another part and an epilogue follow", 3 * kMiB + 12345, 1000},
        {"followed by a part longer than the tail", kMiB, 300 * 1024},
        {"the rest of the body exactly the tail", kTail - kClosing, -1},
        {"the rest of the body one byte longer than the tail", kTail + 1 - kClosing, -1},
        {"the part exactly the tail", kTail, -1},
        {"an empty part before a long one", 0, 200 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Reset());
        const std::string stored = velmtest::ScratchDir() + "/relay-unknown.bin";
        unlink(stored.c_str());
        ASSERT_TRUE(server_.Script(StoreUpload("/files/up.bin", stored)));
        const std::string data = PartData(static_cast<size_t>(c.size), static_cast<unsigned>(c.size) + 5);
        const std::string body = kUnknownHead + data + AfterPart(c.next);
        const auto start = std::chrono::steady_clock::now();
        // The exact length is announced, so the upload ends long before the low-speed limit
        // (270 seconds below 16 bytes a second) could end a stalled one.
        EXPECT_EQ(UploadInChild(body, kUnknownHead.size(), -1, data.size()), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        const Json::Value puts = server_.Requests();
        ASSERT_EQ(puts.size(), 1u);
        EXPECT_EQ(HeaderOf(puts[0], "content-length"), std::to_string(data.size()));
        EXPECT_TRUE(puts[0]["complete"].asBool());
        EXPECT_EQ(FileSize(stored), static_cast<long long>(data.size()));
        EXPECT_EQ(Sha256File(stored), Sha256(data));
    }
    EXPECT_FALSE(TemporaryFolderHasRelayLeftovers());
}

// A request the server failed is sent again from the part's first byte.
TEST_F(Relay, UploadOfUnknownSizeIsResentWhole) {
    Json::Value busy(Json::objectValue);
    busy["method"] = "PUT";
    busy["path"] = "/files/up.bin";
    busy["status"] = 503;
    busy["record_body"] = false;
    busy["json"] = Json::Value(Json::objectValue);
    ASSERT_TRUE(server_.Script(busy));
    const std::string stored = velmtest::ScratchDir() + "/relay-resent.bin";
    unlink(stored.c_str());
    ASSERT_TRUE(server_.Script(StoreUpload("/files/up.bin", stored)));
    const std::string data = PartData(2 * kMiB + 99, 31);
    const std::string body = kUnknownHead + data + AfterPart(4096);
    EXPECT_EQ(UploadInChild(body, kUnknownHead.size(), -1, data.size(), 1), 0);
    const Json::Value puts = server_.Requests();
    ASSERT_EQ(puts.size(), 2u);
    for (const Json::Value& put : puts) {
        EXPECT_EQ(HeaderOf(put, "content-length"), std::to_string(data.size()));
    }
    EXPECT_EQ(Sha256File(stored), Sha256(data));
}

int CancelAtOnce() {
    return 1;
}

// Failures after the part was spooled, or while spooling it, leave no file behind and report
// the status of what failed.
TEST_F(Relay, FailedUploadOfUnknownSizeLeavesNoFile) {
    const std::string data = PartData(kMiB, 41);
    // The body ends without a closing delimiter.
    EXPECT_EQ(UploadInChild(kUnknownHead + data, kUnknownHead.size(), -1, 0), 93);
    EXPECT_TRUE(velmtest::WaitForSyslog("Can NOT find boundary", 5000));
    EXPECT_EQ(server_.Requests().size(), 0u);
    // The cloud has no such folder.
    ASSERT_TRUE(server_.Reset());
    Json::Value missing(Json::objectValue);
    missing["method"] = "PUT";
    missing["path"] = "/files/up.bin";
    missing["status"] = 404;
    missing["record_body"] = false;
    missing["json"] = Json::Value(Json::objectValue);
    ASSERT_TRUE(server_.Script(missing));
    EXPECT_EQ(UploadInChild(kUnknownHead + data + AfterPart(-1), kUnknownHead.size(), -1, data.size()),
              100 - VELMCloud::UPLOAD_STATUS_NOT_FOUND);
    EXPECT_EQ(server_.Requests().size(), 1u);
    // The transfer is cancelled while the part is read.
    ASSERT_TRUE(server_.Reset());
    ASSERT_TRUE(server_.Script(StoreUpload("/files/up.bin", velmtest::ScratchDir() + "/relay-cancelled.bin")));
    EXPECT_EQ(UploadInChild(kUnknownHead + data + AfterPart(-1), kUnknownHead.size(), -1, 0, 0, &CancelAtOnce), 93);
    EXPECT_EQ(server_.Requests().size(), 0u);
    EXPECT_FALSE(TemporaryFolderHasRelayLeftovers());
}

// The child's own /var/tmp: a tiny tmpfs of the given options, filled up.
bool FullSpoolFolder(const char* options) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var/tmp", "tmpfs", 0, options) != 0) {
        return false;
    }
    const int fd = open("/var/tmp/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

TEST_F(Relay, UploadOfUnknownSizeIntoAFullSpoolFolderSaysNoSpace) {
    const struct {
        const char* name;
        const char* options;
        const char* line;
    } cases[] = {
        {"no room for the part", "size=64k,mode=1777", "No space left in /var/tmp for the upload"},
        {"no file can be made", "size=64k,nr_inodes=2,mode=1777", "Unable to make a temporary file in /var/tmp"},
    };
    const std::string data = PartData(kMiB, 43);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Reset());
        ASSERT_TRUE(server_.Script(StoreUpload("/files/up.bin", velmtest::ScratchDir() + "/relay-nospace.bin")));
        EXPECT_EQ(UploadInChild(kUnknownHead + data + AfterPart(-1), kUnknownHead.size(), -1, 0, 0, nullptr,
                                [&] { return FullSpoolFolder(c.options); }),
                  100 - VELMCloud::UPLOAD_STATUS_NO_SPACE);
        EXPECT_TRUE(velmtest::WaitForSyslog(c.line, 5000));
        EXPECT_EQ(server_.Requests().size(), 0u);
    }
}

TEST_F(Relay, UploadWithoutClosingDelimiterFails) {
    ASSERT_TRUE(server_.Script(StoreUpload("/files/up.bin", velmtest::ScratchDir() + "/relay-none.bin")));
    const std::string head = std::string("--") + kBoundary + "\r\nContent-Type: text/plain\r\n\r\n";
    const std::string body = head + TrickyData(50 * 1024, 3);
    EXPECT_EQ(UploadInChild(body, head.size(), 50 * 1024, 0), 93);
    EXPECT_TRUE(velmtest::WaitForSyslog("Can NOT find boundary", 5000));
}

TEST_F(Relay, RangeDownloadWritesExactlyTheAskedBytesToAPipe) {
    const std::string file = velmtest::ScratchDir() + "/relay-source.bin";
    const std::string data = RandomBytes(5 * kMiB, 21);
    ASSERT_TRUE(velmtest::WriteFile(file, data));
    struct Case {
        long long from, to;
        std::string expect;
    } cases[] = {
        {100, 200, data.substr(100, 100)},
        {1000, 2 * kMiB + 7, data.substr(1000, 2 * kMiB + 7 - 1000)},
        {4 * kMiB, 4 * kMiB, data.substr(4 * kMiB)},  // from == to: the rest of the file
    };
    auto cloud = MakeCloud(server_);
    ASSERT_TRUE(Cloud::RelayDownloadInit(cloud.get(), "testcloud://acct/src.bin", nullptr, ""));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        ASSERT_TRUE(server_.Script(ServeFile("/files/src.bin", file)));
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::string received;
        std::thread reader([&] {
            char buf[65536];
            ssize_t n;
            while ((n = read(p[0], buf, sizeof(buf))) > 0) {
                received.append(buf, static_cast<size_t>(n));
            }
        });
        EXPECT_TRUE(Cloud::RelayDownloadFile(p[1], c.from, c.to));
        close(p[1]);
        reader.join();
        close(p[0]);
        EXPECT_EQ(received.size(), c.expect.size());
        EXPECT_TRUE(received == c.expect);
    }
    // A range whose answer carries no length and ends early is no success.
    Json::Value cut = ServeFile("/files/src.bin", file, 50000);
    cut["no_length"] = true;
    ASSERT_TRUE(server_.Script(cut));
    const std::string target = velmtest::ScratchDir() + "/relay-short.bin";
    const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Cloud::RelayDownloadFile(fd, 1000, 2 * kMiB));
    close(fd);
    EXPECT_EQ(cloud->GetErrorCode(), VELMVFS::VFS_ERR_RECEIVE_FAILED);

    std::string mime = "unchanged";
    long long size = -1;
    ASSERT_TRUE(Cloud::RelayDownloadInit(cloud.get(), "testcloud://acct/src.bin", nullptr, "application/pdf"));
    EXPECT_TRUE(Cloud::RelayDownloadGetFileSizeAndMimeType(&size, mime));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(mime, "application/pdf");
}

}  // namespace
