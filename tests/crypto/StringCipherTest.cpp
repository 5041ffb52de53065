#include <gtest/gtest.h>

#include <string>

#include "Hex.h"
#include "crypto/KeyIV.h"
#include "qdrmlib/StringCipher.h"

namespace {

using qdrm::test::ToHex;

const std::string kSeed = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";

// The derivation must never change: texts stored by one build are read by the next.
TEST(StringCipher, KeyAndVectorDependOnlyOnTheSeed) {
    std::string key, iv;
    qdrm::lib::detail::GetKeyIV(key, iv, kSeed);
    EXPECT_EQ(ToHex(key), "63f2c428ae8699fc4312d4ec135a064ed5ebafd9db18cc4ead51f7a79a21ff69");
    EXPECT_EQ(ToHex(iv), "1be457c7eadda8c1b11c155dc6b042d5");
    std::string otherKey, otherIv;
    qdrm::lib::detail::GetKeyIV(otherKey, otherIv, kSeed + " ");
    EXPECT_NE(otherKey, key);
}

// Ciphertexts made once with the key and vector above:
//   printf '%s' TEXT | openssl enc -aes-256-cbc -K 63f2..ff69 -iv 1be4..42d5 | xxd -p
TEST(StringCipher, MatchesOpenSslAndRoundTrips) {
    const struct {
        std::string text;
        const char* cipher;
    } cases[] = {
        {"", "3f296584916f5ffdb582d225e48ba566"},
        {"p", "7784033eed6827c4174c82abcc7a4398"},
        {"passwd7", "4b6851f8c220bad0443ed057c2bafc17"},
        {"sixteen-bytes-pw", "ba4c2fc305b3238317dc4701c668b95d6bf2c99e42915af3ab05ff9cb2c8aa56"},
        {"a longer certificate password!", "d6a9a14e39eb79b64cdc96c56118d114b554ee89a61f7e6edac82581d5bc4925"},
    };
    for (const auto& c : cases) {
        std::string cipher = "stale";
        ASSERT_TRUE(qdrm::lib::EncryptString(cipher, c.text, kSeed));
        EXPECT_EQ(ToHex(cipher), c.cipher) << c.text;
        EXPECT_EQ(cipher.size(), 16 * (c.text.size() / 16 + 1));
        std::string plain;
        ASSERT_TRUE(qdrm::lib::DecryptString(plain, cipher, kSeed));
        EXPECT_EQ(plain, c.text);
    }
}

TEST(StringCipher, DecryptRefusesBadInput) {
    std::string cipher;
    ASSERT_TRUE(qdrm::lib::EncryptString(cipher, "secret", kSeed));
    std::string out;
    EXPECT_FALSE(qdrm::lib::DecryptString(out, "", kSeed));
    EXPECT_FALSE(qdrm::lib::DecryptString(out, std::string(15, 'x'), kSeed));
    EXPECT_FALSE(qdrm::lib::DecryptString(out, cipher.substr(0, 15), kSeed));
    // A different seed fails the padding check (this seed is known not to hit the
    // rare valid-padding case).
    EXPECT_FALSE(qdrm::lib::DecryptString(out, cipher, "another key text"));
}

}  // namespace
