/*
 * Pins the text helpers that split, join, trim, replace, parse number lists and format. Several
 * are run on both std::string and FixedString, and on different containers, because they are
 * templates or overloads whose results must not depend on the type. Where a helper fills an output
 * argument, the test puts something in it first to show that old contents are dropped.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "qdrmlib/FormatText.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmplatform/FixedString.h"

namespace {

using Tokens = std::vector<std::string>;

// Copies the items into one known type, so that any container of texts can be compared with a
// Tokens list.
template <typename Container>
Tokens AsStrings(const Container& c) {
    Tokens out;
    for (const auto& item : c) out.emplace_back(std::string_view(item));
    return out;
}

// Each character of the delimiters separates by itself, so "\r\n" means either one, not the pair.
// Runs and outer delimiters give no empty tokens, and with no delimiters the whole text is one
// token.
TEST(Tokenise, SplitsOnRunsOfDelimiters) {
    const struct {
        std::string in;
        const char* delimiters;
        Tokens tokens;
    } cases[] = {
        {"  a,,b  ", " ,", {"a", "b"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"abc", "", {"abc"}},
        {"a\r\nb\r\n", "\r\n", {"a", "b"}},
        {"key=value=more", "=", {"key", "value", "more"}},
        {"Port 1 mode c", " \t", {"Port", "1", "mode", "c"}},
        {"\t lone \t", " \t", {"lone"}},
    };
    for (const auto& c : cases) {
        // The old element must be gone afterwards: the output is replaced, not appended to.
        Tokens out{"stale"};
        qdrm::tokenise(out, c.in, c.delimiters);
        EXPECT_EQ(out, c.tokens) << '"' << c.in << '"';
    }
}

TEST(Tokenise, FixedContainersGrowAndKeepLongTokensWhole) {
    // Both sizes are exceeded on purpose: ten tokens for 4 in-place slots, and a last token of 25
    // characters for a text of 8.
    boost::container::small_vector<qdrm::FixedString<8>, 4> out;
    qdrm::tokenise(out, std::string_view("0,1,2,3,4,5,6,7,8,a-token-longer-than-eight"), ",");
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[9].view(), "a-token-longer-than-eight");
    EXPECT_EQ(out[4].view(), "4");

    // Fixed text input, list output.
    std::list<std::string> lines;
    qdrm::tokenise(lines, qdrm::FixedString<32>("one\ntwo"), "\n");
    EXPECT_EQ(AsStrings(lines), (Tokens{"one", "two"}));
}

// The separator goes only between elements, so an empty list gives an empty text and a single
// element comes back unchanged.
TEST(Join, JoinsTextsAndNumbers) {
    EXPECT_EQ(qdrm::Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(qdrm::Join(std::vector<std::string>{}, ", "), "");
    EXPECT_EQ(qdrm::Join(std::vector<std::string>{"only"}, ", "), "only");
    EXPECT_EQ(qdrm::Join(boost::container::small_vector<unsigned, 6>{3, 1}, " "), "3 1");
    EXPECT_EQ(qdrm::Join(std::set<std::string>{"b", "a"}, "\n    "), "a\n    b");  // a set in sorted order
    boost::container::small_vector<qdrm::FixedString<256>, 16> fixed{"x", "y"};
    EXPECT_EQ(qdrm::Join(fixed, "\n"), "x\ny");
}

// White space inside the text stays. The byte 0xA0 is kept as well, since it is not ASCII and may
// be part of a longer UTF-8 character.
TEST(Trim, DropsAsciiWhiteSpaceOnly) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {" \thub 1 \r\n", "hub 1"}, {"   ", ""}, {"", ""}, {"\xA0x", "\xA0x"}, {"\v\fa b\v\f", "a b"}, {"x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(qdrm::trim(c.in), c.out) << '"' << c.in << '"';
    EXPECT_EQ(qdrm::trim(qdrm::FixedString<24>("  mid  ")).view(), "mid");
}

// The search goes on after the inserted text, so a replacement that contains the pattern still
// ends. In "aaa" the first two letters become "b" and the third has no partner left, giving "ba".
// An empty pattern changes nothing.
TEST(ReplaceSubstring, ReplacesLeftToRightWithoutRescanning) {
    const struct {
        std::string in;
        std::string_view pattern;
        std::string with;
        std::string out;
    } cases[] = {
        {"${NAME}-${NAME}", "${NAME}", "x", "x-x"},
        {"${NAME}-${NAME}", "${NAME}", "${NAME}${NAME}", "${NAME}${NAME}-${NAME}${NAME}"},
        {"${NAME}", "", "x", "${NAME}"},
        {"aaa", "aa", "b", "ba"},
        {"no placeholder", "${PORT}", "1", "no placeholder"},
        {"${A}", "${A}", "", ""},
    };
    for (const auto& c : cases) {
        // Works on a copy, as the text is edited in place as well as returned.
        std::string text = c.in;
        EXPECT_EQ(qdrm::ReplaceSubstring(text, c.pattern, c.with), c.out) << c.in;
    }
    // A fixed text grows past its in-place capacity rather than cutting.
    qdrm::FixedString<16> fixed("<${EXECUTABLE}>");
    const char* path = "/opt/quendarium/bin/QuendariumApiService";
    // The 15 characters fit the capacity of 16; with the path put in they become 42.
    qdrm::ReplaceSubstring(fixed, "${EXECUTABLE}", path);
    EXPECT_EQ(fixed.view(), "</opt/quendarium/bin/QuendariumApiService>");
}

// Numbers are decimal unless they start with 0x or 0b, so "010" is 10. Reading stops at the first
// character that is no digit: "12abc" gives 12 and "0X1" gives 0. A token with no digits, a minus
// sign or a value above 32 bits fails the call, but the numbers before it stay in the output, as
// {1} for "1,x,3". With `unique` a repeated number is kept once.
TEST(StringToNumberList, ParsesBasesAndStopsAtTheFirstBadToken) {
    const struct {
        std::string in;
        bool unique;
        bool ok;
        std::vector<std::uint32_t> numbers;
    } cases[] = {
        {"1,2,0x10,0b11", true, true, {1, 2, 16, 3}},
        {"1,1,2", true, true, {1, 2}},
        {"1,1,2", false, true, {1, 1, 2}},
        {"1,x,3", true, false, {1}},
        {"4294967296", true, false, {}},
        {"4294967295", true, true, {4294967295u}},
        {"12abc", true, true, {12}},
        {"", true, true, {}},
        {"010", true, true, {10}},
        {"0x", true, false, {}},
        {"-1", true, false, {}},
        {" 7,,8,", true, true, {7, 8}},
        {"0xFFFFFFFF,0X1", true, true, {0xFFFFFFFFu, 0}},  // only lower-case x is a prefix
    };
    for (const auto& c : cases) {
        // The 99 must vanish even when the very first token is bad.
        std::vector<std::uint32_t> out{99};
        EXPECT_EQ(qdrm::StringToNumberList(out, c.in, c.unique, ","), c.ok) << c.in;
        EXPECT_EQ(out, c.numbers) << c.in;
    }
}

// FormatText takes a va_list, so this turns a plain argument list into one.
std::string Formatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Held in a local because va_end has to run after the formatting and before the return.
    std::string text = qdrm::lib::FormatText(format, arguments);
    va_end(arguments);
    return text;
}

TEST(FormatText, KeepsATextOfAnyLengthWhole) {
    const std::string long_(5000, 'x');
    EXPECT_EQ(Formatted("[%s] %d:%s", "org", 7, long_.c_str()), "[org] 7:" + long_);
    EXPECT_EQ(Formatted("%s", ""), "");
}

}  // namespace
