// The Dropbox client (API version 2): items are named by their path in the account, and
// requests go to two hosts: the API host for the item operations (JSON in, JSON out) and the
// content host for uploads and downloads, which carry their JSON argument in the
// "Dropbox-API-Arg" header. A connection with a refresh token renews its short-lived access
// token at the token endpoint; a long-lived token (no refresh token) is sent as stored.
#pragma once
#include <string>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace VELMCloud {

// Service hosts.
constexpr const char* kDropboxAPIHost = "https://api.dropboxapi.com";
constexpr const char* kDropboxContentHost = "https://content.dropboxapi.com";
constexpr const char* kDropboxTokenURL = "https://api.dropboxapi.com/oauth2/token";
// Uploads larger than this go through an upload session, in chunks of this size.
constexpr unsigned long long kDropboxChunkSize = 33554432ULL;
// Largest file the service takes (10 GiB); the all-ones size means "size unknown".
constexpr unsigned long long kDropboxMaxUploadSize = 10737418240ULL;
// Tries of a direct upload, of each chunk and of a download.
constexpr int kDropboxTransferTries = 6;
// Attempts of a request that is not safe to repeat blindly (move, copy, the session's finish).
constexpr int kDropboxRequestTries = 7;

class VELMVFS_API Dropbox : public PublicCloud {
public:
    Dropbox();
    // From a connection profile ("access_token", "server_id", "client_id", "account_info", ...).
    Dropbox(unsigned int uid, const Json::Value& profile);
    ~Dropbox() override;

    // Virtual slots of Cloud.
    // Names the item of a share path for "Upload" or "Download": "server_path" and "url".
    bool GetMetaDataByURI(const std::string& sharePath, Json::Value& params, const std::string& action) override;
    // True for names that moves and copies into the account skip (desktop.ini, .dropbox, ...).
    bool IsSkipMVCPFile(const std::string& path) override;
    // False (code 35, platform number 0xA400) above 10 GiB; the all-ones size passes.
    bool CanFileUpload(unsigned long long size) override;
    _tag_cloud_type GetCloudType() override { return CLOUD_TYPE_DROPBOX; }
    // The account object of the token's owner; params is not read.
    bool GetAccountInfo(const Json::Value& params, Json::Value& account) override;
    // Metadata of the item at path; params' members go out as query parameters. An item the
    // service marks deleted fails with 49 (the object stays in out).
    bool GetFileInfo(const std::string& path, const Json::Value& params, Json::Value& out) override;
    // All entries of the folder, every page; "/" and "" list the root. params' members go into
    // the request body.
    bool ListFolder(const std::string& folder, const Json::Value& params, Json::Value& items) override;
    bool CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) override;
    // A missing item counts as deleted.
    bool Delete(const std::string& path) override;
    // newName is a bare name; the item keeps its folder. Never overwrites.
    bool Rename(const std::string& path, const std::string& newName) override;
    // Replace an existing file at the destination (never a folder).
    bool Copy(const std::string& source, const std::string& destination) override;
    bool Move(const std::string& source, const std::string& destination) override;
    // Up to 32 MiB in one request, above that through an upload session.
    bool UploadProcess(XferData* xfer, const Json::Value& params) override;
    // The item's bytes (or "from_bytes"/"len" of them) into the transfer's sink.
    bool DownloadProcess(XferData* xfer, const Json::Value& params) override;
    void Init() override;
    void SetAPIErrorHandler(APIHandler* handler) override;
    // The refresh-token grant at the token endpoint with the application's key and secret
    // ("dropbox" in the credentials file); false without a refresh token (a long-lived
    // token) or without the application's secret.
    bool SetRefreshTokenParam(APIHandler* handler) override;

    // Item objects.
    static bool IsDir(const Json::Value& item);
    static std::string GetFileID(const Json::Value& item);

    // Appends the entries of the page the cursor names and of every later page.
    bool ListMoreFolder(Json::Value& result, const std::string& cursor);
    // The common move, copy, rename and copy-reference operation. action: "copy",
    // "copy_ref" (reference is read) or any other word (a move; "rename" never overwrites).
    bool MVCP(const std::string& source, const std::string& destination, const std::string& action,
              const std::string& reference, bool overwrite);
    // A copy reference of the item at path, for another account.
    bool GetCopyRef(const std::string& path, std::string& reference);
    // Copies source of the account of `from` to destination of this account.
    bool CopyFromRef(const std::string& source, const std::string& destination, Dropbox* from);

    // Transfer steps.
    bool DirectUpload(XferData* xfer, const Json::Value& params);
    bool ChunkedUpload(XferData* xfer, const Json::Value& params);
    bool StartChunkUploadSession(std::string& sessionId);
    bool StartChunkUpload(XferData* xfer, const std::string& sessionId, unsigned long long* offset,
                          unsigned long long length);
    bool CommitChunkUpload(const std::string& sessionId, const std::string& path, unsigned long long offset);

private:
    enum class Outcome { Done, NotDone, Unknown };
    // A stale token renewed when the connection has a refresh token (error 25 when that fails).
    bool FreshToken();
    // Engine reset, the token, the JSON headers and body (none: an empty POST without content
    // type, for the endpoints without arguments), and the URL.
    bool PrepareJSONRequest(const std::string& url, const Json::Value* body);
    // Engine reset, the token, the argument header (error 38 for a name that is not UTF-8),
    // the octet-stream content type when asked, the URL and the POST method.
    bool PrepareContentRequest(const std::string& url, const Json::Value* arg, bool octetStream);
    // A content request with the transfer's read side as its body of length bytes.
    bool PrepareUpload(XferData* xfer, const std::string& url, const Json::Value& arg, long long length);
    // DoAPIRequest(6) / DoAPIRequest(0); on failure the error record takes the engine's record.
    bool SendRequest();
    bool SendOnce();
    // SendOnce on a fresh connection: for requests that are not safe to repeat.
    bool SendOnceUnrepeated();
    // Process(6) and the answer parsed into out, with up to 6 passes for an answer that does
    // not parse; a failed request is logged with url.
    bool SendAndParse(const std::string& url, Json::Value& out);
    // Process(6) once and the answer parsed into answer; a failed request is logged with url,
    // an answer that does not parse is logged and sets the client error.
    bool SendForAnswer(const std::string& url, Json::Value& answer);
    void LogRequestFailure(const std::string& what);
    // Puts the transfer body back: intoChunk bytes into the current chunk (or the body's
    // start), or the file at fileOffset for a reader without a seek function.
    bool RewindUpload(XferData* xfer, unsigned long long intoChunk, unsigned long long fileOffset);
    // Whether a move, copy or copy-reference save whose answer got lost was carried out.
    Outcome MVCPOutcome(const std::string& source, const std::string& destination, const std::string& action);
    // The finish of a session of offset bytes; after a lost answer, the file at path counts
    // as this upload only when its content hash is contentHash (that of the bytes sent).
    bool CommitChunkUpload(const std::string& sessionId, const std::string& path, unsigned long long offset,
                           const std::string& contentHash);
    // A session for a source of unknown size, pending holding its first bytes.
    bool SessionOfUnknownSize(XferData* xfer, const std::string& serverPath, std::string& pending);
    // A download's body against what its answer promised.
    bool CheckDownloadLength(long long from, long long len);
};

}  // namespace VELMCloud
