/*
 * Checks Base64 encoding and decoding in two forms, the standard alphabet with padding and the
 * URL-safe one without. Fixed vectors pin the exact text, and round trips then cover lengths and
 * byte values through the overloads that fill a container passed in. The remaining tests feed
 * malformed text to the decoder and check which exception type comes out and how those types are
 * related.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/Base64.h"
#include "qdrmplatform/FixedString.h"

namespace {

namespace b64 = qdrm::base64;
using b64::Alphabet;
using namespace std::string_literals;

// RFC 4648 section 10 test vectors; the URL-safe column from python3:
//   base64.urlsafe_b64encode(data).rstrip(b"=")
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    // Strings rather than char pointers, because the last case ends in a zero byte, which its s
    // suffix keeps. Its four bytes make one full block, using both symbols that differ between the
    // alphabets, and one block of a single byte.
    const struct {
        std::string bytes;
        std::string standard;
        std::string url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xfe\x00"s, "+//+AA==", "-__-AA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b64::Encode(c.bytes), c.standard);
        EXPECT_EQ(b64::Encode(c.bytes, Alphabet::UrlUnpadded), c.url);
        EXPECT_EQ(b64::Decode(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(b64::Decode(c.url, Alphabet::UrlUnpadded), c.bytes) << c.url;
    }
}

TEST(Base64, RoundTripsEveryByteAndLengthThroughOtherContainers) {
    std::vector<std::uint8_t> bytes;
    // Round i tests i bytes, from none to 299.
    for (int i = 0; i < 300; ++i) {
        // The 64 is no limit on the text here: 299 bytes encode to 400 characters and must still
        // come back whole.
        qdrm::FixedString<64> text;
        b64::Encode(text, bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        // Starts filled to show that Decode replaces the content instead of adding to it.
        std::vector<std::uint8_t> back{1, 2, 3};
        b64::Decode(back, text);
        EXPECT_EQ(back, bytes) << i;

        std::string url;
        b64::Encode(url, bytes, Alphabet::UrlUnpadded);
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
        std::string urlBack;
        b64::Decode(urlBack, url, Alphabet::UrlUnpadded);
        EXPECT_EQ(urlBack, std::string(bytes.begin(), bytes.end()));
        // As 37 is odd, the first 256 values pushed are all different, so every byte value occurs.
        bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    }
}

// Stands for the exception type expected of a refused text.
enum class Error { Symbol, Padding, Length };

TEST(Base64, RefusesAnythingButStrictBase64) {
    // The same five symbols "Zm9vY" fail differently: the standard form misses its multiple of
    // four, while the URL-safe form is left with a last block of one symbol, whose 6 bits cannot
    // fill a byte.
    const struct {
        std::string text;
        Alphabet alphabet;
        Error error;
    } cases[] = {
        {"Zm9v\n", Alphabet::Standard, Error::Symbol},  // no line breaks
        {"Zm 9v", Alphabet::Standard, Error::Symbol},
        {"Zm9v-_==", Alphabet::Standard, Error::Symbol},  // URL-safe symbols in the standard form
        {"Zm+/", Alphabet::UrlUnpadded, Error::Symbol},   // and the other way round
        {"Zm8=", Alphabet::UrlUnpadded, Error::Symbol},   // no padding in the URL-safe form
        {"Zm\x80v", Alphabet::Standard, Error::Symbol},
        {"Zm9vY", Alphabet::Standard, Error::Padding},  // 5 characters
        {"Zm8", Alphabet::Standard, Error::Padding},     // padding missing
        {"Zg=", Alphabet::Standard, Error::Padding},
        {"Zg=a", Alphabet::Standard, Error::Padding},  // a symbol after padding
        {"Zg==Zm9v", Alphabet::Standard, Error::Padding},
        {"====", Alphabet::Standard, Error::Padding},
        {"Z===", Alphabet::Standard, Error::Length},
        {"Zm9vY", Alphabet::UrlUnpadded, Error::Length},
    };
    for (const auto& c : cases) {
        try {
            b64::Decode(c.text, c.alphabet);
            // Records the failure without leaving the loop, so the other cases still run.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const b64::symbol_error&) {
            EXPECT_EQ(c.error, Error::Symbol) << c.text;
        } catch (const b64::padding_error&) {
            EXPECT_EQ(c.error, Error::Padding) << c.text;
        } catch (const b64::invalid_input_length& e) {
            EXPECT_EQ(c.error, Error::Length) << c.text;
            // Both length cases leave one symbol in the last block, hence one message for both.
            EXPECT_STREQ(e.what(), "invalid number of symbols in last base64 block: found 1, expected 2 or 3");
        }
    }
}

TEST(Base64, ErrorsAreParseErrorsAndStandardExceptions) {
    try {
        b64::Decode("Zm 9v");
        FAIL();
    } catch (const b64::parse_error& e) {
        // Compiles only while parse_error derives publicly from std::exception.
        const std::exception& standard = e;
        // The message gives the refused symbol by its character code, 32 for the space.
        EXPECT_NE(std::string(standard.what()).find("32"), std::string::npos) << standard.what();
    }
    try {
        b64::Decode("Zm9vY");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(dynamic_cast<const b64::padding_error*>(&e), nullptr);
    }
}

}  // namespace
