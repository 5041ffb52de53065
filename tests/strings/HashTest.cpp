#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/CityHash.h"
#include "qdrmlib/HashCombine.h"
#include "qdrmplatform/FixedString.h"

namespace {

using qdrm::lib::CityHash64;
using qdrm::lib::hash_combine;

// Bytes 'a' + (i * 7) % 26 for i = 0, 1, 2 ...: "ahovcjqxelsz...".
std::string Pattern(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + (i * 7) % 26));
    return text;
}

// Reference values: libc++ 14 (Debian libc++-14-dev), whose std::hash of a string is
// CityHash64 release 1.0 except for two lines, made once with
//   clang++ -std=c++20 -stdlib=libc++ && printf("%016zx", std::hash<std::string_view>{}(Pattern(n)))
// They cover the 0, 1-3, 9-16, 17-32 and over-64-byte paths of the algorithm.
TEST(CityHash64, MatchesReferenceValues) {
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {
        {0, 0x9ae16a3b2f90404full},   {1, 0x2420662cd003acfaull},   {2, 0xc184ccf665c63a49ull},
        {3, 0x816f7e08debe3075ull},   {9, 0x4442839da1c6411aull},   {15, 0xa3871573d6562f44ull},
        {16, 0xaa78f3b9edd84e0eull},  {17, 0x7067d583b2e62abcull},  {24, 0x2ce2f70475713461ull},
        {31, 0x044e66006bd9e0afull},  {32, 0x79566da148efdb90ull},  {65, 0x3f05b53618eef03eull},
        {100, 0xa55dee65de428689ull}, {127, 0x32e63483c2988d9eull}, {128, 0xac846330ebf74e5bull},
        {129, 0xf1ea93f5d57b6049ull}, {200, 0x0877fbf99e2f0ef6ull}, {256, 0x4fed0ff6469d0adaull},
        {300, 0x5e0606d90de0e33full},
    };
    for (const auto& c : cases) EXPECT_EQ(CityHash64(Pattern(c.length)), c.hash) << c.length;
    // Bytes from 0x80 read as unsigned (same source).
    EXPECT_EQ(CityHash64(std::string_view("\xff\x80\x81")), 0x651fa38eeb4f184cull);
    EXPECT_EQ(CityHash64(std::string_view("\xff\x80\x81\x90\xa0\xb0\xc0\xd0\xe0")), 0x82034025eddc4f45ull);
}

// libc++ departs from the published algorithm for 4-8 bytes (it shifts a 32-bit word
// within 32 bits) and for 33-64 bytes (it adds a word where the algorithm assigns it),
// so these paths are pinned to our own values: a stored hash must never change.
TEST(CityHash64, PathsWhereLibcxxDepartsAreStable) {
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } cases[] = {
        {4, 0xc610230f3786ceefull},  {5, 0xcd9dda306d467099ull},  {7, 0x4b0b91f96b8955d0ull},
        {8, 0xe112ab078e6761c9ull},  {33, 0x06a87e2a01513c58ull}, {48, 0xc0df30265c849d45ull},
        {63, 0x92f0ca1129b84060ull}, {64, 0x19bc22f72742f307ull},
    };
    for (const auto& c : cases) EXPECT_EQ(CityHash64(Pattern(c.length)), c.hash) << c.length;
}

TEST(CityHash64, EveryLengthAndEveryByteCounts) {
    std::set<std::uint64_t> seen;
    const std::string base = Pattern(200);
    for (std::size_t length = 0; length <= 200; ++length) {
        const std::string text = base.substr(0, length);
        EXPECT_TRUE(seen.insert(CityHash64(text)).second) << "length " << length;
        // Changing any one byte changes the hash.
        for (std::size_t at = 0; at < length; at += 7) {
            std::string changed = text;
            changed[at] ^= 0x01;
            EXPECT_NE(CityHash64(changed), CityHash64(text)) << length << " at " << at;
        }
    }
    // Unaligned input gives the same result as aligned input.
    const std::string padded = "x" + base;
    EXPECT_EQ(CityHash64(padded.data() + 1, 100), CityHash64(base.data(), 100));
}

TEST(HashCombine, MixesInArgumentOrder) {
    std::uint64_t seed = 0;
    hash_combine(seed, 0);
    EXPECT_EQ(seed, 0x9E3779B9ull);
    seed = 0;
    hash_combine(seed, 1, 2);
    EXPECT_EQ(seed, 0x28CD94BF13ull);  // python3: s ^= (v + 0x9E3779B9 + (s << 6) + (s >> 2)) mod 2^64
    seed = 0;
    hash_combine(seed, 2, 1);
    EXPECT_EQ(seed, 0x28CD94BF53ull);
}

TEST(HashCombine, ValueHashes) {
    EXPECT_EQ(qdrm::lib::HashValue(true), 1u);
    EXPECT_EQ(qdrm::lib::HashValue(false), 0u);
    EXPECT_EQ(qdrm::lib::HashValue(std::int32_t{-1}), 0xFFFFFFFFFFFFFFFFull);  // sign-extended
    EXPECT_EQ(qdrm::lib::HashValue(std::uint32_t{0xFFFFFFFF}), 0xFFFFFFFFull);
    enum class Kind : std::uint16_t { A = 7 };
    EXPECT_EQ(qdrm::lib::HashValue(Kind::A), 7u);
    // Every text type hashes its bytes the same way.
    const std::uint64_t expected = CityHash64("hub-serial");
    EXPECT_EQ(qdrm::lib::HashValue(std::string("hub-serial")), expected);
    EXPECT_EQ(qdrm::lib::HashValue(qdrm::FixedString<32>("hub-serial")), expected);
    EXPECT_EQ(qdrm::lib::HashValue(std::string_view("hub-serial")), expected);
    // A list folds its elements from zero; an empty one is zero.
    EXPECT_EQ(qdrm::lib::HashValue(std::vector<std::string>{}), 0u);
    std::uint64_t folded = 0;
    hash_combine(folded, std::string("a"), std::string("b"));
    EXPECT_EQ(qdrm::lib::HashValue(std::vector<std::string>{"a", "b"}), folded);
    EXPECT_NE(qdrm::lib::HashValue(std::vector<std::string>{"b", "a"}), folded);
}

}  // namespace
