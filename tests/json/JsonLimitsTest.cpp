// Texts from files and the network: nesting that would exhaust the stack is refused,
// and numbers read back exactly as they were written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qdrmlib/Json.h"
#include "qdrmlib/Utf8Text.h"

namespace {

using qdrm::json::kMaxDepth;
using qdrm::json::ParseJSONText;
using qdrm::json::ToString;

// `levels` nested arrays holding 1, inside a member of an object when `inObject`.
std::string Nested(std::size_t levels, bool inObject = false) {
    std::string text = inObject ? "{\"a\":" : "";
    text.append(levels, '[');
    text += '1';
    text.append(levels, ']');
    if (inObject) text += '}';
    return text;
}

// A value `levels` arrays deep, built without parsing.
void BuildNested(rapidjson::Value& value, std::size_t levels, rapidjson::Document::AllocatorType& allocator) {
    value.SetInt(1);
    for (std::size_t i = 0; i < levels; ++i) {
        rapidjson::Value outer(rapidjson::kArrayType);
        outer.PushBack(value, allocator);
        value = outer;
    }
}

template <typename Action>
std::string ErrorOf(Action action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

TEST(JsonLimits, TextNestedBeyondTheLimitIsRefusedWithoutRecursion) {
    // Far deeper than any stack holds when every level costs a call.
    std::string hostile = "{\"a\":";
    hostile.append(1'000'000, '[');
    rapidjson::Document doc;
    const rapidjson::ParseResult result = ParseJSONText(doc, hostile);
    EXPECT_EQ(result.Code(), qdrm::json::kParseErrorTooDeep);
    // The object is the first level, so the array after kMaxDepth - 1 others is refused.
    EXPECT_EQ(result.Offset(), 5 + (kMaxDepth - 1));
    EXPECT_STREQ(qdrm::json::GetRapidJsonParseErrorString(result.Code()), "The document is nested too deeply");
    EXPECT_TRUE(doc.IsNull());

    // Closed properly it is refused the same way.
    EXPECT_EQ(ParseJSONText(doc, Nested(100'000, true)).Code(), qdrm::json::kParseErrorTooDeep);
    EXPECT_EQ(ParseJSONText(doc, Nested(kMaxDepth + 1)).Code(), qdrm::json::kParseErrorTooDeep);
}

TEST(JsonLimits, TheDeepestAllowedTextParsesCopiesAndWrites) {
    const std::string text = Nested(kMaxDepth);
    rapidjson::Document doc;
    ASSERT_TRUE(ParseJSONText(doc, text));
    EXPECT_EQ(ToString(doc, false), text);
    const qdrm::json::ValueCopy copy(doc);
    EXPECT_EQ(ToString(*copy, false), text);
    rapidjson::Document again;
    ASSERT_TRUE(ParseJSONText(again, ToString(*copy, true)));
    EXPECT_EQ(ToString(again, false), text);

    // Comments and trailing commas still pass.
    ASSERT_TRUE(ParseJSONText(doc, "/* c */ {\"a\": [1, 2,], // d\n \"b\": {\"c\": null,},}"));
    EXPECT_EQ(ToString(doc, false), R"({"a":[1,2],"b":{"c":null}})");
}

TEST(JsonLimits, ValuesBuiltDeeperThanTheLimitAreNeitherCopiedNorWritten) {
    rapidjson::Document doc;
    BuildNested(doc, kMaxDepth + 1, doc.GetAllocator());
    const std::string tooDeep = "The document is nested too deeply";
    EXPECT_EQ(ErrorOf([&] { qdrm::json::ValueCopy copy(doc); }), tooDeep);
    EXPECT_EQ(ErrorOf([&] { ToString(doc, false); }), tooDeep);
    EXPECT_EQ(ErrorOf([&] { ToString(doc, true); }), tooDeep);

    qdrm::json::DocumentCreator target;
    const qdrm::json::ValueReference root(target);
    EXPECT_EQ(ErrorOf([&] { root["list"].push_back(qdrm::json::ConstValueReference(doc)); }), tooDeep);
    EXPECT_EQ(ErrorOf([&] { root["member"] = qdrm::json::ConstValueReference(doc); }), tooDeep);
    EXPECT_EQ(ToString(target.GetDocument(), false), R"({"list":{},"member":{}})") << "nothing half copied";

    // One level less is fine everywhere.
    rapidjson::Document fits;
    BuildNested(fits, kMaxDepth, fits.GetAllocator());
    const qdrm::json::ValueCopy copy(fits);
    root["member"] = copy.Reference();
    EXPECT_EQ(ToString(target.GetDocument()["member"], false), Nested(kMaxDepth));
}

TEST(JsonLimits, CopiesOwnTheirTexts) {
    rapidjson::Document doc;
    char name[] = "name";
    char text[] = "text";
    doc.SetObject();
    // Texts held by reference in the source, as the library allows.
    doc.AddMember(rapidjson::StringRef(name), rapidjson::StringRef(text), doc.GetAllocator());
    const qdrm::json::ValueCopy copy(doc);
    std::memcpy(name, "XXXX", 4);
    std::memcpy(text, "YYYY", 4);
    EXPECT_EQ(ToString(*copy, false), R"({"name":"text"})");
}

TEST(JsonLimits, NumbersReadBackExactlyAsWritten) {
    const char* numbers[] = {
        "22222222666666666666", "0.1", "1.7976931348623157e308", "4.9e-324", "2.2250738585072014e-308",
        "123456789012345678901234567890", "0.30000000000000004", "9007199254740993", "-1e-7", "3.141592653589793",
        // Exact conversions that look beyond the ends of a table of powers of ten.
        "1028384973922087567205e-346", "7e-324", "2.4703282292062328e-324", "9.9999999999999999e307",
    };
    for (const char* number : numbers) {
        rapidjson::Document doc;
        ASSERT_TRUE(ParseJSONText(doc, std::string("[") + number + "]")) << number;
        // The nearest double, as the C library reads it.
        const double exact = std::strtod(number, nullptr);
        EXPECT_EQ(doc[0].GetDouble(), exact) << number;
        rapidjson::Document again;
        ASSERT_TRUE(ParseJSONText(again, ToString(doc, false))) << number;
        EXPECT_EQ(again[0].GetDouble(), exact) << number << " written as " << ToString(doc, false);
    }
}

TEST(JsonLimits, IntegersKeepTheirKinds) {
    struct Case {
        const char* text;
        const char* written;
        bool isInt64, isUint64, isDouble;
    };
    const Case cases[] = {
        {"-0", "0", true, true, false},
        {"-2147483649", "-2147483649", true, false, false},
        {"-9223372036854775808", "-9223372036854775808", true, false, false},
        {"18446744073709551615", "18446744073709551615", false, true, false},
        {"18446744073709551616", "18446744073709553000.0", false, false, true},
        {"-0.0", "-0.0", false, false, true},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        ASSERT_TRUE(ParseJSONText(doc, c.text)) << c.text;
        EXPECT_EQ(ToString(doc, false), c.written) << c.text;
        EXPECT_EQ(doc.IsInt64(), c.isInt64) << c.text;
        EXPECT_EQ(doc.IsUint64(), c.isUint64) << c.text;
        EXPECT_EQ(doc.IsDouble(), c.isDouble) << c.text;
    }
}

// A number no double can hold would read as infinity or NaN, which no writer can put
// back: the saved text would stop at it.
TEST(JsonLimits, NumbersBeyondADoubleAreRefused) {
    for (const char* text :
         {"266601e303", "666701e303", "2e308", "[1, -1.8e308]", "{\"a\": 17976931348623159e292}", "1e309"}) {
        rapidjson::Document doc;
        EXPECT_EQ(ParseJSONText(doc, text).Code(), rapidjson::kParseErrorNumberTooBig) << text;
    }
    rapidjson::Document doc;
    ASSERT_TRUE(ParseJSONText(doc, "[1.7976931348623157e308, -4.9e-324, 1e-400]"));
    EXPECT_EQ(ToString(doc, false), "[1.7976931348623157e308,-5e-324,0.0]");
}

// The library's scanner refuses these before the exact conversion sees them; a double
// holds each, and a number in a string or a comment is no number.
TEST(JsonLimits, NumbersADoubleHoldsAreReadWhateverTheirExponent) {
    const std::string longOne = "1" + std::string(400, '0');
    const std::string tiny = "0." + std::string(400, '0') + "1e0000000010";
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"0e400", "0.0"},
        {"-0e400", "-0.0"},
        {"[0E+400, 1]", "[0.0,1]"},
        {longOne + "e-300", "1e100"},
        {"[" + longOne + "e-300, \"0e400\", /* 0e400 */ 2]", "[1e100,\"0e400\",2]"},
        {"{\"a\": -0.5e00000000000000000000001}", "{\"a\":-5.0}"},
        {tiny, "0.0"},
        {"[1e-99999999999999999999999, 2]", "[0.0,2]"},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        const rapidjson::ParseResult result = ParseJSONText(doc, c.text);
        ASSERT_TRUE(result) << c.text << ": " << result.Code() << " at " << result.Offset();
        EXPECT_EQ(ToString(doc, false), c.written) << c.text;
    }
    rapidjson::Document doc;
    ASSERT_TRUE(ParseJSONText(doc, "-0e400"));
    EXPECT_TRUE(std::signbit(doc.GetDouble()));

    // Still refused: what no double holds, wherever it stands.
    const std::pair<std::string, std::size_t> refused[] = {
        {"1e400", 0}, {"[0e400, 1e400]", 8}, {longOne, 0}, {"[2, " + longOne + "e-50]", 4}, {"[1e0000000400]", 1},
    };
    for (const auto& [text, offset] : refused) {
        const rapidjson::ParseResult result = ParseJSONText(doc, text);
        EXPECT_EQ(result.Code(), rapidjson::kParseErrorNumberTooBig) << text;
        EXPECT_EQ(result.Offset(), offset) << text;
        EXPECT_TRUE(doc.IsNull());
    }
    // A stand-in never hides a malformed number.
    for (const char* text : {"[0e400.5]", "[0e400e1]", "{0e400: 1}"}) EXPECT_FALSE(ParseJSONText(doc, text)) << text;
}

TEST(JsonLimits, NothingMayFollowTheTextNotEvenAfterANulByte) {
    rapidjson::Document doc;
    const rapidjson::ParseResult result = ParseJSONText(doc, std::string("[1]\0garbage", 11));
    EXPECT_EQ(result.Code(), rapidjson::kParseErrorDocumentRootNotSingular);
    EXPECT_EQ(result.Offset(), 3u);
    EXPECT_TRUE(doc.IsNull());
    EXPECT_FALSE(ParseJSONText(doc, std::string("[1] \0", 5)));
    EXPECT_TRUE(ParseJSONText(doc, "[1] // the end\n"));
}

// Whatever a value holds, its text is JSON that a strict reader takes.
TEST(JsonLimits, WrittenTextIsAlwaysValidUtf8JsonToTheEnd) {
    rapidjson::Document doc(rapidjson::kObjectType);
    auto& allocator = doc.GetAllocator();
    doc.AddMember("energy", std::numeric_limits<double>::infinity(), allocator);
    doc.AddMember("nan", std::numeric_limits<double>::quiet_NaN(), allocator);
    doc.AddMember("after", 1, allocator);
    doc.AddMember("latin", rapidjson::Value("caf\xE9 \x80 \x81", allocator), allocator);
    doc.AddMember(rapidjson::Value("k\xFF", allocator), rapidjson::Value("\xC0\xAF \xED\xA0\x80", allocator), allocator);
    doc.AddMember("utf8", rapidjson::Value("Stra\xC3\x9F" "e \xF0\x9F\x94\x8C \n", allocator), allocator);
    EXPECT_EQ(ToString(doc, false), "{\"energy\":null,\"nan\":null,\"after\":1,"
                                    "\"latin\":\"caf\xC3\xA9 \xE2\x82\xAC \\\\x81\","
                                    "\"k\xC3\xBF\":\"\xC3\x80\xC2\xAF \xC3\xAD \xE2\x82\xAC\","
                                    "\"utf8\":\"Stra\xC3\x9F" "e \xF0\x9F\x94\x8C \\n\"}");
    for (const bool pretty : {false, true}) {
        const std::string text = ToString(doc, pretty);
        EXPECT_TRUE(qdrm::IsValidUtf8(text)) << text;
        rapidjson::Document again;
        EXPECT_TRUE(ParseJSONText(again, text)) << text;
    }
    // A long text is written twice, measured first: its strings are converted in both
    // writings, whether the broken one comes first or last.
    for (const bool last : {false, true}) {
        rapidjson::Document big(rapidjson::kArrayType);
        auto& room = big.GetAllocator();
        if (!last) big.PushBack(rapidjson::Value("caf\xE9", room), room);
        for (int i = 0; i < 1000; ++i) big.PushBack(rapidjson::Value("plain text", room), room);
        if (last) big.PushBack(rapidjson::Value("caf\xE9", room), room);
        const std::string text = ToString(big, true);
        EXPECT_GT(text.size(), 4096u);
        EXPECT_TRUE(qdrm::IsValidUtf8(text));
        EXPECT_NE(text.find("\"caf\xC3\xA9\""), std::string::npos);
    }
}

}  // namespace
