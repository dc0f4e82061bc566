// Relayed web transfers: a multipart body on a child's standard input (a pipe) streamed into
// a test cloud's upload and cut at the closing delimiter, and byte ranges of a cloud file
// streamed into a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        VELMTEST_ASSERT_ISOLATED();
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(server_.Start());
    }

    // Runs a relayed upload in a child whose standard input is a pipe fed with body. The child
    // reads the part headers itself (headerLen bytes), as the upload program does.
    int UploadInChild(const std::string& body, size_t headerLen, long long size, unsigned long long expectCount) {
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
            _tag_cgi_upload_progress_ progress{headerLen, body.size(), 0};
            unsigned long long counter = 0;
            const std::string delimiter = std::string("--") + kBoundary;
            if (!Cloud::RelayUploadInit(cloud.get(), "testcloud://acct/up.bin", &progress, delimiter.c_str(), nullptr,
                                        nullptr, nullptr, &counter, size)) {
                return 92;
            }
            if (!Cloud::RelayUploadFile()) {
                return progress.status == VELMCloud::UPLOAD_STATUS_FAILED ? 93 : 94;
            }
            EXPECT_EQ(progress.consumed, progress.length);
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

TEST_F(Relay, UploadOfUnknownSizeNeverAnnouncesMoreThanThePart) {
    struct Case {
        const char* name;
        size_t size;
        int result;  // UploadInChild's
    } cases[] = {
        // The rest of the body lies in the tail: its exact length is announced.
        {"shorter than the tail", 100 * 1024, 0},
        // Longer: the part's end is known only at the tail; an upload whose part ends before
        // the length it announced fails at once, never waits for the low-speed limit.
        {"longer than the tail", 3 * kMiB + 12345, 93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_.Reset());
        const std::string stored = velmtest::ScratchDir() + "/relay-unknown.bin";
        unlink(stored.c_str());
        ASSERT_TRUE(server_.Script(StoreUpload("/files/up.bin", stored)));
        const std::string data = TrickyData(c.size, static_cast<unsigned>(c.size) + 5);
        const std::string head = std::string("--") + kBoundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
        const std::string body = head + data + "\r\n--" + kBoundary + "--\r\n";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(UploadInChild(body, head.size(), -1, data.size()), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        Json::Value puts;
        for (int i = 0; i < 40 && (puts = server_.Requests()).size() == 0; ++i) {
            usleep(50 * 1000);
        }
        ASSERT_EQ(puts.size(), 1u);
        const long long announced = atoll(HeaderOf(puts[0], "content-length").c_str());
        if (c.result == 0) {
            EXPECT_EQ(announced, static_cast<long long>(data.size()));
            EXPECT_EQ(Sha256File(stored), Sha256(data));
        } else {
            EXPECT_LT(announced, static_cast<long long>(body.size() - head.size()));
            EXPECT_FALSE(puts[0]["complete"].asBool());
        }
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
