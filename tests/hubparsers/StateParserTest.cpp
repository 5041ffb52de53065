// The port state replies: both line forms and the switch between them, the flag
// letters, the error letter with its breakdown, numbers, readiness (only a reply that
// lists every port counts), and the gates of hubs with a proxy board.
#include <algorithm>

#include "ParserTestBed.h"
#include "qdrmapi/parsers/Parser_proxy_state.h"
#include "qdrmapi/parsers/Parser_state.h"

namespace qdrm::test {
namespace {

using api::data::SanitisedPortMode;
using api::data::SetPortMode;
using api::parser::Parser_proxy_state;
using api::parser::Parser_state;

// The fields after the port number of a line of each form, for a port with nothing attached.
constexpr const char* kIdleLine = ", 0, S, 0, 0, x, 0";
constexpr const char* kIdleLinePD3 = ", 500, 0, D u, 0, x, 0";

class StateParser : public ParserTestBed {
protected:
    explicit StateParser(std::size_t ports = 8) { m_hub->GetData_bd()->m_portCount = ports; }
    std::shared_ptr<const api::data::SlotConnectionState> Port(std::size_t port) { return m_hub->GetSlotState(port); }
    // `given`, then a line of `idle` for every other port of the 8, as a whole reply lists them.
    static Lines Whole(Lines given, const char* idle = kIdleLine) {
        for (std::size_t port = 1; port <= 8; ++port) {
            const std::string prefix = std::to_string(port) + ",";
            const auto listed = [&](const std::string& line) { return line.starts_with(prefix); };
            if (std::none_of(given.begin(), given.end(), listed)) given.push_back(std::to_string(port) + idle);
        }
        return given;
    }

    std::shared_ptr<Parser_state> m_parser = Make<Parser_state>();
};

TEST_F(StateParser, LinesWithoutPowerDelivery) {
    ASSERT_TRUE(m_parser->Parse(Whole({"1, 0, O, 0, 0, x, 0.00", "2, 512, S A, 3, 120, 60, 0.35",
                                       "3, 0x1F, C D R, 0b101, 12abc, x7, 1.5"})));
    const auto one = Port(1);
    EXPECT_EQ(one->m_owner, m_hub.get());
    EXPECT_EQ(one->m_mode, 'O');
    EXPECT_EQ(one->m_setPortMode, SetPortMode::Off);
    EXPECT_EQ(one->m_sanitisedMode, SanitisedPortMode::Off);
    EXPECT_EQ(one->m_timeCharged, 0);
    const auto two = Port(2);
    EXPECT_EQ(two->m_milliAmps, 512);
    EXPECT_EQ(two->m_connection, 'A');
    EXPECT_EQ(two->m_mode, 'S');
    EXPECT_EQ(two->m_sanitisedMode, SanitisedPortMode::On);
    EXPECT_EQ(two->m_profileId, 3);
    EXPECT_EQ(two->m_timeCharging, 120);
    EXPECT_EQ(two->m_timeCharged, 60);
    EXPECT_FLOAT_EQ(two->m_energyUsedWattHours, 0.35f);
    EXPECT_FALSE(two->m_voltagePresent);
    const auto three = Port(3);
    EXPECT_EQ(three->m_milliAmps, 31);
    EXPECT_EQ(three->m_profileId, 5);
    EXPECT_EQ(three->m_timeCharging, 12);
    EXPECT_EQ(three->m_setPortMode, SetPortMode::Charge);
    EXPECT_EQ(three->m_state, 'R');
    EXPECT_EQ(three->m_originalFlags, "C D R");
    EXPECT_FALSE(m_parser->IsPD3());

    // A flags field of one digit means nothing; "B" is the biased mode.
    ASSERT_TRUE(m_parser->Parse(Whole({"4, 0, 5, 0, 0, x, 0", "5, 0, B, 0, 0, x, 0"})));
    EXPECT_EQ(Port(4)->m_mode, 0);
    EXPECT_EQ(Port(5)->m_sanitisedMode, SanitisedPortMode::Biased);
}

TEST_F(StateParser, BadLinesAbandonTheBlockAndKeepEarlierPorts) {
    ASSERT_TRUE(m_parser->Parse(Whole({"1, 100, S A, 0, 0, x, 0"})));
    for (const char* line : {"2, 0, S, 0, 0, x", "2, 0, S, 0, 0, x, 0, 9", "2,, S, 0, 0, x, 0", "x, 0, S, 0, 0, x, 0",
                             "2, y, S, 0, 0, x, 0", "2, 0, S, 0, 0, x, 1e39", "-1, 0, S, 0, 0, x, 0"}) {
        EXPECT_FALSE(m_parser->Parse(Whole({"1, 200, S A, 0, 0, x, 0", line, "3, 333, S, 0, 0, x, 0"}))) << line;
        EXPECT_EQ(Port(3)->m_milliAmps, 0) << line;
    }
    EXPECT_EQ(Port(1)->m_milliAmps, 200) << "the lines before the bad one were applied";
    // Failures in a row are one episode of the log: its first line names the first bad line.
    EXPECT_EQ(m_log.Matching("Parser_state::Parse failed on").size(), 1u);
    EXPECT_EQ(m_log.Matching("Parser_state::Parse failed on '2, 0, S, 0, 0, x'").size(), 1u);
}

TEST_F(StateParser, NumericFlagsSwitchToThePD3FormForGood) {
    ASSERT_TRUE(m_parser->Parse(Whole({"1, 500, 0000, D u, 0, x, 0.00", "2, 500, 1500, r P C +, 60, x, 1.20",
                                       "3, 900, 0100, A O -, 0, 5, 0.1"},
                                      kIdleLinePD3)));
    EXPECT_TRUE(m_parser->IsPD3());
    EXPECT_EQ(m_hub->GetData_bd()->m_powerDeliveryVersion, 2);
    const auto one = Port(1);
    EXPECT_TRUE(one->m_voltagePresent);
    EXPECT_EQ(one->m_voltage10mv, 500);
    EXPECT_EQ(one->m_connection, 'D');
    EXPECT_EQ(one->m_setPortMode, SetPortMode::None);
    const auto two = Port(2);
    EXPECT_EQ(two->m_milliAmps, 1500);
    EXPECT_EQ(two->m_connection, 'A');
    EXPECT_TRUE(two->m_pdContract);
    EXPECT_EQ(two->m_mode, 'C');
    EXPECT_EQ(two->m_sanitisedMode, SanitisedPortMode::On);
    EXPECT_EQ(two->m_quickChargeState, '+');
    EXPECT_EQ(two->m_originalFlags, "r P C +");
    const auto three = Port(3);
    EXPECT_EQ(three->m_sanitisedMode, SanitisedPortMode::Off);
    EXPECT_EQ(three->m_quickChargeState, '-');
    EXPECT_EQ(three->m_timeCharged, 5);
    // From now on a short current is read in the PD3 form too.
    ASSERT_TRUE(m_parser->Parse(Whole({"4, 480, 5, C c, 0, x, 0"}, kIdleLinePD3)));
    EXPECT_EQ(Port(4)->m_voltage10mv, 480);
    EXPECT_EQ(Port(4)->m_mode, 'P');
    EXPECT_EQ(Port(4)->m_profileId, 0);
    ASSERT_TRUE(m_parser->Parse(Whole({"5, 480, 5, C, 0, x, 0"}, kIdleLinePD3)));
    EXPECT_EQ(Port(5)->m_profileId, 1) << "a field of the one token C";
}

// A reply counts only when it lists every port of the hub: the map keeps the ports of
// earlier replies, so one that lacks a port refreshed only part of them. It is a missed
// refresh (asked again, counted), and the record keeps the readiness it had.
TEST_F(StateParser, ReadyWithEveryPortOrOneMoreForPortZero) {
    const Lines eight = Whole({});
    const Lines seven(eight.begin(), eight.end() - 1);
    EXPECT_FALSE(m_parser->Parse(seven));
    EXPECT_FALSE(m_hub->IsSlotStateReady());
    EXPECT_EQ(m_parser->MissedReplies(), 1u);
    EXPECT_EQ(m_log.Matching("The state reply lacks ports of the hub").size(), 1u);
    EXPECT_EQ(m_hub->GetData_state()->m_expectedSlots, 8u) << "taken from the board";
    ASSERT_TRUE(m_parser->Parse(eight));
    EXPECT_TRUE(m_hub->IsSlotStateReady());
    EXPECT_EQ(m_parser->MissedReplies(), 0u);
    Lines withZero = eight;
    withZero.insert(withZero.begin(), "0, 0, S, 0, 0, x, 0");
    ASSERT_TRUE(m_parser->Parse(withZero));
    EXPECT_TRUE(m_hub->IsSlotStateReady()) << "the extra port 0";

    // Replies lacking a port, wherever it is missing: rejected, while the ports they did
    // list were stored and the record stays ready.
    for (const Lines& partial : {Lines{}, Lines{"0, 0, S, 0, 0, x, 0"}, Lines(eight.begin() + 1, eight.end()),
                                 Lines{"1, 900, S A, 0, 0, x, 0", "2, 0, S, 0, 0, x, 0", "3, 0, S, 0, 0, x, 0",
                                       "4, 0, S, 0, 0, x, 0", "6, 0, S, 0, 0, x, 0", "7, 0, S, 0, 0, x, 0",
                                       "8, 0, S, 0, 0, x, 0", "8, 0, S, 0, 0, x, 0"}}) {
        const unsigned missed = m_parser->MissedReplies();
        const std::string named = partial.empty() ? "(empty)" : partial.front();
        EXPECT_FALSE(m_parser->Parse(partial)) << named;
        EXPECT_EQ(m_parser->MissedReplies(), missed + 1) << named;
        EXPECT_TRUE(m_hub->IsSlotStateReady()) << named;
    }
    EXPECT_EQ(Port(1)->m_milliAmps, 900);
    ASSERT_TRUE(m_parser->Parse(eight));
    EXPECT_EQ(m_parser->MissedReplies(), 0u);

    // A port the hub does not have is refused, so one stray line cannot make the ports
    // unready for good.
    for (const char* line : {"9, 0, S, 0, 0, x, 0", "2147483647, 0, S, 0, 0, x, 0"}) {
        EXPECT_FALSE(m_parser->Parse(Lines{line})) << line;
        ASSERT_TRUE(m_parser->Parse(eight));
        EXPECT_TRUE(m_hub->IsSlotStateReady()) << line;
    }
    EXPECT_EQ(m_hub->GetData_state()->GetSlotStates().size(), 9u);
}

// Before a board of ports is known, no reply can refresh the ports.
class StateParserWithoutBoard : public StateParser {
protected:
    StateParserWithoutBoard() : StateParser(0) {}
};

TEST_F(StateParserWithoutBoard, TakesNoReply) {
    EXPECT_FALSE(m_parser->Parse(Lines{"1, 0, S, 0, 0, x, 0"}));
    EXPECT_FALSE(m_parser->Parse(Lines{}));
    EXPECT_EQ(m_parser->MissedReplies(), 2u);
    EXPECT_FALSE(m_hub->IsSlotStateReady());
}

// Reading a breakdown needs the hub; here the breakdown of a "detail" reply is applied
// as its reply would be, and the next state copies it into the ports with 'e'.
TEST_F(StateParser, ErrorLetterTakesTheLastBreakdownOfItsPort) {
    ASSERT_TRUE(m_parser->Parse(Whole({"1, 0, S D e, 0, 0, x, 0", "2, 0, S D, 0, 0, x, 0"})));
    EXPECT_TRUE(Port(1)->m_hasError);
    EXPECT_EQ(Port(1)->m_errorDetail, 0) << "not fetched yet";
    m_parser->ApplyPortErrorDetail(Lines{"noise before any port", "Port: 1", "err: 1", "over_temp: 1",
                                         "back_volt:  0", "  instant_ma: 0", "Port: 2", "over_current: 1",
                                         "instant_ma: 5", "Port: 99", "err: 1", "instant_ma: 0"});
    EXPECT_EQ(Port(1)->m_errorDetail, api::data::PortErrorGeneral | api::data::PortErrorOverTemperature);
    EXPECT_EQ(Port(2)->m_errorDetail, api::data::PortErrorOverCurrent) << "the port's record takes it as it comes";
    EXPECT_FALSE(Port(99));
    ASSERT_TRUE(m_parser->Parse(Whole({"1, 0, S D e, 0, 0, x, 0", "2, 0, S D, 0, 0, x, 0"})));
    EXPECT_EQ(Port(1)->m_errorDetail, api::data::PortErrorGeneral | api::data::PortErrorOverTemperature);
    EXPECT_EQ(Port(2)->m_errorDetail, 0) << "no error letter";
}

TEST_F(StateParser, LeadingLine) {
    EXPECT_TRUE(m_parser->IsLeadingLine(">> state"));
    EXPECT_TRUE(m_parser->IsLeadingLine(">> state all"));
    EXPECT_FALSE(m_parser->IsLeadingLine(">> stat"));
    auto gates = Make<Parser_proxy_state>();
    EXPECT_TRUE(gates->IsLeadingLine(">> proxy state"));
    EXPECT_FALSE(gates->IsLeadingLine(">> proxy stat"));
}

// `given`, then a closed gate for every other port of the 8, as a whole reply lists them.
Lines WholeGates(Lines given) {
    for (std::size_t gate = 1; gate <= 8; ++gate) {
        const std::string prefix = std::to_string(gate) + ",";
        const auto listed = [&](const std::string& line) { return line.starts_with(prefix); };
        if (std::none_of(given.begin(), given.end(), listed)) given.push_back(std::to_string(gate) + ", 0, C");
    }
    return given;
}

TEST_F(StateParser, GatesOfTheProxyBoard) {
    auto parser = Make<Parser_proxy_state>();
    ASSERT_TRUE(
        parser->Parse(WholeGates({"state of gates", "3, 120, OS, 1.25, 480", "4, 0, O C", "5, 7, XTc, junk", "OK"})));
    const auto three = m_hub->GetData_proxy_state(3);
    EXPECT_EQ(three.m_index, 3);
    EXPECT_EQ(three.m_milliAmps, 120);
    EXPECT_EQ(three.m_state, 'O');
    EXPECT_TRUE(three.m_stalled);
    EXPECT_EQ(three.m_transitionMilliseconds, 1250);
    EXPECT_EQ(three.m_transitionMilliAmps, 480);
    EXPECT_TRUE(three.m_hasTransition);
    EXPECT_EQ(m_hub->GetData_proxy_state(4).m_state, 'C');
    EXPECT_FALSE(m_hub->GetData_proxy_state(4).m_hasTransition);
    EXPECT_EQ(m_log.Matching("Unhandled character in gate flags ' '").size(), 1u);
    const auto five = m_hub->GetData_proxy_state(5);
    EXPECT_TRUE(five.m_disabled && five.m_timeout);
    EXPECT_EQ(five.m_state, 'c');
    EXPECT_FALSE(five.m_hasTransition) << "an unreadable duration is passed over";
    EXPECT_TRUE(m_hub->IsReadingCurrent(api::HeldReading::Gates));
    EXPECT_EQ(m_hub->GetData_proxy_state(9).m_state, 'U');

    for (const char* line : {"6, 0", "x, 0, O", "6, y, O", "6, 0, O, 1.0, z", "-6, 0, O"})
        EXPECT_FALSE(parser->Parse(WholeGates({line}))) << line;
    ASSERT_TRUE(parser->Parse(WholeGates({"6, 0, O, 1e30, 5"})));
    EXPECT_EQ(m_hub->GetData_proxy_state(6).m_transitionMilliseconds, 0) << "a duration beyond the record";
    EXPECT_TRUE(m_hub->GetData_proxy_state(6).m_hasTransition) << "the current of the movement was read";
}

// The gates a reply leaves out keep what an earlier reply said of them: a reply that lacks
// any (an empty one included) refreshed none of them as a whole, and counts as missed.
TEST_F(StateParser, AGateReplyLackingGatesIsMissed) {
    auto parser = Make<Parser_proxy_state>();
    ASSERT_TRUE(parser->Parse(WholeGates({"state of gates"})));
    EXPECT_FALSE(parser->Parse(Lines{"state of gates", "1, 0, O", "2, 0, O"}));
    EXPECT_FALSE(parser->Parse(Lines{}));
    EXPECT_EQ(parser->MissedReplies(), 2u);
    ASSERT_TRUE(parser->Parse(WholeGates({"2, 0, O"})));
    EXPECT_EQ(parser->MissedReplies(), 0u);
    EXPECT_EQ(m_hub->GetData_proxy_state(2).m_state, 'O');
}

}  // namespace
}  // namespace qdrm::test
