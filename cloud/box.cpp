// The Box client: REST API 2.0 requests for the account, item metadata, listings, path
// resolution, file operations, token refresh requests, uploads and downloads.
#include "velmvfs/velmvfs_box.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "cloud/json_member.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"

namespace VELMCloud {

namespace {

constexpr const char* kApiHost = "https://api.box.com";
constexpr const char* kUploadHost = "https://upload.box.com";
constexpr const char* kApiBase = "https://api.box.com/2.0";
constexpr const char* kTokenURL = "https://api.box.com/oauth2/token";

constexpr const char* kAccountFields = "id,name,login,space_used,space_amount,max_upload_size";
constexpr const char* kItemFields = "id,name,size,created_at,modified_at,parent,owned_by";
constexpr const char* kRootID = "folders/0";

constexpr unsigned int kPageSize = 1000;
constexpr int kRequestRetries = 6;
constexpr int kTransferTries = 6;
constexpr unsigned long long kMaxFileSize = 5368709120ULL;
constexpr unsigned long long kPreflightFrom = 262144000ULL;
constexpr int kFileTooLargeNumber = 0xA400;

constexpr const char* kIdAttr = "id::file";
constexpr const char* kCacheCleanAttr = "velm::cacheclean";
constexpr size_t kIdAttrSize = 128;

using JsonMember::Int64;
using JsonMember::Text;

bool PrefixCaseEqual(const std::string& text, const char* word) {
    const size_t n = strlen(word);
    return text.size() >= n && strncasecmp(text.c_str(), word, n) == 0;
}

// The upload attributes and preflight body.
Json::Value UploadAttributes(const std::string& name, const std::string& parentID, long long size) {
    Json::Value attrs(Json::objectValue);
    attrs["name"] = Utils::EscapeDoubleQuote(name);
    attrs["parent"]["id"] = parentID;
    attrs["size"] = static_cast<Json::Int64>(size);
    return attrs;
}

}  // namespace

std::string GetBaseName(const std::string& text) {
    const size_t at = text.rfind('/');
    return at == std::string::npos ? text : text.substr(at + 1);
}

// ---------------------------------------------------------------------------------------------
// Class

Box::Box() : PublicCloud() {
    Init();
}

Box::Box(unsigned int uid, const Json::Value& profile) : PublicCloud(uid, profile) {
    Init();
}

Box::~Box() = default;

void Box::Init() {
    SetAPIErrorHandler(_apiHandler);
    if (_apiHandler) {
        _apiHandler->SetReturnOnError(false);
    }
}

void Box::SetAPIErrorHandler(APIHandler* handler) {
    if (!handler) {
        return;
    }
    BoxErrorHandler* errorHandler = new (std::nothrow) BoxErrorHandler();
    if (errorHandler) {
        handler->SetErrorHandler(errorHandler);
    }
}

bool Box::IsDir(const Json::Value& item) {
    return Text(item, "type") == "folder";
}

std::string Box::GetFileID(const Json::Value& item) {
    return (IsDir(item) ? "folders/" : "files/") + Text(item, "id");
}

bool Box::SetModifiedDate(const std::string& id, const std::string& date) {
    return true;
}

bool Box::Move(const std::string& source, const std::string& destination) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Requests

bool Box::StartRequest(Json::Value& headers) {
    if (!RefreshToken(false)) {
        SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
        return false;
    }
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    headers = Json::Value(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    return true;
}

bool Box::SendRequest(const std::string& url, const std::string& method, const Json::Value& query,
                      const Json::Value& body) {
    Json::Value headers;
    if (!StartRequest(headers)) {
        return false;
    }
    const bool hasBody = body.isObject();
    if (hasBody) {
        headers["Content-Type"] = "application/json";
        headers["Content-Length"] = std::to_string(VJson::toString(body).size());
    }
    if (!_apiHandler->AddHeader(headers) || (query.isObject() && !_apiHandler->AddGetParam(query)) ||
        (hasBody && !_apiHandler->AddPostRawParam(body)) || (!method.empty() && !_apiHandler->SetReqMethod(method))) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    if (!DoAPIRequest(kRequestRetries)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(_error).c_str());
        return false;
    }
    return true;
}

bool Box::GetJson(const std::string& url, const Json::Value& params, const char* defaultFields, Json::Value& out) {
    Json::Value query(Json::objectValue);
    if (params.isObject()) {
        query = params;
    }
    if (!query.isMember("fields")) {
        query["fields"] = defaultFields;
    }
    if (!SendRequest(url, "", query, Json::Value(Json::nullValue))) {
        return false;
    }
    const std::string response = _apiHandler->GetResponse();
    Json::Value parsed;
    if (!VJson::fromString(parsed, response)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to parse response to json format, %s", response.c_str());
        return false;
    }
    out = parsed;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Account, metadata and listings

bool Box::GetAccountInfo(const Json::Value& params, Json::Value& account) {
    return GetJson(std::string(kApiBase) + "/users/me", params, kAccountFields, account);
}

bool Box::GetFileInfo(const std::string& item, const Json::Value& params, Json::Value& out) {
    return GetJson(std::string(kApiBase) + "/" + item, params, kItemFields, out);
}

bool Box::ListFolder(const std::string& folder, const Json::Value& params, Json::Value& page, unsigned int* offset) {
    if (!offset) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    std::string path;
    if (folder.empty()) {
        path = "/folders/0/items";
    } else if (folder.find("folders") != std::string::npos) {
        path = "/" + folder + "/items";
    } else {
        path = "/folders/" + folder + "/items";
    }
    Json::Value query(Json::objectValue);
    if (params.isObject()) {
        query = params;
    }
    query["offset"] = *offset;
    query["limit"] = kPageSize;
    if (!GetJson(std::string(kApiBase) + path, query, kItemFields, page)) {
        return false;
    }
    *offset += kPageSize;
    return true;
}

bool Box::ListFolder(const std::string& folder, const Json::Value& params, Json::Value& items) {
    unsigned int offset = 0;
    if (!items.isArray()) {
        items = Json::Value(Json::arrayValue);
    }
    for (;;) {
        Json::Value page;
        if (!ListFolder(folder, params, page, &offset)) {
            return false;
        }
        if (!page.isObject()) {
            return false;
        }
        const Json::Value& entries = page["entries"];
        if (entries.isArray()) {
            for (const Json::Value& entry : entries) {
                const std::string name = Text(entry, "name");
                if (!IsHiddenFilePath("", name)) {
                    items.append(entry);
                }
            }
        }
        const Json::Value& total = page["total_count"];
        if (!total.isUInt64()) {
            return false;
        }
        // A page that brings nothing while more are announced, or an offset that would wrap,
        // ends the listing as incomplete instead of asking forever.
        if (total.asUInt64() > offset && (!entries.isArray() || entries.empty() || offset < kPageSize)) {
            return false;
        }
        if (total.asUInt64() <= offset) {
            return true;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Path resolution on the server

bool Box::GetFileIDByNameFromServer(const std::string& folder, const std::string& name, const std::string& spare,
                                    bool search, std::vector<std::string>& candidates) {
    Json::Value list(Json::arrayValue);
    const bool listed = search ? SearchFile(name, list) : ListFolder(folder, Json::Value(Json::objectValue), list);
    if (!listed || !list.isArray()) {
        return false;
    }
    std::string base, owner;
    const size_t dash = name.find(" - ");
    if (dash != std::string::npos && dash > 0 && dash + 3 < name.size()) {
        base = name.substr(0, dash);
        owner = name.substr(dash + 3);
    }
    const std::string wanted = Utils::EscapeDoubleQuote(name);
    const std::string wantedBase = Utils::EscapeDoubleQuote(base);
    for (const Json::Value& item : list) {
        if (!item.isObject()) {
            continue;
        }
        const std::string itemName = Text(item, "name");
        const std::string itemOwner = item["owned_by"].isObject() ? Text(item["owned_by"], "name") : "";
        const bool match = VLIBCUnicodeUTF8StrCaseCmp(wanted.c_str(), itemName.c_str()) == 0 ||
                           (VLIBCUnicodeUTF8StrCaseCmp(wantedBase.c_str(), itemName.c_str()) == 0 &&
                            VLIBCUnicodeUTF8StrCaseCmp(owner.c_str(), itemOwner.c_str()) == 0);
        if (!match) {
            continue;
        }
        const std::string type = Text(item, "type");
        const std::string id = Text(item, "id");
        if (type == "file") {
            candidates.push_back("files/" + id);
        } else if (type == "folder") {
            candidates.push_back("folders/" + id);
        } else {
            candidates.push_back(id);
        }
    }
    return true;
}

bool Box::GetFileIDByPathFromServerRecursive(const std::string& folder, const std::string& path,
                                             const std::string& spare, const std::string& spare2, std::string& id) {
    if (path.empty()) {
        return false;
    }
    const size_t slash = path.find('/', 1);
    std::string name, rest;
    if (slash == std::string::npos) {
        name = path.substr(1);
    } else {
        name = path.substr(1, slash - 1);
        rest = path.substr(slash);
    }
    std::vector<std::string> candidates;
    if (!GetFileIDByNameFromServer(folder, name, spare, false, candidates)) {
        VFS_LOGE("Failed to get id by name %s from server", name.c_str());
        return false;
    }
    if (candidates.empty()) {
        return false;
    }
    if (rest.empty()) {
        id = candidates.front();
        return true;
    }
    for (const std::string& candidate : candidates) {
        std::string found;
        if (GetFileIDByPathFromServerRecursive(GetBaseName(candidate), rest, spare, spare2, found) && !found.empty()) {
            id = found;
            return true;
        }
    }
    return true;
}

bool Box::GetFileIDByPathFromServer(const std::string& first, const std::string& path, const std::string& query,
                                    const std::string& name, std::string& id) {
    if (path.empty()) {
        id = kRootID;
        return true;
    }
    std::string found;
    if (!GetFileIDByPathFromServerRecursive("", path, query, name, found) || found.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    id = found;
    return true;
}

bool Box::GetFileInfoByPathFromServer(const std::string& path, const std::string& query, const Json::Value& params,
                                      const std::string& name, Json::Value& out) {
    std::string id;
    if (!GetFileIDByPathFromServer("", path, query, name, id)) {
        VFS_LOGE("Failed to get file id from box-server, %s", path.c_str());
        return false;
    }
    return GetFileInfo(id, params, out);
}

// ---------------------------------------------------------------------------------------------
// Item IDs through the FUSE folder

std::string Box::GetFileIDByPath(const std::string& serverPath) {
    if (serverPath.empty() || serverPath == "/") {
        return kRootID;
    }
    return GetFileIDByPathFromFuse(serverPath);
}

std::string Box::GetFileIDByPathFromFuse(const std::string& serverPath) {
    if (serverPath.empty()) {
        return "";
    }
    std::string fullPath;
    if (!GetFullPathByServerPath(serverPath, fullPath)) {
        VFS_LOGE("Failed to get full path by [%s]", serverPath.c_str());
        return "";
    }
    char value[kIdAttrSize];
    memset(value, 0, sizeof(value));
    const ssize_t n = getxattr(fullPath.c_str(), kIdAttr, value, sizeof(value));
    if (n <= 0) {
        return "";
    }
    return std::string(value, strnlen(value, static_cast<size_t>(n)));
}

// ---------------------------------------------------------------------------------------------
// File operations

bool Box::CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) {
    Json::Value body(Json::objectValue);
    body["name"] = name;
    body["parent"]["id"] = GetBaseName(parent);
    return SendRequest(std::string(kApiBase) + "/folders", "", Json::Value(Json::nullValue), body);
}

bool Box::Delete(const std::string& item) {
    Json::Value query(Json::objectValue);
    query["recursive"] = true;
    return SendRequest(std::string(kApiBase) + "/" + item, "DELETE", query, Json::Value(Json::nullValue));
}

bool Box::Rename(const std::string& item, const std::string& newName) {
    Json::Value body(Json::objectValue);
    body["name"] = newName;
    return SendRequest(std::string(kApiBase) + "/" + item, "PUT", Json::Value(Json::nullValue), body);
}

bool Box::Move(const std::string& first, const std::string& id, const std::string& targetParent) {
    if (id.empty() || targetParent.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    Json::Value body(Json::objectValue);
    body["parent"]["id"] = GetBaseName(targetParent);
    return SendRequest(std::string(kApiBase) + "/" + id, "PUT", Json::Value(Json::nullValue), body);
}

bool Box::SearchFile(const std::string& query, Json::Value& result) {
    Json::Value params(Json::objectValue);
    params["query"] = query;
    params["content_types"] = "name";
    params["fields"] = kItemFields;
    if (!SendRequest(std::string(kApiBase) + "/search", "", params, Json::Value(Json::nullValue))) {
        return false;
    }
    const std::string response = _apiHandler->GetResponse();
    Json::Value parsed;
    if (!VJson::fromString(parsed, response)) {
        VFS_LOGE("Failed to parse response to json format, %s", response.c_str());
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!parsed.isObject() || !parsed.isMember("entries")) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Response has no data member");
        return false;
    }
    result = parsed["entries"];
    return true;
}

bool Box::Copy(const std::string& source, const std::string& destination) {
    return DoCopy(source, destination, true);
}

bool Box::DoCopy(const std::string& source, const std::string& destination, bool overwrite) {
    const std::string sourceID = GetFileIDByPath(source);
    const size_t slash = destination.rfind('/');
    if (slash == std::string::npos) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", destination.c_str());
        return false;
    }
    const std::string folder = slash == 0 ? "0" : GetBaseName(GetFileIDByPath(destination.substr(0, slash)));
    if (sourceID.empty() || folder.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    const std::string url = std::string(kApiBase) + "/" + sourceID + "/copy";
    Json::Value body(Json::objectValue);
    body["parent"]["id"] = folder;

    // The common request steps, with the overwrite pass on a name conflict.
    Json::Value headers;
    if (!StartRequest(headers)) {
        return false;
    }
    headers["Content-Type"] = "application/json";
    headers["Content-Length"] = std::to_string(VJson::toString(body).size());
    if (!_apiHandler->AddHeader(headers) || !_apiHandler->AddPostRawParam(body)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    if (DoAPIRequest(kRequestRetries)) {
        return true;
    }
    SetError(_apiHandler->GetError());
    if (overwrite && GetErrorCode() == VELMVFS::VFS_ERR_EXISTS) {
        Json::Value existing;
        if (!GetFileInfoByPathFromServer(destination, "", Json::Value(Json::objectValue), "", existing)) {
            return false;
        }
        if (IsDir(existing)) {
            SetError(VELMVFS::VFS_ERR_IS_DIRECTORY, "");
            return false;
        }
        if (!Delete(GetFileID(existing))) {
            return false;
        }
        return DoCopy(source, destination, false);
    }
    VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(_error).c_str());
    return false;
}

bool Box::UpdateAccountInfo() {
    Json::Value params(Json::objectValue);
    params["fields"] = kAccountFields;
    return StoreAccountInfo(params);
}

bool Box::SetRefreshTokenParam(APIHandler* handler) {
    if (!handler) {
        return false;
    }
    std::string clientID = _clientID;
    std::string secret;
    if (clientID.empty() || !Utils::GetClientCredentials("box", clientID, secret)) {
        if (clientID.empty()) {
            VFS_LOGE("Failed to find the secret by %s", _clientID.c_str());
        }
        return false;
    }
    Json::Value form(Json::objectValue);
    form["client_id"] = _clientID;
    form["client_secret"] = secret;
    form["refresh_token"] = _tokens.refreshToken;
    form["grant_type"] = "refresh_token";
    explicit_bzero(&secret[0], secret.size());
    if (!handler->AddPostParam(form)) {
        return false;
    }
    handler->SetURL(kTokenURL, true);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Transfers

bool Box::GetMetaDataByURI(const std::string& sharePath, Json::Value& params, const std::string& action) {
    const std::string serverPath = GetServerPathBySharePath(sharePath);
    std::string fullPath;
    GetFullPathByURI(sharePath, fullPath);

    if (PrefixCaseEqual(action, "Download")) {
        const std::string bareID = GetBaseName(GetFileIDByPath(serverPath));
        if (bareID.empty()) {
            return false;
        }
        params["url"] = std::string(kApiBase) + "/files/" + bareID + "/content";
    } else if (PrefixCaseEqual(action, "Upload")) {
        const std::string bareID = GetBaseName(GetFileIDByPath(serverPath));
        std::string url;
        if (!bareID.empty()) {
            url = std::string(kUploadHost) + "/api/2.0/files/" + bareID + "/content";
            params["id"] = bareID;
        } else {
            url = std::string(kUploadHost) + "/api/2.0/files/content";
        }
        const size_t slash = serverPath.rfind('/');
        const std::string name = slash == std::string::npos ? serverPath : serverPath.substr(slash + 1);
        if (name.empty() || slash == std::string::npos) {
            return false;
        }
        const std::string parentID = GetBaseName(GetFileIDByPath(serverPath.substr(0, slash)));
        if (parentID.empty()) {
            return false;
        }
        params["name"] = name;
        params["parent_id"] = parentID;
        params["url"] = url;
    } else {
        VFS_LOGE("Non support action, %s", action.c_str());
        return false;
    }
    params["full_path"] = fullPath;
    params["server_path"] = serverPath;
    return true;
}

bool Box::DownloadProcess(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    const long long from = Int64(params, "from_bytes", 0);
    const long long len = Int64(params, "len", 0);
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
    // An HTTP error status fails the request before its body reaches the sink. The switch
    // is put back when the download ends: the JSON requests after it need error bodies.
    struct FailOnErrorScope {
        APIHandler* api;
        explicit FailOnErrorScope(APIHandler* a) : api(a) { api->SetReturnOnError(true); }
        ~FailOnErrorScope() { api->SetReturnOnError(false); }
    } failOnError(_apiHandler);
    if (!_apiHandler->Init() || !InitXferData(xfer)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (len != 0) {
        char range[64];
        snprintf(range, sizeof(range), "%llu-%llu", static_cast<unsigned long long>(from),
                 static_cast<unsigned long long>(from + len - 1));
        if (!_apiHandler->SetRange(range)) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
    }
    const XferCallbackData* record = xfer ? static_cast<const XferCallbackData*>(xfer->userdata) : nullptr;
    for (int n = 0;;) {
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        _apiHandler->SetURL(url, true);
        if (DoAPIRequest(0)) {
            return true;
        }
        SetError(_apiHandler->GetError());
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        if (!IsNeedRetry() || (record && !record->noData)) {
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(_error).c_str());
            return false;
        }
        ++n;
        VFS_LOGE("Retry Download: %d/%d", n, kTransferTries);
        VELMVFS::Utils::SleepFor(GetRetrySleepTime());
        if (n == kTransferTries) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(_error).c_str());
            return false;
        }
    }
}

bool Box::UploadProcess(XferData* xfer, const Json::Value& params) {
    const std::string id = Text(params, "id");
    const std::string name = Text(params, "name");
    const std::string parentID = Text(params, "parent_id");
    const std::string fullPath = Text(params, "full_path");
    long long size = 0;
    if (params.isObject() && params["total_bytes"].isUInt64()) {
        size = static_cast<long long>(params["total_bytes"].asUInt64());
    }
    if (!PreflightCheck(id, name, parentID, fullPath, size)) {
        return false;
    }
    return DirectUpload(xfer, params);
}

bool Box::PreflightCheck(const std::string& id, const std::string& name, const std::string& parentID,
                         const std::string& fullPath, const long long& size) {
    std::string url = std::string(kApiBase) + "/files";
    if (!id.empty()) {
        url += "/" + id;
    }
    url += "/content";
    Json::Value headers;
    if (!StartRequest(headers)) {
        return false;
    }
    headers["Expect"] = "";
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!_apiHandler->AddPostRawParam(UploadAttributes(name, parentID, size))) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetReqMethod("OPTIONS");
    _apiHandler->SetURL(url, true);
    if (DoAPIRequest(kRequestRetries)) {
        return true;
    }
    SetError(_apiHandler->GetError());
    if (GetErrorCode() != VELMVFS::VFS_ERR_EXISTS) {
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), VJson::toString(_error).c_str());
        return false;
    }
    const std::string response = _apiHandler->GetResponse();
    Json::Value answer;
    if (!VJson::fromString(answer, response)) {
        VFS_LOGE("Failed to decode to json format, %s", response.c_str());
        return false;
    }
    if (!answer.isObject() || !answer["context_info"].isObject() || !answer["context_info"]["conflicts"].isObject()) {
        return false;
    }
    const Json::Value& conflict = answer["context_info"]["conflicts"];
    const std::string type = Text(conflict, "type");
    const std::string conflictID = Text(conflict, "id");
    if (type == "folder") {
        SetError(VELMVFS::VFS_ERR_IS_DIRECTORY, "");
        return false;
    }
    if (type != "file" || conflictID.empty()) {
        return false;
    }
    if (!Delete("files/" + conflictID)) {
        return false;
    }
    if (!fullPath.empty()) {
        setxattr(fullPath.c_str(), kCacheCleanAttr, "", 0, 0);
    }
    return true;
}

bool Box::DirectUpload(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    if (url.empty() || !xfer || !xfer->userdata) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    XferCallbackData* record = static_cast<XferCallbackData*>(xfer->userdata);
    Json::Value headers;
    if (!StartRequest(headers)) {
        return false;
    }
    headers["Expect"] = "";
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!params.isObject() || !params["name"].isString() || !params["parent_id"].isString() ||
        !params["total_bytes"].isIntegral()) {
        return false;
    }
    const long long total = Int64(params, "total_bytes", 0);
    FormUploadData form;
    form.source = xfer;
    form.name = "file";
    form.contentLength = total;
    form.jsonParts["attributes"] =
        VJson::toString(UploadAttributes(params["name"].asString(), params["parent_id"].asString(), total));
    _apiHandler->SetFormUploadData(&form);
    _apiHandler->SetURL(url, true);

    bool ok = false;
    for (int n = 0;;) {
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            break;
        }
        if (_apiHandler->Process(0)) {
            ok = true;
            break;
        }
        SetError(_apiHandler->GetError());
        const int code = GetErrorCode();
        if (code == VELMVFS::VFS_ERR_CANCELLED) {
            break;
        }
        if (code == VELMVFS::VFS_ERR_ACCESS_REFUSED) {
            if (!RefreshToken(true)) {
                break;
            }
            headers["Authorization"] = "Bearer " + _tokens.accessToken;
            _apiHandler->AddHeader(headers);
        }
        if (record->fd == -1) {
            VFS_LOGE("Failed to process  %s, err: %s", url.c_str(), VJson::toString(_error).c_str());
            break;
        }
        if (code != VELMVFS::VFS_ERR_ACCESS_REFUSED && !IsNeedRetry()) {
            VFS_LOGE("Failed to process  %s, err: %s", url.c_str(), VJson::toString(_error).c_str());
            break;
        }
        // Back to the first byte of the body: through the transfer's own rewind when it has
        // one (the body need not start at offset 0 of the descriptor), else to offset 0.
        const bool rewound = xfer->seek ? xfer->seek(xfer->userdata, 0, SEEK_SET) == CURL_SEEKFUNC_OK
                                        : lseek(record->fd, 0, SEEK_SET) >= 0;
        if (!rewound) {
            VFS_LOGE("Failed to seek file to back to zero position, %m");
            break;
        }
        ++n;
        VFS_LOGE("Retry directly upload: %zd/%d", static_cast<ssize_t>(n), kTransferTries);
        VELMVFS::Utils::SleepFor(GetRetrySleepTime());
        if (n == kTransferTries) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Retry times reach max times, %s, err: %s", url.c_str(), VJson::toString(_error).c_str());
            break;
        }
    }
    // The engine keeps only a pointer to the form, which ends here.
    _apiHandler->SetFormUploadData(nullptr);
    return ok;
}

bool Box::CanFileUpload(unsigned long long size) {
    if (size == ~0ULL) {
        return true;
    }
    if (size > kMaxFileSize) {
        VFS_SET_VELMERR(kFileTooLargeNumber);
        SetError(VELMVFS::VFS_ERR_FILE_TOO_LARGE, "");
        return false;
    }
    if (size > kPreflightFrom) {
        char name[32];
        snprintf(name, sizeof(name), "%ld", static_cast<long>(time(nullptr)));
        return PreflightCheck("", name, "0", "", static_cast<long long>(size));
    }
    return true;
}

}  // namespace VELMCloud
