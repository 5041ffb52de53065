// The number syntax of hub replies.
#include <gtest/gtest.h>

#include <cstdint>

#include "qdrmapi/parsers/ReplyFields.h"

namespace {

using qdrm::api::parser::ReadReplyInteger;
using qdrm::api::parser::ReadReplyReal;

// Reading stops at the first character that does not belong to the number, so "12abc" gives 12.
// The prefix picks the base: "0b101" is 4 + 1 = 5.
TEST(ReplyFields, IntegersInThreeBasesWithTrailingTextIgnored) {
    struct Case {
        const char* m_text;
        bool m_read;
        std::int32_t m_value;
    };
    for (const Case& c : {Case{"0x1F", true, 31}, Case{"0b101", true, 5}, Case{"12abc", true, 12},
                          Case{"  42", true, 42}, Case{"-7", true, -7}, Case{"2147483647", true, 2147483647},
                          Case{"-2147483648", true, INT32_MIN}, Case{"2147483648", false, 0}, Case{"x", false, 0},
                          Case{"", false, 0}, Case{"0x", true, 0}, Case{"-", false, 0}}) {
        // A bare "0x" still reads as 0, while a sign without digits fails. 2147483648 is one above
        // the signed maximum and is refused, not wrapped.
        std::int32_t value = 0;
        EXPECT_EQ(ReadReplyInteger(c.m_text, value), c.m_read) << c.m_text;
        if (c.m_read) { EXPECT_EQ(value, c.m_value) << c.m_text; }
    }
    // The type of the output sets the range: 0xFFFFFFFF fills 32 unsigned bits, 0x100000000 needs
    // 33.
    std::uint32_t unsignedValue = 0;
    EXPECT_FALSE(ReadReplyInteger("-1", unsignedValue));
    EXPECT_TRUE(ReadReplyInteger("0xFFFFFFFF", unsignedValue));
    EXPECT_EQ(unsignedValue, 0xFFFFFFFFu);
    EXPECT_FALSE(ReadReplyInteger("0x100000000", unsignedValue));
}

TEST(ReplyFields, RealsWithinTheRangeOfAFloat) {
    float value = 0;
    EXPECT_TRUE(ReadReplyReal("5.12", value));
    EXPECT_FLOAT_EQ(value, 5.12f);
    EXPECT_TRUE(ReadReplyReal("3.4028235e38", value));
    // 1e39 passes the largest float, about 3.4e38. The words "nan" and "inf" are refused like any
    // other text.
    for (const char* text : {"1e39", "-1e39", "abc", "", "nan", "inf"}) EXPECT_FALSE(ReadReplyReal(text, value)) << text;
    // Longer than any hub value, still read whole.
    EXPECT_TRUE(ReadReplyReal(std::string(100, '0') + "1.5", value));
    EXPECT_FLOAT_EQ(value, 1.5f);
}

}  // namespace
