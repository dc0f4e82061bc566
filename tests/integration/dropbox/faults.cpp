// The Dropbox client against the Dropbox fake when things go wrong: short-lived tokens renewed
// through the token endpoint, answers lost after the service acted (move, copy, upload,
// finish, append), rate limits with their wait, listing cursors that repeat, download bodies
// that end early or are not the range asked for, and names that cannot go into a header.
#include <fcntl.h>
#include <sys/stat.h>

#include "cloud/cloud_transfer.h"
#include "fixtures/client_secret.h"
#include "integration/dropbox/dropbox_fake.h"
#include "vfs/paths.h"

using namespace dbtest;
using VELMCloud::Cloud;
using VELMCloud::Dropbox;
using VELMCloud::XferCallbackData;
using VELMCloud::XferData;

namespace {

constexpr const char* kAppKey = "dbx-app-key";
constexpr const char* kAppSecret = "dbx-app-secret-Zq81";

std::string Share(const std::string& serverPath) {
    return std::string(kServerID) + serverPath;
}

int SourceFile(const std::string& content) {
    static int n = 0;
    const std::string path = velmtest::ScratchDir() + "/dbf-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    EXPECT_TRUE(velmtest::WriteFile(path, content));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

// An upload from the descriptor fd of size bytes, as the transfer engine makes it.
struct FileUpload {
    std::unique_ptr<VELMCloud::XferContext> ctx;
    XferData xfer;
    FileUpload(int fd, size_t size) : ctx(VELMCloud::NewXferContext(nullptr, nullptr, nullptr)) {
        ctx->fd = fd;
        ctx->fileStart = 0;
        ctx->total = ctx->remaining = size;
        xfer = XferData{&VELMCloud::FileReadCallback, VELMCloud::XFER_MODE_UPLOAD,
                        static_cast<XferCallbackData*>(ctx.get()), &VELMCloud::FileSeekCallback};
    }
};

std::vector<Json::Value> RequestsTo(const std::string& path) {
    std::vector<Json::Value> out;
    for (const auto& r : Requests()) {
        if (r["path"].asString() == path) {
            out.push_back(r);
        }
    }
    return out;
}

void Op(const std::string& json) {
    ASSERT_TRUE(Control(Obj(json))["ok"].asBool()) << json;
}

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

class DropboxFaults : public FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        // The application's key and enciphered secret, as a deployment supplies them.
        Json::Value s(Json::objectValue);
        s["dropbox"][kAppKey] = velmtest::Encipher(kAppSecret, 0x12, 4711, 815);
        ASSERT_EQ(velmtest::Sh(std::string("mkdir -p ") + VELMVFS::Paths::kEtcDir), 0);
        unlink(VELMVFS::Paths::kCloudClientsConf);
        ASSERT_TRUE(velmtest::WriteFile(VELMVFS::Paths::kCloudClientsConf, VJson::toString(s), 0644));
        ASSERT_EQ(chown(VELMVFS::Paths::kCloudClientsConf, 0, 0), 0);
        Op(std::string(R"({"op": "app", "client_id": ")") + kAppKey + R"(", "client_secret": ")" + kAppSecret +
           R"("})");
        Op(R"({"op": "grant", "token": "tok-a", "refresh_token": "rt-a", "expires_in": 14400})");
    }

    // A client of the account tok-a with a short-lived token that expires in expireIn seconds.
    static std::unique_ptr<Dropbox> ShortLived(const std::string& access, long expireIn,
                                               const std::string& refresh = "rt-a") {
        Json::Value profile;
        profile["access_token"] = access;
        profile["refresh_token"] = refresh;
        profile["expire_time"] = std::to_string(time(nullptr) + expireIn);
        profile["server_id"] = kServerID;
        profile["client_id"] = kAppKey;
        return std::unique_ptr<Dropbox>(new Dropbox(4242, profile));
    }
};

TEST_F(DropboxFaults, ShortLivedTokensAreRenewedAtTheTokenEndpoint) {
    // Stale before the request: renewed first, and the request carries the new token.
    auto db = ShortLived("sl.old", -3600);
    Json::Value account;
    ASSERT_TRUE(db->GetAccountInfo(Json::Value(), account)) << VJson::toString(db->GetError());
    EXPECT_EQ(account["email"].asString(), "tok-a@example.test");
    auto grants = RequestsTo("/oauth2/token");
    ASSERT_EQ(grants.size(), 1u);
    const Json::Value& g = grants[0];
    EXPECT_EQ(g["method"].asString(), "POST");
    EXPECT_EQ(g["host"].asString(), "api.dropboxapi.com");
    EXPECT_EQ(g["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");
    EXPECT_FALSE(g["headers"].isMember("authorization")) << "the old token is not sent to the token endpoint";
    const std::string form = g["body"].asString();
    const std::vector<std::string> fields = {"grant_type=refresh_token", "refresh_token=rt-a",
                                             std::string("client_id=") + kAppKey,
                                             std::string("client_secret=") + kAppSecret};
    for (const std::string& field : fields) {
        EXPECT_NE(form.find(field), std::string::npos) << field;
    }
    const std::string renewed = db->GetTokenInfo().accessToken;
    EXPECT_NE(renewed, "sl.old");
    EXPECT_EQ(RequestsTo("/2/users/get_current_account")[0]["headers"]["authorization"].asString(),
              "Bearer " + renewed);
    EXPECT_EQ(db->GetTokenInfo().refreshToken, "rt-a") << "the answer brings no new refresh token";
    const long long expiry = strtoll(db->GetTokenInfo().expireTime.c_str(), nullptr, 10);
    EXPECT_GE(expiry, static_cast<long long>(time(nullptr)) + 14400 - 60);
    EXPECT_TRUE(velmtest::SyslogGrep(kAppSecret).empty());

    // Refused as expired by the service before its time: renewed once, the request sent again.
    ASSERT_TRUE(Server()->Reset());
    SetUp();
    Op(R"({"op": "expire", "token": "sl.early"})");
    auto early = ShortLived("sl.early", 3600);
    PutFile("tok-a", "/f.txt", "abc");
    Json::Value item;
    ASSERT_TRUE(early->GetFileInfo("/f.txt", Json::Value(), item)) << VJson::toString(early->GetError());
    EXPECT_EQ(RequestsTo("/oauth2/token").size(), 1u);
    EXPECT_EQ(RequestsTo("/2/files/get_metadata").size(), 2u);

    // An upload refused as expired: renewed, and the whole body sent again; likewise a session.
    for (long long size : {4096LL, -1LL}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(Server()->Reset());
        SetUp();
        Op(R"({"op": "expire", "token": "sl.up"})");
        auto up = ShortLived("sl.up", 3600);
        const std::string content(4096, 'u');
        const int fd = SourceFile(content);
        FileUpload source(fd, content.size());
        Json::Value params;
        params["server_path"] = "/up.bin";
        params["total_bytes"] = static_cast<Json::Int64>(size);
        EXPECT_TRUE(up->DirectUpload(&source.xfer, params)) << VJson::toString(up->GetError());
        close(fd);
        EXPECT_EQ(RequestsTo("/oauth2/token").size(), 1u);
        const auto uploads = RequestsTo("/2/files/upload");
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_EQ(uploads[1]["body_len"].asInt(), 4096);
        EXPECT_EQ(GetItem("tok-a", "/up.bin", false)["item"]["size"].asInt(), 4096);
        EXPECT_EQ(Paths("tok-a"), std::vector<std::string>{"/up.bin"});
    }
    ASSERT_TRUE(Server()->Reset());
    SetUp();
    Op(R"({"op": "expire", "token": "sl.sess"})");
    auto sess = ShortLived("sl.sess", 3600);
    std::string sid;
    EXPECT_TRUE(sess->StartChunkUploadSession(sid)) << VJson::toString(sess->GetError());
    EXPECT_EQ(RequestsTo("/2/files/upload_session/start").size(), 2u);

    // A refresh token the service no longer knows: 25, asked once, the request is not sent.
    ASSERT_TRUE(Server()->Reset());
    SetUp();
    auto gone = ShortLived("sl.x", -3600, "rt-revoked");
    EXPECT_FALSE(gone->GetAccountInfo(Json::Value(), account));
    EXPECT_EQ(gone->GetErrorCode(), VELMVFS::VFS_ERR_ACCESS_REFUSED);
    EXPECT_EQ(RequestsTo("/oauth2/token").size(), 1u);
    EXPECT_TRUE(RequestsTo("/2/users/get_current_account").empty());

    // A long-lived token (no refresh token) is sent as stored, whatever its expiry says.
    ASSERT_TRUE(Server()->Reset());
    auto longLived = ShortLived("tok-a", -3600, "");
    ASSERT_TRUE(longLived->GetAccountInfo(Json::Value(), account));
    EXPECT_TRUE(RequestsTo("/oauth2/token").empty());
    EXPECT_EQ(Requests()[0]["headers"]["authorization"].asString(), "Bearer tok-a");
}

TEST_F(DropboxFaults, MovesAndCopiesWhoseAnswerGotLostAreNotRepeated) {
    struct Case {
        const char* name;
        const char* endpoint;
        bool folder;
        bool (*op)(Dropbox*);
    } cases[] = {
        {"move", "/2/files/move_v2", false,
         [](Dropbox* d) {
             return d->Move("/src.txt", "/dst.txt");
         }},
        {"rename", "/2/files/move_v2", false,
         [](Dropbox* d) {
             return d->Rename("/src.txt", "dst.txt");
         }},
        {"copy", "/2/files/copy_v2", false,
         [](Dropbox* d) {
             return d->Copy("/src.txt", "/dst.txt");
         }},
        {"folder copy", "/2/files/copy_v2", true,
         [](Dropbox* d) {
             return d->Copy("/src.txt", "/dst.txt");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Server()->Reset());
        if (c.folder) {
            PutFile("tok-a", "/src.txt/inner", "in");
        } else {
            PutFile("tok-a", "/src.txt", "payload");
        }
        // The service carries the request out, then the connection breaks before its answer.
        Op(std::string(R"({"op": "drop_after", "path": ")") + c.endpoint + R"(", "times": 1})");
        auto db = Client("tok-a");
        Json::Value warm;  // the request then goes over a connection that was used before
        ASSERT_TRUE(db->GetFileInfo("/src.txt", Json::Value(), warm));
        EXPECT_TRUE(c.op(db.get())) << VJson::toString(db->GetError());
        EXPECT_EQ(RequestsTo(c.endpoint).size(), 1u) << "not sent again";
        EXPECT_TRUE(RequestsTo("/2/files/delete_v2").empty());
        EXPECT_TRUE(GetItem("tok-a", "/dst.txt", false)["found"].asBool());
        EXPECT_EQ(GetItem("tok-a", "/src.txt", false)["found"].asBool(), std::string(c.endpoint) == "/2/files/copy_v2");
    }

    // A new folder: made once, reported as made.
    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/src.txt", "payload");
    Op(R"({"op": "drop_after", "path": "/2/files/create_folder_v2", "times": 1})");
    {
        auto db = Client("tok-a");
        Json::Value warm;
        ASSERT_TRUE(db->GetFileInfo("/src.txt", Json::Value(), warm));
        EXPECT_TRUE(db->CreateFolder("/", "made", Json::Value())) << VJson::toString(db->GetError());
        EXPECT_EQ(RequestsTo("/2/files/create_folder_v2").size(), 1u);
        EXPECT_EQ(GetItem("tok-a", "/made", false)["item"][".tag"].asString(), "folder");
    }

    // Cut before the service acted (nothing moved): sent again, once.
    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/src.txt", "payload");
    ASSERT_TRUE(Server()->Script(R"({"path": "/2/files/move_v2", "drop": true})"));
    auto db = Client("tok-a");
    EXPECT_TRUE(db->Move("/src.txt", "/dst.txt"));
    EXPECT_EQ(RequestsTo("/2/files/move_v2").size(), 2u);
}

TEST_F(DropboxFaults, UploadsWhoseAnswerGotLostStoreOneFile) {
    // A direct upload (sent with "autorename"): the service stored it, the answer got lost.
    Op(R"({"op": "drop_after", "path": "/2/files/upload", "times": 1})");
    const int fd = SourceFile("first bytes");
    auto db = Client("tok-a");
    Cloud::UploadFile(db.get(), Share("/up/a.txt"), fd, 11, nullptr, nullptr, nullptr);
    close(fd);
    EXPECT_EQ(Paths("tok-a"), (std::vector<std::string>{"/up", "/up/a.txt"})) << "never a second file";
    EXPECT_EQ(RequestsTo("/2/files/upload").size(), 1u);

    // A session's finish: the file is there with the size of the upload, so it is done.
    ASSERT_TRUE(Server()->Reset());
    Op(R"({"op": "drop_after", "path": "/2/files/upload_session/finish", "times": 1})");
    const std::string content(5000, 'q');
    const int fd2 = SourceFile(content);
    VELMCloud::XferContext* ctx = VELMCloud::NewXferContext(nullptr, nullptr, nullptr);
    std::unique_ptr<VELMCloud::XferContext> own(ctx);
    ctx->fd = fd2;
    ctx->fileStart = 0;
    ctx->total = ctx->remaining = content.size();
    XferData xfer{&VELMCloud::FileReadCallback, VELMCloud::XFER_MODE_UPLOAD, static_cast<XferCallbackData*>(ctx),
                  &VELMCloud::FileSeekCallback};
    Json::Value params;
    params["server_path"] = "/up/b.bin";
    params["total_bytes"] = 5000;
    EXPECT_TRUE(db->ChunkedUpload(&xfer, params)) << VJson::toString(db->GetError());
    EXPECT_EQ(RequestsTo("/2/files/upload_session/finish").size(), 1u);
    EXPECT_EQ(GetItem("tok-a", "/up/b.bin", false)["item"]["size"].asInt(), 5000);

    // An append whose answer got lost: the service names the offset it holds, and the
    // upload goes on from there instead of sending the chunk again.
    ASSERT_TRUE(Server()->Reset());
    Op(R"({"op": "drop_after", "path": "/2/files/upload_session/append_v2", "times": 1})");
    lseek(fd2, 0, SEEK_SET);
    std::unique_ptr<VELMCloud::XferContext> ctx2(VELMCloud::NewXferContext(nullptr, nullptr, nullptr));
    ctx2->fd = fd2;
    ctx2->fileStart = 0;
    ctx2->total = ctx2->remaining = content.size();
    xfer.userdata = static_cast<XferCallbackData*>(ctx2.get());
    params["server_path"] = "/up/c.bin";
    EXPECT_TRUE(db->ChunkedUpload(&xfer, params)) << VJson::toString(db->GetError());
    close(fd2);
    const Json::Value sessions = Control(Obj(R"({"op": "sessions"})"))["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    const Json::Value& s = sessions[sessions.getMemberNames()[0]];
    EXPECT_EQ(s["appends"].size(), 1u) << "the chunk was stored once";
    EXPECT_EQ(s["length"].asInt(), 5000);
    EXPECT_EQ(RequestsTo("/2/files/upload_session/append_v2").size(), 2u);
    EXPECT_EQ(Arg(RequestsTo("/2/files/upload_session/finish")[0])["cursor"]["offset"].asInt(), 5000);
    EXPECT_EQ(GetItem("tok-a", "/up/c.bin", false)["item"]["size"].asInt(), 5000);
}

TEST_F(DropboxFaults, RateLimitsAreWaitedOnAsTheServiceAsks) {
    PutFile("tok-a", "/f", "abc");
    auto db = Client("tok-a");
    Json::Value out;
    Op(R"({"op": "throttle", "path": "/2/files/get_metadata", "times": 2, "retry_after": 3})");
    ASSERT_TRUE(db->GetFileInfo("/f", Json::Value(), out));
    EXPECT_EQ(RequestsTo("/2/files/get_metadata").size(), 3u);

    struct Case {
        int retryAfter;
        int wait;
    } cases[] = {{42, 42}, {0, 0}, {100000, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retryAfter);
        ASSERT_TRUE(Server()->Reset());
        Op(R"({"op": "throttle", "path": "/2/files/get_metadata", "times": -1, "retry_after": )" +
           std::to_string(c.retryAfter) + "}");
        EXPECT_FALSE(db->GetFileInfo("/f", Json::Value(), out));
        EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_THROTTLED);
        EXPECT_EQ(db->GetRetrySleepTime(), c.wait);
        EXPECT_EQ(RequestsTo("/2/files/get_metadata").size(), 7u);
    }
}

// A session's finish refused because too many writes run in the account (409
// "too_many_write_operations", or the rate limit's 429 with that reason): the finish is asked
// again after the wait and the uploaded session becomes the file; nothing is sent twice.
TEST_F(DropboxFaults, AFinishRefusedForTooManyWritesIsAskedAgain) {
    const std::string content(5000, 'w');
    const struct {
        const char* label;
        const char* op;
    } cases[] = {
        {"409 endpoint error",
         R"({"op": "throttle", "path": "/2/files/upload_session/finish", "times": 2, "form": "endpoint",
             "retry_after": 2})"},
        {"429 too_many_write_operations",
         R"({"op": "throttle", "path": "/2/files/upload_session/finish", "times": 1,
             "reason": "too_many_write_operations", "retry_after": 1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(Server()->Reset());
        Op(c.op);
        auto db = Client("tok-a");
        const int fd = SourceFile(content);
        FileUpload source(fd, content.size());
        Json::Value params;
        params["server_path"] = "/up/w.bin";
        params["total_bytes"] = 5000;
        EXPECT_TRUE(db->ChunkedUpload(&source.xfer, params)) << VJson::toString(db->GetError());
        close(fd);
        EXPECT_EQ(GetItem("tok-a", "/up/w.bin", false)["item"]["size"].asInt(), 5000);
        EXPECT_EQ(RequestsTo("/2/files/upload_session/start").size(), 1u) << "the session is kept";
        EXPECT_GE(RequestsTo("/2/files/upload_session/finish").size(), 2u);
    }
}

TEST_F(DropboxFaults, RefusalsAreLoggedByTheirSummaryAlone) {
    ASSERT_TRUE(Server()->Script(R"({"path": "/2/files/move_v2", "status": 409, "json": {
        "error_summary": "from_lookup/not_found/..", "user_message": {"text": "private-name-4711"},
        "error": {".tag": "from_lookup", "from_lookup": {".tag": "not_found"}}}})"));
    ASSERT_TRUE(Server()->Script(R"({"path": "/2/files/delete_v2", "status": 400,
        "body": "Error in call to API function: private-name-4712"})"));
    auto db = Client("tok-a");
    EXPECT_FALSE(db->Move("/a", "/b"));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
    EXPECT_FALSE(db->Delete("/c"));
    EXPECT_GE(CountLines("from_lookup/not_found/..", 1), 1u);
    EXPECT_TRUE(velmtest::SyslogGrep("private-name-47").empty());
}

TEST_F(DropboxFaults, AListingWhoseCursorRepeatsEnds) {
    ASSERT_TRUE(Server()->Script(Obj(R"([
        {"path": "/2/files/list_folder", "json": {"entries": [{"name": "p1"}], "has_more": true, "cursor": "c1"}},
        {"path": "/2/files/list_folder/continue", "times": 5,
         "json": {"entries": [{"name": "again"}], "has_more": true, "cursor": "c1"}}
    ])")));
    auto db = Client("tok-a");
    Json::Value items;
    EXPECT_FALSE(db->ListFolder("/f", Json::Value(), items));
    EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_REMOTE_ERROR);
    EXPECT_EQ(RequestsTo("/2/files/list_folder/continue").size(), 1u);
}

TEST_F(DropboxFaults, DownloadBodiesMustBeWhatTheAnswerPromised) {
    auto db = Client("tok-a");
    MemorySink sink;
    XferData xfer{&MemorySink::Write, VELMCloud::XFER_MODE_DOWNLOAD, static_cast<XferCallbackData*>(&sink), nullptr};
    struct Case {
        const char* rule;
        long long from;
        long long len;
    } cases[] = {
        // The metadata says 10 bytes, the body brings 5.
        {R"({"path": "/2/files/download", "body": "01234", "headers": {"Dropbox-API-Result": "{\"size\": 10}"}})", 0,
         0},
        // A range asked for, the whole file sent.
        {R"({"path": "/2/files/download", "body": "0123456789", "headers": {"Dropbox-API-Result": "{\"size\": 10}"}})",
         4, 3},
        // A range whose answer names other bytes.
        {R"({"path": "/2/files/download", "status": 206, "body": "012",
             "headers": {"Content-Range": "bytes 0-2/10"}})",
         4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_TRUE(Server()->Reset());
        ASSERT_TRUE(Server()->Script(c.rule));
        Json::Value params;
        params["server_path"] = "/f";
        params["from_bytes"] = static_cast<Json::Int64>(c.from);
        params["len"] = static_cast<Json::Int64>(c.len);
        sink.data.clear();
        EXPECT_FALSE(db->DownloadProcess(&xfer, params));
        EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_RECEIVE_FAILED);
    }

    // What the fake sends as the service does passes: a range to the end of the file.
    ASSERT_TRUE(Server()->Reset());
    PutFile("tok-a", "/f", "0123456789");
    char buf[16];
    long long got = -1;
    ASSERT_TRUE(
        Cloud::DownloadFileToBuffer(db.get(), Share("/f"), buf, 7, sizeof(buf), &got, nullptr, nullptr, nullptr))
        << VJson::toString(db->GetError());
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "789");
}

TEST_F(DropboxFaults, NamesThatAreNotUTF8AreRefusedBeforeSending) {
    auto db = Client("tok-a");
    for (const char* name : {"/bad\xC3(.txt", "/lone\xFF", "/cut\xE2\x82"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Server()->Reset());
        const int fd = SourceFile("x");
        EXPECT_FALSE(Cloud::UploadFile(db.get(), Share(name), fd, 1, nullptr, nullptr, nullptr));
        close(fd);
        EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_INVALID_NAME);
        EXPECT_EQ(Requests().size(), 0u);
    }
    // DEL is ASCII but no header character: escaped, and the name arrives as given.
    ASSERT_TRUE(Server()->Reset());
    const int fd = SourceFile("d");
    ASSERT_TRUE(Cloud::UploadFile(db.get(), Share("/del\x7F.txt"), fd, 1, nullptr, nullptr, nullptr));
    close(fd);
    EXPECT_EQ(Paths("tok-a"), std::vector<std::string>{"/del\x7F.txt"});
    EXPECT_NE(Requests()[0]["headers"]["dropbox-api-arg"].asString().find("\\u007f"), std::string::npos);
}

}  // namespace

// A refusal's summary is the service's own text: the log shows its start, escaped, and never
// what follows (here a secret past the first few hundred bytes).
TEST_F(DropboxFaults, LoggedSummariesAreCutAndEscaped) {
    const struct {
        const char* label;
        const char* path;
        const char* tag;
        bool move;
    } cases[] = {
        {"move refused", "/2/files/move_v2", "from_lookup", true},
        {"metadata refused", "/2/files/get_metadata", "path", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(Server()->Reset());
        const std::string secret = "dbxlogsecret" + std::to_string(++n) + "Hq3Zr8Kp";
        velmtest::RegisterSecret(secret);
        const std::string head = std::string(c.tag) + "/not_found/\x1b[2J\r\nforged" + std::to_string(n);
        Json::Value rule(Json::objectValue);
        rule["path"] = c.path;
        rule["status"] = 409;
        rule["json"]["error_summary"] = head + std::string(400, '.') + secret;
        rule["json"]["error"][".tag"] = c.tag;
        rule["json"]["error"][c.tag][".tag"] = "not_found";
        ASSERT_TRUE(Server()->Script(rule));
        auto db = Client("tok-a");
        Json::Value out;
        EXPECT_FALSE(c.move ? db->Move("/a", "/b") : db->GetFileInfo("/a", Json::Value(), out));
        EXPECT_EQ(db->GetErrorCode(), VELMVFS::VFS_ERR_NOT_FOUND);
        const std::string shown = std::string(c.tag) + "/not_found/\\x1b[2J\\x0d\\x0aforged" + std::to_string(n);
        EXPECT_GE(CountLines("Dropbox Error: " + shown, 1), 1u);
        for (const std::string& line : velmtest::SyslogLines()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        }
    }
}
