// Error classification and retry policy of the cloud and file-server requests.
#include "velmvfs/velmvfs_error_handler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <curl/curl.h>

#include "velmvfs/velmvfs_api_handler.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "velm/json.h"
#include "vfs/platform_numbers.h"

using VELMVFS::__tag_vfs_err_;

namespace VELMCloud {

namespace {

constexpr int kDefaultSleep = 3;
constexpr int kBusySleep = 5;
// The longest wait a Dropbox rate-limit answer can ask for.
constexpr unsigned int kDropboxMaxRetryAfter = 300;
// The longest wait a Box answer's Retry-After is followed for.
constexpr unsigned int kBoxMaxRetryAfter = 60;

bool IsRetryCurlCode(int curlCode) {
    switch (curlCode) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

// The failures that a busy service gives: retried after the longer wait.
bool IsBusyCode(int code) {
    return code == VELMVFS::VFS_ERR_THROTTLED || code == VELMVFS::VFS_ERR_SERVER_ERROR;
}

// Parses text as JSON; a null value when it does not parse.
bool ParseJson(const std::string& text, Json::Value& out) {
    out = Json::Value();
    if (text.empty()) {
        return false;
    }
    return VJson::fromString(out, text);
}

// The wait the answer's Retry-After named (the record's "retry_after"), at most cap seconds;
// 0 when it named none.
unsigned int NamedWait(const Json::Value& record, unsigned int cap) {
    const int wait = VELMVFS::JsonMember::Int(record, "retry_after");
    if (wait <= 0) {
        return 0;
    }
    return static_cast<unsigned int>(wait) > cap ? cap : static_cast<unsigned int>(wait);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Base class

ErrorHandler::ErrorHandler() : _error(Json::objectValue) {}

ErrorHandler::~ErrorHandler() = default;

int ErrorHandler::RecordInt(const char* key) const {
    return VELMVFS::JsonMember::Int(_error, key);
}

std::string ErrorHandler::MsgText() const {
    return VELMVFS::JsonMember::Text(_error, "msg");
}

Json::Value ErrorHandler::GetError() const {
    return _error;
}

int ErrorHandler::GetCurlErrorCode() const {
    return RecordInt("curl_code");
}

int ErrorHandler::GetRespErrorCode() const {
    return RecordInt("response_code");
}

int ErrorHandler::GetErrorCode() const {
    return RecordInt("code");
}

void ErrorHandler::OtherStatusRule(int status, __tag_vfs_err_* code) {
    if (status < 500) {
        SetCode(code, VELMVFS::VFS_ERR_UNKNOWN, PLAT_ERR_REQUEST_FAILED);
    } else {
        SetCode(code, VELMVFS::VFS_ERR_SERVER_ERROR, PLAT_ERR_REQUEST_REFUSED);
    }
}

void ErrorHandler::SetCode(__tag_vfs_err_* code, __tag_vfs_err_ value, int platformNumber) {
    *code = value;
    VFS_SET_VELMERR(platformNumber);
}

bool ErrorHandler::IsNeedRetry() {
    return IsRetryCurlCode(GetCurlErrorCode());
}

unsigned int ErrorHandler::GetRetrySleepTime() {
    return kDefaultSleep;
}

bool ErrorHandler::ParseError(int status, __tag_vfs_err_* code) {
    *code = VELMVFS::VFS_ERR_NONE;
    return true;
}

std::string ErrorHandler::GetErrorCodeFromBadReq() {
    try {
        if (!_error.isObject() || _error.empty() || !_error.isMember("msg")) {
            return "";
        }
        if (_error["msg"].isString()) {
            const std::string text = _error["msg"].asString();
            Json::Value parsed;
            if (!ParseJson(text, parsed)) {
                VFS_LOGE("Failed to parse the error answer (%zu bytes)", text.size());
                parsed = Json::Value();
            }
            _error["msg"] = parsed;
        }
        const Json::Value& msg = _error["msg"];
        if (msg.isObject() && msg["error"].isString()) {
            return msg["error"].asString();
        }
        return "";
    } catch (const std::exception& e) {
        VFS_LOGE("json conversion failed: %s", e.what());
        return "";
    }
}

void ErrorHandler::OAuthRule(__tag_vfs_err_* code) {
    if (GetErrorCodeFromBadReq() == "invalid_grant") {
        SetCode(code, VELMVFS::VFS_ERR_ACCESS_REFUSED, PLAT_ERR_PERMISSION);
    } else {
        SetCode(code, VELMVFS::VFS_ERR_BAD_REQUEST, PLAT_ERR_REQUEST_REFUSED);
    }
}

bool ErrorHandler::StatusSuccess(int status, int failureFrom, const char* service, __tag_vfs_err_* code) {
    if (status < failureFrom) {
        *code = VELMVFS::VFS_ERR_NONE;
        VFS_SET_VELMERR(PLAT_ERR_NONE);
        return true;
    }
    VFS_LOGE("%s response error code=%d", service, status);
    return false;
}

int ErrorHandler::ParseCurlError(int curlCode, __tag_vfs_err_* code) {
    switch (curlCode) {
        case CURLE_OK:
            SetCode(code, VELMVFS::VFS_ERR_NONE, PLAT_ERR_NONE);
            return 0;
        case CURLE_FAILED_INIT:
            SetCode(code, VELMVFS::VFS_ERR_UNSUPPORTED_REQUEST, PLAT_ERR_REQUEST_REFUSED);
            return 1;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
            SetCode(code, VELMVFS::VFS_ERR_CONNECT_FAILED, PLAT_ERR_ACCESS);
            return 1;
        case CURLE_REMOTE_ACCESS_DENIED:
            SetCode(code, VELMVFS::VFS_ERR_PERMISSION_DENIED, PLAT_ERR_PERMISSION);
            return 1;
        case CURLE_FTP_WEIRD_PASV_REPLY:
            SetCode(code, VELMVFS::VFS_ERR_UNSUPPORTED_COMMAND, PLAT_ERR_REQUEST_REFUSED);
            return 1;
        case CURLE_QUOTE_ERROR:
            SetCode(code, VELMVFS::VFS_ERR_UNSUPPORTED_COMMAND, PLAT_ERR_UNSUPPORTED_COMMAND);
            return 1;
        case CURLE_HTTP_RETURNED_ERROR:  // the status decides
            return 2;
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:  // the callback's number stays
            *code =
                (VLIBCErrGet() == PLAT_ERR_CANCELLED) ? VELMVFS::VFS_ERR_CANCELLED : VELMVFS::VFS_ERR_TRANSFER_ABORTED;
            return 1;
        case CURLE_OPERATION_TIMEDOUT:
            SetCode(code, VELMVFS::VFS_ERR_TIMEOUT, PLAT_ERR_ACCESS);
            return 1;
        case CURLE_RECV_ERROR:
            SetCode(code, VELMVFS::VFS_ERR_RECEIVE_FAILED, PLAT_ERR_REQUEST_FAILED);
            return 1;
        case CURLE_REMOTE_DISK_FULL:
            SetCode(code, VELMVFS::VFS_ERR_NO_SPACE, PLAT_ERR_NO_SPACE);
            return 1;
        case CURLE_REMOTE_FILE_EXISTS:
            SetCode(code, VELMVFS::VFS_ERR_REMOTE_FILE_EXISTS, PLAT_ERR_FILE_EXISTS);
            return 1;
        case CURLE_REMOTE_FILE_NOT_FOUND:
            SetCode(code, VELMVFS::VFS_ERR_NOT_FOUND, PLAT_ERR_IO);
            return 1;
        default:
            VFS_LOGE("Non-handled curl error code=%d", curlCode);
            SetCode(code, VELMVFS::VFS_ERR_UNKNOWN, PLAT_ERR_REQUEST_FAILED);
            return 2;
    }
}

bool ErrorHandler::ParseError(const Json::Value& info, bool failOnError) {
    const bool isObj = info.isObject();
    // Read in place: the answer body in "msg" is copied once, into the record.
    const Json::Value* curl = isObj ? info.find("curl_code", "curl_code" + 9) : nullptr;
    const Json::Value* resp = isObj ? info.find("response_code", "response_code" + 13) : nullptr;
    const Json::Value* msg = isObj ? info.find("msg", "msg" + 3) : nullptr;
    const Json::Value* retry = isObj ? info.find("retry_after", "retry_after" + 11) : nullptr;

    const int curlCode = curl && curl->isIntegral() ? curl->asInt() : 0;
    const int status = resp && resp->isIntegral() ? resp->asInt() : (!resp || resp->isNull() ? 200 : 0);
    // A record that holds just the members every answer sets is refilled in place (no member
    // is made again); any other is made anew. "code" is set below, once the answer is judged.
    const bool refill = _error.isObject() && _error.size() == 4 && _error.isMember("curl_code") &&
                        _error.isMember("response_code") && _error.isMember("msg") && _error.isMember("code");
    if (!refill) {
        _error = Json::Value(Json::objectValue);
    }
    _error["curl_code"] = curlCode;
    _error["response_code"] = status;
    _error["msg"] = (!msg || msg->isNull()) ? Json::Value("") : *msg;
    // The wait a service names in its Retry-After header, in seconds (absent when none).
    if (retry && retry->isIntegral() && retry->asInt64() > 0) {
        const long long wait = retry->asInt64();
        _error["retry_after"] = static_cast<int>(wait > kMaxRetrySleepSeconds ? kMaxRetrySleepSeconds : wait);
    }

    __tag_vfs_err_ code = VELMVFS::VFS_ERR_NONE;
    const int curlClass = ParseCurlError(curlCode, &code);
    bool ok;
    // HTTP answers that are no failure of the request but do not say the operation is done:
    // 202 (accepted, the operation goes on: poll its monitor or wait its Retry-After) and 308
    // (a resumable upload wants more bytes). The exchange succeeds, and the record says
    // VFS_ERR_PENDING with the status, so the client acts on it (a next chunk, a poll) and
    // nothing takes the operation for completed; the transfer engine fails a transfer whose
    // last answer is one of them. (FTP reply codes are another numbering.)
    const bool pending =
        curlClass == 0 && (status == 202 || status == 308) && dynamic_cast<const FTPErrorHandler*>(this) == nullptr;
    if (pending) {
        SetCode(&code, VELMVFS::VFS_ERR_PENDING, PLAT_ERR_NONE);
        ok = true;
    } else if (curlClass == 0 && failOnError) {
        ok = true;
    } else if (status == 0 || code == VELMVFS::VFS_ERR_CONNECT_FAILED || code == VELMVFS::VFS_ERR_TIMEOUT ||
               code == VELMVFS::VFS_ERR_TRANSFER_ABORTED || code == VELMVFS::VFS_ERR_CANCELLED) {
        ok = false;
        if (code == VELMVFS::VFS_ERR_NONE) {
            // A failure without a response and without a classified libcurl result.
            SetCode(&code, VELMVFS::VFS_ERR_UNKNOWN, PLAT_ERR_REQUEST_FAILED);
        }
    } else {
        // A libcurl failure other than the HTTP-error result stays a failure whatever status
        // line came before it (a connection cut after "200" is a truncated body): the status
        // may refine the code but never turns the failure into a success.
        const bool curlFailed = curlCode != CURLE_OK && curlCode != CURLE_HTTP_RETURNED_ERROR;
        const __tag_vfs_err_ curlVerdict = code;
        const int curlNumber = VLIBCErrGet();
        __tag_vfs_err_ statusCode = VELMVFS::VFS_ERR_NONE;
        const bool statusOk = ParseError(status, &statusCode);
        if (curlFailed && statusOk) {
            ok = false;
            code = curlVerdict;
            VFS_SET_VELMERR(curlNumber);
        } else {
            ok = statusOk;
            code = statusCode;
        }
    }
    _error["code"] = static_cast<int>(code);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Google Drive

namespace {

// The longest wait between two tries after rate-limit answers (a truncated exponential
// backoff: 5, 10, 20, 40, then 64 seconds).
constexpr unsigned int kGoogleMaxBackoff = 64;

}  // namespace

struct GDriveErrorHandler::Private {
    // Waits already asked for in a row of rate-limit answers: each one waits twice as long.
    unsigned int throttledWaits = 0;
};

// Without its state (no memory) the handler behaves as at the start of a run: no wait doubled.
GDriveErrorHandler::GDriveErrorHandler() : _d(new (std::nothrow) Private()) {}

GDriveErrorHandler::GDriveErrorHandler(const GDriveErrorHandler& other)
    : ErrorHandler(other), _d(other._d ? new (std::nothrow) Private(*other._d) : new (std::nothrow) Private()) {}

GDriveErrorHandler& GDriveErrorHandler::operator=(const GDriveErrorHandler& other) {
    if (this != &other) {
        ErrorHandler::operator=(other);
        if (_d && other._d) {
            *_d = *other._d;
        } else if (_d) {
            *_d = Private();
        }
    }
    return *this;
}

GDriveErrorHandler::~GDriveErrorHandler() {
    delete _d;
}

bool GDriveErrorHandler::ParseError(int status, __tag_vfs_err_* code) {
    if (status != 429 && status != 403 && _d) {
        _d->throttledWaits = 0;
    }
    if (StatusSuccess(status, 400, "google-drive", code)) {
        return true;
    }
    switch (status) {
        case 400:
            OAuthRule(code);
            break;
        case 401:
            SetCode(code, VELMVFS::VFS_ERR_ACCESS_REFUSED, PLAT_ERR_PERMISSION);
            break;
        case 403: {
            std::string reason;
            const std::string body = MsgText();
            Json::Value parsed;
            if (!ParseJson(body, parsed)) {
                // The body is the service's own text: only its size goes to the log.
                VFS_LOGE("Failed to parse to json, %s", LogSafeText(body, 0).c_str());
            } else if (parsed.isObject() && parsed["error"].isObject()) {
                const Json::Value& errors = parsed["error"]["errors"];
                if (errors.isArray() && !errors.empty() && errors[0].isObject() && errors[0]["reason"].isString()) {
                    reason = errors[0]["reason"].asString();
                }
            }
            _error["msg"] = reason;
            if (reason == "quotaExceeded" || reason == "storageQuotaExceeded") {
                SetCode(code, VELMVFS::VFS_ERR_QUOTA_EXCEEDED, PLAT_ERR_QUOTA);
            } else if (reason == "userRateLimitExceeded" || reason == "rateLimitExceeded" ||
                       reason == "dailyLimitExceeded") {
                // The rate limits: a wait with backoff, not a refusal of the token.
                SetCode(code, VELMVFS::VFS_ERR_THROTTLED, PLAT_ERR_REQUEST_REFUSED);
            } else {
                if (_d) {
                    _d->throttledWaits = 0;
                }
                if (reason == "appNotInstalled" || reason == "userAccess" || reason == "appNotConfigured" ||
                    reason == "appBlacklisted") {
                    SetCode(code, VELMVFS::VFS_ERR_ACCESS_REFUSED, PLAT_ERR_REQUEST_REFUSED);
                } else {
                    // A refusal (insufficientPermissions, forbidden, domainPolicy, ...): asking
                    // again gets the same answer.
                    SetCode(code, VELMVFS::VFS_ERR_FORBIDDEN, PLAT_ERR_PERMISSION);
                }
            }
            break;
        }
        case 404:
            SetCode(code, VELMVFS::VFS_ERR_NOT_FOUND, PLAT_ERR_IO);
            break;
        case 429:
            // Too many requests: retried after a growing wait.
            SetCode(code, VELMVFS::VFS_ERR_THROTTLED, PLAT_ERR_REQUEST_REFUSED);
            break;
        case 500:
        case 503:
            SetCode(code, VELMVFS::VFS_ERR_SERVER_ERROR, PLAT_ERR_REQUEST_FAILED);
            break;
        default:
            OtherStatusRule(status, code);
            break;
    }
    return false;
}

bool GDriveErrorHandler::IsNeedRetry() {
    const int code = GetErrorCode();
    return ErrorHandler::IsNeedRetry() || code == VELMVFS::VFS_ERR_THROTTLED || code == VELMVFS::VFS_ERR_SERVER_ERROR;
}

unsigned int GDriveErrorHandler::GetRetrySleepTime() {
    const int code = GetErrorCode();
    if (code == VELMVFS::VFS_ERR_THROTTLED || code == VELMVFS::VFS_ERR_SERVER_ERROR) {
        // A wait the answer names comes first.
        const unsigned int named = NamedWait(_error, kGoogleMaxBackoff);
        if (named > 0) {
            return named;
        }
    }
    if (code == VELMVFS::VFS_ERR_THROTTLED) {
        unsigned int wait = kBusySleep;
        const unsigned int waits = _d ? _d->throttledWaits : 0;
        for (unsigned int i = 0; i < waits && wait < kGoogleMaxBackoff; ++i) {
            wait *= 2;
        }
        if (wait > kGoogleMaxBackoff) {
            wait = kGoogleMaxBackoff;
        }
        if (_d) {
            ++_d->throttledWaits;
        }
        return wait;
    }
    if (code == VELMVFS::VFS_ERR_FORBIDDEN || code == VELMVFS::VFS_ERR_SERVER_ERROR) {
        return kBusySleep;
    }
    return kDefaultSleep;
}

// ---------------------------------------------------------------------------------------------
// OneDrive

namespace {

// The reason a Graph error body gives: its "error" member when that is text, else the
// "code" of its "error" object; empty when the body has neither.
std::string GraphErrorReason(const std::string& body) {
    if (body.empty()) {
        return "";
    }
    Json::Value parsed;
    if (!ParseJson(body, parsed)) {
        VFS_LOGE("Failed to parse to json, %s", LogSafeText(body, 0).c_str());
        return "";
    }
    if (!parsed.isObject() || !parsed.isMember("error")) {
        return "";
    }
    const Json::Value& err = parsed["error"];
    if (err.isString()) {
        return err.asString();
    }
    if (err.isObject() && err["code"].isString()) {
        return err["code"].asString();
    }
    return "";
}

}  // namespace

bool OneDriveErrorHandler::ParseError(int status, __tag_vfs_err_* code) {
    if (StatusSuccess(status, 400, "OneDrive", code)) {
        return true;
    }
    switch (status) {
        case 400: {
            const std::string reason = GraphErrorReason(MsgText());
            if (reason == "resource_already_exists" || reason == "nameAlreadyExists") {
                SetCode(code, VELMVFS::VFS_ERR_EXISTS, PLAT_ERR_CONFLICT);
            } else if (reason == "request_parameter_too_large") {
                SetCode(code, VELMVFS::VFS_ERR_NAME_TOO_LONG, PLAT_ERR_NAME_TOO_LONG);
            } else if (reason == "request_parameter_invalid") {
                SetCode(code, VELMVFS::VFS_ERR_INVALID_NAME, PLAT_ERR_INVALID_NAME);
            } else {
                OAuthRule(code);
            }
            break;
        }
        case 401:
            SetCode(code, VELMVFS::VFS_ERR_ACCESS_REFUSED, PLAT_ERR_PERMISSION);
            break;
        case 403:
            SetCode(code, VELMVFS::VFS_ERR_FORBIDDEN, PLAT_ERR_PERMISSION);
            break;
        case 404:
            SetCode(code, VELMVFS::VFS_ERR_NOT_FOUND, PLAT_ERR_IO);
            break;
        case 409:
            // Graph answers a name taken in the target folder with 409 "nameAlreadyExists".
            if (GraphErrorReason(MsgText()) == "nameAlreadyExists") {
                SetCode(code, VELMVFS::VFS_ERR_EXISTS, PLAT_ERR_CONFLICT);
            } else {
                OtherStatusRule(status, code);
            }
            break;
        case 412:
            // The item changed since the eTag the request named.
            SetCode(code, VELMVFS::VFS_ERR_REQUEST_REJECTED, PLAT_ERR_REQUEST_FAILED);
            break;
        case 413:
            SetCode(code, VELMVFS::VFS_ERR_FILE_TOO_LARGE, PLAT_ERR_ENTITY_TOO_LARGE);
            break;
        case 416:
            SetCode(code, VELMVFS::VFS_ERR_BAD_RANGE, PLAT_ERR_REQUEST_FAILED);
            break;
        case 423:
            // The item is locked (checked out, or open for editing elsewhere).
            SetCode(code, VELMVFS::VFS_ERR_PERMISSION_DENIED, PLAT_ERR_PERMISSION);
            break;
        case 420:
        case 429:
            // 429 is Graph's throttling answer (420 the older one).
            SetCode(code, VELMVFS::VFS_ERR_THROTTLED, PLAT_ERR_REQUEST_REFUSED);
            break;
        case 500:
        case 503:
            SetCode(code, VELMVFS::VFS_ERR_SERVER_ERROR, PLAT_ERR_REQUEST_FAILED);
            break;
        case 507:
            SetCode(code, VELMVFS::VFS_ERR_QUOTA_EXCEEDED, PLAT_ERR_QUOTA);
            break;
        default:
            OtherStatusRule(status, code);
            break;
    }
    return false;
}

bool OneDriveErrorHandler::IsNeedRetry() {
    const int code = GetErrorCode();
    return ErrorHandler::IsNeedRetry() || IsBusyCode(code);
}

unsigned int OneDriveErrorHandler::GetRetrySleepTime() {
    const int code = GetErrorCode();
    if (code == VELMVFS::VFS_ERR_SERVER_ERROR || code == VELMVFS::VFS_ERR_THROTTLED) {
        // A throttled or unavailable Graph names its wait in Retry-After; it is bounded.
        const unsigned int named = NamedWait(_error, kMaxRetrySleepSeconds);
        if (named > 0) {
            return named;
        }
    }
    if (code == VELMVFS::VFS_ERR_SERVER_ERROR) {
        return kBusySleep;
    }
    if (code != VELMVFS::VFS_ERR_THROTTLED) {
        return kDefaultSleep;
    }
    const std::string body = MsgText();
    // The body is the service's own text: only its size goes to the log.
    VFS_LOGE("%s", LogSafeText(body, 0).c_str());
    if (body.empty()) {
        return kBusySleep;
    }
    Json::Value parsed;
    if (!ParseJson(body, parsed)) {
        VFS_LOGE("Failed to parse to json, %s", LogSafeText(body, 0).c_str());
        return kBusySleep;
    }
    if (!parsed.isObject() || !parsed["error"].isObject()) {
        return kBusySleep;
    }
    const Json::Value& err = parsed["error"];
    const std::string errCode = err["code"].isString() ? err["code"].asString() : "";
    const std::string message = err["message"].isString() ? err["message"].asString() : "";
    const std::string::size_type at = message.find("Wait ");
    if (errCode != "request_throttled" || message.empty() || at == std::string::npos) {
        return kBusySleep;
    }
    std::string number = message.substr(at + 5);
    const std::string::size_type blank = number.find(' ');
    if (blank != std::string::npos) {
        number.resize(blank);
    }
    errno = 0;
    const unsigned long long seconds = std::strtoull(number.c_str(), nullptr, 0);
    if (seconds == 0) {
        return 0;
    }
    // A server-named wait is bounded: a huge or overflowing number waits the cap, not forever.
    if (errno == ERANGE || seconds >= kMaxRetrySleepSeconds - 30) {
        return kMaxRetrySleepSeconds;
    }
    return static_cast<unsigned int>(seconds + 30);
}

// ---------------------------------------------------------------------------------------------
// Box

std::string GetBoxErrorCode(const std::string& body) {
    Json::Value parsed;
    if (!ParseJson(body, parsed) || !parsed.isObject()) {
        return "";
    }
    const Json::Value& code = parsed["code"];
    return code.isString() ? code.asString() : "";
}

bool BoxErrorHandler::ParseError(int status, __tag_vfs_err_* code) {
    if (StatusSuccess(status, 400, "Box", code)) {
        return true;
    }
    switch (status) {
        case 400:
            if (GetBoxErrorCode(MsgText()) == "item_name_invalid") {
                SetCode(code, VELMVFS::VFS_ERR_INVALID_NAME, PLAT_ERR_INVALID_NAME);
            } else {
                OAuthRule(code);
            }
            break;
        case 401:
            SetCode(code, VELMVFS::VFS_ERR_ACCESS_REFUSED, PLAT_ERR_PERMISSION);
            break;
        case 403: {
            const std::string boxCode = GetBoxErrorCode(MsgText());
            if (boxCode == "storage_limit_exceeded") {
                SetCode(code, VELMVFS::VFS_ERR_QUOTA_EXCEEDED, PLAT_ERR_QUOTA);
            } else if (boxCode == "file_size_limit_exceeded") {
                SetCode(code, VELMVFS::VFS_ERR_FILE_TOO_LARGE, PLAT_ERR_ENTITY_TOO_LARGE);
            } else {
                SetCode(code, VELMVFS::VFS_ERR_FORBIDDEN, PLAT_ERR_PERMISSION);
            }
            break;
        }
        case 404:
            SetCode(code, VELMVFS::VFS_ERR_NOT_FOUND, PLAT_ERR_IO);
            break;
        case 405:
            SetCode(code, VELMVFS::VFS_ERR_UNSUPPORTED_REQUEST, PLAT_ERR_REQUEST_REFUSED);
            break;
        case 409: {
            // A conflict names its kind: a name in use is "exists"; an operation blocked for a
            // moment, or a name held while another request creates it, is asked again later.
            const std::string boxCode = GetBoxErrorCode(MsgText());
            if (boxCode == "item_name_in_use" || boxCode == "conflict") {
                SetCode(code, VELMVFS::VFS_ERR_EXISTS, PLAT_ERR_CONFLICT);
            } else if (boxCode == "operation_blocked_temporary" || boxCode == "name_temporarily_reserved") {
                SetCode(code, VELMVFS::VFS_ERR_THROTTLED, PLAT_ERR_REQUEST_FAILED);
            } else {
                SetCode(code, VELMVFS::VFS_ERR_REQUEST_REJECTED, PLAT_ERR_REQUEST_FAILED);
            }
            break;
        }
        case 412:
            SetCode(code, VELMVFS::VFS_ERR_REQUEST_REJECTED, PLAT_ERR_REQUEST_FAILED);
            break;
        case 429:
            SetCode(code, VELMVFS::VFS_ERR_THROTTLED, PLAT_ERR_REQUEST_FAILED);
            break;
        case 500:
        case 503:
            SetCode(code, VELMVFS::VFS_ERR_SERVER_ERROR, PLAT_ERR_REQUEST_FAILED);
            break;
        default:
            OtherStatusRule(status, code);
            break;
    }
    return false;
}

bool BoxErrorHandler::IsNeedRetry() {
    const int code = GetErrorCode();
    return ErrorHandler::IsNeedRetry() || IsBusyCode(code);
}

unsigned int BoxErrorHandler::GetRetrySleepTime() {
    const int code = GetErrorCode();
    if (!IsBusyCode(code)) {
        return kDefaultSleep;
    }
    const unsigned int named = NamedWait(_error, kBoxMaxRetryAfter);
    return named > 0 ? named : kBusySleep;
}

// ---------------------------------------------------------------------------------------------
// Dropbox

bool DropboxErrorHandler::ParseError(int status, __tag_vfs_err_* code) {
    if (StatusSuccess(status, 400, "dropbox", code)) {
        return true;
    }
    switch (status) {
        case 400: {
            // The API answers bad input with plain text; the token endpoint refuses a
            // refresh token it no longer knows with the OAuth error "invalid_grant".
            Json::Value parsed;
            const bool grant = ParseJson(MsgText(), parsed) && parsed.isObject() && parsed["error"].isString() &&
                               parsed["error"].asString() == "invalid_grant";
            if (grant) {
                SetCode(code, VELMVFS::VFS_ERR_ACCESS_REFUSED, PLAT_ERR_PERMISSION);
            } else {
                SetCode(code, VELMVFS::VFS_ERR_BAD_REQUEST, PLAT_ERR_REQUEST_FAILED);
            }
            break;
        }
        case 401:
            SetCode(code, VELMVFS::VFS_ERR_ACCESS_REFUSED, PLAT_ERR_PERMISSION);
            break;
        case 409: {
            std::string tag;
            // The tag in the summary ("path/too_many_write_operations/..."), for an answer
            // that nests it deeper than the rule below reads.
            std::string summaryTag;
            const std::string body = MsgText();
            Json::Value parsed;
            if (ParseJson(body, parsed)) {
                // The summary names the error; the body may carry names of the account's items.
                const Json::Value& summary = parsed.isObject() ? parsed["error_summary"] : Json::Value::null;
                if (summary.isString() && summary.asString().find("too_many_write_operations") != std::string::npos) {
                    summaryTag = "too_many_write_operations";
                }
                VFS_LOGE("Dropbox Error: %s",
                         summary.isString() ? LogSafeText(summary.asString()).c_str() : "(no summary)");
                const Json::Value err = parsed.isObject() ? parsed["error"] : Json::Value();
                const std::string outer = VELMVFS::JsonMember::Text(err, ".tag");
                if (outer == "path" || outer == "path_lookup" || outer == "from_lookup" || outer == "from_write" ||
                    outer == "to") {
                    if (err.isMember(outer)) {
                        tag = VELMVFS::JsonMember::Text(err[outer], ".tag");
                    } else if (err.isMember("reason")) {
                        tag = VELMVFS::JsonMember::Text(err["reason"], ".tag");
                    } else {
                        tag = outer;
                    }
                } else {
                    tag = outer;
                }
            }
            if (tag == "no_permission" || tag == "no_write_permission") {
                SetCode(code, VELMVFS::VFS_ERR_PERMISSION_DENIED, PLAT_ERR_PERMISSION);
            } else if (tag == "not_found") {
                SetCode(code, VELMVFS::VFS_ERR_NOT_FOUND, PLAT_ERR_IO);
            } else if (tag == "too_many_files") {
                SetCode(code, VELMVFS::VFS_ERR_TOO_MANY_FILES, PLAT_ERR_REQUEST_FAILED);
            } else if (tag == "conflict") {
                SetCode(code, VELMVFS::VFS_ERR_EXISTS, PLAT_ERR_CONFLICT);
            } else if (tag == "insufficient_space") {
                SetCode(code, VELMVFS::VFS_ERR_NO_SPACE, PLAT_ERR_NO_SPACE);
            } else if (tag == "too_many_write_operations" || summaryTag == "too_many_write_operations") {
                // Too many writes at once in the account: asked again after a wait.
                SetCode(code, VELMVFS::VFS_ERR_THROTTLED, PLAT_ERR_REQUEST_FAILED);
            } else {
                SetCode(code, VELMVFS::VFS_ERR_REQUEST_REJECTED, PLAT_ERR_REQUEST_FAILED);
            }
            break;
        }
        case 429:
        case 503:
            SetCode(code, VELMVFS::VFS_ERR_THROTTLED, PLAT_ERR_REQUEST_FAILED);
            break;
        case 507:
            SetCode(code, VELMVFS::VFS_ERR_QUOTA_EXCEEDED, PLAT_ERR_QUOTA);
            break;
        default:
            OtherStatusRule(status, code);
            break;
    }
    return false;
}

bool DropboxErrorHandler::IsNeedRetry() {
    const int code = GetErrorCode();
    return ErrorHandler::IsNeedRetry() || IsBusyCode(code);
}

unsigned int DropboxErrorHandler::GetRetrySleepTime() {
    const int code = GetErrorCode();
    if (code == VELMVFS::VFS_ERR_THROTTLED) {
        // The Retry-After header comes first (a rate limit answered in plain text has no
        // other); then the body's {"error": {"retry_after": s}}. Both within
        // kDropboxMaxRetryAfter.
        const unsigned int named = NamedWait(_error, kDropboxMaxRetryAfter);
        if (named > 0) {
            return named;
        }
    }
    if (code == VELMVFS::VFS_ERR_THROTTLED && RecordInt("response_code") == 429) {
        Json::Value parsed;
        if (ParseJson(MsgText(), parsed) && parsed.isObject() && parsed["error"].isObject()) {
            const Json::Value& after = parsed["error"]["retry_after"];
            if (after.isUInt()) {
                const unsigned int seconds = after.asUInt();
                return seconds < kDropboxMaxRetryAfter ? seconds : kDropboxMaxRetryAfter;
            }
        }
    }
    return IsBusyCode(code) ? kBusySleep : kDefaultSleep;
}

// ---------------------------------------------------------------------------------------------
// WebDAV

bool DavErrorHandler::ParseError(int status, __tag_vfs_err_* code) {
    if (StatusSuccess(status, 400, "dav", code)) {
        return true;
    }
    switch (status) {
        case 400:
        case 411:
        case 412:
        case 414:
        case 415:
        case 424:
        case 501:
            SetCode(code, VELMVFS::VFS_ERR_REQUEST_REJECTED, PLAT_ERR_REQUEST_FAILED);
            break;
        case 401:
        case 402:
        case 403:
        case 407:
        case 423:
            SetCode(code, VELMVFS::VFS_ERR_PERMISSION_DENIED, PLAT_ERR_PERMISSION);
            break;
        case 404:
        case 410:
            SetCode(code, VELMVFS::VFS_ERR_NOT_FOUND, PLAT_ERR_IO);
            break;
        case 405:
            SetCode(code, VELMVFS::VFS_ERR_UNSUPPORTED_COMMAND, PLAT_ERR_UNSUPPORTED_COMMAND);
            break;
        case 408:
        case 504:
            SetCode(code, VELMVFS::VFS_ERR_SERVER_TIMEOUT, PLAT_ERR_SERVER_BUSY);
            break;
        case 409:
            SetCode(code, VELMVFS::VFS_ERR_EXISTS, PLAT_ERR_CONFLICT);
            break;
        case 413:
            SetCode(code, VELMVFS::VFS_ERR_FILE_TOO_LARGE, PLAT_ERR_ENTITY_TOO_LARGE);
            break;
        case 507:
            SetCode(code, VELMVFS::VFS_ERR_NO_SPACE, PLAT_ERR_NO_SPACE);
            break;
        default:
            SetCode(code, VELMVFS::VFS_ERR_REMOTE_ERROR, PLAT_ERR_REMOTE);
            break;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// FTP, FTPS, SFTP

bool FTPErrorHandler::ParseError(int status, __tag_vfs_err_* code) {
    if (StatusSuccess(status, 300, "ftp", code)) {
        return true;
    }
    switch (status) {
        case 332:
        case 500:
        case 501:
        case 502:
        case 503:
        case 504:
        case 522:
        case 532:
            SetCode(code, VELMVFS::VFS_ERR_UNSUPPORTED_COMMAND, PLAT_ERR_UNSUPPORTED_COMMAND);
            break;
        case 421:
            SetCode(code, VELMVFS::VFS_ERR_TOO_MANY_CONNECTIONS, PLAT_ERR_SERVER_BUSY);
            break;
        case 452:
        case 552:
            SetCode(code, VELMVFS::VFS_ERR_NO_SPACE, PLAT_ERR_NO_SPACE);
            break;
        case 530:
        case 553:
            SetCode(code, VELMVFS::VFS_ERR_PERMISSION_DENIED, PLAT_ERR_PERMISSION);
            break;
        default:  // 425, 426, 450, 451, 550, 551 and every other code of 300 and above
            SetCode(code, VELMVFS::VFS_ERR_NOT_FOUND, PLAT_ERR_IO);
            break;
    }
    return false;
}

bool FTPErrorHandler::IsNeedRetry() {
    if (GetRespErrorCode() == 421) {
        return false;
    }
    return ErrorHandler::IsNeedRetry();
}

}  // namespace VELMCloud
