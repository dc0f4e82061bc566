// The Dropbox calls of the GVFS bridge: listings and look-ups by path into the metadata cache,
// reads into the backend's buffer.
#include "velmvfs/velmvfs_gvfs_dropbox.h"

#include <sys/time.h>

#include <string>

#include <json/json.h>

#include "gvfs/bridge_internal.h"
#include "velmvfs/velmvfs_dropbox.h"
#include "vfs/log.h"

namespace {

// One Dropbox metadata object into *record. False: skip the item.
bool FillDropboxFileInfo(const Json::Value& item, GFileInfo** record) {
    if (item.isNull()) {
        return false;
    }
    if (!item.isObject() || !item["path_display"].isString()) {
        VFS_LOGE("No ID");
        return false;
    }
    const std::string id = item["path_display"].asString();
    const bool folder = JsonMember::Text(item, ".tag") == "folder";
    std::string name = JsonMember::Text(item, "name");
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    if (VELMCloud::Cloud::IsHiddenFilePath("", name)) {
        return false;
    }
    int64_t size = 0;
    if (!folder && item["size"].isUInt64()) {
        size = static_cast<int64_t>(item["size"].asUInt64());
    }
    struct timeval t;
    JsonMember::Time(item, "server_modified", t);
    SetGFileInfo(record, id.c_str(), folder, name.c_str(), name.c_str(), size, t, t, t, t, nullptr);
    return true;
}

// True when the cache holds path and its record is not a folder.
bool CachedAsNonFolder(VELMCloud_Cache* cache, const char* path) {
    bool nonFolder = false;
    VELMCloud_Cache_Lock(&cache);
    GFileInfo* cached = nullptr;
    if (VELMCloud_Cache_Entry_Get(cache, path, &cached) && cached) {
        nonFolder = g_file_info_get_file_type(cached) != G_FILE_TYPE_DIRECTORY;
    }
    VELMCloud_Cache_Unlock(&cache);
    return nonFolder;
}

}  // namespace

int VELMCloud_Cloud_Dropbox_List(const char* serverID, VELMCloud_Cache* cache, const char* folder,
                                 VELMCloud_Dropbox_InfoCallback callback, void* user, int* error) {
    if (!serverID || !cache || !folder) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    if (!cloud) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    if (CachedAsNonFolder(cache, folder)) {
        SetErrorOut(error, G_IO_ERROR_NOT_DIRECTORY);
        VFS_LOGE("The file is not a directory %s", folder);
        delete cloud;
        return 0;
    }
    Json::Value items;
    if (!cloud->ListFolder(folder, Json::Value(), items)) {
        SetErrorOut(error, cloud->GetGIOError());
        VFS_LOGE("Failed to list folder %s err: %s", folder, ErrorText(cloud).c_str());
        delete cloud;
        return 0;
    }
    delete cloud;
    auto fill = [](const Json::Value& item, GFileInfo** record, int* displayNameFlag) {
        return FillDropboxFileInfo(item, record);
    };
    return StoreListing(cache, folder, items, fill, callback, user);
}

int VELMCloud_Cloud_Dropbox_Get(const char* serverID, VELMCloud_Cache* cache, const char* parent, const char* path,
                                int* error) {
    // The parent names the cache entry of the item: without it there is nowhere to put it.
    if (!serverID || !cache || !parent || !path) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    if (!cloud) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    Json::Value item;
    if (!cloud->GetFileInfo(path, Json::Value(), item)) {
        SetErrorOut(error, cloud->GetGIOError());
        VFS_LOGE("Failed to list folder %s err: %s", path, ErrorText(cloud).c_str());
        delete cloud;
        return 0;
    }
    delete cloud;
    GFileInfo* record = g_file_info_new();
    if (!record) {
        return 0;
    }
    if (FillDropboxFileInfo(item, &record)) {
        VELMCloud_Cache_Entry_Add(cache, parent, record);
    }
    g_object_unref(record);
    return 1;
}

int64_t VELMCloud_Cloud_Dropbox_Download(VELMCloud_FileHandle* handle, const char* urlPrefix, void* reserved,
                                         char** dst, uint64_t want, int* error) {
    if (!handle || !handle->record || !urlPrefix || !reserved || !dst || !*dst) {
        VFS_LOGE("Wrong parameters");
        return -1;
    }
    if (!handle->cloud) {
        VFS_LOGE("Failed to create cloud");
        return -1;
    }
    if (handle->downloadUrl.empty()) {
        std::string path = handle->path;
        if (path.empty()) {
            const char* id = g_file_info_get_attribute_string(handle->record, "id::file");
            if (!id) {
                VFS_LOGE("File ID is empty");
                return -1;
            }
            path = id;
        }
        handle->downloadUrl = std::string(urlPrefix) + path;
    }
    return ReadFromOffset(handle, *dst, want, error);
}
