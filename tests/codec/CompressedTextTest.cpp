#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "qdrmlib/CompressedText.h"
#include "qdrmlib/ZLibOps.h"
#include "qdrmplatform/FixedString.h"

namespace {

using qdrm::base64::CompressAndEncode;
using qdrm::base64::DecodeAndDecompress;

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

TEST(CompressAndEncode, WritesAZlibStreamAtLevelOneInPaddedBase64) {
    std::string text = "untouched";
    ASSERT_TRUE(CompressAndEncode(text, std::string_view("abc")));
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
    const std::string compressed = qdrm::base64::Decode(text);
    ASSERT_GE(compressed.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x01);
    if (compressed.size() % 3 != 0) {
        EXPECT_EQ(text.back(), '=');
    }

    std::string back;
    ASSERT_TRUE(DecodeAndDecompress(back, text));
    EXPECT_EQ(back, "abc");
}

TEST(CompressAndEncode, RoundTripsThroughEveryContainerKind) {
    const std::string snapshot = RandomBytes(700, 1) + std::string(3000, 'p') + RandomBytes(2000, 2);
    // Fixed byte vector in, fixed text out (the snapshot path).
    boost::container::small_vector<std::uint8_t, 1024> input(snapshot.begin(), snapshot.end());
    qdrm::FixedString<1024> text;
    ASSERT_TRUE(CompressAndEncode(text, input));
    std::string back;
    ASSERT_TRUE(DecodeAndDecompress(back, text));
    EXPECT_EQ(back, snapshot);

    // Incompressible data larger than the first output guess grows until it fits.
    const std::string noise = RandomBytes(5000, 3);
    std::string noiseText;
    ASSERT_TRUE(CompressAndEncode(noiseText, noise));
    qdrm::FixedString<2048> noiseBack;
    ASSERT_TRUE(DecodeAndDecompress(noiseBack, noiseText));
    EXPECT_EQ(noiseBack.view(), noise);
}

TEST(CompressAndEncode, EmptyInputIsRefusedBothWays) {
    std::string out = "keep";
    EXPECT_FALSE(CompressAndEncode(out, std::string()));
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(DecodeAndDecompress(out, std::string()));
    EXPECT_EQ(out, "keep");
}

// Texts made once with python3 (zlib 1.2.13, base64):
//   base64.b64encode(zlib.compress(b"abc", 1))
//   base64.b64encode(zlib.compress(b"The quick brown fox jumps over the lazy dog", 9))
//   base64.b64encode(gzip.compress(b"hello gzip\n", mtime=0))
//   base64.b64encode(zlib.compress(b"x" * 100000, 1))
//   base64.b64encode(zlib.compress(b"first", 1) + b"garbage")
TEST(DecodeAndDecompress, ReadsZlibAndGzipFromPython) {
    const struct {
        std::string text;
        std::string content;
    } cases[] = {
        {"eAFLTEoGAAJNASc=", "abc"},
        {"eNoLyUhVKCzNTM5WSCrKL89TSMuvUMgqzS0oVsgvSy1SKAFK5yRWVSqk5KcDAFvcD9o=",
         "The quick brown fox jumps over the lazy dog"},
        {"H4sIAAAAAAACA8tIzcnJV0ivyizgAgA5fGNWCwAAAA==", "hello gzip\n"},
        {"eAFLyywqLgEABlcCKWdhcmJhZ2U=", "first"},  // bytes after the stream are ignored
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(DecodeAndDecompress(out, c.text)) << c.text;
        EXPECT_EQ(out, c.content);
    }

    // 100000 bytes from about 400: the output doubles many times from its first guess.
    const std::string x100000 =
        "eAHt0DEBAAAAwqDai28ND4hAYcCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYM"
        "CAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCA"
        "AQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQ"
        "MGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMG"
        "DBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDB"
        "gwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAQMGDBgwYMDA68AAfiolug==";
    std::string big;
    ASSERT_TRUE(DecodeAndDecompress(big, x100000));
    EXPECT_EQ(big, std::string(100000, 'x'));

    // The same with a cap below its size: refused, and the output stops at the cap.
    std::string capped;
    EXPECT_FALSE(DecodeAndDecompress(capped, x100000, 1000));
    EXPECT_EQ(capped.size(), 1000u);
    // Also when the output already has room for far more than the cap.
    std::string roomy(200000, '\0');
    EXPECT_FALSE(DecodeAndDecompress(roomy, x100000, 1000));
    EXPECT_EQ(roomy.size(), 1000u);
}

// Also from python3:
//   raw deflate: co = zlib.compressobj(1, zlib.DEFLATED, -15); base64 of co.compress(b"raw deflate data") + co.flush()
//   cut-off: the first 138 of the 277 bytes of zlib.compress(bytes((i*i*31+7) % 251 for i in range(600)), 1)
//   bad checksum: zlib.compress(b"checksum", 1) with its last byte set to 0
TEST(DecodeAndDecompress, RefusesRawDeflateCutOffAndDamagedStreams) {
    const char* cases[] = {
        "K0osV0hJTctJLElVSEksSQQA",
        "eAFjV2tWZpQtF3nFEf/lzCPrs4u2cs/KqTkVrWXeJHD9od6W2paTgeLSsXcXLHyQpKQQc21y33HnHx+054d5171fPPWoxZPLrAVyXCZz3A3C96R45V0oj"
        "ai8URVVcaU4IPtIglXQCkcJ3Qaxp999bq3exTM9tXC3h7BM8osN2341unl28Z0+zdfl",
        "eAFLzkhNzi4uzQUADqEDAA==",
    };
    for (const char* text : cases) {
        std::string out;
        EXPECT_FALSE(DecodeAndDecompress(out, std::string_view(text))) << text;
    }
    EXPECT_THROW(
        {
            std::string out;
            DecodeAndDecompress(out, std::string("eAFL TEoGAAJNASc="));
        },
        qdrm::base64::symbol_error);
}

// A compressed input cut anywhere must end with false, never grow its output forever.
TEST(ZLibOps, EveryCutOffInputEndsWithFalse) {
    const std::string content = std::string(20000, 'a') + RandomBytes(3000, 4) + std::string(20000, 'b');
    std::string compressed;
    {
        qdrm::zip::DeflateStream stream(1);
        ASSERT_TRUE(qdrm::zip::detail::ZLibOps_<true>::process(stream, compressed, content));
    }
    qdrm::zip::InflateStream stream;  // one stream, reset for every input
    for (std::size_t length = 1; length < compressed.size(); length += 1 + length / 8) {
        std::string out;
        EXPECT_FALSE(qdrm::zip::detail::ZLibOps_<false>::process(stream, out, std::string_view(compressed.data(), length)))
            << length;
        EXPECT_LE(out.size(), content.size());
    }
    std::string whole;
    EXPECT_TRUE(qdrm::zip::detail::ZLibOps_<false>::process(stream, whole, compressed));
    EXPECT_EQ(whole, content);
}

// A small input that expands past the default cap (64 MiB) is refused.
TEST(ZLibOps, DefaultCapStopsADecompressionBomb) {
    const std::string zeros(qdrm::zip::kDefaultMaxDecompressedSize + 1, '\0');
    std::string bomb;
    {
        qdrm::zip::DeflateStream stream(1);
        ASSERT_TRUE(qdrm::zip::detail::ZLibOps_<true>::process(stream, bomb, zeros));
    }
    ASSERT_LT(bomb.size(), 1024u * 1024);
    qdrm::zip::InflateStream stream;
    std::string out;
    EXPECT_FALSE(qdrm::zip::detail::ZLibOps_<false>::process(stream, out, bomb));
    EXPECT_EQ(out.size(), qdrm::zip::kDefaultMaxDecompressedSize);
    // Exactly at the cap still fits.
    std::string atCap;
    qdrm::zip::DeflateStream deflate(1);
    ASSERT_TRUE(qdrm::zip::detail::ZLibOps_<true>::process(
        deflate, atCap, std::string_view(zeros.data(), qdrm::zip::kDefaultMaxDecompressedSize)));
    EXPECT_TRUE(qdrm::zip::detail::ZLibOps_<false>::process(stream, out, atCap));
    EXPECT_EQ(out.size(), qdrm::zip::kDefaultMaxDecompressedSize);
}

}  // namespace
