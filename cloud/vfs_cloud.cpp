// The file-server transfer client: uploads and downloads on FTP, FTPS, SFTP and WebDAV
// servers through libcurl with the connection's credentials.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include <boost/regex.hpp>

#include "cloud/http_range.h"
#include "velmvfs/velmvfs_vfs_cloud.h"
#include "velmvfs/velmvfs_error_handler.h"
#include "velmvfs/velmvfs_server_util.h"
#include "server/util_internal.h"
#include "velm/json.h"
#include "vfs/json_member.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"
#include "velmvfs/velmvfs_global.h"
#include "vfs/sleep.h"
#include "vfs/fuse_path.h"
#include "velmvfs/velmvfs_global.h"

namespace VELMCloud {

namespace {

constexpr int kDownloadAttempts = 6;
constexpr int kUploadRetries = 3;
constexpr const char* kUTF8Command = "*OPTS UTF8 ON";
constexpr const char* kDescriptionAttr = "standard::description";
constexpr size_t kDescriptionSize = 32;
constexpr long kEPSVOffValue = 2;
// What stands for key files in SFTP set-up: no file (libcurl would otherwise pick root's own).
constexpr const char* kNoKeyFile = "/dev/null";
// The largest known_hosts file root reads for a transfer.
constexpr size_t kKnownHostsMaxBytes = 1U << 20;
// The server ID of a client made from a profile without one.
constexpr const char* kNoServerID = "test";

using VELMVFS::JsonMember::Int64;
using VELMVFS::JsonMember::Text;

bool StartsWithNoCase(const std::string& text, const char* word) {
    const size_t n = strlen(word);
    return text.size() >= n && 0 == strncasecmp(text.c_str(), word, n);
}

// The pattern of the special WebDAV provider's server IDs, built once per process.
const boost::regex* SpecialWebdavPattern() {
    static const boost::regex* pattern = [] {
        std::string domain;
        for (const char* p = VELMCLOUD_SPECIAL_WEBDAV_DOMAIN; *p; ++p) {
            if (strchr(".^$|()[]{}*+?\\", *p)) {
                domain += '\\';
            }
            domain += *p;
        }
        const std::string text = "davs?://.+@\\w+\\." + domain + "\\.com:\\d+";
        return new (std::nothrow) boost::regex(text, boost::regex::perl);
    }();
    return pattern;
}

// The catalogue's FTPS schemes in curl's terms: "ftps" is explicit TLS on the FTP port
// (curl: "ftp://" with TLS required), "ftpis" implicit TLS (curl: "ftps://").
enum class FtpTls { None, Explicit, Implicit };

// The mount of an FTP server shows the server's "/", and a location path counts from there;
// curl reads an FTP path from the login folder ("ftp://h/a/f" is "CWD a"). A second "/"
// makes it count from "/" ("CWD /a"), so a transfer lands where the mount shows it. (SFTP
// and WebDAV paths already count from "/" in curl.)
std::string FromServerRoot(const std::string& address) {
    const size_t authority = address.find("://");
    if (authority == std::string::npos) {
        return address;
    }
    const size_t path = address.find('/', authority + 3);
    if (path == std::string::npos || address.compare(path, 2, "//") == 0) {
        return address;
    }
    return address.substr(0, path) + "/" + address.substr(path);
}

std::string CurlAddress(const std::string& url, FtpTls& tls) {
    tls = FtpTls::None;
    if (StartsWithNoCase(url, "ftps://")) {
        tls = FtpTls::Explicit;
        return FromServerRoot("ftp://" + url.substr(7));
    }
    if (StartsWithNoCase(url, "ftpis://")) {
        tls = FtpTls::Implicit;
        return FromServerRoot("ftps://" + url.substr(8));
    }
    if (StartsWithNoCase(url, "ftp://")) {
        return FromServerRoot(url);
    }
    return url;
}

// The host key of an SFTP server passes only when the user's known_hosts lists it for that
// host; a key that is missing or differs ends the transfer, and nothing is ever written to
// the file.
int KnownHostKeyOnly(CURL*, const curl_khkey*, const curl_khkey*, enum curl_khmatch match, void*) {
    return match == CURLKHMATCH_OK ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
}

// The SFTP options of a transfer in root's process; false when one cannot be set.
bool SetSFTPOptions(CURL* curl, const std::string& password) {
    // Root's process logs in only as the profile says: with the profile's password, never
    // with root's own key files or agent, and with nothing when the profile has no password.
    const long authTypes = password.empty() ? CURLSSH_AUTH_NONE : (CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD);
    const struct {
        CURLoption option;
        CURLcode rc;
    } results[] = {
        {CURLOPT_SSH_AUTH_TYPES, curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, authTypes)},
        {CURLOPT_SSH_PRIVATE_KEYFILE, curl_easy_setopt(curl, CURLOPT_SSH_PRIVATE_KEYFILE, kNoKeyFile)},
        {CURLOPT_SSH_PUBLIC_KEYFILE, curl_easy_setopt(curl, CURLOPT_SSH_PUBLIC_KEYFILE, kNoKeyFile)},
        {CURLOPT_SSH_KEYFUNCTION, curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, &KnownHostKeyOnly)},
    };
    bool ok = true;
    for (const auto& r : results) {
        if (r.rc != CURLE_OK) {
            VFS_LOGE("Failed to set curl opt %d error:(%d)%s", static_cast<int>(r.option), r.rc,
                     curl_easy_strerror(r.rc));
            ok = false;
        }
    }
    return ok;
}

// The user's known_hosts, as root may read it: below root's own folder of the users' settings,
// without following any link, only a regular file of the user's or root's of at most
// kKnownHostsMaxBytes (a FIFO is never waited on). Anything else counts as an empty file.
std::string ReadKnownHosts(uid_t uid) {
    char userDir[256];
    snprintf(userDir, sizeof(userDir), VELMVFS::Paths::kUserEtcDirFmt, uid);
    std::string name;
    VELMVFS::SafePath::UniqueFd etc = VELMVFS::SafePath::OpenParent(AT_FDCWD, userDir, 0, name);
    VELMVFS::SafePath::FileCheck check;
    check.maxBytes = kKnownHostsMaxBytes;
    check.ownerCheck = true;
    check.owner = uid;
    std::string text;
    const unsigned walk = VELMVFS::SafePath::kNoLinks | VELMVFS::SafePath::kBeneath | VELMVFS::SafePath::kOwnerCheck;
    if (!etc || !VELMVFS::SafePath::ReadRegular(etc.Get(), name + "/sftp/known_hosts", walk, check, text)) {
        if (errno != ENOENT) {
            VFS_LOGE("Ignored the known_hosts of user %u: not a regular file of the user's, %m", uid);
        }
        return std::string();
    }
    return text;
}

// Hands libcurl a private copy of the user's known_hosts for an SFTP transfer: a memory file
// of this process that libssh2 opens by its /proc/self/fd name, so that it never opens the
// user's own file by path. copy keeps the memory file open; it must live until the transfer
// ends. True without a copy for an address that is not SFTP; false when no copy can be made
// or handed.
bool SetKnownHosts(CURL* curl, const std::string& url, VELMVFS::SafePath::UniqueFd& copy) {
    if (!StartsWithNoCase(url, "sftp://")) {
        return true;
    }
    const std::string text = ReadKnownHosts(VELMVFS::GetActorUID());
    copy.Reset(memfd_create("known_hosts", MFD_CLOEXEC));
    if (!copy) {
        VFS_LOGE("Failed to make a copy of known_hosts, %m");
        return false;
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(copy.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            VFS_LOGE("Failed to make a copy of known_hosts, %m");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(copy.Get());
    const CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, path.c_str());
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set curl opt %d error:(%d)%s", static_cast<int>(CURLOPT_SSH_KNOWNHOSTS), rc,
                 curl_easy_strerror(rc));
        return false;
    }
    return true;
}

}  // namespace

VFSCloud::VFSCloud() : Cloud() {
    VFSCloud::Init();
}

VFSCloud::VFSCloud(unsigned int uid, const Json::Value& profile) : Cloud() {
    _uid = uid;
    _serverID = Text(profile, "server_id", kNoServerID);
    _account = Text(profile, "account");
    _password = Text(profile, "password");
    _codePage = Text(profile, "codepage");
    _protocol = Text(profile, "protocol");
    VFSCloud::Init();
}

VFSCloud::~VFSCloud() = default;

void VFSCloud::Init() {
    VFSCloud::SetAPIErrorHandler(_apiHandler);
}

void VFSCloud::SetAPIErrorHandler(APIHandler* handler) {
    if (!handler) {
        return;
    }
    ErrorHandler* errorHandler = nullptr;
    if (StartsWithNoCase(_protocol, "dav")) {
        errorHandler = new (std::nothrow) DavErrorHandler();
    } else {
        errorHandler = new (std::nothrow) FTPErrorHandler();
    }
    handler->SetErrorHandler(errorHandler);
}

_tag_cloud_type VFSCloud::GetCloudType() {
    return CLOUD_TYPE_VFS;
}

bool VFSCloud::GetMetaDataByURI(const std::string& uri, Json::Value& params, const std::string& action) {
    std::string user;
    std::string location;
    // A client made for a connection takes its address from that connection's record only,
    // never from another record whose key a user made a longer prefix of the address.
    const bool madeForRecord = !_serverID.empty() && _serverID != kNoServerID;
    if (!(madeForRecord ? VELMVFS::Server::GetUserAndURIOfRecord(_serverID, uri.c_str(), user, location)
                        : VELMVFS::Server::GetUserAndURI(uri.c_str(), user, location))) {
        VFS_LOGE("Failed to get username and uri from %s", uri.c_str());
        return false;
    }
    params["url"] = location;
    return true;
}

bool VFSCloud::GetAccountInfo(const Json::Value&, Json::Value&) {
    VFS_LOGE("VFSCloud not implement get account info");
    return false;
}

bool VFSCloud::GetFileInfo(const std::string&, const Json::Value&, Json::Value&) {
    VFS_LOGE("VFSCloud not implement get file info");
    return false;
}

bool VFSCloud::ListFolder(const std::string&, const Json::Value&, Json::Value&) {
    VFS_LOGE("VFSCloud not implement list operation");
    return false;
}

bool VFSCloud::CreateFolder(const std::string&, const std::string&, const Json::Value&) {
    VFS_LOGE("VFSCloud not implement create folder operation");
    return false;
}

bool VFSCloud::Delete(const std::string&) {
    VFS_LOGE("VFSCloud not implement delete operation");
    return false;
}

bool VFSCloud::Rename(const std::string&, const std::string&) {
    VFS_LOGE("VFSCloud not implement rename operation");
    return false;
}

bool VFSCloud::Copy(const std::string&, const std::string&) {
    VFS_LOGE("VFSCloud not implement copy operation");
    return false;
}

bool VFSCloud::Move(const std::string&, const std::string&) {
    VFS_LOGE("VFSCloud not implement move operation");
    return false;
}

bool VFSCloud::isSetFTPEPSV(const std::string&) {
    std::string path;
    if (!GetFullPathByURI(_serverID, path)) {
        return true;
    }
    path += "/";
    char value[kDescriptionSize + 1];
    memset(value, 0, sizeof(value));
    if (VELMVFS::Utils::FuseGetXattr(VELMVFS::GetActorUID(), path, kDescriptionAttr, value, kDescriptionSize) < 0) {
        return true;
    }
    return strtol(value, nullptr, 10) != kEPSVOffValue;
}

bool VFSCloud::IsSpecialWebdavServer() {
    const boost::regex* pattern = SpecialWebdavPattern();
    if (!pattern) {
        return false;
    }
    try {
        return boost::regex_match(_serverID, *pattern);
    } catch (...) {
        // A pathological text that exhausts the matcher is no match.
        return false;
    }
}

bool VFSCloud::SetAddress(const std::string& url) {
    FtpTls tls = FtpTls::None;
    const std::string address = CurlAddress(url, tls);
    _apiHandler->SetAllowedProtocols(kFileServerProtocols);
    _apiHandler->SetVFSURL(address);
    CURL* curl = _apiHandler->GetCurlHandler();
    if (tls != FtpTls::None) {
        // The server's certificate: the one pinned for the host, else the system CAs.
        _apiHandler->SetSSLOpt(address);
        // At most TLS 1.2 on FTP. Under TLS 1.3 the server sends session tickets on the data
        // connection after its handshake; curl never reads them while it uploads, so closing
        // the data connection resets it, and a server that has not yet read the last bytes
        // loses them and fails the upload ("426 Failure reading network stream").
        if (curl) {
            // libcurl's documented form: a minimum version or'ed with a maximum one.
            // NOLINTNEXTLINE(bugprone-suspicious-enum-usage)
            const long versions = CURL_SSLVERSION_TLSv1 | CURL_SSLVERSION_MAX_TLSv1_2;
            curl_easy_setopt(curl, CURLOPT_SSLVERSION, versions);
        }
    }
    if (tls == FtpTls::Explicit && curl) {
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    if (StartsWithNoCase(address, "sftp://") && (!curl || !SetSFTPOptions(curl, _password))) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    return true;
}

bool VFSCloud::SetFTPOptions(const std::string& url, curl_slist** list) {
    if (!StartsWithNoCase(url, "ftp://") && !StartsWithNoCase(url, "ftps://") && !StartsWithNoCase(url, "ftpis://")) {
        return true;
    }
    if (_codePage == "UTF-8") {
        curl_slist* commands = curl_slist_append(nullptr, kUTF8Command);
        if (!commands) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
        *list = commands;
        if (!_apiHandler->SetCodePage(_codePage, list)) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
    }
    if (!isSetFTPEPSV(url)) {
        _apiHandler->SetFTPEPSV(false);
    }
    _apiHandler->SetFTPCWD(true);
    return true;
}

namespace {

// Frees a transfer's FTP command list when the transfer returns.
struct CommandList {
    curl_slist* list = nullptr;
    ~CommandList() { curl_slist_free_all(list); }
};

}  // namespace

bool VFSCloud::DownloadProcess(XferData* xfer, const Json::Value& params) {
    const std::string url = Text(params, "url");
    const long long from = Int64(params, "from_bytes", 0);
    const long long len = Int64(params, "len", 0);
    if (!xfer) {
        return false;
    }
    if (!_apiHandler || !_apiHandler->Init() || !InitXferData(xfer)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (!_apiHandler->SetUserPwOpt(_account, _password, CURLAUTH_ANY)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    if (from < 0 || len < 0) {
        SetError(VELMVFS::VFS_ERR_BAD_PARAMETER, "bad range");
        return false;
    }
    if (len != 0 || from != 0) {
        // An inclusive byte range of len bytes; a length of 0 is the rest of the file from
        // the first byte asked for.
        if (!_apiHandler->SetRange(HttpRange::DownloadRange(static_cast<unsigned long long>(from),
                                                            static_cast<unsigned long long>(len)))) {
            SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
            return false;
        }
    }
    VELMVFS::SafePath::UniqueFd knownHosts;
    if (!SetAddress(url)) {
        return false;
    }
    if (!SetKnownHosts(_apiHandler->GetCurlHandler(), url, knownHosts)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    CommandList commands;
    if (!SetFTPOptions(url, &commands.list)) {
        return false;
    }

    const XferCallbackData* record = static_cast<const XferCallbackData*>(xfer->userdata);
    int attempts = 0;
    for (;;) {
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        if (_apiHandler->Process(0)) {
            return true;
        }
        if (GetErrorCode() == VELMVFS::VFS_ERR_CANCELLED) {
            return false;
        }
        const bool wroteData = record && !record->noData;
        if (!IsNeedRetry() || wroteData) {
            break;
        }
        ++attempts;
        VFS_LOGE("Retry Download: %zd/%d", static_cast<ssize_t>(attempts), kDownloadAttempts);
        VELMVFS::Utils::SleepFor(GetRetrySleepTime());
        if (attempts == kDownloadAttempts) {
            break;
        }
    }
    SetError(_apiHandler->GetError());
    VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(),
             LogSafeError(_apiHandler->GetError()).c_str());
    return false;
}

bool VFSCloud::UploadProcess(XferData* xfer, const Json::Value& params) {
    const unsigned long authKinds = IsSpecialWebdavServer() ? CURLAUTH_BASIC : CURLAUTH_ANY;
    if (!xfer) {
        return false;
    }
    const std::string url = Text(params, "url");
    if (!_apiHandler || !_apiHandler->Init() || !InitXferData(xfer) ||
        !_apiHandler->SetUserPwOpt(_account, _password, authKinds)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    VELMVFS::SafePath::UniqueFd knownHosts;
    if (!SetAddress(url)) {
        return false;
    }
    if (!SetKnownHosts(_apiHandler->GetCurlHandler(), url, knownHosts)) {
        SetError(VELMVFS::VFS_ERR_CLIENT_ERROR, "");
        return false;
    }
    CommandList commands;
    if (!SetFTPOptions(url, &commands.list)) {
        return false;
    }
    _apiHandler->SetUploadOpt(true);
    if (StartsWithNoCase(url, "dav")) {
        const long long size = Int64(params, "total_bytes", -1);
        if (size >= 1) {
            _apiHandler->SetUploadSize(size);
        }
    }
    if (_apiHandler->Process(kUploadRetries)) {
        return true;
    }
    SetError(_apiHandler->GetError());
    VFS_LOGE("Failed to process curl %s, err:%s", LogSafeURL(url).c_str(),
             LogSafeError(_apiHandler->GetError()).c_str());
    return false;
}

}  // namespace VELMCloud
