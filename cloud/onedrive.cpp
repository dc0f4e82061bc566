// The OneDrive client: Microsoft Graph v1.0 requests for the account, items, listings, path
// resolution, the move and copy by paths, the token refresh form, uploads (direct or through
// an upload session) and downloads.
#include "velmvfs/velmvfs_onedrive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cloud/json_member.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velm/platform.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"

namespace VELMCloud {

namespace {

constexpr const char* kApiRoot = "https://graph.microsoft.com/v1.0";
constexpr const char* kTokenURL = "https://login.live.com/oauth20_token.srf";

constexpr unsigned long long kMaxUploadSize = 10737418240ULL;
constexpr long long kMaxDirectUpload = 4194304;
constexpr long long kChunkSize = 9830400;
constexpr int kRequestRetries = 6;
constexpr int kTransferTries = 6;
constexpr int kFileTooLargeNumber = 0xA400;

constexpr const char* kIdAttr = "id::file";
constexpr size_t kIdAttrSize = 128;

using JsonMember::Int64;
using JsonMember::Text;

unsigned long long UInt64(const Json::Value& v, const char* key) {
    return static_cast<unsigned long long>(Int64(v, key, 0));
}

bool PrefixCaseEqual(const std::string& text, const char* word) {
    const size_t n = strlen(word);
    return text.size() >= n && strncasecmp(text.c_str(), word, n) == 0;
}

// The text before the last "/" of path; false when there is none.
bool FolderOf(const std::string& path, std::string& folder) {
    const size_t at = path.rfind('/');
    if (at == std::string::npos) {
        return false;
    }
    folder = path.substr(0, at);
    return true;
}

XferCallbackData* RecordOf(XferData* xfer) {
    return xfer ? static_cast<XferCallbackData*>(xfer->userdata) : nullptr;
}

}  // namespace

bool GetOneDriveClientCredentials(std::string& id, std::string& secret) {
    // The one pair of the deployment settings; its identifier replaces the profile's.
    return Utils::GetClientCredentials("onedrive", id, secret);
}

// ---------------------------------------------------------------------------------------------
// Class

OneDrive::OneDrive() : PublicCloud() {
    Init();
}

OneDrive::OneDrive(unsigned int uid, const Json::Value& profile) : PublicCloud(uid, profile) {
    Init();
}

OneDrive::~OneDrive() = default;

void OneDrive::Init() {
    SetAPIErrorHandler(_apiHandler);
    if (_apiHandler) {
        _apiHandler->SetReturnOnError(false);
    }
}

void OneDrive::SetAPIErrorHandler(APIHandler* handler) {
    if (!handler) {
        return;
    }
    handler->SetErrorHandler(new (std::nothrow) OneDriveErrorHandler());
}

bool OneDrive::CanFileUpload(unsigned long long size) {
    if (size <= kMaxUploadSize || size == ~0ULL) {
        return true;
    }
    VFS_SET_VELMERR(kFileTooLargeNumber);
    SetError(VELMVFS::VFS_ERR_FILE_TOO_LARGE, "");
    return false;
}

bool OneDrive::IsDir(const Json::Value& item) {
    if (!item.isObject()) {
        return false;
    }
    if (item.isMember("folder")) {
        return true;
    }
    const std::string type = Text(item, "type");
    return type == "folder" || type == "album";
}

std::string OneDrive::GetFileID(const Json::Value& item) {
    return Text(item, "id");
}

bool OneDrive::SetModifiedDate(const std::string& id, const std::string& date) {
    return true;
}

bool OneDrive::SetRefreshTokenParam(APIHandler* handler) {
    if (!handler) {
        return false;
    }
    std::string id = _clientID;
    std::string secret;
    if (!GetOneDriveClientCredentials(id, secret)) {
        return false;
    }
    _clientID = id;
    Json::Value form(Json::objectValue);
    form["client_id"] = _clientID;
    form["client_secret"] = secret;
    form["refresh_token"] = _tokens.refreshToken;
    form["grant_type"] = "refresh_token";
    OPENSSL_cleanse(&secret[0], secret.size());
    if (!handler->AddPostParam(form)) {
        return false;
    }
    handler->SetURL(kTokenURL, true);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The request pattern

bool OneDrive::Prepare() {
    if (!RefreshToken(false)) {
        SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
        return false;
    }
    if (!_apiHandler) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // A download or size query switches fail-on-error on; every other request reads the
    // service's error body, so the switch goes back before the engine is reset.
    _apiHandler->SetReturnOnError(false);
    if (!_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    return true;
}

bool OneDrive::Request(const std::string& method, const std::string& url, bool escape, const Json::Value* query,
                       const Json::Value* body, bool withLength, Json::Value* out) {
    if (!Prepare()) {
        return false;
    }
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    if (body) {
        headers["Content-Type"] = "application/json";
        if (withLength) {
            headers["Content-Length"] = static_cast<Json::UInt64>(VJson::toString(*body).size());
        }
    }
    if (!_apiHandler->AddHeader(headers) || (body && !_apiHandler->AddPostRawParam(*body)) ||
        (query && !_apiHandler->AddGetParam(*query))) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, escape);
    if (!method.empty() && !_apiHandler->SetReqMethod(method)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!DoAPIRequest(kRequestRetries)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(GetError()).c_str());
        return false;
    }
    if (!out) {
        return true;
    }
    const std::string text = _apiHandler->GetResponse();
    if (!VJson::fromString(*out, text)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to parse response to json format, %s", text.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Account and items

bool OneDrive::GetAccountInfo(const Json::Value& params, Json::Value& out) {
    const bool withQuery = !params.isNull() && !params.empty();
    return Request("", std::string(kApiRoot) + "/me", true, withQuery ? &params : nullptr, nullptr, false, &out);
}

bool OneDrive::UpdateAccountInfo() {
    return PublicCloud::UpdateAccountInfo();
}

bool OneDrive::GetFileInfo(const std::string& id, const Json::Value& params, Json::Value& out) {
    const std::string url = std::string(kApiRoot) + (id.empty() ? "/me/drive/root" : "/items/" + id);
    return Request("", url, true, nullptr, nullptr, false, &out);
}

bool OneDrive::ListFolder(const std::string& id, const Json::Value& params, const std::string& next, Json::Value& out) {
    std::string url;
    if (!next.empty()) {
        url = next;
    } else if (id.empty()) {
        url = std::string(kApiRoot) + "/me/drive/root/children";
    } else {
        url = std::string(kApiRoot) + "/me/drive/items/" + id + "/children";
    }
    return Request("", url, false, nullptr, nullptr, false, &out);
}

bool OneDrive::ListFolder(const std::string& id, const Json::Value& params, Json::Value& out) {
    std::string next;
    do {
        Json::Value page;
        if (!ListFolder(id, params, next, page)) {
            return false;
        }
        if (page.isObject() && page["value"].isArray()) {
            for (const Json::Value& item : page["value"]) {
                out.append(item);
            }
        }
        next = Text(page, "@odata.nextLink");
    } while (!next.empty());
    return true;
}

bool OneDrive::CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) {
    const std::string url =
        std::string(kApiRoot) +
        ((parent.empty() || parent == "root") ? "/me/drive/root/children" : "/me/drive/items/" + parent + "/children");
    Json::Value body(Json::objectValue);
    body["name"] = name;
    body["folder"] = Json::Value(Json::objectValue);
    return Request("", url, true, nullptr, &body, true, nullptr);
}

bool OneDrive::Delete(const std::string& id) {
    return Request("DELETE", std::string(kApiRoot) + "/me/drive/items/" + id, true, nullptr, nullptr, false, nullptr);
}

bool OneDrive::Rename(const std::string& id, const std::string& newName) {
    Json::Value body(Json::objectValue);
    body["name"] = newName;
    return Request("PATCH", std::string(kApiRoot) + "/me/drive/items/" + id, true, nullptr, &body, true, nullptr);
}

bool OneDrive::Move(const std::string& sourceParent, const std::string& id, const std::string& targetParent) {
    if (id.empty() || targetParent.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    Json::Value body(Json::objectValue);
    body["parentReference"]["id"] = targetParent;
    return Request("PATCH", std::string(kApiRoot) + "/me/drive/items/" + id, true, nullptr, &body, true, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Path resolution

std::string OneDrive::GetRootFileID() {
    Json::Value root;
    if (!GetFileInfo("", Json::Value(Json::nullValue), root)) {
        return "";
    }
    return Text(root, "id");
}

std::string OneDrive::GetFileIDByPathFromFuse(const std::string& path) {
    if (path.empty()) {
        return "";
    }
    std::string fullPath;
    if (!GetFullPathByServerPath(path, fullPath)) {
        VFS_LOGE("Failed to get full path by [%s]", path.c_str());
        return "";
    }
    char value[kIdAttrSize];
    memset(value, 0, sizeof(value));
    const ssize_t n = getxattr(fullPath.c_str(), kIdAttr, value, sizeof(value));
    if (n < 0) {
        VFS_LOGE("Failed to get file id from fuse cache, %s, %m", fullPath.c_str());
        return "";
    }
    return std::string(value, strnlen(value, sizeof(value)));
}

std::string OneDrive::GetFileIDByPath(const std::string& path) {
    if (path.empty() || path == "/") {
        return GetRootFileID();
    }
    return GetFileIDByPathFromFuse(path);
}

bool OneDrive::SearchFile(const std::string& text, Json::Value& out) {
    Json::Value query(Json::objectValue);
    query["q"] = text;
    Json::Value answer;
    if (!Request("", std::string(kApiRoot) + "/me/drive/root/search(q='" + text + "')", true, &query, nullptr, false,
                 &answer)) {
        return false;
    }
    if (!answer.isObject() || !answer.isMember("value")) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Response has no value member, %s", VJson::toString(answer).c_str());
        return false;
    }
    out = answer["value"];
    return true;
}

bool OneDrive::GetFileIDByNameFromServer(const std::string& parentID, const std::string& name, const std::string& extra,
                                         bool search, std::vector<std::string>& ids) {
    Json::Value result(Json::arrayValue);
    if (search) {
        if (!SearchFile(name, result)) {
            return false;
        }
    } else if (!ListFolder(parentID, Json::Value(Json::objectValue), result)) {
        return false;
    }
    if (!result.isArray()) {
        return true;
    }
    for (const Json::Value& item : result) {
        const std::string itemName = Text(item, "name");
        if (VLIBCUnicodeUTF8StrCaseCmp(name.c_str(), itemName.c_str()) != 0) {
            continue;
        }
        ids.push_back(Text(item, "id"));
        if (!search) {
            break;
        }
    }
    return true;
}

bool OneDrive::GetFileIDByPathFromServerRecursive(const std::string& parentID, const std::string& path,
                                                  const std::string& extra, const std::string& name, std::string& id) {
    if (path.empty()) {
        return false;
    }
    const size_t pos = path.find('/', 1);
    const std::string head = pos == std::string::npos ? path.substr(1) : path.substr(1, pos - 1);
    const std::string rest = pos == std::string::npos ? "" : path.substr(pos);
    std::vector<std::string> ids;
    if (!GetFileIDByNameFromServer(parentID, head, extra, false, ids) || ids.empty()) {
        return false;
    }
    if (rest.empty()) {
        id = ids.front();
        return true;
    }
    return GetFileIDByPathFromServerRecursive(ids.front(), rest, extra, name, id);
}

bool OneDrive::GetFileIDByPathFromServer(const std::string& parent, const std::string& path, const std::string& extra,
                                         const std::string& name, std::string& id) {
    if (path.empty()) {
        id = GetRootFileID();
        return true;
    }
    if (!GetFileIDByPathFromServerRecursive("", path, extra, name, id) || id.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    return true;
}

bool OneDrive::GetFileInfoByPathFromServer(const std::string& path, const std::string& extra, const Json::Value& params,
                                           const std::string& name, Json::Value& out) {
    std::string id;
    if (!GetFileIDByPathFromServer("", path, extra, name, id)) {
        VFS_LOGE("Failed to get file id from onedrive-server, %s", path.c_str());
        return false;
    }
    return GetFileInfo(id, params, out);
}

bool OneDrive::Move(const std::string& source, const std::string& target) {
    const std::string id = GetFileIDByPath(source);
    if (id.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    std::string sourceFolder;
    std::string targetFolder;
    if (!FolderOf(source, sourceFolder)) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", source.c_str());
        return false;
    }
    if (!FolderOf(target, targetFolder)) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", target.c_str());
        return false;
    }
    const std::string sourceFolderID = GetFileIDByPath(sourceFolder);
    const std::string targetFolderID = GetFileIDByPath(targetFolder);
    return Move(sourceFolderID, id, targetFolderID);
}

bool OneDrive::DoCopy(const std::string& source, const std::string& target, bool overwrite) {
    std::string targetFolder;
    if (!FolderOf(target, targetFolder)) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", target.c_str());
        return false;
    }
    if (!Prepare()) {
        return false;
    }
    Json::Value body(Json::objectValue);
    body["parentReference"]["path"] =
        targetFolder.empty() ? std::string("/drive/root/") : "/drive/root:/" + targetFolder;
    // The copy is named after the target, so the conflict handling below replaces exactly the
    // item that the copy would land on.
    const std::string targetName = target.substr(target.rfind('/') + 1);
    if (!targetName.empty()) {
        body["name"] = targetName;
    }
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    headers["Content-Type"] = "application/json";
    if (!_apiHandler->AddPostRawParam(body) || !_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    const std::string url = std::string(kApiRoot) + "/me/drive/root:/" + source + ":/copy";
    _apiHandler->SetReqMethod("POST");
    _apiHandler->SetURL(url, true);
    if (DoAPIRequest(kRequestRetries)) {
        return true;
    }
    SetError(_apiHandler->GetError());
    if (overwrite && GetErrorCode() == VELMVFS::VFS_ERR_EXISTS) {
        Json::Value info;
        if (!GetFileInfoByPathFromServer(target, "", Json::Value(Json::objectValue), "", info)) {
            return false;
        }
        if (IsDir(info)) {
            SetError(VELMVFS::VFS_ERR_IS_DIRECTORY, "");
            return false;
        }
        if (!Delete(GetFileID(info))) {
            return false;
        }
        return DoCopy(source, target, false);
    }
    VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(GetError()).c_str());
    return false;
}

bool OneDrive::Copy(const std::string& source, const std::string& target) {
    return DoCopy(source, target, true);
}

// ---------------------------------------------------------------------------------------------
// Transfers

bool OneDrive::GetMetaDataByURI(const std::string& uri, Json::Value& params, const std::string& action) {
    const std::string serverPath = GetServerPathBySharePath(uri);
    std::string url;
    std::string method;
    std::string uploadMethod;
    if (PrefixCaseEqual(action, "Download")) {
        const std::string id = GetFileIDByPath(serverPath);
        if (id.empty()) {
            return false;
        }
        url = std::string(kApiRoot) + "/me/drive/items/" + id + "/content";
    } else if (PrefixCaseEqual(action, "Upload")) {
        if (Text(_accountInfo, "id").empty()) {
            return false;
        }
        const long long total = static_cast<long long>(UInt64(params, "total_bytes"));
        if (total <= kMaxDirectUpload) {
            url = std::string(kApiRoot) + "/me/drive/root:/" + serverPath + ":/content";
            method = "PUT";
            uploadMethod = "direct";
        } else {
            url = std::string(kApiRoot) + "/me/drive/root:/" + serverPath + ":/createUploadSession";
            method = "POST";
            uploadMethod = "chunked";
        }
    } else {
        return false;
    }
    params["server_path"] = serverPath;
    params["url"] = url;
    params["req_method"] = method;
    params["upload_method"] = uploadMethod;
    return true;
}

bool OneDrive::UploadProcess(XferData* xfer, const Json::Value& params) {
    const std::string method = Text(params, "upload_method");
    if (method == "direct") {
        return DirectUpload(xfer, params);
    }
    if (method == "chunked") {
        return ChunkedUpload(xfer, params);
    }
    return false;
}

bool OneDrive::DirectUpload(XferData* xfer, const Json::Value& params) {
    XferCallbackData* rec = RecordOf(xfer);
    if (!rec) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!Prepare()) {
        return false;
    }
    if (!InitXferData(xfer) || !_apiHandler->SetUploadOpt(false)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    const std::string url = Text(params, "url");
    _apiHandler->SetURL(url, true);
    _apiHandler->SetReqMethod(Text(params, "req_method"));

    for (ssize_t n = 0;;) {
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        if (_apiHandler->Process(0)) {
            return true;
        }
        SetError(_apiHandler->GetError());
        const int code = GetErrorCode();
        if (code == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        if (code == VELMVFS::VFS_ERR_ACCESS_REFUSED) {
            if (!RefreshToken(true)) {
                return false;
            }
            headers["Authorization"] = "Bearer " + _tokens.accessToken;
            if (!_apiHandler->AddHeader(headers)) {
                SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
                return false;
            }
        }
        if (rec->fd == -1 || (!IsNeedRetry() && code != VELMVFS::VFS_ERR_ACCESS_REFUSED)) {
            VFS_LOGE("Direct upload failed and do not retry");
            return false;
        }
        // Back to the first byte of the upload (the engine's rewind knows where it began).
        const bool rewound =
            xfer->seek ? xfer->seek(rec, 0, SEEK_SET) == CURL_SEEKFUNC_OK : lseek64(rec->fd, 0, SEEK_SET) >= 0;
        if (!rewound) {
            VFS_LOGE("Failed to seek file to zero position, %m");
            return false;
        }
        ++n;
        VFS_LOGE("Retry directly upload: %zd/%d", n, kTransferTries);
        VELMVFS::Utils::SleepFor(GetRetrySleepTime());
        if (n == kTransferTries) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Retry times reach max times, %s, err: %s", url.c_str(),
                     VJson::toString(_apiHandler->GetError()).c_str());
            return false;
        }
    }
}

bool OneDrive::ChunkedUpload(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    const long long total = static_cast<long long>(UInt64(params, "total_bytes"));
    XferCallbackData* rec = RecordOf(xfer);
    if (url.empty() || !rec) {
        return false;
    }
    long long offset = 0;
    std::string uploadUrl;
    if (!StartUploadSession(url, uploadUrl)) {
        return false;
    }
    rec->limited = true;
    // Where the upload begins in the source: chunks are sent from there on, and a retry or a
    // service that asks for earlier bytes puts the source back to base + offset.
    const off64_t base = rec->fd >= 0 ? lseek64(rec->fd, 0, SEEK_CUR) : -1;
    long long rest = total;
    while (rest > 0) {
        const long long len = rest <= kChunkSize ? rest : kChunkSize;
        const long long first = offset;
        for (int n = 0;;) {
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return false;
            }
            if (StartUpload(xfer, url, uploadUrl, &offset, len, total)) {
                break;
            }
            const int code = GetErrorCode();
            if (code == VELMVFS::VFS_ERR_CANCELLED) {
                return false;
            }
            if (code == VELMVFS::VFS_ERR_ACCESS_REFUSED && !RefreshToken(true)) {
                return false;
            }
            if (rec->fd == -1 ||
                (!IsNeedRetry() && code != VELMVFS::VFS_ERR_BAD_RANGE && code != VELMVFS::VFS_ERR_ACCESS_REFUSED)) {
                SetError(_apiHandler->GetError());
                VFS_LOGE("Chunk upload failed and do not retry");
                return false;
            }
            if (base < 0 || lseek64(rec->fd, base + first, SEEK_SET) < 0) {
                SetError(_apiHandler->GetError());
                VFS_LOGE("Failed to seek file to back to last position, %m");
                return false;
            }
            ++n;
            VFS_LOGE("Retry chunk upload: %d/%d", n, kTransferTries);
            VELMVFS::Utils::SleepFor(GetRetrySleepTime());
            if (n == kTransferTries) {
                SetError(_apiHandler->GetError());
                VFS_LOGE("Retry times reach max times, %s, err: %s", url.c_str(),
                         VJson::toString(_apiHandler->GetError()).c_str());
                return false;
            }
        }
        // The service may ask for the next chunk from an earlier byte than the one after the
        // chunk just sent: the source follows, and what is left is counted from there.
        if (rec->fd >= 0 && offset != first + len) {
            if (base < 0 || lseek64(rec->fd, base + offset, SEEK_SET) < 0) {
                VFS_LOGE("Failed to seek file to back to last position, %m");
                return false;
            }
        }
        rest = total - offset;
    }
    return true;
}

bool OneDrive::StartUploadSession(const std::string& url, std::string& uploadUrl) {
    if (!Prepare()) {
        return false;
    }
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    headers["Content-Length"] = 0;
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    _apiHandler->SetReqMethod("POST");
    if (!DoAPIRequest(0)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(GetError()).c_str());
        return false;
    }
    Json::Value answer;
    if (!VJson::fromString(answer, _apiHandler->GetResponse()) || !answer.isObject() ||
        !answer["uploadUrl"].isString() || answer["uploadUrl"].asString().empty()) {
        VFS_LOGE("Malformed json response from ondrive server");
        return false;
    }
    uploadUrl = answer["uploadUrl"].asString();
    return true;
}

bool OneDrive::StartUpload(XferData* xfer, const std::string& url, const std::string& uploadUrl, long long* offset,
                           long long len, long long total) {
    if (!RefreshToken(false)) {
        SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
        return false;
    }
    XferCallbackData* rec = RecordOf(xfer);
    if (!rec || !offset || !_apiHandler) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    char range[128];
    snprintf(range, sizeof(range), "bytes %llu-%llu/%llu", static_cast<unsigned long long>(*offset),
             static_cast<unsigned long long>(*offset + len - 1), static_cast<unsigned long long>(total));
    rec->chunkLength = static_cast<uint32_t>(len);
    rec->chunkLeft = static_cast<uint32_t>(len);
    _apiHandler->SetReturnOnError(false);
    if (!_apiHandler->Init() || !InitXferData(xfer) || !_apiHandler->SetUploadOpt(false)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // The upload address is the session's credential: the chunk carries no Authorization.
    Json::Value headers(Json::objectValue);
    headers["Content-Range"] = range;
    headers["Content-Length"] = static_cast<Json::Int64>(len);
    headers["Expect"] = "";
    headers["Transfer-Encoding"] = "";
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetReqMethod("PUT");
    // The service hands out a complete address (its query included): it is sent as it is.
    _apiHandler->SetURL(uploadUrl, false);
    // One attempt per call: the caller's loop retries the chunk. The upload address is never
    // logged, so the engine's own retry lines (which print the address) are not used.
    if (!_apiHandler->Process(0)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s (upload session), err:%s", LogSafeURL(url).c_str(),
                 VJson::toString(GetError()).c_str());
        VFS_LOGE("%s", VJson::toString(_apiHandler->GetHeaderResponse()).c_str());
        return false;
    }
    Json::Value answer;
    if (!VJson::fromString(answer, _apiHandler->GetResponse()) || !answer.isObject()) {
        return false;
    }
    if (answer.isMember("nextExpectedRanges")) {
        const Json::Value& ranges = answer["nextExpectedRanges"];
        unsigned long long next = 0;
        if (!ranges.isArray() || ranges.empty() || !ranges[0].isString() ||
            sscanf(ranges[0].asCString(), "%llu-%*d", &next) != 1) {
            return false;
        }
        const unsigned long long end = static_cast<unsigned long long>(*offset + len);
        if (end >= next) {
            *offset = static_cast<long long>(next);
        } else {
            VFS_LOGE("Wrong size, %llu, %llu", next, end);
            *offset = static_cast<long long>(end);
        }
        return true;
    }
    if (!Text(answer, "id").empty()) {
        *offset += len;
        return true;
    }
    return false;
}

bool OneDrive::CloseUploadSession(const std::string& url, const std::string& sessionId) {
    if (!Prepare()) {
        return false;
    }
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    headers["BITS-Packet-Type"] = "Close-Session";
    headers["BITS-Session-Id"] = sessionId;
    headers["Content-Length"] = 0;
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetReqMethod("BITS_POST");
    _apiHandler->SetURL(url, true);
    if (!DoAPIRequest(0)) {
        SetError(_apiHandler->GetError());
        // The session address is a credential: only the failure is logged.
        VFS_LOGE("Failed to process curl %s, err:%s", "(upload session)", VJson::toString(GetError()).c_str());
        return false;
    }
    return true;
}

bool OneDrive::DownloadProcess(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    const long long from = Int64(params, "from_bytes");
    const long long len = Int64(params, "len");
    if (url.empty()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Downlaod URL is empty");
        return false;
    }
    if (!RefreshToken(false)) {
        SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
        return false;
    }
    if (!_apiHandler) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetReturnOnError(true);
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    if (!_apiHandler->Init() || !InitXferData(xfer) || !_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (len != 0) {
        // len bytes from from on: the last byte is from + len - 1 (the transfer engine writes
        // at most len bytes into a buffer and refuses more).
        char range[64];
        snprintf(range, sizeof(range), "%llu-%llu", static_cast<unsigned long long>(from),
                 static_cast<unsigned long long>(from + len - 1));
        if (!_apiHandler->SetRange(range)) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
    }
    XferCallbackData* rec = RecordOf(xfer);
    for (int n = 0;;) {
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        _apiHandler->SetURL(url, true);
        if (DoAPIRequest(0)) {
            return true;
        }
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        SetError(_apiHandler->GetError());
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        if (!IsNeedRetry() || (rec && !rec->noData)) {
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(GetError()).c_str());
            return false;
        }
        ++n;
        VFS_LOGE("Retry Download: %d/%d", n, kTransferTries);
        VELMVFS::Utils::SleepFor(GetRetrySleepTime());
        if (n == kTransferTries) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(GetError()).c_str());
            return false;
        }
    }
}

bool OneDrive::GetFileSize(const std::string& uri, long long* size) {
    const std::string serverPath = GetServerPathBySharePath(uri);
    if (serverPath.empty()) {
        return false;
    }
    const std::string url = std::string(kApiRoot) + "/me/drive/root:/" + serverPath;
    if (!RefreshToken(false)) {
        SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
        return false;
    }
    if (!_apiHandler) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetReturnOnError(true);
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    if (!_apiHandler->Init() || !_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    for (ssize_t n = 0;;) {
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        _apiHandler->SetURL(url, true);
        if (DoAPIRequest(0)) {
            break;
        }
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        SetError(_apiHandler->GetError());
        if (!IsNeedRetry()) {
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(GetError()).c_str());
            return false;
        }
        ++n;
        VFS_LOGE("Retry get file info: %zd/%d", n, kTransferTries);
        VELMVFS::Utils::SleepFor(GetRetrySleepTime());
        if (n == kTransferTries) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(GetError()).c_str());
            return false;
        }
    }
    Json::Value answer;
    if (!VJson::fromString(answer, _apiHandler->GetResponse()) || !answer.isObject() || !answer.isMember("size")) {
        VFS_LOGE("GET response dosen't have size field");
        return false;
    }
    if (size) {
        *size = Int64(answer, "size");
    }
    return true;
}

}  // namespace VELMCloud
