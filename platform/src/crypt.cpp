// Credential cipher: AES-256-GCM with a random 32-byte key kept in the key file.
// Enciphered text: "v1:" + base64(nonce[12] | ciphertext | tag[16]); the prefix is
// authenticated as associated data.
//
// Key file: owner root, group VELM_PLATFORM_KEY_GID (100), mode 0640. Root creates it on first
// use; the GVFS backends, which run as the user with group 100, read it to decipher the tokens
// of their mount. Group 100 holds every ordinary user, so every local user can read the key:
// it keeps the stored secrets from whoever reads a store without an account on this system (a
// copy, a backup, another installation), not from local users. What keeps one user's secrets
// from another is that each user's stores lie in a folder only that user and root can enter.
// A key file with another owner, a mode that lets others write it or lets users outside the
// group read it, or a size other than 32 bytes is refused.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "internal.h"
#include "velm/platform_settings.h"

namespace {

constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
constexpr char kPrefix[] = "v1:";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;

struct Key {
    unsigned char bytes[kKeyLen];
    ~Key() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// 1 loaded, 0 missing, -1 unusable.
int ReadKey(Key& key) {
    int fd = open(VELM_PLATFORM_KEY_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
              (st.st_mode & (S_IWGRP | S_IWOTH | S_IROTH)) == 0 && st.st_size == static_cast<off_t>(kKeyLen);
    size_t got = 0;
    while (ok && got < kKeyLen) {
        ssize_t n = read(fd, key.bytes + got, kKeyLen - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            got += static_cast<size_t>(n);
    }
    close(fd);
    return ok ? 1 : -1;
}

// Root only: makes a new key file without replacing one that another process made meanwhile.
bool CreateKey() {
    if (geteuid() != 0) return false;
    std::string path = VELM_PLATFORM_KEY_FILE;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || !velmplatform::MakeDirs(path.substr(0, slash), 0755)) return false;
    Key key;
    if (RAND_bytes(key.bytes, static_cast<int>(kKeyLen)) != 1) return false;
    std::string tmp = path + ".new." + std::to_string(getpid());
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = fchown(fd, 0, VELM_PLATFORM_KEY_GID) == 0 && fchmod(fd, 0640) == 0 &&
              VELMWriteFileFd(fd, key.bytes, kKeyLen) == static_cast<ssize_t>(kKeyLen) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    // link() never replaces: the first key made wins and every process then reads that one.
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    unlink(tmp.c_str());
    return ok;
}

bool LoadKey(Key& key) {
    int rc = ReadKey(key);
    if (rc == 0 && CreateKey()) rc = ReadKey(key);
    return rc == 1;
}

std::string Base64(const unsigned char* p, size_t n) {
    std::string out((n + 2) / 3 * 4 + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, static_cast<int>(n));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

// Strict decoding: only the canonical text of the bytes (the one Base64 writes) is accepted.
bool Unbase64(const char* s, size_t n, std::vector<unsigned char>& out) {
    if (n == 0 || n % 4 != 0 || n > static_cast<size_t>(INT_MAX)) return false;
    out.assign(n / 4 * 3, 0);
    const int got = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s), static_cast<int>(n));
    if (got < 0) return false;
    // EVP_DecodeBlock counts the padding as zero bytes.
    const size_t pad = (s[n - 1] == '=' ? 1 : 0) + (s[n - 2] == '=' ? 1 : 0);
    if (static_cast<size_t>(got) < pad) return false;
    out.resize(static_cast<size_t>(got) - pad);
    const std::string again = Base64(out.data(), out.size());
    return again.size() == n && memcmp(again.data(), s, n) == 0;
}

int Fail(int number, int line) {
    VLIBCErrSetEx(number, VELMPLATFORM_SOURCE, line);
    return 0;
}

}  // namespace

int VLIBCCryptSzEncrypt(const char* text, char* out, unsigned int size) {
    if (text == nullptr || out == nullptr || size == 0) return Fail(VLIBC_ERR_BAD_PARAMETER, __LINE__);
    const size_t n = strlen(text);
    const size_t raw = kNonceLen + n + kTagLen;
    const size_t need = kPrefixLen + (raw + 2) / 3 * 4 + 1;
    if (n > 1u << 20 || need > size) return Fail(VLIBC_ERR_BUFFER_TOO_SMALL, __LINE__);
    Key key;
    if (!LoadKey(key)) return Fail(VLIBC_ERR_CRYPT, __LINE__);
    std::vector<unsigned char> buf(raw);
    if (RAND_bytes(buf.data(), static_cast<int>(kNonceLen)) != 1) return Fail(VLIBC_ERR_CRYPT, __LINE__);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return Fail(VLIBC_ERR_OUT_OF_MEMORY, __LINE__);
    int len = 0, fin = 0;
    bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes, buf.data()) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kPrefix),
                          static_cast<int>(kPrefixLen)) == 1 &&
        EVP_EncryptUpdate(ctx, buf.data() + kNonceLen, &len, reinterpret_cast<const unsigned char*>(text),
                          static_cast<int>(n)) == 1 &&
        static_cast<size_t>(len) == n && EVP_EncryptFinal_ex(ctx, buf.data() + kNonceLen + len, &fin) == 1 &&
        fin == 0 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), buf.data() + kNonceLen + n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Fail(VLIBC_ERR_CRYPT, __LINE__);
    std::string result = kPrefix + Base64(buf.data(), buf.size());
    memcpy(out, result.c_str(), result.size() + 1);
    return static_cast<int>(result.size());
}

int VLIBCCryptSzDecrypt(const char* text, char* out, unsigned int size) {
    if (text == nullptr || out == nullptr || size == 0) return Fail(VLIBC_ERR_BAD_PARAMETER, __LINE__);
    const size_t n = strnlen(text, (2u << 20) + 1);
    if (n > 2u << 20 || n < kPrefixLen || memcmp(text, kPrefix, kPrefixLen) != 0)
        return Fail(VLIBC_ERR_BAD_PARAMETER, __LINE__);
    std::vector<unsigned char> raw;
    if (!Unbase64(text + kPrefixLen, n - kPrefixLen, raw) || raw.size() < kNonceLen + kTagLen)
        return Fail(VLIBC_ERR_BAD_PARAMETER, __LINE__);
    const size_t clen = raw.size() - kNonceLen - kTagLen;
    if (clen + 1 > size) return Fail(VLIBC_ERR_BUFFER_TOO_SMALL, __LINE__);
    Key key;
    if (!LoadKey(key)) return Fail(VLIBC_ERR_CRYPT, __LINE__);
    std::vector<unsigned char> plain(clen + 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return Fail(VLIBC_ERR_OUT_OF_MEMORY, __LINE__);
    int len = 0, fin = 0;
    bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes, raw.data()) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kPrefix),
                          static_cast<int>(kPrefixLen)) == 1 &&
        EVP_DecryptUpdate(ctx, plain.data(), &len, raw.data() + kNonceLen, static_cast<int>(clen)) == 1 &&
        static_cast<size_t>(len) == clen &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), raw.data() + kNonceLen + clen) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A text with a NUL inside cannot be handed back as a NUL-terminated text.
    if (ok && memchr(plain.data(), '\0', clen) != nullptr) ok = false;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return Fail(VLIBC_ERR_CRYPT, __LINE__);
    }
    memcpy(out, plain.data(), clen);
    out[clen] = '\0';
    OPENSSL_cleanse(plain.data(), plain.size());
    return clen > 0 ? static_cast<int>(clen) : 1;
}
