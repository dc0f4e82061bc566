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

#include <new>

#include "cloud/json_member.h"
#include "velm/json.h"
#include "velm/platform.h"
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

// The member of an object, or null when v is not an object or lacks it.
const Json::Value* Member(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key)) {
        return nullptr;
    }
    return &v[key];
}

using JsonMember::Text;

bool TrueMember(const Json::Value& v, const char* key) {
    const Json::Value* m = Member(v, key);
    return m && m->isBool() && m->asBool();
}

long long Int64Member(const Json::Value& v, const char* key) {
    const Json::Value* m = Member(v, key);
    if (!m) {
        return 0;
    }
    if (m->isInt64()) {
        return m->asInt64();
    }
    if (m->isUInt64()) {
        return static_cast<long long>(m->asUInt64());
    }
    if (m->isDouble()) {
        return static_cast<long long>(m->asDouble());
    }
    return 0;
}

// Read as an unsigned count; *negative tells that the caller gave a negative number.
unsigned long long UInt64Member(const Json::Value& v, const char* key, bool* negative) {
    *negative = false;
    const Json::Value* m = Member(v, key);
    if (!m) {
        return 0;
    }
    if (m->isUInt64()) {
        return m->asUInt64();
    }
    if (m->isInt64()) {
        *negative = true;
        return 0;
    }
    if (m->isDouble() && m->asDouble() >= 0) {
        return static_cast<unsigned long long>(m->asDouble());
    }
    if (m->isDouble()) {
        *negative = true;
    }
    return 0;
}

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

// The JSON text of a header argument with every byte outside printable ASCII written as a
// \u escape: header values must be ASCII, and the service reads the escapes back. Such bytes
// only occur inside JSON strings, so the text stays valid JSON.
std::string HeaderArg(const Json::Value& arg) {
    const std::string text = VJson::toString(arg);
    std::string out;
    out.reserve(text.size());
    char buf[16];
    auto emit = [&](unsigned cp) {
        snprintf(buf, sizeof(buf), "\\u%04x", cp);
        out += buf;
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == 0x7F) {
            emit(c);
            ++i;
            continue;
        }
        int extra = 0;
        unsigned cp = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            emit(0xFFFD);
            ++i;
            continue;
        }
        bool valid = true;
        for (int k = 1; valid && k <= extra; ++k) {
            if (i + k >= text.size()) {
                valid = false;
                break;
            }
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!valid || cp > 0x10FFFF) {
            emit(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            emit(0xD800 + (cp >> 10));
            emit(0xDC00 + (cp & 0x3FF));
        } else {
            emit(cp);
        }
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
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
    Init();
}

Dropbox::Dropbox(unsigned int uid, const Json::Value& profile) : PublicCloud(uid, profile) {
    Init();
}

Dropbox::~Dropbox() = default;

void Dropbox::Init() {
    if (!_apiHandler) {
        return;
    }
    SetAPIErrorHandler(_apiHandler);
    _apiHandler->SetReturnOnError(false);
}

void Dropbox::SetAPIErrorHandler(APIHandler* handler) {
    if (!handler) {
        return;
    }
    handler->SetErrorHandler(new (std::nothrow) DropboxErrorHandler());
}

bool Dropbox::SetRefreshTokenParam(APIHandler* handler) {
    return false;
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
        VFS_SET_VELMERR(0xA400);
        SetError(VELMVFS::VFS_ERR_FILE_TOO_LARGE, "");
        return false;
    }
    return true;
}

bool Dropbox::IsDir(const Json::Value& item) {
    if (Text(item, ".tag") == "folder") {
        return true;
    }
    return TrueMember(item, "is_dir");
}

std::string Dropbox::GetFileID(const Json::Value& item) {
    return Text(item, "path");
}

// ---------------------------------------------------------------------------------------------
// Request pattern

bool Dropbox::PrepareJSONRequest(const std::string& url, const Json::Value* body, const Json::Value* query) {
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    headers["Content-Type"] = "application/json";
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (body && !_apiHandler->AddPostRawParam(*body)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (query && !_apiHandler->AddGetParam(*query)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    return true;
}

bool Dropbox::SendRequest() {
    if (_apiHandler->Process(6)) {
        return true;
    }
    SetError(_apiHandler->GetError());
    return false;
}

void Dropbox::LogRequestFailure(const std::string& what) {
    VFS_LOGE("Failed to process curl %s, err:%s", what.c_str(), VJson::toString(_error).c_str());
}

bool Dropbox::SendForAnswer(const std::string& url, Json::Value& answer) {
    if (!SendRequest()) {
        LogRequestFailure(url);
        return false;
    }
    const std::string text = _apiHandler->GetResponse();
    if (!VJson::fromString(answer, text)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        VFS_LOGE("Failed to parse response to json format, %s", text.c_str());
        return false;
    }
    return true;
}

bool Dropbox::SendAndParse(const std::string& url, Json::Value& out) {
    for (size_t pass = 0; pass < 6; ++pass) {
        if (!SendRequest()) {
            LogRequestFailure(url);
            return false;
        }
        const std::string text = _apiHandler->GetResponse();
        if (VJson::fromString(out, text)) {
            return true;
        }
        VFS_LOGE("Failed to parse response to json format, %s, retry: %zd", text.c_str(), pass);
        VELMVFS::Utils::SleepFor(1.0);
    }
    VFS_LOGE("Reach max retry times");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Account, metadata, listing

bool Dropbox::GetAccountInfo(const Json::Value& params, Json::Value& account) {
    const std::string url = APIURL("/2/users/get_current_account");
    if (!PrepareJSONRequest(url, nullptr, nullptr)) {
        return false;
    }
    return SendAndParse(url, account);
}

bool Dropbox::GetFileInfo(const std::string& path, const Json::Value& params, Json::Value& out) {
    std::string url = APIURL("/2/files/get_metadata");
    if (!path.empty()) {
        url += "/" + path;
    }
    Json::Value query(Json::objectValue);
    if (params.isObject()) {
        query = params;
    }
    query["list"] = false;
    query["include_deleted"] = false;
    if (!PrepareJSONRequest(url, nullptr, &query)) {
        return false;
    }
    if (!SendAndParse(url, out)) {
        return false;
    }
    if (TrueMember(out, "is_deleted")) {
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
    if (!PrepareJSONRequest(url, &body, nullptr)) {
        return false;
    }
    Json::Value answer;
    if (!SendAndParse(url, answer)) {
        return false;
    }
    const Json::Value* entries = Member(answer, "entries");
    items = (entries && entries->isArray()) ? *entries : Json::Value(Json::arrayValue);
    if (TrueMember(answer, "has_more")) {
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
        if (!PrepareJSONRequest(url, &body, nullptr)) {
            return false;
        }
        Json::Value answer;
        if (!SendAndParse(url, answer)) {
            return false;
        }
        const Json::Value* entries = Member(answer, "entries");
        if (entries && entries->isArray()) {
            for (const Json::Value& entry : *entries) {
                result.append(entry);
            }
        }
        if (!TrueMember(answer, "has_more")) {
            return true;
        }
        cursor = Text(answer, "cursor");
    }
}

// ---------------------------------------------------------------------------------------------
// File operations

bool Dropbox::CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params) {
    const std::string url = APIURL("/2/files/create_folder_v2");
    Json::Value body(Json::objectValue);
    body["path"] = (parent == "/") ? "/" + name : parent + "/" + name;
    if (!PrepareJSONRequest(url, &body, nullptr)) {
        return false;
    }
    if (!SendRequest()) {
        LogRequestFailure(url);
        return false;
    }
    return true;
}

bool Dropbox::Delete(const std::string& path) {
    const std::string url = APIURL("/2/files/delete_v2");
    Json::Value body(Json::objectValue);
    body["path"] = path;
    if (!PrepareJSONRequest(url, &body, nullptr)) {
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
    if (!PrepareJSONRequest(url, &body, nullptr)) {
        return false;
    }
    if (SendRequest()) {
        return true;
    }
    if (overwrite && GetErrorCode() == VELMVFS::VFS_ERR_EXISTS && action != "rename") {
        Json::Value item;
        if (!GetFileInfo(destination, Json::Value(Json::objectValue), item)) {
            return false;
        }
        if (IsDir(item)) {
            SetError(VELMVFS::VFS_ERR_IS_DIRECTORY, "");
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
    if (!PrepareJSONRequest(url, &body, nullptr)) {
        return false;
    }
    Json::Value answer;
    if (!SendForAnswer(url, answer)) {
        return false;
    }
    const Json::Value* ref = Member(answer, "copy_ref");
    if (!ref) {
        ref = Member(answer, "copy_reference");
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
        VFS_LOGE("Faile to get copy_ref from %s, err: %s", source.c_str(), VJson::toString(from->GetError()).c_str());
        return false;
    }
    return MVCP(source, destination, "copy_ref", reference, true);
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
    const unsigned long long total = UInt64Member(params, "total_bytes", &negative);
    // A negative size is one the caller does not have: one request, read to the end.
    if (!negative && total > kDropboxChunkSize) {
        return ChunkedUpload(xfer, params);
    }
    return DirectUpload(xfer, params);
}

bool Dropbox::RewindUpload(XferData* xfer, unsigned long long fileOffset) {
    // The transfer engine's seek function knows where the body (or the current chunk)
    // started in the file and keeps its counters right; without one the file is positioned
    // directly.
    if (xfer->seek) {
        const int rc = xfer->seek(xfer->userdata, 0, SEEK_SET);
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

bool Dropbox::DirectUpload(XferData* xfer, const Json::Value& params) {
    const std::string serverPath = Text(params, "server_path");
    if (serverPath.empty() || !xfer || !xfer->userdata) {
        SetError(VELMVFS::VFS_ERR_NOT_FOUND, "");
        return false;
    }
    XferCallbackData* cb = static_cast<XferCallbackData*>(xfer->userdata);
    const std::string url = ContentURL("/2/files/upload");
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value arg(Json::objectValue);
    arg["path"] = serverPath;
    arg["mode"] = "add";
    arg["autorename"] = true;
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    headers["Content-Type"] = "application/octet-stream";
    headers["Expect"] = "";
    headers["Dropbox-API-Arg"] = HeaderArg(arg);
    if (!_apiHandler->AddHeader(headers) || !InitXferData(xfer) || !_apiHandler->SetUploadOpt(false)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    _apiHandler->SetReqMethod("POST");

    size_t n = 0;
    for (;;) {
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        if (_apiHandler->Process(0)) {
            return true;
        }
        SetError(_apiHandler->GetError());
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        if (cb->fd == -1 || !IsNeedRetry()) {
            VFS_LOGE("Directly upload failed and do not retry");
            return false;
        }
        if (!RewindUpload(xfer, 0)) {
            VFS_LOGE("Failed to seek file to back to zero position, %m");
            return false;
        }
        ++n;
        VFS_LOGE("Retry directly upload: %zd/%d", n, kDropboxTransferTries);
        VELMVFS::Utils::SleepFor(static_cast<double>(GetRetrySleepTime()));
        if (n == static_cast<size_t>(kDropboxTransferTries)) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Retry times reach max times, %s, err: %s", url.c_str(), VJson::toString(_error).c_str());
            return false;
        }
    }
}

bool Dropbox::ChunkedUpload(XferData* xfer, const Json::Value& params) {
    const std::string serverPath = Text(params, "server_path");
    if (serverPath.empty() || !xfer || !xfer->userdata) {
        return false;
    }
    XferCallbackData* cb = static_cast<XferCallbackData*>(xfer->userdata);
    bool negative = false;
    const unsigned long long total = UInt64Member(params, "total_bytes", &negative);

    std::string sessionId;
    if (!StartChunkUploadSession(sessionId)) {
        return false;
    }
    cb->limited = true;
    unsigned long long offset = 0;
    unsigned long long remaining = total;
    do {
        const unsigned long long length = remaining < kDropboxChunkSize ? remaining : kDropboxChunkSize;
        int tries = 0;
        for (;;) {
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return false;
            }
            if (StartChunkUpload(xfer, sessionId, &offset, length)) {
                remaining -= length;
                break;
            }
            if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
                return false;
            }
            if (cb->fd == -1 || !IsNeedRetry()) {
                SetError(_apiHandler->GetError());
                VFS_LOGE("Chunk upload failed and do not retry");
                return false;
            }
            if (!RewindUpload(xfer, offset)) {
                SetError(_apiHandler->GetError());
                VFS_LOGE("Failed to seek file to back to last position, %m");
                return false;
            }
            ++tries;
            VFS_LOGE("Retry chunk upload: %d/%d", tries, kDropboxTransferTries);
            VELMVFS::Utils::SleepFor(static_cast<double>(GetRetrySleepTime()));
            if (tries == kDropboxTransferTries) {
                SetError(_apiHandler->GetError());
                VFS_LOGE("Retry times reach max times, %s, err: %s", serverPath.c_str(),
                         VJson::toString(_error).c_str());
                return false;
            }
        }
    } while (remaining > 0);
    return CommitChunkUpload(sessionId, serverPath, total);
}

bool Dropbox::StartChunkUploadSession(std::string& sessionId) {
    const std::string url = ContentURL("/2/files/upload_session/start");
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    headers["Content-Type"] = "application/octet-stream";
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    _apiHandler->SetReqMethod("POST");
    Json::Value answer;
    if (!SendForAnswer(url, answer)) {
        return false;
    }
    const Json::Value* id = Member(answer, "session_id");
    if (!id || !id->isString()) {
        VFS_LOGE("No upload id in response, %s", VJson::toString(answer).c_str());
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
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value arg(Json::objectValue);
    arg["cursor"]["session_id"] = sessionId;
    arg["cursor"]["offset"] = static_cast<Json::UInt64>(*offset);
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    headers["Content-Type"] = "application/octet-stream";
    headers["Dropbox-API-Arg"] = HeaderArg(arg);
    if (!_apiHandler->AddHeader(headers) || !InitXferData(xfer) || !_apiHandler->SetUploadOpt(false)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    _apiHandler->SetReqMethod("POST");
    if (_apiHandler->Process(0)) {
        *offset += length;
        return true;
    }
    SetError(_apiHandler->GetError());
    LogRequestFailure(url);
    return false;
}

bool Dropbox::CommitChunkUpload(const std::string& sessionId, const std::string& path, unsigned long long offset) {
    const std::string url = ContentURL("/2/files/upload_session/finish");
    if (!_apiHandler || !_apiHandler->Init()) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    Json::Value arg(Json::objectValue);
    arg["cursor"]["session_id"] = sessionId;
    arg["cursor"]["offset"] = static_cast<Json::UInt64>(offset);
    arg["commit"]["path"] = path;
    Json::Value headers(Json::objectValue);
    headers["Authorization"] = "Bearer " + _tokens.accessToken;
    headers["Content-Type"] = "application/octet-stream";
    headers["Dropbox-API-Arg"] = HeaderArg(arg);
    if (!_apiHandler->AddHeader(headers)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    _apiHandler->SetURL(url, true);
    _apiHandler->SetReqMethod("POST");
    if (SendRequest()) {
        return true;
    }
    VFS_LOGE("Failed to process curl for path %s, err:%s", path.c_str(), VJson::toString(_error).c_str());
    return false;
}

bool Dropbox::DownloadProcess(XferData* xfer, const Json::Value& params) {
    const long long from = Int64Member(params, "from_bytes");
    const long long len = Int64Member(params, "len");
    const std::string path =
        Member(params, "server_path") ? Text(params, "server_path") : GetServerPathBySharePath(Text(params, "url"));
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

    for (int k = 1; k <= kDropboxTransferTries; ++k) {
        if (!_apiHandler->Init() || !InitXferData(xfer)) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
        Json::Value headers(Json::objectValue);
        headers["Authorization"] = "Bearer " + _tokens.accessToken;
        headers["Expect"] = "";
        headers["Dropbox-API-Arg"] = HeaderArg(arg);
        if (!_apiHandler->AddHeader(headers)) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
        if (len > 0 && from >= 0) {
            char range[1024];
            snprintf(range, sizeof(range), "%llu-%llu", static_cast<unsigned long long>(from),
                     static_cast<unsigned long long>(from + len - 1));
            _apiHandler->SetRange(range);
        }
        _apiHandler->SetURL(url, true);
        _apiHandler->SetReqMethod("POST");
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        if (cb) {
            cb->noData = true;
        }
        if (_apiHandler->Process(0)) {
            return true;
        }
        SetError(_apiHandler->GetError());
        if (!IsNeedRetry() || (cb && !cb->noData)) {
            LogRequestFailure(path);
            return false;
        }
        VFS_LOGE("Retry Download: %d/%d", k, kDropboxTransferTries);
        VELMVFS::Utils::SleepFor(static_cast<double>(GetRetrySleepTime()));
    }
    SetError(_apiHandler->GetError());
    LogRequestFailure(path);
    return false;
}

}  // namespace VELMCloud
