// Classification of one cloud or file-server request (libcurl result, status, body) into the
// library's error code, the platform error number and a success flag, and the retry policy
// that the request engine asks between attempts.
#pragma once
#include <string>
#include <json/json.h>
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_export.h"

namespace VELMCloud {

// The longest wait a server may ask for between two attempts, in seconds.
constexpr unsigned int kMaxRetrySleepSeconds = 3600;

// What every service shares: the libcurl result table, the libcurl results worth a retry,
// the default wait of 3 seconds and the reader of an OAuth 2 "error" member.
// The record {"curl_code", "response_code", "msg", "code"} describes the last classification.
class VELMVFS_API ErrorHandler {
public:
    ErrorHandler();
    virtual ~ErrorHandler();

    // Retry policy, read from the record of the last classification.
    virtual bool IsNeedRetry();
    virtual unsigned int GetRetrySleepTime();
    // The service's status table: stores the code, sets the platform number, true for a
    // success status. The base class treats every status as success.
    virtual bool ParseError(int status, VELMVFS::__tag_vfs_err_* code);
    // The text of the top-level "error" member of the body in "msg" (the body is replaced by
    // its parse result); empty when there is none.
    virtual std::string GetErrorCodeFromBadReq();

    // The whole classification of one request. info carries "curl_code", "response_code" and
    // "msg"; failOnError tells whether libcurl itself failed on HTTP error statuses.
    bool ParseError(const Json::Value& info, bool failOnError);
    // The libcurl result alone: 0 libcurl succeeded, 1 a classified libcurl failure, 2 the
    // status must decide (result 22) or the result is not in the table.
    int ParseCurlError(int curlCode, VELMVFS::__tag_vfs_err_* code);

    Json::Value GetError() const;
    int GetCurlErrorCode() const;
    int GetRespErrorCode() const;
    int GetErrorCode() const;

protected:
    // "msg" as text ("" when it is not text).
    std::string MsgText() const;
    int RecordInt(const char* key) const;
    // Shared body of the four clouds' and the file servers' tables: a status below
    // failureFrom is success; otherwise logs "<service> response error code=%d".
    bool StatusSuccess(int status, int failureFrom, const char* service, VELMVFS::__tag_vfs_err_* code);
    // Stores code and platform number of one failure row.
    void SetCode(VELMVFS::__tag_vfs_err_* code, VELMVFS::__tag_vfs_err_ value, int platformNumber);
    // The OAuth rule: "invalid_grant" gives access refused, anything else a bad request.
    void OAuthRule(VELMVFS::__tag_vfs_err_* code);
    // A status the service's table does not list: below 500 unknown, else a server error.
    void OtherStatusRule(int status, VELMVFS::__tag_vfs_err_* code);

    Json::Value _error;
};

class VELMVFS_API GDriveErrorHandler : public ErrorHandler {
public:
    GDriveErrorHandler();
    GDriveErrorHandler(const GDriveErrorHandler& other);
    GDriveErrorHandler& operator=(const GDriveErrorHandler& other);
    ~GDriveErrorHandler() override;

    using ErrorHandler::ParseError;
    bool IsNeedRetry() override;
    unsigned int GetRetrySleepTime() override;
    bool ParseError(int status, VELMVFS::__tag_vfs_err_* code) override;

private:
    // The handler's own state (the run of rate-limit answers); further state goes there too,
    // so that the class keeps its size.
    struct Private;
    Private* _d;
};

class VELMVFS_API OneDriveErrorHandler : public ErrorHandler {
public:
    using ErrorHandler::ParseError;
    bool IsNeedRetry() override;
    unsigned int GetRetrySleepTime() override;
    bool ParseError(int status, VELMVFS::__tag_vfs_err_* code) override;
};

class VELMVFS_API BoxErrorHandler : public ErrorHandler {
public:
    using ErrorHandler::ParseError;
    bool IsNeedRetry() override;
    unsigned int GetRetrySleepTime() override;
    bool ParseError(int status, VELMVFS::__tag_vfs_err_* code) override;
};

class VELMVFS_API DropboxErrorHandler : public ErrorHandler {
public:
    using ErrorHandler::ParseError;
    bool IsNeedRetry() override;
    unsigned int GetRetrySleepTime() override;
    bool ParseError(int status, VELMVFS::__tag_vfs_err_* code) override;
};

// WebDAV servers: status 400 and above fail; the body is not read.
class VELMVFS_API DavErrorHandler : public ErrorHandler {
public:
    using ErrorHandler::ParseError;
    bool ParseError(int status, VELMVFS::__tag_vfs_err_* code) override;
};

// FTP, FTPS and SFTP servers: reply codes 300 and above fail; 421 is never retried.
class VELMVFS_API FTPErrorHandler : public ErrorHandler {
public:
    using ErrorHandler::ParseError;
    bool IsNeedRetry() override;
    bool ParseError(int status, VELMVFS::__tag_vfs_err_* code) override;
};

// The top-level "code" text of a Box error body; "" when the body is empty, not JSON or not
// an object.
VELMVFS_API std::string GetBoxErrorCode(const std::string& body);

}  // namespace VELMCloud
