// Cloud utilities: the client factories, the quote escapers, and the application client
// credentials of the token refreshes (the trusted credentials file and the decipherer of the
// enciphered client secrets).
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cloud/utils_internal.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "velmvfs/velmvfs_box.h"
#include "velmvfs/velmvfs_dropbox.h"
#include "velmvfs/velmvfs_gdrive.h"
#include "velmvfs/velmvfs_onedrive.h"
#include "velmvfs/velmvfs_server_ops.h"
#include "velmvfs/velmvfs_vfs_cloud.h"
#include "velm/json.h"
#include "vfs/log.h"
#include "vfs/paths.h"
#include "vfs/safe_path.h"

namespace VELMCloud {

namespace {

// Decoded bytes of an enciphered secret that are read at most.
constexpr size_t kMaxDecodedSize = 1024;
constexpr size_t kHeaderSize = 16;
constexpr size_t kAesBlockSize = 16;
// A credentials file larger than this is not read.
constexpr off_t kMaxCredentialsFileSize = 256 * 1024;

uint32_t ReadBigEndian32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// MD5 of the text as 32 lower-case hexadecimal characters and a NUL in out (33 bytes at
// least). 0 on success, -1 on failure. Used by Decrypt only (not exported).
int GetMD5HexString(const char* szIn, char* out) {
    if (nullptr == szIn) {
        VFS_LOGE("Bad paramter: szIn is NULL");
        return -1;
    }
    memset(out, 0, 32);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (nullptr == ctx || 1 != EVP_DigestInit_ex(ctx, EVP_md5(), nullptr)) {
        VFS_LOGE("Failed to MD5_Init");
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    if (1 != EVP_DigestUpdate(ctx, szIn, strlen(szIn))) {
        VFS_LOGE("Failed to MD5_Update");
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    if (1 != EVP_DigestFinal_ex(ctx, digest, &digestLen) || digestLen != 16) {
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

namespace {

// The 16 bytes of a key or IV: the seed in decimal, hashed rounds times (each round hashes
// the previous round's hex text), read as hex.
bool DeriveKeyBytes(uint32_t seed, unsigned int rounds, unsigned char* bytes) {
    char text[33];
    snprintf(text, sizeof(text), "%u", seed);
    char hashed[33];
    for (unsigned int r = 0; r < rounds; ++r) {
        if (0 != GetMD5HexString(text, hashed)) {
            return false;
        }
        memcpy(text, hashed, sizeof(text));
    }
    for (int i = 0; i < 16; ++i) {
        const int hi = HexDigit(text[2 * i]);
        const int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    OPENSSL_cleanse(text, sizeof(text));
    OPENSSL_cleanse(hashed, sizeof(hashed));
    return true;
}

// Base64 text without line breaks, decoded; at most max bytes.
size_t DecodeBase64(const char* in, unsigned char* out, size_t max) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(in, static_cast<int>(strlen(in)));
    if (nullptr == b64 || nullptr == mem) {
        BIO_free(b64);
        BIO_free(mem);
        return 0;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    size_t total = 0;
    while (total < max) {
        const int n = BIO_read(chain, out + total, static_cast<int>(max - total));
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
    }
    BIO_free_all(chain);
    return total;
}

}  // namespace

namespace Utils {

int Decrypt(char* in, char* out, int size) {
    if (nullptr == in || nullptr == out || size <= 0) {
        return 0;
    }
    memset(out, 0, static_cast<size_t>(size));

    unsigned char decoded[kMaxDecodedSize];
    const size_t got = DecodeBase64(in, decoded, sizeof(decoded));
    if (got < kHeaderSize) {
        VFS_LOGE("Failed to decode the enciphered text: %zu bytes", got);
        OPENSSL_cleanse(decoded, sizeof(decoded));
        return 0;
    }
    const uint32_t rounds = ReadBigEndian32(decoded);
    const uint32_t keySeed = ReadBigEndian32(decoded + 4);
    const uint32_t ivSeed = ReadBigEndian32(decoded + 8);
    const uint32_t length = ReadBigEndian32(decoded + 12);
    // The length field must not lead past the decoded bytes.
    if (length > got - kHeaderSize) {
        VFS_LOGE("Enciphered length [%u] exceeds the decoded data [%zu]", length, got - kHeaderSize);
        OPENSSL_cleanse(decoded, sizeof(decoded));
        return 0;
    }

    unsigned char key[16];
    unsigned char iv[16];
    if (!DeriveKeyBytes(keySeed, (rounds & 0x0F) + 1, key) || !DeriveKeyBytes(ivSeed, ((rounds >> 4) & 0x0F) + 1, iv)) {
        OPENSSL_cleanse(decoded, sizeof(decoded));
        return 0;
    }

    unsigned char plain[kMaxDecodedSize + kAesBlockSize];
    int n = 0;
    int tail = 0;
    int ok = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (nullptr == ctx || 1 != EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv)) {
        VFS_LOGE("Failed to decrypt init");
    } else if (1 != EVP_DecryptUpdate(ctx, plain, &n, decoded + kHeaderSize, static_cast<int>(length))) {
        VFS_LOGE("Failed to decrypt update");
    } else if (1 != EVP_DecryptFinal_ex(ctx, plain + n, &tail)) {
        VFS_LOGE("Failed to decrypt final");
    } else {
        n += tail;
        if (n >= size) {
            VFS_LOGE("output len [%d] >= given len [%d]", n, size);
        } else if (n < 1) {
            // The plaintext always ends in one byte that becomes the NUL.
            VFS_LOGE("Deciphered text is empty");
        } else {
            memcpy(out, plain, static_cast<size_t>(n));
            out[n - 1] = '\0';
            ok = 1;
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(plain, sizeof(plain));
    OPENSSL_cleanse(decoded, sizeof(decoded));
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    return ok;
}

}  // namespace Utils

namespace {

// The credentials file, when it can be trusted: a regular file owned by root that neither
// group nor others may write, opened without following a symlink.
bool LoadCredentials(Json::Value& out) {
    const char* path = VELMVFS::Paths::kCloudClientsConf;
    VELMVFS::SafePath::FileCheck check;
    check.maxBytes = static_cast<size_t>(kMaxCredentialsFileSize);
    check.ownerCheck = true;
    check.owner = 0;
    check.notWritableByOthers = true;
    std::string text;
    // The folders on the way may be system links of root's; the file itself is never a link.
    std::string name;
    VELMVFS::SafePath::UniqueFd dir = VELMVFS::SafePath::OpenParent(AT_FDCWD, path, 0, name);
    if (!dir || !VELMVFS::SafePath::ReadRegular(
                    dir.Get(), name, VELMVFS::SafePath::kNoLinks | VELMVFS::SafePath::kBeneath, check, text)) {
        if (errno == EINVAL || errno == EPERM || errno == EFBIG) {
            VFS_LOGE("Ignored %s: not a regular file that only root may write", path);
        } else {
            VFS_LOGE("Failed to open %s, %m", path);
        }
        return false;
    }
    Json::Value parsed;
    const bool parsedOk = VJson::fromString(parsed, text) && parsed.isObject();
    OPENSSL_cleanse(&text[0], text.size());
    if (!parsedOk) {
        VFS_LOGE("Failed to decode %s", path);
        return false;
    }
    out = parsed;
    return true;
}

// The string members of a provider's table (identifier -> enciphered secret).
void CollectPairs(const Json::Value& table, std::map<std::string, std::string>& pairs) {
    if (!table.isObject()) {
        return;
    }
    for (const std::string& id : table.getMemberNames()) {
        const Json::Value& value = table[id];
        if (!id.empty() && value.isString() && !value.asString().empty()) {
            pairs[id] = value.asString();
        }
    }
}

}  // namespace

void InitGDriveClientSecrets(std::map<std::string, std::string>& table) {
    Json::Value credentials;
    if (LoadCredentials(credentials)) {
        CollectPairs(credentials["google"], table);
    }
}

namespace Utils {

bool GetClientSecret(const std::string& provider, std::string& clientId, std::string& enciphered) {
    Json::Value credentials;
    if (provider.empty() || !LoadCredentials(credentials) || !credentials.isMember(provider)) {
        return false;
    }
    const Json::Value& entry = credentials[provider];
    if (!entry.isObject()) {
        return false;
    }
    if (entry.isMember("client_id") || entry.isMember("client_secret")) {
        // One pair.
        const Json::Value& id = entry["client_id"];
        const Json::Value& secret = entry["client_secret"];
        if (!id.isString() || !secret.isString() || id.asString().empty() || secret.asString().empty()) {
            return false;
        }
        if (provider == "onedrive") {
            // The built-in pair, whatever identifier the profile held.
            clientId = id.asString();
        } else if (clientId != id.asString()) {
            return false;
        }
        enciphered = secret.asString();
        return true;
    }
    // A table of identifier -> enciphered secret.
    std::map<std::string, std::string> pairs;
    CollectPairs(entry, pairs);
    const auto found = pairs.find(clientId);
    if (found == pairs.end()) {
        return false;
    }
    enciphered = found->second;
    return true;
}

bool GetClientCredentials(const std::string& provider, std::string& clientId, std::string& secret) {
    std::string id = clientId;
    std::string enciphered;
    if (!GetClientSecret(provider, id, enciphered)) {
        VFS_LOGE("Failed to find the secret by %s", clientId.c_str());
        return false;
    }
    char copy[1024];
    char plain[1024];
    memset(copy, 0, sizeof(copy));
    memset(plain, 0, sizeof(plain));
    strncpy(copy, enciphered.c_str(), sizeof(copy) - 1);
    const bool ok = 1 == Decrypt(copy, plain, static_cast<int>(sizeof(plain)));
    if (ok) {
        clientId = id;
        secret.assign(plain);
    } else {
        VFS_LOGE("Failed to decrypt secret key");
    }
    OPENSSL_cleanse(plain, sizeof(plain));
    OPENSSL_cleanse(copy, sizeof(copy));
    OPENSSL_cleanse(&enciphered[0], enciphered.size());
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Factories

_tag_cloud_type GetCloudTypeFromURI(const std::string& uri) {
    const size_t sep = uri.find("://");
    if (sep == std::string::npos) {
        return CLOUD_TYPE_NONE;
    }
    const std::string scheme = uri.substr(0, sep);
    static const struct {
        const char* word;
        _tag_cloud_type kind;
    } kSchemes[] = {
        {"google", CLOUD_TYPE_GDRIVE},        {"dropbox", CLOUD_TYPE_DROPBOX}, {"onedrive", CLOUD_TYPE_ONEDRIVE},
        {"onedr", CLOUD_TYPE_ONEDRIVE_OTHER}, {"box", CLOUD_TYPE_BOX},         {"hubic", CLOUD_TYPE_HUBIC},
        {"awss3", CLOUD_TYPE_AWSS3},
    };
    for (const auto& row : kSchemes) {
        if (0 == scheme.compare(0, strlen(row.word), row.word) && scheme.size() >= strlen(row.word)) {
            return row.kind;
        }
    }
    return CLOUD_TYPE_VFS;
}

Cloud* CreateCloudByConfig(_tag_cloud_type kind, unsigned int uid, const Json::Value& profile) {
    switch (kind) {
        case CLOUD_TYPE_VFS:
            return new (std::nothrow) VFSCloud(uid, profile);
        case CLOUD_TYPE_GDRIVE:
            return new (std::nothrow) GDrive(uid, profile);
        case CLOUD_TYPE_DROPBOX:
            return new (std::nothrow) Dropbox(uid, profile);
        case CLOUD_TYPE_ONEDRIVE:
            return new (std::nothrow) OneDrive(uid, profile);
        case CLOUD_TYPE_BOX:
            return new (std::nothrow) Box(uid, profile);
        case CLOUD_TYPE_ONEDRIVE_OTHER:
        case CLOUD_TYPE_HUBIC:
        case CLOUD_TYPE_AWSS3:
            return nullptr;
        default:
            VFS_LOGE("Unknown cloud type, uri: %d", static_cast<int>(kind));
            return nullptr;
    }
}

Cloud* CreateCloudByServerID(unsigned int uid, const std::string& serverID, VELMVFS::Server::VFS_CONFIG_MODE mode) {
    const _tag_cloud_type kind = GetCloudTypeFromURI(serverID);
    Json::Value profile;
    if (!VELMVFS::Server::Get(uid, mode, serverID.c_str(), true, false, profile) || !profile.isObject()) {
        VFS_LOGE("Failed to get config by serverID:%s, from mode:%d", serverID.c_str(), static_cast<int>(mode));
        return nullptr;
    }
    profile["server_id"] = serverID;
    return CreateCloudByConfig(kind, uid, profile);
}

Cloud* CreateCloudByURI(unsigned int uid, const std::string& uri, VELMVFS::Server::VFS_CONFIG_MODE mode) {
    const size_t sep = uri.find("://");
    if (sep == std::string::npos) {
        VFS_LOGE("Failed to get serverID from %s", uri.c_str());
        return nullptr;
    }
    const size_t slash = uri.find('/', sep + 3);
    return CreateCloudByServerID(uid, uri.substr(0, slash), mode);
}

// ---------------------------------------------------------------------------------------------
// Quote escapers

namespace {

std::string EscapeQuote(const std::string& text, char quote) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == quote) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string EscapeSingleQuote(const std::string& text) {
    return EscapeQuote(text, '\'');
}

std::string EscapeDoubleQuote(const std::string& text) {
    return EscapeQuote(text, '"');
}

}  // namespace Utils
}  // namespace VELMCloud
