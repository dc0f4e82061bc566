// Credential cipher: round trips, refused texts, the key file, and deciphering as a user.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include "fixtures/harness.h"
#include "velm/platform.h"

namespace {

std::string Enc(const std::string& text, unsigned size = 4096) {
    std::string out(size, '\0');
    int rc = VLIBCCryptSzEncrypt(text.c_str(), &out[0], size);
    return rc == 0 ? std::string() : std::string(out.c_str());
}

bool Dec(const std::string& text, std::string& plain, unsigned size = 4097) {
    std::string out(size, '\0');
    if (VLIBCCryptSzDecrypt(text.c_str(), &out[0], size) == 0) return false;
    plain = out.c_str();
    return true;
}

TEST(Crypt, RoundTripAndKeyFile) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string cases[] = {"",
                                 "p",
                                 "velmpass1",
                                 "päss wörd ✓ 🔑",
                                 std::string(3000, 'x'),
                                 "{\"access_token\":\"a\",\"refresh_token\":\"b\"}"};
    for (const auto& text : cases) {
        std::string c1 = Enc(text), c2 = Enc(text);
        ASSERT_FALSE(c1.empty()) << text.size();
        EXPECT_NE(c1, c2) << "a fresh nonce for each text";
        // Short texts may turn up in base64 by chance; longer ones must not show through.
        if (text.size() >= 8) {
            EXPECT_EQ(c1.find(text), std::string::npos);
        }
        for (char ch : c1)
            EXPECT_TRUE(isprint(static_cast<unsigned char>(ch))) << c1;
        std::string plain;
        ASSERT_TRUE(Dec(c1, plain)) << text.size();
        EXPECT_EQ(plain, text);
    }
    struct stat st;
    ASSERT_EQ(lstat(VELM_PLATFORM_KEY_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(VELM_PLATFORM_KEY_GID));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 32);
}

TEST(Crypt, RefusesBadTextsAndSmallBuffers) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string good = Enc("secret-value");
    ASSERT_FALSE(good.empty());
    std::string flipped = good;
    std::string plain;
    // Tamper with every position in turn: nonce, ciphertext, tag and prefix.
    for (size_t i = 0; i < good.size(); ++i) {
        flipped = good;
        flipped[i] = flipped[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(Dec(flipped, plain)) << "position " << i;
    }
    const std::string bad[] = {"", "v1:", "v1:====", "secret-value", good.substr(0, good.size() - 4),
                               good.substr(0, good.size() - 1), "v2" + good.substr(2), good + "AAAA", good + " ",
                               // Blanks that a lenient decoder skips, and padding bits that are not zero.
                               "v1:    " + good.substr(3), "v1:QQ==", "v1:QR==", "v1:QUF=A==="};
    for (const auto& b : bad) {
        VLIBCErrSetEx(0, "test", 1);
        EXPECT_FALSE(Dec(b, plain)) << b;
        EXPECT_NE(VLIBCErrGet(), 0) << b;
    }
    // Too long for the callers' 4096-byte area, and output areas too small.
    EXPECT_TRUE(Enc(std::string(4000, 'y')).empty());
    EXPECT_FALSE(Enc(std::string(3041, 'y')).empty());
    EXPECT_TRUE(Enc(std::string(3042, 'y')).empty());
    EXPECT_TRUE(Enc("secret-value", 10).empty());
    EXPECT_FALSE(Dec(good, plain, 12));
    EXPECT_TRUE(Dec(good, plain, 13));
    EXPECT_EQ(VLIBCCryptSzEncrypt(nullptr, nullptr, 0), 0);
}

TEST(Crypt, UserOfGroup100Deciphers) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string c = Enc("token-for-backend");
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(velmtest::RunAsUser(velmtest::kUser1,
                                  [&]() {
                                      std::string plain;
                                      if (!Dec(c, plain) || plain != "token-for-backend") return 1;
                                      // Enciphering works as well once the key exists.
                                      std::string c2 = Enc("x");
                                      return !c2.empty() && Dec(c2, plain) && plain == "x" ? 0 : 2;
                                  }),
              0);
}

TEST(Crypt, KeyFileRulesAndMissingKey) {
    VELMTEST_ASSERT_ISOLATED();
    const std::string c = Enc("abc");
    ASSERT_FALSE(c.empty());
    std::string plain;
    // A key file others can read is not used.
    ASSERT_EQ(chmod(VELM_PLATFORM_KEY_FILE, 0644), 0);
    EXPECT_FALSE(Dec(c, plain));
    ASSERT_EQ(chmod(VELM_PLATFORM_KEY_FILE, 0640), 0);
    EXPECT_TRUE(Dec(c, plain));
    // Without the key file a user cannot make one; root makes a new key, and the old text
    // no longer deciphers.
    ASSERT_EQ(unlink(VELM_PLATFORM_KEY_FILE), 0);
    EXPECT_EQ(velmtest::RunAsUser(velmtest::kUser1,
                                  [&]() {
                                      std::string p;
                                      return !Dec(c, p) && Enc("x").empty() ? 0 : 1;
                                  }),
              0);
    struct stat st;
    EXPECT_NE(lstat(VELM_PLATFORM_KEY_FILE, &st), 0);
    EXPECT_FALSE(Dec(c, plain));
    EXPECT_EQ(lstat(VELM_PLATFORM_KEY_FILE, &st), 0);
    // A symlink in place of the key file is refused.
    std::string target = velmtest::ScratchDir() + "/fake.key";
    ASSERT_TRUE(velmtest::WriteFile(target, std::string(32, 'k'), 0600));
    ASSERT_EQ(unlink(VELM_PLATFORM_KEY_FILE), 0);
    ASSERT_EQ(symlink(target.c_str(), VELM_PLATFORM_KEY_FILE), 0);
    EXPECT_TRUE(Enc("abc").empty());
    ASSERT_EQ(unlink(VELM_PLATFORM_KEY_FILE), 0);
}

}  // namespace
