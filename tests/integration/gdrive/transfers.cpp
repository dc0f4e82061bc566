// Google Drive uploads (multipart and resumable, through the transfer engine), downloads
// into memory (ranges, pseudo-URLs, retries), and the token refresh with the deployment's
// enciphered client secret.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "fixtures/cancel_in_wait.h"
#include "cloud/utils_internal.h"
#include "integration/gdrive/common.h"
#include "vfs/sleep.h"

using namespace gdtest;
using VELMCloud::Cloud;
using VELMCloud::GDrive;

namespace {

// Uploads content to the share path through the transfer engine from a scratch file.
bool UploadBytes(GDrive& drive, const std::string& path, const std::string& content, long long size) {
    const std::string file = velmtest::ScratchDir() + "/upload.bin";
    EXPECT_TRUE(velmtest::WriteFile(file, content));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool ok = Cloud::UploadFile(&drive, std::string(kServerId) + path, fd, size, nullptr, nullptr, nullptr);
    close(fd);
    return ok;
}

// The single item whose title is title.
Json::Value ItemTitled(const Json::Value& items, const std::string& title) {
    for (const std::string& id : items.getMemberNames()) {
        if (items[id]["title"].asString() == title) return items[id];
    }
    return Json::Value();
}

}  // namespace

TEST_F(DriveTest, MultipartUploadIsByteExact) {
    // Binary content with CR LF, NUL and boundary-like text inside.
    std::string content = RandomBytes(1 << 20, 7);
    content.replace(1000, 40, "\r\n--------------------------boundary\r\n\0", 40);
    // The title is stored exactly as it stands, quotes and backslashes included.
    ASSERT_TRUE(UploadBytes(*drive_, "/Report \"Q\" a\\b.DOCX", content, static_cast<long long>(content.size())));
    const Json::Value item = ItemTitled(Items(), "Report \"Q\" a\\b.DOCX");
    ASSERT_TRUE(item.isObject());
    EXPECT_EQ(item["sha256"].asString(), Sha256Hex(content));
    EXPECT_EQ(item["mimeType"].asString(), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(item["parents"][0]["id"].asString(), "root");
    const Json::Value ups = RequestsTo("/upload/drive/v2/files");
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0]["method"].asString(), "POST");
    EXPECT_EQ(ups[0]["query"]["uploadType"].asString(), "multipart");
    EXPECT_FALSE(ups[0]["headers"].isMember("expect"));
    EXPECT_EQ(ups[0]["headers"]["content-type"].asString().rfind("multipart/related; boundary=", 0), 0u);

    // Exactly 32 MiB still goes in one multipart request.
    Mark();
    const std::string big = RandomBytes(33554432, 8);
    ASSERT_TRUE(UploadBytes(*drive_, "/big.bin", big, static_cast<long long>(big.size())));
    EXPECT_EQ(ItemTitled(Items(), "big.bin")["sha256"].asString(), Sha256Hex(big));
    ASSERT_EQ(RequestsTo("/upload/").size(), 1u);
    EXPECT_EQ(RequestsTo("/upload/")[0]["query"]["uploadType"].asString(), "multipart");
}

TEST_F(DriveTest, MultipartUploadRetriesAndRefreshes) {
    ASSERT_TRUE(WriteClientTable([] {
        Json::Value g(Json::objectValue);
        g[kClientId] = Encipher("secret-1", 0x21, 4242, 777);
        return g;
    }()));
    Control(std::string(R"({"client": {"id": ")") + kClientId + R"("}})");
    const std::string content = RandomBytes(300000, 9);

    // A server error is resent from the start of the file.
    ASSERT_TRUE(server_->Script(R"([{"path": "/upload/drive/v2/files", "status": 503, "times": 2}])"));
    ASSERT_TRUE(UploadBytes(*drive_, "/retry.bin", content, static_cast<long long>(content.size())));
    EXPECT_EQ(ItemTitled(Items(), "retry.bin")["sha256"].asString(), Sha256Hex(content));
    EXPECT_EQ(RequestsTo("/upload/").size(), 3u);
    EXPECT_TRUE(velmtest::WaitForSyslog("Retry directly upload: 2/6", 5000));

    // A refused token: one refresh (at the look-up of the folder that comes first), and the
    // upload carries the new token.
    Mark();
    Control(R"({"tokens": ["tok-2"]})");
    ASSERT_TRUE(UploadBytes(*drive_, "/auth.bin", content, static_cast<long long>(content.size())));
    EXPECT_EQ(ItemTitled(Items(), "auth.bin")["sha256"].asString(), Sha256Hex(content));
    const Json::Value ups = RequestsTo("/upload/");
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0]["headers"]["authorization"].asString(), "Bearer tok-new-1");
    EXPECT_EQ(drive_->GetTokenInfo().accessToken, "tok-new-1");
    EXPECT_EQ(Control("{}")["issued"].asInt(), 1);

    // A bad request is not resent.
    Mark();
    ASSERT_TRUE(server_->Script(R"([{"path": "/upload/drive/v2/files", "status": 400, "json": {"error": "x"}}])"));
    EXPECT_FALSE(UploadBytes(*drive_, "/bad.bin", content, static_cast<long long>(content.size())));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_BAD_REQUEST);
    EXPECT_EQ(RequestsTo("/upload/").size(), 1u);
}

TEST_F(DriveTest, ResumableUploadContinuesFromConfirmedByte) {
    const std::string content = RandomBytes(33554433, 10);  // one byte over the multipart limit
    const unsigned keep = 5 * 1024 * 1024;
    Json::Value control(Json::objectValue);
    control["session_fail_after"] = keep;
    Control(control);
    ASSERT_TRUE(UploadBytes(*drive_, "/huge.bin", content, static_cast<long long>(content.size())));
    EXPECT_EQ(ItemTitled(Items(), "huge.bin")["sha256"].asString(), Sha256Hex(content));

    const Json::Value ups = RequestsTo("/upload/");
    // Session start, status, data (fails), status, data.
    ASSERT_EQ(ups.size(), 5u);
    EXPECT_EQ(ups[0]["method"].asString(), "POST");
    EXPECT_EQ(ups[0]["query"]["uploadType"].asString(), "resumable");
    Json::Value meta;
    ASSERT_TRUE(VJson::fromString(meta, ups[0]["body"].asString()));
    EXPECT_EQ(meta["title"].asString(), "huge.bin");
    EXPECT_EQ(meta["parents"][0]["id"].asString(), "root");
    // Each status query names the total; each data request the bytes it carries within it.
    const std::string total = std::to_string(content.size());
    EXPECT_EQ(ups[1]["headers"]["content-range"].asString(), "bytes */" + total);
    EXPECT_EQ(ups[1]["headers"]["content-length"].asString(), "0");
    EXPECT_EQ(ups[2]["headers"]["content-length"].asString(), total);
    EXPECT_EQ(ups[2]["headers"]["content-range"].asString(),
              "bytes 0-" + std::to_string(content.size() - 1) + "/" + total);
    EXPECT_EQ(ups[3]["headers"]["content-range"].asString(), "bytes */" + total);
    EXPECT_EQ(ups[4]["headers"]["content-length"].asString(), std::to_string(content.size() - keep));
    EXPECT_EQ(ups[4]["headers"]["content-range"].asString(),
              "bytes " + std::to_string(keep) + "-" + std::to_string(content.size() - 1) + "/" + total);
    EXPECT_TRUE(velmtest::WaitForSyslog("Retry upload: 1/6", 5000));
    // The session URL carries its capability: the client never logs it.
    for (const std::string& line : velmtest::SyslogGrep(" gdrive:")) {
        EXPECT_EQ(line.find("upload_id="), std::string::npos) << line;
    }

    // A session start that the server answers without Location.
    Mark();
    ASSERT_TRUE(server_->Script(R"([{"path": "/upload/drive/v2/files", "status": 200, "body": ""}])"));
    EXPECT_FALSE(UploadBytes(*drive_, "/huge2.bin", content, static_cast<long long>(content.size())));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
    EXPECT_TRUE(velmtest::WaitForSyslog("Has no location field in header response", 5000));
}

// A status answer whose Range the checked reader refuses says nothing about what the session
// holds: the status is asked again and the offset never moves on such an answer (an unchecked
// read of "bytes=0-garbage" resumed at byte 1 and byte 0 was never sent).
TEST_F(DriveTest, ResumableUploadIgnoresAnUnreadableRange) {
    const std::string content = RandomBytes(33554433, 14);
    const std::string total = std::to_string(content.size());
    for (const char* range : {"bytes=0-garbage", "bytes=0-", "bytes=7-100", "0-99", "bytes=0-99999999999999999999"}) {
        SCOPED_TRACE(range);
        Mark();
        Json::Value rule(Json::objectValue);
        rule["method"] = "PUT";
        rule["path_prefix"] = "/upload/drive/v2/files";
        rule["status"] = 308;
        rule["headers"]["Range"] = range;
        rule["body"] = "";
        Json::Value rules(Json::arrayValue);
        rules.append(rule);
        ASSERT_TRUE(server_->Script(VJson::toString(rules)));
        const std::string name = std::string("range-") + std::to_string(static_cast<int>(strlen(range))) + ".bin";
        ASSERT_TRUE(UploadBytes(*drive_, "/" + name, content, static_cast<long long>(content.size())))
            << VJson::toString(drive_->GetError());
        EXPECT_EQ(ItemTitled(Items(), name)["sha256"].asString(), Sha256Hex(content));
        const Json::Value ups = RequestsTo("/upload/");
        // Session start, status (unreadable), status, data from byte 0.
        ASSERT_EQ(ups.size(), 4u);
        EXPECT_EQ(ups[2]["headers"]["content-range"].asString(), "bytes */" + total);
        EXPECT_EQ(ups[3]["headers"]["content-range"].asString(),
                  "bytes 0-" + std::to_string(content.size() - 1) + "/" + total);
    }
}

// A cancel while the status is asked again after an unreadable Range ends the upload as a
// cancel: no further status question, and the record says so.
TEST_F(DriveTest, ACancelWhileTheStatusIsAskedAgainIsTheResult) {
    const std::string content = RandomBytes(33554433, 15);
    Json::Value rule(Json::objectValue);
    rule["method"] = "PUT";
    rule["path_prefix"] = "/upload/drive/v2/files";
    rule["status"] = 308;
    rule["headers"]["Range"] = "bytes=0-garbage";
    rule["body"] = "";
    rule["times"] = -1;
    Json::Value rules(Json::arrayValue);
    rules.append(rule);
    ASSERT_TRUE(server_->Script(VJson::toString(rules)));
    Mark();
    const std::string file = velmtest::ScratchDir() + "/upload.bin";
    ASSERT_TRUE(velmtest::WriteFile(file, content));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    velmtest::ArmCancelInWait();
    const bool ok =
        Cloud::UploadFile(drive_.get(), std::string(kServerId) + "/cancelled.bin", fd,
                          static_cast<long long>(content.size()), nullptr, &velmtest::CancelledSinceASleep, nullptr);
    velmtest::DisarmCancelInWait();
    close(fd);
    EXPECT_FALSE(ok);
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_CANCELLED) << VJson::toString(drive_->GetError());
    // Session start and one status question.
    EXPECT_EQ(RequestsTo("/upload/").size(), 2u);
}

TEST_F(DriveTest, ResumableUploadAfterLostAnswersAndRefusals) {
    const std::string content = RandomBytes(33554433 + 1000, 12);
    const std::string total = std::to_string(content.size());

    // The session completes the file but the answer is lost: the status query then answers
    // 200 and the upload is done, nothing is sent again.
    Control(R"({"session_drop_answer": true})");
    ASSERT_TRUE(UploadBytes(*drive_, "/lost.bin", content, static_cast<long long>(content.size())));
    EXPECT_EQ(ItemTitled(Items(), "lost.bin")["sha256"].asString(), Sha256Hex(content));
    Json::Value ups = RequestsTo("/upload/");
    ASSERT_EQ(ups.size(), 4u);  // session start, status, data (answer lost), status (200)
    EXPECT_EQ(ups[3]["headers"]["content-range"].asString(), "bytes */" + total);
    EXPECT_EQ(Control(R"({})")["sessions"].asInt(), 1);

    // A session that has expired when the upload resumes (404): the file goes again from its
    // first byte through a new session.
    Mark();
    Json::Value expire(Json::objectValue);
    expire["session_fail_after"] = 1 << 20;
    expire["session_expire_on_resume"] = true;
    Control(expire);
    ASSERT_TRUE(UploadBytes(*drive_, "/expired.bin", content, static_cast<long long>(content.size())));
    EXPECT_EQ(ItemTitled(Items(), "expired.bin")["sha256"].asString(), Sha256Hex(content));
    ups = RequestsTo("/upload/");
    ASSERT_EQ(ups.size(), 7u);  // start, status, data (503), status (404), start, status, data
    EXPECT_EQ(ups[4]["method"].asString(), "POST");
    EXPECT_EQ(ups[6]["headers"]["content-range"].asString(),
              "bytes 0-" + std::to_string(content.size() - 1) + "/" + total);
    EXPECT_EQ(Control(R"({})")["sessions"].asInt(), 3);
    EXPECT_TRUE(velmtest::WaitForSyslog("Upload session expired, starting a new one", 5000));

    // Throttling at the session start is asked again after a wait; a refusal of the upload is
    // not: one request, code 28.
    struct Case {
        int status;
        const char* reason;
        bool ok;
        unsigned starts;
    } cases[] = {
        {429, "rateLimitExceeded", true, 3},
        {403, "userRateLimitExceeded", true, 3},
        {403, "insufficientPermissions", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Mark();
        Json::Value control(Json::objectValue);
        control["fail"]["status"] = c.status;
        control["fail"]["reason"] = c.reason;
        control["fail"]["times"] = 2;
        control["fail"]["path_prefix"] = "/upload/drive/v2/files";
        Control(control);
        drive_->SetError(Json::Value(Json::objectValue));
        EXPECT_EQ(UploadBytes(*drive_, "/throttled.bin", content, static_cast<long long>(content.size())), c.ok);
        unsigned starts = 0;
        for (const Json::Value& r : RequestsTo("/upload/")) {
            starts += r["method"].asString() == "POST";
        }
        EXPECT_EQ(starts, c.starts);
        if (!c.ok) {
            EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_FORBIDDEN);
            EXPECT_EQ(RequestsTo("/upload/").size(), 1u);
        }
        Control(R"({"fail": null})");
    }
}

TEST_F(DriveTest, UploadParameters) {
    // A cancelled record stops the multipart way before anything is sent.
    drive_->SetError(VELMVFS::VFS_ERR_CANCELLED, "");
    EXPECT_FALSE(UploadBytes(*drive_, "/c.bin", "abc", 3));
    EXPECT_EQ(RequestsTo("/upload/").size(), 0u);

    struct Case {
        const char* path;
        const char* mime;  // nullptr: none
    } cases[] = {
        {"/notes.txt", nullptr},
        {"/archive.tar.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"/noext", nullptr},
        {"/Slides.PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"/sheet.ods", "application/vnd.oasis.opendocument.spreadsheet"},
    };
    for (const Case& c : cases) {
        Json::Value params(Json::objectValue);
        ASSERT_TRUE(drive_->GetMetaDataByURI(std::string(kServerId) + c.path, params, "Upload")) << c.path;
        EXPECT_EQ(params["method"].asString(), "POST");
        EXPECT_EQ(params["url"].asString(), "https://www.googleapis.com/upload/drive/v2/files");
        EXPECT_EQ(params["parent_id"].asString(), "root");
        EXPECT_EQ(params["title"].asString(), std::string(c.path + 1));
        EXPECT_EQ(params.isMember("mimeType"), c.mime != nullptr) << c.path;
        if (c.mime) {
            EXPECT_EQ(params["mimeType"].asString(), c.mime);
        }
    }
    // Another word: only the common keys; the URL stays the share path.
    Json::Value other(Json::objectValue);
    ASSERT_TRUE(drive_->GetMetaDataByURI(std::string(kServerId) + "/x", other, "Stat"));
    EXPECT_EQ(other["url"].asString(), std::string(kServerId) + "/x");
    EXPECT_EQ(other["id"].asString(), "");
    Json::Value top(Json::objectValue);
    ASSERT_TRUE(drive_->GetMetaDataByURI(kServerId, top, "Stat"));
    EXPECT_EQ(top["id"].asString(), "root");
}

TEST_F(DriveTest, DownloadsIntoMemory) {
    const std::string content = RandomBytes(4096, 11);
    Json::Value add(Json::objectValue);
    add["add"][0]["id"] = "d1";
    add["add"][0]["title"] = "data.bin";
    add["add"][0]["content_b64"] = Base64(content);
    Control(add);
    const std::string url = "https://www.googleapis.com/drive/v2/files/d1?alt=media";

    struct Range {
        long long from, len;
        const char* header;  // nullptr: no Range header
    } ranges[] = {{100, 50, "bytes=100-149"}, {0, 1, "bytes=0-0"}, {4000, 96, "bytes=4000-4095"}};
    for (const Range& r : ranges) {
        Mark();
        std::string buf(static_cast<size_t>(r.len), '\0');
        long long got = -1;
        ASSERT_TRUE(
            Cloud::DownloadFileToBuffer(drive_.get(), url, &buf[0], r.from, r.len, &got, nullptr, nullptr, nullptr));
        EXPECT_EQ(got, r.len);
        EXPECT_EQ(buf, content.substr(static_cast<size_t>(r.from), static_cast<size_t>(r.len)));
        EXPECT_EQ(Requests()[0]["headers"]["range"].asString(), r.header);
    }

    // len 0 sends no range.
    Mark();
    {
        VELMCloud::XferCallbackData record;
        VELMCloud::XferData xfer;
        xfer.callback = [](char* data, size_t size, size_t count, void* user) -> size_t {
            static_cast<VELMCloud::XferCallbackData*>(user)->written += size * count;
            return size * count;
        };
        xfer.userdata = &record;
        Json::Value params(Json::objectValue);
        params["url"] = url;
        ASSERT_TRUE(drive_->DownloadProcess(&xfer, params));
        EXPECT_EQ(record.written, content.size());
        EXPECT_FALSE(Requests()[0]["headers"].isMember("range"));
    }

    // len 0 from an offset is the rest of the file: an open-ended range, exactly those bytes.
    struct Sink : VELMCloud::XferCallbackData {
        std::string data;
    };
    auto collect = [](char* data, size_t size, size_t count, void* user) -> size_t {
        static_cast<Sink*>(user)->data.append(data, size * count);
        static_cast<Sink*>(user)->noData = false;
        return size * count;
    };
    for (long long from : {1000LL, 4095LL}) {
        Mark();
        Sink sink;
        VELMCloud::XferData xfer;
        xfer.callback = collect;
        xfer.userdata = &sink;
        Json::Value params(Json::objectValue);
        params["url"] = url;
        params["from_bytes"] = static_cast<Json::Int64>(from);
        params["len"] = 0;
        ASSERT_TRUE(drive_->DownloadProcess(&xfer, params)) << from;
        EXPECT_EQ(sink.data, content.substr(static_cast<size_t>(from))) << from;
        EXPECT_EQ(Requests()[0]["headers"]["range"].asString(), "bytes=" + std::to_string(from) + "-");
    }

    // A body that ends before the range it announced (no length, connection closed), or a
    // whole file sent for a range from an offset, is no success.
    Mark();
    Control(R"({"short_download": 100})");
    std::string whole(4096, '\0');
    long long count = 0;
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(drive_.get(), url, &whole[0], 0, 4096, &count, nullptr, nullptr, nullptr));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_RECEIVE_FAILED);
    ASSERT_TRUE(server_->Script(R"([{"path": "/drive/v2/files/d1", "status": 200, "body": "whole file"}])"));
    {
        Sink sink;
        VELMCloud::XferData xfer;
        xfer.callback = collect;
        xfer.userdata = &sink;
        Json::Value params(Json::objectValue);
        params["url"] = url;
        params["from_bytes"] = 100;
        params["len"] = 50;
        EXPECT_FALSE(drive_->DownloadProcess(&xfer, params));
        EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_BAD_RANGE);
    }

    // A server error before any byte is retried; a 404 is not.
    Mark();
    Control(R"({"fail_downloads": [503, 2]})");
    std::string buf(50, '\0');
    long long got = 0;
    ASSERT_TRUE(Cloud::DownloadFileToBuffer(drive_.get(), url, &buf[0], 0, 50, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(buf, content.substr(0, 50));
    EXPECT_EQ(Requests().size(), 3u);
    Mark();
    EXPECT_FALSE(Cloud::DownloadFileToBuffer(drive_.get(), "https://www.googleapis.com/drive/v2/files/none?alt=media",
                                             &buf[0], 0, 50, &got, nullptr, nullptr, nullptr));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_EQ(drive_->GetError()["response_code"].asInt(), 404);
    EXPECT_EQ(Requests().size(), 1u);

    // After a download the object classifies error bodies again (fail-on-error is off).
    Mark();
    ASSERT_TRUE(server_->Script(R"([{"path": "/drive/v2/files/d1", "status": 403,
        "json": {"error": {"errors": [{"reason": "quotaExceeded"}]}}}])"));
    Json::Value item;
    EXPECT_FALSE(drive_->GetFileInfo("d1", Json::Value(), item));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_QUOTA_EXCEEDED);

    // A pseudo-URL writes {"url": link} once and asks nothing of the server.
    Mark();
    struct Pseudo {
        const char* url;
        const char* link;
    } pseudo[] = {{"alternateLink://https://drive.example.test/d/1", "https://drive.example.test/d/1"},
                  {"alternateLink://", ""}};
    for (const Pseudo& p : pseudo) {
        std::string out(1024, '\0');
        long long n = 0;
        ASSERT_TRUE(Cloud::DownloadFileToBuffer(drive_.get(), p.url, &out[0], 0, 1024, &n, nullptr, nullptr, nullptr));
        Json::Value v;
        ASSERT_TRUE(VJson::fromString(v, out.substr(0, static_cast<size_t>(n))));
        EXPECT_EQ(v["url"].asString(), p.link);
    }
    EXPECT_EQ(Requests().size(), 0u);

    // An empty URL: 26.
    VELMCloud::XferData none;
    EXPECT_FALSE(drive_->DownloadProcess(&none, Json::Value(Json::objectValue)));
    EXPECT_EQ(drive_->GetErrorCode(), VELMVFS::VFS_ERR_CLIENT_ERROR);
}

TEST_F(DriveTest, TokenRefresh) {
    Json::Value google(Json::objectValue);
    google[kClientId] = Encipher("s3cr3t-value", 0xFF, 1, 2);
    google["other-client"] = Encipher("other", 0, 3, 4);
    ASSERT_TRUE(WriteClientTable(google));
    Json::Value client(Json::objectValue);
    client["client"]["id"] = kClientId;
    client["client"]["secret"] = "s3cr3t-value";
    Control(client);

    // A stale token is renewed before the request, which then carries the new one.
    GDrive stale(velmtest::kUser1.uid, Profile("old", "1"));
    Json::Value account;
    ASSERT_TRUE(stale.GetAccountInfo(Json::Value(), account));
    // Google's documented token endpoint, a form-encoded POST.
    const Json::Value tokens = RequestsTo("/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["host"].asString(), "oauth2.googleapis.com");
    EXPECT_EQ(tokens[0]["method"].asString(), "POST");
    EXPECT_EQ(tokens[0]["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(tokens[0]["answered_by"].asString(), "gdrive");
    EXPECT_EQ(RequestsTo("/o/oauth2/token").size(), 0u);
    const std::string form = tokens[0]["body"].asString();
    for (const char* field : {"grant_type=refresh_token", "refresh_token=refresh-1", "client_secret=s3cr3t-value",
                              "client_id=123456789012-"}) {
        EXPECT_NE(form.find(field), std::string::npos) << field;
    }
    EXPECT_EQ(RequestsTo("/drive/v2/about")[0]["headers"]["authorization"].asString(), "Bearer tok-new-1");
    for (const std::string& line : velmtest::SyslogLines()) {
        EXPECT_EQ(line.find("s3cr3t-value"), std::string::npos) << line;
    }

    // The table is read only when root owns it and nobody else may write it; the identifier
    // must match exactly.
    struct Case {
        mode_t mode;
        const char* clientId;
        const char* log;
    } cases[] = {
        {0666, kClientId, "Failed to find the secret by "},
        {0600, "123456789012-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345.apps.example.test", "Failed to find the secret by"},
        {0600, "", "Failed to find the secret by"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteClientTable(google, c.mode));
        Json::Value profile = Profile("old", "1");
        profile["client_id"] = c.clientId;
        GDrive d(velmtest::kUser1.uid, profile);
        Mark();
        EXPECT_FALSE(d.GetAccountInfo(Json::Value(), account));
        EXPECT_EQ(d.GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);
        EXPECT_EQ(Requests().size(), 0u);
        EXPECT_TRUE(velmtest::WaitForSyslog(c.log, 5000)) << c.log;
    }

    // A damaged secret does not decipher.
    google[kClientId] =
        Encipher("s3cr3t-value", 0x10, 1, 2).substr(0, 20) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    ASSERT_TRUE(WriteClientTable(google));
    std::string secret;
    EXPECT_FALSE(VELMCloud::GetGDriveClientCredentials(kClientId, secret));
    EXPECT_TRUE(velmtest::WaitForSyslog("Failed to decrypt secret key", 5000));
    google[kClientId] = Encipher("s3cr3t-value", 0x10, 1, 2);
    ASSERT_TRUE(WriteClientTable(google));
    EXPECT_TRUE(VELMCloud::GetGDriveClientCredentials(kClientId, secret));
    EXPECT_EQ(secret, "s3cr3t-value");
    EXPECT_FALSE(stale.SetRefreshTokenParam(nullptr));
}

// Error answers and broken answers whose bodies hold secrets, and capability addresses
// (a download URL, an upload session) that fail: the log names the failure by its numbers,
// the service's error code and the host, never the body or the address's path.
TEST_F(DriveTest, LogsHoldNoAnswerSecretsOrCapabilityURLs) {
    enum Kind { kItem, kDownload, kSession };
    const struct {
        const char* label;
        Kind kind;
        int status;
        bool json;           // the body is JSON with the secret in "message"
        bool secretInPath;   // the address itself carries the secret
        const char* logged;  // words of the line that logs the failure
    } cases[] = {
        {"item refused", kItem, 404, true, false, "Failed to process curl https://www.googleapis.com, err:"},
        {"item refused, not JSON", kItem, 403, false, false, "Failed to parse to json"},
        {"item answer not JSON", kItem, 200, false, false, "Failed to parse response to json format"},
        {"download refused", kDownload, 404, true, true, "Failed to process curl https://www.googleapis.com,"},
        {"session refused", kSession, 404, true, true, "Failed to process curl https://www.googleapis.com,"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(server_->Reset());
        const std::string secret = "gdlogsecret" + std::to_string(++n) + "Wm4Ty6Jc";
        velmtest::RegisterSecret(secret);
        const std::string link = "https://www.googleapis.com/drive/v2/files/s1?alt=media&token=" + secret;
        std::string path = "/drive/v2/files/s1";
        if (c.kind == kDownload) path = "/dl/" + secret + "/s1";
        if (c.kind == kSession) path = "/upload/sessions/" + secret;
        Json::Value rule(Json::objectValue);
        rule["path"] = path;
        rule["status"] = c.status;
        rule["times"] = -1;
        if (c.json) {
            rule["json"]["error"]["code"] = c.status;
            rule["json"]["error"]["message"] = "see " + link;
        } else {
            rule["body"] = "<html>{\"downloadUrl\": \"" + link + "\"";
        }
        ASSERT_TRUE(server_->Script(rule));
        const size_t before = velmtest::SyslogGrep(c.logged).size();
        const std::string url = "https://www.googleapis.com" + path;
        if (c.kind == kItem) {
            Json::Value out;
            EXPECT_FALSE(drive_->GetFileInfo("s1", Json::Value(), out));
        } else if (c.kind == kDownload) {
            std::string buf(8, '\0');
            long long got = -1;
            EXPECT_FALSE(
                Cloud::DownloadFileToBuffer(drive_.get(), url, &buf[0], 0, 8, &got, nullptr, nullptr, nullptr));
        } else {
            unsigned long long start = 0;
            bool complete = false;
            EXPECT_FALSE(drive_->GetResumableStartByte(url, &start, 100, &complete));
        }
        for (int i = 0; i < 100 && velmtest::SyslogGrep(c.logged).size() <= before; ++i)
            usleep(50 * 1000);
        EXPECT_GT(velmtest::SyslogGrep(c.logged).size(), before);
        for (const std::string& line : velmtest::SyslogLines()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}
