// The OneDrive calls of the GVFS bridge: the root record, listings by item ID into the
// metadata cache, the move that replaces a file of the same name, reads into the backend's
// buffer.
#include "velmvfs/velmvfs_gvfs_onedrive.h"

#include <sys/time.h>

#include <memory>
#include <string>
#include <utility>

#include <json/json.h>

#include "gvfs/bridge_internal.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_onedrive.h"
#include "vfs/log.h"

namespace {

// Address of an item's bytes: this prefix, the item ID, then kContentSuffix.
constexpr const char* kContentPrefix = "https://graph.microsoft.com/v1.0/me/drive/items/";
constexpr const char* kContentSuffix = "/content";

// One drive item into *record. False: skip the item.
bool FillOneDriveFileInfo(const Json::Value& item, GFileInfo** record) {
    if (item.isNull()) {
        return false;
    }
    if (!item.isObject() || !item["id"].isString()) {
        VFS_LOGE("No ID");
        return false;
    }
    const std::string id = item["id"].asString();
    const Json::Value& package = item["package"];
    if (package.isObject() && package["type"].isString() && package["type"].asString() == "oneNote") {
        return false;
    }
    const Json::Value& folderFacet = item["folder"];
    const bool folder = folderFacet.isObject() && folderFacet.isMember("childCount");
    std::string name;
    const bool root = item.isMember("root") || (item.isMember("parentReference") && item["parentReference"].isNull());
    if (!root && item["name"].isString()) {
        name = item["name"].asString();
    }
    // Names the folder cannot hold (hidden ones, over 255 bytes, or with a "/" that would make
    // the record another folder's entry) are left out; the root keeps its empty name.
    if (!root && VELMCloud::Cloud::IsHiddenFilePath("", name)) {
        return false;
    }
    int64_t size = 0;
    if (!folder && item["size"].isUInt64()) {
        size = static_cast<int64_t>(item["size"].asUInt64());
    }
    struct timeval modified, created;
    JsonMember::Time(item, "lastModifiedDateTime", modified);
    JsonMember::Time(item, "createdDateTime", created);
    Json::Value link(Json::objectValue);
    link["link"] = item["webUrl"].isString() ? item["webUrl"] : Json::Value();
    const std::string description = VJson::toString(link);
    SetGFileInfo(record, id.c_str(), folder, name.c_str(), name.c_str(), size, modified, modified, created, created,
                 description.c_str());
    return true;
}

// The item found in the target folder has an ID to delete.
bool OneDriveItemHasID(const Json::Value& existing, const std::string& existingID) {
    return !existingID.empty();
}

}  // namespace

int VELMCloud_Cloud_OneDrive_GetRoot(const char* serverID, VELMCloud_Cache* cache,
                                     VELMCloud_OneDrive_InfoCallback callback, void* user, int* error) {
    if (!serverID || !cache) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::OneDrive* od = CreateCloudAs<VELMCloud::OneDrive>(serverID);
    if (!od) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    Json::Value item;
    if (!od->GetFileInfo("", Json::Value(), item)) {
        SetErrorOut(error, od->GetGIOError());
        VFS_LOGE("Failed to get root info err: %s", ErrorText(od).c_str());
        delete od;
        return 0;
    }
    delete od;
    GFileInfo* record = g_file_info_new();
    if (!record) {
        VFS_LOGE("Failed to allocate info");
        return 0;
    }
    if (!FillOneDriveFileInfo(item, &record)) {
        VFS_LOGE("Failed to parse root");
        g_object_unref(record);
        return 0;
    }
    VELMCloud_Cache_Lock(&cache);
    VELMCloud_Cache_Entry_Add(cache, "/", record);
    if (callback) {
        callback(record, user);
    }
    VELMCloud_Cache_Unlock(&cache);
    g_object_unref(record);
    return 1;
}

int VELMCloud_Cloud_OneDrive_List(const char* serverID, VELMCloud_Cache* cache, const char* path, const char* name,
                                  VELMCloud_OneDrive_InfoCallback callback, void* user, int* error) {
    if (!serverID || !cache || !path) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    std::unique_ptr<VELMCloud::OneDrive> od(CreateCloudAs<VELMCloud::OneDrive>(serverID));
    if (!od) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    auto fill = [](const Json::Value& item, GFileInfo** record, int* displayNameFlag) {
        return FillOneDriveFileInfo(item, record);
    };
    return ListFolderByID(std::move(od), cache, path, name, fill, callback, user, error);
}

int VELMCloud_Cloud_OneDrive_Move(const char* serverID, void* context, const char* fileID, const char* targetParentID,
                                  const char* targetPath, int* error) {
    if (!serverID || !context || !fileID || !targetParentID) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::OneDrive* od = CreateCloudAs<VELMCloud::OneDrive>(serverID);
    if (!od) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    const int ok =
        MoveReplacingFile(od, fileID, targetParentID, targetParentID, targetPath, {OneDriveItemHasID, false}, error);
    delete od;
    return ok;
}

int64_t VELMCloud_Cloud_OneDrive_Download(VELMCloud_FileHandle* handle, void* reserved1, void* reserved2, char** dst,
                                          uint64_t want, int* error) {
    return DownloadByID(handle, reserved1, reserved2, dst, want, error, kContentPrefix, kContentSuffix);
}
