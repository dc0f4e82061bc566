// The OneDrive calls of the GVFS bridge: the root record, listings by item ID into the
// metadata cache, the move that replaces a file of the same name, reads into the backend's
// buffer.
#include "velmvfs/velmvfs_gvfs_onedrive.h"

#include <sys/time.h>

#include <string>

#include <json/json.h>

#include "velm/json.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_onedrive.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/log.h"

namespace {

// Address of an item's bytes: this prefix, the item ID, then kContentSuffix.
constexpr const char* kContentPrefix = "https://graph.microsoft.com/v1.0/drive/items/";
constexpr const char* kContentSuffix = "/content";

void SetErrorOut(int* error, int code)
{
    if (error) {
        *error = code;
    }
}

std::string ErrorText(const VELMCloud::Cloud* cloud)
{
    return VJson::toString(cloud->GetError());
}

// An RFC 3339 member into t; 0 seconds and 0 microseconds when it is not text, empty or not
// readable.
void ParseOneDriveTime(const Json::Value& v, struct timeval& t)
{
    t.tv_sec = 0;
    t.tv_usec = 0;
    if (!v.isString()) {
        return;
    }
    const std::string text = v.asString();
    if (text.empty() || !VELMVFS::Utils::ParseRFC3339ToTime(text, t)) {
        t.tv_sec = 0;
        t.tv_usec = 0;
    }
}

// One drive item into *record. False: skip the item.
bool FillOneDriveFileInfo(const Json::Value& item, GFileInfo** record)
{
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
    int64_t size = 0;
    if (!folder && item["size"].isUInt64()) {
        size = static_cast<int64_t>(item["size"].asUInt64());
    }
    struct timeval modified, created;
    ParseOneDriveTime(item["lastModifiedDateTime"], modified);
    ParseOneDriveTime(item["createdDateTime"], created);
    Json::Value link(Json::objectValue);
    link["link"] = item["webUrl"].isString() ? item["webUrl"] : Json::Value();
    const std::string description = VJson::toString(link);
    SetGFileInfo(record, id.c_str(), folder, name.c_str(), name.c_str(), size, modified, modified, created, created,
                 description.c_str());
    return true;
}

// The OneDrive object of the connection, or null ("Failed to create cloud" logged).
VELMCloud::OneDrive* CreateOneDrive(const char* serverID)
{
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    VELMCloud::OneDrive* od = dynamic_cast<VELMCloud::OneDrive*>(cloud);
    if (!od) {
        delete cloud;
        VFS_LOGE("Failed to create cloud");
    }
    return od;
}

// The folder's ID from the cache: 1 found (id set), 0 not cached, -1 cached but no folder.
int CachedFolderID(VELMCloud_Cache* cache, const char* path, std::string& id)
{
    int found = 0;
    VELMCloud_Cache_Lock(&cache);
    GFileInfo* cached = nullptr;
    if (VELMCloud_Cache_Entry_Get(cache, path, &cached) && cached) {
        if (g_file_info_get_file_type(cached) != G_FILE_TYPE_DIRECTORY) {
            found = -1;
        } else if (const char* text = g_file_info_get_attribute_string(cached, "id::file")) {
            id = text;
            found = 1;
        }
    }
    VELMCloud_Cache_Unlock(&cache);
    return found;
}

bool LookUpFolderID(VELMCloud::OneDrive* od, const char* path, const char* name, std::string& id, int* error)
{
    if (od->GetFileIDByPathFromServer("", path, "", name ? name : "", id)) {
        return true;
    }
    const int code = od->GetGIOError();
    SetErrorOut(error, code);
    VFS_LOGE("Failed to find the path, %s, %d", path, code);
    return false;
}

}  // namespace

int VELMCloud_Cloud_OneDrive_GetRoot(const char* serverID, VELMCloud_Cache* cache,
                                     VELMCloud_OneDrive_InfoCallback callback, void* user, int* error)
{
    if (!serverID || !cache) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::OneDrive* od = CreateOneDrive(serverID);
    if (!od) {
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
                                  VELMCloud_OneDrive_InfoCallback callback, void* user, int* error)
{
    if (!serverID || !cache || !path) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::OneDrive* od = CreateOneDrive(serverID);
    if (!od) {
        return 0;
    }
    std::string id;
    if (std::string(path) != "/") {
        const int cached = CachedFolderID(cache, path, id);
        if (cached < 0) {
            SetErrorOut(error, G_IO_ERROR_NOT_DIRECTORY);
            VFS_LOGE("The file is not a directory %s", path);
            delete od;
            return 0;
        }
        if (cached == 0 && !LookUpFolderID(od, path, name, id, error)) {
            delete od;
            return 0;
        }
    }
    Json::Value items;
    bool listed = od->ListFolder(id, Json::Value(), items);
    if (!listed && od->GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND) {
        // A stale ID: find the folder again and list once more.
        id.clear();
        if (!LookUpFolderID(od, path, name, id, error)) {
            delete od;
            return 0;
        }
        items = Json::Value();
        listed = od->ListFolder(id, Json::Value(), items);
    }
    if (!listed) {
        SetErrorOut(error, od->GetGIOError());
        VFS_LOGE("Failed to list folder %s err: %s", path, ErrorText(od).c_str());
        delete od;
        return 0;
    }
    delete od;
    if (!items.isArray()) {
        return 0;
    }
    VELMCloud_Cache_Lock(&cache);
    VELMCloud_Cache_List_Remove(cache, path);
    for (const Json::Value& item : items) {
        GFileInfo* record = g_file_info_new();
        if (!record) {
            continue;
        }
        if (FillOneDriveFileInfo(item, &record)) {
            VELMCloud_Cache_Entry_Add(cache, path, record);
            VELMCloud_Cache_List_Add(cache, path, 0, record);
            if (callback) {
                callback(record, user);
            }
        }
        g_object_unref(record);
    }
    VELMCloud_Cache_Unlock(&cache);
    return 1;
}

int VELMCloud_Cloud_OneDrive_Move(const char* serverID, void* context, const char* fileID, const char* targetParentID,
                                  const char* targetPath, int* error)
{
    if (!serverID || !context || !fileID || !targetParentID) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::OneDrive* od = CreateOneDrive(serverID);
    if (!od) {
        return 0;
    }
    int ok = 0;
    if (od->Move("", fileID, targetParentID)) {
        ok = 1;
    } else if (od->GetErrorCode() == VELMVFS::VFS_ERR_EXISTS && targetPath) {
        // An item of that name is in the target folder: a file gives way, a folder does not.
        Json::Value existing;
        const bool found = od->GetFileInfoByPathFromServer(targetPath, "", Json::Value(Json::objectValue), "",
                                                           existing);
        const std::string existingID = found ? VELMCloud::OneDrive::GetFileID(existing) : std::string();
        if (!found || existingID.empty() || existingID == fileID) {
            // An item without an ID, or the moved item itself, is never deleted.
            SetErrorOut(error, od->GetGIOError());
            if (!found || existingID.empty()) {
                VFS_LOGE("Failed to find the path, %s", targetPath);
            }
            VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(od).c_str());
            delete od;
            return 0;
        }
        if (VELMCloud::OneDrive::IsDir(existing)) {
            SetErrorOut(error, G_IO_ERROR_IS_DIRECTORY);
            delete od;
            return 0;
        }
        if (!od->Delete(existingID)) {
            SetErrorOut(error, od->GetGIOError());
            VFS_LOGE("Failed to delete path %s", targetPath);
            VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(od).c_str());
            delete od;
            return 0;
        }
        ok = od->Move("", fileID, targetParentID) ? 1 : 0;
    }
    if (!ok) {
        SetErrorOut(error, od->GetGIOError());
        VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(od).c_str());
    }
    delete od;
    return ok;
}

int64_t VELMCloud_Cloud_OneDrive_Download(VELMCloud_FileHandle* handle, void* reserved1, void* reserved2, char** dst,
                                          uint64_t want, int* error)
{
    if (!handle || !handle->record || !reserved1 || !reserved2 || !dst || !*dst) {
        VFS_LOGE("Wrong parameters");
        return -1;
    }
    if (!handle->cloud) {
        VFS_LOGE("Failed to create cloud");
        return -1;
    }
    if (handle->downloadUrl.empty()) {
        const char* id = g_file_info_get_attribute_string(handle->record, "id::file");
        if (!id || !*id) {
            VFS_LOGE("File ID is empty");
            return -1;
        }
        handle->downloadUrl = std::string(kContentPrefix) + id + kContentSuffix;
    }
    if (handle->readOffset >= g_file_info_get_size(handle->record)) {
        return 0;
    }
    const int64_t offset = handle->readOffset;
    const long long got = VELMCloud::GVFS::ReadRange(handle, handle->downloadUrl, *dst, want, error);
    if (got < 0) {
        VFS_LOGE("Failed to download [%s] to buffer from:%llu, len:%llu", handle->downloadUrl.c_str(),
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(want));
    }
    return got;
}
