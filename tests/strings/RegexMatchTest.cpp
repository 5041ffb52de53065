/*
 * Pins how a captured group becomes a number or a text, what the output holds after a failed call,
 * and how the Regex class reads its patterns. The tests are mostly tables run through one loop,
 * with the input streamed into the failure message to name the row. Outputs start from a
 * recognisable value such as 42 or "old", so a result left alone can be told from one overwritten.
 * The last test covers the capping of line lengths on its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gsl/narrow>

#include "qdrmlib/Regex.h"
#include "qdrmlib/RegexMatch.h"
#include "qdrmplatform/FixedString.h"

namespace {

// Group 1 is the rest of the line after any spaces. It may be empty, so "level:" still matches.
constexpr const char* kLevel = "level: *([^\n]*)";

// There are two kinds of failure. With no group to read (no match, or group 2 of a pattern that
// has one) the output keeps 42; a group that is found but gives no number of the output's type
// sets it to 0.
TEST(GetRegexMatchedNumber, ReadsTheGroupAsANumber) {
    const struct {
        std::string text;
        std::int32_t group;
        bool ok;
        std::int32_t value;  // 42 is the value before the call
    } cases[] = {
        {"AC powered: false\nlevel: 87\nscale: 100\n", 1, true, 87},
        {"level: abc", 1, false, 0},
        {"no such line", 1, false, 42},
        {"level: 87", 2, false, 42},
        {"level: 0x1F", 1, true, 31},
        {"level: 0b101", 1, true, 5},
        {"level: -12 %", 1, true, -12},
        {"level: 3000000000", 1, false, 0},
        {"level: 99999999999999999999", 1, false, 0},
        {"level:", 1, false, 0},
    };
    for (const auto& c : cases) {
        // Seeded again for each row, so a 42 afterwards shows that this very call left it alone.
        std::int32_t value = 42;
        EXPECT_EQ(qdrm::lib::GetRegexMatchedNumber(value, c.text, kLevel, c.group), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // The range is that of the output's type: 3000000000 is above the 32-bit maximum of 2147483647
    // and fails in the table, yet fits here.
    std::int64_t wide = 0;
    EXPECT_TRUE(qdrm::lib::GetRegexMatchedNumber(wide, std::string("level: 3000000000"), kLevel, 1));
    EXPECT_EQ(wide, 3000000000);
}

TEST(GetRegexMatchedString, ReadsTheGroupAsText) {
    std::string name = "old";
    EXPECT_TRUE(qdrm::lib::GetRegexMatchedString(name, std::string("x\nname: Pixel 7\nmore"), "name: *([^\n]*)", 1));
    EXPECT_EQ(name, "Pixel 7");
    EXPECT_FALSE(qdrm::lib::GetRegexMatchedString(name, std::string("nothing"), "name: *([^\n]*)", 1));
    EXPECT_EQ(name, "Pixel 7");

    // A group that took no part in the match gives an empty text.
    qdrm::FixedString<24> optional("old");
    // Group 2 exists in the pattern but the optional part was skipped, so the call succeeds and
    // "old" is replaced, unlike a group number beyond the pattern's last.
    EXPECT_TRUE(qdrm::lib::GetRegexMatchedString(optional, std::string("id"), "id(:(\\d+))?", 2));
    EXPECT_EQ(optional.view(), "");
}

// These two throw instead of returning false, so a caller that checks only the result does not
// handle them.
TEST(RegexHelpers, NegativeGroupAndBadPatternThrow) {
    std::int32_t value = 0;
    EXPECT_THROW(qdrm::lib::GetRegexMatchedNumber(value, std::string("level: 1"), kLevel, -1), gsl::narrowing_error);
    EXPECT_THROW(qdrm::lib::GetRegexMatchedNumber(value, std::string("x"), "([", 1), std::invalid_argument);
}

// What a phone prints may hold a line of any length: the engine walks it without
// recursing once per character, so no thread's stack limits it.
TEST(RegexHelpers, ALineOfHundredsOfKilobytesIsSearchedWhole) {
    const std::string value(200'000, 'A');
    // The long line stands in the middle, so the last search below has to get past it to reach the
    // model.
    const std::string output =
        "[ro.build.type]: [user]\n[ro.serialno]: [" + value + "]\n[ro.product.model]: [Pixel 7]\n";
    std::string found;
    ASSERT_TRUE(qdrm::lib::GetRegexMatchedString(found, output, "\\[ro.serialno\\]: \\[(.*)\\]", 1));
    EXPECT_EQ(found, value);
    ASSERT_TRUE(qdrm::lib::GetRegexMatchedString(found, output, "serialno\\]: *([^\n]*)", 1));
    // The pattern consumes "]: " before the group, which then runs from '[' to ']': 200,000
    // characters and the two brackets.
    EXPECT_EQ(found.size(), value.size() + 2);
    ASSERT_TRUE(qdrm::lib::GetRegexMatchedString(found, output, "\\[ro.product.model\\]: \\[(.*)\\]", 1));
    EXPECT_EQ(found, "Pixel 7");
}

// Boost's own defaults differ from the ECMAScript grammar the patterns are written in.
TEST(Regex, DotAndAnchorsKeepTheirECMAScriptMeaning) {
    // A dot stops at a line feed but takes \x1d, and ^ and $ hold only at the ends of the whole
    // text, not at inner lines. The greedy (.*) therefore reaches the last ']' of its own line:
    // "[1] [2]" is taken whole, and "[y]" is never reached.
    const struct {
        const char* pattern;
        unsigned options;
        // The literal is split after \x1d because 'b' is a hex digit too and would be read into
        // the escape.
        const char* text;
        const char* match;  // null: none
    } cases[] = {
        {"a.b", 0, "a\nb", nullptr},
        {"a.b", 0, "a\x1d" "b", "a\x1d" "b"},
        {"^b", 0, "a\nb", nullptr},
        {"a$", 0, "a\nb", nullptr},
        {"^a.*$", 0, "abc", "abc"},
        {"\\[x\\]: \\[(.*)\\]", 0, "[x]: [1\n]", nullptr},
        {"\\[x\\]: \\[(.*)\\]", 0, "[x]: [1] [2]\n[y]: [3]", "[x]: [1] [2]"},
        {"[^\\]]+", 0, "ab]c", "ab"},
        {"\\d+", 0, "level: 87", "87"},
        {"pixel", 0, "Google PIXEL 7", nullptr},
        {"pixel", qdrm::lib::Regex::kIgnoreCase, "Google PIXEL 7", "PIXEL"},
    };
    for (const auto& c : cases) {
        qdrm::lib::Regex expression;
        std::string error;
        ASSERT_TRUE(expression.Compile(c.pattern, c.options, error)) << c.pattern << ": " << error;
        std::vector<std::string_view> groups;
        EXPECT_EQ(expression.Search(c.text, groups), c.match != nullptr) << c.pattern << " in " << c.text;
        // The overload without groups must give the same answer.
        EXPECT_EQ(expression.Search(c.text), c.match != nullptr) << c.pattern << " in " << c.text;
        if (c.match) {
            // Element 0 is the whole match, not the first capture.
            EXPECT_EQ(groups.at(0), c.match) << c.pattern;
        }
    }
    qdrm::lib::Regex bad;
    std::string error;
    // A pattern that does not compile is reported by the result and the error text, not by an
    // exception, and the object then finds nothing.
    EXPECT_FALSE(bad.Compile("(", 0, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(bad.IsCompiled());
    EXPECT_FALSE(bad.Search("("));
}

// The 40 letters can be shared out between the inner and outer '+' in 2^39 ways, and the "!" makes
// each one fail at '$'. The engine gives up with an exception, which the helper turns into false,
// leaving the output as it was.
TEST(Regex, AMatchThatGrowsTooCostlyEndsAndTheHelpersFindNothing) {
    qdrm::lib::Regex runaway;
    std::string error;
    ASSERT_TRUE(runaway.Compile("(a+)+$", 0, error)) << error;
    const std::string text = std::string(40, 'a') + "!";
    EXPECT_THROW(runaway.Search(text), std::runtime_error);
    std::string found = "old";
    EXPECT_FALSE(qdrm::lib::GetRegexMatchedString(found, text, "(a+)+$", 0));
    EXPECT_EQ(found, "old");
}

// The limit of 4 excludes the line feed and starts afresh on each line. A carriage return counts
// as an ordinary character, so it is cut from "abcdefgh\r\n".
TEST(CapLineLengths, CutsEachLongLineAndKeepsTheLineEnds) {
    const struct {
        std::string text;
        std::string capped;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"abcd", "abcd"},
        {"abcde", "abcd"},
        {"abcdefgh\nxy\n\nabcdefgh", "abcd\nxy\n\nabcd"},
        {"\n\n", "\n\n"},
        {"abcdefgh\r\n", "abcd\n"},
        {std::string(100'000, 'A') + "\nlevel: 87\n", "AAAA\nleve\n"},
    };
    // Only the first 20 characters are shown, as one row holds 100,000.
    for (const auto& c : cases) EXPECT_EQ(qdrm::lib::CapLineLengths(c.text, 4), c.capped) << c.text.substr(0, 20);
}

}  // namespace
