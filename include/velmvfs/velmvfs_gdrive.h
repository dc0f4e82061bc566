// The Google Drive client (Drive REST API v2): item IDs from the user's FUSE folder or from
// title searches on the server, the file operations, the account and listings, uploads
// (multipart or through a resumable session) and downloads (files, export links of
// Google-apps documents, byte ranges).
#pragma once
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "velmvfs/velmvfs_export.h"
#include "velmvfs/velmvfs_netdrive.h"

namespace VELMCloud {

// The suffixes by which Google-apps documents are shown, with their MIME types; the table
// ends with a row of two null pointers.
struct GoogleAppsType {
    const char* suffix;
    const char* mimeType;
};
VELMVFS_API extern const GoogleAppsType GoogleAppsTypeTable[];

// The text after the last "." of a name; "" when the name has none.
VELMVFS_API std::string GetFileExtension(const std::string& name);

class VELMVFS_API GDrive : public PublicCloud {
public:
    GDrive();
    // From a cloud profile with plain tokens ("access_token", "refresh_token",
    // "expire_time", "server_id", "client_id", "account_info").
    GDrive(unsigned int uid, const Json::Value& profile);
    ~GDrive() override;

    // Transfer parameters of a share path for "Upload" or "Download[=<export MIME type>]".
    bool GetMetaDataByURI(const std::string& uri, Json::Value& out, const std::string& action) override;
    // Sizes up to 5 TiB, or unknown (all ones).
    bool CanFileUpload(unsigned long long size) override;
    _tag_cloud_type GetCloudType() override;

    // The "about" resource; params (when not empty) become query parameters.
    bool GetAccountInfo(const Json::Value& params, Json::Value& out) override;
    // The item resource; false with 49 for an item in the trash (out still holds it).
    bool GetFileInfo(const std::string& id, const Json::Value& params, Json::Value& out) override;
    // Every visible child of the folder (the whole drive for an empty ID), all pages, appended
    // to out; params "q" narrows the search, other members go to the server as they are.
    bool ListFolder(const std::string& id, const Json::Value& params, Json::Value& out) override;
    // One page of that search, the whole page object in out.
    bool ListFolder(const std::string& id, const Json::Value& params, Json::Value& out, const std::string& pageToken);

    bool CreateFolder(const std::string& parentId, const std::string& name, const Json::Value& params) override;
    // Moves the item to the trash; an item not found counts as done.
    bool Delete(const std::string& id) override;
    bool Rename(const std::string& id, const std::string& newTitle) override;
    // Copies the item at the source server path into the target's folder under the target's
    // last component (the source name when it is empty).
    bool Copy(const std::string& sourcePath, const std::string& targetPath) override;
    // Moves the item at the source server path into the target's folder, keeping its name.
    bool Move(const std::string& sourcePath, const std::string& targetPath) override;
    // Adds targetParentId to the item's parents and removes sourceParentId.
    bool Move(const std::string& sourceParentId, const std::string& id, const std::string& targetParentId);
    // Takes the star off the item; an item not found counts as done.
    bool DeleteStarred(const std::string& id);
    // Sets the item's modification time (RFC 3339 text).
    bool SetModifiedDate(const std::string& id, const std::string& date);

    bool UploadProcess(XferData* xfer, const Json::Value& params) override;
    bool DirectUpload(XferData* xfer, const Json::Value& params);
    bool ResumableUpload(XferData* xfer, const Json::Value& params);
    bool StartResumableUpload(const std::string& url, const std::string& method, const Json::Value& metadata,
                              std::string& location);
    // Asks the session how much it holds ("Content-Range: bytes */*"): start gets the offset of
    // the next byte to send.
    bool GetResumableStartByte(const std::string& url, unsigned long long* start);
    // The same with the upload's total size in the question ("bytes */total", "*" for a total
    // below 0); complete (when not null) is set when the session answers that the upload is
    // already complete.
    bool GetResumableStartByte(const std::string& url, unsigned long long* start, long long total, bool* complete);
    bool StartUpload(const std::string& url, XferData* xfer, unsigned long long from, unsigned long long to);

    bool DownloadProcess(XferData* xfer, const Json::Value& params) override;
    // The URL to fetch for a share path, from the item's description on its FUSE path: the
    // export link of mimeType, or the file's download URL when mimeType is empty; else the
    // pseudo-URL "alternateLink://" + the item's web link.
    bool GetFileDownloadURL(const std::string& uri, const std::string& mimeType, std::string& url);

    void Init() override;
    void SetAPIErrorHandler(APIHandler* handler) override;
    bool UpdateAccountInfo() override;
    bool SetRefreshTokenParam(APIHandler* handler) override;

    // Item IDs of server paths: "root" for "" and "/", else the "id::file" attribute of the
    // FUSE path ("" when unknown).
    std::string GetFileIDByPath(const std::string& serverPath);
    std::string GetFileIDByPathFromFuse(const std::string& serverPath);
    // The ID of the nearest item on the path (the path itself first, never the top folder)
    // whose FUSE path carries an ID; startPath gets that item's server path.
    std::string FindListStartID(const std::string& serverPath, std::string& startPath);

    // Resolution of a path on the server by title searches, component by component.
    bool GetFileIDByNameFromServer(const std::string& parentId, const std::string& name, const std::string& condition,
                                   std::vector<std::string>& ids);
    bool GetFileIDFromListByName(const std::string& name, std::vector<std::string>& ids, std::string& out);
    bool GetFileIDByPathFromServerRecursive(const std::string& parentId, const std::string& path,
                                            const std::string& condition, const std::string& name, std::string& out);
    // first is not read.
    bool GetFileIDByPathFromServer(const std::string& first, const std::string& path, const std::string& condition,
                                   const std::string& name, std::string& out);
    bool GetFileInfoByPathFromServer(const std::string& path, const std::string& condition, const Json::Value& params,
                                     const std::string& name, Json::Value& out);

private:
    // Token check and engine set-up of every request (25 or 26 on failure).
    bool PrepareRequest();
    // One JSON request under the common conventions; okCode (when not 0) is a failure code
    // that counts as success.
    bool SendJsonRequest(const std::string& method, const std::string& url, const Json::Value& query,
                         const Json::Value* body, bool contentTypeWithoutBody, int okCode);
    bool GetJson(const std::string& url, const Json::Value& query, bool sendQuery, Json::Value& out);
    // The IDs of the live items titled title in the folder (all pages, hidden names included).
    bool TitledIn(const std::string& parentId, const std::string& title, std::set<std::string>& ids);
    // A request that makes an item titled title in parentId (a folder, a copy): Drive keeps
    // two items of one name, so it is sent one attempt at a time on a fresh connection, and
    // after an answer that may have been lost the folder is looked at before it is sent again.
    bool SendCreate(const std::string& url, const Json::Value& query, const Json::Value& body,
                    const std::string& parentId, const std::string& title);
    // After a download that succeeded: the answer holds the bytes asked for from "from" (a
    // 206 answer with its whole range, or the whole file when from is 0). Else 46 or 39.
    bool ReceivedWhatWasAsked(unsigned long long from);
};

}  // namespace VELMCloud
