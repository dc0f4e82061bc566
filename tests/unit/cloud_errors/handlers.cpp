// Classification tables of the six service handlers and the libcurl table of the base:
// (libcurl result, status, body, fail-on-error) -> (result, code, platform number, retry, wait).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/harness.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_error_handler.h"

using namespace VELMCloud;
using namespace VELMVFS;

namespace {

constexpr int kPreset = 0x1234;  // platform number standing before a classification
constexpr int kKeep = -1;        // expected platform number: the preset stays

struct Row {
    int curl;
    int status;
    std::string body;
    bool failOnError;
    bool ok;
    __tag_vfs_err_ code;
    int number;
    bool retry;
    unsigned wait;
    int preset = kPreset;
};

std::string Describe(const Row& r) {
    return "curl=" + std::to_string(r.curl) + " status=" + std::to_string(r.status) + " body=" + r.body +
           " failOnError=" + std::to_string(r.failOnError);
}

void RunTable(const std::function<ErrorHandler*()>& make, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        SCOPED_TRACE(Describe(r));
        std::unique_ptr<ErrorHandler> h(make());
        VLIBCErrSetEx(r.preset, "test", 1);
        Json::Value info(Json::objectValue);
        info["curl_code"] = r.curl;
        info["response_code"] = r.status;
        info["msg"] = r.body;
        EXPECT_EQ(h->ParseError(info, r.failOnError), r.ok);
        EXPECT_EQ(h->GetErrorCode(), static_cast<int>(r.code));
        EXPECT_EQ(static_cast<int>(VLIBCErrGet()), r.number == kKeep ? r.preset : r.number);
        EXPECT_EQ(h->GetCurlErrorCode(), r.curl);
        EXPECT_EQ(h->GetRespErrorCode(), r.status);
        if (!r.ok) {
            EXPECT_EQ(h->IsNeedRetry(), r.retry);
            EXPECT_EQ(h->GetRetrySleepTime(), r.wait);
        }
    }
}

const std::string kNotJson = "<html>busy</html>";

}  // namespace

TEST(ErrorHandlerBase, CurlResultTable) {
    RunTable([] { return new ErrorHandler(); },
             {
                 {0, 200, "body", false, true, VFS_ERR_NONE, 0, false, 3},
                 {0, 500, "", true, true, VFS_ERR_NONE, 0, false, 3},  // fail-on-error: status not read
                 {2, 0, "", false, false, VFS_ERR_UNSUPPORTED_REQUEST, 0xD100, false, 3},
                 {5, 0, "", false, false, VFS_ERR_CONNECT_FAILED, 0x1100, true, 3},
                 {6, 0, "", false, false, VFS_ERR_CONNECT_FAILED, 0x1100, true, 3},
                 {7, 0, "", false, false, VFS_ERR_CONNECT_FAILED, 0x1100, true, 3},
                 {35, 0, "", false, false, VFS_ERR_CONNECT_FAILED, 0x1100, true, 3},
                 {9, 0, "", false, false, VFS_ERR_PERMISSION_DENIED, 0x0300, false, 3},
                 {13, 0, "", false, false, VFS_ERR_UNSUPPORTED_COMMAND, 0xD100, true, 3},
                 {21, 0, "", false, false, VFS_ERR_UNSUPPORTED_COMMAND, 0xD900, false, 3},
                 {23, 0, "", false, false, VFS_ERR_TRANSFER_ABORTED, kKeep, false, 3},
                 {42, 200, "", false, false, VFS_ERR_TRANSFER_ABORTED, kKeep, false, 3},
                 {42, 200, "", false, false, VFS_ERR_CANCELLED, kKeep, false, 3, 0xA600},
                 {23, 0, "", true, false, VFS_ERR_CANCELLED, kKeep, false, 3, 0xA600},
                 {28, 200, "", false, false, VFS_ERR_TIMEOUT, 0x1100, true, 3},
                 {56, 0, "", false, false, VFS_ERR_RECEIVE_FAILED, 0x8100, true, 3},
                 // A libcurl failure after a success status stays a failure.
                 {56, 200, "partial", false, false, VFS_ERR_RECEIVE_FAILED, 0x8100, true, 3},
                 {18, 200, "partial", false, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
                 {18, 206, "partial", true, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
                 {70, 0, "", false, false, VFS_ERR_NO_SPACE, 0x2900, false, 3},
                 {73, 0, "", false, false, VFS_ERR_REMOTE_FILE_EXISTS, 0x0800, false, 3},
                 {78, 0, "", false, false, VFS_ERR_NOT_FOUND, 0x0600, false, 3},
                 {52, 0, "", false, false, VFS_ERR_UNKNOWN, 0x8100, true, 3},
                 {99, 0, "", false, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
             });
    EXPECT_TRUE(velmtest::WaitForSyslog("Non-handled curl error code=99", 5000));
}

TEST(ErrorHandlerBase, RecordShapeAndDefaults) {
    ErrorHandler h;
    EXPECT_TRUE(h.GetError().isObject());
    EXPECT_TRUE(h.GetError().empty());

    Json::Value info(Json::objectValue);
    info["curl_code"] = 0;
    info["response_code"] = 200;
    info["msg"] = "body";
    ASSERT_TRUE(h.ParseError(info, false));
    Json::Value want(Json::objectValue);
    want["curl_code"] = 0;
    want["response_code"] = 200;
    want["msg"] = "body";
    want["code"] = 0;
    EXPECT_EQ(h.GetError(), want);

    // Missing members: libcurl 0, status 200, empty body.
    ASSERT_TRUE(h.ParseError(Json::Value(Json::objectValue), false));
    EXPECT_EQ(h.GetError()["response_code"].asInt(), 200);
    EXPECT_EQ(h.GetError()["msg"].asString(), "");
}

TEST(ErrorHandlerBase, SecondClassificationShowsNothingOfTheFirst) {
    GDriveErrorHandler h;
    Json::Value info(Json::objectValue);
    info["curl_code"] = 0;
    info["response_code"] = 403;
    info["msg"] = "{\"error\": {\"errors\": [{\"reason\": \"rateLimitExceeded\"}]}}";
    EXPECT_FALSE(h.ParseError(info, false));
    EXPECT_EQ(h.GetError()["msg"].asString(), "rateLimitExceeded");

    Json::Value second(Json::objectValue);
    second["curl_code"] = 7;
    second["response_code"] = 0;
    EXPECT_FALSE(h.ParseError(second, false));
    Json::Value want(Json::objectValue);
    want["curl_code"] = 7;
    want["response_code"] = 0;
    want["msg"] = "";
    want["code"] = VFS_ERR_CONNECT_FAILED;
    EXPECT_EQ(h.GetError(), want);
}

TEST(ErrorHandlers, GoogleDrive) {
    const std::string rate = "{\"error\": {\"errors\": [{\"reason\": \"userRateLimitExceeded\"}]}}";
    auto reason = [](const std::string& r) {
        return "{\"error\": {\"errors\": [{\"reason\": \"" + r + "\"}]}}";
    };
    RunTable([] { return new GDriveErrorHandler(); },
             {
                 {0, 200, "{}", false, true, VFS_ERR_NONE, 0, false, 3},
                 {0, 399, "", false, true, VFS_ERR_NONE, 0, false, 3},
                 {0, 400, "{\"error\": \"invalid_grant\"}", false, false, VFS_ERR_ACCESS_REFUSED, 0x0300, false, 3},
                 {0, 400, "{\"error\": \"invalid_request\"}", false, false, VFS_ERR_BAD_REQUEST, 0xD100, false, 3},
                 {0, 400, kNotJson, false, false, VFS_ERR_BAD_REQUEST, 0xD100, false, 3},
                 {0, 401, "", false, false, VFS_ERR_ACCESS_REFUSED, 0x0300, false, 3},
                 {0, 403, rate, false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
                 {0, 403, reason("rateLimitExceeded"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
                 {0, 403, reason("quotaExceeded"), false, false, VFS_ERR_QUOTA_EXCEEDED, 0x2400, false, 3},
                 // Every rate limit waits with backoff; none of them refuses the token.
                 {0, 403, reason("dailyLimitExceeded"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
                 {0, 403, reason("appNotInstalled"), false, false, VFS_ERR_ACCESS_REFUSED, 0xD100, false, 3},
                 {0, 403, reason("userAccess"), false, false, VFS_ERR_ACCESS_REFUSED, 0xD100, false, 3},
                 {0, 403, reason("appNotConfigured"), false, false, VFS_ERR_ACCESS_REFUSED, 0xD100, false, 3},
                 {0, 403, reason("appBlacklisted"), false, false, VFS_ERR_ACCESS_REFUSED, 0xD100, false, 3},
                 {0, 403, reason("storageQuotaExceeded"), false, false, VFS_ERR_QUOTA_EXCEEDED, 0x2400, false, 3},
                 // Refusals get the same answer when asked again: never retried.
                 {0, 403, reason("insufficientPermissions"), false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 5},
                 {0, 403, reason("forbidden"), false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 5},
                 {0, 403, reason("somethingElse"), false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 5},
                 {0, 403, kNotJson, false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 5},
                 {0, 403, "{\"error\": {\"errors\": []}}", false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 5},
                 {0, 403, "{\"error\": {\"errors\": [\"x\"]}}", false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 5},
                 {22, 404, "", true, false, VFS_ERR_NOT_FOUND, 0x0600, false, 3},
                 {0, 405, "", false, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
                 {0, 429, "", false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
                 {0, 500, "", false, false, VFS_ERR_SERVER_ERROR, 0x8100, true, 5},
                 {0, 503, "", false, false, VFS_ERR_SERVER_ERROR, 0x8100, true, 5},
                 {0, 502, "", false, false, VFS_ERR_SERVER_ERROR, 0xD100, true, 5},
                 {28, 200, "", false, false, VFS_ERR_TIMEOUT, 0x1100, true, 3},
                 // A cut after a failure status: the status refines the code.
                 {56, 503, "", false, false, VFS_ERR_SERVER_ERROR, 0x8100, true, 5},
             });
}

TEST(ErrorHandlers, GoogleDriveBackoff) {
    // Rate-limit answers in a row wait twice as long each time, up to 64 seconds; any other
    // answer starts the row again.
    GDriveErrorHandler h;
    Json::Value info(Json::objectValue);
    info["curl_code"] = 0;
    auto answer = [&](int status, const char* body) {
        info["response_code"] = status;
        info["msg"] = body;
        h.ParseError(info, false);
    };
    const char* rate = "{\"error\": {\"errors\": [{\"reason\": \"rateLimitExceeded\"}]}}";
    std::vector<unsigned int> waits;
    for (int i = 0; i < 7; ++i) {
        answer(i % 2 ? 403 : 429, i % 2 ? rate : "");
        ASSERT_TRUE(h.IsNeedRetry());
        waits.push_back(h.GetRetrySleepTime());
    }
    EXPECT_EQ(waits, (std::vector<unsigned int>{5, 10, 20, 40, 64, 64, 64}));
    answer(200, "{}");
    answer(429, "");
    EXPECT_EQ(h.GetRetrySleepTime(), 5u);
    answer(503, "");
    EXPECT_EQ(h.GetRetrySleepTime(), 5u);
    answer(429, "");
    EXPECT_EQ(h.GetRetrySleepTime(), 5u);
}

// A copy carries the run of rate-limit answers with it and then goes its own way.
TEST(ErrorHandlers, GoogleDriveCopyKeepsItsOwnBackoff) {
    GDriveErrorHandler h;
    Json::Value info(Json::objectValue);
    info["curl_code"] = 0;
    info["response_code"] = 429;
    info["msg"] = "";
    for (int i = 0; i < 2; ++i) {
        h.ParseError(info, false);
        (void)h.GetRetrySleepTime();
    }
    GDriveErrorHandler copy(h);
    GDriveErrorHandler assigned;
    assigned = h;
    h.ParseError(info, false);
    EXPECT_EQ(h.GetRetrySleepTime(), 20u);
    for (GDriveErrorHandler* other : {&copy, &assigned}) {
        EXPECT_EQ(other->GetErrorCode(), VFS_ERR_THROTTLED);
        EXPECT_EQ(other->GetRetrySleepTime(), 20u);
        EXPECT_EQ(other->GetRetrySleepTime(), 40u);
    }
    EXPECT_EQ(h.GetRetrySleepTime(), 40u);
}

TEST(ErrorHandlers, GoogleDriveBodyRewrites) {
    GDriveErrorHandler h;
    Json::Value info(Json::objectValue);
    info["curl_code"] = 0;
    info["response_code"] = 400;
    info["msg"] = "{\"error\": \"invalid_grant\"}";
    EXPECT_FALSE(h.ParseError(info, false));
    ASSERT_TRUE(h.GetError()["msg"].isObject());
    EXPECT_EQ(h.GetError()["msg"]["error"].asString(), "invalid_grant");

    info["msg"] = kNotJson;
    EXPECT_FALSE(h.ParseError(info, false));
    EXPECT_TRUE(h.GetError()["msg"].isNull());

    info["response_code"] = 403;
    EXPECT_FALSE(h.ParseError(info, false));
    EXPECT_EQ(h.GetError()["msg"], Json::Value(""));
}

TEST(ErrorHandlers, OneDrive) {
    auto throttled = [](const std::string& code, const std::string& message) {
        return "{\"error\": {\"code\": \"" + code + "\", \"message\": \"" + message + "\"}}";
    };
    RunTable(
        [] { return new OneDriveErrorHandler(); },
        {
            {0, 201, "", false, true, VFS_ERR_NONE, 0, false, 3},
            {0, 400, "{\"error\": {\"code\": \"resource_already_exists\"}}", false, false, VFS_ERR_EXISTS, 0xA300,
             false, 3},
            {0, 400, "{\"error\": \"request_parameter_too_large\"}", false, false, VFS_ERR_NAME_TOO_LONG, 0xC300, false,
             3},
            {0, 400, "{\"error\": {\"code\": \"request_parameter_invalid\"}}", false, false, VFS_ERR_INVALID_NAME,
             0xBE00, false, 3},
            {0, 400, "{\"error\": \"invalid_grant\"}", false, false, VFS_ERR_ACCESS_REFUSED, 0x0300, false, 3},
            {0, 400, "{\"error\": {\"code\": \"invalidRequest\"}}", false, false, VFS_ERR_BAD_REQUEST, 0xD100, false,
             3},
            {0, 400, kNotJson, false, false, VFS_ERR_BAD_REQUEST, 0xD100, false, 3},
            {0, 401, "", false, false, VFS_ERR_ACCESS_REFUSED, 0x0300, false, 3},
            {0, 403, "", false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 3},
            {0, 404, "", false, false, VFS_ERR_NOT_FOUND, 0x0600, false, 3},
            {0, 413, "", false, false, VFS_ERR_FILE_TOO_LARGE, 0x8200, false, 3},
            {0, 416, "", false, false, VFS_ERR_BAD_RANGE, 0x8100, false, 3},
            // An eTag that no longer matches, and a locked item, each with a code of their own.
            {0, 412, "{\"error\": {\"code\": \"preconditionFailed\"}}", false, false, VFS_ERR_REQUEST_REJECTED, 0x8100,
             false, 3},
            {0, 423, "{\"error\": {\"code\": \"resourceLocked\"}}", false, false, VFS_ERR_PERMISSION_DENIED, 0x0300,
             false, 3},
            {0, 420, throttled("request_throttled", "Please Wait 12 seconds"), false, false, VFS_ERR_THROTTLED, 0xD100,
             true, 42},
            {0, 420, throttled("request_throttled", "Wait 12"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 42},
            {0, 420, throttled("request_throttled", "Wait 0 seconds"), false, false, VFS_ERR_THROTTLED, 0xD100, true,
             0},
            {0, 420, throttled("request_throttled", "Wait soon"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 0},
            {0, 420, throttled("request_throttled", "Wait 0x10 s"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 46},
            {0, 420, throttled("request_throttled", "Wait 010 s"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 38},
            // A server-named wait is capped at an hour.
            {0, 420, throttled("request_throttled", "Wait 3571 s"), false, false, VFS_ERR_THROTTLED, 0xD100, true,
             3600},
            {0, 420, throttled("request_throttled", "Wait 99999999999999999999999 s"), false, false, VFS_ERR_THROTTLED,
             0xD100, true, 3600},
            {0, 420, throttled("request_throttled", "Slow down"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
            {0, 420, throttled("other", "Wait 12 s"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
            {0, 420, kNotJson, false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
            {0, 420, "", false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
            {0, 420, "{\"error\": \"x\"}", false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
            // Graph: a taken name is 409 "nameAlreadyExists", throttling is 429.
            {0, 409, "{\"error\": {\"code\": \"nameAlreadyExists\", \"message\": \"x\"}}", false, false, VFS_ERR_EXISTS,
             0xA300, false, 3},
            {0, 409, "{\"error\": {\"code\": \"resourceModified\"}}", false, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
            {0, 409, "", false, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
            {0, 400, "{\"error\": {\"code\": \"nameAlreadyExists\"}}", false, false, VFS_ERR_EXISTS, 0xA300, false, 3},
            {0, 429, "", false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
            {0, 429, throttled("activityLimitReached", "Slow down"), false, false, VFS_ERR_THROTTLED, 0xD100, true, 5},
            {0, 500, "", false, false, VFS_ERR_SERVER_ERROR, 0x8100, true, 5},
            {0, 503, "", false, false, VFS_ERR_SERVER_ERROR, 0x8100, true, 5},
            {0, 507, "", false, false, VFS_ERR_QUOTA_EXCEEDED, 0x2400, false, 3},
            {0, 504, "", false, false, VFS_ERR_SERVER_ERROR, 0xD100, true, 5},
            {28, 200, "", false, false, VFS_ERR_TIMEOUT, 0x1100, true, 3},
        });

    // The 400 rule keeps the body text.
    OneDriveErrorHandler h;
    Json::Value info(Json::objectValue);
    info["curl_code"] = 0;
    info["response_code"] = 400;
    info["msg"] = "{\"error\": {\"code\": \"resource_already_exists\"}}";
    h.ParseError(info, false);
    EXPECT_EQ(h.GetError()["msg"], info["msg"]);

    // A throttled or busy Graph names its wait in Retry-After (seconds); the wait is bounded.
    const struct {
        int status;
        long long retryAfter;
        unsigned wait;
    } waits[] = {{429, 7, 7}, {503, 11, 11}, {429, 99999, kMaxRetrySleepSeconds}, {404, 7, 3}};
    for (const auto& w : waits) {
        SCOPED_TRACE(w.status);
        OneDriveErrorHandler named;
        Json::Value rec(Json::objectValue);
        rec["curl_code"] = 0;
        rec["response_code"] = w.status;
        rec["msg"] = "";
        rec["retry_after"] = static_cast<Json::Int64>(w.retryAfter);
        named.ParseError(rec, false);
        EXPECT_EQ(named.GetRetrySleepTime(), w.wait);
    }
}

TEST(ErrorHandlers, Box) {
    RunTable(
        [] { return new BoxErrorHandler(); },
        {
            {0, 200, "", false, true, VFS_ERR_NONE, 0, false, 3},
            {22, 404, "", true, false, VFS_ERR_NOT_FOUND, 0x0600, false, 3},
            {0, 400, "{\"code\": \"item_name_invalid\"}", false, false, VFS_ERR_INVALID_NAME, 0xBE00, false, 3},
            {0, 400, "{\"error\": \"invalid_grant\"}", false, false, VFS_ERR_ACCESS_REFUSED, 0x0300, false, 3},
            {0, 400, "{\"code\": \"bad_request\"}", false, false, VFS_ERR_BAD_REQUEST, 0xD100, false, 3},
            {0, 401, "", false, false, VFS_ERR_ACCESS_REFUSED, 0x0300, false, 3},
            {0, 403, "{\"code\": \"storage_limit_exceeded\"}", false, false, VFS_ERR_QUOTA_EXCEEDED, 0x2400, false, 3},
            {0, 403, "{\"code\": \"file_size_limit_exceeded\"}", false, false, VFS_ERR_FILE_TOO_LARGE, 0x8200, false,
             3},
            {0, 403, "{\"code\": \"access_denied\"}", false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 3},
            {0, 403, "[\"code\"]", false, false, VFS_ERR_FORBIDDEN, 0x0300, false, 3},
            {0, 405, "", false, false, VFS_ERR_UNSUPPORTED_REQUEST, 0xD100, false, 3},
            // A name in use is "exists"; the temporary conflicts are asked again.
            {0, 409, "{\"code\": \"item_name_in_use\"}", false, false, VFS_ERR_EXISTS, 0xA300, false, 3},
            {0, 409, "{\"code\": \"conflict\"}", false, false, VFS_ERR_EXISTS, 0xA300, false, 3},
            {0, 409, "{\"code\": \"operation_blocked_temporary\"}", false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            {0, 409, "{\"code\": \"name_temporarily_reserved\"}", false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            {0, 409, "", false, false, VFS_ERR_REQUEST_REJECTED, 0x8100, false, 3},
            {0, 412, "", false, false, VFS_ERR_REQUEST_REJECTED, 0x8100, false, 3},
            {0, 413, "", false, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
            {0, 429, "", false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            {0, 500, "", false, false, VFS_ERR_SERVER_ERROR, 0x8100, true, 5},
            {0, 503, "", false, false, VFS_ERR_SERVER_ERROR, 0x8100, true, 5},
            {0, 507, "", false, false, VFS_ERR_SERVER_ERROR, 0xD100, true, 5},
            {7, 0, "", false, false, VFS_ERR_CONNECT_FAILED, 0x1100, true, 3},
        });
    EXPECT_EQ(GetBoxErrorCode("{\"code\": \"x\"}"), "x");
    EXPECT_EQ(GetBoxErrorCode("{\"code\": 5}"), "");
    EXPECT_EQ(GetBoxErrorCode(""), "");
    EXPECT_EQ(GetBoxErrorCode(kNotJson), "");
}

TEST(ErrorHandlers, Dropbox) {
    RunTable(
        [] { return new DropboxErrorHandler(); },
        {
            {0, 200, "", false, true, VFS_ERR_NONE, 0, false, 3},
            {0, 400, "", false, false, VFS_ERR_BAD_REQUEST, 0x8100, false, 3},
            {0, 401, "", false, false, VFS_ERR_ACCESS_REFUSED, 0x0300, false, 3},
            {0, 403, "", false, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
            {0, 404, "", false, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
            {0, 409, "{\"error\": {\".tag\": \"path\", \"path\": {\".tag\": \"not_found\"}}}", false, false,
             VFS_ERR_NOT_FOUND, 0x0600, false, 3},
            {0, 409, "{\"error\": {\".tag\": \"path_lookup\", \"path_lookup\": {\".tag\": \"no_write_permission\"}}}",
             false, false, VFS_ERR_PERMISSION_DENIED, 0x0300, false, 3},
            {0, 409, "{\"error\": {\".tag\": \"to\", \"reason\": {\".tag\": \"conflict\"}}}", false, false,
             VFS_ERR_EXISTS, 0xA300, false, 3},
            {0, 409, "{\"error\": {\".tag\": \"from_write\", \"from_write\": {\".tag\": \"insufficient_space\"}}}",
             false, false, VFS_ERR_NO_SPACE, 0x2900, false, 3},
            {0, 409, "{\"error\": {\".tag\": \"from_lookup\"}}", false, false, VFS_ERR_REQUEST_REJECTED, 0x8100, false,
             3},
            {0, 409, "{\"error\": {\".tag\": \"too_many_files\"}}", false, false, VFS_ERR_TOO_MANY_FILES, 0x8100, false,
             3},
            {0, 409, "{\"error\": {\".tag\": \"no_permission\"}}", false, false, VFS_ERR_PERMISSION_DENIED, 0x0300,
             false, 3},
            {0, 409, "{\"error\": {\".tag\": \"something_else\"}}", false, false, VFS_ERR_REQUEST_REJECTED, 0x8100,
             false, 3},
            {0, 409, "{\"error\": \"text\"}", false, false, VFS_ERR_REQUEST_REJECTED, 0x8100, false, 3},
            {0, 409, kNotJson, false, false, VFS_ERR_REQUEST_REJECTED, 0x8100, false, 3},
            {0, 409, "", false, false, VFS_ERR_REQUEST_REJECTED, 0x8100, false, 3},
            // Too many writes in the account: waited on and asked again, however deep the tag.
            {0, 409,
             R"({"error_summary": "path/too_many_write_operations/", "error": {".tag": "path", "path": {".tag": "too_many_write_operations"}}})",
             false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            {0, 409,
             R"({"error_summary": "too_many_write_operations/", "error": {".tag": "too_many_write_operations"}})",
             false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            {0, 409,
             R"({"error_summary": "relocation_error/from_write/too_many_write_operations/", "error": {".tag": "relocation_error"}})",
             false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            {0, 429, "", false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            {0, 429, "Too many requests", false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            // The rate limit's own wait, kept within 300 seconds.
            {0, 429, R"({"error": {"reason": {".tag": "too_many_requests"}, "retry_after": 17}})", false, false,
             VFS_ERR_THROTTLED, 0x8100, true, 17},
            {0, 429, R"({"error": {"reason": {".tag": "too_many_requests"}, "retry_after": 100000}})", false, false,
             VFS_ERR_THROTTLED, 0x8100, true, 300},
            {0, 503, R"({"error": {"retry_after": 17}})", false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            // The token endpoint refuses a refresh token it no longer knows.
            {0, 400, R"({"error": "invalid_grant", "error_description": "refresh token is invalid or revoked"})", false,
             false, VFS_ERR_ACCESS_REFUSED, 0x0300, false, 3},
            {0, 400, R"({"error": "invalid_client"})", false, false, VFS_ERR_BAD_REQUEST, 0x8100, false, 3},
            {0, 400, "Error in call to API function \"files/get_metadata\": request body: unknown field", false, false,
             VFS_ERR_BAD_REQUEST, 0x8100, false, 3},
            {0, 503, "", false, false, VFS_ERR_THROTTLED, 0x8100, true, 5},
            {0, 500, "", false, false, VFS_ERR_SERVER_ERROR, 0xD100, true, 5},
            {0, 507, "", false, false, VFS_ERR_QUOTA_EXCEEDED, 0x2400, false, 3},
        });
}

TEST(ErrorHandlers, WebDav) {
    std::vector<Row> rows = {
        {0, 200, "", false, true, VFS_ERR_NONE, 0, false, 3},
        {0, 207, "", false, true, VFS_ERR_NONE, 0, false, 3},
        {7, 0, "", false, false, VFS_ERR_CONNECT_FAILED, 0x1100, true, 3},
        {0, 418, "", false, false, VFS_ERR_REMOTE_ERROR, 0x6C00, false, 3},
        {0, 599, "", false, false, VFS_ERR_REMOTE_ERROR, 0x6C00, false, 3},
    };
    struct Group {
        std::vector<int> statuses;
        __tag_vfs_err_ code;
        int number;
    };
    const std::vector<Group> groups = {
        {{400, 411, 412, 414, 415, 424, 501}, VFS_ERR_REQUEST_REJECTED, 0x8100},
        {{401, 402, 403, 407, 423}, VFS_ERR_PERMISSION_DENIED, 0x0300},
        {{404, 410}, VFS_ERR_NOT_FOUND, 0x0600},
        {{405}, VFS_ERR_UNSUPPORTED_COMMAND, 0xD900},
        {{408, 504}, VFS_ERR_SERVER_TIMEOUT, 0x6400},
        {{409}, VFS_ERR_EXISTS, 0xA300},
        {{413}, VFS_ERR_FILE_TOO_LARGE, 0x8200},
        {{507}, VFS_ERR_NO_SPACE, 0x2900},
        {{406, 416, 417, 422, 500, 502, 503, 505}, VFS_ERR_REMOTE_ERROR, 0x6C00},
    };
    for (const Group& g : groups) {
        for (int s : g.statuses) {
            rows.push_back({0, s, "", false, false, g.code, g.number, false, 3});
            rows.push_back({22, s, "", true, false, g.code, g.number, false, 3});
        }
    }
    RunTable([] { return new DavErrorHandler(); }, rows);
}

TEST(ErrorHandlers, Ftp) {
    std::vector<Row> rows = {
        {0, 226, "", false, true, VFS_ERR_NONE, 0, false, 3},
        {0, 226, "", true, true, VFS_ERR_NONE, 0, false, 3},
        {9, 530, "", true, false, VFS_ERR_PERMISSION_DENIED, 0x0300, false, 3},
        {78, 550, "", true, false, VFS_ERR_NOT_FOUND, 0x0600, false, 3},
        {21, 500, "", true, false, VFS_ERR_UNSUPPORTED_COMMAND, 0xD900, false, 3},
        // 421 is never retried, also when the libcurl result is in the retry set.
        {0, 421, "", false, false, VFS_ERR_TOO_MANY_CONNECTIONS, 0x6400, false, 3},
        {28, 421, "", true, false, VFS_ERR_TIMEOUT, 0x1100, false, 3},
        {56, 421, "", true, false, VFS_ERR_TOO_MANY_CONNECTIONS, 0x6400, false, 3},
        {28, 226, "", true, false, VFS_ERR_TIMEOUT, 0x1100, true, 3},
        // A transfer cut after "150" or "226" is a failure, not a complete file.
        {18, 150, "", true, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
        {18, 226, "", true, false, VFS_ERR_UNKNOWN, 0x8100, false, 3},
        {56, 150, "", true, false, VFS_ERR_RECEIVE_FAILED, 0x8100, true, 3},
        {0, 399, "", false, false, VFS_ERR_NOT_FOUND, 0x0600, false, 3},
    };
    struct Group {
        std::vector<int> statuses;
        __tag_vfs_err_ code;
        int number;
    };
    const std::vector<Group> groups = {
        {{332, 500, 501, 502, 503, 504, 522, 532}, VFS_ERR_UNSUPPORTED_COMMAND, 0xD900},
        {{425, 426, 450, 451, 550, 551}, VFS_ERR_NOT_FOUND, 0x0600},
        {{452, 552}, VFS_ERR_NO_SPACE, 0x2900},
        {{530, 553}, VFS_ERR_PERMISSION_DENIED, 0x0300},
    };
    for (const Group& g : groups) {
        for (int s : g.statuses) {
            rows.push_back({0, s, "", false, false, g.code, g.number, false, 3});
        }
    }
    RunTable([] { return new FTPErrorHandler(); }, rows);
}

// A wait named by the Retry-After header comes before any member of the body and is kept
// within each service's cap; without one, the service's own rule stands.
TEST(ErrorHandlers, RetryAfterHeaderComesFirst) {
    const struct {
        const char* label;
        std::function<ErrorHandler*()> make;
        int status;
        std::string body;
        long long retryAfter;
        unsigned wait;
    } cases[] = {
        {"box 429", [] { return new BoxErrorHandler(); }, 429, "", 17, 17},
        {"box 429 capped", [] { return new BoxErrorHandler(); }, 429, "", 600, 60},
        {"box temporary 409", [] { return new BoxErrorHandler(); }, 409, R"({"code": "operation_blocked_temporary"})",
         2, 2},
        {"box 503", [] { return new BoxErrorHandler(); }, 503, "", 9, 9},
        {"dropbox plain-text 429", [] { return new DropboxErrorHandler(); }, 429, "Too many requests", 23, 23},
        {"dropbox header before body", [] { return new DropboxErrorHandler(); }, 429,
         R"({"error": {"reason": {".tag": "too_many_write_operations"}, "retry_after": 40}})", 4, 4},
        {"dropbox capped", [] { return new DropboxErrorHandler(); }, 429, "", 1000, 300},
        {"dropbox 409 writes", [] { return new DropboxErrorHandler(); }, 409,
         R"({"error_summary": "too_many_write_operations/", "error": {".tag": "too_many_write_operations"}})", 6, 6},
        {"google 429", [] { return new GDriveErrorHandler(); }, 429, "", 12, 12},
        {"google 403 rate", [] { return new GDriveErrorHandler(); }, 403,
         R"({"error": {"errors": [{"reason": "userRateLimitExceeded"}]}})", 30, 30},
        {"google capped", [] { return new GDriveErrorHandler(); }, 503, "", 500, 64},
        {"onedrive 429", [] { return new OneDriveErrorHandler(); }, 429, "", 8, 8},
        {"not a busy answer", [] { return new BoxErrorHandler(); }, 404, "", 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<ErrorHandler> h(c.make());
        Json::Value info(Json::objectValue);
        info["curl_code"] = 0;
        info["response_code"] = c.status;
        info["msg"] = c.body;
        info["retry_after"] = static_cast<Json::Int64>(c.retryAfter);
        EXPECT_FALSE(h->ParseError(info, false));
        EXPECT_EQ(h->GetRetrySleepTime(), c.wait);
    }
}
