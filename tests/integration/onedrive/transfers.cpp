// OneDrive uploads (one PUT, or an upload session in chunks) and downloads (whole files,
// byte ranges) through the transfer engine against the Graph fake, byte for byte, with the
// service's faults: failed chunks, a shorter accepted chunk, refused tokens, cut downloads.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "tests/integration/onedrive/common.h"

namespace {

using namespace odtest;
using VELMCloud::Cloud;
using VELMCloud::OneDrive;

class OneDriveTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        VELMVFS::Utils::SetSleepScaleForTest(0);
        ASSERT_TRUE(graph.Start());
        ASSERT_TRUE(WriteDefaultClientTable());
        ASSERT_TRUE(fuse.Start());
    }
    // A source file with the given bytes, open for reading at offset 0.
    int Source(const std::string& data) {
        const std::string path = velmtest::MakeFixtureDir("od-src") + "/src.bin";
        if (!velmtest::WriteFile(path, data)) return -1;
        return open(path.c_str(), O_RDONLY);
    }
    bool Upload(OneDrive& od, const std::string& path, const std::string& data) {
        const int fd = Source(data);
        const bool ok = Cloud::UploadFile(&od, std::string(kServerID) + path, fd, static_cast<long long>(data.size()),
                                          nullptr, nullptr, nullptr);
        close(fd);
        return ok;
    }
    // The upload addresses' paths (their last component is the session's credential) never
    // reach the log.
    void ExpectSessionKeysNotLogged() {
        std::vector<std::string> keys;
        for (const Json::Value& r : graph.Requests("/upload/"))
            keys.push_back(r["path"].asString().substr(r["path"].asString().rfind('/') + 1));
        ASSERT_FALSE(keys.empty());
        for (const std::string& line : velmtest::SyslogLines()) {
            for (const std::string& key : keys)
                EXPECT_EQ(line.find(key), std::string::npos) << line;
        }
    }
    std::vector<std::string> ChunkRanges() {
        std::vector<std::string> out;
        for (const Json::Value& r : graph.Requests("/upload/", "PUT"))
            out.push_back(r["headers"]["content-range"].asString());
        return out;
    }
    Graph graph;
    FuseFolder fuse;
};

TEST_F(OneDriveTransfers, UploadsArriveByteForByte) {
    struct Case {
        size_t size;
        const char* method;
        std::vector<std::string> ranges;
    } cases[] = {
        {5, "direct", {}},
        {4194304, "direct", {}},
        {4194305, "chunked", {"bytes 0-4194304/4194305"}},
        {9830401, "chunked", {"bytes 0-9830399/9830401", "bytes 9830400-9830400/9830401"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        graph.Forget();
        OneDrive od(velmtest::kUser1.uid, Profile());
        Json::Value params(Json::objectValue);
        params["total_bytes"] = static_cast<Json::Int64>(c.size);
        ASSERT_TRUE(od.GetMetaDataByURI(std::string(kServerID) + "/up/f.bin", params, "Upload"));
        EXPECT_EQ(params["upload_method"].asString(), c.method);
        EXPECT_EQ(params["server_path"].asString(), "/up/f.bin");

        const std::string data = Bytes(c.size, static_cast<unsigned>(c.size));
        ASSERT_TRUE(Upload(od, "/up/f.bin", data)) << VJson::toString(od.GetError());
        EXPECT_EQ(graph.Get("/up/f.bin")["sha256"].asString(), Sha256(data));
        EXPECT_EQ(ChunkRanges(), c.ranges);
        if (c.ranges.empty()) {
            const auto puts = graph.Requests("/v1.0/me/drive/root:", "PUT");
            ASSERT_EQ(puts.size(), 1u);
            // The path address as the service documents it, the length the service requires.
            EXPECT_EQ(puts[0]["target"].asString(), "/v1.0/me/drive/root:/up/f.bin:/content");
            EXPECT_EQ(puts[0]["headers"]["authorization"].asString(), "Bearer at-1");
            EXPECT_EQ(puts[0]["headers"]["content-length"].asString(), std::to_string(c.size));
            EXPECT_FALSE(puts[0]["chunked"].asBool());
        } else {
            const auto sessions = graph.Requests("/v1.0/me/drive/root:/up/f.bin:/createUploadSession", "POST");
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(sessions[0]["target"].asString(), "/v1.0/me/drive/root:/up/f.bin:/createUploadSession");
            EXPECT_EQ(J(velmtest::ScriptedHttpServer::Body(sessions[0]))["item"]["@microsoft.graph.conflictBehavior"]
                          .asString(),
                      "replace");
            EXPECT_EQ(sessions[0]["headers"]["content-type"].asString(), "application/json");
            for (const Json::Value& r : graph.Requests("/upload/", "PUT")) {
                EXPECT_FALSE(r["headers"].isMember("authorization"));
                EXPECT_FALSE(r["chunked"].asBool());
                EXPECT_FALSE(r["headers"].isMember("expect"));
            }
        }
    }
    ExpectSessionKeysNotLogged();
}

// Opening an upload session is a metadata request like the others: a throttled or
// unavailable answer is waited on and asked again, not the end of the upload.
TEST_F(OneDriveTransfers, ThrottledUploadSessionIsAskedAgain) {
    const std::string data = Bytes(4194305, 9);
    for (const int status : {429, 503}) {
        SCOPED_TRACE(status);
        graph.Forget();
        ASSERT_TRUE(
            graph.srv.Script(J(R"({"method": "POST", "path": "/v1.0/me/drive/root:/up/s.bin:/createUploadSession",
                                          "status": )" +
                               std::to_string(status) + R"(, "headers": {"Retry-After": "2"},
                                          "json": {"error": {"code": "activityLimitReached", "message": "slow down"}}})")));
        OneDrive od(velmtest::kUser1.uid, Profile());
        ASSERT_TRUE(Upload(od, "/up/s.bin", data)) << VJson::toString(od.GetError());
        EXPECT_EQ(graph.Get("/up/s.bin")["sha256"].asString(), Sha256(data));
        EXPECT_EQ(graph.Requests("/v1.0/me/drive/root:/up/s.bin:/createUploadSession", "POST").size(), 2u);
    }
}

TEST_F(OneDriveTransfers, FailedChunkIsResentAndShortAcceptFollowed) {
    const std::string data = Bytes(2 * 9830400 + 77, 3);
    {
        // The middle chunk fails twice with a server error: the same range is sent again.
        graph.Control(R"({"op": "set", "chunk_faults": {"skip": 1, "count": 2, "status": 500}})");
        OneDrive od(velmtest::kUser1.uid, Profile());
        ASSERT_TRUE(Upload(od, "/big.bin", data)) << VJson::toString(od.GetError());
        EXPECT_EQ(graph.Get("/big.bin")["sha256"].asString(), Sha256(data));
        EXPECT_EQ(ChunkRanges(),
                  (std::vector<std::string>{"bytes 0-9830399/19660877", "bytes 9830400-19660799/19660877",
                                            "bytes 9830400-19660799/19660877", "bytes 9830400-19660799/19660877",
                                            "bytes 19660800-19660876/19660877"}));
        EXPECT_TRUE(velmtest::WaitForSyslog("Retry chunk upload: 2/6", 2000));
        // The failed chunks' retry lines name the upload host only.
        EXPECT_TRUE(velmtest::WaitForSyslog("url: https://graph.microsoft.com", 2000));
        ExpectSessionKeysNotLogged();
    }
    {
        // The service keeps only 1000 bytes of the first chunk: the next starts there.
        graph.Forget();
        graph.Control(R"({"op": "set", "accept_short": 1000})");
        const std::string small = Bytes(9830401, 4);
        OneDrive od(velmtest::kUser1.uid, Profile());
        ASSERT_TRUE(Upload(od, "/short.bin", small)) << VJson::toString(od.GetError());
        EXPECT_EQ(graph.Get("/short.bin")["sha256"].asString(), Sha256(small));
        EXPECT_EQ(ChunkRanges(), (std::vector<std::string>{"bytes 0-9830399/9830401", "bytes 1000-9830400/9830401"}));
    }
    {
        // A chunk that keeps failing ends the upload after six tries.
        graph.Forget();
        graph.Control(R"({"op": "set", "chunk_faults": {"skip": 0, "count": 100, "status": 503}})");
        OneDrive od(velmtest::kUser1.uid, Profile());
        EXPECT_FALSE(Upload(od, "/never.bin", Bytes(4194305)));
        EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_SERVER_ERROR);
        EXPECT_EQ(ChunkRanges().size(), 6u);
        EXPECT_TRUE(graph.Get("/never.bin")["missing"].asBool());
    }
}

TEST_F(OneDriveTransfers, LostChunkAnswerResumesWhereTheSessionStands) {
    // The service stores a chunk and the answer is lost (the connection drops): the client asks
    // the session where it stands and goes on from there, never resending what it holds.
    const std::string data = Bytes(2 * 9830400 + 5, 11);
    const struct {
        int skip;
        std::vector<std::string> ranges;
    } cases[] = {
        {0, {"bytes 0-9830399/19660805", "bytes 9830400-19660799/19660805", "bytes 19660800-19660804/19660805"}},
        {1, {"bytes 0-9830399/19660805", "bytes 9830400-19660799/19660805", "bytes 19660800-19660804/19660805"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        graph.Forget();
        Json::Value set = J(R"({"op": "set", "chunk_faults": {"count": 1, "status": "drop"}})");
        set["chunk_faults"]["skip"] = c.skip;
        graph.Control(set);
        OneDrive od(velmtest::kUser1.uid, Profile());
        const std::string path = "/lost" + std::to_string(c.skip) + ".bin";
        ASSERT_TRUE(Upload(od, path, data)) << VJson::toString(od.GetError());
        EXPECT_EQ(graph.Get(path)["sha256"].asString(), Sha256(data));
        // libcurl itself may send the cut request once more on a fresh connection (the service
        // refuses it with 416); the upload then goes on from where the session stands.
        std::vector<std::string> ranges = ChunkRanges();
        ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_LE(ChunkRanges().size(), c.ranges.size() + 1);
        const auto status = graph.Requests("/upload/", "GET");
        ASSERT_EQ(status.size(), 1u);
        EXPECT_FALSE(status[0]["headers"].isMember("authorization"));
        ExpectSessionKeysNotLogged();
    }
}

TEST_F(OneDriveTransfers, LostAnswerOfTheLastChunkIsASuccessWhenTheFileArrived) {
    // The session takes the last chunk, makes the file and ends; its answer is lost. The file
    // at the path changed and has the full size: the upload is done. Also over an existing
    // file of the same size, which the upload replaced.
    const std::string data = Bytes(9830400 + 7, 15);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        const std::string path = existing ? "/last-over.bin" : "/last.bin";
        if (existing) graph.AddFile(path, Bytes(data.size(), 16));
        graph.Forget();
        graph.Control(R"({"op": "set", "chunk_faults": {"skip": 1, "count": 1, "status": "drop"}})");
        OneDrive od(velmtest::kUser1.uid, Profile());
        ASSERT_TRUE(Upload(od, path, data)) << VJson::toString(od.GetError());
        EXPECT_EQ(graph.Get(path)["sha256"].asString(), Sha256(data));
        EXPECT_EQ(od.GetErrorCode(), 0);
    }
    // A file of the full size that the upload did not change is no proof: the upload fails.
    const std::string other = Bytes(data.size(), 17);
    graph.AddFile("/kept.bin", other);
    graph.Control(R"({"op": "set", "chunk_faults": {"skip": 1, "count": 100, "status": 503}})");
    OneDrive od(velmtest::kUser1.uid, Profile());
    EXPECT_FALSE(Upload(od, "/kept.bin", data));
    EXPECT_EQ(graph.Get("/kept.bin")["sha256"].asString(), Sha256(other));
    graph.Control(R"({"op": "set", "chunk_faults": null})");
}

// A source without a descriptor: its bytes come once, through the read callback only.
struct StreamSource : VELMCloud::XferCallbackData {
    std::string data;
    size_t pos = 0;
    static size_t Read(char* out, size_t size, size_t count, void* user) {
        auto* s = static_cast<StreamSource*>(user);
        size_t n = std::min(size * count, s->data.size() - s->pos);
        if (s->limited) n = std::min<size_t>(n, s->chunkLeft);
        memcpy(out, s->data.data() + s->pos, n);
        s->pos += n;
        if (s->limited) s->chunkLeft -= static_cast<uint32_t>(n);
        return n;
    }
};

TEST_F(OneDriveTransfers, SourceThatCannotGoBackIsRefusedWhenAskedForEarlierBytes) {
    // The session keeps only 1000 bytes of the first chunk. A source that cannot go back must
    // not send its later bytes under a Content-Range that starts at byte 1000.
    graph.Control(R"({"op": "set", "accept_short": 1000})");
    OneDrive od(velmtest::kUser1.uid, Profile());
    StreamSource src;
    src.data = Bytes(9830401, 12);
    VELMCloud::XferData xfer{&StreamSource::Read, VELMCloud::XFER_MODE_UPLOAD, &src, nullptr};
    Json::Value params(Json::objectValue);
    params["total_bytes"] = static_cast<Json::Int64>(src.data.size());
    ASSERT_TRUE(od.GetMetaDataByURI(std::string(kServerID) + "/stream.bin", params, "Upload"));
    EXPECT_FALSE(od.UploadProcess(&xfer, params));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_BAD_RANGE);
    EXPECT_EQ(ChunkRanges(), (std::vector<std::string>{"bytes 0-9830399/9830401"}));
    EXPECT_TRUE(graph.Get("/stream.bin")["missing"].asBool());
    EXPECT_TRUE(velmtest::WaitForSyslog("which the source cannot give again", 2000));

    // A session that keeps none of the bytes it accepts is not fed for ever.
    graph.Forget();
    graph.Control(R"({"op": "set", "accept_short": 0, "keep_short": true})");
    OneDrive stuck(velmtest::kUser1.uid, Profile());
    EXPECT_FALSE(Upload(stuck, "/stuck.bin", Bytes(4194305, 14)));
    EXPECT_EQ(stuck.GetErrorCode(), VELMVFS::VFS_ERR_BAD_RANGE);
    EXPECT_EQ(ChunkRanges().size(), 7u);
    EXPECT_TRUE(velmtest::WaitForSyslog("Upload session does not take byte 0", 2000));
    graph.Control(R"({"op": "set", "accept_short": null, "keep_short": false})");

    // A direct upload of unknown size is refused before anything is sent: the service needs
    // the length.
    graph.Forget();
    Json::Value unknown(Json::objectValue);
    unknown["total_bytes"] = -1;
    ASSERT_TRUE(od.GetMetaDataByURI(std::string(kServerID) + "/stream.bin", unknown, "Upload"));
    EXPECT_FALSE(od.UploadProcess(&xfer, unknown));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_UNSUPPORTED_REQUEST);
    EXPECT_TRUE(graph.Requests().empty());
}

TEST_F(OneDriveTransfers, DirectUploadRenewsARefusedToken) {
    graph.Control(R"({"op": "set", "tokens": []})");
    OneDrive od(velmtest::kUser1.uid, Profile());
    const std::string data = Bytes(300000, 9);
    ASSERT_TRUE(Upload(od, "/docs/t.bin", data)) << VJson::toString(od.GetError());
    const auto puts = graph.Requests("/v1.0/me/drive/root:", "PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0]["headers"]["authorization"].asString(), "Bearer at-1");
    EXPECT_EQ(puts[1]["headers"]["authorization"].asString(), "Bearer at-2");
    EXPECT_EQ(puts[1]["body_sha256"].asString(), Sha256(data));
    EXPECT_EQ(graph.Get("/docs/t.bin")["sha256"].asString(), Sha256(data));
}

TEST_F(OneDriveTransfers, PreparationByActionAndAccount) {
    const std::string id = graph.AddFile("/docs/a.txt", "abc");
    ASSERT_TRUE(fuse.SetIDs({{"/docs/", "D1"}, {"/docs/a.txt", id}}));
    OneDrive od(velmtest::kUser1.uid, Profile());
    const std::string share = std::string(kServerID) + "/docs/a.txt";
    const struct {
        const char* action;
        bool ok;
        const char* url;
    } cases[] = {
        {"Download", true, "/me/drive/items/"},
        {"DOWNLOAD", true, "/me/drive/items/"},
        {"Downloads", true, "/me/drive/items/"},
        {"Upload", true, "/me/drive/root:/docs/a.txt:/content"},
        {"up", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        Json::Value params(Json::objectValue);
        params["total_bytes"] = 3;
        EXPECT_EQ(od.GetMetaDataByURI(share, params, c.action), c.ok) << c.action;
        if (!c.ok) continue;
        EXPECT_NE(params["url"].asString().find(std::string("https://graph.microsoft.com/v1.0") + c.url),
                  std::string::npos)
            << c.action << " " << params["url"].asString();
    }
    Json::Value down(Json::objectValue);
    ASSERT_TRUE(od.GetMetaDataByURI(share, down, "Download"));
    EXPECT_EQ(down["url"].asString(), "https://graph.microsoft.com/v1.0/me/drive/items/" + id + "/content");
    EXPECT_EQ(down["req_method"].asString(), "");

    // Without the account's ID nothing is prepared for an upload.
    OneDrive noAccount(velmtest::kUser1.uid, Profile("", "{}"));
    Json::Value params(Json::objectValue);
    EXPECT_FALSE(noAccount.GetMetaDataByURI(share, params, "Upload"));
    EXPECT_EQ(noAccount.GetErrorCode(), 0);

    // An unknown upload method sends nothing.
    const size_t before = graph.Requests().size();
    VELMCloud::XferCallbackData rec;
    VELMCloud::XferData xfer{nullptr, VELMCloud::XFER_MODE_UPLOAD, &rec, nullptr};
    for (const char* method : {"", "resumable"}) {
        Json::Value p(Json::objectValue);
        p["upload_method"] = method;
        EXPECT_FALSE(od.UploadProcess(&xfer, p)) << method;
    }
    EXPECT_EQ(graph.Requests().size(), before);
}

TEST_F(OneDriveTransfers, DownloadsWholeAndByRange) {
    const std::string data = Bytes(3 * 1048576 + 11, 5);
    const std::string id = graph.AddFile("/docs/big.bin", data);
    ASSERT_TRUE(fuse.SetIDs({{"/docs/", "D1"}, {"/docs/big.bin", id}}));
    OneDrive od(velmtest::kUser1.uid, Profile());

    // The whole file through the engine (the item ID from the FUSE folder).
    const std::string target = velmtest::MakeFixtureDir("od-dst") + "/out.bin";
    int fd = open(target.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Cloud::DownloadFile(&od, std::string(kServerID) + "/docs/big.bin", fd,
                                    static_cast<long long>(data.size()), nullptr, nullptr, nullptr))
        << VJson::toString(od.GetError());
    close(fd);
    EXPECT_EQ(Sha256(velmtest::ReadFile(target)), Sha256(data));
    const std::string url = "https://graph.microsoft.com/v1.0/me/drive/items/" + id + "/content";
    auto gets = graph.Requests("/v1.0/me/drive/items/" + id + "/content");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_FALSE(gets[0]["headers"].isMember("range"));

    // A byte range into a buffer: the service is asked for from .. from + len - 1.
    graph.Forget();
    std::vector<char> buffer(100);
    long long got = -1;
    ASSERT_TRUE(Cloud::DownloadFileToBuffer(&od, url, buffer.data(), 1000, 100, &got, nullptr, nullptr, nullptr))
        << VJson::toString(od.GetError());
    EXPECT_EQ(got, 100);
    EXPECT_EQ(std::string(buffer.data(), 100), data.substr(1000, 100));
    gets = graph.Requests("/v1.0/me/drive/items/");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["headers"]["range"].asString(), "bytes=1000-1099");

    // A server error before any byte is retried; a cut after some bytes is not.
    graph.Forget();
    ASSERT_TRUE(graph.srv.Script(J(R"({"method": "GET", "path_prefix": "/v1.0/me/drive/items/", "status": 503,
                                       "json": {"error": {"code": "serviceNotAvailable"}}})")));
    ASSERT_TRUE(Cloud::DownloadFileToBuffer(&od, url, buffer.data(), 0, 100, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::string(buffer.data(), 100), data.substr(0, 100));
    EXPECT_EQ(graph.Requests("/v1.0/me/drive/items/").size(), 2u);

    graph.Forget();
    Json::Value cut = J(R"({"method": "GET", "path_prefix": "/v1.0/me/drive/items/", "status": 206, "cut_after": 10})");
    cut["body_b64"] = Base64(data.substr(0, 100));
    ASSERT_TRUE(graph.srv.Script(cut));
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(&od, url, buffer.data(), 0, 100, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(graph.Requests("/v1.0/me/drive/items/").size(), 1u);

    // Past the end: 416 gives 46 and the status in the record.
    graph.Forget();
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(&od, url, buffer.data(), static_cast<long long>(data.size()) + 5, 100,
                                             &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_BAD_RANGE);
    EXPECT_EQ(od.GetError()["response_code"].asInt(), 416);

    // No address: 26, nothing sent.
    graph.Forget();
    Json::Value none(Json::objectValue);
    VELMCloud::XferCallbackData rec;
    VELMCloud::XferData xfer{nullptr, VELMCloud::XFER_MODE_DOWNLOAD, &rec, nullptr};
    EXPECT_FALSE(od.DownloadProcess(&xfer, none));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
    EXPECT_TRUE(graph.Requests().empty());
}

// A download target that keeps what arrives.
struct Sink : VELMCloud::XferCallbackData {
    std::string got;
    static size_t Write(char* data, size_t size, size_t count, void* user) {
        auto* s = static_cast<Sink*>(user);
        s->noData = false;
        s->got.append(data, size * count);
        return size * count;
    }
};

TEST_F(OneDriveTransfers, RedirectedDownloadsKeepTheRangeAndNeverTheToken) {
    const std::string data = Bytes(50000, 13);
    const std::string id = graph.AddFile("/docs/r.bin", data);
    OneDrive od(velmtest::kUser1.uid, Profile());
    const std::string url = "https://graph.microsoft.com/v1.0/me/drive/items/" + id + "/content";
    // from and len as the engine gives them: len 0 is the rest of the file from from.
    const struct {
        long long from, len;
        const char* range;
        size_t first, count;
    } cases[] = {
        {0, 0, "", 0, 50000},
        {1000, 0, "bytes=1000-", 1000, 49000},
        {49999, 0, "bytes=49999-", 49999, 1},
        {10, 20, "bytes=10-29", 10, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        graph.Forget();
        Sink sink;
        VELMCloud::XferData xfer{&Sink::Write, VELMCloud::XFER_MODE_DOWNLOAD, &sink, nullptr};
        Json::Value params(Json::objectValue);
        params["url"] = url;
        params["from_bytes"] = static_cast<Json::Int64>(c.from);
        params["len"] = static_cast<Json::Int64>(c.len);
        ASSERT_TRUE(od.DownloadProcess(&xfer, params)) << VJson::toString(od.GetError());
        EXPECT_TRUE(sink.got == data.substr(c.first, c.count)) << sink.got.size();
        const auto asks = graph.Requests("/v1.0/me/drive/items/" + id + "/content");
        const auto fetched = graph.Requests("/download/");
        ASSERT_EQ(asks.size(), 1u);
        ASSERT_EQ(fetched.size(), 1u);
        EXPECT_EQ(asks[0]["headers"]["authorization"].asString(), "Bearer at-1");
        EXPECT_EQ(fetched[0]["host"].asString(), "my.microsoftpersonalcontent.com");
        EXPECT_FALSE(fetched[0]["headers"].isMember("authorization"));
        EXPECT_EQ(fetched[0]["headers"]["range"].asString(), c.range);
    }

    // A range whose body ends early without a length to hold it to is a failure.
    graph.Control(R"({"op": "set", "short_download": 100})");
    Sink sink;
    VELMCloud::XferData xfer{&Sink::Write, VELMCloud::XFER_MODE_DOWNLOAD, &sink, nullptr};
    Json::Value params(Json::objectValue);
    params["url"] = url;
    params["from_bytes"] = 1000;
    params["len"] = 0;
    EXPECT_FALSE(od.DownloadProcess(&xfer, params));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_RECEIVE_FAILED);
    EXPECT_EQ(sink.got.size(), 100u);
}

TEST_F(OneDriveTransfers, FileSizeByPath) {
    graph.AddFile("/docs/s.bin", Bytes(12345));
    OneDrive od(velmtest::kUser1.uid, Profile());
    long long size = 0;
    ASSERT_TRUE(od.GetFileSize(std::string(kServerID) + "/docs/s.bin", &size)) << VJson::toString(od.GetError());
    EXPECT_EQ(size, 12345);
    EXPECT_FALSE(od.GetFileSize(std::string(kServerID) + "/docs/none.bin", &size));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    // The share path of the connection itself asks nothing.
    graph.Forget();
    EXPECT_FALSE(od.GetFileSize(kServerID, &size));
    EXPECT_TRUE(graph.Requests().empty());
    // After a size query the item operations still read the service's error body (47).
    EXPECT_FALSE(od.CreateFolder("", "docs", Json::Value()));
    EXPECT_EQ(od.GetErrorCode(), VELMVFS::VFS_ERR_EXISTS);
}

}  // namespace
