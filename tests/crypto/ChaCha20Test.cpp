#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Hex.h"
#include "qdrmlib/ChaCha20.h"

namespace {

using qdrm::lib::encrypt::ChaCha20XOR;
using qdrm::test::FromHex;
using qdrm::test::ToHex;

const std::string kKey = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::string kNonce = FromHex("000000000000004a00000000");

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// RFC 8439 section 2.4.2 (counter 1). Produced once with OpenSSL, whose IV is the
// little-endian counter followed by the nonce:
//   printf TEXT | openssl enc -chacha20 -K 0001..1f -iv 01000000000000000000004a00000000 | xxd -p
//   head -c 130 /dev/zero | openssl enc -chacha20 (same key and iv) | xxd -p     (key stream)
TEST(ChaCha20, MatchesRfc8439AndOpenSsl) {
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.";
    std::string cipher;
    ChaCha20XOR(Bytes(kKey), 1, Bytes(kNonce), plain, cipher);
    EXPECT_EQ(ToHex(cipher),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6"
              "5152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8"
              "eedf2785e42874d");

    // 130 bytes use three counter values; the tail is not a whole block.
    const std::string zeros(130, '\0');
    std::string stream;
    ChaCha20XOR(Bytes(kKey), 1, Bytes(kNonce), zeros, stream);
    EXPECT_EQ(ToHex(stream),
              "224f51f3401bd9e12fde276fb8631ded8c131f823d2c06e27e4fcaec9ef3cf788a3b0aa372600a92b57974cded2b9334794cba40c6"
              "3e34cdea212c4cf07d41b769a6749f3f630f4122cafe28ec4dc47e26d4346d70b98c73f3e9c53ac40c5945398b6eda1a832c89c167"
              "eacd901d7e2bf363740373201aa188fbbce83991c4edc8ed");

    // Byte 64 onwards is the block with counter 2.
    std::string second;
    ChaCha20XOR(Bytes(kKey), 2, Bytes(kNonce), std::string(66, '\0'), second);
    EXPECT_EQ(ToHex(second), ToHex(stream).substr(128, 132));
}

TEST(ChaCha20, TwiceGivesTheInputBackAlsoInPlace) {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    const std::vector<std::uint8_t> original = data;
    for (std::size_t length : {0u, 1u, 7u, 63u, 64u, 65u, 1000u}) {
        ChaCha20XOR(Bytes(kKey), 7, Bytes(kNonce), data.data(), data.data(), length);
        if (length) {
            EXPECT_NE(data, original);
        }
        ChaCha20XOR(Bytes(kKey), 7, Bytes(kNonce), data.data(), data.data(), length);
        EXPECT_EQ(data, original) << length;
    }
}

// The text form given a view into its own output: the result has the view's length and is
// what a separate input gives.
TEST(ChaCha20, TextFormOverItsOwnOutput) {
    std::string data(100, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    struct Case {
        std::size_t offset, length;
    };
    for (const Case& c : {Case{0, 100}, Case{0, 30}, Case{10, 30}, Case{70, 30}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        std::string expected;
        ChaCha20XOR(Bytes(kKey), 1, Bytes(kNonce), std::string(data, c.offset, c.length), expected);
        std::string out = data;
        ChaCha20XOR(Bytes(kKey), 1, Bytes(kNonce), std::string_view(out).substr(c.offset, c.length), out);
        EXPECT_EQ(ToHex(out), ToHex(expected));
    }
}

}  // namespace
