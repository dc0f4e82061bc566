// The client credentials of the token refreshes: the decipherer of enciphered client secrets
// (against texts enciphered here with AES-128-CBC and the MD5-round key scheme) and the
// trusted credentials file.
#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cloud/utils_internal.h"
#include "fixtures/harness.h"
#include "velmvfs/velmvfs_cloud_utils.h"
#include "vfs/paths.h"
#include "fixtures/digest.h"

namespace VELMCloud {
// The file-internal MD5 routine of the decipherer.
int GetMD5HexString(const char* szIn, char* out);
}  // namespace VELMCloud

using namespace VELMCloud;

namespace {

using velmtest::Md5Hex;

std::string DeriveKey(uint32_t seed, int rounds) {
    std::string text = std::to_string(seed);
    for (int i = 0; i < rounds; ++i) {
        text = Md5Hex(text);
    }
    std::string bytes;
    for (size_t i = 0; i < 32; i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

void PutBigEndian(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

std::string Base64(const std::string& bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

struct Cipher {
    uint32_t rounds;  // header word
    int keyRounds;    // rounds used to encipher (normally from the header's bits 0-3)
    int ivRounds;     // ... and bits 4-7
    uint32_t keySeed;
    uint32_t ivSeed;
};

// The enciphered form of secret: header, then AES-128-CBC (PKCS#7) of secret plus one byte.
std::string Encipher(const std::string& secret, const Cipher& c, int lengthDelta = 0) {
    const std::string key = DeriveKey(c.keySeed, c.keyRounds);
    const std::string iv = DeriveKey(c.ivSeed, c.ivRounds);
    const std::string plain = secret + "\n";
    std::vector<unsigned char> ct(plain.size() + 32);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(ctx, ct.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, ct.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    std::string blob;
    PutBigEndian(blob, c.rounds);
    PutBigEndian(blob, c.keySeed);
    PutBigEndian(blob, c.ivSeed);
    PutBigEndian(blob, static_cast<uint32_t>(n + tail + lengthDelta));
    blob.append(reinterpret_cast<char*>(ct.data()), static_cast<size_t>(n + tail));
    return Base64(blob);
}

int DecryptText(const std::string& enciphered, std::string& secret, int size = 1024) {
    std::vector<char> in(enciphered.begin(), enciphered.end());
    in.push_back('\0');
    std::vector<char> out(static_cast<size_t>(size > 0 ? size : 1), 'x');
    const int rc = Utils::Decrypt(in.data(), out.data(), size);
    secret = rc == 1 ? std::string(out.data()) : std::string();
    return rc;
}

bool LogContains(const std::string& needle) {
    return velmtest::WaitForSyslog(needle, 2000);
}

void WriteCredentials(const std::string& text, mode_t mode = 0600, uid_t owner = 0) {
    const std::string path = VELMVFS::Paths::kCloudClientsConf;
    ASSERT_EQ(velmtest::Sh("mkdir -p " + velmtest::ShellQuote(path.substr(0, path.rfind('/')))), 0);
    unlink(path.c_str());
    ASSERT_TRUE(velmtest::WriteFile(path, text, mode));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
}

}  // namespace

TEST(Md5Hex, KnownDigestsAndNull) {
    VELMTEST_ASSERT_ISOLATED();
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"4294967295", nullptr},
    };
    for (const auto& c : cases) {
        char out[33];
        memset(out, 'x', sizeof(out));
        ASSERT_EQ(GetMD5HexString(c.text, out), 0);
        EXPECT_EQ(out[32], '\0');
        EXPECT_EQ(std::string(out), c.hex ? std::string(c.hex) : Md5Hex(c.text)) << c.text;
    }
    char out[33];
    EXPECT_EQ(GetMD5HexString(nullptr, out), -1);
    EXPECT_TRUE(LogContains("Bad paramter: szIn is NULL"));
}

TEST(Decrypt, RoundTripsOverRoundWordsAndLengths) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string secret63(63, 'Q');
    const struct {
        const char* what;
        std::string secret;
        Cipher cipher;
    } cases[] = {
        // A rounds word of 0: one round each.
        {"rounds 0", "s3cr3t-value", {0x00, 1, 1, 12345, 67890}},
        // Bits 0-7 all set: 16 rounds each.
        {"rounds 0xFF", "another secret", {0xFF, 16, 16, 0xFFFFFFFFu, 0}},
        // Key and IV rounds differ: key bits 0-3, IV bits 4-7.
        {"rounds 0x2A", "split", {0x2A, 11, 3, 42, 4242}},
        // Bits above 7 change nothing.
        {"high bits", "split", {0xABCDEF2Au, 11, 3, 42, 4242}},
        // One character: plaintext of two bytes.
        {"short", "x", {0x11, 2, 2, 1, 2}},
        // Secret of 15: plaintext of exactly one block, padding adds a whole block.
        {"one block", "fifteen-chars!!", {0x33, 4, 4, 7, 8}},
        {"64 bytes", secret63, {0x05, 6, 1, 99, 100}},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(DecryptText(Encipher(c.secret, c.cipher), out), 1) << c.what;
        EXPECT_EQ(out, c.secret) << c.what;
    }
}

TEST(Decrypt, Failures) {
    VELMTEST_ASSERT_ISOLATED();
    const Cipher good{0x21, 2, 3, 1000, 2000};
    const std::string secret = "abcdefghij";  // deciphered length 11
    std::string out;

    // The output must be larger than the deciphered length (at least fails, not greater).
    EXPECT_EQ(DecryptText(Encipher(secret, good), out, 11), 0);
    EXPECT_TRUE(LogContains("output len [11] >= given len [11]"));
    EXPECT_EQ(DecryptText(Encipher(secret, good), out, 12), 1);
    EXPECT_EQ(out, secret);

    // A wrong key (enciphered with other rounds than the header says): bad padding.
    const Cipher wrongKey{0x21, 3, 3, 1000, 2000};
    EXPECT_EQ(DecryptText(Encipher("0123456789abcdefXYZ", wrongKey), out), 0);
    EXPECT_TRUE(LogContains("Failed to decrypt final"));

    // A damaged text: one ciphertext byte flipped in the last block.
    std::string blob = Encipher(secret, good);
    std::vector<unsigned char> raw(blob.size());
    const int rawLen =
        EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
    ASSERT_GT(rawLen, 16);
    // EVP_DecodeBlock keeps pad bytes; the header's length tells the real end.
    const size_t ctLen = (static_cast<size_t>(raw[12]) << 24) | (raw[13] << 16) | (raw[14] << 8) | raw[15];
    raw[16 + ctLen - 1] ^= 0x5A;
    EXPECT_EQ(DecryptText(Base64(std::string(reinterpret_cast<char*>(raw.data()), 16 + ctLen)), out), 0);

    // A length field beyond the decoded bytes is refused without reading past them.
    EXPECT_EQ(DecryptText(Encipher(secret, good, 16), out), 0);
    EXPECT_EQ(DecryptText(Encipher(secret, good, 0x7FFFFF00), out), 0);
    // Shorter than the header, not base64 at all, empty.
    EXPECT_EQ(DecryptText(Base64("short"), out), 0);
    EXPECT_EQ(DecryptText("!!!! not base64 ****", out), 0);
    EXPECT_EQ(DecryptText("", out), 0);
    // The output is zeroed first, whatever the result.
    char in[] = "";
    char area[8];
    memset(area, 'x', sizeof(area));
    EXPECT_EQ(Utils::Decrypt(in, area, sizeof(area)), 0);
    EXPECT_EQ(std::string(area, sizeof(area)), std::string(sizeof(area), '\0'));
}

TEST(ClientSecrets, TrustedFileLookups) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string googleId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
    const std::string googleSecret = Encipher("google-app-secret", {0x00, 1, 1, 5, 6});
    const std::string boxSecret = Encipher("box-app-secret", {0x44, 5, 5, 7, 8});
    const std::string oneSecret = Encipher("onedrive-app-secret", {0x13, 4, 2, 9, 10});
    const std::string text =
        "{\"google\": {\"" + googleId + "\": \"" + googleSecret +
        "\", \"other-id\": \"other\", \"bad\": 7}, \"box\": {\"client_id\": \"boxid\", \"client_secret\": \"" +
        boxSecret + "\"}, \"onedrive\": {\"client_id\": \"0123456789ABCDEF\", \"client_secret\": \"" + oneSecret +
        "\"}}";
    WriteCredentials(text);

    const struct {
        const char* provider;
        std::string id;
        bool found;
        std::string idAfter;
        std::string plain;
    } cases[] = {
        {"google", googleId, true, googleId, "google-app-secret"},
        // Exact, case-sensitive comparison.
        {"google", "123456789012-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345.apps.example.test", false,
         "123456789012-ABCDEFGHIJKLMNOPQRSTUVWXYZ012345.apps.example.test", ""},
        {"google", "", false, "", ""},
        {"google", "bad", false, "bad", ""},
        {"box", "boxid", true, "boxid", "box-app-secret"},
        {"box", googleId, false, googleId, ""},
        // OneDrive: always the built-in pair, whatever the profile held.
        {"onedrive", "", true, "0123456789ABCDEF", "onedrive-app-secret"},
        {"onedrive", "profile-id", true, "0123456789ABCDEF", "onedrive-app-secret"},
        {"dropbox", "x", false, "x", ""},
    };
    for (const auto& c : cases) {
        std::string id = c.id;
        std::string enciphered;
        EXPECT_EQ(Utils::GetClientSecret(c.provider, id, enciphered), c.found) << c.provider << " " << c.id;
        EXPECT_EQ(id, c.idAfter);
        if (c.found) {
            std::string plain;
            EXPECT_EQ(DecryptText(enciphered, plain), 1);
            EXPECT_EQ(plain, c.plain);
        }
    }

    std::map<std::string, std::string> table;
    InitGDriveClientSecrets(table);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table[googleId], googleSecret);
    EXPECT_EQ(table["other-id"], "other");
}

TEST(ClientSecrets, UntrustedFilesAreIgnored) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string text = "{\"box\": {\"boxid\": \"c2VjcmV0\"}}";
    const std::string path = VELMVFS::Paths::kCloudClientsConf;
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool trusted;
    } cases[] = {
        {"root 0600", 0600, 0, true},
        {"root 0644", 0644, 0, true},
        {"group-writable", 0620, 0, false},
        {"world-writable", 0602, 0, false},
        {"owned by a user", 0600, velmtest::kUser1.uid, false},
    };
    for (const auto& c : cases) {
        WriteCredentials(text, c.mode, c.owner);
        std::string id = "boxid";
        std::string enciphered;
        EXPECT_EQ(Utils::GetClientSecret("box", id, enciphered), c.trusted) << c.what;
        std::map<std::string, std::string> table;
        InitGDriveClientSecrets(table);
        EXPECT_TRUE(table.empty());
    }

    // A symlink to a trusted file is not followed.
    const std::string real = velmtest::ScratchDir() + "/real-credentials.json";
    ASSERT_TRUE(velmtest::WriteFile(real, text, 0600));
    unlink(path.c_str());
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
    std::string id = "boxid";
    std::string enciphered;
    EXPECT_FALSE(Utils::GetClientSecret("box", id, enciphered));

    // Missing file, and text that is not a JSON object.
    unlink(path.c_str());
    EXPECT_FALSE(Utils::GetClientSecret("box", id, enciphered));
    WriteCredentials("[1, 2]");
    EXPECT_FALSE(Utils::GetClientSecret("box", id, enciphered));
    WriteCredentials("{\"box\": ");
    EXPECT_FALSE(Utils::GetClientSecret("box", id, enciphered));
}
