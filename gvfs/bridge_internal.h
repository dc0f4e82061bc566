// The steps that the providers' bridge calls share: error outputs, member reading, folder IDs
// from the cache, listings into the cache, the move that replaces a file of the same name and
// the read into the backend's buffer.
//
// Everything that logs lives in an unnamed namespace: each bridge source gets its own copy, so
// its log lines carry the name of the source that includes this header.
#pragma once

#include <sys/time.h>

#include <memory>
#include <string>

#include <gio/gio.h>
#include <json/json.h>

#include "cloud/replace_rule.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_gvfs.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/json_member.h"
#include "vfs/log.h"

namespace VELMCloud {
namespace GVFS {
// The read step shared by the providers' Download calls: DownloadFileToBuffer of want bytes of
// url from the handle's read offset into dst, without callbacks. Returns the count received
// (the read offset grows by it); 0 when the server answered 416 (the end of the file); -1 on
// any other failure with *error (when given) = the cloud's GIO error. Logs nothing: the
// caller writes its own failure text. handle, its cloud object and dst must be given.
long long ReadRange(VELMCloud_FileHandle* handle, const std::string& url, char* dst, unsigned long long want,
                    int* error);
}  // namespace GVFS
}  // namespace VELMCloud

namespace {

namespace JsonMember = VELMVFS::JsonMember;

inline void SetErrorOut(int* error, int code) {
    if (error) {
        *error = code;
    }
}

inline std::string ErrorText(const VELMCloud::Cloud* cloud) {
    // Numbers and the service's error code only: the record's "msg" holds the answer's body.
    return VELMCloud::LogSafeError(cloud->GetError());
}

// The provider's object of the connection, or null (nothing logged here).
template <class T>
T* CreateCloudAs(const char* serverID) {
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    T* typed = dynamic_cast<T*>(cloud);
    if (!typed) {
        delete cloud;
    }
    return typed;
}

// The folder's ID from the cache: 1 found (id set), 0 not cached, -1 cached but no folder.
inline int CachedFolderID(VELMCloud_Cache* cache, const char* path, std::string& id) {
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

// The folder's ID found on the server by its path.
template <class T>
bool LookUpFolderID(T* cloud, const char* path, const char* name, std::string& id, int* error) {
    if (cloud->GetFileIDByPathFromServer("", path, "", name ? name : "", id)) {
        return true;
    }
    const int code = cloud->GetGIOError();
    SetErrorOut(error, code);
    VFS_LOGE("Failed to find the path, %s, %d", path, code);
    return false;
}

// Replaces the cached listing of path by items: each item that fill(item, &record, &flag)
// accepts is cached, listed with the display-name flag and handed to callback. 0 when items is
// no array.
template <class Fill>
int StoreListing(VELMCloud_Cache* cache, const char* path, const Json::Value& items, Fill fill,
                 void (*callback)(GFileInfo*, void*), void* user) {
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
        int displayNameFlag = 0;
        if (fill(item, &record, &displayNameFlag)) {
            VELMCloud_Cache_Entry_Add(cache, path, record);
            VELMCloud_Cache_List_Add(cache, path, displayNameFlag, record);
            if (callback) {
                callback(record, user);
            }
        }
        g_object_unref(record);
    }
    VELMCloud_Cache_Unlock(&cache);
    return 1;
}

// Lists the folder at path by its item ID (the root: the empty ID) into the cache. The ID
// comes from the cache or the server; a stale ID is looked up again and the folder listed once
// more.
template <class T, class Fill>
int ListFolderByID(std::unique_ptr<T> cloud, VELMCloud_Cache* cache, const char* path, const char* name, Fill fill,
                   void (*callback)(GFileInfo*, void*), void* user, int* error) {
    std::string id;
    if (std::string(path) != "/") {
        const int cached = CachedFolderID(cache, path, id);
        if (cached < 0) {
            SetErrorOut(error, G_IO_ERROR_NOT_DIRECTORY);
            VFS_LOGE("The file is not a directory %s", path);
            return 0;
        }
        if (cached == 0 && !LookUpFolderID(cloud.get(), path, name, id, error)) {
            return 0;
        }
    }
    Json::Value items;
    bool listed = cloud->ListFolder(id, Json::Value(), items);
    if (!listed && cloud->GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND) {
        // A stale ID: find the folder again and list once more.
        id.clear();
        if (!LookUpFolderID(cloud.get(), path, name, id, error)) {
            return 0;
        }
        items = Json::Value();
        listed = cloud->ListFolder(id, Json::Value(), items);
    }
    if (!listed) {
        SetErrorOut(error, cloud->GetGIOError());
        VFS_LOGE("Failed to list folder %s err: %s", path, ErrorText(cloud.get()).c_str());
        return 0;
    }
    cloud.reset();
    return StoreListing(cache, path, items, fill, callback, user);
}

// How MoveReplacingFile treats the item of the same name found in the target folder.
struct ExistingItemRule {
    // True when the item found carries an ID that may be deleted.
    bool (*hasID)(const Json::Value& existing, const std::string& existingID);
    // "Failed to find the path" is also logged when the item found is the moved item itself.
    bool reportSelfAsMissing;
};

// Moves fileID into target. When an item of that name is already there, a file gives way (it
// is deleted and the move tried once more), a folder does not; the moved item itself is never
// deleted. targetParentID is the target as the log names it.
template <class T>
int MoveReplacingFile(T* cloud, const char* fileID, const std::string& target, const char* targetParentID,
                      const char* targetPath, const ExistingItemRule& rule, int* error) {
    int ok = 0;
    if (cloud->Move("", fileID, target)) {
        ok = 1;
    } else if (cloud->GetErrorCode() == VELMVFS::VFS_ERR_EXISTS && targetPath) {
        // An item of that name is in the target folder: a file gives way, a folder does not.
        Json::Value existing;
        const bool found =
            cloud->GetFileInfoByPathFromServer(targetPath, "", Json::Value(Json::objectValue), "", existing);
        const std::string existingID = found ? T::GetFileID(existing) : std::string();
        const bool hasID = found && rule.hasID(existing, existingID);
        const VELMVFS::VFS_ERR refused =
            VELMCloud::ReplaceRefusal(fileID, hasID ? existingID : std::string(), T::IsDir(existing));
        if (refused == VELMVFS::VFS_ERR_EXISTS) {
            // An item without an ID, or the moved item itself, is never deleted.
            SetErrorOut(error, cloud->GetGIOError());
            if (!hasID || rule.reportSelfAsMissing) {
                VFS_LOGE("Failed to find the path, %s", targetPath);
            }
            VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(cloud).c_str());
            return 0;
        }
        if (refused != VELMVFS::VFS_ERR_NONE) {
            SetErrorOut(error, G_IO_ERROR_IS_DIRECTORY);
            return 0;
        }
        if (!cloud->Delete(existingID)) {
            SetErrorOut(error, cloud->GetGIOError());
            VFS_LOGE("Failed to delete path %s", targetPath);
            VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(cloud).c_str());
            return 0;
        }
        ok = cloud->Move("", fileID, target) ? 1 : 0;
    }
    if (!ok) {
        SetErrorOut(error, cloud->GetGIOError());
        VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(cloud).c_str());
    }
    return ok;
}

// The read step after the handle's download address is chosen: 0 at or past the end of the
// file, else ReadRange of want bytes; a failure logs the address.
inline int64_t ReadFromOffset(VELMCloud_FileHandle* handle, char* dst, uint64_t want, int* error) {
    if (handle->readOffset >= g_file_info_get_size(handle->record)) {
        return 0;
    }
    const int64_t offset = handle->readOffset;
    const long long got = VELMCloud::GVFS::ReadRange(handle, handle->downloadUrl, dst, want, error);
    if (got < 0) {
        VFS_LOGE("Failed to download [%s] to buffer from:%llu, len:%llu", handle->downloadUrl.c_str(),
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(want));
    }
    return got;
}

// A Download call of a provider whose file bytes are at prefix + item ID + suffix.
inline int64_t DownloadByID(VELMCloud_FileHandle* handle, void* reserved1, void* reserved2, char** dst, uint64_t want,
                            int* error, const char* prefix, const char* suffix) {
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
        handle->downloadUrl = std::string(prefix) + id + suffix;
    }
    return ReadFromOffset(handle, *dst, want, error);
}

}  // namespace
