// The Box calls of the GVFS bridge: listings by item ID into the metadata cache (owner names
// on other users' shared folders), the move that replaces a file of the same name, reads into
// the backend's buffer.
#include "velmvfs/velmvfs_gvfs_box.h"

#include <sys/time.h>

#include <string>

#include <json/json.h>

#include "velm/json.h"
#include "velmvfs/velmvfs_box.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/log.h"

namespace {

// The Box API base: an item's bytes are at kApiBase + "/" + "files/<n>" + "/content".
constexpr const char* kApiBase = "https://api.box.com/2.0";
constexpr const char* kContentSuffix = "/content";
// The folder ID that Box itself gives the root folder.
constexpr const char* kRootFolderID = "folders/0";
constexpr const char* kOwnerSeparator = " - ";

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

std::string TextOf(const Json::Value& object, const char* key)
{
    if (!object.isObject()) {
        return std::string();
    }
    const Json::Value& v = object[key];
    return v.isString() ? v.asString() : std::string();
}

// An RFC 3339 member into t; 0 seconds and 0 microseconds when it is not text, empty or not
// readable.
void ParseBoxTime(const Json::Value& v, struct timeval& t)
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

// One Box item into *record. False: skip the item. *ownerSuffix tells whether the name got
// the owner's name (the listing then records the display name for the folder).
bool FillBoxFileInfo(const Json::Value& item, const char* accountUserID, GFileInfo** record, bool* ownerSuffix)
{
    *ownerSuffix = false;
    if (item.isNull() || !accountUserID) {
        return false;
    }
    if (!item.isObject()) {
        VFS_LOGE("No ID");
        return false;
    }
    const Json::Value& type = item["type"];
    const std::string kind = type.isString() ? type.asString() : std::string();
    if (kind == "web_link") {
        return false;
    }
    const bool folder = kind == "folder";
    if (!item["id"].isString()) {
        VFS_LOGE("No ID");
        return false;
    }
    const std::string id = std::string(folder ? "folders/" : "files/") + item["id"].asString();
    const std::string display = TextOf(item, "name");
    std::string name = display;

    // A folder at the top of another user's share ("parent" null) carries its owner's name.
    if (folder && item.isMember("parent") && item["parent"].isNull()) {
        const Json::Value& owner = item["owned_by"];
        if (!owner.isObject() || !owner.isMember("id")) {
            VFS_LOGE("No owned_by");
            return false;
        }
        const std::string ownerID = TextOf(owner, "id");
        const std::string ownerName = TextOf(owner, "name");
        if (!owner["id"].isString() || ownerID != accountUserID) {
            const size_t sep = name.rfind(kOwnerSeparator);
            const bool named = sep != std::string::npos && name.compare(sep + 3, std::string::npos, ownerName) == 0;
            if (!named && !ownerName.empty()) {
                name += kOwnerSeparator;
                name += ownerName;
                *ownerSuffix = true;
            }
        }
    }

    int64_t size = 0;
    if (!folder && item["size"].isUInt64()) {
        size = static_cast<int64_t>(item["size"].asUInt64());
    }
    struct timeval modified, created;
    ParseBoxTime(item["modified_at"], modified);
    ParseBoxTime(item["created_at"], created);
    SetGFileInfo(record, id.c_str(), folder, display.c_str(), name.c_str(), size, modified, modified, created,
                 created, nullptr);
    return true;
}

// The Box object of the connection, or null ("Failed to create cloud" logged).
VELMCloud::Box* CreateBox(const char* serverID)
{
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    VELMCloud::Box* box = dynamic_cast<VELMCloud::Box*>(cloud);
    if (!box) {
        delete cloud;
        VFS_LOGE("Failed to create cloud");
    }
    return box;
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

bool LookUpFolderID(VELMCloud::Box* box, const char* path, const char* name, std::string& id, int* error)
{
    if (box->GetFileIDByPathFromServer("", path, "", name ? name : "", id)) {
        return true;
    }
    const int code = box->GetGIOError();
    SetErrorOut(error, code);
    VFS_LOGE("Failed to find the path, %s, %d", path, code);
    return false;
}

}  // namespace

int VELMCloud_Cloud_Box_List(const char* accountUserID, const char* serverID, VELMCloud_Cache* cache,
                             const char* path, const char* name, VELMCloud_Box_InfoCallback callback, void* user,
                             int* error)
{
    if (!serverID || !cache || !path) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Box* box = CreateBox(serverID);
    if (!box) {
        return 0;
    }
    std::string id;
    if (std::string(path) != "/") {
        const int cached = CachedFolderID(cache, path, id);
        if (cached < 0) {
            SetErrorOut(error, G_IO_ERROR_NOT_DIRECTORY);
            VFS_LOGE("The file is not a directory %s", path);
            delete box;
            return 0;
        }
        if (cached == 0 && !LookUpFolderID(box, path, name, id, error)) {
            delete box;
            return 0;
        }
    }
    Json::Value items;
    bool listed = box->ListFolder(id, Json::Value(), items);
    if (!listed && box->GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND) {
        // A stale ID: find the folder again and list once more.
        id.clear();
        if (!LookUpFolderID(box, path, name, id, error)) {
            delete box;
            return 0;
        }
        items = Json::Value();
        listed = box->ListFolder(id, Json::Value(), items);
    }
    if (!listed) {
        SetErrorOut(error, box->GetGIOError());
        VFS_LOGE("Failed to list folder %s err: %s", path, ErrorText(box).c_str());
        delete box;
        return 0;
    }
    delete box;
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
        bool ownerSuffix = false;
        if (FillBoxFileInfo(item, accountUserID, &record, &ownerSuffix)) {
            VELMCloud_Cache_Entry_Add(cache, path, record);
            VELMCloud_Cache_List_Add(cache, path, ownerSuffix ? 1 : 0, record);
            if (callback) {
                callback(record, user);
            }
        }
        g_object_unref(record);
    }
    VELMCloud_Cache_Unlock(&cache);
    return 1;
}

int VELMCloud_Cloud_Box_Move(const char* serverID, void* context, const char* fileID, const char* targetParentID,
                             const char* targetPath, int* error)
{
    if (!serverID || !context || !fileID || !targetParentID) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Box* box = CreateBox(serverID);
    if (!box) {
        return 0;
    }
    // The root folder is the empty ID in the records; Box names it folders/0.
    const std::string target = *targetParentID ? targetParentID : kRootFolderID;
    int ok = 0;
    if (box->Move("", fileID, target)) {
        ok = 1;
    } else if (box->GetErrorCode() == VELMVFS::VFS_ERR_EXISTS && targetPath) {
        // An item of that name is in the target folder: a file gives way, a folder does not.
        Json::Value existing;
        const bool found = box->GetFileInfoByPathFromServer(targetPath, "", Json::Value(Json::objectValue), "",
                                                            existing);
        const std::string existingID = found ? VELMCloud::Box::GetFileID(existing) : std::string();
        if (!found || existingID == fileID || !existing["id"].isString()) {
            // Nothing that could be the moved item itself is ever deleted.
            SetErrorOut(error, box->GetGIOError());
            VFS_LOGE("Failed to find the path, %s", targetPath);
            VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(box).c_str());
            delete box;
            return 0;
        }
        if (VELMCloud::Box::IsDir(existing)) {
            SetErrorOut(error, G_IO_ERROR_IS_DIRECTORY);
            delete box;
            return 0;
        }
        if (!box->Delete(existingID)) {
            SetErrorOut(error, box->GetGIOError());
            VFS_LOGE("Failed to delete path %s", targetPath);
            VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(box).c_str());
            delete box;
            return 0;
        }
        ok = box->Move("", fileID, target) ? 1 : 0;
    }
    if (!ok) {
        SetErrorOut(error, box->GetGIOError());
        VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(box).c_str());
    }
    delete box;
    return ok;
}

int64_t VELMCloud_Cloud_Box_Download(VELMCloud_FileHandle* handle, void* reserved1, void* reserved2, char** dst,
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
        handle->downloadUrl = std::string(kApiBase) + "/" + id + kContentSuffix;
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
