// Server certificate checks and the per-user trust store, and the URL helpers that the
// request engine shares with them.
//
// Trust store of a user: /usr/velm/etc/velmvfs/<uid>/ssl/<host>[:<port>], each entry either
// a symbolic link to the system CA bundle (trust what the system CAs accept for that host)
// or a regular file holding one PEM certificate (trusted by its SHA-1 fingerprint alone).
#pragma once
#include <string>
#include "velmvfs/velmvfs_export.h"

namespace VELMVFS {
namespace Utils {

// The file that the certificate download writes the server's certificate to.
extern VELMVFS_API std::string _strCertPath;

// The trust decision for one location URI (dav://, davs://, http:// or https://) for the
// acting user. Without force: passes on a matching entry or, when nothing trusts the host
// yet, on the system CAs (and then records a link entry). With force: pins the server's
// certificate. A refused certificate leaves error 24 with {"subject", "issuer",
// "availDate", "expDate"} in the error state.
VELMVFS_API bool SSLVerifyPeer(const char* user, const char* password, const char* url, bool force);
// One check of url's server against the trust entry (a link to the bundle or a pinned PEM).
VELMVFS_API bool VerifyCert(const char* user, const char* password, const char* url, const char* entry);
// Pins the certificate that url's server shows in the TLS handshake into entry. The server
// is not verified, so no credentials are ever sent to it: user and password are not used.
VELMVFS_API bool DownloadCert(const char* user, const char* password, const char* url, const char* entry);
// The trust entry path of "host[:port]" for the acting user ("[v6]:port" loses its brackets);
// empty for a name that cannot be an entry of the folder ("", ".", "..", or holding '/' or NUL).
VELMVFS_API std::string GetCertPathFromURL(const std::string& hostPort);
// Whether the trust entry at path stands for the system CA bundle.
VELMVFS_API bool isTrustRootCA(const char* path);
// The whole text of a regular file, NUL-terminated, to be freed with free(); null on failure.
VELMVFS_API char* GetCertData(const char* path);
// libcurl SSL-context function of the checks; data is the trusted PEM text.
VELMVFS_API int VerifyCertCtxFn(void* curl, void* sslContext, void* data);

// Escapes every path segment of url (the authority is kept as written).
VELMVFS_API bool CurlURLEscape(const std::string& url, std::string& escaped);
// "dav://" -> "http://", "davs://" -> "https://" (case-sensitive); anything else is copied.
VELMVFS_API bool ConvDavProtocol(const std::string& url, std::string& converted);

}  // namespace Utils
}  // namespace VELMVFS
