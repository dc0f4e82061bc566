// The Dropbox client: item operations on the API host (account, metadata, listing with
// continuation pages, folders, deletion, move/copy/rename with the overwrite rule, copy
// references between accounts) and transfers on the content host (direct and session
// uploads, ranged downloads).
#include "velmvfs/velmvfs_dropbox.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include <curl/curl.h>
#include <glib.h>
#include <openssl/crypto.h>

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
#include "vfs/sleep.h"

namespace VELMCloud {

namespace {

const char* const kSkipNames[] = {"desktop.ini", "thumbs.db",     ".ds_store",     "icon\r",
                                  ".dropbox",    ".dropbox.attr", ".dropbox.cache"};

std::string APIURL(const char* path) {
    return std::string(kDropboxAPIHost) + path;
}

std::string ContentURL(const char* path) {
    return std::string(kDropboxContentHost) + path;
}

namespace JsonMember = VELMVFS::JsonMember;
using JsonMember::Text;

// The last component as basename(3) gives it.
std::string BaseName(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return "/";
    }
    size_t start = path.find_last_of('/', end);
    start = (start == std::string::npos) ? 0 : start + 1;
    return path.substr(start, end - start + 1);
}

// The JSON text of a header argument. Header values must be ASCII: the writer escapes every
// character outside ASCII as \u (the service reads the escapes back), and DEL, which it leaves
// as it is, is escaped here (it only occurs inside JSON strings). Text that is not UTF-8 has no
// faithful form: false, and the request is not sent.
bool HeaderArg(const Json::Value& arg, std::string& out) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = false;
    std::vector<const Json::Value*> pending{&arg};
    while (!pending.empty()) {
        const Json::Value* v = pending.back();
        pending.pop_back();
        if (v->isString()) {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (v->getString(&begin, &end) && !g_utf8_validate(begin, end - begin, nullptr)) {
                return false;
            }
        } else if (v->isObject() || v->isArray()) {
            for (const Json::Value& member : *v) {
                pending.push_back(&member);
            }
        }
    }
    const std::string text = Json::writeString(builder, arg);
    out.clear();
    out.reserve(text.size());
    for (const char c : text) {
        if (c == 0x7F) {
            out += "\\u007f";
        } else {
            out += c;
        }
    }
    return true;
}

// The tagged error of a refusal body ({"error_summary", "error": {".tag", ...}}), or null.
Json::Value TaggedError(const Json::Value& record) {
    const Json::Value* msg = JsonMember::Find(record, "msg");
    Json::Value body;
    if (!msg || !msg->isString() || !VJson::fromString(body, msg->asString()) || !body.isObject()) {
        return Json::Value();
    }
    const Json::Value* err = JsonMember::Find(body, "error");
    return err && err->isObject() ? *err : Json::Value();
}

// The offset the service expects when it refused an append or a finish with
// "incorrect_offset" (also inside "lookup_failed"); false for any other refusal.
bool CorrectOffset(const Json::Value& record, unsigned long long& offset) {
    if (JsonMember::Int64(record, "response_code") != 409) {
        return false;
    }
    Json::Value err = TaggedError(record);
    if (Text(err, ".tag") == "lookup_failed") {
        const Json::Value* inner = JsonMember::Find(err, "lookup_failed");
        err = inner ? *inner : Json::Value();
    }
    const Json::Value* correct = JsonMember::Find(err, "correct_offset");
    if (Text(err, ".tag") != "incorrect_offset" || !correct || !correct->isUInt64()) {
        return false;
    }
    offset = correct->asUInt64();
    return true;
}

// The body of a request that carries no bytes but must announce its length (0).
size_t EmptyBody(char*, size_t, size_t, void*) {
    return 0;
}

int EmptyBodySeek(void*, curl_off_t offset, int origin) {
    return origin == SEEK_SET && offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// A body read whole into memory first (a source whose size the caller does not have).
struct MemoryBody : XferCallbackData {
    std::string data;
    size_t pos = 0;
    static size_t Read(char* out, size_t size, size_t count, void* user) {
        MemoryBody* body = static_cast<MemoryBody*>(user);
        const size_t n = std::min(size * count, body->data.size() - body->pos);
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): request body bytes, not text
        memcpy(out, body->data.data() + body->pos, n);
        body->pos += n;
        return n;
    }
    static int Seek(void* user, curl_off_t offset, int origin) {
        MemoryBody* body = static_cast<MemoryBody*>(user);
        if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > body->data.size()) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        body->pos = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// Reads the transfer's source into out until out holds limit bytes or the source ends
// (*ended). False when the source breaks off.
bool FillFrom(XferData* src, std::string& out, size_t limit, bool* ended) {
    std::vector<char> block(65536);
    while (out.size() < limit) {
        const size_t want = std::min(block.size(), limit - out.size());
        const size_t got = src->callback(block.data(), 1, want, src->userdata);
        if (got == CURL_READFUNC_ABORT || got > want) {
            return false;
        }
        if (got == 0) {
            *ended = true;
            break;
        }
        out.append(block.data(), got);
    }
    return true;
}

// Restores the engine's fail-on-error flag when a download ends.
struct FailOnErrorScope {
    APIHandler* engine;
    ~FailOnErrorScope() {
        if (engine) {
            engine->SetReturnOnError(false);
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Dropbox::Dropbox() : PublicCloud() {
    Dropbox::Init();
}

Dropbox::Dropbox(unsigned int uid, const Json::Value& profile) : PublicCloud(uid, profile) {
    Dropbox::Init();
}

Dropbox::~Dropbox() = default;

void Dropbox::Init() {
    if (!_apiHandler) {
        return;
    }
    Dropbox::SetAPIErrorHandler(_apiHandler);
    _apiHandler->SetReturnOnError(false);
}

void Dropbox::SetAPIErrorHandler(APIHandler* handler) {
    if (!handler) {
        return;
    }
    handler->SetErrorHandler(new (std::nothrow) DropboxErrorHandler());
}

bool Dropbox::SetRefreshTokenParam(APIHandler* handler) {
    // A long-lived token comes without a refresh token and is never renewed.
    if (!handler || _tokens.refreshToken.empty()) {
        return false;
    }
    std::string clientID = _clientID;
    std::string secret;
    if (clientID.empty() || !Utils::GetClientCredentials("dropbox", clientID, secret)) {
        if (clientID.empty()) {
            VFS_LOGE("Failed to find the secret by %s", _clientID.c_str());
        }
        return false;
    }
    // The token endpoint authenticates the application by its key and secret in the form;
    // the old access token is not sent along.
    if (!handler->Init()) {
        OPENSSL_cleanse(&secret[0], secret.size());
        return false;
    }
    return ProviderRequest::SetRefreshForm(handler, kDropboxTokenURL, clientID, secret, _tokens.refreshToken);
}

// ---------------------------------------------------------------------------------------------
// Name tests and item objects

bool Dropbox::IsSkipMVCPFile(const std::string& path) {
    const std::string name = BaseName(path);
    for (const char* skipped : kSkipNames) {
        if (strcasecmp(name.c_str(), skipped) == 0) {
            return true;
        }
    }
    return false;
}

bool Dropbox::CanFileUpload(unsigned long long size) {
    if (size == ~0ULL) {
        return true;
    }
    if (size > kDropboxMaxUploadSize) {
        VFS_SET_VELMERR(PLAT_ERR_FILE_TOO_LARGE);
        SetError(VELMVFS::VFS_ERR_FILE_TOO_LARGE, "");
        return false;
    }
    return true;
}

bool Dropbox::IsDir(const Json::Value& item) {
    if (Text(item, ".tag") == "folder") {
        return true;
    }
    return JsonMember::Bool(item, "is_dir");
}

std::string Dropbox::GetFileID(const Json::Value& item) {
    return Text(item, "path");
}

// ---------------------------------------------------------------------------------------------
// Request pattern

bool Dropbox::FreshToken() {
    // Only a connection with a refresh token can renew its access token; a long-lived token
    // is sent as stored, whatever its expiry says.
    if (_tokens.refreshToken.empty() || RefreshToken(false)) {
        return true;
    }
    SetError(VELMVFS::VFS_ERR_ACCESS_REFUSED, "");
    return false;
}

bool Dropbox::PrepareJSONRequest(const std::string& url, const Json::Value* body) {
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!FreshToken()) {
        return false;
    }
    // Every endpoint is a POST; one without arguments takes an empty body without a content
    // type.
    ProviderRequest::Opts o;
    o.method = "POST";
    o.url = url;
    o.body = body;
    if (!ProviderRequest::Describe(*_apiHandler, _tokens.accessToken, o)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    return true;
}

bool Dropbox::PrepareContentRequest(const std::string& url, const Json::Value* arg, bool octetStream) {
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!FreshToken()) {
        return false;
    }
    Json::Value headers = ProviderRequest::BearerHeaders(_tokens.accessToken);
    if (octetStream) {
        headers["Content-Type"] = "application/octet-stream";
    }
    // An empty "Expect" keeps libcurl from waiting for "100 Continue" before a body.
    headers["Expect"] = "";
    if (arg) {
        std::string text;
        if (!HeaderArg(*arg, text)) {
            SetError(VELMVFS::VFS_ERR_INVALID_NAME, "");
            VFS_LOGE("Failed to put the argument of %s into a header, the name is not UTF-8", LogSafeURL(url).c_str());
            return false;
        }
        headers["Dropbox-API-Arg"] = text;
    }
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    _apiHandler->SetReqMethod("POST");
    return true;
}

bool Dropbox::SendRequest() {
    if (DoAPIRequest(ProviderRequest::kTries)) {
        return true;
    }
    SetError(_apiHandler->GetError());
    return false;
}

bool Dropbox::SendOnce() {
    if (DoAPIRequest(0)) {
        return true;
    }
    SetError(_apiHandler->GetError());
    return false;
}

bool Dropbox::SendOnceUnrepeated() {
    // libcurl sends a request again by itself when a reused connection breaks before any
    // answer; for a request that the service may already have carried out, only a fresh
    // connection keeps that resend from happening unseen.
    if (!ProviderRequest::FreshConnection(_apiHandler->GetCurlHandler())) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    return SendOnce();
}

void Dropbox::LogRequestFailure(const std::string& what) {
    VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(what).c_str(), LogSafeError(_error).c_str());
}

bool Dropbox::SendForAnswer(const std::string& url, Json::Value& answer) {
    if (!SendRequest()) {
        LogRequestFailure(url);
        return false;
    }
    const std::string text = _apiHandler->GetResponse();
    if (!VJson::fromString(answer, text)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to parse response to json format, %s", "(answer not logged)");
        return false;
    }
    return true;
}

bool Dropbox::SendAndParse(const std::string& url, Json::Value& out) {
    for (size_t pass = 0; pass < static_cast<size_t>(ProviderRequest::kTries); ++pass) {
        if (!SendRequest()) {
            LogRequestFailure(url);
            return false;
        }
        const std::string text = _apiHandler->GetResponse();
        if (VJson::fromString(out, text)) {
            return true;
        }
        VFS_LOGE("Failed to parse response to json format, %s, retry: %zd", "(answer not logged)", pass);
        VELMVFS::Utils::SleepFor(1.0);
    }
    VFS_LOGE("Reach max retry times");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Account, metadata, listing

bool Dropbox::GetAccountInfo(const Json::Value& params, Json::Value& account) {
    const std::string url = APIURL("/2/users/get_current_account");
    if (!PrepareJSONRequest(url, nullptr)) {
        return false;
    }
    return SendAndParse(url, account);
}

bool Dropbox::GetFileInfo(const std::string& path, const Json::Value& params, Json::Value& out) {
    const std::string url = APIURL("/2/files/get_metadata");
    Json::Value body(Json::objectValue);
    if (params.isObject()) {
        body = params;
    }
    body["path"] = path;
    body["include_deleted"] = false;
    if (!PrepareJSONRequest(url, &body)) {
        return false;
    }
    if (!SendAndParse(url, out)) {
        return false;
    }
    if (Text(out, ".tag") == "deleted" || JsonMember::Bool(out, "is_deleted")) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        VFS_LOGE("This file(%s) is the trash", path.c_str());
        return false;
    }
    return true;
}

bool Dropbox::ListFolder(const std::string& folder, const Json::Value& params, Json::Value& items) {
    const std::string url = APIURL("/2/files/list_folder");
    Json::Value body(Json::objectValue);
    if (params.isObject()) {
        body = params;
    }
    body["path"] = (folder.empty() || folder == "/") ? std::string() : folder;
    if (!PrepareJSONRequest(url, &body)) {
        return false;
    }
    Json::Value answer;
    if (!SendAndParse(url, answer)) {
        return false;
    }
    const Json::Value* entries = JsonMember::Find(answer, "entries");
    items = (entries && entries->isArray()) ? *entries : Json::Value(Json::arrayValue);
    if (JsonMember::Bool(answer, "has_more")) {
        return ListMoreFolder(items, Text(answer, "cursor"));
    }
    return true;
}

bool Dropbox::ListMoreFolder(Json::Value& result, const std::string& firstCursor) {
    if (!result.isArray()) {
        result = Json::Value(Json::arrayValue);
    }
    const std::string url = APIURL("/2/files/list_folder/continue");
    std::string cursor = firstCursor;
    for (;;) {
        Json::Value body(Json::objectValue);
        body["cursor"] = cursor;
        if (!PrepareJSONRequest(url, &body)) {
            return false;
        }
        Json::Value answer;
        if (!SendAndParse(url, answer)) {
            return false;
        }
        const Json::Value* entries = JsonMember::Find(answer, "entries");
        if (entries && entries->isArray()) {
            for (const Json::Value& entry : *entries) {
                result.append(entry);
            }
        }
        if (!JsonMember::Bool(answer, "has_more")) {
            return true;
        }
        // A page that names the page it came from (or none) would list the same entries
        // again and again.
        const std::string next = Text(answer, "cursor");
        if (next.empty() || next == cursor) {
            SetError(VELMVFS::VFS_ERR_REMOTE_ERROR, "listing cursor repeats");
            VFS_LOGE("Failed to list folder: the listing page repeats its cursor");
            return false;
        }
        cursor = next;
    }
}

// ---------------------------------------------------------------------------------------------
// File operations

bool Dropbox::CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) {
    const std::string url = APIURL("/2/files/create_folder_v2");
    Json::Value body(Json::objectValue);
    body["path"] = (parent == "/") ? "/" + name : parent + "/" + name;
    // Sent again after a lost answer, a folder the service made would be refused as taken:
    // such a failure looks the folder up first.
    bool ready = true;
    const bool made = ProviderRequest::SendUnrepeated(
        *this, kDropboxRequestTries - 1,
        [&] {
            ready = PrepareJSONRequest(url, &body);
            return ready && SendOnceUnrepeated();
        },
        [&] { return ready ? static_cast<int>(JsonMember::Int64(_error, "curl_code")) : 0; },
        [&] {
            const Json::Value failure = _error;
            Json::Value item;
            const bool there = GetFileInfo(body["path"].asString(), Json::Value(Json::objectValue), item);
            const bool missing = !there && GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND;
            SetError(failure);
            if (there && IsDir(item)) {
                return ProviderRequest::Found::kThere;
            }
            return missing ? ProviderRequest::Found::kNotThere : ProviderRequest::Found::kUnknown;
        },
        [&] { return ready && IsNeedRetry(); }, nullptr);
    if (made || !ready) {
        return made;
    }
    LogRequestFailure(url);
    return false;
}

bool Dropbox::Delete(const std::string& path) {
    const std::string url = APIURL("/2/files/delete_v2");
    Json::Value body(Json::objectValue);
    body["path"] = path;
    if (!PrepareJSONRequest(url, &body)) {
        return false;
    }
    if (SendRequest()) {
        return true;
    }
    if (GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND) {
        return true;
    }
    LogRequestFailure(url);
    return false;
}

Dropbox::Outcome Dropbox::MVCPOutcome(const std::string& source, const std::string& destination,
                                      const std::string& action) {
    const Json::Value none(Json::objectValue);
    Json::Value to;
    if (!GetFileInfo(destination, none, to)) {
        return GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND ? Outcome::NotDone : Outcome::Unknown;
    }
    if (action == "copy_ref") {
        return Outcome::Done;
    }
    Json::Value from;
    const bool sourceThere = GetFileInfo(source, none, from);
    if (!sourceThere && GetErrorCode() != VELMVFS::VFS_ERR_NOT_FOUND) {
        return Outcome::Unknown;
    }
    if (action != "copy") {
        // A move is done when the source is gone and the destination is there.
        return sourceThere ? Outcome::Unknown : Outcome::Done;
    }
    if (!sourceThere || IsDir(from) != IsDir(to)) {
        return Outcome::Unknown;
    }
    if (IsDir(from)) {
        return Outcome::Done;
    }
    const std::string hash = Text(from, "content_hash");
    return !hash.empty() && hash == Text(to, "content_hash") ? Outcome::Done : Outcome::Unknown;
}

bool Dropbox::MVCP(const std::string& source, const std::string& destination, const std::string& action,
                   const std::string& reference, bool overwrite) {
    std::string url;
    Json::Value body(Json::objectValue);
    if (action == "copy_ref") {
        url = APIURL("/2/files/copy_reference/save");
        body["path"] = destination;
        body["copy_reference"] = reference;
    } else {
        url = APIURL(action == "copy" ? "/2/files/copy_v2" : "/2/files/move_v2");
        body["from_path"] = source;
        body["to_path"] = destination;
    }
    // A move or copy is not safe to repeat: after an answer that got lost the service may
    // have carried it out, and a resend would fail (a move) or need the overwrite (a copy).
    // Such a failure looks at the items before anything is sent again.
    bool ready = true;
    bool unknown = false;
    const bool done = ProviderRequest::SendUnrepeated(
        *this, kDropboxRequestTries - 1,
        [&] {
            ready = PrepareJSONRequest(url, &body);
            return ready && SendOnceUnrepeated();
        },
        [&] { return ready ? static_cast<int>(JsonMember::Int64(_error, "curl_code")) : 0; },
        [&] {
            const Json::Value failure = _error;
            const Outcome outcome = MVCPOutcome(source, destination, action);
            if (outcome == Outcome::Done) {
                return ProviderRequest::Found::kThere;
            }
            SetError(failure);
            if (outcome == Outcome::Unknown) {
                VFS_LOGE("Failed to process curl %s, the outcome is unknown, err:%s", LogSafeURL(url).c_str(),
                         LogSafeError(_error).c_str());
                unknown = true;
                return ProviderRequest::Found::kUnknown;
            }
            return ProviderRequest::Found::kNotThere;
        },
        [&] { return ready && IsNeedRetry(); }, nullptr);
    if (done) {
        return true;
    }
    if (!ready || unknown) {
        return false;
    }
    if (overwrite && GetErrorCode() == VELMVFS::VFS_ERR_EXISTS && action != "rename") {
        const Json::Value refusal = _error;
        const Json::Value none(Json::objectValue);
        Json::Value item;
        if (!GetFileInfo(destination, none, item)) {
            return false;
        }
        // Paths are compared without case here: the item found may be the source itself. A
        // saved copy reference comes from another account, never from the destination.
        std::string sourceID = reference;
        Json::Value from;
        if (action != "copy_ref") {
            if (!GetFileInfo(source, none, from)) {
                return false;
            }
            sourceID = Text(from, "id");
        }
        const VELMVFS::VFS_ERR refused = ReplaceRefusal(sourceID, Text(item, "id"), IsDir(item));
        if (refused != VELMVFS::VFS_ERR_NONE) {
            if (refused == VELMVFS::VFS_ERR_EXISTS) {
                SetError(refusal);
                VFS_LOGE("The %s to %s meets its own source, nothing is replaced", action.c_str(), destination.c_str());
            } else {
                SetError(refused, "");
            }
            return false;
        }
        if (!Delete(destination)) {
            return false;
        }
        return MVCP(source, destination, action, reference, false);
    }
    LogRequestFailure(url);
    return false;
}

bool Dropbox::Rename(const std::string& path, const std::string& newName) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    return MVCP(path, path.substr(0, slash + 1) + newName, "rename", "", true);
}

bool Dropbox::Copy(const std::string& source, const std::string& destination) {
    return MVCP(source, destination, "copy", "", true);
}

bool Dropbox::Move(const std::string& source, const std::string& destination) {
    return MVCP(source, destination, "move", "", true);
}

bool Dropbox::GetCopyRef(const std::string& path, std::string& reference) {
    if (path.empty()) {
        return false;
    }
    const std::string url = APIURL("/2/files/copy_reference/get");
    Json::Value body(Json::objectValue);
    body["path"] = path;
    if (!PrepareJSONRequest(url, &body)) {
        return false;
    }
    Json::Value answer;
    if (!SendForAnswer(url, answer)) {
        return false;
    }
    const Json::Value* ref = JsonMember::Find(answer, "copy_ref");
    if (!ref) {
        ref = JsonMember::Find(answer, "copy_reference");
    }
    if (!ref || !ref->isString()) {
        VFS_LOGE("No copy reference in response");
        return false;
    }
    reference = ref->asString();
    return true;
}

bool Dropbox::CopyFromRef(const std::string& source, const std::string& destination, Dropbox* from) {
    if (!from) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    std::string reference;
    if (!from->GetCopyRef(source, reference)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Faile to get copy_ref from %s, err: %s", source.c_str(), LogSafeError(from->GetError()).c_str());
        return false;
    }
    if (MVCP(source, destination, "copy_ref", reference, false)) {
        return true;
    }
    if (GetErrorCode() != VELMVFS::VFS_ERR_EXISTS) {
        return false;
    }
    // The overwrite rule, with the source as the other connection sees it: two connections of
    // one account name the same item, and the source itself never gives way.
    const Json::Value refusal = _error;
    const Json::Value none(Json::objectValue);
    Json::Value fromItem;
    Json::Value item;
    if (!from->GetFileInfo(source, none, fromItem)) {
        SetError(refusal);
        return false;
    }
    if (!GetFileInfo(destination, none, item)) {
        return false;
    }
    const VELMVFS::VFS_ERR refused = ReplaceRefusal(Text(fromItem, "id"), Text(item, "id"), IsDir(item));
    if (refused != VELMVFS::VFS_ERR_NONE) {
        if (refused == VELMVFS::VFS_ERR_EXISTS) {
            SetError(refusal);
            VFS_LOGE("The copy_ref to %s meets its own source, nothing is replaced", destination.c_str());
        } else {
            SetError(refused, "");
        }
        return false;
    }
    if (!Delete(destination)) {
        return false;
    }
    return MVCP(source, destination, "copy_ref", reference, false);
}

// ---------------------------------------------------------------------------------------------
// Transfers

bool Dropbox::GetMetaDataByURI(const std::string& sharePath, Json::Value& params, const std::string& action) {
    const std::string serverPath = GetServerPathBySharePath(sharePath);
    if (serverPath.empty()) {
        VFS_LOGE("Failed to get server path from dropbox, %s", sharePath.c_str());
        return false;
    }
    std::string url;
    if (action == "Download") {
        url = ContentURL("/2/files/download");
    } else if (action == "Upload") {
        url = ContentURL("/2/files/upload_session/finish");
    }
    params["server_path"] = serverPath;
    params["url"] = url;
    return true;
}

bool Dropbox::UploadProcess(XferData* xfer, const Json::Value& params) {
    bool negative = false;
    const unsigned long long total = JsonMember::Count(params, "total_bytes", &negative);
    // A negative size is one the caller does not have: read first, then one request or a
    // session.
    if (!negative && total > kDropboxChunkSize) {
        return ChunkedUpload(xfer, params);
    }
    return DirectUpload(xfer, params);
}

bool Dropbox::RewindUpload(XferData* xfer, unsigned long long intoChunk, unsigned long long fileOffset) {
    // The transfer engine's seek function knows where the body (or the current chunk)
    // started in the file and keeps its counters right; without one the file is positioned
    // directly.
    if (xfer->seek) {
        const int rc = xfer->seek(xfer->userdata, static_cast<curl_off_t>(intoChunk), SEEK_SET);
        if (rc == CURL_SEEKFUNC_OK) {
            return true;
        }
        if (rc == CURL_SEEKFUNC_FAIL) {
            return false;
        }
    }
    const XferCallbackData* cb = static_cast<const XferCallbackData*>(xfer->userdata);
    return lseek64(cb->fd, static_cast<off64_t>(fileOffset), SEEK_SET) >= 0;
}

bool Dropbox::PrepareUpload(XferData* xfer, const std::string& url, const Json::Value& arg, long long length) {
    if (!PrepareContentRequest(url, &arg, true)) {
        return false;
    }
    const bool bound = xfer ? InitXferData(xfer)
                            : _apiHandler->SetReadFunAndData(&EmptyBody, nullptr) &&
                                  _apiHandler->SetSeekFunAndData(&EmptyBodySeek, nullptr);
    if (!bound || !_apiHandler->SetUploadOpt(false)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    // The service takes a body of announced length, not a chunked one; a size the caller
    // does not have (negative) is sent as it comes.
    if (length >= 0 && !_apiHandler->SetUploadSize(length)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    return true;
}

bool Dropbox::DirectUpload(XferData* xfer, const Json::Value& params) {
    const std::string serverPath = Text(params, "server_path");
    if (serverPath.empty() || !xfer || !xfer->userdata) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    XferCallbackData* cb = static_cast<XferCallbackData*>(xfer->userdata);
    const std::string url = ContentURL("/2/files/upload");
    bool negative = false;
    const unsigned long long total = JsonMember::Count(params, "total_bytes", &negative);
    Json::Value arg(Json::objectValue);
    arg["path"] = serverPath;
    arg["mode"] = "add";
    arg["autorename"] = true;

    // The service needs the body's length first: a source of unknown size is read into
    // memory, up to the size of one request of this kind.
    MemoryBody memory;
    XferData fromMemory{&MemoryBody::Read, XFER_MODE_UPLOAD, &memory, &MemoryBody::Seek};
    if (negative) {
        bool ended = false;
        if (!FillFrom(xfer, memory.data, kDropboxChunkSize + 1, &ended)) {
            SetError(VELMVFS::VFS_ERR_TRANSFER_ABORTED, "");
            return false;
        }
        if (!ended) {
            return SessionOfUnknownSize(xfer, serverPath, memory.data);
        }
    }
    XferData* body = negative ? &fromMemory : xfer;
    const long long length = negative ? static_cast<long long>(memory.data.size()) : static_cast<long long>(total);
    // After a lost answer, a file at the path whose content hash is that of the bytes sent is
    // this upload.
    std::vector<std::unique_ptr<ContentHasher>> hashers;
    hashers.push_back(NewDropboxContentHasher());
    UploadDigest digest(body, std::move(hashers));

    using ProviderRequest::Outcome;
    return ProviderRequest::Retry(
        *this, kDropboxTransferTries,
        [&] {
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            memory.pos = 0;
            if (!PrepareUpload(body, url, arg, length)) {
                return Outcome::kFailed;
            }
            if (SendOnceUnrepeated()) {
                return Outcome::kDone;
            }
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            if ((cb->fd == -1 && !negative) || !IsNeedRetry()) {
                VFS_LOGE("Directly upload failed and do not retry");
                return Outcome::kFailed;
            }
            if (ProviderRequest::MayHaveActed(static_cast<int>(JsonMember::Int64(_error, "curl_code")))) {
                // The service may have stored the file; with "autorename" a resend would store a
                // second one. Only a name that is still free shows that nothing was stored.
                const Json::Value failure = _error;
                Json::Value item;
                const bool there = GetFileInfo(serverPath, Json::Value(Json::objectValue), item);
                const bool free = !there && GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND;
                SetError(failure);
                if (there && !IsDir(item) &&
                    SameHash(Text(item, "content_hash"),
                             digest.Final(static_cast<unsigned long long>(length < 0 ? 0 : length)).front())) {
                    SetError(VELMVFS::VFS_ERR_NONE, "");
                    return Outcome::kDone;
                }
                if (!free) {
                    VFS_LOGE("Directly upload failed and do not retry: %s may hold the upload", serverPath.c_str());
                    return Outcome::kFailed;
                }
            }
            if (!negative && !RewindUpload(xfer, 0, 0)) {
                VFS_LOGE("Failed to seek file to back to zero position, %m");
                return Outcome::kFailed;
            }
            return Outcome::kRetry;
        },
        [](int n, int tries) { VFS_LOGE("Retry directly upload: %zd/%d", static_cast<ssize_t>(n), tries); },
        [&] { return GetRetrySleepTime(); },
        [&] {
            VFS_LOGE("Retry times reach max times, %s, err: %s", LogSafeURL(url).c_str(), LogSafeError(_error).c_str());
        });
}

bool Dropbox::ChunkedUpload(XferData* xfer, const Json::Value& params) {
    const std::string serverPath = Text(params, "server_path");
    if (serverPath.empty() || !xfer || !xfer->userdata) {
        return false;
    }
    XferCallbackData* cb = static_cast<XferCallbackData*>(xfer->userdata);
    bool negative = false;
    const unsigned long long total = JsonMember::Count(params, "total_bytes", &negative);

    std::string sessionId;
    if (!StartChunkUploadSession(sessionId)) {
        return false;
    }
    // The content hash of the bytes as they are sent proves, after a lost finish, that the
    // file at the path is this upload.
    std::vector<std::unique_ptr<ContentHasher>> hashers;
    hashers.push_back(NewDropboxContentHasher());
    UploadDigest digest(xfer, std::move(hashers));
    cb->limited = true;
    unsigned long long offset = 0;
    unsigned long long remaining = total;
    do {
        const unsigned long long chunkEnd = offset + (remaining < kDropboxChunkSize ? remaining : kDropboxChunkSize);
        using ProviderRequest::Outcome;
        const bool sent = ProviderRequest::Retry(
            *this, kDropboxTransferTries,
            [&] {
                if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                digest.BodyStartsAt(offset);
                if (StartChunkUpload(xfer, sessionId, &offset, chunkEnd - offset)) {
                    return Outcome::kDone;
                }
                if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                // The answer to an earlier append got lost, or a resend was cut: the service
                // names the offset it holds, and the upload goes on from there.
                unsigned long long correct = 0;
                const bool told = CorrectOffset(_error, correct);
                if (told && correct > offset && correct <= chunkEnd) {
                    VFS_LOGE("Chunk upload goes on from the offset the service holds: %llu", correct);
                    if (correct == chunkEnd) {
                        offset = correct;
                        return Outcome::kDone;
                    }
                } else if (told || cb->fd == -1 || !IsNeedRetry()) {
                    VFS_LOGE("Chunk upload failed and do not retry");
                    return Outcome::kFailed;
                } else {
                    correct = offset;
                }
                if (cb->fd == -1 && correct != offset) {
                    VFS_LOGE("Chunk upload failed and do not retry");
                    return Outcome::kFailed;
                }
                // The limited reader counts within the bytes of the last append.
                if (!RewindUpload(xfer, correct - offset, correct)) {
                    VFS_LOGE("Failed to seek file to back to last position, %m");
                    return Outcome::kFailed;
                }
                offset = correct;
                return Outcome::kRetry;
            },
            [](int n, int tries) { VFS_LOGE("Retry chunk upload: %d/%d", n, tries); },
            [&] { return GetRetrySleepTime(); },
            [&] {
                VFS_LOGE("Retry times reach max times, %s, err: %s", serverPath.c_str(), LogSafeError(_error).c_str());
            });
        if (!sent) {
            return false;
        }
        remaining = total - offset;
    } while (remaining > 0);
    return CommitChunkUpload(sessionId, serverPath, total, digest.Final(total).front());
}

bool Dropbox::SessionOfUnknownSize(XferData* xfer, const std::string& serverPath, std::string& pending) {
    // Each chunk is read into memory first, so that its append can announce its length; the
    // finish names the sum of the chunks.
    std::string sessionId;
    if (!StartChunkUploadSession(sessionId)) {
        return false;
    }
    MemoryBody chunk;
    XferData fromMemory{&MemoryBody::Read, XFER_MODE_UPLOAD, &chunk, &MemoryBody::Seek};
    std::unique_ptr<ContentHasher> hasher = NewDropboxContentHasher();
    unsigned long long offset = 0;
    bool ended = false;
    for (;;) {
        if (!ended && !FillFrom(xfer, pending, kDropboxChunkSize + 1, &ended)) {
            SetError(VELMVFS::VFS_ERR_TRANSFER_ABORTED, "");
            return false;
        }
        const size_t length = std::min<size_t>(pending.size(), kDropboxChunkSize);
        if (length == 0) {
            break;
        }
        chunk.data.assign(pending, 0, length);
        pending.erase(0, length);
        hasher->Update(reinterpret_cast<const unsigned char*>(chunk.data.data()), chunk.data.size());
        // The last try says "do not retry" rather than counting a retry that is not made.
        int tries = 0;
        using ProviderRequest::Outcome;
        const bool sent = ProviderRequest::Retry(
            *this, kDropboxTransferTries,
            [&] {
                ++tries;
                if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                    return Outcome::kFailed;
                }
                chunk.pos = 0;
                const unsigned long long start = offset;
                if (StartChunkUpload(&fromMemory, sessionId, &offset, length)) {
                    return Outcome::kDone;
                }
                unsigned long long correct = 0;
                if (CorrectOffset(_error, correct) && correct == start + length) {
                    offset = correct;
                    return Outcome::kDone;
                }
                if (!IsNeedRetry() || tries == kDropboxTransferTries) {
                    VFS_LOGE("Chunk upload failed and do not retry");
                    return Outcome::kFailed;
                }
                return Outcome::kRetry;
            },
            [](int n, int limit) { VFS_LOGE("Retry chunk upload: %d/%d", n, limit); },
            [&] { return GetRetrySleepTime(); }, [] {});
        if (!sent) {
            return false;
        }
    }
    return CommitChunkUpload(sessionId, serverPath, offset, hasher->Final());
}

bool Dropbox::StartChunkUploadSession(std::string& sessionId) {
    const std::string url = ContentURL("/2/files/upload_session/start");
    Json::Value arg(Json::objectValue);
    arg["close"] = false;
    if (!PrepareUpload(nullptr, url, arg, 0)) {
        return false;
    }
    Json::Value answer;
    if (!SendForAnswer(url, answer)) {
        return false;
    }
    const Json::Value* id = JsonMember::Find(answer, "session_id");
    if (!id || !id->isString()) {
        VFS_LOGE("No upload id in response");
        return false;
    }
    sessionId = id->asString();
    return true;
}

bool Dropbox::StartChunkUpload(XferData* xfer, const std::string& sessionId, unsigned long long* offset,
                               unsigned long long length) {
    if (!xfer || !xfer->userdata || !offset) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    XferCallbackData* cb = static_cast<XferCallbackData*>(xfer->userdata);
    cb->chunkLength = static_cast<uint32_t>(length);
    cb->chunkLeft = static_cast<uint32_t>(length);

    const std::string url = ContentURL("/2/files/upload_session/append_v2");
    Json::Value arg(Json::objectValue);
    arg["cursor"]["session_id"] = sessionId;
    arg["cursor"]["offset"] = static_cast<Json::UInt64>(*offset);
    arg["close"] = false;
    if (!PrepareUpload(xfer, url, arg, static_cast<long long>(length))) {
        return false;
    }
    if (SendOnce()) {
        *offset += length;
        return true;
    }
    LogRequestFailure(url);
    return false;
}

bool Dropbox::CommitChunkUpload(const std::string& sessionId, const std::string& path, unsigned long long offset) {
    return CommitChunkUpload(sessionId, path, offset, "");
}

bool Dropbox::CommitChunkUpload(const std::string& sessionId, const std::string& path, unsigned long long offset,
                                const std::string& contentHash) {
    const std::string url = ContentURL("/2/files/upload_session/finish");
    Json::Value arg(Json::objectValue);
    arg["cursor"]["session_id"] = sessionId;
    arg["cursor"]["offset"] = static_cast<Json::UInt64>(offset);
    arg["commit"]["path"] = path;
    // The finish closes the session and stores the file once: after a lost answer the
    // service may have stored it, and a resend would be refused. Such a failure looks the
    // file up before anything is sent again.
    bool ready = true;
    const bool finished = ProviderRequest::SendUnrepeated(
        *this, kDropboxRequestTries - 1,
        [&] {
            ready = PrepareUpload(nullptr, url, arg, 0);
            return ready && SendOnceUnrepeated();
        },
        [&] { return ready ? static_cast<int>(JsonMember::Int64(_error, "curl_code")) : 0; },
        [&] {
            const Json::Value failure = _error;
            Json::Value item;
            const bool there = GetFileInfo(path, Json::Value(Json::objectValue), item);
            const bool missing = !there && GetErrorCode() == VELMVFS::VFS_ERR_NOT_FOUND;
            SetError(failure);
            // Only the content hash of the bytes sent tells this upload from an older file
            // of the same size; without one nothing is proof.
            if (there && !IsDir(item) && item.isMember("size") && item["size"].isUInt64() &&
                item["size"].asUInt64() == offset && SameHash(Text(item, "content_hash"), contentHash)) {
                return ProviderRequest::Found::kThere;
            }
            // Nothing there, or another file (an older one): the finish was not carried out
            // and is sent again; a resend of one that was would be refused, never doubled.
            return missing || (there && !IsDir(item)) ? ProviderRequest::Found::kNotThere
                                                      : ProviderRequest::Found::kUnknown;
        },
        [&] { return ready && IsNeedRetry(); }, nullptr);
    if (finished || !ready) {
        return finished;
    }
    VFS_LOGE("Failed to process curl for path %s, err:%s", path.c_str(), LogSafeError(_error).c_str());
    return false;
}

bool Dropbox::DownloadProcess(XferData* xfer, const Json::Value& params) {
    const long long from = JsonMember::Int64Truncated(params, "from_bytes");
    const long long len = JsonMember::Int64Truncated(params, "len");
    const std::string path = JsonMember::Find(params, "server_path") ? Text(params, "server_path")
                                                                     : GetServerPathBySharePath(Text(params, "url"));
    if (!_apiHandler) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    XferCallbackData* cb = xfer ? static_cast<XferCallbackData*>(xfer->userdata) : nullptr;
    const std::string url = ContentURL("/2/files/download");
    Json::Value arg(Json::objectValue);
    arg["path"] = path;

    // An error status ends the request before any of its body reaches the sink. Later
    // requests of this object read refusal bodies again.
    _apiHandler->SetReturnOnError(true);
    FailOnErrorScope restore{_apiHandler};

    bool whole = false;
    const bool sent = ProviderRequest::Retry(
        *this, kDropboxTransferTries,
        [&] {
            using ProviderRequest::Outcome;
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return Outcome::kFailed;
            }
            if (!PrepareContentRequest(url, &arg, false)) {
                return Outcome::kFailed;
            }
            if (!InitXferData(xfer)) {
                SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
                return Outcome::kFailed;
            }
            // len bytes from `from`; len 0: the rest of the file from `from`.
            if (from > 0 || len > 0) {
                _apiHandler->SetRange(HttpRange::DownloadRange(static_cast<unsigned long long>(from),
                                                               static_cast<unsigned long long>(len)));
            }
            if (cb) {
                cb->noData = true;
            }
            if (SendOnce()) {
                whole = CheckDownloadLength(from, len);
                return Outcome::kDone;
            }
            if (!IsNeedRetry() || (cb && !cb->noData)) {
                LogRequestFailure(path);
                return Outcome::kFailed;
            }
            return Outcome::kRetry;
        },
        [](int n, int tries) { VFS_LOGE("Retry Download: %d/%d", n, tries); }, [&] { return GetRetrySleepTime(); },
        [&] { LogRequestFailure(path); });
    return sent && whole;
}

bool Dropbox::CheckDownloadLength(long long from, long long len) {
    // What the answer promised: the range it names, or the whole file that the metadata in
    // "Dropbox-API-Result" sizes. A body that ends before it (a connection closed early
    // without an error) is a failure, and so is a whole file sent for a range.
    CURL* curl = _apiHandler->GetCurlHandler();
    long status = 0;
    curl_off_t got = 0;
    if (!curl || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &got) != CURLE_OK) {
        return true;
    }
    long long expected = -1;
    std::string text;
    if (status == 206 && _apiHandler->GetHeaderValue("Content-Range", text)) {
        unsigned long long first = 0, last = 0;
        if (HttpRange::ParseContentRange(text, first, last) && first == static_cast<unsigned long long>(from)) {
            expected = static_cast<long long>(last - first + 1);
        } else {
            expected = -2;
        }
    } else if (status == 200) {
        if (from > 0) {
            expected = -2;
        } else if (_apiHandler->GetHeaderValue("Dropbox-API-Result", text)) {
            Json::Value meta;
            if (VJson::fromString(meta, text) && meta.isObject() && meta["size"].isUInt64()) {
                expected = static_cast<long long>(meta["size"].asUInt64());
                if (len > 0 && expected > len) {
                    expected = -2;
                }
            }
        }
    }
    if (expected == -1 || expected == static_cast<long long>(got)) {
        return true;
    }
    Json::Value record = _apiHandler->GetError();
    record["code"] = VELMVFS::VFS_ERR_RECEIVE_FAILED;
    record["msg"] = expected == -2 ? "the answer is not the range asked for" : "the answer ended early";
    SetError(record);
    VFS_LOGE("Failed to download: %s (%lld of %lld bytes)", record["msg"].asCString(), static_cast<long long>(got),
             expected);
    return false;
}

}  // namespace VELMCloud
