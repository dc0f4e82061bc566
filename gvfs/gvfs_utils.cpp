// Core of the C interface of the GVFS cloud backends: the cloud object of one call, the open-file
// handle with its read buffer, GFileInfo filling, the generic operations, the curl set-up, the
// root access time and the account checks of the four providers.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>
#include <string>

#include <gio/gio.h>
#include <json/json.h>

#include "gvfs/bridge_internal.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_box.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_dropbox.h"
#include "velmvfs/velmvfs_gdrive.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_gvfs.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_onedrive.h"
#include "velmvfs/velmvfs_server.h"
#include "vfs/log.h"

namespace {

const int64_t kBufSize = VELMCLOUD_FILEHANDLE_BUF_SIZE;

// GIO codes that the generic operations re-map.
const int kGioTooManyLinks = 11;  // from VFS_ERR_TOO_MANY_FILES
const int kGioWouldRecurse = 25;
const int kGioNotEmpty = 5;

void FreeHandleParts(VELMCloud_FileHandle* h) {
    delete h->cloud;
    h->cloud = nullptr;
    if (h->record) {
        g_object_unref(h->record);
        h->record = nullptr;
    }
    free(h->buffer);
    h->buffer = nullptr;
    g_mutex_clear(&h->bufMutex);
    delete h;
}

void SetTimes(GFileInfo* info, const char* secKey, const char* usecKey, const struct timeval& tv) {
    // Seconds keep their sign when widened: -1 becomes the largest unsigned 64-bit value.
    const guint64 sec = static_cast<guint64>(static_cast<int64_t>(tv.tv_sec));
    g_file_info_set_attribute_uint64(info, secKey, sec);
    g_file_info_set_attribute_uint32(info, usecKey, static_cast<guint32>(tv.tv_usec));
}

}  // namespace

VELMCloud::Cloud* CreateCloud(const char* serverID) {
    if (!serverID) {
        VFS_LOGE("Can't get server conf, %s", "(null)");
        return nullptr;
    }
    VELMCloud::Cloud* cloud = VELMCloud::Utils::CreateCloudByServerID(VELMVFS::GetActorUID(), serverID,
                                                                      VELMVFS::Server::VFS_CONFIG_MODE_CONNECT);
    if (!cloud) {
        VFS_LOGE("Can't get server conf, %s", serverID);
    }
    return cloud;
}

void SetGFileInfo(GFileInfo** record, const char* fileID, bool folder, const char* displayName, const char* name,
                  int64_t size, const struct timeval& mtime, const struct timeval& atime, const struct timeval& ctime,
                  const struct timeval& crtime, const char* description) {
    if (!record || !*record) {
        return;
    }
    GFileInfo* info = *record;
    if (fileID) {
        g_file_info_set_attribute_string(info, "id::file", fileID);
    }
    g_file_info_set_file_type(info, folder ? G_FILE_TYPE_DIRECTORY : G_FILE_TYPE_REGULAR);
    if (name) {
        g_file_info_set_name(info, name);
    }
    if (displayName) {
        g_file_info_set_display_name(info, displayName);
    }
    g_file_info_set_size(info, size);
    SetTimes(info, G_FILE_ATTRIBUTE_TIME_MODIFIED, G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC, mtime);
    SetTimes(info, G_FILE_ATTRIBUTE_TIME_ACCESS, G_FILE_ATTRIBUTE_TIME_ACCESS_USEC, atime);
    SetTimes(info, G_FILE_ATTRIBUTE_TIME_CHANGED, G_FILE_ATTRIBUTE_TIME_CHANGED_USEC, ctime);
    SetTimes(info, G_FILE_ATTRIBUTE_TIME_CREATED, G_FILE_ATTRIBUTE_TIME_CREATED_USEC, crtime);
    g_file_info_set_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_READ, TRUE);
    g_file_info_set_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_WRITE, TRUE);
    g_file_info_set_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_DELETE, TRUE);
    g_file_info_set_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_EXECUTE, TRUE);
    g_file_info_set_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_TRASH, TRUE);
    g_file_info_set_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_RENAME, TRUE);
    if (description) {
        g_file_info_set_attribute_string(info, G_FILE_ATTRIBUTE_STANDARD_DESCRIPTION, description);
    }
}

namespace VELMCloud {
namespace GVFS {

long long ReadRange(VELMCloud_FileHandle* handle, const std::string& url, char* dst, unsigned long long want,
                    int* error) {
    if (!handle || !handle->cloud || !dst) {
        return -1;
    }
    if (want == 0) {
        return 0;
    }
    // A read into the handle's own buffer never asks for more than its allocation holds from
    // dst on, whatever size the caller passes.
    if (handle->buffer && dst >= handle->buffer && dst < handle->buffer + kBufSize) {
        const unsigned long long room = static_cast<unsigned long long>(handle->buffer + kBufSize - dst);
        if (want > room) {
            want = room;
        }
    }
    const long long length =
        want > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<long long>(want);
    long long got = 0;
    if (VELMCloud::Cloud::DownloadFileToBuffer(handle->cloud, url, dst, handle->readOffset, length, &got, nullptr,
                                               nullptr, nullptr)) {
        handle->readOffset += got;
        return got;
    }
    const Json::Value err = handle->cloud->GetError();
    long long status = 0;
    if (err.isObject() && err.isMember("response_code") && err["response_code"].isIntegral()) {
        status = err["response_code"].asInt64();
    }
    if (status == 416) {
        return 0;
    }
    if (error) {
        *error = handle->cloud->GetGIOError();
    }
    return -1;
}

}  // namespace GVFS
}  // namespace VELMCloud

extern "C" {

void VELMCloud_Cloud_InitCurlGlobal(void) {
    VELMCloud::Cloud::InitCurlGlobal();
}

void VELMCloud_Cloud_CleanupCurlGlobal(void) {
    VELMCloud::Cloud::CleanupCurlGlobal();
}

// ---------------------------------------------------------------------------------------------
// Open-file handle and read buffer

VELMCloud_FileHandle* VELMCloud_Cloud_Handle_New(const char* serverID, const char* path, GFileInfo* record) {
    VELMCloud_FileHandle* h = new (std::nothrow) VELMCloud_FileHandle();
    if (!h) {
        return nullptr;
    }
    g_mutex_init(&h->bufMutex);
    if (serverID) {
        h->cloud = CreateCloud(serverID);
    }
    if (path) {
        h->path = path;
    }
    if (record) {
        h->record = g_file_info_dup(record);
    }
    if (path && !VELMCloud_FileHandle_Buf_Init(h)) {
        FreeHandleParts(h);
        return nullptr;
    }
    return h;
}

void VELMCloud_Cloud_Handle_Free(VELMCloud_FileHandle* handle, VELMCloud_Cache* cache) {
    if (handle && cache && !handle->path.empty()) {
        VELMCloud_Cache_Entry_Remove(cache, handle->path.c_str(), 0);
    }
    VELMCloud_FileHandle_Buf_Free(handle);
    if (!handle) {
        return;
    }
    FreeHandleParts(handle);
}

int VELMCloud_FileHandle_Buf_Init(VELMCloud_FileHandle* handle) {
    if (!handle) {
        return 0;
    }
    g_mutex_lock(&handle->bufMutex);
    if (!handle->buffer) {
        handle->buffer = static_cast<char*>(calloc(1, kBufSize));
    }
    const bool have = handle->buffer != nullptr;
    g_mutex_unlock(&handle->bufMutex);
    if (!have) {
        VFS_LOGE("Failed to allocate memory");
        return 0;
    }
    handle->bufSize = kBufSize;
    handle->bufFill = 0;
    return 1;
}

char* VELMCloud_FileHandle_Buf_Get(VELMCloud_FileHandle* handle) {
    return handle ? handle->buffer : nullptr;
}

uint64_t VELMCloud_FileHandle_Buf_Fill(VELMCloud_FileHandle* handle, char** dst, uint64_t want) {
    if (!handle || handle->bufFill == 0 || handle->bufPos >= handle->bufFill || !dst || !*dst) {
        return 0;
    }
    const uint64_t left = static_cast<uint64_t>(handle->bufFill - handle->bufPos);
    uint64_t n = 0;
    g_mutex_lock(&handle->bufMutex);
    if (handle->buffer) {
        n = want < left ? want : left;
        memcpy(*dst, handle->buffer + handle->bufPos, n);
    }
    g_mutex_unlock(&handle->bufMutex);
    // The position grows by what was asked for: after a short copy it lies beyond the fill, and
    // the next call answers 0 (refill).
    const uint64_t room = static_cast<uint64_t>(INT64_MAX - handle->bufPos);
    handle->bufPos += static_cast<int64_t>(want < room ? want : room);
    return n;
}

void VELMCloud_FileHandle_Buf_Reset(VELMCloud_FileHandle* handle, uint64_t fill) {
    if (!handle) {
        return;
    }
    // Never more than the allocation holds, so no copy reads beyond it.
    handle->bufFill = fill > static_cast<uint64_t>(kBufSize) ? kBufSize : static_cast<int64_t>(fill);
    handle->bufPos = 0;
}

int64_t VELMCloud_FileHandle_Buf_GetBufSize(VELMCloud_FileHandle* handle) {
    return handle ? handle->bufSize : kBufSize;
}

void VELMCloud_FileHandle_Buf_SetBufSize(VELMCloud_FileHandle* handle, int64_t size) {
    if (!handle) {
        return;
    }
    // Readers fetch up to this many bytes into the buffer: at least 1 byte, and never more
    // than the allocation.
    handle->bufSize = size > kBufSize ? kBufSize : (size < 1 ? 1 : size);
}

void VELMCloud_FileHandle_Buf_Free(VELMCloud_FileHandle* handle) {
    if (!handle) {
        return;
    }
    g_mutex_lock(&handle->bufMutex);
    free(handle->buffer);
    handle->buffer = nullptr;
    handle->bufFill = 0;
    g_mutex_unlock(&handle->bufMutex);
}

// ---------------------------------------------------------------------------------------------
// Names

int VELMCloud_IsHiddenFolder(const char* path, const char* name) {
    if (!path || !name) {
        return 0;
    }
    return VELMCloud::Cloud::IsHiddenFilePath(path, name) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Generic operations

int VELMCloud_Cloud_Rename(const char* serverID, void* context, const char* first, const char* second, int* error) {
    if (!serverID || !context || !first || !second) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    if (!cloud) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    int ret = 1;
    if (!cloud->Rename(first, second)) {
        const int code = cloud->GetGIOError();
        if (error) {
            *error = code;
        }
        VFS_LOGE("Failed to rename %s to %s, err: %s, code: %d", first, second, ErrorText(cloud).c_str(), code);
        ret = 0;
    }
    delete cloud;
    return ret;
}

int VELMCloud_Cloud_Move(const char* serverID, void* context, const char* first, const char* second, int* error) {
    if (!serverID || !context || !first || !second) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    if (!cloud) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    int ret = 1;
    if (!cloud->Move(first, second)) {
        int code = cloud->GetGIOError();
        if (code == kGioTooManyLinks) {
            code = kGioWouldRecurse;
        }
        if (error) {
            *error = code;
        }
        VFS_LOGE("Failed to rename %s to %s, err: %s, code: %d", first, second, ErrorText(cloud).c_str(), code);
        ret = 0;
    }
    delete cloud;
    return ret;
}

int VELMCloud_Cloud_Delete(const char* serverID, void* context, const char* item, int* error) {
    if (!serverID || !context || !item) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    if (!cloud) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    int ret = 1;
    if (!cloud->Delete(item)) {
        int code = cloud->GetGIOError();
        if (code == kGioTooManyLinks) {
            code = kGioNotEmpty;
        }
        if (error) {
            *error = code;
        }
        VFS_LOGE("Failed to delete %s,err: %s, code: %d", item, ErrorText(cloud).c_str(), code);
        ret = 0;
    }
    delete cloud;
    return ret;
}

int VELMCloud_Cloud_CreateFolder(const char* serverID, void* context, const char* parent, const char* name,
                                 int* error) {
    if (!serverID || !context || !parent || !name) {
        VFS_LOGE("Wrong parameters");
        return 0;
    }
    VELMCloud::Cloud* cloud = CreateCloud(serverID);
    if (!cloud) {
        VFS_LOGE("Failed to create cloud");
        return 0;
    }
    int ret = 1;
    if (!cloud->CreateFolder(parent, name, Json::Value())) {
        const int code = cloud->GetGIOError();
        if (error) {
            *error = code;
        }
        VFS_LOGE("Failed to create folder %s/%s, err: %s, code: %d", parent, name, ErrorText(cloud).c_str(), code);
        ret = 0;
    }
    delete cloud;
    return ret;
}

// ---------------------------------------------------------------------------------------------
// Root access time

void InitRootAtime(RootAtime* root) {
    if (!root) {
        return;
    }
    g_rec_mutex_init(&root->mutex);
    UpdateRootAtime(root);
}

void UpdateRootAtime(RootAtime* root) {
    if (!root) {
        return;
    }
    g_rec_mutex_lock(&root->mutex);
    root->atime = static_cast<int32_t>(time(nullptr));
    g_rec_mutex_unlock(&root->mutex);
}

int32_t GetRootAtime(RootAtime* root) {
    if (!root) {
        return 0;
    }
    g_rec_mutex_lock(&root->mutex);
    const int32_t t = root->atime;
    g_rec_mutex_unlock(&root->mutex);
    return t;
}

void DestroyRootAtime(RootAtime* root) {
    if (!root) {
        return;
    }
    g_rec_mutex_clear(&root->mutex);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Account checks. The steps are shared; each provider's entry point writes the log lines under
// the source name of that provider's bridge.

namespace {

enum CheckLog {
    CHECK_LOG_NONE,
    CHECK_LOG_WRONG_PARAMETERS,  // "Wrong parameters"
    CHECK_LOG_PARSE,             // "Failed to parse %s" (server ID)
    CHECK_LOG_PARSE_ACCOUNT,     // "Failed to parse account info"
    CHECK_LOG_NO_ACCOUNT,        // "No account info"
    CHECK_LOG_ACCOUNT_FAILED,    // "Failed to get account from %s, err: %s"
};

struct CheckOutcome {
    int result = 0;
    CheckLog log = CHECK_LOG_NONE;
    std::string errorText;  // the client's error record as text
    std::string accountID;  // Box: the account's user ID
};

// The parsed credentials text, an object; false when it is not JSON or not an object.
bool ParseCredentials(const char* text, Json::Value& out) {
    return VJson::fromString(out, text) && out.isObject();
}

void Merge(Json::Value& record, const Json::Value& creds, const char* serverID) {
    for (const std::string& name : creds.getMemberNames()) {
        record[name] = creds[name];
    }
    record["server_id"] = serverID;
}

// The account information text of a record parsed, and its "id" as text ("" when absent).
bool ParseAccountInfo(const Json::Value& holder, Json::Value& info) {
    if (!holder.isMember("account_info") || !holder["account_info"].isString()) {
        return false;
    }
    return VJson::fromString(info, holder["account_info"].asString());
}

std::string AccountID(const Json::Value& info) {
    return info.isObject() ? VELMCloud::ProfileText::Read(info, "id") : std::string();
}

// Asks the provider for the account through a client of type T built from record.
template <class T>
void AskAccount(const Json::Value& record, int* error, CheckOutcome& o) {
    T* client = new (std::nothrow) T(VELMVFS::GetActorUID(), record);
    if (!client) {
        o.result = 0;
        return;
    }
    if (client->UpdateAccountInfo()) {
        o.result = 1;
    } else {
        if (error) {
            *error = client->GetGIOError();
        }
        o.errorText = VELMCloud::LogSafeError(client->GetError());
        o.log = CHECK_LOG_ACCOUNT_FAILED;
        o.result = 0;
    }
    delete client;
}

template <class T>
CheckOutcome CheckAccount(const char* serverID, const char* credentials, int* error) {
    CheckOutcome o;
    if (!serverID || !credentials) {
        o.log = CHECK_LOG_WRONG_PARAMETERS;
        return o;
    }
    Json::Value record;
    if (!VELMVFS::Server::CfgGetByID(VELMVFS::GetActorUID(), VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, serverID,
                                     record)) {
        // First mount: the live record is written only after the mount succeeded.
        o.result = 1;
        return o;
    }
    Json::Value creds;
    if (!ParseCredentials(credentials, creds) || !record.isObject()) {
        o.log = CHECK_LOG_PARSE;
        return o;
    }
    Merge(record, creds, serverID);
    AskAccount<T>(record, error, o);
    return o;
}

CheckOutcome CheckBoxAccount(const char* serverID, const char* credentials, char** accountUserID, int* error) {
    CheckOutcome o;
    if (!serverID || !credentials || !accountUserID) {
        o.log = CHECK_LOG_WRONG_PARAMETERS;
        return o;
    }
    Json::Value creds;
    if (!ParseCredentials(credentials, creds) || !creds.isMember("account_info")) {
        o.log = CHECK_LOG_PARSE;
        return o;
    }
    Json::Value info;
    if (!ParseAccountInfo(creds, info)) {
        o.log = CHECK_LOG_PARSE_ACCOUNT;
        return o;
    }
    Json::Value record;
    if (!VELMVFS::Server::CfgGetByID(VELMVFS::GetActorUID(), VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, serverID,
                                     record) ||
        !record.isObject()) {
        // First mount: nothing is checked; the listing still needs the account's user ID.
        o.accountID = AccountID(info);
        if (o.accountID.empty()) {
            o.log = CHECK_LOG_NO_ACCOUNT;
            return o;
        }
        o.result = 1;
        return o;
    }
    Merge(record, creds, serverID);
    Json::Value merged;
    if (!ParseAccountInfo(record, merged)) {
        o.log = CHECK_LOG_PARSE_ACCOUNT;
        return o;
    }
    o.accountID = AccountID(merged);
    if (o.accountID.empty()) {
        o.log = CHECK_LOG_NO_ACCOUNT;
        return o;
    }
    AskAccount<VELMCloud::Box>(record, error, o);
    return o;
}

}  // namespace

// Writes the outcome's log line with the source name and line of the entry point that expands it.
#define VELMCLOUD_CHECK_LOG(o, serverID)                                                               \
    do {                                                                                               \
        switch ((o).log) {                                                                             \
            case CHECK_LOG_WRONG_PARAMETERS:                                                           \
                VFS_LOGE("Wrong parameters");                                                          \
                break;                                                                                 \
            case CHECK_LOG_PARSE:                                                                      \
                VFS_LOGE("Failed to parse %s", (serverID));                                            \
                break;                                                                                 \
            case CHECK_LOG_PARSE_ACCOUNT:                                                              \
                VFS_LOGE("Failed to parse account info");                                              \
                break;                                                                                 \
            case CHECK_LOG_NO_ACCOUNT:                                                                 \
                VFS_LOGE("No account info");                                                           \
                break;                                                                                 \
            case CHECK_LOG_ACCOUNT_FAILED:                                                             \
                VFS_LOGE("Failed to get account from %s, err: %s", (serverID), (o).errorText.c_str()); \
                break;                                                                                 \
            case CHECK_LOG_NONE:                                                                       \
                break;                                                                                 \
        }                                                                                              \
    } while (0)

#pragma push_macro("VELMVFS_SOURCE")

#undef VELMVFS_SOURCE
#define VELMVFS_SOURCE "gvfs_dropbox"
extern "C" int VELMCloud_Cloud_Dropbox_CheckAccount(const char* serverID, const char* credentials, int* error) {
    const CheckOutcome o = CheckAccount<VELMCloud::Dropbox>(serverID, credentials, error);
    VELMCLOUD_CHECK_LOG(o, serverID);
    return o.result;
}

#undef VELMVFS_SOURCE
#define VELMVFS_SOURCE "gvfs_gdrive"
extern "C" int VELMCloud_Cloud_Google_CheckAccount(const char* serverID, const char* credentials, int* error) {
    const CheckOutcome o = CheckAccount<VELMCloud::GDrive>(serverID, credentials, error);
    VELMCLOUD_CHECK_LOG(o, serverID);
    return o.result;
}

#undef VELMVFS_SOURCE
#define VELMVFS_SOURCE "gvfs_onedrive"
extern "C" int VELMCloud_Cloud_OneDrive_CheckAccount(const char* serverID, const char* credentials, int* error) {
    const CheckOutcome o = CheckAccount<VELMCloud::OneDrive>(serverID, credentials, error);
    VELMCLOUD_CHECK_LOG(o, serverID);
    return o.result;
}

#undef VELMVFS_SOURCE
#define VELMVFS_SOURCE "gvfs_box"
extern "C" int VELMCloud_Cloud_Box_CheckAccount(const char* serverID, const char* credentials, char** accountUserID,
                                                int* error) {
    const CheckOutcome o = CheckBoxAccount(serverID, credentials, accountUserID, error);
    VELMCLOUD_CHECK_LOG(o, serverID);
    if (o.result != 1) {
        return 0;
    }
    char* id = strdup(o.accountID.c_str());
    if (!id) {
        return 0;
    }
    *accountUserID = id;
    return 1;
}

#pragma pop_macro("VELMVFS_SOURCE")
