/*
 * Checks how property values become ordinary C++ values: integers, boost::any, texts, lists and
 * maps. Each test builds its values in memory, calls a conversion, and looks both at the result
 * and at what is left in the target. Targets often start with an old entry, because the
 * conversions differ there: a text is emptied on refusal, a list is appended to, and a map is
 * cleared only once the value proves to be a dictionary. The tests share nothing but two
 * constants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "qdrmlib/corefoundation/Conversions.h"

namespace {

using namespace std::string_literals;
using qdrm::core_foundation::AnyMap;
using qdrm::core_foundation::IntegerMap;
using qdrm::core_foundation::StringList;
using qdrm::platform::NumberType;
using qdrm::platform::PropertyDate;
using qdrm::platform::PropertyNumber;
using qdrm::platform::PropertyValue;
namespace cf = qdrm::core_foundation;

// A double holds 2^63 exactly. It is one more than the largest 64-bit integer, while its negative
// is the smallest one and still fits.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fractions are cut towards zero, so 2.75 gives 2 and -2.9 gives -2. Number types such as SInt8 or
// CFIndex are left out even though their values would fit: the type decides, not the size of the
// number.
TEST(CFNumbers, IntegerConversionFollowsTheNumberTypeTable) {
    // A dictionary of numbers read into a map of 64-bit integers shows which convert and to what.
    const struct {
        const char* key;
        PropertyNumber number;
        // Without a value, the key must be absent from the map; a stored 0 would be wrong.
        std::optional<std::int64_t> integer;
    } cases[] = {
        {"s16", PropertyNumber::SInt16(-5), -5},
        {"s32", PropertyNumber::SInt32(100000), 100000},
        {"s64", PropertyNumber::SInt64(std::int64_t{1} << 40), std::int64_t{1} << 40},
        {"float", PropertyNumber::Float(2.75f), 2},
        {"double-negative", PropertyNumber::Double(-2.9), -2},
        {"double-lowest", PropertyNumber::Double(-kTwoTo63), std::numeric_limits<std::int64_t>::min()},
        {"double-2^63", PropertyNumber::Double(kTwoTo63), std::nullopt},
        {"double-huge", PropertyNumber::Double(1e19), std::nullopt},
        {"double-nan", PropertyNumber::Double(kNaN), std::nullopt},
        {"sint8", PropertyNumber::OfType(NumberType::SInt8, std::int64_t{5}), std::nullopt},
        {"float32", PropertyNumber::OfType(NumberType::Float32, 1.0), std::nullopt},
        {"cfindex", PropertyNumber::OfType(NumberType::CFIndex, std::int64_t{3}), std::nullopt},
        {"longlong", PropertyNumber::OfType(NumberType::LongLong, std::int64_t{3}), std::nullopt},
    };
    PropertyValue::Dictionary dictionary;
    for (const auto& c : cases) dictionary.emplace(c.key, c.number);
    // Booleans count as integers here, 1 and 0, unlike in the conversion of a single integer
    // property.
    dictionary.emplace("flag-on", true);
    dictionary.emplace("flag-off", false);
    dictionary.emplace("text", "12");

    IntegerMap map{{"stale", 1}};
    ASSERT_TRUE(cf::CFDictRefToMap(map, PropertyValue(dictionary)));
    for (const auto& c : cases) {
        const auto it = map.find(c.key);
        if (c.integer) {
            // Must stop the test, since the next line dereferences the iterator.
            ASSERT_NE(it, map.end()) << c.key;
            EXPECT_EQ(it->second, *c.integer) << c.key;
        } else {
            EXPECT_EQ(it, map.end()) << c.key;
        }
    }
    EXPECT_EQ(map.at("flag-on"), 1);
    EXPECT_EQ(map.at("flag-off"), 0);
    EXPECT_EQ(map.count("text"), 0u);  // a text value is skipped, the rest still read
    EXPECT_EQ(map.count("stale"), 0u);  // the map was cleared first

    // The kind is checked before the clearing: an array is refused and the old entry stays.
    IntegerMap untouched{{"keep", 7}};
    EXPECT_FALSE(cf::CFDictRefToMap(untouched, PropertyValue(PropertyValue::Array{})));
    EXPECT_EQ(untouched, (IntegerMap{{"keep", 7}}));
}

TEST(CFTypeToAny, GivesOrdinaryValuesAndRefusesContainers) {
    // any_cast to a value throws when the stored type is not exactly the one asked for, so each
    // cast below pins the type as well: a 32-bit number arrives as std::int64_t.
    boost::any out;
    ASSERT_TRUE(cf::CFTypeToAny(out, PropertyValue(true)));
    EXPECT_EQ(boost::any_cast<bool>(out), true);
    ASSERT_TRUE(cf::CFTypeToAny(out, PropertyValue(PropertyNumber::SInt32(-7))));
    EXPECT_EQ(boost::any_cast<std::int64_t>(out), -7);
    // A floating number keeps its fraction.
    ASSERT_TRUE(cf::CFTypeToAny(out, PropertyValue(PropertyNumber::Double(1.5))));
    EXPECT_EQ(boost::any_cast<double>(out), 1.5);
    // Far beyond any 64-bit integer, so the value cannot have passed through one.
    ASSERT_TRUE(cf::CFTypeToAny(out, PropertyValue(PropertyNumber::Double(1e300))));
    EXPECT_EQ(boost::any_cast<double>(out), 1e300);
    ASSERT_TRUE(cf::CFTypeToAny(out, PropertyValue("Caf\xC3\xA9")));
    EXPECT_EQ(boost::any_cast<std::string>(out), "Caf\xC3\xA9");
    // The s suffix keeps the byte after the NUL; a plain literal would be cut there.
    ASSERT_TRUE(cf::CFTypeToAny(out, PropertyValue::Data("\x01\x00\x02"s)));
    EXPECT_EQ(boost::any_cast<PropertyValue::Bytes>(out), (PropertyValue::Bytes{1, 0, 2}));

    // The empty value, containers, dates, numbers that are not finite and number types outside the
    // supported ones have no form as an any.
    const PropertyValue refused[] = {
        PropertyValue(),
        PropertyValue(PropertyValue::Array{PropertyValue("a")}),
        PropertyValue(PropertyValue::Dictionary{}),
        PropertyValue(PropertyDate{10}),
        PropertyValue(PropertyNumber::Double(kNaN)),
        PropertyValue(PropertyNumber::Double(-std::numeric_limits<double>::infinity())),
        PropertyValue(PropertyNumber::OfType(NumberType::SInt8, std::int64_t{1})),
    };
    for (const PropertyValue& value : refused) {
        // A refusal must leave the earlier content alone, unlike the text conversions, which empty
        // their target.
        boost::any kept = std::string("kept");
        EXPECT_FALSE(cf::CFTypeToAny(kept, value));
        EXPECT_EQ(boost::any_cast<std::string>(kept), "kept");
    }

    AnyMap map;
    ASSERT_TRUE(cf::CFDictRefToMap(map, PropertyValue(PropertyValue::Dictionary{
                                            {"n", PropertyNumber::SInt16(3)},
                                            {"list", PropertyValue::Array{}},
                                            {"name", "hub"},
                                        })));
    // The list is dropped without failing the call, so two of the three entries remain.
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(boost::any_cast<std::int64_t>(map.at("n")), 3);
    EXPECT_EQ(boost::any_cast<std::string>(map.at("name")), "hub");
}

TEST(CFToString, ReadableFormOfEveryKind) {
    const struct {
        // Floating numbers show six decimals. Containers show only their count, in which an empty
        // value counts too, hence "[3]". Dates are cut to whole seconds towards zero: -0.5 gives
        // "0", where rounding down would give -1.
        PropertyValue value;
        bool ok;
        std::string text;
    } cases[] = {
        {PropertyValue(), false, ""},
        {PropertyValue("Produkt \xC3\xA9"), true, "Produkt \xC3\xA9"},
        {PropertyValue(PropertyNumber::SInt64(-42)), true, "-42"},
        {PropertyValue(PropertyNumber::SInt16(-1)), true, "-1"},
        {PropertyValue(PropertyNumber::Double(1.5)), true, "1.500000"},
        {PropertyValue(PropertyNumber::Float(2.0f)), true, "2.000000"},
        {PropertyValue(PropertyNumber::Double(kNaN)), false, ""},
        {PropertyValue(PropertyNumber::OfType(NumberType::Int, std::int64_t{9})), false, ""},
        {PropertyValue(false), true, "false"},
        {PropertyValue(true), true, "true"},
        {PropertyValue::Data("a\0b"s), true, "a\0b"s},
        {PropertyValue(PropertyValue::Array{}), true, "[0]"},
        {PropertyValue(PropertyValue::Array{true, "x", PropertyValue()}), true, "[3]"},
        {PropertyValue(PropertyValue::Dictionary{{"a", true}, {"b", true}, {"c", "x"}, {"d", "y"}, {"e", "z"}}),
         true, "{5}"},
        {PropertyValue(PropertyDate{1700000000.9}), true, "1700000000"},
        {PropertyValue(PropertyDate{-0.5}), true, "0"},
    };
    for (const auto& c : cases) {
        // The old text shows that a refused value empties the target.
        std::string out = "old";
        EXPECT_EQ(cf::CFToString(out, c.value), c.ok) << c.text;
        EXPECT_EQ(out, c.text);
    }
}

TEST(CFTexts, TextOnlyFromATextValue) {
    std::string out = "old";
    EXPECT_TRUE(cf::GetCFValue(out, PropertyValue("Quendarium Hub \xC3\xA9\xE2\x82\xAC")));
    EXPECT_EQ(out, "Quendarium Hub \xC3\xA9\xE2\x82\xAC");
    for (const PropertyValue& value : {PropertyValue(), PropertyValue(PropertyNumber::SInt32(5)), PropertyValue(true),
                                       PropertyValue::Data("abc")}) {
        out = "old";
        EXPECT_FALSE(cf::GetCFValue(out, value));
        EXPECT_EQ(out, "");
    }
}

TEST(CFTexts, ListFromAnArraySkipsOtherElementsAndAppends) {
    // The number and the inner array are passed over, and the inner "x" is not pulled up into the
    // list. An empty array succeeds and adds nothing; a value that is no array fails and leaves
    // the list at three.
    StringList out{"first"};
    EXPECT_TRUE(cf::GetCFValue(
        out, PropertyValue(PropertyValue::Array{"en", PropertyNumber::SInt32(1), "fr", PropertyValue::Array{"x"}})));
    EXPECT_EQ(out, (StringList{"first", "en", "fr"}));
    EXPECT_TRUE(cf::GetCFValue(out, PropertyValue(PropertyValue::Array{})));
    EXPECT_FALSE(cf::GetCFValue(out, PropertyValue()));
    EXPECT_FALSE(cf::GetCFValue(out, PropertyValue("en")));
    EXPECT_EQ(out.size(), 3u);
}

TEST(CFTexts, DataSplitsAtNulBytes) {
    // A NUL ends a text and does not begin another: "en", NUL, "fr" gives the same two entries
    // with or without a last NUL. Two NULs in a row enclose an empty text, and a single NUL alone
    // is one empty text.
    const struct {
        std::string bytes;
        StringList texts;
    } cases[] = {
        {"a\0\0bc\0d"s, {"a", "", "bc", "d"}},
        {"en\0fr\0"s, {"en", "fr"}},
        {"en\0fr"s, {"en", "fr"}},
        {"\0"s, {""}},
        {"\0\0"s, {"", ""}},
        {"solo", {"solo"}},
    };
    for (const auto& c : cases) {
        StringList out;
        EXPECT_TRUE(cf::CFDataRefToVector(out, PropertyValue::Data(c.bytes)));
        EXPECT_EQ(out, c.texts);
    }
    StringList out;
    // Here the list is still empty after the call, so empty data is a failure, whereas an empty
    // array counts as success.
    EXPECT_FALSE(cf::CFDataRefToVector(out, PropertyValue::Data("")));
    EXPECT_FALSE(cf::CFDataRefToVector(out, PropertyValue()));
    EXPECT_FALSE(cf::CFDataRefToVector(out, PropertyValue("text")));
    // Not cleared first: earlier entries make an empty data value a success.
    out = {"kept"};
    EXPECT_TRUE(cf::CFDataRefToVector(out, PropertyValue::Data("")));
    EXPECT_TRUE(cf::CFDataRefToVector(out, PropertyValue::Data("x\0"s)));
    EXPECT_EQ(out, (StringList{"kept", "x"}));
}

TEST(CFPropertyHelper, ListsAndMapsSucceedWheneverTheValueExists) {
    // For lists the result says only that a value was there. Data is split at NULs and an array is
    // read by element, both appending; a number adds nothing and still gives true.
    StringList list;
    EXPECT_FALSE(cf::GetCFPropertyHelper(list, PropertyValue()));
    EXPECT_TRUE(cf::GetCFPropertyHelper(list, PropertyValue::Data("en\0fr\0"s)));
    EXPECT_TRUE(cf::GetCFPropertyHelper(list, PropertyValue(PropertyValue::Array{"de"})));
    EXPECT_EQ(list, (StringList{"en", "fr", "de"}));
    EXPECT_TRUE(cf::GetCFPropertyHelper(list, PropertyValue(PropertyNumber::SInt32(4))));
    EXPECT_EQ(list.size(), 3u);

    IntegerMap map{{"old", 1}};
    EXPECT_FALSE(cf::GetCFPropertyHelper(map, PropertyValue()));
    // True again for a value of the wrong kind, with the old entry kept. Callers cannot take true
    // as proof that the map was filled; the dictionary below does replace it.
    EXPECT_TRUE(cf::GetCFPropertyHelper(map, PropertyValue("not a map")));
    EXPECT_EQ(map, (IntegerMap{{"old", 1}}));
    EXPECT_TRUE(cf::GetCFPropertyHelper(
        map, PropertyValue(PropertyValue::Dictionary{{"CurrentPowerState", PropertyNumber::SInt32(2)}})));
    EXPECT_EQ(map, (IntegerMap{{"CurrentPowerState", 2}}));
}

}  // namespace
