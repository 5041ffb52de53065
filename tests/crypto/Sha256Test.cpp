#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Hex.h"
#include "qdrmlib/Sha256.h"

namespace {

using qdrm::test::FromHex;
using qdrm::test::ToHex;
namespace sha256 = qdrm::lib::sha256;

std::string Digest(const std::string& message) {
    std::uint8_t out[32];
    sha256::hash(message.data(), message.size(), out);
    return ToHex(out, 32);
}

// Digests made once with `printf '%s' MESSAGE | openssl dgst -sha256` (the first
// three) and python3 `hashlib.sha256(MESSAGE).hexdigest()` (the rest); the first
// two and the 448-bit one are also the examples of FIPS 180-4.
TEST(Sha256, MatchesOutsideDigests) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Digest(c.message), c.digest) << c.message.size() << " bytes";
        // The OpenSSL path agrees.
        std::vector<std::uint8_t> out(5, 0xEE);
        sha256::GetHash(out, c.message);
        EXPECT_EQ(ToHex(out.data(), out.size()), c.digest);
    }
}

TEST(Sha256, NullInputsAndPaddingBoundaries) {
    std::uint8_t out[32];
    sha256::hash(nullptr, 1234, out);
    EXPECT_EQ(ToHex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    sha256::hash("abc", 3, nullptr);  // computes, writes nothing

    // Lengths around the 56- and 64-byte padding edges, checked against OpenSSL.
    for (std::size_t length : {54u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        const std::string message(length, 'q');
        std::string viaOpenSsl;
        sha256::GetHash(viaOpenSsl, message);
        EXPECT_EQ(Digest(message), ToHex(viaOpenSsl)) << length;
    }
}

// RFC 4231 cases 1-7, produced once with
//   printf MESSAGE | openssl dgst -sha256 -mac HMAC -macopt hexkey:KEY
TEST(Hmac, MatchesRfc4231) {
    const struct {
        std::string key;
        std::string message;
        const char* tag;
        std::size_t length;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 32},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 32},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 32},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", 32},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b", 16},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 32},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 32},
    };
    for (const auto& c : cases) {
        std::uint8_t out[32] = {};
        EXPECT_EQ(sha256::hmac(c.key.data(), c.key.size(), c.message.data(), c.message.size(), out, c.length), c.length);
        EXPECT_EQ(ToHex(out, c.length), c.tag) << c.message;
    }
}

TEST(Hmac, LongKeysAreHashedAndOutputIsCapped) {
    std::string key65;
    for (int i = 0; i < 65; ++i) key65.push_back(static_cast<char>(i));
    std::uint8_t hashedKey[32];
    sha256::hash(key65.data(), key65.size(), hashedKey);
    const std::string message = "hub command";
    std::uint8_t a[32], b[32];
    sha256::hmac(key65.data(), key65.size(), message.data(), message.size(), a, 32);
    sha256::hmac(hashedKey, 32, message.data(), message.size(), b, 32);
    // python3: hmac.new(bytes(range(65)), b"hub command", hashlib.sha256).hexdigest()
    EXPECT_EQ(ToHex(a, 32), "32094d184b7f77ccc6c4d0bb6fcafde8c1e77e799f48d8cd9aac608e79824323");
    EXPECT_EQ(ToHex(b, 32), ToHex(a, 32));

    std::uint8_t wide[64];
    std::fill(std::begin(wide), std::end(wide), 0xEE);
    EXPECT_EQ(sha256::hmac(key65.data(), key65.size(), message.data(), message.size(), wide, 64), 32u);
    EXPECT_EQ(ToHex(wide, 32), ToHex(a, 32));
    EXPECT_EQ(wide[32], 0xEE);  // nothing past the tag
}

}  // namespace
