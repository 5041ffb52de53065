/*
 * Checks the reading of one property into an integer of a given width and sign. A number is stored
 * if it fits and otherwise leaves 0, data is copied byte by byte if its size matches, and values
 * of other kinds leave the target alone. The tables run through Check, which compares both the
 * result and the stored bits, since a failed call may also have written to the target.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "qdrmlib/corefoundation/Conversions.h"

namespace {

using namespace std::string_literals;
using qdrm::platform::NumberType;
using qdrm::platform::PropertyNumber;
using qdrm::platform::PropertyValue;
namespace cf = qdrm::core_foundation;

// Small enough for every target type used here, and not 0.
constexpr std::uint64_t kUntouched = 0x5A;

struct Case {
    PropertyValue value;
    bool ok;
    std::uint64_t expected;  // the target's bit pattern, widened
};

// Every case starts from kUntouched, so "unchanged" and "stored 0" are told apart.
template <typename T>
void Check(const char* target, std::initializer_list<Case> cases) {
    int row = 0;
    for (const Case& c : cases) {
        T out = static_cast<T>(kUntouched);
        EXPECT_EQ(cf::GetCFPropertyHelper(out, c.value), c.ok) << target << " row " << row;
        // Widening a negative value fills the upper bits with ones, so they are masked off to the
        // target's width. For a 32-bit -7 that turns 0xFFFFFFFFFFFFFFF9 into 0xFFFFFFF9, which is
        // what the tables list.
        EXPECT_EQ(static_cast<std::uint64_t>(out) & std::numeric_limits<std::make_unsigned_t<T>>::max(), c.expected)
            << target << " row " << row;
        ++row;
    }
}

PropertyValue S16(std::int16_t v) { return PropertyNumber::SInt16(v); }
PropertyValue S32(std::int32_t v) { return PropertyNumber::SInt32(v); }
PropertyValue S64(std::int64_t v) { return PropertyNumber::SInt64(v); }
PropertyValue F(float v) { return PropertyNumber::Float(v); }
PropertyValue D(double v) { return PropertyNumber::Double(v); }

// A floating number is compared with the limits before its fraction is cut: 2147483647.5 is
// refused although cutting it would fit, and so is -0.5 for an unsigned target. Within the limits
// -3.9 becomes -3, which is 0xFFFFFFFD.
TEST(IntegerProperty, NumbersMustFitTheTarget) {
    Check<std::int32_t>("int32", {
        {S16(-7), true, 0xFFFFFFF9},
        {S32(std::numeric_limits<std::int32_t>::min()), true, 0x80000000},
        {S64(-2147483648LL), true, 0x80000000},
        {S64(2147483648LL), false, 0},
        {D(2147483647.0), true, 0x7FFFFFFF},
        {D(2147483647.5), false, 0},
        {D(-2147483648.0), true, 0x80000000},
        {D(-2147483648.5), false, 0},
        {D(-3.9), true, 0xFFFFFFFD},
        {F(1e10f), false, 0},
    });
    // A negative integer is taken into an unsigned target, keeping its bits, when its own type is
    // no wider than the target. So the 16-bit -1 and the 32-bit -2 pass here, while the 64-bit -1
    // is refused.
    Check<std::uint32_t>("uint32", {
        {S16(-1), true, 0xFFFFFFFF},
        {S32(-2), true, 0xFFFFFFFE},
        {S64(0xFFFFFFFFLL), true, 0xFFFFFFFF},
        {S64(0x100000000LL), false, 0},
        {S64(-1), false, 0},
        {D(4294967295.0), true, 0xFFFFFFFF},
        {D(4294967296.0), false, 0},
        {D(-0.5), false, 0},
        {F(3.99f), true, 3},
    });
    // The first floating value is 2^64 - 2048, the largest double below 2^64; the next one up is
    // 2^64 itself and no longer fits.
    Check<std::uint64_t>("uint64", {
        {S16(-1), true, 0xFFFFFFFFFFFFFFFF},
        {S32(-1), true, 0xFFFFFFFFFFFFFFFF},
        {S64(-2), true, 0xFFFFFFFFFFFFFFFE},
        {D(18446744073709549568.0), true, 0xFFFFFFFFFFFFF800},
        {D(18446744073709551616.0), false, 0},
        {D(-1.0), false, 0},
    });
    Check<std::uint16_t>("uint16", {
        {S16(-1), true, 0xFFFF},
        {S32(65535), true, 0xFFFF},
        {S32(65536), false, 0},
        {S32(-1), false, 0},
        {S64(65535), true, 0xFFFF},
        {S64(-1), false, 0},
        {D(65535.0), true, 0xFFFF},
        {D(65536.0), false, 0},
    });
    // All integer sources are wider than this target, so negative ones are refused throughout. 0.9
    // is a success that stores 0, and only the result tells it from a refusal.
    Check<std::uint8_t>("uint8", {
        {S16(255), true, 0xFF},
        {S16(256), false, 0},
        {S16(-1), false, 0},
        {S32(300), false, 0},
        {S64(255), true, 0xFF},
        {S64(-255), false, 0},
        {D(255.0), true, 0xFF},
        {D(255.5), false, 0},
        {F(0.9f), true, 0},
    });
}

TEST(IntegerProperty, OtherNumberTypesMissingAndOtherKinds) {
    // These leave 0 behind, so a caller that ignores the result reads 0 and not its earlier value.
    const PropertyValue zeroed[] = {
        PropertyValue(),  // no such property
        PropertyNumber::OfType(NumberType::SInt8, std::int64_t{1}),
        PropertyNumber::OfType(NumberType::Int, std::int64_t{1}),
        PropertyNumber::OfType(NumberType::Float64, 1.0),
        PropertyNumber::OfType(NumberType::CGFloat, 1.0),
        PropertyNumber::Double(std::numeric_limits<double>::quiet_NaN()),
    };
    for (const PropertyValue& value : zeroed) {
        std::uint32_t out = kUntouched;
        EXPECT_FALSE(cf::GetCFPropertyHelper(out, value));
        EXPECT_EQ(out, 0u);
    }
    // Here the target keeps its value. A boolean is no integer for this function, and two bytes of
    // data do not fill a four-byte target.
    const PropertyValue unchanged[] = {
        PropertyValue(true),
        PropertyValue("4"),
        PropertyValue::Data("\x01\x02"s),  // not the target's size
        PropertyValue(PropertyValue::Array{PropertyNumber::SInt32(4)}),
    };
    for (const PropertyValue& value : unchanged) {
        std::uint32_t out = kUntouched;
        EXPECT_FALSE(cf::GetCFPropertyHelper(out, value));
        EXPECT_EQ(out, kUntouched);
    }
}

TEST(IntegerProperty, DataOfTheTargetSizeIsCopiedInHostOrder) {
    // The bytes are taken as they lie in memory, so 86 80 31 A0 reads as 0xA0318086; on a
    // big-endian host the expected values would be wrong.
    static_assert(std::endian::native == std::endian::little, "the expected values below are little-endian");
    std::uint16_t u16 = 0;
    EXPECT_TRUE(cf::GetCFPropertyHelper(u16, PropertyValue::Data("\x34\x12")));
    EXPECT_EQ(u16, 0x1234);
    std::uint8_t u8 = 0;
    EXPECT_TRUE(cf::GetCFPropertyHelper(u8, PropertyValue::Data("\xFE")));
    EXPECT_EQ(u8, 0xFE);
    std::uint32_t u32 = 0;
    EXPECT_TRUE(cf::GetCFPropertyHelper(u32, PropertyValue::Data("\x86\x80\x31\xA0")));
    EXPECT_EQ(u32, 0xA0318086u);
    std::int32_t i32 = 0;
    EXPECT_TRUE(cf::GetCFPropertyHelper(i32, PropertyValue::Data("\xFF\xFF\xFF\xFF")));
    EXPECT_EQ(i32, -1);
    std::uint64_t u64 = 0;
    // The s suffix is needed for the NUL bytes; without it only the first byte would remain.
    EXPECT_TRUE(cf::GetCFPropertyHelper(u64, PropertyValue::Data("\x01\0\0\0\0\0\0\x80"s)));
    EXPECT_EQ(u64, 0x8000000000000001u);
    // Four bytes for an eight-byte target are refused and the value read before stays.
    EXPECT_FALSE(cf::GetCFPropertyHelper(u64, PropertyValue::Data("\x01\0\0\0"s)));
    EXPECT_EQ(u64, 0x8000000000000001u);
}

}  // namespace
