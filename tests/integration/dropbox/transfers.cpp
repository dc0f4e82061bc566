// The Dropbox client's uploads and downloads against the Dropbox fake over HTTPS, through the
// transfer engine: direct and session uploads (byte-exact), retries with rewinds, ranged
// downloads, resumption, refusals and a cancel left in the error record.
#include "integration/dropbox/dropbox_fake.h"

#include "cloud/cloud_transfer.h"
#include "fixtures/cancel_in_wait.h"
#include "vfs/sleep.h"

#include <fcntl.h>
#include <openssl/sha.h>

#include <random>
#include "fixtures/digest.h"

using namespace dbtest;
using VELMCloud::Cloud;
using VELMCloud::Dropbox;
using VELMCloud::XferCallbackData;
using VELMCloud::XferData;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

using velmtest::Sha256Hex;

std::string Share(const std::string& serverPath) {
    return std::string(kServerID) + serverPath;
}

// A scratch file with the content, open for reading at its start.
int SourceFile(const std::string& content) {
    static int n = 0;
    const std::string path = velmtest::ScratchDir() + "/dbsrc-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    EXPECT_TRUE(velmtest::WriteFile(path, content));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

int TargetFile() {
    static int n = 0;
    const std::string path = velmtest::ScratchDir() + "/dbdst-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return fd;
}

std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::vector<Json::Value> RequestsTo(const Json::Value& reqs, const std::string& path) {
    std::vector<Json::Value> out;
    for (const auto& r : reqs) {
        if (r["path"].asString() == path) {
            out.push_back(r);
        }
    }
    return out;
}

// A body held in memory (no descriptor): the read side of a relayed or cloud-to-cloud upload.
struct MemorySource : XferCallbackData {
    std::string data;
    size_t pos = 0;
    static size_t Read(char* out, size_t size, size_t count, void* user) {
        auto* m = static_cast<MemorySource*>(static_cast<XferCallbackData*>(user));
        size_t n = std::min(size * count, m->data.size() - m->pos);
        if (m->limited) {
            n = std::min<size_t>(n, m->chunkLeft);
            m->chunkLeft -= static_cast<uint32_t>(n);
        }
        memcpy(out, m->data.data() + m->pos, n);
        m->pos += n;
        return n;
    }
};

// A download sink in memory.
struct MemorySink : XferCallbackData {
    std::string data;
    static size_t Write(char* in, size_t size, size_t count, void* user) {
        auto* m = static_cast<MemorySink*>(static_cast<XferCallbackData*>(user));
        m->noData = false;
        m->data.append(in, size * count);
        return size * count;
    }
};

class DropboxTransfers : public FakeTest {};

TEST_F(DropboxTransfers, UploadsAreByteExactInOneRequestOrThroughASession) {
    struct Case {
        size_t size;
        bool session;
    } cases[] = {{0, false}, {70001, false}, {33554432, false}, {33554433, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_TRUE(Server()->Reset());
        const std::string content = RandomBytes(c.size, static_cast<unsigned>(c.size));
        const int fd = SourceFile(content);
        auto db = Client("tok-a");
        ASSERT_TRUE(Cloud::UploadFile(db.get(), Share("/up/file.bin"), fd, static_cast<long long>(c.size), nullptr,
                                      nullptr, nullptr))
            << VJson::toString(db->GetError());
        close(fd);
        Json::Value got = GetItem("tok-a", "/up/file.bin", false);
        ASSERT_TRUE(got["found"].asBool());
        EXPECT_EQ(got["item"]["size"].asUInt64(), c.size);
        EXPECT_EQ(got["sha256"].asString(), Sha256Hex(content));

        Json::Value reqs = Requests();
        if (!c.session) {
            ASSERT_EQ(reqs.size(), 1u);
            const Json::Value& r = reqs[0];
            EXPECT_EQ(r["host"].asString(), "content.dropboxapi.com");
            EXPECT_EQ(r["method"].asString(), "POST");
            EXPECT_EQ(r["path"].asString(), "/2/files/upload");
            EXPECT_EQ(Arg(r), Obj(R"({"path": "/up/file.bin", "mode": "add", "autorename": true})"));
            EXPECT_EQ(r["headers"]["content-type"].asString(), "application/octet-stream");
            EXPECT_EQ(r["headers"]["authorization"].asString(), "Bearer tok-a");
            EXPECT_FALSE(r["headers"].isMember("expect"));
            EXPECT_FALSE(r["chunked"].asBool()) << "the service needs the length";
            EXPECT_EQ(r["headers"]["content-length"].asString(), std::to_string(c.size));
            continue;
        }
        ASSERT_EQ(reqs.size(), 4u);
        EXPECT_EQ(reqs[0]["path"].asString(), "/2/files/upload_session/start");
        EXPECT_EQ(Arg(reqs[0]), Obj(R"({"close": false})"));
        EXPECT_EQ(reqs[0]["headers"]["content-length"].asString(), "0");
        EXPECT_EQ(reqs[0]["body_len"].asInt(), 0);
        for (int i = 1; i < 3; ++i) {
            EXPECT_FALSE(reqs[i]["chunked"].asBool());
            EXPECT_EQ(reqs[i]["headers"]["content-length"].asString(), std::to_string(reqs[i]["body_len"].asUInt64()));
            EXPECT_FALSE(Arg(reqs[i])["close"].asBool());
        }
        const std::string sid = "sess1";
        EXPECT_EQ(reqs[1]["path"].asString(), "/2/files/upload_session/append_v2");
        EXPECT_EQ(Arg(reqs[1])["cursor"]["offset"].asUInt64(), 0u);
        EXPECT_EQ(reqs[1]["body_len"].asUInt64(), 33554432u);
        EXPECT_EQ(Arg(reqs[2])["cursor"]["offset"].asUInt64(), 33554432u);
        EXPECT_EQ(reqs[2]["body_len"].asUInt64(), 1u);
        EXPECT_EQ(reqs[3]["path"].asString(), "/2/files/upload_session/finish");
        EXPECT_EQ(Arg(reqs[3]), Obj(R"({"cursor": {"session_id": "sess1", "offset": 33554433},
                                        "commit": {"path": "/up/file.bin"}})"));
        EXPECT_EQ(reqs[3]["body_len"].asInt(), 0);
    }
}

TEST_F(DropboxTransfers, NamesWithQuotesAndNonASCIIArriveAsGiven) {
    // The argument header is JSON: a quote needs no escape of its own, and bytes outside
    // ASCII travel as \u escapes.
    const std::string name = "/dir/say \"hi\" caf\xC3\xA9 \xF0\x9F\x93\x81.txt";
    const int fd = SourceFile("quoted");
    auto db = Client("tok-a");
    ASSERT_TRUE(Cloud::UploadFile(db.get(), Share(name), fd, 6, nullptr, nullptr, nullptr));
    close(fd);
    EXPECT_EQ(Paths("tok-a"), (std::vector<std::string>{"/dir", name}));
    const std::string header = Requests()[0]["headers"]["dropbox-api-arg"].asString();
    for (char c : header) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << header;
    }

    const int out = TargetFile();
    ASSERT_TRUE(Cloud::DownloadFile(db.get(), Share(name), out, 6, nullptr, nullptr, nullptr));
    EXPECT_EQ(ReadAll(out), "quoted");
    close(out);

    // An existing name: the service picks a new one.
    const int again = SourceFile("second");
    ASSERT_TRUE(Cloud::UploadFile(db.get(), Share("/dir/x.txt"), again, 6, nullptr, nullptr, nullptr));
    lseek(again, 0, SEEK_SET);
    ASSERT_TRUE(Cloud::UploadFile(db.get(), Share("/dir/x.txt"), again, 6, nullptr, nullptr, nullptr));
    close(again);
    EXPECT_TRUE(GetItem("tok-a", "/dir/x (1).txt")["found"].asBool());
}

TEST_F(DropboxTransfers, DirectUploadRetriesFromTheFileStart) {
    const size_t before1 = velmtest::SyslogGrep("Retry directly upload: 1/6").size();
    const size_t before2 = velmtest::SyslogGrep("Retry directly upload: 2/6").size();
    const std::string content = RandomBytes(300000, 7);
    Json::Value rule = Obj(R"({"path": "/2/files/upload", "status": 503, "body": "busy", "times": 2})");
    ASSERT_TRUE(Server()->Script(rule));
    // The upload starts where the descriptor stands; every retry goes back there.
    const int fd = SourceFile("HEADER" + content);
    ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
    auto db = Client("tok-a");
    ASSERT_TRUE(Cloud::UploadFile(db.get(), Share("/r.bin"), fd, 300000, nullptr, nullptr, nullptr));
    close(fd);
    EXPECT_EQ(GetItem("tok-a", "/r.bin", false)["sha256"].asString(), Sha256Hex(content));
    Json::Value reqs = Requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r["body_sha256"].asString(), Sha256Hex(content)) << "every try sends the whole file";
    }
    EXPECT_EQ(CountLines("Retry directly upload: 1/6", before1 + 1), before1 + 1);
    EXPECT_EQ(CountLines("Retry directly upload: 2/6", before2 + 1), before2 + 1);

    // Six failures: six tries, then the give-up line with the upload URL.
    ASSERT_TRUE(Server()->Reset());
    const size_t maxBefore =
        velmtest::SyslogGrep("Retry times reach max times, https://content.dropboxapi.com, err:").size();
    rule["times"] = -1;
    ASSERT_TRUE(Server()->Script(rule));
    const int fd2 = SourceFile(content);
    EXPECT_FALSE(Cloud::UploadFile(db.get(), Share("/r2.bin"), fd2, 300000, nullptr, nullptr, nullptr));
    close(fd2);
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_THROTTLED);
    EXPECT_EQ(Requests().size(), 6u);
    EXPECT_EQ(CountLines("Retry times reach max times, https://content.dropboxapi.com, err:", maxBefore + 1),
              maxBefore + 1);

    // From memory: sent once.
    ASSERT_TRUE(Server()->Reset());
    ASSERT_TRUE(Server()->Script(Obj(R"({"path": "/2/files/upload", "status": 503, "body": "busy"})")));
    MemorySource mem;
    mem.fd = -1;
    mem.data = "from memory";
    XferData xfer{&MemorySource::Read, VELMCloud::XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(&mem), nullptr};
    Json::Value params;
    params["server_path"] = "/mem.txt";
    params["total_bytes"] = 11;
    EXPECT_FALSE(db->UploadProcess(&xfer, params));
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_THROTTLED);

    // A size the caller does not have (negative): read to the end first, then one request
    // that announces the length.
    ASSERT_TRUE(Server()->Reset());
    mem.pos = 0;
    params["total_bytes"] = -1;
    ASSERT_TRUE(db->UploadProcess(&xfer, params)) << VJson::toString(db->GetError());
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0]["path"].asString(), "/2/files/upload");
    EXPECT_EQ(Requests()[0]["headers"]["content-length"].asString(), "11");
    EXPECT_EQ(GetItem("tok-a", "/mem.txt")["content_b64"].asString(), velmtest::Base64Encode("from memory"));

    // Of unknown size and above one request: a session whose chunks are read first, each
    // append and the finish with their lengths.
    ASSERT_TRUE(Server()->Reset());
    MemorySource big;
    big.fd = -1;
    big.data = RandomBytes(33554437, 21);
    XferData bigXfer{&MemorySource::Read, VELMCloud::XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(&big), nullptr};
    Json::Value bigParams;
    bigParams["server_path"] = "/big-unknown.bin";
    bigParams["total_bytes"] = -1;
    ASSERT_TRUE(db->UploadProcess(&bigXfer, bigParams)) << VJson::toString(db->GetError());
    EXPECT_EQ(GetItem("tok-a", "/big-unknown.bin", false)["sha256"].asString(), Sha256Hex(big.data));
    const Json::Value bigReqs = Requests();
    const auto appends = RequestsTo(bigReqs, "/2/files/upload_session/append_v2");
    ASSERT_EQ(appends.size(), 2u);
    EXPECT_EQ(appends[0]["headers"]["content-length"].asString(), "33554432");
    EXPECT_EQ(appends[1]["headers"]["content-length"].asString(), "5");
    EXPECT_EQ(Arg(appends[1])["cursor"]["offset"].asUInt64(), 33554432u);
    const auto finishes = RequestsTo(bigReqs, "/2/files/upload_session/finish");
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(Arg(finishes[0])["cursor"]["offset"].asUInt64(), 33554437u);

    // Without a server path: 49, nothing sent.
    ASSERT_TRUE(Server()->Reset());
    EXPECT_FALSE(db->DirectUpload(&xfer, Json::Value(Json::objectValue)));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_EQ(Requests().size(), 0u);
}

// A descriptor reader without a seek function: a chunk is resent after positioning the file.
struct FileSource : XferCallbackData {
    static size_t Read(char* out, size_t size, size_t count, void* user) {
        auto* f = static_cast<XferCallbackData*>(user);
        size_t n = size * count;
        if (f->limited) {
            n = std::min<size_t>(n, f->chunkLeft);
        }
        const ssize_t r = read(f->fd, out, n);
        if (r < 0) {
            return CURL_READFUNC_ABORT;
        }
        if (f->limited) {
            f->chunkLeft -= static_cast<uint32_t>(r);
        }
        return static_cast<size_t>(r);
    }
};

TEST_F(DropboxTransfers, AFailedChunkIsResentAloneFromItsStart) {
    const std::string content = RandomBytes(5000, 3);
    // One chunk through a session (a direct call: only sizes above 32 MiB choose it), read by
    // the transfer engine's own callbacks (with their seek function) or by a plain reader.
    for (bool engine : {true, false}) {
        SCOPED_TRACE(engine ? "engine record" : "plain reader");
        ASSERT_TRUE(Server()->Reset());
        const size_t before1 = velmtest::SyslogGrep("Retry chunk upload: 1/6").size();
        const size_t before2 = velmtest::SyslogGrep("Retry chunk upload: 2/6").size();
        ASSERT_TRUE(Server()->Script(
            Obj(R"({"path": "/2/files/upload_session/append_v2", "status": 503, "body": "later", "times": 2})")));
        const int fd = SourceFile(content);
        std::unique_ptr<VELMCloud::XferContext> ctx(VELMCloud::NewXferContext(nullptr, nullptr, nullptr));
        FileSource plain;
        XferData xfer;
        if (engine) {
            ctx->fd = fd;
            ctx->fileStart = 0;
            ctx->total = ctx->remaining = content.size();
            xfer = XferData{&VELMCloud::FileReadCallback, VELMCloud::XFER_MODE_UPLOAD,
                            static_cast<XferCallbackData*>(ctx.get()), &VELMCloud::FileSeekCallback};
        } else {
            plain.fd = fd;
            xfer = XferData{&FileSource::Read, VELMCloud::XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(&plain),
                            nullptr};
        }
        Json::Value params;
        params["server_path"] = "/chunked.bin";
        params["total_bytes"] = 5000;
        auto db = Client("tok-a");
        ASSERT_TRUE(db->ChunkedUpload(&xfer, params)) << VJson::toString(db->GetError());
        close(fd);
        EXPECT_EQ(GetItem("tok-a", "/chunked.bin", false)["sha256"].asString(), Sha256Hex(content));
        Json::Value reqs = Requests();
        auto appends = RequestsTo(reqs, "/2/files/upload_session/append_v2");
        ASSERT_EQ(appends.size(), 3u);
        for (const auto& a : appends) {
            EXPECT_EQ(Arg(a)["cursor"]["offset"].asUInt64(), 0u);
            EXPECT_EQ(a["body_sha256"].asString(), Sha256Hex(content)) << "the chunk is sent again from its start";
        }
        auto finish = RequestsTo(reqs, "/2/files/upload_session/finish");
        ASSERT_EQ(finish.size(), 1u);
        EXPECT_EQ(Arg(finish[0])["cursor"]["offset"].asUInt64(), 5000u);
        EXPECT_EQ(CountLines("Retry chunk upload: 1/6", before1 + 1), before1 + 1);
        EXPECT_EQ(CountLines("Retry chunk upload: 2/6", before2 + 1), before2 + 1);
    }

    auto db = Client("tok-a");
    FileSource src;
    XferData xfer{&FileSource::Read, VELMCloud::XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(&src), nullptr};
    Json::Value params;
    params["server_path"] = "/chunked2.bin";
    params["total_bytes"] = 5000;

    // A refusal that is not retried ends the upload: no finish.
    ASSERT_TRUE(Server()->Reset());
    ASSERT_TRUE(Server()->Script(Obj(R"({"path": "/2/files/upload_session/append_v2", "status": 400, "body": "no"})")));
    const int fd2 = SourceFile(content);
    src.fd = fd2;
    EXPECT_FALSE(db->ChunkedUpload(&xfer, params));
    close(fd2);
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_BAD_REQUEST);
    Json::Value reqs = Requests();
    EXPECT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(RequestsTo(reqs, "/2/files/upload_session/finish").empty());
    EXPECT_FALSE(GetItem("tok-a", "/chunked2.bin")["found"].asBool());

    // A session start without "session_id": false, the record untouched.
    ASSERT_TRUE(Server()->Reset());
    ASSERT_TRUE(Server()->Script(Obj(R"({"path": "/2/files/upload_session/start", "json": {"id": "x"}})")));
    db->SetError(VELMVFS::VFS_ERR_BUSY, "earlier");
    std::string sid = "none";
    EXPECT_FALSE(db->StartChunkUploadSession(sid));
    EXPECT_EQ(sid, "none");
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_BUSY);
}

TEST_F(DropboxTransfers, DownloadsWholeOrRanged) {
    const std::string content = RandomBytes(100000, 11);
    PutFile("tok-a", "/d/file.bin", content);
    auto db = Client("tok-a");

    const int fd = TargetFile();
    ASSERT_TRUE(Cloud::DownloadFile(db.get(), Share("/d/file.bin"), fd, 100000, nullptr, nullptr, nullptr));
    EXPECT_EQ(Sha256Hex(ReadAll(fd)), Sha256Hex(content));
    close(fd);
    Json::Value reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"].asString(), "POST");
    EXPECT_EQ(reqs[0]["host"].asString(), "content.dropboxapi.com");
    EXPECT_EQ(reqs[0]["path"].asString(), "/2/files/download");
    EXPECT_EQ(Arg(reqs[0]), Obj(R"({"path": "/d/file.bin"})"));
    EXPECT_FALSE(reqs[0]["headers"].isMember("range"));
    EXPECT_FALSE(reqs[0]["headers"].isMember("expect"));
    EXPECT_FALSE(reqs[0]["headers"].isMember("content-type"));

    // Into memory by share path ("url"): bytes 100 to 149.
    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/d/file.bin", content);
    char buf[64] = {0};
    long long got = -1;
    ASSERT_TRUE(
        Cloud::DownloadFileToBuffer(db.get(), Share("/d/file.bin"), buf, 100, 50, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(got, 50);
    EXPECT_EQ(std::string(buf, 50), content.substr(100, 50));
    EXPECT_EQ(Requests()[0]["headers"]["range"].asString(), "bytes=100-149");

    // len 0: no range, whatever from holds; a range past the end: 416 in the record.
    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/d/small", "tiny");
    MemorySink sink;
    XferData xfer{&MemorySink::Write, VELMCloud::XFER_MODE_DOWNLOAD, static_cast<XferCallbackData*>(&sink), nullptr};
    Json::Value params;
    params["server_path"] = "/d/small";
    params["from_bytes"] = 2;
    params["len"] = 0;
    ASSERT_TRUE(db->DownloadProcess(&xfer, params));
    EXPECT_EQ(sink.data, "ny") << "len 0: the rest of the file from from_bytes";
    EXPECT_EQ(Requests()[0]["headers"]["range"].asString(), "bytes=2-");
    params["from_bytes"] = 0;
    sink.data.clear();
    ASSERT_TRUE(db->DownloadProcess(&xfer, params));
    EXPECT_EQ(sink.data, "tiny");
    EXPECT_FALSE(Requests()[1]["headers"].isMember("range"));
    params["from_bytes"] = 2;
    params["from_bytes"] = 10;
    params["len"] = 5;
    sink.data.clear();
    EXPECT_FALSE(db->DownloadProcess(&xfer, params));
    EXPECT_EQ(db->GetError()["response_code"].asInt(), 416);
    EXPECT_EQ(sink.data, "");
    EXPECT_EQ(Requests()[2]["headers"]["range"].asString(), "bytes=10-14");
}

TEST_F(DropboxTransfers, DownloadRefusalsRetriesAndResumption) {
    auto db = Client("tok-a");
    char buf[16];
    long long got = -1;

    // A missing item: the refusal arrives without its body, 53, no retry; the object's next
    // requests still read refusal bodies (Delete of a missing path succeeds).
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(db.get(), Share("/nope"), buf, 0, 10, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_REQUEST_REJECTED);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_TRUE(db->Delete("/nope"));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);

    // 401: 25.
    auto revoked = Client("revoked-2");
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(revoked.get(), Share("/x"), buf, 0, 10, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(revoked->GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);

    // Retryable refusals before any byte: retried.
    ASSERT_TRUE(Server()->Reset());
    const size_t before = velmtest::SyslogGrep("Retry Download: 2/6").size();
    PutFile("tok-a", "/f", "0123456789");
    ASSERT_TRUE(Server()->Script(Obj(R"({"path": "/2/files/download", "status": 503, "body": "x", "times": 2})")));
    ASSERT_TRUE(Cloud::DownloadFileToBuffer(db.get(), Share("/f"), buf, 0, 10, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(Requests().size(), 3u);
    EXPECT_EQ(CountLines("Retry Download: 2/6", before + 1), before + 1);

    // Cut off after its first bytes: not retried here.
    ASSERT_TRUE(Server()->Reset());
    ASSERT_TRUE(Server()->Script(Obj(R"({"path": "/2/files/download", "body": "0123456789", "cut_after": 4})")));
    got = -1;
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(db.get(), Share("/f"), buf, 0, 10, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(Requests().size(), 1u);

    // A file download cut after 2 MiB resumes through the transfer engine from there.
    ASSERT_TRUE(Server()->Reset());
    const std::string big = RandomBytes(3 * 1048576, 5);
    PutFile("tok-a", "/big.bin", big);
    const std::string bodyFile = velmtest::ScratchDir() + "/dropbox-big.bin";
    ASSERT_TRUE(velmtest::WriteFile(bodyFile, big));
    Json::Value cut;
    cut["path"] = "/2/files/download";
    cut["body_file"] = bodyFile;
    cut["cut_after"] = 2 * 1048576;
    ASSERT_TRUE(Server()->Script(cut));
    const int fd = TargetFile();
    ASSERT_TRUE(Cloud::DownloadFile(db.get(), Share("/big.bin"), fd, static_cast<long long>(big.size()), nullptr,
                                    nullptr, nullptr));
    EXPECT_EQ(Sha256Hex(ReadAll(fd)), Sha256Hex(big));
    close(fd);
    Json::Value reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["headers"]["range"].asString(), "bytes=2097152-3145727");
}

// A cancel that comes while a retry loop waits is what the transfer reports, and it stops the
// object's later transfers, whatever the failure before the wait was.
TEST_F(DropboxTransfers, ACancelDuringARetryWaitIsTheResult) {
    // A wait of one second: the engine's own wait after the failed request ends without a
    // second look, so the cancel is first seen when the client's loop waits.
    ASSERT_TRUE(Server()->Script(
        Obj(R"({"path": "/2/files/upload", "status": 503, "body": "busy", "headers": {"Retry-After": "1"}})")));
    auto db = Client("tok-a");
    velmtest::ArmCancelInWait();
    const int fd = SourceFile("abc");
    const bool ok = Cloud::UploadFile(db.get(), Share("/u"), fd, 3, nullptr, &velmtest::CancelledSinceASleep, nullptr);
    velmtest::DisarmCancelInWait();
    close(fd);
    EXPECT_FALSE(ok);
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_CANCELLED) << VJson::toString(db->GetError());
    EXPECT_EQ(Requests().size(), 1u) << "nothing is sent after the cancel";

    // The record stops the next transfer before its first request.
    PutFile("tok-a", "/f", "abc");
    char buf[4];
    long long got = 0;
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(db.get(), Share("/f"), buf, 0, 3, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(DropboxTransfers, ACancelInTheRecordStopsLaterTransfers) {
    auto db = Client("tok-a");
    PutFile("tok-a", "/f", "abc");
    db->SetError(VELMVFS::VFS_ERR_CANCELLED, "");
    const int fd = SourceFile("abc");
    EXPECT_FALSE(Cloud::UploadFile(db.get(), Share("/u"), fd, 3, nullptr, nullptr, nullptr));
    char buf[4];
    long long got = 0;
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(db.get(), Share("/f"), buf, 0, 3, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(Requests().size(), 0u);

    // A session opens, then nothing more.
    lseek(fd, 0, SEEK_SET);
    MemorySource mem;
    mem.data = "abc";
    XferData xfer{&MemorySource::Read, VELMCloud::XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(&mem), nullptr};
    Json::Value params;
    params["server_path"] = "/u";
    params["total_bytes"] = 3;
    EXPECT_FALSE(db->ChunkedUpload(&xfer, params));
    Json::Value reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"].asString(), "/2/files/upload_session/start");
    close(fd);
}

}  // namespace
