// The Google Drive calls of the GVFS bridge: the kinds of mount paths (the pseudo-folders
// "My Drive" and "Starred"), listings into the metadata cache with document suffixes and the
// duplicate-title rule, moves between parents, star removal, modification times, reads into
// the backend's buffer.
#include "velmvfs/velmvfs_gvfs_gdrive.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include <json/json.h>

#include "gvfs/bridge_internal.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_gdrive.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/log.h"

namespace {

constexpr const char* kMyDrive = "My Drive";
constexpr const char* kStarred = "Starred";
constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
constexpr const char* kAlternatePrefix = "alternateLink://";
constexpr size_t kAlternatePrefixLen = 16;
constexpr const char* kTopFolderID = "root";
constexpr const char* kOwnFolderQuery = "'me' in owners and mimeType = 'application/vnd.google-apps.folder'";
constexpr const char* kFolderQuery = "mimeType = 'application/vnd.google-apps.folder'";
constexpr size_t kNameMax = 255;
constexpr size_t kPathMax = 4096;

// The path after its leading slashes (NULL stays NULL).
const char* SkipSlashes(const char* path) {
    if (!path) {
        return nullptr;
    }
    while (*path == '/') {
        ++path;
    }
    return path;
}

// When p begins with the component word, the text after it; else NULL.
const char* AfterWord(const char* p, const char* word) {
    const size_t n = strlen(word);
    return strncmp(p, word, n) == 0 ? p + n : nullptr;
}

// "fileSize" as an unsigned 64-bit number: a JSON number, or decimal text as the service
// sends it; 0 when it is neither.
uint64_t SizeOf(const Json::Value& v) {
    if (v.isUInt64()) {
        return v.asUInt64();
    }
    if (v.isString()) {
        const std::string text = v.asString();
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            return 0;
        }
        errno = 0;
        const unsigned long long n = strtoull(text.c_str(), nullptr, 10);
        return errno == 0 ? static_cast<uint64_t>(n) : 0;
    }
    return 0;
}

// The text of {"url": link}: what the Google Drive client delivers when a document is read.
std::string DocumentContent(const Json::Value& link) {
    Json::Value content(Json::objectValue);
    content["url"] = link;
    return VJson::toString(content);
}

// The description that reads take their URL from.
std::string Description(const Json::Value& item) {
    Json::Value d(Json::objectValue);
    for (const char* key : {"downloadUrl", "alternateLink"}) {
        if (!item.isMember(key)) {
            d[key] = "";
        } else if (item[key].isString()) {
            d[key] = item[key].asString();
        } else {
            d[key] = Json::Value();
        }
    }
    d["exportLinks"] = item.isMember("exportLinks") ? item["exportLinks"] : Json::Value();
    d["mimeType"] = item.isMember("mimeType") ? item["mimeType"] : Json::Value();
    return VJson::toString(d);
}

// The type suffix of a Google-apps document, or NULL.
const char* DocumentSuffix(const Json::Value& item) {
    if (!item.isMember("mimeType") || !item["mimeType"].isString()) {
        return nullptr;
    }
    const std::string mime = item["mimeType"].asString();
    for (const VELMCloud::GoogleAppsType* row = VELMCloud::GoogleAppsTypeTable; row->suffix; ++row) {
        if (mime == row->mimeType) {
            return row->suffix;
        }
    }
    return nullptr;
}

// One Drive item into *record. False: skip the item.
bool FillGoogleFileInfo(VELMCloud_Cache* cache, const char* folder, const Json::Value& item, GFileInfo** record) {
    if (item.isNull()) {
        return false;
    }
    if (!item.isObject() || !item["id"].isString()) {
        VFS_LOGE("No ID");
        return false;
    }
    const std::string id = item["id"].asString();
    const bool isFolder = JsonMember::Text(item, "mimeType") == kFolderMime;
    std::string name = JsonMember::Text(item, "title");
    if (name.empty()) {
        name = JsonMember::Text(item, "originalFilename");
    }
    // The name becomes a path component and a cache key below the folder: hidden names,
    // names over 255 bytes, names with "/" and the names of the folders themselves never do.
    if (name.empty() || name == "." || name == ".." || VELMCloud::Cloud::IsHiddenFilePath("", name)) {
        return false;
    }
    if (const char* suffix = DocumentSuffix(item)) {
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || name.compare(dot, std::string::npos, suffix) != 0) {
            name += suffix;
        }
    }
    const std::string display = name;

    // A display name already listed in this folder: the creation time tells the items apart.
    if (VELMCloud_Cache_List_Ori_Get(cache, folder, display.c_str())) {
        if (!item["createdDate"].isString()) {
            VFS_LOGE("Failed to get create time %s", display.c_str());
            return false;
        }
        const std::string created = item["createdDate"].asString();
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos) {
            name += " - " + created;
        } else {
            name.insert(dot, " - " + created);
        }
    }
    if (name.size() > kNameMax) {
        VFS_LOGE("File name is too long, %s -> %s", display.c_str(), name.c_str());
        return false;
    }
    if (strlen(folder) + 1 + name.size() > kPathMax) {
        VFS_LOGE("File path is too long, %s -> %s", display.c_str(), name.c_str());
        return false;
    }

    int64_t size = 0;
    if (!isFolder) {
        if (item.isMember("fileSize")) {
            size = static_cast<int64_t>(SizeOf(item["fileSize"]));
        } else if (item.isMember("alternateLink")) {
            size = static_cast<int64_t>(DocumentContent(item["alternateLink"]).size());
        }
    }
    struct timeval modified, accessed, created;
    JsonMember::Time(item, "modifiedDate", modified);
    JsonMember::Time(item, "lastViewedByMeDate", accessed);
    if (accessed.tv_sec == 0) {
        accessed = modified;
    }
    JsonMember::Time(item, "createdDate", created);
    const std::string description = Description(item);
    SetGFileInfo(record, id.c_str(), isFolder, display.c_str(), name.c_str(), size, modified, accessed, created,
                 created, description.c_str());
    return true;
}

// The Drive ID of a folder below one of the pseudo-folders, found on the server. The
// pseudo-folder itself is no Drive item: a path in "My Drive" is walked from the top folder,
// a path in "Starred" from its starred item, which may lie anywhere on the drive.
bool LookUpFolderID(VELMCloud::GDrive* drive, VELMCloud_GooglePathType kind, const char* path, const char* name,
                    std::string& id) {
    const char* inside = SkipSlashes(path);
    inside += strlen(kind == GOOGLE_PATH_IN_MY_DRIVE ? kMyDrive : kStarred);
    std::string rest(inside);  // begins with "/"
    if (rest.size() > 1 && rest.back() == '/') {
        rest.pop_back();  // "Starred/a/" names the folder a
    }
    const std::string last = name ? name : "";
    if (kind == GOOGLE_PATH_IN_MY_DRIVE) {
        std::string lastName = last;
        if (lastName.empty()) {
            const size_t slash = rest.rfind('/');
            lastName = rest.substr(slash + 1);
        }
        std::string found;
        if (!drive->GetFileIDByPathFromServerRecursive(kTopFolderID, rest, kOwnFolderQuery, lastName, found) ||
            found.empty()) {
            drive->SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
            return false;
        }
        id = found;
        return true;
    }
    return drive->GetFileIDByPathFromServer("", rest, kFolderQuery, last, id);
}

}  // namespace

int VELMCloud_Cloud_Google_Is_First_Folder(const char* path) {
    const char* p = SkipSlashes(path);
    if (!p) {
        return 0;
    }
    return strcmp(p, kStarred) == 0 || strcmp(p, kMyDrive) == 0 ? 1 : 0;
}

VELMCloud_GooglePathType VELMCloud_Cloud_Google_Get_File_Type(const char* path) {
    const char* p = SkipSlashes(path);
    if (!p) {
        return GOOGLE_PATH_INVALID;
    }
    if (!*p) {
        return GOOGLE_PATH_ROOT;
    }
    if (const char* rest = AfterWord(p, kMyDrive)) {
        if (!*rest || strcmp(rest, "/") == 0) {
            return GOOGLE_PATH_MY_DRIVE;
        }
        return *rest == '/' ? GOOGLE_PATH_IN_MY_DRIVE : GOOGLE_PATH_INVALID;
    }
    if (const char* rest = AfterWord(p, kStarred)) {
        if (!*rest || strcmp(rest, "/") == 0) {
            return GOOGLE_PATH_STARRED;
        }
        if (*rest != '/') {
            return GOOGLE_PATH_INVALID;
        }
        const char* slash = strchr(rest + 1, '/');
        return slash && slash[1] ? GOOGLE_PATH_IN_STARRED_ITEM : GOOGLE_PATH_STARRED_ITEM;
    }
    return GOOGLE_PATH_INVALID;
}

int VELMCloud_Cloud_Google_List(const char* serverID, VELMCloud_Cache* cache, const char* path, const char* name,
                                VELMCloud_Google_InfoCallback callback, void* user, int* error) {
    if (!serverID || !cache || !path) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    const VELMCloud_GooglePathType kind = VELMCloud_Cloud_Google_Get_File_Type(path);
    if (kind == GOOGLE_PATH_INVALID || kind == GOOGLE_PATH_ROOT) {
        VFS_LOGE("Wrong path %s", path);
        return 0;
    }
    VELMCloud::GDrive* drive = CreateCloudAs<VELMCloud::GDrive>(serverID);
    if (!drive) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    std::string id;
    Json::Value params;
    if (kind == GOOGLE_PATH_MY_DRIVE) {
        id = kTopFolderID;
    } else if (kind == GOOGLE_PATH_STARRED) {
        params = Json::Value(Json::objectValue);
        params["q"] = "starred=true";
    } else {
        const int cached = CachedFolderID(cache, path, id);
        if (cached < 0) {
            SetErrorOut(error, G_IO_ERROR_NOT_DIRECTORY);
            VFS_LOGE("The file is not a directory %s", path);
            delete drive;
            return 0;
        }
        if (cached == 0 && !LookUpFolderID(drive, kind, path, name, id)) {
            const int code = drive->GetGIOError();
            SetErrorOut(error, code);
            VFS_LOGE("Failed to find the path, %s, %d", path, code);
            delete drive;
            return 0;
        }
    }
    Json::Value items;
    if (!drive->ListFolder(id, params, items)) {
        SetErrorOut(error, drive->GetGIOError());
        VFS_LOGE("Failed to list folder %s err: %s", path, ErrorText(drive).c_str());
        delete drive;
        return 0;
    }
    delete drive;
    auto fill = [cache, path](const Json::Value& item, GFileInfo** record, int* displayNameFlag) {
        *displayNameFlag = 1;
        return FillGoogleFileInfo(cache, path, item, record);
    };
    return StoreListing(cache, path, items, fill, callback, user);
}

int VELMCloud_Cloud_Google_Move(const char* serverID, void* context, const char* sourceParentID, const char* fileID,
                                const char* targetParentID, int* error) {
    if (!serverID || !context || !sourceParentID || !fileID || !targetParentID) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::GDrive* drive = CreateCloudAs<VELMCloud::GDrive>(serverID);
    if (!drive) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    int ok = 1;
    if (!drive->Move(sourceParentID, fileID, targetParentID)) {
        SetErrorOut(error, drive->GetGIOError());
        VFS_LOGE("Failed to move a file form %s to %s, err: %s", fileID, targetParentID, ErrorText(drive).c_str());
        ok = 0;
    }
    delete drive;
    return ok;
}

int VELMCloud_Cloud_Google_DeleteStarred(const char* serverID, void* context, const char* fileID, int* error) {
    if (!serverID || !context || !fileID) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::GDrive* drive = CreateCloudAs<VELMCloud::GDrive>(serverID);
    if (!drive) {
        VFS_LOGE("Failed to create cloud by %s", serverID);
        return 0;
    }
    int ok = 1;
    if (!drive->DeleteStarred(fileID)) {
        SetErrorOut(error, drive->GetGIOError());
        VFS_LOGE("Failed to delete starred, %s", fileID);
        ok = 0;
    }
    delete drive;
    return ok;
}

int VELMCloud_Cloud_Google_Chmod_MTime(const char* serverID, void* context, const char* fileID, int32_t mtime,
                                       int* error) {
    if (!serverID || !context || !fileID) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    std::string date;
    if (!VELMVFS::Utils::ParseEpochToRFC3339(static_cast<long>(mtime), date)) {
        return 0;
    }
    VELMCloud::GDrive* drive = CreateCloudAs<VELMCloud::GDrive>(serverID);
    if (!drive) {
        VFS_LOGE("Failed to create cloud by %s", serverID);
        return 0;
    }
    int ok = 1;
    if (!drive->SetModifiedDate(fileID, date)) {
        SetErrorOut(error, drive->GetGIOError());
        VFS_LOGE("Failed to set modified date of %s, err: %s", fileID, ErrorText(drive).c_str());
        ok = 0;
    }
    delete drive;
    return ok;
}

int64_t VELMCloud_Cloud_Google_Download(VELMCloud_FileHandle* handle, void* reserved1, void* reserved2, char** dst,
                                        uint64_t want, int* error) {
    if (!handle || !handle->record || !reserved1 || !reserved2 || !dst || !*dst) {
        VFS_LOGE("Wrong parameters");
        return -1;
    }
    if (!handle->cloud) {
        VFS_LOGE("Failed to create cloud");
        return -1;
    }
    if (handle->downloadUrl.empty()) {
        const char* text = g_file_info_get_attribute_string(handle->record, G_FILE_ATTRIBUTE_STANDARD_DESCRIPTION);
        if (!text) {
            VFS_LOGE("Link info is empty");
            return -1;
        }
        Json::Value description;
        if (!VJson::fromString(description, text)) {
            // The text may hold download addresses: the item's ID names it in the log.
            const char* id = g_file_info_get_attribute_string(handle->record, "id::file");
            VFS_LOGE("Failed to parse %s", id ? id : "");
            description = Json::Value();
        }
        const std::string downloadUrl = JsonMember::Text(description, "downloadUrl");
        const std::string link = JsonMember::Text(description, "alternateLink");
        if (!downloadUrl.empty()) {
            handle->downloadUrl = downloadUrl;
        } else if (!link.empty()) {
            handle->downloadUrl = kAlternatePrefix + link;
        } else {
            VFS_LOGE("No invalid url");
            return -1;
        }
    }
    const std::string& url = handle->downloadUrl;
    const int64_t offset = handle->readOffset;
    if (url.compare(0, kAlternatePrefixLen, kAlternatePrefix) == 0 &&
        offset >= static_cast<int64_t>(url.size()) - static_cast<int64_t>(kAlternatePrefixLen)) {
        return 0;
    }
    if (offset >= g_file_info_get_size(handle->record)) {
        return 0;
    }
    const long long got = VELMCloud::GVFS::ReadRange(handle, url, *dst, want, error);
    if (got < 0) {
        // The download address may carry a signed segment; the item's ID names the file.
        const char* id = g_file_info_get_attribute_string(handle->record, "id::file");
        VFS_LOGE("Failed to download [%s] to buffer from:%llu, len:%llu", id ? id : "",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(want));
    }
    return got;
}
