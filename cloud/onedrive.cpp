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

#include "velm/json.h"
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

constexpr size_t kSecretAreaSize = 1024;
constexpr off_t kMaxSettingsSize = 65536;

// A member of an outside JSON object as text; fallback when absent or not text.
std::string Text(const Json::Value& v, const char* key, const std::string& fallback = "")
{
    if (!v.isObject() || !v.isMember(key) || !v[key].isString()) {
        return fallback;
    }
    return v[key].asString();
}

long long Int64(const Json::Value& v, const char* key, long long fallback = 0)
{
    if (!v.isObject() || !v.isMember(key)) {
        return fallback;
    }
    const Json::Value& m = v[key];
    if (m.isInt64()) {
        return m.asInt64();
    }
    if (m.isUInt64()) {
        return static_cast<long long>(m.asUInt64());
    }
    return fallback;
}

unsigned long long UInt64(const Json::Value& v, const char* key)
{
    return static_cast<unsigned long long>(Int64(v, key, 0));
}

bool PrefixCaseEqual(const std::string& text, const char* word)
{
    const size_t n = strlen(word);
    return text.size() >= n && strncasecmp(text.c_str(), word, n) == 0;
}

// The text before the last "/" of path; false when there is none.
bool FolderOf(const std::string& path, std::string& folder)
{
    const size_t at = path.rfind('/');
    if (at == std::string::npos) {
        return false;
    }
    folder = path.substr(0, at);
    return true;
}

XferCallbackData* RecordOf(XferData* xfer)
{
    return xfer ? static_cast<XferCallbackData*>(xfer->userdata) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Client secret

// 32 lower-case hexadecimal characters of the MD5 of text, NUL-terminated in out (33 bytes).
int GetMD5HexString(const char* text, char* out)
{
    if (!text) {
        VFS_LOGE("Bad paramter: szIn is NULL");
        return -1;
    }
    memset(out, 0, 32);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        VFS_LOGE("Failed to MD5_Init");
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    if (EVP_DigestUpdate(ctx, text, strlen(text)) != 1) {
        VFS_LOGE("Failed to MD5_Update");
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    if (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != 16) {
        VFS_LOGE("Failed to MD5_Final");
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    EVP_MD_CTX_free(ctx);
    for (unsigned int i = 0; i < 16; ++i) {
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    }
    out[32] = '\0';
    return 0;
}

uint32_t BigEndian32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// A 16-byte key or IV: the decimal seed hashed rounds times, the final hex text as bytes.
bool DeriveBlock(uint32_t seed, unsigned int rounds, unsigned char block[16])
{
    char text[33];
    snprintf(text, sizeof(text), "%u", seed);
    for (unsigned int r = 0; r < rounds; ++r) {
        char next[33];
        if (GetMD5HexString(text, next) != 0) {
            return false;
        }
        memcpy(text, next, sizeof(text));
    }
    for (int i = 0; i < 16; ++i) {
        unsigned int byte = 0;
        if (sscanf(text + 2 * i, "%2x", &byte) != 1) {
            return false;
        }
        block[i] = static_cast<unsigned char>(byte);
    }
    OPENSSL_cleanse(text, sizeof(text));
    return true;
}

// Deciphers an enciphered client secret (base64 of: rounds, key seed, IV seed, length, then
// AES-128-CBC ciphertext of the secret and one spare byte) into out (NUL-terminated).
bool DecipherSecret(const char* in, char* out, int size)
{
    memset(out, 0, static_cast<size_t>(size));
    unsigned char raw[kSecretAreaSize];
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(in, static_cast<int>(strlen(in)));
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return false;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    int got = 0;
    while (got < static_cast<int>(sizeof(raw))) {
        const int n = BIO_read(b64, raw + got, static_cast<int>(sizeof(raw)) - got);
        if (n <= 0) {
            break;
        }
        got += n;
    }
    BIO_free_all(b64);
    if (got < 16) {
        VFS_LOGE("Failed to decrypt init");
        return false;
    }
    const uint32_t rounds = BigEndian32(raw);
    const unsigned int keyRounds = (rounds & 0xF) + 1;
    const unsigned int ivRounds = ((rounds >> 4) & 0xF) + 1;
    const uint32_t length = BigEndian32(raw + 12);
    // A length beyond the decoded bytes is refused rather than read past their end.
    if (length == 0 || length > static_cast<uint32_t>(got - 16)) {
        VFS_LOGE("Failed to decrypt init");
        return false;
    }
    unsigned char key[16];
    unsigned char iv[16];
    if (!DeriveBlock(BigEndian32(raw + 4), keyRounds, key) || !DeriveBlock(BigEndian32(raw + 8), ivRounds, iv)) {
        return false;
    }
    std::vector<unsigned char> plain(length + 32);
    int n = 0;
    int last = 0;
    bool ok = false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1) {
        VFS_LOGE("Failed to decrypt init");
    } else if (EVP_DecryptUpdate(ctx, plain.data(), &n, raw + 16, static_cast<int>(length)) != 1) {
        VFS_LOGE("Failed to decrypt update");
    } else if (EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) != 1) {
        VFS_LOGE("Failed to decrypt final");
    } else {
        ok = true;
    }
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    OPENSSL_cleanse(raw, sizeof(raw));
    const int total = n + last;
    if (ok && total >= size) {
        VFS_LOGE("output len [%d] >= given len [%d]", total, size);
        ok = false;
    }
    if (ok && total < 1) {
        ok = false;
    }
    if (ok) {
        memcpy(out, plain.data(), static_cast<size_t>(total));
        out[total - 1] = '\0';
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

// The settings file's text: a regular file owned by root that nobody else may write.
bool ReadTrustedSettings(const char* path, std::string& text)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        VFS_LOGE("Failed to open %s, %m", path);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
              st.st_size <= kMaxSettingsSize;
    if (!ok) {
        VFS_LOGE("Refused settings file %s: not a root-owned regular file", path);
    } else {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0 && static_cast<off_t>(text.size()) <= kMaxSettingsSize) {
            text.append(buf, static_cast<size_t>(n));
        }
        ok = n == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

bool GetOneDriveClientCredentials(std::string& id, std::string& secret)
{
    const char* path = VELMVFS::Paths::kCloudClientsConf;
    std::string text;
    if (!ReadTrustedSettings(path, text)) {
        return false;
    }
    Json::Value settings;
    if (!VJson::fromString(settings, text) || !settings.isObject()) {
        VFS_LOGE("Failed to decode %s", path);
        return false;
    }
    const Json::Value& app = settings["onedrive"];
    const std::string clientId = Text(app, "client_id");
    const std::string enciphered = Text(app, "client_secret");
    if (clientId.empty() || enciphered.empty()) {
        VFS_LOGE("Failed to find the secret by %s", "onedrive");
        return false;
    }
    std::vector<char> copy(kSecretAreaSize, 0);
    strncpy(copy.data(), enciphered.c_str(), kSecretAreaSize - 1);
    std::vector<char> plain(kSecretAreaSize, 0);
    const bool ok = DecipherSecret(copy.data(), plain.data(), static_cast<int>(plain.size()));
    if (!ok) {
        VFS_LOGE("Failed to decrypt secret key");
    } else {
        id = clientId;
        secret.assign(plain.data());
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Class

OneDrive::OneDrive() : PublicCloud()
{
    Init();
}

OneDrive::OneDrive(unsigned int uid, const Json::Value& profile) : PublicCloud(uid, profile)
{
    Init();
}

OneDrive::~OneDrive() = default;

void OneDrive::Init()
{
    SetAPIErrorHandler(_apiHandler);
    if (_apiHandler) {
        _apiHandler->SetReturnOnError(false);
    }
}

void OneDrive::SetAPIErrorHandler(APIHandler* handler)
{
    if (!handler) {
        return;
    }
    handler->SetErrorHandler(new (std::nothrow) OneDriveErrorHandler());
}

bool OneDrive::CanFileUpload(unsigned long long size)
{
    if (size <= kMaxUploadSize || size == ~0ULL) {
        return true;
    }
    VFS_SET_VELMERR(kFileTooLargeNumber);
    SetError(VELMVFS::VFS_ERR_FILE_TOO_LARGE, "");
    return false;
}

bool OneDrive::IsDir(const Json::Value& item)
{
    if (!item.isObject()) {
        return false;
    }
    if (item.isMember("folder")) {
        return true;
    }
    const std::string type = Text(item, "type");
    return type == "folder" || type == "album";
}

std::string OneDrive::GetFileID(const Json::Value& item)
{
    return Text(item, "id");
}

bool OneDrive::SetModifiedDate(const std::string& id, const std::string& date)
{
    return true;
}

bool OneDrive::SetRefreshTokenParam(APIHandler* handler)
{
    if (!handler) {
        return false;
    }
    std::string id;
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

bool OneDrive::Prepare()
{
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
                       const Json::Value* body, bool withLength, Json::Value* out)
{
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
        VFS_LOGE("Failed to process curl %s, err:%s", url.c_str(), VJson::toString(GetError()).c_str());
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

bool OneDrive::GetAccountInfo(const Json::Value& params, Json::Value& out)
{
    const bool withQuery = !params.isNull() && !params.empty();
    return Request("", std::string(kApiRoot) + "/me", true, withQuery ? &params : nullptr, nullptr, false, &out);
}

bool OneDrive::UpdateAccountInfo()
{
    return PublicCloud::UpdateAccountInfo();
}

bool OneDrive::GetFileInfo(const std::string& id, const Json::Value& params, Json::Value& out)
{
    const std::string url = std::string(kApiRoot) + (id.empty() ? "/me/drive/root" : "/items/" + id);
    return Request("", url, true, nullptr, nullptr, false, &out);
}

bool OneDrive::ListFolder(const std::string& id, const Json::Value& params, const std::string& next,
                          Json::Value& out)
{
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

bool OneDrive::ListFolder(const std::string& id, const Json::Value& params, Json::Value& out)
{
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

bool OneDrive::CreateFolder(const std::string& parent, const std::string& name, const Json::Value& params)
{
    const std::string url = std::string(kApiRoot) + ((parent.empty() || parent == "root")
                                                         ? "/me/drive/root/children"
                                                         : "/me/drive/items/" + parent + "/children");
    Json::Value body(Json::objectValue);
    body["name"] = name;
    body["folder"] = Json::Value(Json::objectValue);
    return Request("", url, true, nullptr, &body, true, nullptr);
}

bool OneDrive::Delete(const std::string& id)
{
    return Request("DELETE", std::string(kApiRoot) + "/me/drive/items/" + id, true, nullptr, nullptr, false,
                   nullptr);
}

bool OneDrive::Rename(const std::string& id, const std::string& newName)
{
    Json::Value body(Json::objectValue);
    body["name"] = newName;
    return Request("PATCH", std::string(kApiRoot) + "/me/drive/items/" + id, true, nullptr, &body, true, nullptr);
}

bool OneDrive::Move(const std::string& sourceParent, const std::string& id, const std::string& targetParent)
{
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

std::string OneDrive::GetRootFileID()
{
    Json::Value root;
    if (!GetFileInfo("", Json::Value(Json::nullValue), root)) {
        return "";
    }
    return Text(root, "id");
}

std::string OneDrive::GetFileIDByPathFromFuse(const std::string& path)
{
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

std::string OneDrive::GetFileIDByPath(const std::string& path)
{
    if (path.empty() || path == "/") {
        return GetRootFileID();
    }
    return GetFileIDByPathFromFuse(path);
}

bool OneDrive::SearchFile(const std::string& text, Json::Value& out)
{
    Json::Value query(Json::objectValue);
    query["q"] = text;
    Json::Value answer;
    if (!Request("", std::string(kApiRoot) + "/me/drive/root/search(q='" + text + "')", true, &query, nullptr,
                 false, &answer)) {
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

bool OneDrive::GetFileIDByNameFromServer(const std::string& parentID, const std::string& name,
                                         const std::string& extra, bool search, std::vector<std::string>& ids)
{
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
                                                  const std::string& extra, const std::string& name,
                                                  std::string& id)
{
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

bool OneDrive::GetFileIDByPathFromServer(const std::string& parent, const std::string& path,
                                         const std::string& extra, const std::string& name, std::string& id)
{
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

bool OneDrive::GetFileInfoByPathFromServer(const std::string& path, const std::string& extra,
                                           const Json::Value& params, const std::string& name, Json::Value& out)
{
    std::string id;
    if (!GetFileIDByPathFromServer("", path, extra, name, id)) {
        VFS_LOGE("Failed to get file id from onedrive-server, %s", path.c_str());
        return false;
    }
    return GetFileInfo(id, params, out);
}

bool OneDrive::Move(const std::string& source, const std::string& target)
{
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

bool OneDrive::DoCopy(const std::string& source, const std::string& target, bool overwrite)
{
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
    body["parentReference"]["path"] = targetFolder.empty() ? std::string("/drive/root/")
                                                           : "/drive/root:/" + targetFolder;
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
    VFS_LOGE("Failed to process curl %s, err:%s", url.c_str(), VJson::toString(GetError()).c_str());
    return false;
}

bool OneDrive::Copy(const std::string& source, const std::string& target)
{
    return DoCopy(source, target, true);
}

// ---------------------------------------------------------------------------------------------
// Transfers

bool OneDrive::GetMetaDataByURI(const std::string& uri, Json::Value& params, const std::string& action)
{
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

bool OneDrive::UploadProcess(XferData* xfer, const Json::Value& params)
{
    const std::string method = Text(params, "upload_method");
    if (method == "direct") {
        return DirectUpload(xfer, params);
    }
    if (method == "chunked") {
        return ChunkedUpload(xfer, params);
    }
    return false;
}

bool OneDrive::DirectUpload(XferData* xfer, const Json::Value& params)
{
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
        const bool rewound = xfer->seek ? xfer->seek(rec, 0, SEEK_SET) == CURL_SEEKFUNC_OK
                                        : lseek64(rec->fd, 0, SEEK_SET) >= 0;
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

bool OneDrive::ChunkedUpload(XferData* xfer, const Json::Value& params)
{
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
            if (rec->fd == -1 || (!IsNeedRetry() && code != VELMVFS::VFS_ERR_BAD_RANGE &&
                                  code != VELMVFS::VFS_ERR_ACCESS_REFUSED)) {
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

bool OneDrive::StartUploadSession(const std::string& url, std::string& uploadUrl)
{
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
        VFS_LOGE("Failed to process curl %s, err:%s", url.c_str(), VJson::toString(GetError()).c_str());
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
                           long long len, long long total)
{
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
        VFS_LOGE("Failed to process curl %s (upload session), err:%s", url.c_str(),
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

bool OneDrive::CloseUploadSession(const std::string& url, const std::string& sessionId)
{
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

bool OneDrive::DownloadProcess(XferData* xfer, const Json::Value& params)
{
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
        char range[64];
        snprintf(range, sizeof(range), "%llu-%llu", static_cast<unsigned long long>(from),
                 static_cast<unsigned long long>(from + len));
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
            VFS_LOGE("Failed to process curl %s, err:%s", url.c_str(), VJson::toString(GetError()).c_str());
            return false;
        }
        ++n;
        VFS_LOGE("Retry Download: %d/%d", n, kTransferTries);
        VELMVFS::Utils::SleepFor(GetRetrySleepTime());
        if (n == kTransferTries) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Failed to process curl %s, err:%s", url.c_str(), VJson::toString(GetError()).c_str());
            return false;
        }
    }
}

bool OneDrive::GetFileSize(const std::string& uri, long long* size)
{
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
            VFS_LOGE("Failed to process curl %s, err:%s", url.c_str(), VJson::toString(GetError()).c_str());
            return false;
        }
        ++n;
        VFS_LOGE("Retry get file info: %zd/%d", n, kTransferTries);
        VELMVFS::Utils::SleepFor(GetRetrySleepTime());
        if (n == kTransferTries) {
            SetError(_apiHandler->GetError());
            VFS_LOGE("Failed to process curl %s, err:%s", url.c_str(), VJson::toString(GetError()).c_str());
            return false;
        }
    }
    Json::Value answer;
    if (!VJson::fromString(answer, _apiHandler->GetResponse()) || !answer.isObject() ||
        !answer.isMember("size")) {
        VFS_LOGE("GET response dosen't have size field");
        return false;
    }
    if (size) {
        *size = Int64(answer, "size");
    }
    return true;
}

}  // namespace VELMCloud
