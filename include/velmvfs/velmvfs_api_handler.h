// The request engine of the cloud and file-server clients: one libcurl easy handle, a JSON
// description of the request, transfer options, and Process(n) with the retry policy of the
// installed error handler.
#pragma once
#include <string>
#include <curl/curl.h>
#include <json/json.h>
#include "velmvfs/velmvfs_error_handler.h"
#include "velmvfs/velmvfs_export.h"

namespace VELMCloud {

enum { XFER_MODE_DOWNLOAD = 0, XFER_MODE_UPLOAD = 1 };

// The schemes of the file-server transfer client (APIHandler::SetAllowedProtocols).
constexpr const char* kFileServerProtocols = "ftp,ftps,sftp,http,https";

// A libcurl read or write function (data, item size, item count, user data).
typedef size_t (*XferCallbackFn)(char* data, size_t size, size_t count, void* userdata);
// libcurl's seek function: restarts a streamed body. offset counts from the body's first byte
// (libcurl and the engine only ever ask for offset 0, SEEK_SET); answers CURL_SEEKFUNC_*.
typedef int (*XferSeekFn)(void* userdata, curl_off_t offset, int origin);

// The binding of one transfer: the callback, its mode and the user data handed to it.
// seek, when set, restarts the body source (mode 1) from its first byte with the same user
// data: the engine installs it as the request's seek function, so a retried or
// re-authenticated request sends the whole body again; a body without one is never resent.
struct XferData {
    XferCallbackFn callback = nullptr;
    int mode = XFER_MODE_DOWNLOAD;
    void* userdata = nullptr;
    XferSeekFn seek = nullptr;
};

// A multipart upload: JSON text parts (name -> text, sent as "application/json;
// charset=UTF-8", in member-name order) and then, when name is not empty, the file part named
// name with file name "file", contentLength bytes streamed through source.
// The engine keeps only the pointer: the form must live until the request is over.
struct FormUploadData {
    XferData* source = nullptr;
    std::string name;
    long long contentLength = 0;
    Json::Value jsonParts = Json::Value(Json::objectValue);
};

// A body read from a file descriptor, starting at the descriptor's position when Open is
// called: Read and Seek are libcurl callbacks over it, Seek(0, SEEK_SET) goes back to that
// position and resets the count, so every attempt sends the same bytes.
struct VELMVFS_API DescriptorBody {
    int fd = -1;
    long long start = 0;
    long long sent = 0;

    bool Open(int descriptor);
    static size_t Read(char* data, size_t size, size_t count, void* body);
    static int Seek(void* body, curl_off_t offset, int origin);
    XferData Binding() { return XferData{&DescriptorBody::Read, XFER_MODE_UPLOAD, this, &DescriptorBody::Seek}; }
};

// A URL as it may be logged, parsed as libcurl parses it: its scheme, host and port only, never
// the credentials of the authority, the path or the query (session, upload and signed download
// URLs carry their capability there); "" for a text libcurl takes as no URL.
VELMVFS_API std::string LogSafeURL(const std::string& url);
// The same form (kept for callers that name the host explicitly).
VELMVFS_API std::string LogURLHost(const std::string& url);
// Text a server chose (an error code, a reason) as it may be logged: at most limit bytes, with
// control characters, backslashes and bytes above 0x7E escaped as \xNN, and a note of the full
// length when it was cut. Never pass a response body that can carry tokens or capability URLs.
VELMVFS_API std::string LogSafeText(const std::string& text, size_t limit = 256);
// The service's own error code in an error record's "msg" when that is a JSON error answer
// ("error" as text, "error"."code", "error_summary", or a top-level "code" text); "" otherwise.
VELMVFS_API std::string ServiceErrorCode(const Json::Value& error);
// An error record as it may be logged: its numbers and the service's error code (bounded),
// never "msg" itself, which holds the answer's body (tokens, download or session URLs).
VELMVFS_API std::string LogSafeError(const Json::Value& error);

class VELMVFS_API APIHandler {
public:
    APIHandler();
    ~APIHandler();
    APIHandler(const APIHandler&) = delete;
    APIHandler& operator=(const APIHandler&) = delete;

    // Life cycle and request description.
    bool Init();
    void Reset();
    bool SetBasicOpt();
    void SetURL(const std::string& url, bool needEscape);
    // An address that is itself a credential (an upload session, a pre-authenticated link):
    // sent as it is, and only its host ever reaches the log.
    void SetCredentialURL(const std::string& url);
    bool AddHeader(const Json::Value& headers);
    bool AddHeader(const std::string& name, const std::string& value);
    bool AddGetParam(const Json::Value& params);
    bool AddGetParam(const std::string& name, const std::string& value);
    bool AddGetParam(const std::string& name, bool value);
    bool AddPostParam(const Json::Value& params);
    bool AddPostParam(const std::string& name, const std::string& value);
    bool AddPostRawParam(const Json::Value& body);
    bool SetReqMethod(const std::string& method);
    void SetFormUploadData(FormUploadData* form);
    void SetReturnOnError(bool on);
    // Takes ownership (null allowed); an earlier handler is deleted.
    void SetErrorHandler(ErrorHandler* handler);
    bool Process(int n);

    std::string GetResponse() const;
    // Header name -> value of the last attempt. Names are kept in one canonical spelling
    // (each hyphen-separated word capitalised: "Location", "Content-Range", "Etag"), so the
    // lookups do not depend on the case the server used (HTTP/2 sends lower case).
    Json::Value GetHeaderResponse() const;
    // Looks a response header up without regard to case.
    bool GetHeaderValue(const std::string& name, std::string& value) const;
    Json::Value GetError() const;
    bool IsNeedRetry();
    unsigned int GetRetrySleepTime();
    bool ParseCurlError(CURLcode code);
    // The easy handle. Options set on it directly do not outlive the request: the next Init
    // starts from a reset handle.
    CURL* GetCurlHandler() const;
    void ResetRespString();
    void ResetRespHeader();
    bool BuildHeaderParam(curl_slist** list);
    std::string BuildParamString(const Json::Value& params);
    std::string EscapeURLString(const std::string& text);

    // Transfer options.
    bool SetWriteFunAndData(curl_write_callback fn, void* data);
    bool SetReadFunAndData(curl_read_callback fn, void* data);
    // The rewind of a body set with SetReadFunAndData (see XferData::seek).
    bool SetSeekFunAndData(curl_seek_callback fn, void* data);
    bool SetHeaderFunAndData(curl_write_callback fn, void* data);
    bool SetUploadOpt(bool muted);
    bool SetUploadSize(long long size);
    bool SetRange(const std::string& range);
    bool SetNoBody(bool on);
    bool SetShareCurlHandler(void* share);
    // The schemes libcurl may speak, for the request and for every redirect (libcurl's
    // comma-separated list; "https" unless set). Kept across Init and Reset: a handle that lacks
    // them (never set up, or reset) gets them before its next request. A handle allowed more than
    // https reaches hosts a user chose, so it also refuses answers whose header block starts
    // with a folded line (libcurl 7.88 misreads them on a reused handle).
    bool SetAllowedProtocols(const std::string& list);

    // File-server options.
    bool SetUserPwOpt(const std::string& user, const std::string& password, unsigned long authKind);
    bool SetCodePage(std::string codePage, curl_slist** quote);
    bool SetFTPEPSV(bool on);
    bool SetFTPCWD(bool single);
    void SetVFSURL(const std::string& url);
    void SetSSLOpt(const std::string& url);

    // libcurl callbacks.
    static size_t WriteToStrBuf(char* data, size_t size, size_t count, std::string* out);
    static size_t MutedWriteCallback(void* data, size_t size, size_t count, void* unused);
    static size_t WriteHeaderToJsonValue(char* data, size_t size, size_t count, Json::Value* headers);
    // Formats libcurl's debug output. It sees request headers (tokens, passwords): it is for
    // tests only and nothing in the library installs it.
    static int WriteToDebugStr(CURL* handle, curl_infotype type, char* data, size_t size, std::string* out);

    // Process-wide share handle (DNS cache, TLS sessions) that every engine made afterwards
    // attaches; the cloud base's process set-up sets it and clears it at clean-up.
    static void SetProcessShare(CURLSH* share);
    static CURLSH* ProcessShare();
    // The calling thread's cancel question of the transfer engine: asked before every retry
    // wait and again before the next attempt; a nonzero answer ends Process with code
    // VFS_ERR_CANCELLED (platform number 0xA600) instead of waiting or resending. A transfer
    // sets it for its own duration and puts the earlier one back.
    typedef int (*CancelHook)();
    static void SetCancelHook(CancelHook hook);
    static CancelHook GetCancelHook();

private:
    struct State;
    ErrorHandler* Handler();
    // The record of a success whose classification was put off (see Process).
    VELMVFS_LOCAL void Materialise();
    // Empties the response text; a put-off record keeps its body.
    VELMVFS_LOCAL void ClearResponse();
    VELMVFS_LOCAL void ClearDescription();
    VELMVFS_LOCAL bool LightReset();
    VELMVFS_LOCAL bool FinalSuccess(CURLcode result);
    VELMVFS_LOCAL bool ApplyProtocols();
    bool CurlOptFailed(CURLcode rc, const char* option);
    bool ClassifyCancel();
    bool RewindBody();

    CURL* _curl;
    std::string _response;
    Json::Value _request;
    bool _respHeadersValid;  // the handle holds the headers of the last Process call
    void* _share;
    ErrorHandler* _errorHandler;
    bool _failOnError;
    FormUploadData* _form;
    char* _certData;

    // A body streamed through a read function, and its rewind (both cleared by Reset).
    bool _streamedBody;
    // Set once a perform has read from the streamed body: any later send starts by rewinding it.
    bool _bodyConsumed = false;
    curl_seek_callback _seekFn;
    void* _seekData;
    // Classification when no handler is installed.
    ErrorHandler _defaultHandler;
    // Everything else the engine keeps between calls.
    State* _state;
};

}  // namespace VELMCloud
