// The Box calls of the GVFS bridge: listings by item ID into the metadata cache (owner names
// on other users' shared folders), the move that replaces a file of the same name, reads into
// the backend's buffer.
#include "velmvfs/velmvfs_gvfs_box.h"

#include <sys/time.h>

#include <memory>
#include <string>
#include <utility>

#include <json/json.h>

#include "gvfs/bridge_internal.h"
#include "velmvfs/velmvfs_box.h"
#include "vfs/log.h"

namespace {

// Address of an item's bytes: this prefix, the item ID ("files/<n>"), then kContentSuffix.
constexpr const char* kContentPrefix = "https://api.box.com/2.0/";
constexpr const char* kContentSuffix = "/content";
// The folder ID that Box itself gives the root folder.
constexpr const char* kRootFolderID = "folders/0";
constexpr const char* kOwnerSeparator = " - ";

// One Box item into *record. False: skip the item. *ownerSuffix tells whether the name got
// the owner's name (the listing then records the display name for the folder).
bool FillBoxFileInfo(const Json::Value& item, const char* accountUserID, GFileInfo** record, bool* ownerSuffix) {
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
    const std::string display = JsonMember::Text(item, "name");
    std::string name = display;

    // A folder at the top of another user's share ("parent" null) carries its owner's name.
    if (folder && item.isMember("parent") && item["parent"].isNull()) {
        const Json::Value& owner = item["owned_by"];
        if (!owner.isObject() || !owner.isMember("id")) {
            VFS_LOGE("No owned_by");
            return false;
        }
        const std::string ownerID = JsonMember::Text(owner, "id");
        const std::string ownerName = JsonMember::Text(owner, "name");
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

    // The name the folder shows, owner suffix included, obeys the listing's rules: no hidden
    // name, at most 255 bytes, and no "/" (which would make it a path into another folder).
    if (VELMCloud::Cloud::IsHiddenFilePath("", name)) {
        return false;
    }

    int64_t size = 0;
    if (!folder && item["size"].isUInt64()) {
        size = static_cast<int64_t>(item["size"].asUInt64());
    }
    struct timeval modified, created;
    JsonMember::Time(item, "modified_at", modified);
    JsonMember::Time(item, "created_at", created);
    SetGFileInfo(record, id.c_str(), folder, display.c_str(), name.c_str(), size, modified, modified, created, created,
                 nullptr);
    return true;
}

// The item found in the target folder has an ID to delete.
bool BoxItemHasID(const Json::Value& existing, const std::string& existingID) {
    return existing["id"].isString();
}

}  // namespace

int VELMCloud_Cloud_Box_List(const char* accountUserID, const char* serverID, VELMCloud_Cache* cache, const char* path,
                             const char* name, VELMCloud_Box_InfoCallback callback, void* user, int* error) {
    if (!serverID || !cache || !path) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    std::unique_ptr<VELMCloud::Box> box(CreateCloudAs<VELMCloud::Box>(serverID));
    if (!box) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    auto fill = [accountUserID](const Json::Value& item, GFileInfo** record, int* displayNameFlag) {
        bool ownerSuffix = false;
        const bool filled = FillBoxFileInfo(item, accountUserID, record, &ownerSuffix);
        *displayNameFlag = ownerSuffix ? 1 : 0;
        return filled;
    };
    return ListFolderByID(std::move(box), cache, path, name, fill, callback, user, error);
}

int VELMCloud_Cloud_Box_Move(const char* serverID, void* context, const char* fileID, const char* targetParentID,
                             const char* targetPath, int* error) {
    if (!serverID || !context || !fileID || !targetParentID) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Box* box = CreateCloudAs<VELMCloud::Box>(serverID);
    if (!box) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    // The root folder is the empty ID in the records; Box names it folders/0.
    const std::string target = *targetParentID ? targetParentID : kRootFolderID;
    const int ok = MoveReplacingFile(box, fileID, target, targetParentID, targetPath, {BoxItemHasID, true}, error);
    delete box;
    return ok;
}

int64_t VELMCloud_Cloud_Box_Download(VELMCloud_FileHandle* handle, void* reserved1, void* reserved2, char** dst,
                                     uint64_t want, int* error) {
    return DownloadByID(handle, reserved1, reserved2, dst, want, error, kContentPrefix, kContentSuffix);
}
