// The replies to "system", "limits" and "settings_display".
#include "ParserTestBed.h"
#include "qdrmapi/parsers/Parser_limits.h"
#include "qdrmapi/parsers/Parser_settings.h"
#include "qdrmapi/parsers/Parser_system.h"

namespace qdrm::test {
namespace {

using api::parser::Parser_limits;
using api::parser::Parser_settings;
using api::parser::Parser_system;

using SystemParsers = ParserTestBed;

TEST_F(SystemParsers, SystemFacts) {
    auto parser = Make<Parser_system>();
    // "Colour:" has no value and "Other" sets nothing checked here, yet neither makes the reply
    // fail.
    ASSERT_TRUE(parser->Parse(Lines{"Quendarium Velquor8S", "Hardware: Velquor8S", "Local Name: -",
                                    "Firmware: 1.79", "Compiled:   Mar 01 2024 12:34:56", "Group: H",
                                    "Panel ID: 0x1F", "LCD: Present", "I2C board: Proxy", "Colour:", "Other: x"}));
    // This is a copy, so it keeps these values when a later reply is parsed, and has to be fetched
    // again after each one.
    auto record = *m_hub->GetData_system();
    EXPECT_TRUE(record.IsValid());
    // The full name comes from the line without a key, the short one from "Hardware:". A local
    // name of "-" is stored as an empty string.
    EXPECT_EQ(record.m_fullName, "Quendarium Velquor8S");
    EXPECT_EQ(record.m_name, "Velquor8S");
    EXPECT_EQ(record.m_localName, "");
    EXPECT_EQ(record.m_firmware, "1.79");
    EXPECT_EQ(record.m_compiled, "Mar 01 2024 12:34:56");
    EXPECT_EQ(record.m_group, 'H');
    EXPECT_EQ(record.m_panelID, 31);
    EXPECT_TRUE(record.m_lcdSupported);
    EXPECT_TRUE(record.m_hasProxyBoard);

    // A reply may carry only some of the lines. A panel ID that is not a number is stored as -1,
    // and this differs from the 31 left by the first reply, so the line was applied.
    ASSERT_TRUE(parser->Parse(Lines{"Local Name: Bench 3", "Panel ID: none", "LCD: Absent", "I2C board: None"}));
    record = *m_hub->GetData_system();
    EXPECT_EQ(record.m_localName, "Bench 3");
    EXPECT_EQ(record.m_panelID, -1);
    EXPECT_FALSE(record.m_lcdSupported);
    EXPECT_TRUE(record.m_hasProxyBoard) << "never cleared by a reply";

    // Group takes a single character, so "AB" ends the parse there. The firmware line before it
    // has already been applied, while the hardware line after it is not reached and the name stays
    // Velquor8S.
    EXPECT_FALSE(parser->Parse(Lines{"Firmware: 1.80", "Group: AB", "Hardware: Other"}));
    EXPECT_EQ(m_log.Matching("Unexpected size string for SystemInformation::Group 'AB'").size(), 1u);
    EXPECT_EQ(m_hub->GetData_system()->m_firmware, "1.80") << "lines before the bad one stay";
    EXPECT_EQ(m_hub->GetData_system()->m_name, "Velquor8S");
}

TEST_F(SystemParsers, SystemWithoutHardwareIsNotReady) {
    // Parse still returns true: a missing hardware line shows in the validity of the record and in
    // the log, not in the result of the call.
    ASSERT_TRUE(Make<Parser_system>()->Parse(Lines{"Firmware: 1.79"}));
    EXPECT_FALSE(m_hub->GetData_system()->m_valid);
    EXPECT_EQ(m_log.Matching("SystemParameters invalid after parse").size(), 1u);
}

TEST_F(SystemParsers, LimitsRangesMoveTogether) {
    auto parser = Make<Parser_limits>();
    // "Input Max" fills the same range as the 12V keys, and "Temperature (C)" sets only a maximum,
    // with the minimum at 0. The unknown key and the line without a colon are passed over.
    ASSERT_TRUE(parser->Parse(Lines{"5V Min: 4.5", "5V Max: 5.5", "Input Max: 24", "Temperature (C): 70",
                                    "Unknown: 3", "no value"}));
    auto record = *m_hub->GetData_limits();
    EXPECT_TRUE(record.IsValid());
    EXPECT_FLOAT_EQ(record.m_5v.m_min, 4.5f);
    EXPECT_FLOAT_EQ(record.m_5v.m_max, 5.5f);
    EXPECT_FLOAT_EQ(record.m_12v.m_max, 24.0f);
    EXPECT_FLOAT_EQ(record.m_temperature.m_min, 0.0f);
    EXPECT_FLOAT_EQ(record.m_temperature.m_max, 70.0f);
    // Each line is applied to the ranges left by the first reply. 5V stood at 4.5 to 5.5, so a
    // maximum of 4.0 pulls the minimum down to 4.0; 12V had a maximum of 24, so a minimum of 30
    // pushes it up to 30.
    ASSERT_TRUE(parser->Parse(Lines{"5V Max: 4.0", "12V Min: 30"}));
    record = *m_hub->GetData_limits();
    EXPECT_FLOAT_EQ(record.m_5v.m_min, 4.0f) << "a lower maximum lowers the minimum";
    EXPECT_FLOAT_EQ(record.m_12v.m_max, 30.0f) << "a higher minimum raises the maximum";
    // Any key with a word for a number fails, known or not.
    EXPECT_FALSE(parser->Parse(Lines{"5V Min: 4.6", "Unknown: high", "5V Max: 9"}));
    EXPECT_FALSE(parser->Parse(Lines{"5V Max: 1e39"}));
    // The range was 4.0 to 4.0. The minimum of 4.6 raised the maximum with it, then the word
    // "high" ended the parse before "5V Max: 9", and the refused 1e39 changed nothing.
    EXPECT_FLOAT_EQ(m_hub->GetData_limits()->m_5v.m_min, 4.6f);
    EXPECT_FLOAT_EQ(m_hub->GetData_limits()->m_5v.m_max, 4.6f);
}

TEST_F(SystemParsers, SettingsListWithSpacesInValues) {
    auto parser = Make<Parser_settings>();
    // Spaces around a value are dropped but those inside it stay. A name without a value and a
    // line without a name add no entry, and of the two beep lines the last one wins.
    ASSERT_TRUE(parser->Parse(Lines{"Current settings:", "settings_set brightness 100",
                                    "settings_set greeting  Hello  World ", "settings_set lonely", "settings_set",
                                    "settings_set beep 1", "settings_set beep 0", "other line"}));
    auto record = *m_hub->GetData_settings();
    ASSERT_TRUE(record.IsValid());
    const api::data::settings::Values expected{{"brightness", "100"}, {"greeting", "Hello  World"}, {"beep", "0"}};
    EXPECT_EQ(*record.m_values, expected);
    // A whole listing replaces the map; readers keep the map they hold.
    const auto held = record.m_values;
    // This listing repeats the three earlier names and adds "mode", which makes four. Leaving one
    // of them out would turn it into a missed reply instead of a replacement.
    ASSERT_TRUE(parser->Parse(Lines{"Current settings:", "settings_set brightness 50", "settings_set greeting Hi",
                                    "settings_set beep 1", "settings_set mode s"}));
    EXPECT_EQ(m_hub->GetData_settings()->m_values->size(), 4u);
    // The pointer taken earlier still shows the old values, so the parser has to install a new map
    // and must not edit the one that readers may hold.
    EXPECT_EQ(*held, expected);
}

// A reply cut on its way refreshes nothing: one lacking its header, or a setting a whole
// reply of the hub's session listed, is a missed reply, and the record stays as it was.
TEST_F(SystemParsers, SettingsReplyLackingPartOfTheListIsMissed) {
    // Each row starts from this listing, which fixes the names that a later reply of the session
    // has to contain. Its beep is 1 and the beep of each row's reply that has one is 0, so that
    // value tells which reply the record came from.
    const Lines whole{"Current settings:", "settings_set beep 1", "settings_set brightness 100"};
    const struct {
        const char* name;
        Lines reply;
        bool newSession;
        bool reads;
    } cases[] = {
        {"header cut on its way", {"Current #~", "settings_set beep 0", "settings_set brightness 100"}, false, false},
        {"header missing", {"settings_set beep 0", "settings_set brightness 100"}, false, false},
        {"a setting missing", {"Current settings:", "settings_set beep 0"}, false, false},
        {"a setting's line cut", {"Current settings:", "settings_set beep 0", "settings_set brigh#~"}, false, false},
        {"an empty listing", {"Current settings:"}, false, false},
        {"whole, with a new setting", {"Current settings:", "settings_set beep 0", "settings_set brightness 100",
                                       "settings_set mode s"}, false, true},
        {"fewer settings in a new session", {"Current settings:", "settings_set beep 0"}, true, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The parser is new for each row but the hub is shared. The row that adds "mode" leaves it
        // in the hub's record, and the next row still has to accept the listing without it, so the
        // names to expect belong to the parser and not to the record.
        auto parser = Make<Parser_settings>();
        ASSERT_TRUE(parser->Parse(whole));
        // A new session drops the names expected so far, so a list with beep alone counts as
        // whole. The same reply without this call is the row "a setting missing".
        if (row.newSession) parser->OnSessionStart();
        EXPECT_EQ(parser->Parse(row.reply), row.reads);
        const auto record = *m_hub->GetData_settings();
        ASSERT_TRUE(record.IsValid());
        // A refused reply may not be applied in part: beep stays 1 even where its line came before
        // the point at which the reply was cut.
        EXPECT_EQ(record.m_values->at("beep"), row.reads ? "0" : "1");
        EXPECT_EQ(parser->MissedReplies(), row.reads ? 0u : 1u);
    }
}

}  // namespace
}  // namespace qdrm::test
