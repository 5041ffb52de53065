#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include <gsl/narrow>

#include "qdrmlib/RegexMatch.h"
#include "qdrmplatform/FixedString.h"

namespace {

constexpr const char* kLevel = "level: *([^\n]*)";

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
        std::int32_t value = 42;
        EXPECT_EQ(qdrm::lib::GetRegexMatchedNumber(value, c.text, kLevel, c.group), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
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
    EXPECT_TRUE(qdrm::lib::GetRegexMatchedString(optional, std::string("id"), "id(:(\\d+))?", 2));
    EXPECT_EQ(optional.view(), "");
}

TEST(RegexHelpers, NegativeGroupAndBadPatternThrow) {
    std::int32_t value = 0;
    EXPECT_THROW(qdrm::lib::GetRegexMatchedNumber(value, std::string("level: 1"), kLevel, -1), gsl::narrowing_error);
    EXPECT_THROW(qdrm::lib::GetRegexMatchedNumber(value, std::string("x"), "([", 1), std::regex_error);
}

}  // namespace
