// Server certificate checks and the per-user trust store.
//
// An entry /usr/velm/etc/velmvfs/<uid>/ssl/<host>[:<port>] is a symbolic link to the system
// CA bundle or a regular file with one pinned PEM certificate. Root creates, replaces and
// removes entries in a folder that the user owns, so every change goes through a descriptor
// of the folder (opened without following a link) and never follows a link at the entry.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "velmvfs/velmvfs_global.h"
#include "velmvfs/velmvfs_path.h"
#include "velmvfs/velmvfs_ssl.h"
#include "vfs/curl_internal.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"

namespace VELMVFS {
namespace Utils {

std::string _strCertPath;

namespace {

// On while VerifyCert checks against the system CAs; off (pinned mode) otherwise.
bool _blTrustRootCA = false;
// Set by SavePeerCertCB once it has written the server's certificate to _strCertPath.
bool _blCertSaved = false;

constexpr size_t kReadPiece = 1024;
// The largest trust entry read: a pinned certificate is a few KiB, the CA bundle a few
// hundred. An entry is the user's to write, and a sparse file costs it nothing.
constexpr off_t kMaxCertDataBytes = 4 << 20;

std::string SslDirOf(unsigned uid) {
    char buf[256];
    snprintf(buf, sizeof(buf), Paths::kSslDirFmt, uid);
    return buf;
}

// "dav://" and "davs://" in any case become "http://" and "https://".
std::string ToRequestURL(const char* url) {
    if (strncasecmp(url, "dav://", 6) == 0) {
        return std::string("http://") + (url + 6);
    }
    if (strncasecmp(url, "davs://", 7) == 0) {
        return std::string("https://") + (url + 7);
    }
    return url;
}

// Whether name can be an entry of the trust folder: not empty, no '/' or NUL, and its host
// (the name without a trailing ":<digits>") neither "." nor "..".
bool IsEntryName(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        return false;
    }
    std::string host = name;
    size_t colon = name.rfind(':');
    if (colon != std::string::npos && colon + 1 < name.size() &&
        name.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        host = name.substr(0, colon);
    }
    return host != "." && host != ".." && !host.empty();
}

// Whether the authority of a URL writes a NUL byte ("%00"), which the decoded host would
// silently lose.
bool AuthorityHasNul(const char* url) {
    const char* start = strstr(url, "://");
    if (!start) {
        return false;
    }
    start += 3;
    const std::string authority(start, strcspn(start, "/?#"));
    for (size_t at = authority.find('%'); at != std::string::npos; at = authority.find('%', at + 1)) {
        if (authority.compare(at + 1, 2, "00") == 0) {
            return true;
        }
    }
    return false;
}

// Splits an entry path into its folder and its name.
bool SplitEntry(const std::string& entry, std::string& dir, std::string& name) {
    size_t slash = entry.rfind('/');
    if (slash == std::string::npos || slash + 1 >= entry.size()) {
        return false;
    }
    dir = slash == 0 ? "/" : entry.substr(0, slash);
    name = entry.substr(slash + 1);
    return name != "." && name != "..";
}

// The folder, reached without following a link of a user's on the way.
int OpenDirNoFollow(const std::string& dir) {
    return SafePath::Open(AT_FDCWD, dir, 0, O_RDONLY | O_DIRECTORY).Release();
}

// A fresh name beside name in the folder; the caller creates it exclusively.
std::string TempName(const std::string& name) {
    static std::mt19937_64 gen(std::random_device{}());
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".%016llx", static_cast<unsigned long long>(gen()));
    return "." + name + suffix + ".tmp";
}

// Replaces the entry (whatever it is: nothing, a file or a link) with a regular file holding
// the certificate in PEM form, owned like the folder.
bool WriteEntryFile(const std::string& entry, X509* cert) {
    std::string dir, name;
    if (!SplitEntry(entry, dir, name)) {
        errno = EINVAL;
        VFS_LOGE("Failed to open file: %s, %m", entry.c_str());
        return false;
    }
    SafePath::UniqueFd dfd(OpenDirNoFollow(dir));
    if (!dfd) {
        VFS_LOGE("Failed to open file: %s, %m", entry.c_str());
        return false;
    }
    std::string pem;
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem && PEM_write_bio_X509(mem, cert) == 1) {
        char* data = nullptr;
        long len = BIO_get_mem_data(mem, &data);
        if (len > 0) pem.assign(data, static_cast<size_t>(len));
    }
    BIO_free(mem);
    struct stat dst;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (geteuid() == 0 && fstat(dfd.Get(), &dst) == 0) {
        uid = dst.st_uid;
        gid = dst.st_gid;
    }
    if (pem.empty() || !SafePath::WriteAtomic(dfd.Get(), name.c_str(), pem, 0644, uid, gid)) {
        VFS_LOGE("Failed to write peer certificate in PEM format: %s, %m", entry.c_str());
        return false;
    }
    return true;
}

// Puts a link to the system CA bundle at name in the folder, replacing whatever is there.
bool LinkEntryToBundle(int dfd, const std::string& name) {
    std::string tmp;
    int rc = -1;
    for (int i = 0; i < 16 && rc != 0; ++i) {
        tmp = TempName(name);
        rc = symlinkat(Paths::kSystemCABundle, dfd, tmp.c_str());
        if (rc != 0 && errno != EEXIST) {
            break;
        }
    }
    if (rc != 0) {
        return false;
    }
    if (renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        int saved = errno;
        unlinkat(dfd, tmp.c_str(), 0);
        errno = saved;
        return false;
    }
    return true;
}

std::string HexDigest(const unsigned char* md, unsigned int len) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        if (i) {
            out += ':';
        }
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xF];
    }
    return out;
}

void FillCertInfo(X509* cert) {
    char subject[1024];
    char issuer[1024];
    GetNameCN(X509_get_subject_name(cert), subject);
    GetNameCN(X509_get_issuer_name(cert), issuer);
    Json::Value info(Json::objectValue);
    info["subject"] = subject;
    info["issuer"] = issuer;
    info["availDate"] = static_cast<Json::Int64>(ASN1TimeToTime(X509_get0_notBefore(cert)));
    info["expDate"] = static_cast<Json::Int64>(ASN1TimeToTime(X509_get0_notAfter(cert)));
    _jsonCertInfo = info;
}

// Certificate-verify callback of the checks: replaces OpenSSL's own chain check.
int VerifyPeerCertCB(X509_STORE_CTX* ctx, void* arg) {
    X509* cert = X509_STORE_CTX_get0_cert(ctx);
    if (!cert) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    FillCertInfo(cert);
    if (_blTrustRootCA) {
        return X509_verify_cert(ctx) == 1 ? 1 : 0;
    }
    if (!arg) {
        VFS_LOGE("arg is null");
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    BIO* bio = BIO_new_mem_buf(arg, -1);
    if (!bio) {
        VFS_LOGE("Failed to BIO_new_mem_buf");
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    X509* saved = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!saved) {
        VFS_LOGE("Failed to read bio to X509");
        ERR_clear_error();
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    unsigned char serverMd[EVP_MAX_MD_SIZE];
    unsigned char savedMd[EVP_MAX_MD_SIZE];
    unsigned int serverLen = 0;
    unsigned int savedLen = 0;
    int result = 0;
    if (X509_digest(cert, EVP_sha1(), serverMd, &serverLen) != 1) {
        VFS_LOGE("Failed to get fingerprint from server cert");
    } else if (X509_digest(saved, EVP_sha1(), savedMd, &savedLen) != 1) {
        VFS_LOGE("Failed to get fingerprint from saved cert");
    } else if (serverLen == savedLen && memcmp(serverMd, savedMd, serverLen) == 0) {
        result = 1;
    } else {
        VFS_LOGE("Fingerprint verify failed, %s %s", HexDigest(serverMd, serverLen).c_str(),
                 HexDigest(savedMd, savedLen).c_str());
    }
    X509_free(saved);
    if (!result) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    }
    return result;
}

// Verify callback of the download: saves the server's certificate and accepts everything.
int SavePeerCertCB(int preverify, X509_STORE_CTX* ctx) {
    if (!ctx) {
        VFS_LOGE("No cert");
        return 0;
    }
    if (_strCertPath.empty()) {
        VFS_LOGE("No cert path");
        return 0;
    }
    // The certificate being verified is the server's own, whichever depth OpenSSL reports.
    X509* cert = X509_STORE_CTX_get0_cert(ctx);
    if (!cert) {
        VFS_LOGE("No cert");
        return 0;
    }
    if (!WriteEntryFile(_strCertPath, cert)) {
        return 0;
    }
    _blCertSaved = true;
    return 1;
}

CURLcode DownloadCertCtxFn(CURL* curl, void* sslContext, void* data) {
    if (!data) {
        VFS_LOGE("No cert path");
        return static_cast<CURLcode>(51);
    }
    SSL_CTX* ctx = static_cast<SSL_CTX*>(sslContext);
    if (!ctx) {
        return CURLE_SSL_CERTPROBLEM;
    }
    _strCertPath = static_cast<const char*>(data);
    SSL_CTX_set_verify_depth(ctx, 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, SavePeerCertCB);
    return CURLE_OK;
}

void SetOptLogged(CURL* curl, CURLoption opt, long value) {
    CURLcode rc = curl_easy_setopt(curl, opt, value);
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
    }
}

template <typename T>
void SetOptLoggedPtr(CURL* curl, CURLoption opt, T value) {
    CURLcode rc = curl_easy_setopt(curl, opt, value);
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set curl opt error:(%d)%s", rc, curl_easy_strerror(rc));
    }
}

bool SetDiscardWrite(CURL* curl) {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlDiscardWrite);
    if (rc != CURLE_OK) {
        VFS_LOGE("Failed to set CURLOPT_WRITEFUNCTION, return value=%d, err=%s", rc, curl_easy_strerror(rc));
        return false;
    }
    return true;
}

}  // namespace

void GetNameCN(X509_NAME* name, char* buf) {
    memset(buf, 0, kCNBufSize);
    if (!name) {
        return;
    }
    int nid = OBJ_txt2nid("CN");
    int index = -1;
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
        index = i;
    }
    if (index < 0) {
        return;
    }
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    unsigned char* utf8 = nullptr;
    int len = entry ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) : -1;
    if (len < 0 || !utf8) {
        ERR_clear_error();
        return;
    }
    size_t n = static_cast<size_t>(len) < kCNBufSize - 1 ? static_cast<size_t>(len) : kCNBufSize - 1;
    memcpy(buf, utf8, n);
    buf[n] = '\0';
    OPENSSL_free(utf8);
}

time_t ASN1TimeToTime(const ASN1_TIME* time) {
    // ASN1_TIME_to_tm reads the current time for a null time: keep 0 for it.
    if (!time || ASN1_STRING_length(time) <= 0) {
        return 0;
    }
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (ASN1_TIME_to_tm(time, &tm) != 1) {
        return 0;
    }
    return timegm(&tm);
}

int VerifyCertCtxFn(void* curl, void* sslContext, void* data) {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(sslContext);
    if (!ctx) {
        return CURLE_SSL_CERTPROBLEM;  // 58
    }
    if (!_blTrustRootCA) {
        SSL_CTX_set_verify_depth(ctx, 1);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyPeerCertCB, data);
    return CURLE_OK;
}

std::string GetCertPathFromURL(const std::string& hostPort) {
    std::string name = hostPort;
    if (!name.empty() && name[0] == '[') {
        std::string stripped;
        for (char c : name) {
            if (c != '[' && c != ']') {
                stripped += c;
            }
        }
        name = stripped;
    }
    if (!IsEntryName(name)) {
        return "";
    }
    return SslDirOf(GetActorUID()) + "/" + name;
}

bool isTrustRootCA(const char* path) {
    if (!path || access(path, F_OK) != 0) {
        return false;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        return strcmp(path, Paths::kSystemCABundle) == 0;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4097];
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n < 0) {
            return false;
        }
        target[n] = '\0';
        return strcmp(target, Paths::kSystemCABundle) == 0;
    }
    return false;
}

char* GetCertData(const char* path) {
    if (!path) {
        return nullptr;
    }
    // A link is followed (an entry may link to the bundle); only a regular file is read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        VFS_LOGE("Failed to open [%s], %m", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        VFS_LOGE("Failed to fstat [%s], %m", path);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        VFS_LOGE("Not a regular file [%s]", path);
        close(fd);
        return nullptr;
    }
    if (st.st_size > kMaxCertDataBytes) {
        VFS_LOGE("Too large a trust entry [%s]", path);
        close(fd);
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char* buf = static_cast<char*>(calloc(size + 1, 1));
    if (!buf) {
        VFS_LOGE("Failed to allocate %zu bytes for [%s]", size + 1, path);
        close(fd);
        return nullptr;
    }
    size_t off = 0;
    while (off < size) {
        size_t want = size - off < kReadPiece ? size - off : kReadPiece;
        ssize_t n = read(fd, buf + off, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || static_cast<size_t>(n) != want) {
            // A short read keeps what came (the buffer is zeroed after it).
            VFS_LOGE("Failed to read data, %m");
            break;
        }
        off += static_cast<size_t>(n);
    }
    close(fd);
    return buf;
}

bool VerifyCert(const char* user, const char* password, const char* url, const char* entry) {
    if (!url || !entry) {
        return false;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = nullptr;
    char* data = nullptr;
    bool result = false;
    do {
        if (!CurlInit(&curl) || !SetDiscardWrite(curl)) {
            break;
        }
        if (isTrustRootCA(entry)) {
            _blTrustRootCA = true;
            SetOptLogged(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            SetOptLogged(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            SetOptLoggedPtr(curl, CURLOPT_CAINFO, Paths::kSystemCABundle);
        } else {
            // Pinned: the fingerprint callback decides and libcurl keeps enforcing its verdict;
            // the host name is not compared, the user accepted exactly this certificate.
            _blTrustRootCA = false;
            SetOptLogged(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            SetOptLogged(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        SetOptLoggedPtr(curl, CURLOPT_SSL_CTX_FUNCTION, VerifyCertCtxFn);
        data = GetCertData(entry);
        if (!data) {
            break;
        }
        SetOptLoggedPtr(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(data));
        SetOptLogged(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
        if (!CurlSetURL(curl, url) || !CurlSetUserPass(curl, user, password)) {
            break;
        }
        result = CurlPerform(curl, url);
    } while (false);
    if (curl) {
        curl_easy_cleanup(curl);
    }
    curl_global_cleanup();
    free(data);
    _blTrustRootCA = false;
    return result;
}

bool DownloadCert(const char* user, const char* password, const char* url, const char* entry) {
    // user and password are never sent: the peer is not verified here.
    (void)user;
    (void)password;
    if (!url || !entry) {
        return false;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = nullptr;
    bool result = false;
    do {
        if (!CurlInit(&curl) || !SetDiscardWrite(curl)) {
            break;
        }
        SetOptLogged(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        SetOptLogged(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        SetOptLoggedPtr(curl, CURLOPT_SSL_CTX_FUNCTION, DownloadCertCtxFn);
        SetOptLoggedPtr(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<char*>(entry)));
        // The certificate comes from the handshake: connect, shake hands, send no request.
        SetOptLogged(curl, CURLOPT_CONNECT_ONLY, 1L);
        if (!CurlSetURL(curl, url)) {
            break;
        }
        _blCertSaved = false;
        if (!CurlPerform(curl, url)) {
            break;
        }
        struct stat st;
        if (!_blCertSaved || lstat(entry, &st) != 0 || !S_ISREG(st.st_mode)) {
            VFS_LOGE("Failed to save cert %s", entry);
            break;
        }
        result = true;
    } while (false);
    if (curl) {
        curl_easy_cleanup(curl);
    }
    curl_global_cleanup();
    _blCertSaved = false;
    return result;
}

bool SSLVerifyPeer(const char* user, const char* password, const char* url, bool force) {
    if (!url) {
        VFS_LOGE("Bad Parameters: szURL is null");
        return false;
    }
    std::string requestURL = ToRequestURL(url);
    std::string hostPort;
    if (!GetHostWithPort(url, hostPort)) {
        VFS_LOGE("Failed to get host from %s", url);
        return false;
    }
    std::string entry = GetCertPathFromURL(hostPort);
    if (entry.empty() || AuthorityHasNul(url)) {
        VFS_LOGE("Refused host name for a trust entry: %s", hostPort.c_str());
        return false;
    }
    const std::string sslDir = SslDirOf(GetActorUID());
    const std::string name = entry.substr(sslDir.size() + 1);

    struct stat st;
    bool created = false;
    if (lstat(sslDir.c_str(), &st) != 0) {
        if (mkdir(sslDir.c_str(), 0700) != 0) {
            VFS_LOGE("Failed to mkdir %s %m", sslDir.c_str());
            VFS_LOGE("Failed to create ssl folder %s", sslDir.c_str());
            return false;
        }
        created = true;
    } else if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        VFS_LOGE("Failed to mkdir %s %m", sslDir.c_str());
        VFS_LOGE("Failed to create ssl folder %s", sslDir.c_str());
        return false;
    }
    int dfd = OpenDirNoFollow(sslDir);
    if (dfd < 0) {
        VFS_LOGE("Failed to create ssl folder %s", sslDir.c_str());
        return false;
    }
    // The owner is given on the opened folder: the user may swap the name for a link at any time.
    if (created && fchown(dfd, GetActorUID(), 0) != 0) {
        VFS_LOGE("Failed to chown %s %m", sslDir.c_str());
        VFS_LOGE("Failed to create ssl folder %s", sslDir.c_str());
        close(dfd);
        return false;
    }

    std::string base, withUser, rest;
    if (!GetBaseURI(requestURL.c_str(), base, false) || !GetURIParts(requestURL.c_str(), withUser, rest)) {
        VFS_LOGE("Failed to parse url %s", requestURL.c_str());
        close(dfd);
        return false;
    }
    requestURL = base + rest;

    bool result = false;
    if (force) {
        result = DownloadCert(nullptr, nullptr, requestURL.c_str(), entry.c_str());
        if (!result) {
            VFS_LOGE("Failed to download cert %s", requestURL.c_str());
        }
        close(dfd);
        return result;
    }

    if (fstatat(dfd, name.c_str(), &st, 0) == 0) {
        if (VerifyCert(user, password, requestURL.c_str(), entry.c_str())) {
            close(dfd);
            return true;
        }
        if (GetError() != VFS_ERR_CERT_UNTRUSTED) {
            VFS_LOGE("Failed to verify cert %s by %s", requestURL.c_str(), entry.c_str());
            close(dfd);
            return false;
        }
        // The trusted certificate stopped matching: drop the entry itself (never a link's target).
        if (unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            VFS_LOGE("Failed to remove %s, %m", entry.c_str());
        }
    }

    if (!VerifyCert(user, password, requestURL.c_str(), Paths::kSystemCABundle)) {
        close(dfd);
        return false;
    }
    if (fstatat(dfd, name.c_str(), &st, 0) == 0) {
        close(dfd);
        return true;
    }
    result = LinkEntryToBundle(dfd, name);
    if (!result) {
        VFS_LOGE("Failed to create symlink to %s, %m", Paths::kSystemCABundle);
    }
    close(dfd);
    return result;
}

}  // namespace Utils
}  // namespace VELMVFS
