// The cloud clients: the abstract client VELMCloud::Cloud (request engine, error record, path
// mapping, the transfer engine and the relayed web transfers) and its OAuth 2 layer
// VELMCloud::PublicCloud (tokens, refresh, write-back to the profile stores).
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <string>

#include <curl/curl.h>
#include <json/json.h>

#include "velm/json.h"
#include "velmvfs/velmvfs_api_handler.h"
#include "velmvfs/velmvfs_error.h"
#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_server.h"

// The upload program's progress record of a relayed upload: the program owns it and hands it
// to VELMCloud::Cloud::RelayUploadInit.
typedef struct _tag_cgi_upload_progress_ {
    unsigned long long consumed;  // bytes of the request body read so far (the program's own included)
    unsigned long long length;    // length of the whole request body
    int32_t status;               // 0 while nothing failed; a negative UPLOAD_STATUS_* on failure
} CGI_UPLOAD_PROGRESS;

namespace VELMCloud {

// Cloud kind from a URI scheme; only VFS, GDRIVE, DROPBOX, ONEDRIVE and BOX have clients.
typedef enum _tag_cloud_type {
    CLOUD_TYPE_NONE = 0,
    CLOUD_TYPE_VFS = 1,
    CLOUD_TYPE_GDRIVE = 2,
    CLOUD_TYPE_DROPBOX = 3,
    CLOUD_TYPE_ONEDRIVE = 4,
    CLOUD_TYPE_ONEDRIVE_OTHER = 5,
    CLOUD_TYPE_BOX = 6,
    CLOUD_TYPE_HUBIC = 7,
    CLOUD_TYPE_AWSS3 = 8,
} CLOUD_TYPE;

// Status values of a relayed upload, written into _tag_cgi_upload_progress_::status.
enum {
    UPLOAD_STATUS_OK = 0,
    UPLOAD_STATUS_NO_PERMISSION = -1,
    UPLOAD_STATUS_NOT_FOUND = -4,
    UPLOAD_STATUS_NO_DATA = -7,
    UPLOAD_STATUS_FAILED = -9,
    UPLOAD_STATUS_NO_SPACE = -11,
    UPLOAD_STATUS_TOO_LARGE = -15,
    UPLOAD_STATUS_REFUSED = -16,
    UPLOAD_STATUS_INVALID_NAME = -17,
};

// XferData (callback, mode, user data) and FormUploadData (multipart description) come with
// the request engine's header.

// The per-transfer record of the engine's file and memory callbacks.
struct XferCallbackData {
    int32_t fd = -1;                  // file source or target; -1: the memory buffer is the target
    char* buffer = nullptr;           // memory target
    unsigned long long written = 0;   // bytes appended to the memory buffer
    bool limited = false;             // reads stop at chunkLeft
    uint32_t chunkLength = 0;         // set with chunkLeft by providers that upload in chunks
    uint32_t chunkLeft = 0;           // bytes left in the chunk, counted down while limited
    bool noData = true;               // cleared by the first call of a write callback
    CURL* curl = nullptr;             // the request's easy handle (set by Upload/Download)
    unsigned long long capacity = 0;  // room of the memory buffer; nothing is written beyond it
};

// The per-transfer parameter object ("url", "total_bytes", "filesize", "from_bytes", "len" and
// the providers' own keys).
typedef Json::Value XferParams;

// Callbacks of the transfer calls (each may be null).
typedef int (*XferProgressCallback)(unsigned long long step, unsigned long long done);
typedef int (*XferCancelCallback)();
typedef long long (*XferThrottleCallback)(unsigned long long step, unsigned long long done);
typedef void (*RelayProgressCallback)(unsigned long long consumed, unsigned long long length);
typedef long long (*RelayThrottleCallback)(unsigned long long lastCount, unsigned long long consumed,
                                           unsigned long long length);

class VELMVFS_API Cloud {
public:
    Cloud();
    virtual ~Cloud();
    Cloud(const Cloud&) = delete;
    Cloud& operator=(const Cloud&) = delete;

    // Virtual operations, in slot order.
    // Fills the transfer parameters of the item at the share path for "Upload" or "Download"
    // (or "Download=<MIME type>"). Here: "url" = the share path.
    virtual bool GetMetaDataByURI(const std::string& sharePath, Json::Value& params, const std::string& action);
    // Size of the file at the share path, from the user's FUSE folder.
    virtual bool GetFileSize(const std::string& sharePath, long long* size);
    // True for names that file moves and copies to a cloud skip (desktop.ini, thumbs.db, ...).
    virtual bool IsSkipMVCPFile(const std::string& path);
    virtual bool CanFileUpload(unsigned long long size);
    virtual _tag_cloud_type GetCloudType() = 0;
    virtual bool GetAccountInfo(const Json::Value& params, Json::Value& account) = 0;
    virtual bool GetFileInfo(const std::string& item, const Json::Value& params, Json::Value& out) = 0;
    virtual bool ListFolder(const std::string& folder, const Json::Value& params, Json::Value& items) = 0;
    virtual bool CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) = 0;
    virtual bool Delete(const std::string& item) = 0;
    virtual bool Rename(const std::string& item, const std::string& newName) = 0;
    virtual bool Copy(const std::string& source, const std::string& destination) = 0;
    virtual bool Move(const std::string& source, const std::string& destination) = 0;
    virtual bool UploadProcess(XferData* xfer, const Json::Value& params) = 0;
    virtual bool DownloadProcess(XferData* xfer, const Json::Value& params) = 0;
    // Called last by each provider constructor: installs the error handler in the own engine.
    virtual void Init() = 0;
    // Creates the provider's error handler and hands it to the engine (which owns it).
    virtual void SetAPIErrorHandler(APIHandler* handler) = 0;

    APIHandler* GetAPIHandler() { return _apiHandler; }
    std::string GetServerID() const { return _serverID; }
    unsigned int GetUID() const { return _uid; }
    bool IsNeedRetry();
    int GetRetrySleepTime();

    // Path forms: server path "/a/b"; share path = server ID + server path; full path = the
    // same item in the user's FUSE folder. Every mapping from a share path refuses "..".
    bool GetFullPathByURI(const std::string& sharePath, std::string& fullPath);
    std::string GetSharePathByServerPath(const std::string& serverPath);
    bool GetFullPathByServerPath(const std::string& serverPath, std::string& fullPath);
    std::string GetServerPathBySharePath(const std::string& sharePath);
    // Names that listings leave out.
    static bool IsHiddenFilePath(const std::string& path, const std::string& name);

    // The record of the last failure: the engine's {"curl_code", "response_code", "msg",
    // "code"} or "code" and "msg" alone. A success never clears it.
    void SetError(const Json::Value& error);
    void SetError(VELMVFS::__tag_vfs_err_ code, const std::string& msg);
    Json::Value GetError() const;
    int GetErrorCode() const;
    // GIO error code (GIOErrorEnum) of GetErrorCode(): codes 25..56 by table, else 0.
    int GetGIOError() const;

    // Process-wide libcurl set-up (global init and the share handle); call once before the
    // process's threads start, and CleanupCurlGlobal at the end.
    static void InitCurlGlobal();
    static void CleanupCurlGlobal();

    // Transfer engine.
    bool InitXferData(XferData* xfer);
    bool Upload(XferData* xfer, const Json::Value& params);
    bool Download(XferData* xfer, const Json::Value& params);
    static bool UploadFile(Cloud* cloud, const std::string& sharePath, int fd, long long size,
                           XferProgressCallback progress, XferCancelCallback cancel, XferThrottleCallback throttle);
    static bool DownloadFile(Cloud* cloud, const std::string& sharePath, int fd, long long size,
                             XferProgressCallback progress, XferCancelCallback cancel, XferThrottleCallback throttle);
    static bool DownloadFileToBuffer(Cloud* cloud, const std::string& url, char* buffer, long long offset,
                                     long long length, long long* got, XferProgressCallback progress,
                                     XferCancelCallback cancel, XferThrottleCallback throttle);
    static bool CopyFile(Cloud* src, Cloud* dst, const std::string& srcPath, const std::string& dstPath, long long size,
                         XferProgressCallback progress, XferCancelCallback cancel, XferThrottleCallback throttle);

    // Relayed web transfers.
    static bool RelayUploadInit(Cloud* cloud, const char* sharePath, _tag_cgi_upload_progress_* progress,
                                const char* delimiter, RelayProgressCallback progressCb, XferCancelCallback cancel,
                                RelayThrottleCallback throttle, unsigned long long* counter, long long size);
    static bool RelayUploadFile();
    static int GetUploadErrorCode(Cloud* cloud);
    static bool RelayDownloadInit(Cloud* cloud, const char* sharePath, XferThrottleCallback throttle,
                                  const std::string& mimeType);
    static bool RelayDownloadGetFileSizeAndMimeType(long long* size, std::string& mimeType);
    static bool RelayDownloadFile(int fd, long long from, long long to);

    // Process-wide data.
    static bool _gblInitCurlGlobal;
    static CURLSH* _gShare_handle;
    // One mutex per lock of the TLS library (CRYPTO_num_locks()). OpenSSL 3 locks itself and
    // never calls a locking callback; the array is kept for callers that use it.
    static pthread_mutex_t* _glockarray;

protected:
    // done, unless the engine's last answer was 202 or 308 (VFS_ERR_PENDING): then the
    // error record takes that answer and the result is false.
    bool TransferCompleted(bool done);

    unsigned int _uid;
    std::string _serverID;
    APIHandler* _apiHandler;
    Json::Value _error;
};

// OAuth 2 tokens of a cloud connection. expireTime: decimal epoch seconds; "" never expires.
struct TokenInfo {
    std::string accessToken;
    std::string refreshToken;
    std::string expireTime;
};

namespace ProfileText {
// A profile member read as text: strings as they are, integers in decimal, else the default.
inline std::string Read(const Json::Value& profile, const char* key, const char* fallback = "") {
    if (!profile.isObject() || !profile.isMember(key)) {
        return fallback;
    }
    const Json::Value& v = profile[key];
    if (v.isString()) {
        return v.asString();
    }
    if (v.isInt64()) {
        return std::to_string(v.asInt64());
    }
    if (v.isUInt64()) {
        return std::to_string(v.asUInt64());
    }
    return fallback;
}
}  // namespace ProfileText

class VELMVFS_API PublicCloud : public Cloud {
public:
    PublicCloud();
    // From a connection profile with plain tokens; each provider constructor runs this and
    // then its Init.
    PublicCloud(unsigned int uid, const Json::Value& profile);
    ~PublicCloud() override;

    // Virtual operations after those of Cloud.
    // Reads the account and writes it into the live record, then the saved profile.
    virtual bool UpdateAccountInfo();
    // Sends the prepared request of the own engine; an access refusal (25) forces one refresh
    // and one resend with the new token.
    virtual bool DoAPIRequest(int retries);
    // Puts the provider's token request (URL and form) into the refresh's own engine.
    virtual bool SetRefreshTokenParam(APIHandler* handler) = 0;

    // 1 valid, 0 stale, -1 the clock could not be read.
    int IsAccessTokenValid();
    // Renews a stale (or, forced, any) access token under the user's mount lock and writes it
    // back to the live record and the saved profile.
    bool RefreshToken(bool force);
    bool UpdateProfileConfig(VELMVFS::Server::VFS_CONFIG_MODE mode, const Json::Value& changes);

    const TokenInfo& GetTokenInfo() const { return _tokens; }
    std::string GetClientID() const { return _clientID; }
    Json::Value GetAccountInfoCache() const { return _accountInfo; }

protected:
    // UpdateAccountInfo with the provider's account query: the account read with params goes
    // into the live record, then the saved profile.
    bool StoreAccountInfo(const Json::Value& params);

    TokenInfo _tokens;
    std::string _clientID;
    Json::Value _accountInfo;

private:
    // Under the refresh's locks: takes over a valid token that differs from this object's
    // from the live record, else the saved profile (another object, thread or process renewed
    // it); true when it did.
    bool AdoptRenewedToken();
};

}  // namespace VELMCloud

// The clients of the chief header: the four clouds, the file-server client and the factories.
#include "velmvfs/velmvfs_box.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_dropbox.h"
#include "velmvfs/velmvfs_gdrive.h"
#include "velmvfs/velmvfs_onedrive.h"
#include "velmvfs/velmvfs_vfs_cloud.h"
