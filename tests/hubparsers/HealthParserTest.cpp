// The health replies: rails and temperatures by their keys, flags, readings beyond the
// scale, the fan, the reboot flag and the up-time.
#include <cmath>

#include "ParserTestBed.h"
#include "qdrmapi/data/MonotonicClock.h"
#include "qdrmapi/data/health.h"
#include "qdrmapi/parsers/Parser_health.h"
#include "qdrmapi/parsers/Parser_proxy_health.h"

namespace qdrm::test {
namespace {

using api::parser::IDataProvider;
using api::parser::Parser_health;
using api::parser::Parser_proxy_health;

class HealthParser : public ParserTestBed {
protected:
    api::data::health Record() { return *m_hub->GetData_health(); }
    std::shared_ptr<Parser_health> m_parser = Make<Parser_health>();
};

TEST_F(HealthParser, RailsAndTemperatureByTheirKeys) {
    ASSERT_TRUE(m_parser->Parse(Lines{"5V Now: 5.12", "5V Min: 5.01", "5V Max: 5.20", "5V Flags: UV",
                                      "5V Rail 2 Now: 5.08", "5V Rail 2 Flags:", "12V Flags: OV UV", "Input Now: 11.9",
                                      "Temperature Now (C): >100", "Temperature Max (C): <0", "Temperature Min (C): 20.5",
                                      "Temperature Flags: OT", "Fan: on", "no colon", ":::", "PWM %: 45",
                                      "Rebooted flag: R", "System up for: 3600 seconds"}));
    const auto record = Record();
    EXPECT_FLOAT_EQ(record.m_5vOne.m_current, 5.12f);
    EXPECT_FLOAT_EQ(record.m_5vOne.m_min, 5.01f);
    EXPECT_FLOAT_EQ(record.m_5vOne.m_max, 5.20f);
    EXPECT_EQ(record.m_5vOne.m_flags, 1);
    EXPECT_FLOAT_EQ(record.m_5vTwo.m_current, 5.08f) << "rail two leaves rail one alone";
    EXPECT_EQ(record.m_5vTwo.m_flags, 0);
    EXPECT_EQ(record.m_12v.m_flags, 3);
    EXPECT_FLOAT_EQ(record.m_12v.m_current, 11.9f) << "the input rail fills the 12 V rail";
    EXPECT_FLOAT_EQ(record.m_temperature.m_current, 100.0f);
    EXPECT_FLOAT_EQ(record.m_temperature.m_max, 0.0f);
    EXPECT_FLOAT_EQ(record.m_temperature.m_min, 20.5f);
    EXPECT_EQ(record.m_temperature.m_flags, 2);
    EXPECT_FLOAT_EQ(record.m_pulseWidthModulation, 45.0f);
    EXPECT_TRUE(record.m_rebooted);
    const std::int64_t hourAgo = api::data::MonotonicNanoseconds() - 3600'000'000'000LL;
    EXPECT_LT(std::llabs(record.m_upSince - hourAgo), 1'000'000'000LL);
    EXPECT_TRUE(record.IsValid());
}

// Replies that keep failing set the reader aside after a few in a row: it then no longer
// holds the hub's read, its readings from before are dropped (never served as current),
// and it waits a while before it is asked again. A reply that reads again takes it back.
// A whole refusal drops the readings too.
TEST_F(HealthParser, ReadingsGoWhenTheHubStopsGivingThem) {
    const Lines reading{"5V Now: 5.12", "System up for: 60 seconds"};
    const Lines cut{"*E400: Command 'he"};
    ASSERT_TRUE(m_parser->Parse(reading));
    ASSERT_TRUE(Record().IsValid());
    const auto askAgain = [&] { m_parser->m_notBefore.store(0); };

    // Failures that a good reply interrupts start their count again.
    for (int i = 1; i < static_cast<int>(IDataProvider::kFailedRepliesBeforeSetAside); ++i) {
        askAgain();
        EXPECT_FALSE(m_parser->Parse(cut));
    }
    askAgain();
    ASSERT_TRUE(m_parser->Parse(reading));
    for (unsigned i = 1; i <= IDataProvider::kFailedRepliesBeforeSetAside; ++i) {
        EXPECT_TRUE(m_parser->HoldsRead()) << i;
        EXPECT_TRUE(Record().IsValid()) << i;
        askAgain();
        EXPECT_FALSE(m_parser->Parse(cut));
    }
    EXPECT_FALSE(m_parser->HoldsRead());
    EXPECT_TRUE(m_parser->m_enabled.load()) << "set aside, not switched off";
    EXPECT_FALSE(Record().IsValid());
    EXPECT_EQ(Record().m_5vOne.m_current, 0.0f);
    EXPECT_EQ(Record().m_upSince, 0);
    const std::int64_t retry = m_parser->m_notBefore.load() - IDataProvider::Now();
    EXPECT_GT(retry, std::chrono::nanoseconds(IDataProvider::kSetAsideRetry - std::chrono::seconds(1)).count());
    EXPECT_FALSE(m_parser->CanMakeRequest());
    // A further failure keeps it aside; a reply that reads takes it back.
    askAgain();
    EXPECT_FALSE(m_parser->Parse(cut));
    EXPECT_FALSE(m_parser->HoldsRead());
    askAgain();
    ASSERT_TRUE(m_parser->Parse(reading));
    EXPECT_TRUE(m_parser->HoldsRead());
    EXPECT_TRUE(Record().IsValid());

    EXPECT_FALSE(m_parser->Parse(Lines{"*E400: Command 'health' not recognised. Try 'help'"}));
    EXPECT_FALSE(m_parser->HoldsRead());
    EXPECT_FALSE(Record().IsValid()) << "readings from before the refusal are not current";
    EXPECT_EQ(Record().m_5vOne.m_current, 0.0f);
}

TEST_F(HealthParser, UnreadableValuesFailTheBlockAndZeroTheField) {
    ASSERT_TRUE(m_parser->Parse(Lines{"5V Now: 5.12", "PWM %: 10"}));
    struct Case {
        const char* m_line;
        bool m_accepted;
    };
    for (const Case& c : {Case{"5V Now: abc", false}, Case{"Temperature Now (C): warm", false},
                          Case{"PWM %: >99", true}, Case{"PWM %: off", false}, Case{"PWM %: o", false},
                          Case{"System up for: soon", false}, Case{"Rebooted flag: -", true},
                          Case{"Rebooted flag:", true}})
        EXPECT_EQ(m_parser->Parse(std::string_view(c.m_line)), c.m_accepted) << c.m_line;
    const auto record = Record();
    EXPECT_FLOAT_EQ(record.m_5vOne.m_current, 0.0f);
    EXPECT_FLOAT_EQ(record.m_pulseWidthModulation, 0.0f) << "the last unreadable reading";
    EXPECT_FALSE(record.m_rebooted);
    EXPECT_FALSE(record.IsValid()) << "no up-time was ever read";
}

// What a whole reply of the session gave, each reply must give: one that lacks a line
// (cut on its way) refreshed only part of the readings and counts as a missed refresh,
// whatever else it read. A reading the hub never gave in the session is no reading; a new
// session learns what the hub gives anew.
TEST_F(HealthParser, AReplyLackingALineTheSessionGaveIsAMissedRefresh) {
    namespace field = api::data::health_field;
    const std::uint32_t fiveVoltNow = field::Of(field::kFiveVolt, field::Now);
    const Lines whole{"5V Now: 5.12", "5V Min: 5.01", "PWM %: 10", "System up for: 60 seconds"};
    const Lines lacking{"5V Min: 4.90", "PWM %: 20", "System up for: 61 seconds"};
    const auto askAgain = [&] { m_parser->m_notBefore.store(0); };

    // A session that starts with the line cut: the reading was never given.
    ASSERT_TRUE(m_parser->Parse(lacking));
    EXPECT_TRUE(Record().IsValid());
    EXPECT_FALSE(Record().Gave(fiveVoltNow)) << "a 5 V reading the hub never gave";
    EXPECT_TRUE(Record().Gave(field::kPulseWidthModulation | field::kUpTime));
    askAgain();
    ASSERT_TRUE(m_parser->Parse(whole)) << "the hub gives more now";
    EXPECT_TRUE(Record().Gave(fiveVoltNow));

    const struct {
        Lines reply;
        bool whole;
    } rows[] = {{lacking, false}, {whole, true}, {Lines{"5V Now: 5.12", "PWM %: 10"}, false}, {whole, true}};
    for (const auto& row : rows) {
        askAgain();
        EXPECT_EQ(m_parser->Parse(row.reply), row.whole) << row.reply.front();
        EXPECT_EQ(m_parser->MissedReplies(), row.whole ? 0u : 1u) << row.reply.front();
        EXPECT_TRUE(Record().Gave(fiveVoltNow | field::Of(field::kFiveVolt, field::Min) | field::kUpTime));
    }
    EXPECT_FLOAT_EQ(Record().m_5vOne.m_current, 5.12f);

    // A new session: what the hub gave before is no reading until given again.
    m_parser->OnSessionStart();
    EXPECT_FALSE(Record().Gave(fiveVoltNow));
    askAgain();
    ASSERT_TRUE(m_parser->Parse(lacking)) << "the first reply of a session sets what the hub gives";
    EXPECT_FALSE(Record().Gave(fiveVoltNow));
}

TEST_F(HealthParser, ProxyBoardHealth) {
    auto parser = Make<Parser_proxy_health>();
    EXPECT_TRUE(parser->IsLeadingLine(">> proxy health"));
    EXPECT_FALSE(parser->IsLeadingLine(">> proxy healt"));
    ASSERT_TRUE(parser->Parse(Lines{"3.3V Now: 3.31", "3.3V Flags: OV", "Temperature Now (C): 30.0", "PWM %: >50",
                                    "Rebooted flag: R", "System up for: 10 seconds"}));
    const auto record = *m_hub->GetData_proxy_health();
    EXPECT_FLOAT_EQ(record.m_3v3.m_current, 3.31f);
    EXPECT_EQ(record.m_3v3.m_flags, 2);
    EXPECT_FLOAT_EQ(record.m_temperature.m_current, 30.0f);
    EXPECT_FLOAT_EQ(record.m_pulseWidthModulation, 100.0f);
    EXPECT_TRUE(record.IsValid());
    EXPECT_FALSE(parser->Parse(Lines{"3.3V Max: high"}));
    EXPECT_FALSE(parser->Parse(Lines{"PWM %: x"}));
}

}  // namespace
}  // namespace qdrm::test
