// The libcurl handle helpers of the server checks (curl) and the state that the TLS
// callbacks (ssl_verify) share with them. Internal to the library.
#pragma once
#include <curl/curl.h>
#include <json/json.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <cstddef>
#include <ctime>

namespace VELMVFS {
namespace Utils {

// Description of the server certificate of the latest check's handshake:
// {"subject", "issuer", "availDate", "expDate"}; null until a handshake fills it.
extern Json::Value _jsonCertInfo;

// Creates a handle with the check defaults (user agent, low-speed rule, connect time-out).
// The caller cleans the handle up whatever the result.
bool CurlInit(CURL** handle);
// 0, or the libcurl code of the refused setting.
int CurlSetUserAgent(CURL* handle);
// Sets a non-empty user and a non-empty password.
bool CurlSetUserPass(CURL* handle, const char* user, const char* password);
// Sets the URL with its path segments escaped (unescaped when escaping fails).
bool CurlSetURL(CURL* handle, const char* url);
// Performs the request, once more with IPv4 only when a name did not resolve, and maps the
// result into the error state.
bool CurlPerform(CURL* handle, const char* url);
// Maps a libcurl result into the error state; true only for CURLE_OK.
bool CurlCodeToErr(const char* url, CURLcode code);
// Write callback that keeps nothing.
size_t CurlDiscardWrite(void* data, size_t size, size_t count, void* user);

// Helpers of the TLS callbacks (ssl_verify).
constexpr size_t kCNBufSize = 1024;
// The last CN entry of name in UTF-8, at most kCNBufSize - 1 bytes; buf is cleared first and
// stays empty for a name without CN.
void GetNameCN(X509_NAME* name, char* buf);
// Epoch seconds of a UTCTime (YYMMDDHHMMSSZ, 19YY from 50 on) or GeneralizedTime
// (YYYYMMDDHHMMSS[.f]Z); 0 for a null, empty or malformed time.
time_t ASN1TimeToTime(const ASN1_TIME* time);

}  // namespace Utils
}  // namespace VELMVFS
