// The OneDrive client (Microsoft Graph REST API v1.0) on the signed-in user's own drive: the
// account, item operations by drive item ID, path resolution (through the "id::file"
// attribute of the user's FUSE folder or by walking the drive), the move and copy by paths,
// uploads (one PUT up to 4 MiB, else a resumable upload session in chunks of 9830400 bytes)
// and downloads (whole files or byte ranges).
#pragma once
#include <string>
#include <vector>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace VELMCloud {

// The application's OAuth client identifier and its deciphered client secret, from the
// deployment's client table: the root-owned JSON file VELMVFS::Paths::kCloudClientsConf,
// member "onedrive", an object {"client_id": <identifier>, "client_secret": <enciphered
// secret, base64 text>}. False (logged, the secret never) when the file cannot be trusted or
// read, the member is missing, or the secret cannot be deciphered.
VELMVFS_API bool GetOneDriveClientCredentials(std::string& id, std::string& secret);

class VELMVFS_API OneDrive : public PublicCloud {
public:
    OneDrive();
    // From a cloud profile with plain tokens ("access_token", "refresh_token",
    // "expire_time", "server_id", "client_id", "account_info").
    OneDrive(unsigned int uid, const Json::Value& profile);
    ~OneDrive() override;

    // Transfers.
    bool GetMetaDataByURI(const std::string& uri, Json::Value& params, const std::string& action) override;
    bool GetFileSize(const std::string& uri, long long* size) override;
    // Sizes up to 10 GiB, or unknown (all ones); else 35 and platform number 0xA400.
    bool CanFileUpload(unsigned long long size) override;
    _tag_cloud_type GetCloudType() override { return CLOUD_TYPE_ONEDRIVE; }

    // "/me"; params (when not empty) become query parameters.
    bool GetAccountInfo(const Json::Value& params, Json::Value& out) override;
    // The item; the empty ID gives the root folder.
    bool GetFileInfo(const std::string& id, const Json::Value& params, Json::Value& out) override;
    // Every child of the folder (the root for an empty ID), all pages appended to out.
    bool ListFolder(const std::string& id, const Json::Value& params, Json::Value& out) override;
    // One page: next (when not empty) is the whole address of the page to fetch.
    bool ListFolder(const std::string& id, const Json::Value& params, const std::string& next, Json::Value& out);

    // parent "" or "root" is the root folder.
    bool CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) override;
    bool Delete(const std::string& id) override;
    bool Rename(const std::string& id, const std::string& newName) override;
    // Copies the item at the source server path to the target server path; an existing file
    // there is replaced, an existing folder refuses the copy with 36.
    bool Copy(const std::string& source, const std::string& target) override;
    // Moves the item at the source server path into the target's folder, keeping its name.
    bool Move(const std::string& source, const std::string& target) override;
    // Moves the item id under targetParent (sourceParent is not read).
    bool Move(const std::string& sourceParent, const std::string& id, const std::string& targetParent);
    bool UploadProcess(XferData* xfer, const Json::Value& params) override;
    bool DownloadProcess(XferData* xfer, const Json::Value& params) override;
    void Init() override;
    void SetAPIErrorHandler(APIHandler* handler) override;
    bool UpdateAccountInfo() override;
    bool SetRefreshTokenParam(APIHandler* handler) override;

    // A folder item: a "folder" member, or "type" "folder" or "album".
    static bool IsDir(const Json::Value& item);
    // The item's "id" ("" when missing).
    static std::string GetFileID(const Json::Value& item);
    // Sends nothing.
    bool SetModifiedDate(const std::string& id, const std::string& date);

    // Path resolution. Server paths begin with "/"; "" and "/" are the root folder where said.
    std::string GetRootFileID();
    // The "id::file" attribute of the path's FUSE path ("" when unknown).
    std::string GetFileIDByPathFromFuse(const std::string& path);
    // "" and "/": the root's ID from the service; others from the FUSE folder.
    std::string GetFileIDByPath(const std::string& path);
    bool SearchFile(const std::string& text, Json::Value& out);
    // extra is not read.
    bool GetFileIDByNameFromServer(const std::string& parentID, const std::string& name, const std::string& extra,
                                   bool search, std::vector<std::string>& ids);
    bool GetFileIDByPathFromServerRecursive(const std::string& parentID, const std::string& path,
                                            const std::string& extra, const std::string& name, std::string& id);
    // parent, extra and name are not read; names compare without regard to case.
    bool GetFileIDByPathFromServer(const std::string& parent, const std::string& path, const std::string& extra,
                                   const std::string& name, std::string& id);
    bool GetFileInfoByPathFromServer(const std::string& path, const std::string& extra, const Json::Value& params,
                                     const std::string& name, Json::Value& out);
    bool DoCopy(const std::string& source, const std::string& target, bool overwrite);

    // Upload steps.
    bool DirectUpload(XferData* xfer, const Json::Value& params);
    bool ChunkedUpload(XferData* xfer, const Json::Value& params);
    bool StartUploadSession(const std::string& url, std::string& uploadUrl);
    bool StartUpload(XferData* xfer, const std::string& url, const std::string& uploadUrl, long long* offset,
                     long long len, long long total);
    bool CloseUploadSession(const std::string& url, const std::string& sessionId);

private:
    // Token check and engine reset (25 or 26 on failure).
    bool Prepare();
    // One request of the item operations: method ("" for GET, or POST with a body), address,
    // escape flag, query (null: none), JSON body (null: none) with its Content-Length when
    // withLength, DoAPIRequest(6); out (when given) receives the parsed answer.
    bool Request(const std::string& method, const std::string& url, bool escape, const Json::Value* query,
                 const Json::Value* body, bool withLength, Json::Value* out);
    // The item at a server path ("" and "/" the root), asked for by its path address.
    bool ItemByPath(const std::string& path, Json::Value& out);
    // One copy request into the folder at targetFolder under targetName, followed through its
    // monitor until the service reports it done or failed (47 when the name is taken).
    bool SendCopy(const std::string& source, const std::string& targetFolder, const std::string& targetName);
    bool WaitForCopy(const std::string& monitor);
    // The next byte the upload session wants, asked for at its address; false when unknown.
    bool UploadStatus(const std::string& uploadUrl, long long* next);
    // The item at a server path, with no failure recorded or logged (for the upload's own
    // checks).
    bool QuietItemByPath(const std::string& path, Json::Value& out);
    // After a download: false (39) when fewer bytes came than the answer's Content-Range named.
    bool WholeRangeArrived();
};

}  // namespace VELMCloud
