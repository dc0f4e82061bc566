// The cloud client base: error record and GIO mapping, path mapping, name tables, the
// process-wide libcurl set-up, and the OAuth 2 layer (token validity, refresh under the
// user's mount lock, write-back to the profile stores, resend after an access refusal).
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <gio/gio.h>
#include <openssl/crypto.h>

#include "cloud/provider_request.h"
#include "velmvfs/velmvfs_netdrive.h"
#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_lock.h"
#include "velmvfs/velmvfs_server.h"
#include "velm/json.h"
#include "velm/platform.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "vfs/sleep.h"

#include "velmvfs/velmvfs_path_config.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "velmvfs/velmvfs_server_util.h"
#include "vfs/fuse_path.h"

namespace VELMCloud {

bool Cloud::_gblInitCurlGlobal = false;
CURLSH* Cloud::_gShare_handle = nullptr;
pthread_mutex_t* Cloud::_glockarray = nullptr;

namespace {

// One mutex per kind of data the share handle guards (libcurl also locks the share itself).
// They are never destroyed: a handle that still uses the share after a clean-up keeps working.
pthread_mutex_t gShareLocks[CURL_LOCK_DATA_LAST];
std::once_flag gShareLocksOnce;
int gLockArraySize = 0;

// Token refresh and its write-back, one at a time in this process: the mount lock only
// counts holds per process, so it does not keep two threads of one process apart.
std::mutex gRefreshMutex;

void InitShareLocks() {
    // NOLINTNEXTLINE(cert-fio38-c): each mutex is initialised in place, never copied
    for (auto& m : gShareLocks) {
        pthread_mutex_init(&m, nullptr);
    }
}

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
        pthread_mutex_lock(&gShareLocks[data]);
    }
}

void ShareUnlock(CURL*, curl_lock_data data, void*) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
        pthread_mutex_unlock(&gShareLocks[data]);
    }
}

// The longest lifetime a token answer may give (ten years); anything longer, or negative, is
// clamped so the expiry arithmetic never overflows.
constexpr long long kMaxExpiresIn = 10LL * 365 * 24 * 3600;

// The token answer's "expires_in" in seconds, clamped to 0..kMaxExpiresIn (0 when missing).
long long ExpiresInOf(const Json::Value& v) {
    long double seconds = 0;
    if (v.isInt64()) {
        seconds = static_cast<long double>(v.asInt64());
    } else if (v.isUInt64()) {
        seconds = static_cast<long double>(v.asUInt64());
    } else if (v.isDouble()) {
        seconds = static_cast<long double>(v.asDouble());
    } else if (v.isString()) {
        seconds = static_cast<long double>(strtoll(v.asCString(), nullptr, 10));
    }
    if (!(seconds > 0)) {  // negative, zero or not a number
        return 0;
    }
    return seconds > kMaxExpiresIn ? kMaxExpiresIn : static_cast<long long>(seconds);
}

// Token validity by the rule of IsAccessTokenValid: an empty expiry never expires; a token
// counts until 60 seconds after its expiry time.
bool ExpiryValid(const std::string& expireTime, time_t now) {
    if (expireTime.empty()) {
        return true;
    }
    return strtoll(expireTime.c_str(), nullptr, 10) >= static_cast<long long>(now) - 60;
}

// The plain text of an enciphered store member; false when it is missing or does not decipher.
// Attempts of one pass of a token refresh (the first and the provider's six retries).
constexpr int kRefreshAttempts = ProviderRequest::kTries + 1;

// Whether the live record or the saved profile holds the connection.
bool HeldInAStore(unsigned int uid, const std::string& serverID) {
    for (VELMVFS::Server::VFS_CONFIG_MODE mode :
         {VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE}) {
        Json::Value record;
        if (!serverID.empty() && VELMVFS::Server::CfgGetByID(uid, mode, serverID.c_str(), record)) {
            return true;
        }
    }
    return false;
}

bool StoredSecret(const Json::Value& record, const char* key, std::string& out) {
    const Json::Value& v = record[key];
    if (!v.isString() || v.asString().empty()) {
        return false;
    }
    std::vector<char> plain(v.asString().size() + 1024, '\0');
    if (!VELMVFS::Server::SzDecrypt(v.asCString(), plain.data(), static_cast<unsigned int>(plain.size()))) {
        return false;
    }
    out.assign(plain.data());
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

// The GIO error codes of the library's codes 25 to 56 (G_IO_ERROR_FAILED where none fits).
const unsigned char kGIOErrorTable[32] = {
    G_IO_ERROR_CONNECTION_REFUSED,  // 25 access refused
    G_IO_ERROR_FAILED,              // 26
    G_IO_ERROR_NOT_SUPPORTED,       // 27 bad request
    G_IO_ERROR_PERMISSION_DENIED,   // 28 forbidden
    G_IO_ERROR_HOST_UNREACHABLE,    // 29 connect failed
    G_IO_ERROR_TIMED_OUT,           // 30 timeout
    G_IO_ERROR_CANCELLED,           // 31 transfer aborted
    G_IO_ERROR_FAILED,              // 32
    G_IO_ERROR_CANCELLED,           // 33 cancelled
    G_IO_ERROR_NO_SPACE,            // 34 quota
    G_IO_ERROR_INVALID_DATA,        // 35 file too large
    G_IO_ERROR_IS_DIRECTORY,        // 36 is a directory
    G_IO_ERROR_FILENAME_TOO_LONG,   // 37 name too long
    G_IO_ERROR_INVALID_FILENAME,    // 38 invalid name
    G_IO_ERROR_FAILED,              // 39
    G_IO_ERROR_BUSY,                // 40 too many connections
    G_IO_ERROR_NOT_DIRECTORY,       // 41 not a directory
    G_IO_ERROR_FAILED,              // 42
    G_IO_ERROR_FAILED,              // 43
    G_IO_ERROR_HOST_UNREACHABLE,    // 44 server error
    G_IO_ERROR_TOO_MANY_LINKS,      // 45 too many files
    G_IO_ERROR_FAILED,              // 46
    G_IO_ERROR_EXISTS,              // 47 exists
    G_IO_ERROR_PERMISSION_DENIED,   // 48 permission denied
    G_IO_ERROR_NOT_FOUND,           // 49 not found
    G_IO_ERROR_BUSY,                // 50 server timeout
    G_IO_ERROR_NO_SPACE,            // 51 no space
    G_IO_ERROR_FAILED,              // 52
    G_IO_ERROR_FAILED,              // 53
    G_IO_ERROR_NOT_SUPPORTED,       // 54 unsupported request
    G_IO_ERROR_EXISTS,              // 55 remote file exists
    G_IO_ERROR_NOT_SUPPORTED,       // 56 unsupported command
};

const char* const kHiddenNames[] = {"\"", "'", ".VelmoraWorkingDirectory"};
const char* const kSkippedNames[] = {"desktop.ini", "thumbs.db", ".ds_store", "icon\r"};

// True when one '/'-separated component of the text is exactly "..".
bool HasDotDot(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end - start == 2 && path.compare(start, 2, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The last component as POSIX basename(3) gives it.
std::string BaseName(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return "/";
    }
    size_t start = path.find_last_of('/', end);
    start = (start == std::string::npos) ? 0 : start + 1;
    return path.substr(start, end - start + 1);
}

}  // namespace

// OpenSSL's thread-ID and locking callbacks over _glockarray. OpenSSL 3 does its own locking
// and no longer calls them; they serve callers that still install them.
unsigned long SSLThreadIdCallback() {
    return static_cast<unsigned long>(pthread_self());
}

void SSLLockingCallback(int mode, int n, const char* file, int line) {
    if (!Cloud::_glockarray || n < 0 || n >= gLockArraySize) {
        return;
    }
    if (mode & 1 /* CRYPTO_LOCK */) {
        pthread_mutex_lock(&Cloud::_glockarray[n]);
    } else {
        pthread_mutex_unlock(&Cloud::_glockarray[n]);
    }
}

// ---------------------------------------------------------------------------------------------
// Cloud

Cloud::Cloud() : _uid(0xFFFFFFFFu), _apiHandler(new (std::nothrow) APIHandler()), _error(Json::objectValue) {}

Cloud::~Cloud() {
    delete _apiHandler;
    _apiHandler = nullptr;
}

bool Cloud::GetMetaDataByURI(const std::string& sharePath, Json::Value& params, const std::string& action) {
    params["url"] = sharePath;
    return true;
}

bool Cloud::GetFileSize(const std::string& sharePath, long long* size) {
    std::string fullPath;
    if (!GetFullPathByURI(sharePath, fullPath)) {
        VFS_LOGE("Failed to get full path from %s", sharePath.c_str());
        return false;
    }
    struct stat64 st;
    if (VELMVFS::Utils::FuseStat(VELMVFS::GetActorUID(), fullPath, &st) != 0) {
        VFS_LOGE("Failed to stat %s, %m", sharePath.c_str());
        return false;
    }
    if (size) {
        *size = static_cast<long long>(st.st_size);
    }
    return true;
}

bool Cloud::IsSkipMVCPFile(const std::string& path) {
    const std::string name = BaseName(path);
    for (const char* skipped : kSkippedNames) {
        if (strcasecmp(name.c_str(), skipped) == 0) {
            return true;
        }
    }
    return false;
}

bool Cloud::CanFileUpload(unsigned long long size) {
    return true;
}

bool Cloud::IsNeedRetry() {
    return _apiHandler ? _apiHandler->IsNeedRetry() : false;
}

int Cloud::GetRetrySleepTime() {
    return _apiHandler ? static_cast<int>(_apiHandler->GetRetrySleepTime()) : 0;
}

bool Cloud::GetFullPathByURI(const std::string& sharePath, std::string& fullPath) {
    if (HasDotDot(sharePath)) {
        VFS_LOGE("Refused path with \"..\", %s", sharePath.c_str());
        return false;
    }
    return VELMVFS::Utils::GetFullPathByConfig(sharePath.c_str(), fullPath);
}

std::string Cloud::GetSharePathByServerPath(const std::string& serverPath) {
    return _serverID + serverPath;
}

bool Cloud::GetFullPathByServerPath(const std::string& serverPath, std::string& fullPath) {
    return GetFullPathByURI(GetSharePathByServerPath(serverPath), fullPath);
}

std::string Cloud::GetServerPathBySharePath(const std::string& sharePath) {
    const size_t at = sharePath.find(_serverID);
    if (at == std::string::npos) {
        return "";
    }
    std::string serverPath = sharePath.substr(at + _serverID.size());
    if (HasDotDot(serverPath)) {
        VFS_LOGE("Refused path with \"..\", %s", sharePath.c_str());
        return "";
    }
    return serverPath;
}

bool Cloud::IsHiddenFilePath(const std::string& path, const std::string& name) {
    if (VELMEAIsHiddenFile(name.c_str())) {
        return true;
    }
    for (const char* hidden : kHiddenNames) {
        if (name == hidden) {
            return true;
        }
    }
    if (name.size() > 255) {
        return true;
    }
    if (name.find('/') != std::string::npos) {
        return true;
    }
    return path.size() > 4096;
}

void Cloud::SetError(const Json::Value& error) {
    _error = error;
}

void Cloud::SetError(VELMVFS::__tag_vfs_err_ code, const std::string& msg) {
    if (!_error.isObject()) {
        _error = Json::Value(Json::objectValue);
    }
    _error["code"] = static_cast<int>(code);
    _error["msg"] = msg;
}

Json::Value Cloud::GetError() const {
    return _error;
}

int Cloud::GetErrorCode() const {
    return VELMVFS::JsonMember::Int(_error, "code");
}

int Cloud::GetGIOError() const {
    const int code = GetErrorCode();
    if (code < 25 || code > 56) {
        return 0;
    }
    return kGIOErrorTable[code - 25];
}

void Cloud::InitCurlGlobal() {
    if (_gblInitCurlGlobal) {
        return;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    std::call_once(gShareLocksOnce, InitShareLocks);
    if (!_gShare_handle) {
        CURLSH* share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareUnlock);
            _gShare_handle = share;
        } else {
            VFS_LOGE("Failed to init curl share handle");
        }
    }
    APIHandler::SetProcessShare(_gShare_handle);

    const int locks = CRYPTO_num_locks();
    if (!_glockarray && locks > 0) {
        _glockarray = static_cast<pthread_mutex_t*>(OPENSSL_malloc(locks * sizeof(pthread_mutex_t)));
        if (_glockarray) {
            for (int i = 0; i < locks; ++i) {
                pthread_mutex_init(&_glockarray[i], nullptr);
            }
            gLockArraySize = locks;
        } else {
            VFS_LOGE("Failed to allocate the ssl lock array");
        }
    }
    // No-ops with OpenSSL 3 (it locks itself); kept for the 1.0 behaviour.
    CRYPTO_set_id_callback(SSLThreadIdCallback);
    CRYPTO_set_locking_callback(SSLLockingCallback);
    _gblInitCurlGlobal = true;
}

void Cloud::CleanupCurlGlobal() {
    if (!_gblInitCurlGlobal) {
        return;
    }
    // New engines stop attaching the share; then the share goes before libcurl's global state.
    APIHandler::SetProcessShare(nullptr);
    if (_gShare_handle) {
        const CURLSHcode rc = curl_share_cleanup(_gShare_handle);
        if (rc != CURLSHE_OK) {
            VFS_LOGE("Failed to clean up curl share handle, err=%s", curl_share_strerror(rc));
        }
        _gShare_handle = nullptr;
    }
    curl_global_cleanup();
    CRYPTO_set_locking_callback(nullptr);
    if (_glockarray) {
        for (int i = 0; i < gLockArraySize; ++i) {
            pthread_mutex_destroy(&_glockarray[i]);
        }
        OPENSSL_free(_glockarray);
        _glockarray = nullptr;
        gLockArraySize = 0;
    }
    _gblInitCurlGlobal = false;
}

// ---------------------------------------------------------------------------------------------
// PublicCloud

PublicCloud::PublicCloud() : Cloud(), _accountInfo(Json::nullValue) {}

PublicCloud::PublicCloud(unsigned int uid, const Json::Value& profile) : PublicCloud() {
    _tokens.accessToken = ProfileText::Read(profile, "access_token");
    _tokens.refreshToken = ProfileText::Read(profile, "refresh_token");
    _tokens.expireTime = ProfileText::Read(profile, "expire_time");
    _serverID = ProfileText::Read(profile, "server_id");
    _clientID = ProfileText::Read(profile, "client_id");
    const std::string info = ProfileText::Read(profile, "account_info", "{}");
    if (!VJson::fromString(_accountInfo, info)) {
        VFS_LOG_AS("velmvfs_netdrive", LOG_ERR, "Failed to decode to json format, %m");
    }
    _uid = uid;
}

PublicCloud::~PublicCloud() = default;

int PublicCloud::IsAccessTokenValid() {
    if (_tokens.expireTime.empty()) {
        return 1;
    }
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        VFS_LOGE("Failed to call time function, errno=%d, %m", errno);
        return -1;
    }
    const long long expire = strtoll(_tokens.expireTime.c_str(), nullptr, 10);
    return expire >= static_cast<long long>(now) - 60 ? 1 : 0;
}

bool PublicCloud::AdoptRenewedToken() {
    if (_serverID.empty() || _uid == 0xFFFFFFFFu) {
        return false;
    }
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        return false;
    }
    // A token is newer than this object's when it differs from the one this object holds
    // (stale, or just refused by the service), expires later (an empty expiry never does) and
    // is itself still valid.
    auto rank = [](const std::string& expireTime) {
        return expireTime.empty() ? LLONG_MAX : strtoll(expireTime.c_str(), nullptr, 10);
    };
    auto newer = [&](const TokenInfo& t) {
        return !t.accessToken.empty() && t.accessToken != _tokens.accessToken &&
               rank(t.expireTime) > rank(_tokens.expireTime) && ExpiryValid(t.expireTime, now);
    };
    auto adopt = [&](const TokenInfo& t) {
        _tokens.accessToken = t.accessToken;
        if (!t.refreshToken.empty()) {
            _tokens.refreshToken = t.refreshToken;
        }
        _tokens.expireTime = t.expireTime;
    };
    // The look-up of a record that is not there must not change the process's error state.
    const VELMVFS::__tag_vfs_err_ savedCode = VELMVFS::GetError();
    const char* savedFile = VELMVFS::GetErrorFile();
    const int savedLine = VELMVFS::GetErrorLine();
    struct Restore {
        VELMVFS::__tag_vfs_err_ code;
        const char* file;
        int line;
        ~Restore() { VELMVFS::VFSSetErrEx(code, file, line); }
    } restore{savedCode, savedFile, savedLine};
    // The live record, then the saved profile: another process (root for the file manager,
    // or the user's own backend) may have renewed the token and written it back.
    for (VELMVFS::Server::VFS_CONFIG_MODE mode :
         {VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, VELMVFS::Server::VFS_CONFIG_MODE_PROFILE}) {
        Json::Value record;
        if (!VELMVFS::Server::CfgGetByID(_uid, mode, _serverID.c_str(), record) || !record.isObject()) {
            continue;
        }
        TokenInfo stored;
        if (!StoredSecret(record, "access_token", stored.accessToken)) {
            continue;
        }
        StoredSecret(record, "refresh_token", stored.refreshToken);
        const Json::Value& expire = record["expire_time"];
        stored.expireTime = expire.isString() ? expire.asString() : "";
        if (newer(stored)) {
            adopt(stored);
            return true;
        }
    }
    return false;
}

bool PublicCloud::RefreshToken(bool force) {
    if (!force) {
        const int valid = IsAccessTokenValid();
        if (valid == 1) {
            return true;
        }
        if (valid == -1) {
            return false;
        }
    }

    std::lock_guard<std::mutex> serial(gRefreshMutex);
    const bool locked = VELMVFS::Utils::LockMnt(true);
    if (!locked) {
        VFS_LOGE("Failed to lock");
    }
    APIHandler* engine = nullptr;
    bool result = false;

    do {
        if (!force) {
            // Another refresh may have renewed the token while this one waited.
            const int valid = IsAccessTokenValid();
            if (valid != 0) {
                result = (valid == 1);
                break;
            }
        }
        // One refresh per expiry: a token that another object, thread or process renewed
        // meanwhile is taken over. Its refresh token may be the only one the service still
        // accepts (services that rotate refresh tokens refuse a used one).
        if (AdoptRenewedToken()) {
            result = true;
            break;
        }
        engine = new (std::nothrow) APIHandler();
        if (!engine) {
            break;
        }
        SetAPIErrorHandler(engine);
        // The service's answer to a refused refresh is read (its error code tells why). The
        // old access token is not sent: the token endpoint authenticates by the form.
        engine->SetReturnOnError(false);
        if (!engine->Init()) {
            break;
        }
        if (!SetRefreshTokenParam(engine)) {
            break;
        }

        // Each pass makes up to 7 attempts under the provider's retry policy, one at a time: a
        // token endpoint that rotates refresh tokens spends the old one on the first request
        // that reaches it, so after an answer that may have been lost the stores are read
        // before anything is sent again (another process may have renewed the pair and stored
        // it meanwhile).
        bool sent = false;
        bool adopted = false;
        for (int pass = 0; pass < ProviderRequest::kTries; ++pass) {
            for (int attempt = 1; attempt <= kRefreshAttempts; ++attempt) {
                if (!ProviderRequest::FreshConnection(engine->GetCurlHandler())) {
                    break;
                }
                if (engine->Process(0)) {
                    sent = true;
                    break;
                }
                const Json::Value& failed = engine->GetError();
                if (ProviderRequest::MayHaveActed(failed["curl_code"].isIntegral() ? failed["curl_code"].asInt() : 0) &&
                    AdoptRenewedToken()) {
                    adopted = true;
                    break;
                }
                if (!engine->IsNeedRetry() || attempt == kRefreshAttempts) {
                    break;
                }
                VELMVFS::Utils::SleepFor(static_cast<double>(engine->GetRetrySleepTime()));
            }
            if (sent || adopted) {
                break;
            }
            Json::Value err = engine->GetError();
            const int status = err["response_code"].isIntegral() ? err["response_code"].asInt() : 0;
            const std::string serviceCode = ServiceErrorCode(err);
            // The error record keeps the service's error code, never the token answer's body.
            err["msg"] = serviceCode;
            if (status == 400 || status == 401) {
                // The token endpoint refused the refresh token (invalid_grant and the like).
                err["code"] = static_cast<int>(VELMVFS::VFS_ERR_ACCESS_REFUSED);
            }
            SetError(err);
            const int code = GetErrorCode();
            VFS_LOGE("Failed to refresh token, status=%d, curl=%d, error=%s", status,
                     err["curl_code"].isIntegral() ? err["curl_code"].asInt() : 0, LogSafeText(serviceCode).c_str());
            if (code == VELMVFS::VFS_ERR_ACCESS_REFUSED || code == VELMVFS::VFS_ERR_CONNECT_FAILED ||
                code == VELMVFS::VFS_ERR_TRANSFER_ABORTED || code == VELMVFS::VFS_ERR_CANCELLED ||
                code == VELMVFS::VFS_ERR_TIMEOUT || code == VELMVFS::VFS_ERR_BAD_REQUEST) {
                VFS_LOGE("Failed to refresh token, err=%d", code);
                break;
            }
            if (pass == 5) {
                VFS_LOGE("Failed to refresh token, err=%d", code);
            }
        }
        if (adopted) {
            SetError(VELMVFS::VFS_ERR_NONE, "");
            result = true;
            break;
        }
        if (!sent) {
            break;
        }

        // The body carries tokens: it is never logged.
        const std::string text = engine->GetResponse();
        Json::Value response;
        if (!VJson::fromString(response, text) || !response.isObject()) {
            VFS_LOGE("Failed to parse response to json format, %s", "(token response not logged)");
            break;
        }
        const Json::Value& access = response["access_token"];
        if (!access.isString() || access.asString().empty()) {
            VFS_LOGE("Failed to refresh token, no access token in the response");
            break;
        }

        long long expiresAt = ExpiresInOf(response["expires_in"]);
        const time_t now = time(nullptr);
        if (now != static_cast<time_t>(-1)) {
            expiresAt += static_cast<long long>(now);
        }
        char expireText[32];
        snprintf(expireText, sizeof(expireText), "%lld", expiresAt);

        _tokens.accessToken = access.asString();
        _tokens.expireTime = expireText;
        Json::Value changes(Json::objectValue);
        changes["access_token"] = _tokens.accessToken;
        changes["expire_time"] = _tokens.expireTime;
        const Json::Value& refresh = response["refresh_token"];
        bool rotated = false;
        if (refresh.isString() && !refresh.asString().empty()) {
            rotated = refresh.asString() != _tokens.refreshToken;
            _tokens.refreshToken = refresh.asString();
            changes["refresh_token"] = _tokens.refreshToken;
        }
        const bool live = UpdateProfileConfig(VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, changes);
        const bool saved = UpdateProfileConfig(VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, changes);
        if (rotated && !live && !saved && HeldInAStore(_uid, _serverID)) {
            // The service spent the old refresh token, which a store still holds: the new one is
            // lost for every other object and process. This object keeps it for its own requests.
            SetError(VELMVFS::VFS_ERR_CONFIG_UPDATE_FAILED, "");
            VFS_LOGE("Failed to store the renewed refresh token of %s in either store", _serverID.c_str());
            break;
        }
        result = true;
    } while (false);

    delete engine;
    if (locked) {
        VELMVFS::Utils::UnLockMnt();
    }
    return result;
}

bool PublicCloud::DoAPIRequest(int retries) {
    if (!_apiHandler) {
        SetError(VELMVFS::VFS_ERR_UNKNOWN, "no request engine");
        return false;
    }
    if (_apiHandler->Process(retries)) {
        return true;
    }
    SetError(_apiHandler->GetError());
    if (GetErrorCode() != VELMVFS::VFS_ERR_ACCESS_REFUSED) {
        return false;
    }
    if (!RefreshToken(true)) {
        return false;
    }
    _apiHandler->AddHeader("Authorization", ProviderRequest::Bearer(_tokens.accessToken));
    return _apiHandler->Process(retries);
}

bool PublicCloud::UpdateProfileConfig(VELMVFS::Server::VFS_CONFIG_MODE mode, const Json::Value& changes) {
    if (_serverID.empty()) {
        VFS_LOGE("Failed to update config, no server ID");
        return false;
    }
    return VELMVFS::Server::Set(_uid, mode, _serverID, changes, false);
}

bool PublicCloud::UpdateAccountInfo() {
    return StoreAccountInfo(Json::Value(Json::nullValue));
}

bool PublicCloud::StoreAccountInfo(const Json::Value& params) {
    Json::Value account;
    if (!GetAccountInfo(params, account)) {
        return false;
    }
    Json::Value changes(Json::objectValue);
    changes["account_info"] = VJson::toString(account);
    if (!UpdateProfileConfig(VELMVFS::Server::VFS_CONFIG_MODE_CONNECT, changes)) {
        SetError(VELMVFS::VFS_ERR_CONFIG_UPDATE_FAILED, "");
        VFS_LOGE("Failed to update connection config");
        return false;
    }
    UpdateProfileConfig(VELMVFS::Server::VFS_CONFIG_MODE_PROFILE, changes);
    return true;
}

}  // namespace VELMCloud
