// The Google Drive client: item IDs, file operations, account and listings, server-side path
// resolution, uploads and downloads over the Drive REST API v2.
#include "velmvfs/velmvfs_gdrive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <new>
#include <set>

#include <openssl/crypto.h>

#include "cloud/http_range.h"
#include "cloud/provider_request.h"
#include "cloud/utils_internal.h"
#include "velm/json.h"
#include "vfs/platform_numbers.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_utils.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/sleep.h"
#include "vfs/fuse_path.h"
#include "velmvfs/velmvfs_global.h"

namespace VELMCloud {

const GoogleAppsType GoogleAppsTypeTable[] = {
    {".gdoc", "application/vnd.google-apps.document"},
    {".gdraw", "application/vnd.google-apps.drawing"},
    {".gform", "application/vnd.google-apps.form"},
    {".gslides", "application/vnd.google-apps.presentation"},
    {".gsheet", "application/vnd.google-apps.spreadsheet"},
    {".gtable", "application/vnd.google-apps.fusiontable"},
    {".gscript", "application/vnd.google-apps.script"},
    {".gshortcut", "application/vnd.google-apps.shortcut"},
    {nullptr, nullptr},
};

namespace {

// Deployment values: the service hosts.
const std::string kApiHost = "https://www.googleapis.com";
const std::string kApiBase = kApiHost + "/drive/v2";
const std::string kUploadEndpoint = kApiHost + "/upload/drive/v2/files";
// Google's documented token endpoint; it renews the tokens of every OAuth client, also of
// registrations that were made when the older address was the documented one.
const std::string kTokenURL = "https://oauth2.googleapis.com/token";

const char* const kFolderMimeType = "application/vnd.google-apps.folder";
const char* const kAlternatePrefix = "alternateLink://";
const size_t kAlternatePrefixLen = 16;

const char* const kIdAttr = "id::file";
const char* const kDescriptionAttr = "standard::description";
const char* const kCacheCleanAttr = "velm::cacheclean";
const size_t kIdAttrSize = 128;
const size_t kDescriptionSize = 8192;

const unsigned long long kMaxUploadSize = 5497558138880ULL;  // 5 TiB
const long long kMultipartLimit = 33554432;                  // 32 MiB
constexpr int kTransferTries = ProviderRequest::kTries;

struct MimeByExtension {
    const char* extension;
    const char* mimeType;
};

const MimeByExtension OfficeUploadMimeTypes[] = {
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"dotm", "application/vnd.ms-word.template.macroEnabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {"xltm", "application/vnd.ms-excel.template.macroEnabled.12"},
    {"xlsb", "application/vnd.ms-excel.sheet.binary.macroEnabled.12"},
    {"xlam", "application/vnd.ms-excel.addin.macroEnabled.12"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"ppsm", "application/vnd.ms-powerpoint.slideshow.macroEnabled.12"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"potm", "application/vnd.ms-powerpoint.template.macroEnabled.12"},
    {"ppam", "application/vnd.ms-powerpoint.addin.macroEnabled.12"},
    {"sldx", "application/vnd.openxmlformats-officedocument.presentationml.slide"},
    {"sldm", "application/vnd.ms-powerpoint.slide.macroEnabled.12"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"otp", "application/vnd.oasis.opendocument.presentation-template"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"ots", "application/vnd.oasis.opendocument.spreadsheet-template"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"odm", "application/vnd.oasis.opendocument.text-master"},
    {"ott", "application/vnd.oasis.opendocument.text-template"},
    {"oth", "application/vnd.oasis.opendocument.text-web"},
};

using Utils::EscapeSingleQuote;

// A title as a quoted literal of the Drive search language: a backslash and a single quote
// each get a backslash before them. Titles are stored exactly as the user typed them.
std::string SearchTitle(const std::string& name) {
    std::string doubled;
    doubled.reserve(name.size());
    for (char c : name) {
        if (c == '\\') {
            doubled += '\\';
        }
        doubled += c;
    }
    return EscapeSingleQuote(doubled);
}

using VELMVFS::JsonMember::Int64;
using VELMVFS::JsonMember::Text;

bool HasQuery(const Json::Value& params) {
    return params.isObject() && !params.empty();
}

// The "id::file" attribute of a FUSE path; "" when it is missing or does not fit.
std::string ReadIdAttr(const std::string& fullPath) {
    char buf[kIdAttrSize];
    memset(buf, 0, sizeof(buf));
    const ssize_t n = VELMVFS::Utils::FuseGetXattr(VELMVFS::GetActorUID(), fullPath, kIdAttr, buf, sizeof(buf));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        return "";
    }
    return std::string(buf);
}

}  // namespace

std::string GetFileExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

bool GetGDriveClientCredentials(const std::string& clientId, std::string& secret) {
    std::string id = clientId;
    return Utils::GetClientCredentials("google", id, secret);
}

// ---------------------------------------------------------------------------------------------
// Class, request conventions and file operations

GDrive::GDrive() : PublicCloud() {
    GDrive::Init();
}

GDrive::GDrive(unsigned int uid, const Json::Value& profile) : PublicCloud(uid, profile) {
    GDrive::Init();
}

GDrive::~GDrive() = default;

void GDrive::Init() {
    GDrive::SetAPIErrorHandler(_apiHandler);
    if (_apiHandler) {
        _apiHandler->SetReturnOnError(false);
    }
}

void GDrive::SetAPIErrorHandler(APIHandler* handler) {
    if (handler) {
        handler->SetErrorHandler(new (std::nothrow) GDriveErrorHandler());
    }
}

_tag_cloud_type GDrive::GetCloudType() {
    return CLOUD_TYPE_GDRIVE;
}

bool GDrive::CanFileUpload(unsigned long long size) {
    if (size == ~0ULL || size <= kMaxUploadSize) {
        return true;
    }
    VFS_SET_VELMERR(PLAT_ERR_FILE_TOO_LARGE);
    SetError(VELMVFS::VFS_ERR_FILE_TOO_LARGE, "");
    return false;
}

bool GDrive::PrepareRequest() {
    if (!RefreshToken(false)) {
        SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
        return false;
    }
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    return true;
}

bool GDrive::SendJsonRequest(const std::string& method, const std::string& url, const Json::Value& query,
                             const Json::Value* body, bool contentTypeWithoutBody, int okCode) {
    if (!PrepareRequest()) {
        return false;
    }
    ProviderRequest::Opts o;
    o.method = method;
    o.url = url;
    o.query = &query;
    o.body = body;
    if (!body && contentTypeWithoutBody) {
        // A request without a body that the service wants announced as JSON of no bytes.
        o.headers["Content-Type"] = "application/json";
        o.headers["Content-Length"] = 0;
    }
    if (!ProviderRequest::Describe(*_apiHandler, _tokens.accessToken, o)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!DoAPIRequest(ProviderRequest::kTries)) {
        SetError(_apiHandler->GetError());
        if (okCode != 0 && GetErrorCode() == okCode) {
            return true;
        }
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(GetError()).c_str());
        return false;
    }
    return true;
}

bool GDrive::CreateFolder(const std::string& parentId, const std::string& name, const Json::Value& params) {
    if (name.empty()) {
        // The token check and the engine's set-up come first.
        if (PrepareRequest()) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        }
        return false;
    }
    Json::Value body(Json::objectValue);
    body["title"] = name;
    if (!parentId.empty()) {
        Json::Value parent(Json::objectValue);
        parent["id"] = parentId;
        body["parents"].append(parent);
    }
    body["mimeType"] = kFolderMimeType;
    return SendCreate(kApiBase + "/files", params, body, parentId, name);
}

bool GDrive::TitledIn(const std::string& parentId, const std::string& title, std::set<std::string>& ids) {
    Json::Value params(Json::objectValue);
    params["q"] = "title='" + SearchTitle(title) + "'";
    params["fields"] = "items(id),nextPageToken";
    ids.clear();
    std::string pageToken;
    std::set<std::string> tokens;
    do {
        Json::Value page;
        if (!ListFolder(parentId.empty() ? "root" : parentId, params, page, pageToken)) {
            return false;
        }
        for (const Json::Value& item : page["items"]) {
            if (item.isObject() && !Text(item, "id").empty()) {
                ids.insert(Text(item, "id"));
            }
        }
        pageToken = Text(page, "nextPageToken");
        if (!pageToken.empty() && !tokens.insert(pageToken).second) {
            SetError(VELMVFS::VFS_ERR_REMOTE_ERROR, "");
            VFS_LOGE("Listing of %s repeats its page token", parentId.c_str());
            return false;
        }
    } while (!pageToken.empty());
    return true;
}

bool GDrive::SendCreate(const std::string& url, const Json::Value& query, const Json::Value& body,
                        const std::string& parentId, const std::string& title) {
    std::set<std::string> before;
    if (!TitledIn(parentId, title, before)) {
        return false;
    }
    bool ready = true;
    return ProviderRequest::SendUnrepeated(
        *this, ProviderRequest::kTries,
        [&] {
            Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
            headers["Content-Type"] = "application/json";
            ready = PrepareRequest();
            if (ready &&
                (!_apiHandler->AddHeader(headers) || (!query.isNull() && !query.isObject()) ||
                 (HasQuery(query) && !_apiHandler->AddGetParam(query)) || !_apiHandler->AddPostRawParam(body) ||
                 !ProviderRequest::FreshConnection(_apiHandler->GetCurlHandler()))) {
                SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
                ready = false;
            }
            if (!ready) {
                return false;
            }
            _apiHandler->SetURL(url, true);
            if (DoAPIRequest(0)) {
                return true;
            }
            VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(GetError()).c_str());
            return false;
        },
        [&] { return ready ? static_cast<int>(VELMVFS::JsonMember::Int64(GetError(), "curl_code")) : 0; },
        [&] {
            const Json::Value failure = GetError();
            std::set<std::string> after;
            const bool listed = TitledIn(parentId, title, after);
            SetError(failure);
            size_t made = 0;
            for (const std::string& id : after) {
                made += before.count(id) ? 0 : 1;
            }
            if (listed && made == 1) {
                SetError(VELMVFS::VFS_ERR_NONE, "");
                return ProviderRequest::Found::kThere;
            }
            if (!listed || made > 1) {
                VFS_LOGE("Failed to process curl %s, the outcome is unknown", LogSafeURL(url).c_str());
                return ProviderRequest::Found::kUnknown;
            }
            return ProviderRequest::Found::kNotThere;
        },
        [&] { return ready && IsNeedRetry(); }, [&] { return GetRetrySleepTime(); });
}

bool GDrive::DeleteStarred(const std::string& id) {
    Json::Value body(Json::objectValue);
    body["labels"]["starred"] = false;
    return SendJsonRequest("PUT", kApiBase + "/files/" + id, Json::Value(), &body, false, VELMVFS::VFS_ERR_NOT_FOUND);
}

bool GDrive::Rename(const std::string& id, const std::string& newTitle) {
    Json::Value body(Json::objectValue);
    body["title"] = newTitle;
    return SendJsonRequest("PUT", kApiBase + "/files/" + id, Json::Value(), &body, false, 0);
}

bool GDrive::Move(const std::string& sourceParentId, const std::string& id, const std::string& targetParentId) {
    if (sourceParentId.empty() || id.empty() || targetParentId.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    Json::Value query(Json::objectValue);
    query["addParents"] = targetParentId;
    query["removeParents"] = sourceParentId;
    return SendJsonRequest("PUT", kApiBase + "/files/" + id, query, nullptr, true, 0);
}

bool GDrive::Delete(const std::string& id) {
    return SendJsonRequest("POST", kApiBase + "/files/" + id + "/trash", Json::Value(), nullptr, true,
                           VELMVFS::VFS_ERR_NOT_FOUND);
}

bool GDrive::Move(const std::string& sourcePath, const std::string& targetPath) {
    const std::string id = GetFileIDByPath(sourcePath);
    if (id.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    const size_t s = sourcePath.rfind('/');
    if (s == std::string::npos) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", sourcePath.c_str());
        return false;
    }
    const size_t t = targetPath.rfind('/');
    if (t == std::string::npos) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", targetPath.c_str());
        return false;
    }
    const std::string sourceParent = GetFileIDByPath(sourcePath.substr(0, s));
    const std::string targetParent = GetFileIDByPath(targetPath.substr(0, t));
    return Move(sourceParent, id, targetParent);
}

bool GDrive::Copy(const std::string& sourcePath, const std::string& targetPath) {
    const std::string id = GetFileIDByPath(sourcePath);
    const size_t s = sourcePath.rfind('/');
    if (s == std::string::npos) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", sourcePath.c_str());
        return false;
    }
    const std::string sourceName = sourcePath.substr(s + 1);
    const size_t t = targetPath.rfind('/');
    if (t == std::string::npos) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("Failed to find / from [%s]", targetPath.c_str());
        return false;
    }
    const std::string targetParent = GetFileIDByPath(targetPath.substr(0, t));
    std::string newName = targetPath.substr(t + 1);
    if (newName.empty()) {
        newName = sourceName;
    }
    if (id.empty() || targetParent.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    Json::Value body(Json::objectValue);
    body["title"] = newName;
    Json::Value parent(Json::objectValue);
    parent["id"] = targetParent;
    body["parents"].append(parent);
    return SendCreate(kApiBase + "/files/" + id + "/copy", Json::Value(), body, targetParent, newName);
}

std::string GDrive::GetFileIDByPath(const std::string& serverPath) {
    if (serverPath.empty() || serverPath == "/") {
        return "root";
    }
    return GetFileIDByPathFromFuse(serverPath);
}

std::string GDrive::GetFileIDByPathFromFuse(const std::string& serverPath) {
    if (serverPath.empty()) {
        return "";
    }
    std::string fullPath;
    if (!GetFullPathByServerPath(serverPath, fullPath)) {
        VFS_LOGE("Failed to get full path by [%s]", serverPath.c_str());
        return "";
    }
    return ReadIdAttr(fullPath);
}

std::string GDrive::FindListStartID(const std::string& serverPath, std::string& startPath) {
    std::string path = serverPath;
    while (!path.empty()) {
        std::string fullPath;
        if (!GetFullPathByServerPath(path, fullPath)) {
            return "";
        }
        std::string id = ReadIdAttr(fullPath);
        if (!id.empty()) {
            startPath = path;
            return id;
        }
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return "";
        }
        path.resize(slash);
    }
    return "";
}

bool GDrive::UpdateAccountInfo() {
    Json::Value params(Json::objectValue);
    params["fields"] = "user";
    return StoreAccountInfo(params);
}

bool GDrive::SetRefreshTokenParam(APIHandler* handler) {
    if (!handler) {
        return false;
    }
    std::string secret;
    if (!GetGDriveClientCredentials(_clientID, secret)) {
        return false;
    }
    return ProviderRequest::SetRefreshForm(handler, kTokenURL, _clientID, secret, _tokens.refreshToken);
}

// ---------------------------------------------------------------------------------------------
// Account, item information and listings

bool GDrive::GetJson(const std::string& url, const Json::Value& query, bool sendQuery, Json::Value& out) {
    if (!PrepareRequest()) {
        return false;
    }
    if (!_apiHandler->AddHeader("Authorization", ProviderRequest::Bearer(_tokens.accessToken)) ||
        (sendQuery && !query.isNull() && !query.isObject()) ||
        (sendQuery && HasQuery(query) && !_apiHandler->AddGetParam(query))) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    if (!DoAPIRequest(ProviderRequest::kTries)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(GetError()).c_str());
        return false;
    }
    const std::string text = _apiHandler->GetResponse();
    Json::Value parsed;
    if (!VJson::fromString(parsed, text)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        // An item answer holds download URLs: only its size goes to the log.
        VFS_LOGE("Failed to parse response to json format, %s", LogSafeText(text, 0).c_str());
        return false;
    }
    out = parsed;
    return true;
}

bool GDrive::GetAccountInfo(const Json::Value& params, Json::Value& out) {
    return GetJson(kApiBase + "/about", params, true, out);
}

bool GDrive::GetFileInfo(const std::string& id, const Json::Value& params, Json::Value& out) {
    if (!GetJson(kApiBase + "/files/" + id, params, true, out)) {
        return false;
    }
    if (out.isObject() && out["labels"].isObject() && out["labels"]["trashed"].isBool() &&
        out["labels"]["trashed"].asBool()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("This file(%s) is in the trash", id.c_str());
        return false;
    }
    return true;
}

bool GDrive::ListFolder(const std::string& id, const Json::Value& params, Json::Value& out,
                        const std::string& pageToken) {
    if (!PrepareRequest()) {
        return false;
    }
    const std::string url = kApiBase + "/files";
    _apiHandler->SetURL(url, true);
    Json::Value query = params.isObject() ? params : Json::Value(Json::objectValue);
    const std::string callerCondition = Text(query, "q");
    const bool hasCallerCondition = query.isMember("q") && query["q"].isString();
    std::string q = "trashed=false";
    if (!id.empty()) {
        q += " and '" + id + "' in parents";
    }
    if (hasCallerCondition) {
        q += " and (" + callerCondition + ")";
    }
    query["q"] = q;
    if (!pageToken.empty()) {
        query["pageToken"] = pageToken;
    }
    if (!_apiHandler->AddHeader("Authorization", ProviderRequest::Bearer(_tokens.accessToken)) ||
        (!params.isNull() && !params.isObject()) || !_apiHandler->AddGetParam(query)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!DoAPIRequest(ProviderRequest::kTries)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(), LogSafeError(GetError()).c_str());
        return false;
    }
    Json::Value page;
    if (!VJson::fromString(page, _apiHandler->GetResponse()) || !page.isObject()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to parse result, format error");
        return false;
    }
    out = page;
    return true;
}

bool GDrive::ListFolder(const std::string& id, const Json::Value& params, Json::Value& out) {
    if (!out.isNull() && !out.isArray()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to list folder %s: the output is not a list", id.c_str());
        return false;
    }
    if (out.isNull()) {
        out = Json::Value(Json::arrayValue);
    }
    std::string pageToken;
    std::set<std::string> seen;
    do {
        Json::Value page;
        if (!ListFolder(id, params, page, pageToken)) {
            return false;
        }
        const Json::Value& items = page["items"];
        if (items.isArray()) {
            for (const Json::Value& item : items) {
                if (!item.isObject()) {
                    continue;
                }
                if (!Cloud::IsHiddenFilePath("", Text(item, "title"))) {
                    out.append(item);
                }
            }
        }
        pageToken = Text(page, "nextPageToken");
        // A page token that came before would list the same pages again, for ever.
        if (!pageToken.empty() && !seen.insert(pageToken).second) {
            SetError(VELMVFS::VFS_ERR_REMOTE_ERROR, "");
            VFS_LOGE("Failed to list folder %s, the page token repeats", id.c_str());
            return false;
        }
    } while (!pageToken.empty());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Server-side path resolution

bool GDrive::GetFileIDByNameFromServer(const std::string& parentId, const std::string& name,
                                       const std::string& condition, std::vector<std::string>& ids) {
    // A Google-apps document is shown under its title and a type suffix.
    std::string bare = name;
    const char* appsMime = nullptr;
    const std::string ext = GetFileExtension(name);
    if (name.find('.') != std::string::npos) {
        const std::string suffix = "." + ext;
        for (const GoogleAppsType* row = GoogleAppsTypeTable; row->suffix; ++row) {
            if (suffix == row->suffix) {
                bare = name.substr(0, name.size() - suffix.size());
                appsMime = row->mimeType;
                break;
            }
        }
    }

    // Same-titled items are shown as "<title> - <creation time><extension>"; a document has
    // no extension of its own.
    std::string alternative, datePart;
    const std::string& form = appsMime ? bare : name;
    const std::string extPart = (appsMime || ext.empty() || name.find('.') == std::string::npos) ? "" : "." + ext;
    const size_t dash = form.find(" - ");
    if (dash != std::string::npos && dash > 0) {
        const size_t from = dash + 3;
        const size_t end = form.size() >= extPart.size() ? form.size() - extPart.size() : 0;
        if (end > from) {
            datePart = form.substr(from, end - from);
            timeval tv;
            if (VELMVFS::Utils::ParseRFC3339ToTime(datePart, tv)) {
                alternative = form.substr(0, dash) + extPart;
            } else {
                datePart.clear();
            }
        }
    }
    const bool bareForm = appsMime && alternative.empty();
    if (bareForm) {
        alternative = bare;
    }

    std::string search = "title='" + SearchTitle(name) + "'";
    if (!alternative.empty()) {
        search = "(" + search + " or title='" + SearchTitle(alternative) + "')";
    }
    if (!condition.empty()) {
        search += " and (" + condition + ") and trashed=false";
    }
    Json::Value params(Json::objectValue);
    // A field mask returns only what it names: the next page's token is named too.
    params["fields"] =
        appsMime ? "items(createdDate,id,mimeType,title),nextPageToken" : "items(createdDate,id,title),nextPageToken";
    params["q"] = search;
    Json::Value items(Json::arrayValue);
    if (!ListFolder(parentId, params, items)) {
        return false;
    }
    const std::string& wantName = name;
    const std::string& wantAlternative = alternative;
    for (const Json::Value& item : items) {
        if (!item["title"].isString() || !item["id"].isString()) {
            continue;
        }
        const std::string title = item["title"].asString();
        bool take;
        if (!datePart.empty()) {
            take = title == wantAlternative && Text(item, "createdDate") == datePart;
        } else {
            take = title == wantName || (bareForm && title == wantAlternative && Text(item, "mimeType") == appsMime);
        }
        if (take) {
            ids.push_back(item["id"].asString());
        }
    }
    return true;
}

bool GDrive::GetFileIDFromListByName(const std::string& name, std::vector<std::string>& ids, std::string& out) {
    if (ids.empty()) {
        return true;
    }
    if (name.empty() || ids.size() == 1) {
        out = ids[0];
        return true;
    }
    std::string search = "title='" + SearchTitle(name) + "' and (";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) {
            search += " or ";
        }
        search += "'" + ids[i] + "' in parents";
    }
    search += ")";
    Json::Value params(Json::objectValue);
    params["fields"] = "items(id,title,parents/id),nextPageToken";
    params["q"] = search;
    Json::Value items(Json::arrayValue);
    if (!ListFolder("", params, items)) {
        VFS_LOGE("Failed to list folder, %s", search.c_str());
        return false;
    }
    if (items.empty()) {
        return true;
    }
    const Json::Value& parents = items[0]["parents"];
    if (!parents.isArray()) {
        return true;
    }
    for (const Json::Value& parent : parents) {
        const std::string pid = Text(parent, "id");
        for (const std::string& candidate : ids) {
            if (!pid.empty() && pid == candidate) {
                out = pid;
                return true;
            }
        }
    }
    return true;
}

bool GDrive::GetFileIDByPathFromServerRecursive(const std::string& parentId, const std::string& path,
                                                const std::string& condition, const std::string& name,
                                                std::string& out) {
    const std::string after = path.empty() ? "" : path.substr(1);
    const size_t slash = after.find('/');
    const std::string component = after.substr(0, slash);
    const std::string rest = slash == std::string::npos ? "" : after.substr(slash);
    std::vector<std::string> candidates;
    if (!GetFileIDByNameFromServer(parentId, component, condition, candidates)) {
        VFS_LOGE("Failed to get id by name %s from server", component.c_str());
        return false;
    }
    if (rest.empty()) {
        return GetFileIDFromListByName(name, candidates, out);
    }
    for (const std::string& candidate : candidates) {
        std::string found;
        if (GetFileIDByPathFromServerRecursive(candidate, rest, condition, name, found) && !found.empty()) {
            out = found;
            return true;
        }
    }
    return true;
}

bool GDrive::GetFileIDByPathFromServer(const std::string&, const std::string& path, const std::string& condition,
                                       const std::string& name, std::string& out) {
    if (path.empty()) {
        out = "root";
        return true;
    }
    std::string last = name;
    if (last.empty()) {
        const size_t slash = path.rfind('/');
        last = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::string found;
    if (!GetFileIDByPathFromServerRecursive("", path, condition, last, found) || found.empty()) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    out = found;
    return true;
}

bool GDrive::GetFileInfoByPathFromServer(const std::string& path, const std::string& condition,
                                         const Json::Value& params, const std::string& name, Json::Value& out) {
    std::string id;
    if (!GetFileIDByPathFromServer("", path, condition, name, id)) {
        VFS_LOGE("Failed to get file id from google-server, %s", path.c_str());
        return false;
    }
    return GetFileInfo(id, params, out);
}

// ---------------------------------------------------------------------------------------------
// Uploads

namespace {

Json::Value UploadMetadata(const Json::Value& params) {
    Json::Value metadata(Json::objectValue);
    if (params.isObject() && params["title"].isString()) {
        metadata["title"] = params["title"].asString();
    }
    if (params.isObject() && params["mimeType"].isString()) {
        metadata["mimeType"] = params["mimeType"].asString();
    }
    if (params.isObject() && params["parent_id"].isString()) {
        Json::Value parent(Json::objectValue);
        parent["id"] = params["parent_id"].asString();
        metadata["parents"].append(parent);
    }
    return metadata;
}

std::string MethodOf(const Json::Value& params) {
    const std::string method = Text(params, "method");
    return method.empty() ? "POST" : method;
}

// The source's descriptor, -1 when the transfer has none.
int SourceFd(const XferData* xfer) {
    return (xfer && xfer->userdata) ? static_cast<const XferCallbackData*>(xfer->userdata)->fd : -1;
}

// Puts the source at offset of the body: through the transfer's own rewind when it has one
// (it knows where the body starts in the file), else from the file's beginning.
bool SeekSource(XferData* xfer, unsigned long long offset) {
    if (xfer->seek) {
        return xfer->seek(xfer->userdata, static_cast<curl_off_t>(offset), SEEK_SET) == CURL_SEEKFUNC_OK;
    }
    return lseek64(SourceFd(xfer), static_cast<off64_t>(offset), SEEK_SET) >= 0;
}

// The headers with the Authorization of the current access token.
Json::Value WithBearer(Json::Value headers, const std::string& accessToken) {
    headers["Authorization"] = ProviderRequest::Bearer(accessToken);
    return headers;
}

// The headers of a request as they may be logged.
std::string LogHeaders(Json::Value headers) {
    if (headers.isMember("Authorization")) {
        headers["Authorization"] = "(hidden)";
    }
    return VJson::toString(headers);
}

}  // namespace

bool GDrive::UploadProcess(XferData* xfer, const Json::Value& params) {
    const long long total = Int64(params, "total_bytes", 0);
    const long long size = Int64(params, "filesize", -1);
    if (size != -1 && total <= kMultipartLimit) {
        return DirectUpload(xfer, params);
    }
    return ResumableUpload(xfer, params);
}

bool GDrive::DirectUpload(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    const std::string method = MethodOf(params);
    if (url.empty() || !xfer || !xfer->userdata) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!PrepareRequest()) {
        return false;
    }
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    headers["Expect"] = "";
    // Drive takes a multipart upload as multipart/related (the metadata part first, then the
    // file); the engine adds the boundary to this type.
    headers["Content-Type"] = "multipart/related";
    if (!_apiHandler->AddHeader(headers) || !_apiHandler->AddGetParam("uploadType", std::string("multipart"))) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    FormUploadData form;
    form.source = xfer;
    form.name = "file";
    form.contentLength = Int64(params, "total_bytes", 0);
    form.jsonParts["Metadata"] = VJson::toString(UploadMetadata(params));
    _apiHandler->SetFormUploadData(&form);
    _apiHandler->SetReqMethod(method);
    _apiHandler->SetURL(url, false);
    // A new file (a POST without an item ID) is made again by every resend: after an answer
    // that may have been lost, the folder is looked at first. Drive makes the item only once
    // the whole request has arrived.
    const bool makesItem = method == "POST";
    const std::string title = Text(params, "title");
    const std::string parentId = Text(params, "parent_id");
    std::set<std::string> before;
    if (makesItem && (title.empty() || !TitledIn(parentId, title, before) || !PrepareRequest() ||
                      !_apiHandler->AddHeader(WithBearer(headers, _tokens.accessToken)) ||
                      !_apiHandler->AddGetParam("uploadType", std::string("multipart")) ||
                      !ProviderRequest::FreshConnection(_apiHandler->GetCurlHandler()))) {
        if (title.empty()) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        }
        _apiHandler->SetFormUploadData(nullptr);
        return false;
    }
    if (makesItem) {
        _apiHandler->SetFormUploadData(&form);
        _apiHandler->SetReqMethod(method);
        _apiHandler->SetURL(url, false);
    }

    using ProviderRequest::Outcome;
    const bool ok = ProviderRequest::Retry(
        *this, kTransferTries,
        [&] {
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            if (_apiHandler->Process(0)) {
                return Outcome::kDone;
            }
            SetError(_apiHandler->GetError());
            const int code = GetErrorCode();
            if (code == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            if (makesItem &&
                ProviderRequest::MayHaveActed(static_cast<int>(VELMVFS::JsonMember::Int64(GetError(), "curl_code")))) {
                const Json::Value failure = GetError();
                std::set<std::string> after;
                const bool looked = TitledIn(parentId, title, after);
                size_t made = 0;
                for (const std::string& id : after) {
                    made += before.count(id) ? 0 : 1;
                }
                SetError(failure);
                if (looked && made == 1) {
                    SetError(VELMVFS::VFS_ERR_NONE, "");
                    return Outcome::kDone;
                }
                if (!looked || made > 1) {
                    VFS_LOGE("Failed to process curl %s, the outcome is unknown, err:%s", LogSafeURL(url).c_str(),
                             LogSafeError(failure).c_str());
                    return Outcome::kFailed;
                }
                // Nothing was made: the engine is set up again for the resend.
                if (!PrepareRequest() || !_apiHandler->AddHeader(WithBearer(headers, _tokens.accessToken)) ||
                    !_apiHandler->AddGetParam("uploadType", std::string("multipart")) ||
                    !ProviderRequest::FreshConnection(_apiHandler->GetCurlHandler())) {
                    return Outcome::kFailed;
                }
                _apiHandler->SetFormUploadData(&form);
                _apiHandler->SetReqMethod(method);
                _apiHandler->SetURL(url, false);
                SetError(failure);
            }
            if (code == VELMVFS::VFS_ERR_ACCESS_REFUSED) {
                if (!RefreshToken(true)) {
                    return Outcome::kFailed;
                }
                _apiHandler->AddHeader("Authorization", ProviderRequest::Bearer(_tokens.accessToken));
            }
            if (SourceFd(xfer) == -1) {
                return Outcome::kFailed;
            }
            if (!IsNeedRetry() && code != VELMVFS::VFS_ERR_ACCESS_REFUSED) {
                return Outcome::kFailed;
            }
            if (!SeekSource(xfer, 0)) {
                VFS_LOGE("Failed to seek file to back to zero position, %m");
                return Outcome::kFailed;
            }
            return Outcome::kRetry;
        },
        [](int n, int tries) { VFS_LOGE("Retry directly upload: %zd/%d", static_cast<ssize_t>(n), tries); },
        [&] { return GetRetrySleepTime(); },
        [&] {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Retry times reach max times, %s, err: %s", LogSafeURL(url).c_str(),
                     LogSafeError(GetError()).c_str());
        });
    // The form lives on this stack: the engine must not keep it.
    _apiHandler->SetFormUploadData(nullptr);
    return ok;
}

bool GDrive::ResumableUpload(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    if (url.empty() || !xfer || !xfer->userdata) {
        VFS_LOGE("Upload URL is empty");
        return false;
    }
    const long long totalBytes = Int64(params, "total_bytes", 0);
    if (totalBytes < 0) {
        // The session must be told how many bytes make the file; nothing is sent.
        SetError(VELMVFS::VFS_ERR_BAD_PARAMETER, "");
        VFS_LOGE("Failed to upload, the size of the source is unknown");
        return false;
    }
    const unsigned long long total = static_cast<unsigned long long>(totalBytes);
    const Json::Value metadata = UploadMetadata(params);
    std::string location;
    if (!StartResumableUpload(url, MethodOf(params), metadata, location)) {
        VFS_LOGE("Failed to start upload session");
        return false;
    }
    bool renewed = false;
    bool incomplete = false;
    using ProviderRequest::Outcome;
    return ProviderRequest::Retry(
        *this, kTransferTries,
        [&] {
            unsigned long long start = 0;
            bool complete = false;
            for (;;) {
                if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                start = 0;
                complete = false;
                if (GetResumableStartByte(location, &start, static_cast<long long>(total), &complete)) {
                    break;
                }
                // 404: the session has expired; the upload starts again, once, in a new session
                // (a source without a descriptor cannot be sent again), without counting a try.
                if (!renewed && SourceFd(xfer) != -1 && _apiHandler->GetError()["response_code"].asInt() == 404) {
                    renewed = true;
                    VFS_LOGE("Upload session expired, starting a new one");
                    if (!StartResumableUpload(url, MethodOf(params), metadata, location)) {
                        VFS_LOGE("Failed to start upload session");
                        return Outcome::kFailed;
                    }
                    continue;
                }
                VFS_LOGE("Failed to get start bytes");
                return Outcome::kFailed;
            }
            if (complete) {
                // The session already holds the whole file: the last answer was lost.
                return Outcome::kDone;
            }
            if (start > total) {
                SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
                VFS_LOGE("Failed to seek file to %llu, the session holds more than the file", start);
                return Outcome::kFailed;
            }
            if (SourceFd(xfer) != -1 && !SeekSource(xfer, start)) {
                VFS_LOGE("Failed to seek file to %llu, %m", start);
                return Outcome::kFailed;
            }
            bool sent = StartUpload(location, xfer, start, total);
            if (_apiHandler->GetError()["response_code"].asInt() == 308) {
                // The session still wants bytes: the body did not arrive whole.
                SetError(VELMVFS::VFS_ERR_TRANSFER_ABORTED, "");
            } else if (sent) {
                return Outcome::kDone;
            }
            const int code = GetErrorCode();
            incomplete = code == VELMVFS::VFS_ERR_TRANSFER_ABORTED;
            if (code == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            if (code == VELMVFS::VFS_ERR_ACCESS_REFUSED && !RefreshToken(true)) {
                return Outcome::kFailed;
            }
            if (SourceFd(xfer) == -1) {
                if (!incomplete) {
                    SetError(_apiHandler->GetError());
                }
                return Outcome::kFailed;
            }
            if (!incomplete && !IsNeedRetry() && code != VELMVFS::VFS_ERR_ACCESS_REFUSED) {
                SetError(_apiHandler->GetError());
                return Outcome::kFailed;
            }
            return Outcome::kRetry;
        },
        [](int n, int tries) { VFS_LOGE("Retry upload: %d/%d", n, tries); },
        [&] { return incomplete ? 3U : GetRetrySleepTime(); },
        [&] {
            if (!incomplete) {
                SetError(_apiHandler->GetError());
            }
            VFS_LOGE("Retry times reach max times, %s, err: %s", LogSafeURL(url).c_str(),
                     LogSafeError(GetError()).c_str());
        });
}

bool GDrive::StartResumableUpload(const std::string& url, const std::string& method, const Json::Value& metadata,
                                  std::string& location) {
    const std::string target = url.empty() ? kUploadEndpoint : url;
    if (!PrepareRequest()) {
        return false;
    }
    Json::Value headers(Json::objectValue);
    headers["Content-Type"] = "application/json";
    headers["Authorization"] = ProviderRequest::Bearer(_tokens.accessToken);
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to add header: [%s]", LogHeaders(headers).c_str());
        return false;
    }
    Json::Value query(Json::objectValue);
    query["uploadType"] = "resumable";
    if (!_apiHandler->AddGetParam(query)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to add get param [%s]", VJson::toString(query).c_str());
        return false;
    }
    if (!_apiHandler->AddPostRawParam(metadata)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to add post raw data");
        return false;
    }
    _apiHandler->SetURL(target, false);
    _apiHandler->SetReqMethod(method);
    // Opening a session sends only the metadata: a rate-limit or server-error answer is asked
    // again like any other metadata request (an unused session expires on its own).
    if (!DoAPIRequest(ProviderRequest::kTries)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(target).c_str(), LogSafeError(GetError()).c_str());
        return false;
    }
    std::string value;
    if (!_apiHandler->GetHeaderValue("Location", value) || value.empty()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Has no location field in header response");
        return false;
    }
    location = value;
    return true;
}

bool GDrive::GetResumableStartByte(const std::string& url, unsigned long long* start) {
    return GetResumableStartByte(url, start, -1, nullptr);
}

bool GDrive::GetResumableStartByte(const std::string& url, unsigned long long* start, long long total, bool* complete) {
    if (start) {
        *start = 0;
    }
    if (complete) {
        *complete = false;
    }
    if (!RefreshToken(false)) {
        SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
        return false;
    }
    if (!start) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // A Range the reader refuses says nothing about what the session holds: the status is
    // asked again, and the offset stays where it was.
    for (int query = 0;; ++query) {
        if (!_apiHandler || !_apiHandler->Init()) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
        Json::Value headers(Json::objectValue);
        headers["Content-Range"] = "bytes */" + (total >= 0 ? std::to_string(total) : std::string("*"));
        headers["Content-Length"] = 0;
        headers["Authorization"] = ProviderRequest::Bearer(_tokens.accessToken);
        if (!_apiHandler->AddHeader(headers)) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            VFS_LOGE("Failed to add header: [%s]", LogHeaders(headers).c_str());
            return false;
        }
        _apiHandler->SetURL(url, false);
        _apiHandler->SetReqMethod("PUT");
        // 308 is the answer of a session that wants more, whether or not the engine counts it a
        // success.
        if (!DoAPIRequest(0) && _apiHandler->GetError()["response_code"].asInt() != 308) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Failed to process curl %s, err:%s", LogURLHost(url).c_str(), LogSafeError(GetError()).c_str());
            return false;
        }
        // 308: the session wants more, "Range" (when present) names what it holds; 200 and 201:
        // the upload is complete.
        const int status = _apiHandler->GetError()["response_code"].asInt();
        if (status == 200 || status == 201) {
            if (complete) {
                *complete = true;
                return true;
            }
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
        if (status != 308) {
            SetError(VELMVFS::VFS_ERR_REMOTE_ERROR, "");
            VFS_LOGE("Failed to process curl %s, upload status answer %d", LogURLHost(url).c_str(), status);
            return false;
        }
        // No Range: the session holds nothing yet. "bytes=0-N": it holds the first N + 1 bytes.
        std::string range;
        if (!_apiHandler->GetHeaderValue("Range", range)) {
            *start = 0;
            return true;
        }
        unsigned long long first = 0, last = 0;
        if (HttpRange::ParseRange(range, first, last) && first == 0 && last != ULLONG_MAX) {
            *start = last + 1;
            return true;
        }
        VFS_LOGE("Failed to process curl %s, upload status with an unreadable range", LogURLHost(url).c_str());
        if (query >= kTransferTries) {
            SetError(VELMVFS::VFS_ERR_REMOTE_ERROR, "");
            return false;
        }
        if (!ProviderRequest::WaitBeforeRetry(GetRetrySleepTime())) {
            ProviderRequest::RecordCancel(*this);
            return false;
        }
    }
}

bool GDrive::StartUpload(const std::string& url, XferData* xfer, unsigned long long from, unsigned long long to) {
    if (!PrepareRequest()) {
        return false;
    }
    if (!xfer || to < from) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // The body starts at the source's current position: a rewind to the transfer's start
    // would send the wrong bytes, so this request is never rewound.
    XferData rest = *xfer;
    rest.seek = nullptr;
    if (!InitXferData(&rest)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    // The bytes of this request within the file: "bytes from-last/total" (nothing left to send
    // only announces the total).
    headers["Content-Range"] =
        to > from ? HttpRange::UploadContentRange(from, to - from, to) : "bytes */" + std::to_string(to);
    if (!_apiHandler->AddHeader(headers) || !_apiHandler->SetUploadOpt(true) ||
        !_apiHandler->SetUploadSize(static_cast<long long>(to - from))) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetReqMethod("PUT");
    _apiHandler->SetURL(url, false);
    if (!_apiHandler->Process(0)) {
        SetError(_apiHandler->GetError());
        VFS_LOGE("Failed to process curl %s, err:%s", LogURLHost(url).c_str(), LogSafeError(GetError()).c_str());
        return false;
    }
    return true;
}

bool GDrive::SetModifiedDate(const std::string& id, const std::string& date) {
    if (id.empty()) {
        VFS_LOGE("File ID is empty");
        return false;
    }
    Json::Value body(Json::objectValue);
    body["modifiedDate"] = date;
    Json::Value query(Json::objectValue);
    query["setModifiedDate"] = true;
    return SendJsonRequest("PUT", kApiBase + "/files/" + id, query, &body, false, 0);
}

// ---------------------------------------------------------------------------------------------
// Downloads and transfer parameters

bool GDrive::GetMetaDataByURI(const std::string& uri, Json::Value& out, const std::string& action) {
    std::string url = uri;
    const std::string serverPath = GetServerPathBySharePath(uri);
    const std::string id = GetFileIDByPath(serverPath);
    if (!out.isObject()) {
        out = Json::Value(Json::objectValue);
    }
    if (action.size() >= 8 && strncasecmp(action.c_str(), "Download", 8) == 0) {
        const size_t eq = action.find('=');
        const std::string mime = eq == std::string::npos ? "" : action.substr(eq + 1);
        if (!GetFileDownloadURL(uri, mime, url)) {
            VFS_LOGE("Failed to get download url by [%s]", uri.c_str());
            return false;
        }
        std::string fullPath;
        GetFullPathByURI(uri, fullPath);
        out["uri"] = uri;
        out["path"] = fullPath;
        out["linkAttr"] = mime;
    } else if (action == "Upload") {
        url = kUploadEndpoint;
        if (!id.empty() && id != "root") {
            url += "/" + id;
            out["method"] = "PUT";
        } else {
            out["method"] = "POST";
        }
        const size_t slash = serverPath.rfind('/');
        if (slash == std::string::npos) {
            VFS_LOGE("Failed to find / from %s", serverPath.c_str());
            return false;
        }
        const std::string parentPath = serverPath.substr(0, slash);
        const std::string parentId = GetFileIDByPath(parentPath);
        if (parentId.empty()) {
            VFS_LOGE("Failed to get parent id by [%s]", parentPath.c_str());
            return false;
        }
        const std::string title = serverPath.substr(slash + 1);
        out["parent_id"] = parentId;
        out["title"] = title;
        std::string ext = GetFileExtension(title);
        for (char& c : ext) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        for (const MimeByExtension& row : OfficeUploadMimeTypes) {
            if (ext == row.extension) {
                out["mimeType"] = row.mimeType;
                break;
            }
        }
    }
    out["id"] = id;
    out["url"] = url;
    return true;
}

bool GDrive::GetFileDownloadURL(const std::string& uri, const std::string& mimeType, std::string& url) {
    std::string fullPath;
    if (!GetFullPathByURI(uri, fullPath)) {
        VFS_LOGE("Failed to get full path by uri:[%s]", uri.c_str());
        return false;
    }
    char buf[kDescriptionSize + 1];
    memset(buf, 0, sizeof(buf));
    const ssize_t n =
        VELMVFS::Utils::FuseGetXattr(VELMVFS::GetActorUID(), fullPath, kDescriptionAttr, buf, kDescriptionSize);
    if (n < 0) {
        VFS_LOGE("Failed to get download url by [%s], %m", uri.c_str());
        return false;
    }
    const std::string text(buf, static_cast<size_t>(n));
    Json::Value description;
    if (!VJson::fromString(description, text) || !description.isObject()) {
        // The description holds the download URLs: only its size goes to the log.
        VFS_LOGE("Failed to parse to json format, %s", LogSafeText(text, 0).c_str());
        return false;
    }
    std::string found;
    if (!mimeType.empty()) {
        const Json::Value& links = description["exportLinks"];
        if (links.isObject()) {
            found = Text(links, mimeType.c_str());
        }
    } else {
        found = Text(description, "downloadUrl");
    }
    if (found.empty()) {
        found = kAlternatePrefix + Text(description, "alternateLink");
    } else if (!IsProviderDownloadURL(CLOUD_TYPE_GDRIVE, found)) {
        // The description is the user's to write: only Drive's own download hosts are fetched.
        SetError(VELMVFS::VFS_ERR_BAD_PARAMETER, "");
        VFS_LOGE("Refused the download address in the description of [%s]", uri.c_str());
        return false;
    }
    url = found;
    return true;
}

bool GDrive::ReceivedWhatWasAsked(unsigned long long from) {
    CURL* curl = _apiHandler->GetCurlHandler();
    long status = 0;
    curl_off_t received = 0;
    if (!curl || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (status == 206) {
        // "bytes first-last/total": the body must start where it was asked to and hold every
        // byte of that range; a connection closed early without a length is no success.
        std::string range;
        unsigned long long first = 0, last = 0;
        if (!_apiHandler->GetHeaderValue("Content-Range", range) || !HttpRange::ParseContentRange(range, first, last) ||
            first != from) {
            SetError(VELMVFS::VFS_ERR_BAD_RANGE, "");
            VFS_LOGE("Download answered another range [%s] than from %llu", range.c_str(), from);
            return false;
        }
        if (static_cast<unsigned long long>(received) < last - first + 1) {
            SetError(VELMVFS::VFS_ERR_RECEIVE_FAILED, "");
            VFS_LOGE("Download ended after %lld of %llu bytes", static_cast<long long>(received), last - first + 1);
            return false;
        }
    } else if (from != 0) {
        // The whole file instead of the bytes from "from".
        SetError(VELMVFS::VFS_ERR_BAD_RANGE, "");
        VFS_LOGE("Download answered %ld without the range from %llu", status, from);
        return false;
    }
    return true;
}

bool GDrive::DownloadProcess(XferData* xfer, const Json::Value& params) {
    std::string url = Text(params, "url");
    const long long fromValue = Int64(params, "from_bytes", 0);
    const long long lenValue = Int64(params, "len", 0);
    if (url.empty()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Downlaod URL is empty");
        return false;
    }
    if (url.compare(0, kAlternatePrefixLen, kAlternatePrefix) == 0) {
        if (!xfer || !xfer->callback) {
            return false;
        }
        Json::Value link(Json::objectValue);
        link["url"] = url.substr(kAlternatePrefixLen);
        std::string text = VJson::toString(link);
        if (text.size() > 1023) {
            text.resize(1023);
        }
        char buf[1024];
        memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\0';
        xfer->callback(buf, 1, text.size(), xfer->userdata);
        return true;
    }
    if (fromValue < 0 || lenValue < 0) {
        SetError(VELMVFS::VFS_ERR_BAD_RANGE, "");
        VFS_LOGE("Bad range %lld, %lld", fromValue, lenValue);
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
    // An error status then fails the request before its body reaches the sink.
    _apiHandler->SetReturnOnError(true);
    bool ok = false;
    do {
        if (!_apiHandler->Init() || !InitXferData(xfer) ||
            !_apiHandler->AddHeader("Authorization", ProviderRequest::Bearer(_tokens.accessToken))) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            break;
        }
        // len 0 is the rest of the file from "from_bytes": an open-ended range, or none at all
        // for the whole file.
        const unsigned long long from = static_cast<unsigned long long>(fromValue);
        if (lenValue != 0 || from != 0) {
            if (!_apiHandler->SetRange(HttpRange::DownloadRange(from, static_cast<unsigned long long>(lenValue)))) {
                SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
                break;
            }
        }
        const std::string path = Text(params, "path");
        const std::string uri = Text(params, "uri");
        const std::string linkAttr = Text(params, "linkAttr");
        const XferCallbackData* record = xfer ? static_cast<const XferCallbackData*>(xfer->userdata) : nullptr;
        using ProviderRequest::Outcome;
        ProviderRequest::Retry(
            *this, kTransferTries,
            [&] {
                if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                _apiHandler->SetURL(url, false);
                if (DoAPIRequest(0)) {
                    ok = ReceivedWhatWasAsked(from);
                    return Outcome::kDone;
                }
                if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                SetError(_apiHandler->GetError());
                if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                // A refusal is not asked again as it stands; it may only mean that the download
                // URL has expired, which a renewed URL answers.
                const bool refused = GetErrorCode() == VELMVFS::VFS_ERR_FORBIDDEN;
                if ((!IsNeedRetry() && !refused) || !record || !record->noData) {
                    VFS_LOGE("Failed to process curl %s, err:%s", LogURLHost(url).c_str(),
                             LogSafeError(GetError()).c_str());
                    return Outcome::kFailed;
                }
                if (refused) {
                    // Forget the cached item and read its description again.
                    if (VELMVFS::Utils::FuseSetXattr(VELMVFS::GetActorUID(), path, kCacheCleanAttr, "", 0, 0) != 0) {
                        VFS_LOGE("Failed to clean fuse cache [%s], %m", path.c_str());
                        return Outcome::kFailed;
                    }
                    std::string renewed;
                    if (!GetFileDownloadURL(uri, linkAttr, renewed)) {
                        VFS_LOGE("Failed to get download url from %s", uri.c_str());
                        return Outcome::kFailed;
                    }
                    if (renewed == url) {
                        VFS_LOGE("Failed to process curl %s, err:%s", LogURLHost(url).c_str(),
                                 LogSafeError(GetError()).c_str());
                        return Outcome::kFailed;
                    }
                    url = renewed;
                }
                return Outcome::kRetry;
            },
            [](int n, int tries) { VFS_LOGE("Retry Download: %d/%d", n, tries); }, [&] { return GetRetrySleepTime(); },
            [&] {
                SetError(_apiHandler->GetError());
                VFS_LOGE("Failed to process curl %s, err:%s", LogURLHost(url).c_str(),
                         LogSafeError(GetError()).c_str());
            });
    } while (false);
    // Later requests of this object classify their error bodies again.
    _apiHandler->SetReturnOnError(false);
    return ok;
}

}  // namespace VELMCloud
