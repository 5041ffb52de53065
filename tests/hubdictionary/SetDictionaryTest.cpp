// The set dictionary against a simulated hub: which value each key takes, the exact
// texts of the refusals, and the command line that reaches the hub.
#include "DictionaryFixture.h"

namespace {

using namespace qdrm;
using Lines = std::vector<std::string>;

// Runs tables of settings against one simulated hub per test. A case passes only if the result
// code, the refusal text and the command lines received by the hub all match, so a value that is
// refused but still sent is caught too.
class SetDictionary : public test::DictionaryFixture {
protected:
    // One setting and its expected outcome. The value is JSON text, so a string carries its own
    // escaped quotes. An empty list of sent lines is a demand as well: nothing may reach the hub.
    struct Case {
        const char* key;
        const char* value;
        int code;
        const char* detail;  // null: any detail
        Lines sent;
    };
    void Check(const Case& c) {
        // Taken before the setting, so that lines received for earlier cases are not counted for
        // this one.
        const std::size_t from = Received().size();
        const api::DictionaryResult result = Set(c.key, c.value);
        EXPECT_EQ(static_cast<int>(result.m_code), c.code) << c.key << " " << c.value << ": " << result.m_detail;
        // An empty detail is compared like any other text and demands that the result has none;
        // only null skips the check.
        if (c.detail) { EXPECT_EQ(result.m_detail, c.detail) << c.key << " " << c.value; }
        EXPECT_EQ(test::WithoutOwnReads(Received(), from), c.sent) << c.key << " " << c.value;
    }
};

// Mode words are matched by case although keys are not: "port.2.MODE" with "charge" sends "mode c
// 2", while "Charge" is refused with this text.
constexpr const char* kUnexpectedCharge =
    "Unexpected mode 'Charge' (Requires (legacy) 's' | 'c' | 'b' | 'o', or (updated) 'on', 'off', 'charge', 'detect')";

// The expected lines show how values are translated. For Port.1.profiles, "1,0x2,1" becomes
// "set_profiles 1 1 2": the port first, then profiles 1 and 2, with hex accepted and the repeated
// 1 dropped. The two clear keys treat false differently: ClearLCD sends nothing, ClearRebootFlag
// still sends "crf".
TEST_F(SetDictionary, ChecksValuesAndSendsTheirCommandsOnAPlainHub) {
    OpenModel("Velquor8S");
    const Case cases[] = {
        {"port.2.MODE", "\"charge\"", 0, "", {"mode c 2"}},
        {"Port.2.mode", "\"Charge\"", -32602, kUnexpectedCharge, {}},
        {"Port.1.mode", "\"on\"", 0, "", {"mode s 1"}},
        {"Port.1.mode", "\"detect\"", 0, "", {"mode b 1"}},
        {"Port.1.mode", "5", -32602, "Got number, but expected string", {}},
        {"Mode", "\"x\"", -10004, nullptr, {"mode x"}},
        // A client's letter that would end the command line early never reaches the hub.
        {"Port.1.mode", "\"\\r\"", -10004, "A hub command is printable ASCII text", {}},
        {"Mode", "\"\\u00e9\"", -32602, nullptr, {}},
        {"Beep", "1.5", -32602, "Got number, but expected unsigned integer", {}},
        {"Beep", "-1", -32602, "Got number, but expected unsigned integer", {}},
        {"Beep", "true", -32602, "Got boolean, but expected unsigned integer", {}},
        {"beep", "250", 0, "", {"beep 250"}},
        {"ClearLCD", "false", 0, "", {}},
        {"ClearLCD", "true", 0, "", {"clcd"}},
        {"ClearRebootFlag", "false", 0, "", {"crf"}},
        {"ClearRebootFlag", "\"yes\"", -32602, "Got string, but expected boolean", {}},
        {"RemoteControl", "\"Keys\"", -32602, "", {}},
        {"RemoteControl", "\"keys\"", 0, "", {"remote keys"}},
        {"SecurityArmed", "{\"x\": null}", -32602, "Got {x: ?}, but expected boolean", {}},
        {"Port.1.led1", "[1, \"a\"]", -32602, "Got [number, string], but expected unsigned integer", {}},
        {"Port.1.led2", "[]", -32602, "Got [], but expected unsigned integer", {}},
        {"Port.1.led2", "200", 0, "", {"ledb 1 2 200"}},
        {"Port.1.profiles", "\"1,0x2,1\"", 0, "", {"set_profiles 1 1 2"}},
        {"Port.1.profiles", "\"1,a\"", -32602, "Got string, but expected string", {}},
        {"LCDText.Line1", "\"hi\"", -10004, "LCD control not implemented", {}},
        {"LCDText.", "\"hi\"", -10003, "LCDText.", {}},
        {"Port.9.mode", "\"on\"", -10003, "Port.9.mode", {}},
        {"Port.1.RGB", "\"#F00\"", -10003, "Port.1.RGB", {}},
        {"FiveVoltRail.OverVoltage", "true", 0, "", {"sef 5OV"}},
        {"ProfileEnable.3", "false", 0, "", {"en_profile 3 0"}},
    };
    // Check uses EXPECT macros, so a failing case does not stop the ones after it; key and value
    // in the message tell which one failed.
    for (const Case& c : cases) Check(c);
}

// Colours reach the hub as eight hex digits: "#F00" has each digit doubled and FF appended, giving
// FF0000FF, and 4278190335 is that same number in decimal. A bound missing from an RGBControl
// range counts as -1, so {"from": 2} is refused as 2 -> -1, while "Port": 3 sets both ends and
// gives 3-3.
TEST_F(SetDictionary, ProxyBoardKeysTakeColoursGatesAndRanges) {
    OpenModel("Brisolt3-C10");
    const Case cases[] = {
        {"Port.1.RGB", "\"#F00\"", 0, "", {"proxy rgb_led 1 FF0000FF"}},
        {"Port.1.RGB", "\"00ff0080\"", 0, "", {"proxy rgb_led 1 00FF0080"}},
        {"Port.1.RGB", "4278190335", 0, "", {"proxy rgb_led 1 FF0000FF"}},
        {"Port.1.RGB", "\"#12345\"", -32602, "", {}},
        {"Port.1.RGB", "\"#xyz\"", -32602, "", {}},
        {"Port.1.Gate", "\"OPEN\"", 0, "", {"proxy gate open 1"}},
        {"Port.1.Gate", "1", -32602, "Got number, but expected 'open', 'close' or 'stop'", {}},
        {"Port.all.Gate", "\"stop\"", 0, "", {"proxy gate stop all"}},
        {"RGBControl", "{\"from\": 2}", -32602, "Invalid port range specified 2 -> -1", {}},
        {"RGBControl", "{}", -32602, "Invalid port range specified -1 -> -1", {}},
        {"RGBControl", "{\"Port\": 3, \"Enable\": false}", 0, "", {"proxy rgb leave 3-3"}},
        {"RGBControl", "\"on\"", -32602, "", {}},
    };
    for (const Case& c : cases) Check(c);
}

// The same word can need another letter on another model: "on" is sent as "mode c" here but as
// "mode s" on the Velquor8S. A port key that exists is sent even if the hub then refuses it,
// whereas an unknown key fails with -10003 before anything is sent.
TEST_F(SetDictionary, PowerDeliveryHubsStartAtPortZeroAndHaveNoProfiles) {
    OpenModel("Marwen-C4");
    const Case cases[] = {
        // The key exists; the hub's refusal comes back with its own text.
        {"Port.0.mode", "\"off\"", -10004, "*E410: Invalid port number", {"mode o 0"}},
        {"Port.2.mode", "\"on\"", 0, "", {"mode c 2"}},
        {"ProfileEnable.1", "true", -10003, "ProfileEnable.1", {}},
    };
    for (const Case& c : cases) Check(c);
}

TEST_F(SetDictionary, ListsItsKeysInCaseInsensitiveOrderAndNeverChangesThem) {
    OpenModel("Velquor8S");
    std::vector<std::string> keys;
    // An assertion, because the checks below mean nothing without a list.
    ASSERT_TRUE(m_hub->GetSetDictionary().GetDictionary(keys).IsOk());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), LessIgnoringCase()));
    for (const char* key : {"Beep", "Mode", "Port.1.mode", "Port.8.RebootDevice", "ProfileEnable.6",
                            "TwelveVoltRail.UnderVoltage", "Temperature.OverTemperature"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    // Ports of this model count from 1, and RGBControl, which the Brisolt3-C10 takes, must not be
    // offered here.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "Port.0.mode"), keys.end());
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "RGBControl"), keys.end());
    // A fresh vector, so the comparison does not depend on what the call does with entries already
    // in it.
    std::vector<std::string> again;
    ASSERT_TRUE(m_hub->GetSetDictionary().GetDictionary(again).IsOk());
    EXPECT_EQ(again, keys);
}

// Needs no hub, so it is a plain TEST; GoogleTest does not allow TEST and TEST_F under one suite
// name, hence the different one.
TEST(SetDictionaryValues, ShapesAndColours) {
    // Shapes name types instead of values and follow nesting: {"a": [true, {}]} becomes "{a:
    // [boolean, {}]}". Null is shown as "?".
    const std::pair<const char*, const char*> shapes[] = {
        {"null", "?"},
        {"[1, \"a\"]", "[number, string]"},
        {"{\"x\": null}", "{x: ?}"},
        {"[]", "[]"},
        {"{\"a\": [true, {}]}", "{a: [boolean, {}]}"},
    };
    for (const auto& [text, shape] : shapes) {
        rapidjson::Document value;
        value.Parse(text);
        EXPECT_EQ(api::GotJsonArgs(json::ConstValueReference(value)), shape) << text;
    }
    // Three or four digits are doubled one by one, so "#F008" gives FF000088; without an alpha
    // part FF is added. "#-1" has a valid length of three, so it is refused only if each character
    // is checked to be a hex digit.
    const std::pair<const char*, std::optional<std::uint32_t>> colours[] = {
        {"\"#F00\"", 0xFF0000FFu},    {"\"#F008\"", 0xFF000088u},   {"\"00ff0080\"", 0x00FF0080u},
        {"\"#123456\"", 0x123456FFu}, {"\"#12345\"", std::nullopt}, {"\"#-1\"", std::nullopt},
        {"\"\"", std::nullopt},       {"4278190335", 0xFF0000FFu},  {"-1", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& [text, colour] : colours) {
        rapidjson::Document value;
        value.Parse(text);
        EXPECT_EQ(api::ParseRGBColour(json::ConstValueReference(value)), colour) << text;
    }
}

}  // namespace
