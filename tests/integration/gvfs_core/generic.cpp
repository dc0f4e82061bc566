// The provider-independent bridge calls against the Dropbox fake over HTTPS, with a live record
// of the test user's connection: rename, move, delete and create folder with their error
// re-mapping and argument checks, the cloud object of a call, and reads of an open-file handle
// through its buffer.
#include <glib.h>

#include <memory>

#include "gvfs/bridge_internal.h"  // ReadRange, the providers' shared read step
#include "integration/gvfs_core/core_fake.h"

using namespace coretest;

namespace {

const std::string kID = ServerID("dropbox");
const char* const kToken = "tok-a";

Json::Value Control(const Json::Value& body) {
    return Server()->ProviderControl("dropbox", body);
}

void PutFile(const std::string& path, const std::string& content) {
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(content.data()), content.size());
    Json::Value b;
    b["op"] = "put";
    b["token"] = kToken;
    b["path"] = path;
    b["content_b64"] = b64;
    g_free(b64);
    ASSERT_TRUE(Control(b)["ok"].asBool());
}

void PutFolder(const std::string& path) {
    Json::Value b;
    b["op"] = "put";
    b["token"] = kToken;
    b["path"] = path;
    b["folder"] = true;
    ASSERT_TRUE(Control(b)["ok"].asBool());
}

std::vector<std::string> Paths() {
    Json::Value b;
    b["op"] = "paths";
    b["token"] = kToken;
    std::vector<std::string> out;
    const Json::Value answer = Control(b);
    for (const auto& p : answer["paths"]) {
        out.push_back(p.asString());
    }
    return out;
}

bool Exists(const std::string& path) {
    for (const std::string& p : Paths()) {
        if (p == path) {
            return true;
        }
    }
    return false;
}

std::string TestBytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

int kContext = 1;  // the backend's context pointer: must be given, is not read

class GenericOps : public FakesTest {
protected:
    void SetUp() override {
        FakesTest::SetUp();
        LiveRecord("dropbox", kToken);
    }
};

TEST_F(GenericOps, OperationsReachTheProviderAndLeaveTheErrorAlone) {
    PutFile("/a.txt", "12345");
    PutFolder("/Docs");
    int err = kUntouched;

    ASSERT_EQ(VELMCloud_Cloud_Rename(kID.c_str(), &kContext, "/a.txt", "b.txt", &err), 1);
    EXPECT_TRUE(Exists("/b.txt"));
    EXPECT_FALSE(Exists("/a.txt"));
    ASSERT_EQ(VELMCloud_Cloud_Move(kID.c_str(), &kContext, "/b.txt", "/Docs/b.txt", &err), 1);
    EXPECT_TRUE(Exists("/Docs/b.txt"));
    ASSERT_EQ(VELMCloud_Cloud_CreateFolder(kID.c_str(), &kContext, "/Docs", "New", &err), 1);
    EXPECT_TRUE(Exists("/Docs/New"));
    ASSERT_EQ(VELMCloud_Cloud_Delete(kID.c_str(), &kContext, "/Docs/New", &err), 1);
    EXPECT_FALSE(Exists("/Docs/New"));
    EXPECT_EQ(err, kUntouched);

    // Each call built its own client from the live record: the stored token went out deciphered.
    const Json::Value reqs = Requests();
    size_t api = 0;
    for (const auto& r : reqs) {
        if (r["host"].asString() == "api.dropboxapi.com") {
            ++api;
            EXPECT_EQ(r["headers"]["authorization"].asString(), std::string("Bearer ") + kToken);
        }
    }
    EXPECT_EQ(api, 4u);
    EXPECT_TRUE(NowhereInLog(kToken));
}

TEST_F(GenericOps, FailuresStoreTheMappedGioCode) {
    const char* tooMany =
        R"({"error_summary": "too_many_files/", "error": {".tag": "%s", "%s": {".tag": "too_many_files"}}})";
    auto rule = [&](const char* path, const char* outer) {
        char body[512];
        snprintf(body, sizeof(body), tooMany, outer, outer);
        Json::Value r;
        r["method"] = "POST";
        r["path"] = path;
        r["status"] = 409;
        r["json"] = Obj(body);
        return r;
    };
    enum Op { RENAME, MOVE, DELETE, MKDIR };
    const struct {
        Op op;
        const char* first;
        const char* second;
        Json::Value rule;  // null: the fake's own answer
        int code;
        const char* log;
    } cases[] = {
        {MOVE, "/f.txt", "/Docs/f.txt", rule("/2/files/move_v2", "to"), G_IO_ERROR_WOULD_RECURSE,
         "Failed to rename /f.txt to /Docs/f.txt, err: "},
        {DELETE, "/Docs", nullptr, rule("/2/files/delete_v2", "path_lookup"), G_IO_ERROR_NOT_EMPTY,
         "Failed to delete /Docs,err: "},
        {RENAME, "/f.txt", "g.txt", rule("/2/files/move_v2", "to"), G_IO_ERROR_TOO_MANY_LINKS,
         "Failed to rename /f.txt to g.txt, err: "},
        {MKDIR, "/", "Docs", Json::Value(), G_IO_ERROR_EXISTS, "Failed to create folder //Docs, err: "},
        {MOVE, "/missing", "/Docs/missing", Json::Value(), G_IO_ERROR_NOT_FOUND,
         "Failed to rename /missing to /Docs/missing, err: "},
        {RENAME, "/f.txt", "Docs", Json::Value(), G_IO_ERROR_EXISTS, "Failed to rename /f.txt to Docs, err: "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.log);
        ASSERT_TRUE(Server()->Reset());
        PutFile("/f.txt", "x");
        PutFolder("/Docs");
        if (!k.rule.isNull()) {
            ASSERT_TRUE(Server()->Script(k.rule));
        }
        int err = kUntouched;
        int ret = -1;
        switch (k.op) {
            case RENAME:
                ret = VELMCloud_Cloud_Rename(kID.c_str(), &kContext, k.first, k.second, &err);
                break;
            case MOVE:
                ret = VELMCloud_Cloud_Move(kID.c_str(), &kContext, k.first, k.second, &err);
                break;
            case DELETE:
                ret = VELMCloud_Cloud_Delete(kID.c_str(), &kContext, k.first, &err);
                break;
            case MKDIR:
                ret = VELMCloud_Cloud_CreateFolder(kID.c_str(), &kContext, k.first, k.second, &err);
                break;
        }
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(err, k.code);
        // One line from the bridge's core with the error record and the stored code.
        bool found = false;
        for (const std::string& l : Lines(k.log)) {
            found =
                found || (l.find("gvfs_utils:") != std::string::npos && l.find("response_code") != std::string::npos &&
                          l.find(", code: " + std::to_string(k.code)) != std::string::npos);
        }
        EXPECT_TRUE(found);
    }
    EXPECT_TRUE(NowhereInLog(kToken));
}

TEST_F(GenericOps, MissingArgumentsOrConnectionBuildNoCloud) {
    const char* id = kID.c_str();
    const struct {
        const char* serverID;
        void* context;
        const char* first;
        const char* second;
    } cases[] = {
        {id, nullptr, "/a", "/b"},
        {id, &kContext, nullptr, "/b"},
        {id, &kContext, "/a", nullptr},
        {nullptr, &kContext, "/a", "/b"},
    };
    for (const auto& k : cases) {
        int err = kUntouched;
        EXPECT_EQ(VELMCloud_Cloud_Rename(k.serverID, k.context, k.first, k.second, &err), 0);
        EXPECT_EQ(VELMCloud_Cloud_Move(k.serverID, k.context, k.first, k.second, &err), 0);
        EXPECT_EQ(VELMCloud_Cloud_CreateFolder(k.serverID, k.context, k.first, k.second, &err), 0);
        EXPECT_EQ(err, kUntouched);
    }
    const struct {
        const char* serverID;
        void* context;
        const char* item;
    } deletes[] = {{id, nullptr, "/a"}, {id, &kContext, nullptr}, {nullptr, &kContext, "/a"}};
    for (const auto& k : deletes) {
        int err = kUntouched;
        EXPECT_EQ(VELMCloud_Cloud_Delete(k.serverID, k.context, k.item, &err), 0);
        EXPECT_EQ(err, kUntouched);
    }
    EXPECT_EQ(Requests().size(), 0u);
    const std::vector<std::string> wrong = Lines("Wrong parameters", 15);
    EXPECT_EQ(wrong.size(), 15u);
    for (const std::string& l : wrong) {
        EXPECT_NE(l.find("gvfs_utils:"), std::string::npos) << l;
    }

    // No live record: the cloud object cannot be built; nothing is sent, the error stays.
    LiveRecord("dropbox", "");
    int err = kUntouched;
    EXPECT_EQ(VELMCloud_Cloud_Delete(id, &kContext, "/a", &err), 0);
    EXPECT_EQ(err, kUntouched);
    EXPECT_FALSE(Lines("Can't get server conf, " + kID).empty());
    EXPECT_FALSE(Lines("Failed to create cloud").empty());
    EXPECT_EQ(CreateCloud(id), nullptr);
    EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(GenericOps, CreateCloudBuildsTheClientOfTheActingUsersLiveRecord) {
    std::unique_ptr<VELMCloud::Cloud> cloud(CreateCloud(kID.c_str()));
    ASSERT_TRUE(cloud != nullptr);
    EXPECT_EQ(cloud->GetCloudType(), VELMCloud::CLOUD_TYPE_DROPBOX);
    EXPECT_EQ(cloud->GetServerID(), kID);
    EXPECT_EQ(cloud->GetUID(), User().uid);
    auto* pub = dynamic_cast<VELMCloud::PublicCloud*>(cloud.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->GetTokenInfo().accessToken, kToken);

    // Another user's store holds nothing for this connection.
    setenv("VELMVFS_UID", std::to_string(velmtest::kUser2.uid).c_str(), 1);
    EXPECT_EQ(CreateCloud(kID.c_str()), nullptr);
}

// Reads the whole file through the handle's buffer the way a backend does: Fill, and on 0 fetch
// the next range into the buffer; a fetch of 0 is the end of the file.
std::string ReadAll(VELMCloud_FileHandle* h, const std::string& url, size_t chunk, int* err, int* fetches) {
    std::string out;
    std::vector<char> piece(chunk);
    char* dst = piece.data();
    for (int guard = 0; guard < 10000; ++guard) {
        const uint64_t n = VELMCloud_FileHandle_Buf_Fill(h, &dst, chunk);
        if (n > 0) {
            out.append(piece.data(), n);
            continue;
        }
        const long long got = VELMCloud::GVFS::ReadRange(h, url, VELMCloud_FileHandle_Buf_Get(h),
                                                         VELMCloud_FileHandle_Buf_GetBufSize(h), err);
        ++*fetches;
        if (got <= 0) {
            break;
        }
        VELMCloud_FileHandle_Buf_Reset(h, got);
    }
    return out;
}

TEST_F(GenericOps, HandleBufferSizeStaysWithinItsAllocation) {
    // A file larger than the buffer: a read that is not capped writes past the allocation
    // (the sanitizer build reports it; every build sees the range asked for).
    constexpr int64_t kAlloc = VELMCLOUD_FILEHANDLE_BUF_SIZE;
    const std::string content = TestBytes(static_cast<size_t>(kAlloc) + 4096);
    PutFile("/huge.bin", content);
    GFileInfo* record = g_file_info_new();
    g_file_info_set_size(record, static_cast<goffset>(content.size()));
    const struct {
        int64_t set;      // the size the backend sets
        int64_t size;     // what the handle keeps
        long long bytes;  // what a read of the set size (as an unsigned count) gets
    } cases[] = {
        {-1, 1, kAlloc}, {0, 1, 0}, {kAlloc + 1, kAlloc, kAlloc}, {INT64_MAX, kAlloc, kAlloc}, {4096, 4096, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_TRUE(Server()->Reset());
        PutFile("/huge.bin", content);
        VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(kID.c_str(), "/huge.bin", record);
        ASSERT_NE(h, nullptr);
        VELMCloud_FileHandle_Buf_SetBufSize(h, c.set);
        EXPECT_EQ(VELMCloud_FileHandle_Buf_GetBufSize(h), c.size);
        int err = kUntouched;
        const long long got = VELMCloud::GVFS::ReadRange(h, kID + "/huge.bin", VELMCloud_FileHandle_Buf_Get(h),
                                                         static_cast<uint64_t>(c.set), &err);
        EXPECT_EQ(got, c.bytes);
        if (got > 0) {
            EXPECT_EQ(memcmp(VELMCloud_FileHandle_Buf_Get(h), content.data(), static_cast<size_t>(got)), 0);
        }
        // A read that starts inside the buffer gets at most the room left behind dst.
        h->readOffset = 0;
        char* inside = VELMCloud_FileHandle_Buf_Get(h) + (kAlloc - 100);
        EXPECT_EQ(VELMCloud::GVFS::ReadRange(h, kID + "/huge.bin", inside, static_cast<uint64_t>(kAlloc), &err), 100);
        for (const auto& r : Requests()) {
            const std::string range = r["headers"]["range"].asString();
            const size_t dash = range.find('-');
            if (dash == std::string::npos) {
                continue;
            }
            const long long from = atoll(range.c_str() + 6);
            const long long to = atoll(range.c_str() + dash + 1);
            EXPECT_LE(to - from + 1, kAlloc) << range;
        }
        VELMCloud_Cloud_Handle_Free(h, nullptr);
    }
    g_object_unref(record);
}

TEST_F(GenericOps, HandleReadsRangesIntoItsBufferUntilTheEnd) {
    const std::string content = TestBytes(40000);
    PutFile("/big.bin", content);
    GFileInfo* record = g_file_info_new();
    g_file_info_set_size(record, 40000);
    VELMCloud_FileHandle* h = VELMCloud_Cloud_Handle_New(kID.c_str(), "/big.bin", record);
    g_object_unref(record);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->cloud, nullptr);
    VELMCloud_FileHandle_Buf_SetBufSize(h, 16384);

    int err = kUntouched;
    int fetches = 0;
    const std::string got = ReadAll(h, kID + "/big.bin", 5000, &err, &fetches);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    EXPECT_EQ(err, kUntouched);  // the end (416) is no error
    EXPECT_EQ(h->readOffset, 40000);
    EXPECT_EQ(fetches, 4);  // 16384 + 16384 + 7232, then the range past the end

    // The ranges asked for, in order.
    std::vector<std::string> ranges;
    for (const auto& r : Requests()) {
        if (r["path"].asString() == "/2/files/download") {
            ranges.push_back(r["headers"]["range"].asString());
        }
    }
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges[0], "bytes=0-16383");
    EXPECT_EQ(ranges[1], "bytes=16384-32767");
    EXPECT_EQ(ranges[2], "bytes=32768-49151");
    EXPECT_EQ(ranges[3], "bytes=40000-56383");

    // A refused token: -1, the GIO code of the refusal, the offset stays.
    LiveRecord("dropbox", "revoked-9");
    VELMCloud_FileHandle* revoked = VELMCloud_Cloud_Handle_New(kID.c_str(), "/big.bin", nullptr);
    ASSERT_NE(revoked, nullptr);
    EXPECT_EQ(VELMCloud::GVFS::ReadRange(revoked, kID + "/big.bin", VELMCloud_FileHandle_Buf_Get(revoked), 100, &err),
              -1);
    EXPECT_EQ(err, G_IO_ERROR_CONNECTION_REFUSED);
    EXPECT_EQ(revoked->readOffset, 0);

    // No connection: the handle is made without a cloud object and every read fails at once.
    LiveRecord("dropbox", "");
    ASSERT_TRUE(Server()->Reset());
    VELMCloud_FileHandle* orphan = VELMCloud_Cloud_Handle_New(kID.c_str(), "/big.bin", nullptr);
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->cloud, nullptr);
    EXPECT_NE(VELMCloud_FileHandle_Buf_Get(orphan), nullptr);
    err = kUntouched;
    EXPECT_EQ(VELMCloud::GVFS::ReadRange(orphan, kID + "/big.bin", VELMCloud_FileHandle_Buf_Get(orphan), 100, &err),
              -1);
    EXPECT_EQ(err, kUntouched);
    EXPECT_EQ(Requests().size(), 0u);

    VELMCloud_Cloud_Handle_Free(h, nullptr);
    VELMCloud_Cloud_Handle_Free(revoked, nullptr);
    VELMCloud_Cloud_Handle_Free(orphan, nullptr);
    EXPECT_TRUE(NowhereInLog(kToken));
}

}  // namespace
