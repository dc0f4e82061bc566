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

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "cloud/content_hash.h"
#include "cloud/http_range.h"
#include "cloud/provider_request.h"
#include "cloud/replace_rule.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "vfs/platform_numbers.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"
#include "vfs/fuse_path.h"
#include "velmvfs/velmvfs_global.h"

namespace VELMCloud {

namespace {

// While set, SendRequest makes one attempt on a fresh connection (requests that are not safe
// to repeat; their caller looks at the target before it sends again).
thread_local bool tOneAttempt = false;
struct OneAttempt {
    OneAttempt() { tOneAttempt = true; }
    ~OneAttempt() { tOneAttempt = false; }
    OneAttempt(const OneAttempt&) = delete;
    OneAttempt& operator=(const OneAttempt&) = delete;
};

constexpr const char* kApiHost = "https://api.box.com";
constexpr const char* kUploadHost = "https://upload.box.com";
constexpr const char* kApiBase = "https://api.box.com/2.0";
constexpr const char* kTokenURL = "https://api.box.com/oauth2/token";

constexpr const char* kAccountFields = "id,name,login,space_used,space_amount,max_upload_size";
constexpr const char* kItemFields = "id,name,size,created_at,modified_at,parent,owned_by";
constexpr const char* kRootID = "folders/0";

constexpr unsigned int kPageSize = 1000;
constexpr int kRequestRetries = ProviderRequest::kTries;
constexpr int kTransferTries = ProviderRequest::kTries;
constexpr unsigned long long kMaxFileSize = 5368709120ULL;
constexpr unsigned long long kPreflightFrom = 262144000ULL;

// Direct uploads carry at most this many bytes; larger files go through an upload session,
// which the service offers from 20 MB on.
constexpr unsigned long long kDirectUploadMax = 50000000ULL;
// A "Retry-After" of a pending answer is waited on within these bounds.
constexpr unsigned int kMinPendingWait = 1;
constexpr unsigned int kMaxPendingWait = 60;
// Offset paging ends here at the latest: the service refuses larger offsets.
constexpr unsigned long long kMaxListOffset = 300000ULL;
constexpr unsigned int kSearchPageSize = 200;
// What an upload session's ID is made of (it goes into the session's addresses as it is).
constexpr const char* kSessionIDChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned int kMaxSearchOffset = 10000;

constexpr const char* kIdAttr = "id::file";
constexpr const char* kCacheCleanAttr = "velm::cacheclean";
constexpr size_t kIdAttrSize = 128;

using VELMVFS::JsonMember::Int64;
using VELMVFS::JsonMember::Text;
using VELMVFS::JsonMember::TextOrUnsigned;

bool PrefixCaseEqual(const std::string& text, const char* word) {
    const size_t n = strlen(word);
    return text.size() >= n && strncasecmp(text.c_str(), word, n) == 0;
}

// The upload attributes and preflight body.
Json::Value UploadAttributes(const std::string& name, const std::string& parentID, long long size) {
    Json::Value attrs(Json::objectValue);
    attrs["name"] = name;  // the JSON writer escapes it
    attrs["parent"]["id"] = parentID;
    attrs["size"] = static_cast<Json::Int64>(size);
    return attrs;
}

// Answers go to the log only in part: their start tells what went wrong.
constexpr size_t kLogBodyMax = 200;

// The item that a name conflict names: "context_info"."conflicts" is documented as an array of
// items, and some answers carry a single object. False when the body names none.
bool ConflictOf(const std::string& body, Json::Value& conflict) {
    Json::Value answer;
    if (!VJson::fromString(answer, body) || !answer.isObject() || !answer["context_info"].isObject()) {
        return false;
    }
    const Json::Value& conflicts = answer["context_info"]["conflicts"];
    if (conflicts.isObject()) {
        conflict = conflicts;
        return true;
    }
    if (conflicts.isArray()) {
        for (const Json::Value& c : conflicts) {
            if (c.isObject()) {
                conflict = c;
                return true;
            }
        }
    }
    return false;
}

// "bytes A-B/T" of a Content-Range answer header; false when it has another form.
bool ParseContentRange(const std::string& text, unsigned long long& first, unsigned long long& last) {
    return HttpRange::ParseContentRange(text, first, last);
}

// A download's body goes to the transfer's sink only while the answer is the file itself
// (200 or 206): the body of a "not ready yet" answer never becomes file content.
struct ContentSink {
    XferCallbackFn inner = nullptr;
    void* innerData = nullptr;
    CURL* curl = nullptr;
    unsigned long long received = 0;

    static size_t Write(char* data, size_t size, size_t count, void* self) {
        ContentSink* sink = static_cast<ContentSink*>(self);
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200 && status != 206) {
            return size * count;
        }
        const size_t n = sink->inner(data, size, count, sink->innerData);
        if (n == size * count) {
            sink->received += n;
        }
        return n;
    }
};

// One part of an upload session, sent from memory (and sent again from its start on a retry).
struct PartBody {
    const char* data = nullptr;
    size_t length = 0;
    size_t sent = 0;

    static size_t Read(char* out, size_t size, size_t count, void* self) {
        PartBody* body = static_cast<PartBody*>(self);
        const size_t n = std::min(size * count, body->length - body->sent);
        memcpy(out, body->data + body->sent, n);
        body->sent += n;
        return n;
    }
    static int Seek(void* self, curl_off_t offset, int origin) {
        PartBody* body = static_cast<PartBody*>(self);
        if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > body->length) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        body->sent = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// "sha=" and the base64 text of a SHA-1 digest, as the upload session's Digest header wants it.
std::string DigestHeader(const unsigned char* digest, unsigned int length) {
    unsigned char text[64];
    const int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return "sha=" + std::string(reinterpret_cast<const char*>(text), n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string GetBaseName(const std::string& text) {
    const size_t at = text.rfind('/');
    return at == std::string::npos ? text : text.substr(at + 1);
}

// ---------------------------------------------------------------------------------------------
// Class

Box::Box() : PublicCloud() {
    Box::Init();
}

Box::Box(unsigned int uid, const Json::Value& profile) : PublicCloud(uid, profile) {
    Box::Init();
}

Box::~Box() = default;

void Box::Init() {
    Box::SetAPIErrorHandler(_apiHandler);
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
    headers["Authorization"] = ProviderRequest::Bearer(_tokens.accessToken);
    return true;
}

bool Box::SendRequest(const std::string& url, const std::string& method, const Json::Value& query,
                      const Json::Value& body, const Json::Value& extraHeaders) {
    Json::Value headers;
    if (!StartRequest(headers)) {
        return false;
    }
    ProviderRequest::Opts o;
    o.method = method;
    o.url = url;
    o.query = query.isObject() ? &query : nullptr;
    o.body = body.isObject() ? &body : nullptr;
    if (extraHeaders.isObject()) {
        o.headers = extraHeaders;
    }
    if (!ProviderRequest::Describe(*_apiHandler, _tokens.accessToken, o)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (tOneAttempt && !ProviderRequest::FreshConnection(_apiHandler->GetCurlHandler())) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!DoAPIRequest(tOneAttempt ? 0 : kRequestRetries)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(_error).c_str());
        return false;
    }
    return true;
}

long Box::LastStatus() const {
    long status = 0;
    if (_apiHandler && _apiHandler->GetCurlHandler()) {
        curl_easy_getinfo(_apiHandler->GetCurlHandler(), CURLINFO_RESPONSE_CODE, &status);
    }
    return status;
}

unsigned int Box::PendingWait() const {
    std::string value;
    unsigned long long seconds = kMinPendingWait;
    if (_apiHandler && _apiHandler->GetHeaderValue("Retry-After", value) &&
        !ProviderRequest::RetryAfterSeconds(value, time(nullptr), seconds)) {
        seconds = kMinPendingWait;
    }
    return static_cast<unsigned int>(
        std::min<unsigned long long>(std::max<unsigned long long>(seconds, kMinPendingWait), kMaxPendingWait));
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
        VFS_LOGE("Failed to parse response to json format, %s", LogSafeText(response, kLogBodyMax).c_str());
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
    // The next page starts one page further on, whatever the number of entries returned. The
    // step is fixed: an answer that served a smaller page than asked would have the listing
    // skip entries at this step (or, following its limit, crawl one request per entry), so
    // the listing fails instead.
    if (page.isObject() && page["limit"].isUInt() && page["limit"].asUInt() < kPageSize) {
        SetError(VELMVFS::VFS_ERR_REMOTE_ERROR, "");
        VFS_LOGE("Listing of %s stops at offset %u, the answer's page holds %u entries at most", folder.c_str(),
                 *offset, page["limit"].asUInt());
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
        // "total_count" is one more than the offset of the last entry: the collection may hold
        // fewer, and a page may come back short or empty before the end. Paging goes on until
        // the offset passes it, within the largest offset the service serves.
        if (total.asUInt64() <= offset) {
            return true;
        }
        if (offset > kMaxListOffset) {
            VFS_LOGE("Listing of %s stops at offset %u of %llu", folder.c_str(), offset,
                     static_cast<unsigned long long>(total.asUInt64()));
            return false;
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
    // Names are compared as the service stores them: exactly as the user wrote them.
    const std::string& wanted = name;
    const std::string& wantedBase = base;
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
    const ssize_t n = VELMVFS::Utils::FuseGetXattr(VELMVFS::GetActorUID(), fullPath, kIdAttr, value, sizeof(value));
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
    // Sent again after a lost answer, a folder the service made would be refused as taken:
    // one attempt at a time, and after an answer that may have been lost the folder is
    // looked up first.
    return ProviderRequest::SendUnrepeated(
        *this, kRequestRetries,
        [&] {
            OneAttempt once;
            return SendRequest(std::string(kApiBase) + "/folders", "", Json::Value(Json::nullValue), body);
        },
        [&] { return static_cast<int>(VELMVFS::JsonMember::Int64(_error, "curl_code")); },
        [&] {
            const Json::Value failure = _error;
            std::vector<std::string> found;
            const bool listed = GetFileIDByNameFromServer(GetBaseName(parent), name, "", false, found);
            SetError(failure);
            for (const std::string& id : found) {
                if (id.compare(0, 8, "folders/") == 0) {
                    SetError(VELMVFS::VFS_ERR_NONE, "");
                    return ProviderRequest::Found::kThere;
                }
            }
            return listed ? ProviderRequest::Found::kNotThere : ProviderRequest::Found::kUnknown;
        },
        [&] { return IsNeedRetry(); }, [&] { return GetRetrySleepTime(); });
}

bool Box::Delete(const std::string& item) {
    // "recursive" belongs to folders; a file's delete takes no query.
    Json::Value query(Json::nullValue);
    if (item.compare(0, 8, "folders/") == 0) {
        query = Json::Value(Json::objectValue);
        query["recursive"] = true;
    }
    // After an answer that may have been lost the item may be gone: the delete sent again
    // then meets "not found", which is the answer to the first one.
    bool resent = false;
    return ProviderRequest::SendUnrepeated(
        *this, kRequestRetries,
        [&] {
            OneAttempt once;
            if (SendRequest(std::string(kApiBase) + "/" + item, "DELETE", query, Json::Value(Json::nullValue))) {
                return true;
            }
            if (resent && GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND) {
                SetError(VELMVFS::VFS_ERR_NONE, "");
                return true;
            }
            return false;
        },
        [&] { return static_cast<int>(VELMVFS::JsonMember::Int64(_error, "curl_code")); },
        [&] {
            resent = true;
            return ProviderRequest::Found::kNotThere;
        },
        [&] { return IsNeedRetry(); }, [&] { return GetRetrySleepTime(); });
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
    Json::Value hits(Json::arrayValue);
    // Offset paging by the service's page limit until "total_count" is passed.
    for (unsigned int offset = 0;;) {
        Json::Value params(Json::objectValue);
        params["query"] = query;
        params["content_types"] = "name";
        params["fields"] = kItemFields;
        params["limit"] = kSearchPageSize;
        params["offset"] = offset;
        if (!SendRequest(std::string(kApiBase) + "/search", "", params, Json::Value(Json::nullValue))) {
            return false;
        }
        const std::string response = _apiHandler->GetResponse();
        Json::Value parsed;
        if (!VJson::fromString(parsed, response)) {
            VFS_LOGE("Failed to parse response to json format, %s", LogSafeText(response, kLogBodyMax).c_str());
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
        if (!parsed.isObject() || !parsed.isMember("entries")) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            VFS_LOGE("Response has no data member");
            return false;
        }
        if (parsed["entries"].isArray()) {
            for (const Json::Value& hit : parsed["entries"]) {
                hits.append(hit);
            }
        }
        unsigned int step = kSearchPageSize;
        if (parsed["limit"].isUInt() && parsed["limit"].asUInt() > 0 && parsed["limit"].asUInt() < step) {
            step = parsed["limit"].asUInt();
        }
        offset += step;
        const Json::Value& total = parsed["total_count"];
        if (!total.isUInt64() || total.asUInt64() <= offset) {
            break;
        }
        // The service serves no hits past its largest offset: the rest is unknown, and a short
        // list is no answer.
        if (offset >= kMaxSearchOffset) {
            SetError(VELMVFS::VFS_ERR_TOO_MANY_FILES, "");
            VFS_LOGE("Search for %s stops at offset %u of %llu", query.c_str(), offset,
                     static_cast<unsigned long long>(total.asUInt64()));
            return false;
        }
    }
    result = hits;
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
    const std::string name = destination.substr(slash + 1);
    if (sourceID.empty() || folder.empty() || name.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    // The copy takes the destination's name, so that a copy under another name lands there.
    const std::string url = std::string(kApiBase) + "/" + sourceID + "/copy";
    Json::Value body(Json::objectValue);
    body["parent"]["id"] = folder;
    body["name"] = name;
    if (SendRequest(url, "", Json::Value(Json::nullValue), body)) {
        return true;
    }
    if (!overwrite || GetErrorCode() != VELMVFS::VFS_ERR_EXISTS) {
        return false;
    }
    // A name conflict: only the item at the destination path gives way, only when it is the
    // item the service names, only when it is a file, and never the source itself.
    Json::Value conflict;
    const bool named = ConflictOf(_apiHandler->GetResponse(), conflict);
    const Json::Value refusal = GetError();
    Json::Value existing;
    if (!GetFileInfoByPathFromServer(destination, "", Json::Value(Json::objectValue), "", existing)) {
        return false;
    }
    const std::string existingID = GetFileID(existing);
    const VELMVFS::VFS_ERR refused = ReplaceRefusal(sourceID, existingID, IsDir(existing));
    if (refused == VELMVFS::VFS_ERR_IS_DIRECTORY) {
        SetError(refused, "");
        return false;
    }
    if (refused != VELMVFS::VFS_ERR_NONE ||
        (named && TextOrUnsigned(conflict["id"]) != TextOrUnsigned(existing["id"]))) {
        SetError(refusal);
        VFS_LOGE("Copy to [%s] meets another item than the one at that path", destination.c_str());
        return false;
    }
    if (!Delete(existingID)) {
        return false;
    }
    return DoCopy(source, destination, false);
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
    return ProviderRequest::SetRefreshForm(handler, kTokenURL, _clientID, secret, _tokens.refreshToken);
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
    if (from < 0 || len < 0) {
        SetError(VELMVFS::VFS_ERR_BAD_PARAMETER, "");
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
    if (!xfer || !xfer->callback || !_apiHandler->Init() || !InitXferData(xfer)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // The content goes through the sink, which lets only the file's own bytes through.
    ContentSink sink;
    sink.inner = xfer->callback;
    sink.innerData = xfer->userdata;
    sink.curl = _apiHandler->GetCurlHandler();
    if (!_apiHandler->SetWriteFunAndData(&ContentSink::Write, &sink)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // len bytes from "from", or (len 0) the rest of the file from "from" (the whole file from
    // 0). The range goes along to the redirected address; its answer names the part's length
    // and the file's size, so a body that ends early is seen (CompleteBody).
    if (!_apiHandler->SetRange(HttpRange::DownloadRange(from, len))) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    const XferCallbackData* record = static_cast<const XferCallbackData*>(xfer->userdata);
    bool pending = false;
    return ProviderRequest::Retry(
        *this, kTransferTries,
        [&] {
            using ProviderRequest::Outcome;
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            _apiHandler->SetURL(url, true);
            sink.received = 0;
            const bool done = DoAPIRequest(0);
            pending = LastStatus() == 202;
            if (pending) {
                // Not ready yet (a file uploaded just before): wait as the service asks, then
                // ask again. Nothing of this answer reached the sink.
                SetError(VELMVFS::VFS_ERR_PENDING, "");
                return Outcome::kRetry;
            }
            if (done) {
                if (!CompleteBody(sink.received)) {
                    VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(),
                             LogSafeError(_error).c_str());
                    return Outcome::kFailed;
                }
                return Outcome::kDone;
            }
            SetError(_apiHandler->GetError());
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            if (!IsNeedRetry() || (record && !record->noData)) {
                VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(_error).c_str());
                return Outcome::kFailed;
            }
            return Outcome::kRetry;
        },
        [](int n, int tries) { VFS_LOGE("Retry Download: %d/%d", n, tries); },
        [&] { return pending ? PendingWait() : GetRetrySleepTime(); },
        [&] {
            if (!pending) {
                SetError(_apiHandler->GetError());
            }
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(_error).c_str());
        });
}

bool Box::CompleteBody(unsigned long long received) {
    // The length the answer announced: its Content-Range for a part, else its Content-Length.
    // A body that ended before it (a connection closed early without an error) is no success.
    unsigned long long expected = 0;
    bool known = false;
    std::string value;
    unsigned long long first = 0, last = 0;
    if (LastStatus() == 206 && _apiHandler->GetHeaderValue("Content-Range", value) &&
        ParseContentRange(value, first, last)) {
        expected = last - first + 1;
        known = true;
    } else if (_apiHandler->GetHeaderValue("Content-Length", value) && !value.empty() &&
               value.find_first_not_of("0123456789 ") == std::string::npos) {
        expected = strtoull(value.c_str(), nullptr, 10);
        known = true;
    }
    if (known && received < expected) {
        Json::Value error(Json::objectValue);
        error["code"] = VELMVFS::VFS_ERR_RECEIVE_FAILED;
        error["response_code"] = static_cast<Json::Int>(LastStatus());
        error["msg"] = "body ended after " + std::to_string(received) + " of " + std::to_string(expected) + " bytes";
        SetError(error);
        return false;
    }
    return true;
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
    // A file that already holds the name gets the content as its new version: it is never
    // deleted first, so a failed upload leaves it as it was. A folder keeps its name (36).
    Json::Value target = params;
    if (!Preflight(id, name, parentID, size)) {
        std::string holder;
        if (GetErrorCode() != VELMVFS::VFS_ERR_EXISTS || !ConflictingFile(id, holder)) {
            return false;
        }
        target["id"] = holder;
        target["url"] = std::string(kUploadHost) + "/api/2.0/files/" + holder + "/content";
        if (!fullPath.empty()) {
            VELMVFS::Utils::FuseSetXattr(VELMVFS::GetActorUID(), fullPath, kCacheCleanAttr, "", 0, 0);
        }
    }
    if (static_cast<unsigned long long>(size) > kDirectUploadMax) {
        return SessionUpload(xfer, target);
    }
    return DirectUpload(xfer, target);
}

bool Box::Preflight(const std::string& id, const std::string& name, const std::string& parentID,
                    const long long& size) {
    std::string url = std::string(kApiBase) + "/files";
    if (!id.empty()) {
        url += "/" + id;
    }
    url += "/content";
    Json::Value headers(Json::objectValue);
    headers["Expect"] = "";
    return SendRequest(url, "OPTIONS", Json::Value(Json::nullValue), UploadAttributes(name, parentID, size), headers);
}

bool Box::ConflictingFile(const std::string& id, std::string& fileID) {
    const std::string response = _apiHandler->GetResponse();
    Json::Value probe;
    if (!VJson::fromString(probe, response)) {
        VFS_LOGE("Failed to decode to json format, %s", LogSafeText(response, kLogBodyMax).c_str());
        return false;
    }
    Json::Value conflict;
    if (!ConflictOf(response, conflict)) {
        return false;
    }
    const std::string type = Text(conflict, "type");
    const std::string conflictID = TextOrUnsigned(conflict["id"]);
    if (type == "folder") {
        SetError(VELMVFS::VFS_ERR_IS_DIRECTORY, "");
        return false;
    }
    if (type != "file" || conflictID.empty() || conflictID == id ||
        conflictID.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    fileID = conflictID;
    return true;
}

bool Box::PreflightCheck(const std::string& id, const std::string& name, const std::string& parentID,
                         const std::string& fullPath, const long long& size) {
    if (Preflight(id, name, parentID, size)) {
        return true;
    }
    std::string holder;
    if (GetErrorCode() != VELMVFS::VFS_ERR_EXISTS || !ConflictingFile(id, holder)) {
        return false;
    }
    if (!Delete("files/" + holder)) {
        return false;
    }
    if (!fullPath.empty()) {
        VELMVFS::Utils::FuseSetXattr(VELMVFS::GetActorUID(), fullPath, kCacheCleanAttr, "", 0, 0);
    }
    return true;
}

bool Box::DirectUpload(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    if (url.empty() || !xfer || !xfer->userdata) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!params.isObject() || !params["name"].isString() || !params["parent_id"].isString() ||
        !params["total_bytes"].isIntegral()) {
        return false;
    }
    const long long total = Int64(params, "total_bytes", 0);
    const std::string name = params["name"].asString();
    const std::string parentID = params["parent_id"].asString();
    FormUploadData form;
    form.source = xfer;
    form.name = "file";
    form.contentLength = total;
    form.jsonParts["attributes"] = VJson::toString(UploadAttributes(name, parentID, total));
    // A new file is made again by every resend (and then refused as taken): it goes one
    // attempt at a time on a fresh connection, and after an answer that may have been lost the
    // folder is looked at for a file of this name whose SHA-1 is that of the bytes sent.
    const bool makesItem = Text(params, "id").empty();
    std::vector<std::unique_ptr<ContentHasher>> hashers;
    hashers.push_back(NewSha1Hasher());
    UploadDigest digest(xfer, std::move(hashers));
    Json::Value headers;
    const auto prepare = [&] {
        if (!StartRequest(headers)) {
            return false;
        }
        headers["Expect"] = "";
        if (!_apiHandler->AddHeader(headers) ||
            (makesItem && !ProviderRequest::FreshConnection(_apiHandler->GetCurlHandler()))) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
        _apiHandler->SetFormUploadData(&form);
        _apiHandler->SetURL(url, true);
        return true;
    };
    // 1: the file is there with the bytes sent, 0: it is not, -1: the look-up failed.
    const auto landed = [&]() -> int {
        std::vector<std::string> found;
        if (!GetFileIDByNameFromServer(parentID, name, "", false, found)) {
            return -1;
        }
        const std::string sent = digest.Final(static_cast<unsigned long long>(total)).front();
        for (const std::string& id : found) {
            Json::Value info;
            if (id.compare(0, 6, "files/") != 0) {
                continue;
            }
            if (!GetFileInfo(id, Json::Value(Json::objectValue), info)) {
                return -1;
            }
            if (SameHash(Text(info, "sha1"), sent)) {
                return 1;
            }
        }
        return 0;
    };
    if (!prepare()) {
        _apiHandler->SetFormUploadData(nullptr);
        return false;
    }

    const bool ok = ProviderRequest::Retry(
        *this, kTransferTries,
        [&] {
            using ProviderRequest::Outcome;
            const Outcome outcome = ProviderRequest::DirectUploadAttempt(
                *this, *_apiHandler, xfer, headers,
                [&] {
                    // The upload address is the one a preflight hands out: only its host is logged.
                    VFS_LOGE("Failed to process  %s, err: %s", LogURLHost(url).c_str(), LogSafeError(_error).c_str());
                },
                [] { VFS_LOGE("Failed to seek file to back to zero position, %m"); });
            if (outcome != Outcome::kRetry || !makesItem ||
                !ProviderRequest::MayHaveActed(static_cast<int>(VELMVFS::JsonMember::Int64(_error, "curl_code")))) {
                return outcome;
            }
            const Json::Value failure = _error;
            const int there = landed();
            if (there > 0) {
                SetError(VELMVFS::VFS_ERR_NONE, "");
                return Outcome::kDone;
            }
            // The look-ups used the engine: the upload is set up again.
            const bool ready = there == 0 && prepare();
            SetError(failure);
            if (!ready) {
                VFS_LOGE("Failed to process  %s, the outcome is unknown, err: %s", LogURLHost(url).c_str(),
                         LogSafeError(_error).c_str());
                return Outcome::kFailed;
            }
            return Outcome::kRetry;
        },
        [](int n, int tries) { VFS_LOGE("Retry directly upload: %zd/%d", static_cast<ssize_t>(n), tries); },
        [&] { return GetRetrySleepTime(); },
        [&] {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Retry times reach max times, %s, err: %s", LogURLHost(url).c_str(), LogSafeError(_error).c_str());
        });
    // The engine keeps only a pointer to the form, which ends here.
    _apiHandler->SetFormUploadData(nullptr);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Upload sessions (files above the direct upload's limit)

bool Box::SessionUpload(XferData* xfer, const Json::Value& params) {
    const std::string id = Text(params, "id");
    const std::string name = Text(params, "name");
    const std::string parentID = Text(params, "parent_id");
    const long long total = Int64(params, "total_bytes", 0);
    if (!xfer || !xfer->callback || !xfer->userdata || total <= 0 || name.empty() || parentID.empty()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // 1. The session: a new file in the folder, or a new version of the file.
    Json::Value body(Json::objectValue);
    body["file_size"] = static_cast<Json::Int64>(total);
    std::string url = std::string(kUploadHost) + "/api/2.0/files/upload_sessions";
    if (id.empty()) {
        body["folder_id"] = parentID;
        body["file_name"] = name;
    } else {
        url = std::string(kUploadHost) + "/api/2.0/files/" + id + "/upload_sessions";
    }
    if (!SendRequest(url, "", Json::Value(Json::nullValue), body)) {
        return false;
    }
    Json::Value session;
    const std::string response = _apiHandler->GetResponse();
    const std::string sessionID = VJson::fromString(session, response) ? Text(session, "id") : "";
    if (sessionID.empty() || sessionID.find_first_not_of(kSessionIDChars) != std::string::npos ||
        !session["part_size"].isUInt64() || session["part_size"].asUInt64() == 0 ||
        session["part_size"].asUInt64() > static_cast<Json::UInt64>(total) + kDirectUploadMax) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Upload session answer is not usable");
        return false;
    }
    const std::string sessionURL = std::string(kUploadHost) + "/api/2.0/files/upload_sessions/" + sessionID;
    const size_t partSize = static_cast<size_t>(session["part_size"].asUInt64());

    // 2. The parts, each read from the source, hashed and sent with its range and digest.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[partSize]);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> whole(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!buffer || !whole || EVP_DigestInit_ex(whole.get(), EVP_sha1(), nullptr) != 1) {
        SetError(VELMVFS::VFS_ERR_OUT_OF_MEMORY, "");
        AbortSession(sessionURL);
        return false;
    }
    Json::Value parts(Json::arrayValue);
    for (long long offset = 0; offset < total;) {
        const size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(partSize), total - offset));
        size_t got = 0;
        while (got < want) {
            const size_t n = xfer->callback(buffer.get() + got, 1, want - got, xfer->userdata);
            if (n == 0 || n > want - got) {
                break;  // the source ended early or refused (a cancel among others)
            }
            got += n;
        }
        if (got != want) {
            if (GetErrorCode() != VELMVFS::VFS_ERR_CANCELLED) {
                SetError(VLIBCErrGet() == PLAT_ERR_CANCELLED ? VELMVFS::VFS_ERR_CANCELLED
                                                             : VELMVFS::VFS_ERR_TRANSFER_ABORTED,
                         "");
            }
            VFS_LOGE("Upload source ended at %lld of %lld bytes", offset + static_cast<long long>(got), total);
            AbortSession(sessionURL);
            return false;
        }
        Json::Value part;
        if (EVP_DigestUpdate(whole.get(), buffer.get(), want) != 1 ||
            !UploadPart(sessionURL, buffer.get(), want, offset, total, part)) {
            AbortSession(sessionURL);
            return false;
        }
        parts.append(part);
        offset += static_cast<long long>(want);
    }

    // 3. The commit with the list of parts and the whole file's digest; the service may ask to
    // come back later.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(whole.get(), digest, &digestLength) != 1) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        AbortSession(sessionURL);
        return false;
    }
    Json::Value commit(Json::objectValue);
    commit["parts"] = parts;
    Json::Value headers(Json::objectValue);
    headers["Digest"] = DigestHeader(digest, digestLength);
    for (int n = 0;; ++n) {
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            AbortSession(sessionURL);
            return false;
        }
        const bool sent = SendRequest(sessionURL + "/commit", "", Json::Value(Json::nullValue), commit, headers);
        const bool pending =
            sent ? LastStatus() == 202
                 : _error.isObject() && _error["response_code"].isInt() && _error["response_code"].asInt() == 202;
        if (!pending) {
            if (!sent) {
                AbortSession(sessionURL);
            }
            return sent;
        }
        if (n + 1 == kTransferTries) {
            SetError(VELMVFS::VFS_ERR_PENDING, "");
            VFS_LOGE("Upload session not committed after %d tries", kTransferTries);
            AbortSession(sessionURL);
            return false;
        }
        if (!ProviderRequest::WaitBeforeRetry(PendingWait())) {
            ProviderRequest::RecordCancel(*this);
            AbortSession(sessionURL);
            return false;
        }
    }
}

bool Box::UploadPart(const std::string& sessionURL, const char* data, size_t length, long long offset, long long total,
                     Json::Value& part) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_sha1(), nullptr) != 1) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value headers;
    if (!StartRequest(headers)) {
        return false;
    }
    headers["Digest"] = DigestHeader(digest, digestLength);
    headers["Content-Range"] = HttpRange::UploadContentRange(static_cast<unsigned long long>(offset), length,
                                                             static_cast<unsigned long long>(total));
    headers["Content-Type"] = "application/octet-stream";
    headers["Expect"] = "";
    PartBody body;
    body.data = data;
    body.length = length;
    if (!_apiHandler->AddHeader(headers) || !_apiHandler->SetUploadOpt(false) ||
        !_apiHandler->SetReadFunAndData(&PartBody::Read, &body) ||
        !_apiHandler->SetSeekFunAndData(&PartBody::Seek, &body) ||
        !_apiHandler->SetUploadSize(static_cast<long long>(length)) || !_apiHandler->SetReqMethod("PUT")) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(sessionURL, false);
    if (!DoAPIRequest(kRequestRetries)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to upload part at %lld, err:%s", offset, LogSafeError(_error).c_str());
        return false;
    }
    Json::Value answer;
    if (!VJson::fromString(answer, _apiHandler->GetResponse()) || !answer.isObject() || !answer["part"].isObject()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Upload part answer is not usable");
        return false;
    }
    part = answer["part"];
    return true;
}

void Box::AbortSession(const std::string& sessionURL) {
    // Best effort: the session would expire by itself; the failure that led here stays.
    const Json::Value failure = GetError();
    SendRequest(sessionURL, "DELETE", Json::Value(Json::nullValue), Json::Value(Json::nullValue));
    SetError(failure);
}

bool Box::CanFileUpload(unsigned long long size) {
    if (size == ~0ULL) {
        return true;
    }
    if (size > kMaxFileSize) {
        VFS_SET_VELMERR(PLAT_ERR_FILE_TOO_LARGE);
        SetError(VELMVFS::VFS_ERR_FILE_TOO_LARGE, "");
        return false;
    }
    if (size > kPreflightFrom) {
        // Only the service's word on the size is wanted: the check creates nothing, and an item
        // that happens to hold the probe's name is no refusal and is never touched.
        char name[32];
        snprintf(name, sizeof(name), "%ld", static_cast<long>(time(nullptr)));
        if (Preflight("", name, "0", static_cast<long long>(size))) {
            return true;
        }
        return GetErrorCode() == VELMVFS::VFS_ERR_EXISTS;
    }
    return true;
}

}  // namespace VELMCloud
