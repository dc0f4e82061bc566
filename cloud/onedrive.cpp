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
#include <set>
#include <vector>

#include <curl/curl.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cloud/content_hash.h"
#include "cloud/http_range.h"
#include "cloud/provider_request.h"
#include "cloud/replace_rule.h"
#include "velm/json.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velm/platform.h"
#include "vfs/platform_numbers.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"
#include "vfs/fuse_path.h"
#include "velmvfs/velmvfs_global.h"

namespace VELMCloud {

namespace {

constexpr const char* kApiRoot = "https://graph.microsoft.com/v1.0";
// The Microsoft identity platform's token endpoint, where applications registered the current
// way renew their tokens.
constexpr const char* kTokenURL = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
// The Microsoft account endpoint that only applications of the older registration (a client
// identifier of 16 hexadecimal characters) still use.
constexpr const char* kLegacyTokenURL = "https://login.live.com/oauth20_token.srf";

constexpr unsigned long long kMaxUploadSize = 10737418240ULL;
constexpr long long kMaxDirectUpload = 4194304;
constexpr long long kChunkSize = 9830400;
// Reads of the item that may prove a last chunk whose answer was lost.
constexpr int kItemReads = 3;
constexpr int kRequestRetries = ProviderRequest::kTries;

// While set, Request makes one attempt on a fresh connection (requests that are not safe to
// repeat; their caller looks at the target before it sends again).
thread_local bool tOneAttempt = false;
struct OneAttempt {
    OneAttempt() { tOneAttempt = true; }
    ~OneAttempt() { tOneAttempt = false; }
    OneAttempt(const OneAttempt&) = delete;
    OneAttempt& operator=(const OneAttempt&) = delete;
};
constexpr int kTransferTries = ProviderRequest::kTries;

constexpr const char* kIdAttr = "id::file";
constexpr size_t kIdAttrSize = 128;

// The copy's monitor is asked this often at most, kMonitorWait seconds apart.
constexpr int kMonitorPolls = 600;
constexpr double kMonitorWait = 1.0;
constexpr const char* kReplace = "replace";

using VELMVFS::JsonMember::Int64;
using VELMVFS::JsonMember::Text;
using VELMVFS::JsonMember::UInt64;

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

// A server path in the form Graph documents for path addresses: every component
// percent-escaped on its own, joined by single "/" (empty components dropped); "" for the root.
std::string EscapedPath(const std::string& path) {
    std::string out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        if (next > pos) {
            char* esc = curl_easy_escape(nullptr, path.data() + pos, static_cast<int>(next - pos));
            if (!esc) {
                return "";
            }
            out += '/';
            out += esc;
            curl_free(esc);
        }
        pos = next + 1;
    }
    return out;
}

// The address of the item at a server path: "/me/drive/root:/a/b" followed by ":" and the
// suffix when one is given ("/content", "/createUploadSession"); the root item itself for the
// root path. The ":" delimiters stay as they are: the address is sent without more escaping.
std::string PathURL(const std::string& path, const char* suffix) {
    const std::string escaped = EscapedPath(path);
    if (escaped.empty()) {
        return std::string(kApiRoot) + "/me/drive/root" + (suffix ? suffix : "");
    }
    return std::string(kApiRoot) + "/me/drive/root:" + escaped + (suffix ? std::string(":") + suffix : "");
}

// The next byte that a nextExpectedRanges answer asks for; false when the answer names none.
bool NextExpected(const Json::Value& answer, unsigned long long* next) {
    const Json::Value& ranges = answer.isObject() ? answer["nextExpectedRanges"] : Json::Value();
    return ranges.isArray() && !ranges.empty() && ranges[0].isString() &&
           HttpRange::RangeStart(ranges[0].asString(), *next);
}

// A client identifier of the older Microsoft account registration: 16 hexadecimal characters.
bool LegacyClientID(const std::string& id) {
    return id.size() == 16 && id.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

}  // namespace

bool GetOneDriveClientCredentials(std::string& id, std::string& secret) {
    // The one pair of the deployment settings; its identifier replaces the profile's.
    return Utils::GetClientCredentials("onedrive", id, secret);
}

// ---------------------------------------------------------------------------------------------
// Class

OneDrive::OneDrive() : PublicCloud() {
    OneDrive::Init();
}

OneDrive::OneDrive(unsigned int uid, const Json::Value& profile) : PublicCloud(uid, profile) {
    OneDrive::Init();
}

OneDrive::~OneDrive() = default;

void OneDrive::Init() {
    OneDrive::SetAPIErrorHandler(_apiHandler);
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
    VFS_SET_VELMERR(PLAT_ERR_FILE_TOO_LARGE);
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
    return ProviderRequest::SetRefreshForm(handler, LegacyClientID(_clientID) ? kLegacyTokenURL : kTokenURL, _clientID,
                                           secret, _tokens.refreshToken);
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
    ProviderRequest::Opts o;
    o.method = method;
    o.url = url;
    o.escape = escape;
    o.query = query;
    o.body = body;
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
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(GetError()).c_str());
        return false;
    }
    if (!out) {
        return true;
    }
    const std::string text = _apiHandler->GetResponse();
    if (!VJson::fromString(*out, text)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        // The body may carry download addresses and tokens: only its size is logged.
        VFS_LOGE("Failed to parse response to json format, %s", LogSafeText(text, 0).c_str());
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
    const std::string url = std::string(kApiRoot) + (id.empty() ? "/me/drive/root" : "/me/drive/items/" + id);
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
    std::set<std::string> seen;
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
        const std::string link = Text(page, "@odata.nextLink");
        if (!link.empty() && !seen.insert(link).second) {
            // A page that names an address already fetched would be fetched for ever.
            SetError(VELMVFS::VFS_ERR_REMOTE_ERROR, "");
            VFS_LOGE("Listing page repeats its next link, listing stopped");
            return false;
        }
        next = link;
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
    // Sent again after a lost answer, a folder the service made would be refused as taken:
    // one attempt at a time, and after an answer that may have been lost the folder is
    // looked up first.
    return ProviderRequest::SendUnrepeated(
        *this, kRequestRetries,
        [&] {
            OneAttempt once;
            return Request("", url, true, nullptr, &body, true, nullptr);
        },
        [&] { return static_cast<int>(VELMVFS::JsonMember::Int64(GetError(), "curl_code")); },
        [&] {
            const Json::Value failure = GetError();
            Json::Value items(Json::arrayValue);
            const bool listed = ListFolder(parent == "root" ? "" : parent, Json::Value(Json::objectValue), items);
            SetError(failure);
            for (const Json::Value& item : items) {
                if (IsDir(item) && strcasecmp(Text(item, "name").c_str(), name.c_str()) == 0) {
                    SetError(VELMVFS::VFS_ERR_NONE, "");
                    return ProviderRequest::Found::kThere;
                }
            }
            return listed ? ProviderRequest::Found::kNotThere : ProviderRequest::Found::kUnknown;
        },
        [&] { return IsNeedRetry(); }, [&] { return GetRetrySleepTime(); });
}

bool OneDrive::Delete(const std::string& id) {
    // After an answer that may have been lost the item may be gone: the delete sent again
    // then meets "not found", which is the answer to the first one.
    bool resent = false;
    return ProviderRequest::SendUnrepeated(
        *this, kRequestRetries,
        [&] {
            OneAttempt once;
            if (Request("DELETE", std::string(kApiRoot) + "/me/drive/items/" + id, true, nullptr, nullptr, false,
                        nullptr)) {
                return true;
            }
            if (resent && GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND) {
                SetError(VELMVFS::VFS_ERR_NONE, "");
                return true;
            }
            return false;
        },
        [&] { return static_cast<int>(VELMVFS::JsonMember::Int64(GetError(), "curl_code")); },
        [&] {
            resent = true;
            return ProviderRequest::Found::kNotThere;
        },
        [&] { return IsNeedRetry(); }, [&] { return GetRetrySleepTime(); });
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
    const ssize_t n = VELMVFS::Utils::FuseGetXattr(VELMVFS::GetActorUID(), fullPath, kIdAttr, value, sizeof(value));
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
    // The function's text is a quoted literal (a quote in it doubled), percent-escaped; the
    // parentheses and quotes around it stay as Graph documents them.
    std::string literal;
    for (const char c : text) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    char* escaped = curl_easy_escape(nullptr, literal.data(), static_cast<int>(literal.size()));
    if (!escaped) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    const std::string url = std::string(kApiRoot) + "/me/drive/root/search(q='" + escaped + "')";
    curl_free(escaped);
    Json::Value answer;
    if (!Request("", url, false, &query, nullptr, false, &answer)) {
        return false;
    }
    if (!answer.isObject() || !answer.isMember("value")) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Response has no value member, %s", LogSafeText(VJson::toString(answer), 0).c_str());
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

bool OneDrive::ItemByPath(const std::string& path, Json::Value& out) {
    return Request("", PathURL(path, nullptr), false, nullptr, nullptr, false, &out);
}

bool OneDrive::WaitForCopy(const std::string& monitor) {
    // The monitor address is pre-authenticated and may belong to another host: it gets no
    // Authorization, and it is never logged.
    for (int n = 0; n < kMonitorPolls; ++n) {
        if (!_apiHandler->Init()) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
        // A finished copy may answer with a redirect to the new item: that is the answer.
        curl_easy_setopt(_apiHandler->GetCurlHandler(), CURLOPT_FOLLOWLOCATION, 0L);
        _apiHandler->SetCredentialURL(monitor);
        if (!_apiHandler->Process(0)) {
            SetError(_apiHandler->GetError());
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED || !IsNeedRetry()) {
                VFS_LOGE("Failed to ask the copy monitor, err:%d", GetErrorCode());
                return false;
            }
            ProviderRequest::WaitBeforeRetry(GetRetrySleepTime());
            continue;
        }
        const int status = _apiHandler->GetError()["response_code"].asInt();
        if (status == 303) {
            return true;
        }
        Json::Value answer;
        VJson::fromString(answer, _apiHandler->GetResponse());
        const std::string state = Text(answer, "status");
        if (state == "completed") {
            return true;
        }
        if (state == "failed" || state == "cancelled" || state == "deleteFailed") {
            std::string reason = Text(answer, "errorCode");
            if (reason.empty() && answer.isObject()) {
                reason = Text(answer["error"], "code");
            }
            VFS_LOGE("Copy failed on the server, status %s, reason %s", LogSafeText(state, 64).c_str(),
                     LogSafeText(reason, 128).c_str());
            SetError(reason == "nameAlreadyExists" ? VELMVFS::VFS_ERR_EXISTS : VELMVFS::VFS_ERR_REMOTE_ERROR, "");
            return false;
        }
        VELMVFS::Utils::SleepFor(kMonitorWait);
    }
    VFS_LOGE("Copy did not finish in time");
    SetError(VELMVFS::VFS_ERR_SERVER_TIMEOUT, "");
    return false;
}

bool OneDrive::SendCopy(const std::string& source, const std::string& targetFolder, const std::string& targetName) {
    Json::Value sourceItem;
    Json::Value folderItem;
    if (!ItemByPath(source, sourceItem) || !ItemByPath(targetFolder, folderItem)) {
        return false;
    }
    if (!IsDir(folderItem)) {
        SetError(VELMVFS::VFS_ERR_NOT_DIRECTORY, "");
        return false;
    }
    // The new parent as the service documents it: its drive and its ID.
    std::string driveID = Text(sourceItem["parentReference"], "driveId");
    if (driveID.empty()) {
        driveID = Text(folderItem["parentReference"], "driveId");
    }
    if (driveID.empty()) {
        Json::Value drive;
        if (!Request("", std::string(kApiRoot) + "/me/drive", false, nullptr, nullptr, false, &drive)) {
            return false;
        }
        driveID = Text(drive, "id");
    }
    Json::Value body(Json::objectValue);
    body["parentReference"]["driveId"] = driveID;
    body["parentReference"]["id"] = GetFileID(folderItem);
    // The copy is named after the target, so the conflict handling replaces exactly the item
    // that the copy would land on.
    if (!targetName.empty()) {
        body["name"] = targetName;
    }
    if (!Request("POST", std::string(kApiRoot) + "/me/drive/items/" + GetFileID(sourceItem) + "/copy", true, nullptr,
                 &body, true, nullptr)) {
        return false;
    }
    // 202 and the monitor's address: the copy runs on the server until the monitor says done.
    const std::string monitor = Text(_apiHandler->GetHeaderResponse(), "Location");
    if (_apiHandler->GetError()["response_code"].asInt() != 202 || monitor.empty()) {
        return true;
    }
    return WaitForCopy(monitor);
}

bool OneDrive::DoCopy(const std::string& source, const std::string& target, bool overwrite) {
    std::string targetFolder;
    if (!FolderOf(target, targetFolder)) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", target.c_str());
        return false;
    }
    if (SendCopy(source, targetFolder, target.substr(target.rfind('/') + 1))) {
        return true;
    }
    if (overwrite && GetErrorCode() == VELMVFS::VFS_ERR_EXISTS) {
        const Json::Value refusal = GetError();
        const Json::Value none(Json::objectValue);
        Json::Value info;
        Json::Value from;
        if (!GetFileInfoByPathFromServer(target, "", none, "", info) || !ItemByPath(source, from)) {
            return false;
        }
        // Names are compared without case: the item at the target may be the source itself.
        const VELMVFS::VFS_ERR refused = ReplaceRefusal(GetFileID(from), GetFileID(info), IsDir(info));
        if (refused != VELMVFS::VFS_ERR_NONE) {
            if (refused == VELMVFS::VFS_ERR_EXISTS) {
                SetError(refusal);
                VFS_LOGE("Failed to copy [%s] onto itself, nothing is replaced", source.c_str());
            } else {
                SetError(refused, "");
            }
            return false;
        }
        if (!Delete(GetFileID(info))) {
            return false;
        }
        return DoCopy(source, target, false);
    }
    VFS_LOGE("Failed to copy [%s] to [%s], err:%s", source.c_str(), target.c_str(), LogSafeError(GetError()).c_str());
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
            url = PathURL(serverPath, "/content");
            method = "PUT";
            uploadMethod = "direct";
        } else {
            url = PathURL(serverPath, "/createUploadSession");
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
    // The service wants the body's length: an upload of unknown size cannot be sent in one PUT.
    const long long total = Int64(params, "total_bytes", -1);
    if (total < 0) {
        SetError(VELMVFS::VFS_ERR_UNSUPPORTED_REQUEST, "");
        VFS_LOGE("Direct upload needs the size of the file");
        return false;
    }
    if (!Prepare()) {
        return false;
    }
    if (!InitXferData(xfer) || !_apiHandler->SetUploadOpt(false) || !_apiHandler->SetUploadSize(total)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    headers["Expect"] = "";
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // The address is already in the service's path form.
    const std::string url = Text(params, "url");
    _apiHandler->SetURL(url, false);
    _apiHandler->SetReqMethod(Text(params, "req_method"));

    return ProviderRequest::Retry(
        *this, kTransferTries,
        [&] {
            return ProviderRequest::DirectUploadAttempt(
                *this, *_apiHandler, xfer, headers, [] { VFS_LOGE("Direct upload failed and do not retry"); },
                [] { VFS_LOGE("Failed to seek file to zero position, %m"); });
        },
        [](int n, int tries) { VFS_LOGE("Retry directly upload: %zd/%d", static_cast<ssize_t>(n), tries); },
        [&] { return GetRetrySleepTime(); },
        [&] {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Retry times reach max times, %s, err: %s", LogSafeURL(url).c_str(),
                     LogSafeError(_apiHandler->GetError()).c_str());
        });
}

namespace {

// The item's content hashes name the bytes sent (their quickXorHash and SHA-1, in that
// order): the quickXorHash where the service gives it, else the SHA-1. Nothing is proof
// without a hash of both sides.
bool HoldsBytesSent(const Json::Value& item, const std::vector<std::string>& sent) {
    const Json::Value& file = item.isObject() ? item["file"] : Json::Value::null;
    const Json::Value& hashes = file.isObject() ? file["hashes"] : Json::Value::null;
    if (!hashes.isObject() || sent.size() != 2) {
        return false;
    }
    const std::string quickXor = Text(hashes, "quickXorHash");
    if (!quickXor.empty()) {
        return quickXor == sent[0] && !sent[0].empty();
    }
    return SameHash(Text(hashes, "sha1Hash"), sent[1]);
}

// Puts the upload's source at the given byte of the chunk last sent, through the transfer's
// own seek (which keeps its counts in step); false for a source that cannot go back.
bool Reposition(XferData* xfer, long long inChunk) {
    return xfer && xfer->seek && inChunk >= 0 &&
           xfer->seek(xfer->userdata, static_cast<curl_off_t>(inChunk), SEEK_SET) == CURL_SEEKFUNC_OK;
}

}  // namespace

bool OneDrive::ChunkedUpload(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    const long long total = static_cast<long long>(UInt64(params, "total_bytes"));
    XferCallbackData* rec = RecordOf(xfer);
    if (url.empty() || !rec) {
        return false;
    }
    std::string uploadUrl;
    if (!StartUploadSession(url, uploadUrl)) {
        return false;
    }
    rec->limited = true;
    // Each chunk starts where the service wants the next byte. The source is read on from
    // the end of the previous chunk; when the service names another byte of that chunk, the
    // source goes there through the transfer's seek, and a source that cannot is refused
    // rather than sent under a Content-Range that does not describe its bytes.
    long long offset = 0;
    int stalls = 0;
    const std::string serverPath = Text(params, "server_path");
    // If the last chunk's answer is lost, the session is gone: only an item whose content
    // hash is that of the bytes sent tells that they landed.
    std::vector<std::unique_ptr<ContentHasher>> hashers;
    hashers.push_back(NewQuickXorHasher());
    hashers.push_back(NewSha1Hasher());
    UploadDigest digest(xfer, std::move(hashers));
    while (offset < total) {
        const long long first = offset;
        const long long len = total - first <= kChunkSize ? total - first : kChunkSize;
        const bool last = first + len == total;
        bool landed = false;
        unsigned int wait = 0;
        Json::Value failure;
        using ProviderRequest::Outcome;
        const bool sent = ProviderRequest::Retry(
            *this, kTransferTries,
            [&] {
                if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                offset = first;
                digest.BodyStartsAt(static_cast<unsigned long long>(first));
                if (StartUpload(xfer, url, uploadUrl, &offset, len, total)) {
                    return Outcome::kDone;
                }
                const int code = GetErrorCode();
                if (code == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                // The failed attempt's record and retry answers, before any other request.
                failure = _apiHandler->GetError();
                const bool retryable = IsNeedRetry();
                wait = GetRetrySleepTime();
                if (last && !serverPath.empty() && code != VELMVFS::VFS_ERR_ACCESS_REFUSED) {
                    Json::Value after;
                    bool read = false;
                    for (int reads = 0; reads < kItemReads && !read; ++reads) {
                        read = QuietItemByPath(serverPath, after);
                    }
                    if (read && Int64(after, "size", -1) == total &&
                        HoldsBytesSent(after, digest.Final(static_cast<unsigned long long>(total)))) {
                        landed = true;
                        return Outcome::kDone;
                    }
                }
                if (code == VELMVFS::VFS_ERR_ACCESS_REFUSED && !RefreshToken(true)) {
                    return Outcome::kFailed;
                }
                if (!retryable && code != VELMVFS::VFS_ERR_BAD_RANGE && code != VELMVFS::VFS_ERR_ACCESS_REFUSED) {
                    SetError(failure);
                    VFS_LOGE("Chunk upload failed and do not retry");
                    return Outcome::kFailed;
                }
                // After a lost answer or a 416 the session may already hold this chunk (or part
                // of it): it says which byte it wants next, and the upload goes on from there.
                long long wanted = -1;
                if (UploadStatus(uploadUrl, &wanted) && wanted != first) {
                    offset = wanted;
                    return Outcome::kDone;
                }
                SetError(failure);
                if (!Reposition(xfer, 0)) {
                    VFS_LOGE("Failed to seek file to back to last position, chunk upload failed and do not retry");
                    return Outcome::kFailed;
                }
                return Outcome::kRetry;
            },
            [](int n, int tries) { VFS_LOGE("Retry chunk upload: %d/%d", n, tries); }, [&] { return wait; },
            [&] {
                SetError(failure);
                VFS_LOGE("Retry times reach max times, %s, err: %s", LogSafeURL(url).c_str(),
                         LogSafeError(failure).c_str());
            });
        if (!sent) {
            return false;
        }
        if (landed) {
            VFS_LOGE("Last chunk's answer was lost, the file arrived whole");
            SetError(VELMVFS::VFS_ERR_NONE, "");
            return true;
        }
        if (offset != first + len) {
            if (offset < first || offset > first + len || !Reposition(xfer, offset - first)) {
                SetError(VELMVFS::VFS_ERR_BAD_RANGE, "");
                VFS_LOGE("Upload session wants byte %lld, which the source cannot give again (chunk %lld-%lld)", offset,
                         first, first + len - 1);
                return false;
            }
        }
        // A session that keeps asking for the same bytes again is not followed for ever.
        stalls = offset > first ? 0 : stalls + 1;
        if (stalls > kTransferTries) {
            SetError(VELMVFS::VFS_ERR_BAD_RANGE, "");
            VFS_LOGE("Upload session does not take byte %lld, upload stopped", first);
            return false;
        }
    }
    return true;
}

bool OneDrive::QuietItemByPath(const std::string& path, Json::Value& out) {
    if (!Prepare()) {
        return false;
    }
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    if (!_apiHandler->AddHeader(headers)) {
        return false;
    }
    _apiHandler->SetURL(PathURL(path, nullptr), false);
    return _apiHandler->Process(0) && VJson::fromString(out, _apiHandler->GetResponse()) && out.isObject();
}

bool OneDrive::UploadStatus(const std::string& uploadUrl, long long* next) {
    if (!_apiHandler || !_apiHandler->Init()) {
        return false;
    }
    // The session's address is its credential: no Authorization, and it is never logged.
    _apiHandler->SetCredentialURL(uploadUrl);
    if (!_apiHandler->Process(0)) {
        return false;
    }
    Json::Value answer;
    unsigned long long wanted = 0;
    if (!VJson::fromString(answer, _apiHandler->GetResponse()) || !NextExpected(answer, &wanted)) {
        return false;
    }
    *next = static_cast<long long>(wanted);
    return true;
}

bool OneDrive::StartUploadSession(const std::string& url, std::string& uploadUrl) {
    if (!Prepare()) {
        return false;
    }
    // An upload writes the file at its path whatever is there: the session replaces it. A
    // session that is opened twice costs nothing (an unused one expires), so a throttled or
    // unavailable answer is asked again like every other metadata request.
    Json::Value body(Json::objectValue);
    body["item"]["@microsoft.graph.conflictBehavior"] = kReplace;
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    headers["Content-Type"] = "application/json";
    if (!_apiHandler->AddHeader(headers) || !_apiHandler->AddPostRawParam(body)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // The address is already in the service's path form.
    _apiHandler->SetURL(url, false);
    _apiHandler->SetReqMethod("POST");
    if (!DoAPIRequest(kRequestRetries)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(GetError()).c_str());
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
    rec->chunkLength = static_cast<uint32_t>(len);
    rec->chunkLeft = static_cast<uint32_t>(len);
    _apiHandler->SetReturnOnError(false);
    if (!_apiHandler->Init() || !InitXferData(xfer) || !_apiHandler->SetUploadOpt(false) ||
        !_apiHandler->SetUploadSize(len)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // The upload address is the session's credential: the chunk carries no Authorization.
    Json::Value headers(Json::objectValue);
    headers["Content-Range"] =
        HttpRange::UploadContentRange(static_cast<unsigned long long>(*offset), static_cast<unsigned long long>(len),
                                      static_cast<unsigned long long>(total));
    headers["Expect"] = "";
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetReqMethod("PUT");
    // The service hands out a complete address (its query included): it is sent as it is.
    _apiHandler->SetCredentialURL(uploadUrl);
    // One attempt per call: the caller's loop retries the chunk. The upload address is never
    // logged, so the engine's own retry lines (which print the address) are not used.
    if (!_apiHandler->Process(0)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s (upload session), err:%s", LogSafeURL(url).c_str(),
                 LogSafeError(GetError()).c_str());
        // The answer's headers carry the session's addresses: only their size is logged.
        VFS_LOGE("%s", LogSafeText(VJson::toString(_apiHandler->GetHeaderResponse()), 0).c_str());
        return false;
    }
    Json::Value answer;
    if (!VJson::fromString(answer, _apiHandler->GetResponse()) || !answer.isObject()) {
        return false;
    }
    if (answer.isMember("nextExpectedRanges")) {
        unsigned long long next = 0;
        if (!NextExpected(answer, &next)) {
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
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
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
        VFS_LOGE("Failed to process curl %s, err:%s", "(upload session)", LogSafeError(GetError()).c_str());
        return false;
    }
    return true;
}

bool OneDrive::WholeRangeArrived() {
    // A body that ends before the bytes its Content-Range announces (the connection closed
    // without a length to hold it to) is a failed download, not a short file.
    const std::string range = Text(_apiHandler->GetHeaderResponse(), "Content-Range");
    unsigned long long a = 0;
    unsigned long long b = 0;
    if (range.empty() || !HttpRange::ParseContentRange(range, a, b)) {
        return true;
    }
    curl_off_t got = 0;
    if (curl_easy_getinfo(_apiHandler->GetCurlHandler(), CURLINFO_SIZE_DOWNLOAD_T, &got) != CURLE_OK ||
        static_cast<unsigned long long>(got) >= b - a + 1) {
        return true;
    }
    VFS_LOGE("Download ended after %lld of %llu bytes", static_cast<long long>(got), b - a + 1);
    SetError(VELMVFS::VFS_ERR_RECEIVE_FAILED, "");
    return false;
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
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    if (!_apiHandler->Init() || !InitXferData(xfer) || !_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (len != 0 || from > 0) {
        // len bytes from from on: the last byte is from + len - 1 (the transfer engine writes
        // at most len bytes into a buffer and refuses more); len 0 is the rest of the file.
        if (!_apiHandler->SetRange(HttpRange::DownloadRange(static_cast<unsigned long long>(from),
                                                            static_cast<unsigned long long>(len)))) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
    }
    XferCallbackData* rec = RecordOf(xfer);
    bool arrived = false;
    const bool done = ProviderRequest::Retry(
        *this, kTransferTries,
        [&] {
            using ProviderRequest::Outcome;
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            _apiHandler->SetURL(url, true);
            if (DoAPIRequest(0)) {
                arrived = WholeRangeArrived();
                return Outcome::kDone;
            }
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            SetError(_apiHandler->GetError());
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            if (!IsNeedRetry() || (rec && !rec->noData)) {
                VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(),
                         LogSafeError(GetError()).c_str());
                return Outcome::kFailed;
            }
            return Outcome::kRetry;
        },
        [](int n, int tries) { VFS_LOGE("Retry Download: %d/%d", n, tries); }, [&] { return GetRetrySleepTime(); },
        [&] {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(GetError()).c_str());
        });
    return done && arrived;
}

bool OneDrive::GetFileSize(const std::string& uri, long long* size) {
    const std::string serverPath = GetServerPathBySharePath(uri);
    if (serverPath.empty()) {
        return false;
    }
    const std::string url = PathURL(serverPath, nullptr);
    if (!RefreshToken(false)) {
        SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
        return false;
    }
    if (!_apiHandler) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetReturnOnError(true);
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    if (!_apiHandler->Init() || !_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    const bool answered = ProviderRequest::Retry(
        *this, kTransferTries,
        [&] {
            using ProviderRequest::Outcome;
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            _apiHandler->SetURL(url, false);
            if (DoAPIRequest(0)) {
                return Outcome::kDone;
            }
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            SetError(_apiHandler->GetError());
            if (!IsNeedRetry()) {
                VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(),
                         LogSafeError(GetError()).c_str());
                return Outcome::kFailed;
            }
            return Outcome::kRetry;
        },
        [](int n, int tries) { VFS_LOGE("Retry get file info: %zd/%d", static_cast<ssize_t>(n), tries); },
        [&] { return GetRetrySleepTime(); },
        [&] {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(GetError()).c_str());
        });
    if (!answered) {
        return false;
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
