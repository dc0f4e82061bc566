// The Box client (REST API 2.0): account, item metadata and listings, path resolution on the
// server and through the user's FUSE folder, file operations, uploads and downloads.
//
// Item IDs are "folders/<n>" or "files/<n>" (the root folder is "folders/0"); request bodies
// and content URLs carry the bare number (GetBaseName).
#pragma once
#include <string>
#include <vector>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace VELMCloud {

// The text after the last "/" ("" when the text ends with "/"; the whole text without one).
VELMVFS_API std::string GetBaseName(const std::string& text);

class VELMVFS_API Box : public PublicCloud {
public:
    Box();
    Box(unsigned int uid, const Json::Value& profile);
    ~Box() override;

    // Transfers.
    bool GetMetaDataByURI(const std::string& sharePath, Json::Value& params, const std::string& action) override;
    bool CanFileUpload(unsigned long long size) override;
    _tag_cloud_type GetCloudType() override { return CLOUD_TYPE_BOX; }

    // Account, metadata, listings.
    bool GetAccountInfo(const Json::Value& params, Json::Value& account) override;
    bool GetFileInfo(const std::string& item, const Json::Value& params, Json::Value& out) override;
    bool ListFolder(const std::string& folder, const Json::Value& params, Json::Value& items) override;

    // File operations.
    bool CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) override;
    bool Delete(const std::string& item) override;
    bool Rename(const std::string& item, const std::string& newName) override;
    bool Copy(const std::string& source, const std::string& destination) override;
    // Box moves through the three-argument Move; this one does nothing and returns false.
    bool Move(const std::string& source, const std::string& destination) override;
    bool UploadProcess(XferData* xfer, const Json::Value& params) override;
    bool DownloadProcess(XferData* xfer, const Json::Value& params) override;
    void Init() override;
    void SetAPIErrorHandler(APIHandler* handler) override;
    bool UpdateAccountInfo() override;
    bool SetRefreshTokenParam(APIHandler* handler) override;

    // One page of a folder's children from *offset; the offset grows by 1000 on success.
    bool ListFolder(const std::string& folder, const Json::Value& params, Json::Value& page, unsigned int* offset);
    // Moves the item id into the folder targetParent (first is not read).
    bool Move(const std::string& first, const std::string& id, const std::string& targetParent);
    bool SearchFile(const std::string& query, Json::Value& result);
    bool DoCopy(const std::string& source, const std::string& destination, bool overwrite);
    bool SetModifiedDate(const std::string& id, const std::string& date);

    static bool IsDir(const Json::Value& item);
    static std::string GetFileID(const Json::Value& item);
    // Item ID of a server path: "" and "/" give "folders/0", others come from the FUSE folder.
    std::string GetFileIDByPath(const std::string& serverPath);
    std::string GetFileIDByPathFromFuse(const std::string& serverPath);

    // Path resolution on the server (the spare texts are passed along and never read).
    bool GetFileIDByNameFromServer(const std::string& folder, const std::string& name, const std::string& spare,
                                   bool search, std::vector<std::string>& candidates);
    bool GetFileIDByPathFromServerRecursive(const std::string& folder, const std::string& path,
                                            const std::string& spare, const std::string& spare2, std::string& id);
    bool GetFileIDByPathFromServer(const std::string& first, const std::string& path, const std::string& query,
                                   const std::string& name, std::string& id);
    bool GetFileInfoByPathFromServer(const std::string& path, const std::string& query, const Json::Value& params,
                                     const std::string& name, Json::Value& out);

    // Uploads. UploadProcess puts the content into a file that holds the name as its new
    // version; PreflightCheck deletes such a file (a name held by a folder is never cleared).
    bool DirectUpload(XferData* xfer, const Json::Value& params);
    bool PreflightCheck(const std::string& id, const std::string& name, const std::string& parentID,
                        const std::string& fullPath, const long long& size);
    // Files above the direct upload's limit: an upload session (create, parts, commit).
    bool SessionUpload(XferData* xfer, const Json::Value& params);

private:
    // The first steps of every request: a fresh token and a reset engine; headers becomes an
    // object with the authorization header. False (error set) when either step fails.
    bool StartRequest(Json::Value& headers);
    // The shared request steps: token, engine reset, headers (with the JSON body's type and
    // length when body is an object), query, body, method, URL, DoAPIRequest(6).
    bool SendRequest(const std::string& url, const std::string& method, const Json::Value& query,
                     const Json::Value& body, const Json::Value& extraHeaders = Json::Value());
    // The status of the last answer (0 when none came).
    long LastStatus() const;
    // The wait a pending answer asks for ("Retry-After"), within bounds.
    unsigned int PendingWait() const;
    // The preflight request alone: true when the service would take the upload.
    bool Preflight(const std::string& id, const std::string& name, const std::string& parentID, const long long& size);
    // After a preflight refused with 47: the bare ID of the file that holds the name (false,
    // with 36 for a folder, when it is no other file).
    bool ConflictingFile(const std::string& id, std::string& fileID);
    // False (error 39) when the last answer announced more bytes than received.
    bool CompleteBody(unsigned long long received);
    bool UploadPart(const std::string& sessionURL, const char* data, size_t length, long long offset, long long total,
                    Json::Value& part);
    void AbortSession(const std::string& sessionURL);
    bool GetJson(const std::string& url, const Json::Value& query, const char* defaultFields, Json::Value& out);
};

}  // namespace VELMCloud
