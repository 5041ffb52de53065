// The reply parser contract: blocks, error lines, the hub's "not recognised" reply,
// blank lines, readiness of the record, and when a command is asked for again.
#include <gtest/gtest.h>

#include <charconv>

#include "CapturingAppender.h"
#include "TestLocalDevice.h"
#include "qdrmapi/device/HubErrorCategories.h"
#include "qdrmapi/parsers/ParserCustomCommand.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace {

using namespace qdrm;
using api::parser::DataProviderFlags;
using api::parser::IDataProvider;
using api::parser::ParserCustomCommand;
using Lines = std::vector<std::string>;

// The quoted word decides which command is switched off: 'proxy' is the first word of "proxy
// health" but not of "health", and the tests below use both.
constexpr const char* kNotRecognised = "*E400: Command 'proxy' not recognised. Try 'help'";

// Reads "Hardware: <name>" and "Panel: <number>" into the system record.
class SystemParser : public api::parser::RecordParser<api::data::system> {
public:
    // With the default flags the command is read once; a test that wants it asked again by a poll
    // passes Poll.
    explicit SystemParser(api::LocalDevice& device, DataProviderFlags flags = DataProviderFlags::None)
        : RecordParser(device, device.GetDeviceData().m_system, "system", "Parser_system", flags) {}

    // Returning false abandons the block at this line. A line with neither prefix is accepted, so
    // tests can feed arbitrary text, and the line is noted before it is judged, so m_seen also
    // holds a rejected one.
    bool ParseImpl(std::string_view line) override {
        m_seen.emplace_back(line);
        api::IDataAccessorInstance<api::data::system> record(m_record);
        if (line.starts_with("Hardware: ")) {
            record->m_name = line.substr(10);
        } else if (line.starts_with("Panel: ")) {
            // The prefix "Panel: " is 7 characters long, so "Panel: 3" leaves "3".
            const std::string_view digits = line.substr(7);
            int panel = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), panel);
            // The whole rest must be a number: "x" sets an error, and "3x" would stop short of the
            // end. The record is assigned after this check, so a bad line leaves the earlier panel
            // in place.
            if (error != std::errc() || end != digits.data() + digits.size()) return false;
            record->m_panelID = panel;
        }
        return true;
    }
    void OnStartImpl() override { ++m_starts; }
    // Runs for a completed block, not for an abandoned one, so comparing m_starts with m_finishes
    // shows how a block ended. CompleteRecord logs its text when the record is still invalid.
    void OnFinishedImpl() override {
        ++m_finishes;
        CompleteRecord("Parser_system invalid after parse");
    }
    void OnCommandError(const boost::system::error_code& error) override { m_errors.push_back(error); }

    // Returns a copy, made while the temporary accessor still exists, so callers can inspect it
    // without holding the record.
    api::data::system Record() { return *api::IDataAccessorInstance<api::data::system>(m_record); }

    // Lines that reached ParseImpl; error lines and skipped blank lines are absent.
    Lines m_seen;
    int m_starts = 0;
    int m_finishes = 0;
    std::vector<boost::system::error_code> m_errors;
};

class ReplyParser : public ::testing::Test {
protected:
    // The device path doesn't exist and no test here calls Init, so blocks go straight to Parse
    // and requests meet a hub without a link. Each test gets a fresh hub.
    test::TestLocalDevice m_hub{common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial,
                                                             "/nonexistent/hub")};
};

TEST_F(ReplyParser, ErrorLineIsKeptAndTheBlockGoesOn) {
    auto parser = std::make_shared<SystemParser>(m_hub);
    ASSERT_TRUE(parser->Parse(Lines{"Hardware: Velquor8S", "*E123: Something odd", "Panel: 3"}));
    EXPECT_EQ(parser->GetErrorText(), "*E123: Something odd");
    ASSERT_EQ(parser->m_errors.size(), 1u);
    // The digits after "*E" become the value of the code: "*E123:" gives 123.
    EXPECT_EQ(parser->m_errors[0], boost::system::error_code(123, api::cli::boost_error_category));
    EXPECT_EQ(parser->Record().m_panelID, 3);
    EXPECT_TRUE(parser->Record().m_valid);
    EXPECT_TRUE(parser->m_parsedOK.load());
    // The error line was taken out before ParseImpl, yet "Panel: 3" behind it was still read.
    EXPECT_EQ(parser->m_seen, (Lines{"Hardware: Velquor8S", "Panel: 3"}));

    // Six characters are too few for an error line; a new block forgets the old error.
    ASSERT_TRUE(parser->Parse(Lines{"*E123:", "*Ex: no number here"}));
    // The short line is handed to ParseImpl like ordinary text, while the longer "*Ex:" line is
    // kept as the error text although it has no number.
    EXPECT_EQ(parser->m_seen.back(), "*E123:");
    EXPECT_EQ(parser->GetErrorText(), "*Ex: no number here");
    EXPECT_FALSE(parser->m_errors.back()) << "an error line without a number gives an empty code";
    ASSERT_TRUE(parser->Parse(Lines{"Hardware: Velquor8S"}));
    EXPECT_EQ(parser->GetErrorText(), "");
}

TEST_F(ReplyParser, UnreadableLineAbandonsTheBlockAndKeepsReadiness) {
    auto& log = test::CapturingAppender::Instance();
    auto parser = std::make_shared<SystemParser>(m_hub);
    ASSERT_TRUE(parser->Parse(Lines{"Hardware: Velquor8S", "Panel: 3"}));
    // The appender is shared between tests and the count below must be exact, so earlier messages
    // are dropped first.
    log.Clear();
    // Parsing stops at "Panel: x": "Hardware: Other" is already stored, and "Panel: 9" is never
    // read, so the panel stays 3 from the first block.
    EXPECT_FALSE(parser->Parse(Lines{"Hardware: Other", "Panel: x", "Panel: 9"}));
    EXPECT_EQ(log.Matching("Parser_system::Parse failed on 'Panel: x'").size(), 1u);
    const auto record = parser->Record();
    EXPECT_EQ(record.m_name, "Other") << "lines before the bad one are applied";
    EXPECT_EQ(record.m_panelID, 3);
    // Validity belongs to the record and survives the failed block, whereas m_parsedOK describes
    // the latest block and is cleared.
    EXPECT_TRUE(record.m_valid);
    EXPECT_FALSE(parser->m_parsedOK.load());
    EXPECT_EQ(parser->m_finishes, 1);
    EXPECT_EQ(parser->m_starts, 2);
}

TEST_F(ReplyParser, CompleteBlockThatLeavesTheRecordInvalidIsLogged) {
    auto& log = test::CapturingAppender::Instance();
    log.Clear();
    auto parser = std::make_shared<SystemParser>(m_hub);
    // An echo alone is a complete, empty reply.
    ASSERT_TRUE(parser->Parse(Lines{}));
    EXPECT_EQ(parser->m_starts, 1);
    EXPECT_EQ(parser->m_finishes, 1);
    EXPECT_TRUE(parser->m_parsedOK.load());
    EXPECT_FALSE(parser->Record().m_valid);
    EXPECT_EQ(log.Matching("Parser_system invalid after parse").size(), 1u);
}

TEST_F(ReplyParser, BlankLinesAreSkippedUnlessTheParserTakesThem) {
    auto parser = std::make_shared<SystemParser>(m_hub);
    ASSERT_TRUE(parser->Parse(Lines{"", "Hardware: A", ""}));
    EXPECT_EQ(parser->m_seen, Lines{"Hardware: A"});

    auto custom = std::make_shared<ParserCustomCommand>(m_hub, "help");
    ASSERT_TRUE(custom->Parse(Lines{"", "a  \t\r", "", "b", " ", ""}));
    // Trailing whitespace is cut from each line and the blank lines at the end are dropped, but
    // the leading and inner ones stay. The result string below also leaves out the leading one.
    EXPECT_EQ(custom->m_lines, (Lines{"", "a", "", "b"}));
    EXPECT_EQ(custom->GetResultString(), "a\n\nb");
    EXPECT_TRUE(custom->m_finished.load());
    EXPECT_FALSE(custom->m_commandFailed.load());
}

TEST_F(ReplyParser, NotRecognisedDisablesTheCommandsItNames) {
    bool completed = false;
    auto proxyHealth = std::make_shared<ParserCustomCommand>(m_hub, "proxy health",
                                                             [&](const Lines&) { completed = true; });
    EXPECT_FALSE(proxyHealth->Parse(Lines{kNotRecognised, "more"}));
    EXPECT_FALSE(proxyHealth->m_enabled.load());
    EXPECT_TRUE(proxyHealth->m_commandFailed.load());
    EXPECT_EQ(proxyHealth->GetErrorText(), kNotRecognised);
    EXPECT_TRUE(proxyHealth->m_lines.empty()) << "the block was abandoned at that line";
    EXPECT_FALSE(completed);
    EXPECT_FALSE(proxyHealth->CanMakeRequest());
    // Neither a poll nor priority brings back a command that was switched off.
    EXPECT_FALSE(proxyHealth->MakeRequest(true, true));

    auto health = std::make_shared<ParserCustomCommand>(m_hub, "health");
    // The block still fails, because the refusal is no reply to "health", but the command stays
    // available.
    EXPECT_FALSE(health->Parse(Lines{kNotRecognised}));
    EXPECT_TRUE(health->m_enabled.load()) << "the hub named another command";
}

// Only the hub's whole refusal, naming the command's first word, switches the command off;
// any other line begun the same way was damaged on its way (line noise cut it) and is
// a failed reply, asked again.
TEST_F(ReplyParser, OnlyTheWholeRefusalSwitchesTheCommandOff) {
    // The cases cut the refusal inside the name and near its end, change its wording, shorten the
    // name, add a character, and quote more than the first word.
    const struct {
        const char* line;
        bool switchedOff;
    } cases[] = {
        {"*E400: Command 'health' not recognised. Try 'help'", true},
        {"*E400: Command 'he", false},
        {"*E400: Command 'health' not recognised. Try 'hel", false},
        {"*E400: Command 'health' not known", false},
        {"*E400: Command 'he' not recognised. Try 'help'", false},
        {"*E400: Command 'health' not recognised. Try 'help'x", false},
        {"*E400: Command 'health x' not recognised. Try 'help'", false},
    };
    for (const auto& c : cases) {
        auto health = std::make_shared<ParserCustomCommand>(m_hub, "health");
        // Both outcomes abandon the block at the first line, so the uptime line behind it is not
        // kept.
        EXPECT_FALSE(health->Parse(Lines{c.line, "System up for: 5"})) << c.line;
        EXPECT_TRUE(health->m_lines.empty()) << c.line;
        EXPECT_EQ(health->m_enabled.load(), !c.switchedOff) << c.line;
        if (c.switchedOff) continue;
        // Asked again, its next reply is read.
        health->m_notBefore = 0;
        // Clearing m_notBefore spares the test the wait after a failed reply; the command itself
        // was never disabled.
        EXPECT_TRUE(health->CanMakeRequest()) << c.line;
        EXPECT_TRUE(health->Parse(Lines{"System up for: 5"})) << c.line;
    }
}

TEST_F(ReplyParser, LeadingLineIsThePromptAndTheCommandExactly) {
    auto parser = std::make_shared<ParserCustomCommand>(m_hub, "state");
    EXPECT_EQ(parser->m_expectedEcho, ">> state");
    EXPECT_TRUE(parser->IsLeadingLine(">> state"));
    // The comparison allows no trailing or doubled space, no missing prompt, no cut command and no
    // text before the prompt.
    for (const char* line : {">> state ", "state", ">> stat", ">>  state", "boot>> state"})
        EXPECT_FALSE(parser->IsLeadingLine(line)) << line;
    EXPECT_EQ(std::make_shared<SystemParser>(m_hub)->m_debugName.c_str(), std::string("Parser_system"));
}

TEST_F(ReplyParser, RequestRules) {
    auto once = std::make_shared<SystemParser>(m_hub);
    auto polled = std::make_shared<SystemParser>(m_hub, DataProviderFlags::Poll);
    // A hub without a link refuses the command: the request counts as made, and the
    // request time is cleared so that the next tick asks again.
    EXPECT_TRUE(once->MakeRequest(false, false));
    EXPECT_EQ(once->m_lastRequestTime.load(), 0);

    // Both parsers need a successful reply first, since the refusals below depend on the data
    // having been read.
    ASSERT_TRUE(once->Parse(Lines{"Hardware: A"}));
    ASSERT_TRUE(polled->Parse(Lines{"Hardware: A"}));
    EXPECT_FALSE(once->MakeRequest(false, false)) << "read once: not asked again";
    EXPECT_FALSE(once->MakeRequest(true, false)) << "not a polled command";
    EXPECT_TRUE(once->MakeRequest(false, true)) << "priority always asks";
    EXPECT_FALSE(polled->MakeRequest(false, false));
    EXPECT_TRUE(polled->MakeRequest(true, false));
    once->ForceRefetch();
    EXPECT_TRUE(once->m_refetch.load());
    EXPECT_TRUE(once->MakeRequest(false, false));
    // A request that a link reset may drop stays forced until its reply is parsed.
    EXPECT_TRUE(once->m_refetch.load());
    // The second request succeeds because making the first did not clear the forced flag; the
    // parsed reply below does.
    EXPECT_TRUE(once->MakeRequest(false, false));
    ASSERT_TRUE(once->Parse(Lines{"Hardware: B"}));
    EXPECT_FALSE(once->m_refetch.load());
    EXPECT_FALSE(once->MakeRequest(false, false));

    // A null command is stored as empty text, and an empty command is not requested even with
    // priority.
    auto nothing = std::make_shared<ParserCustomCommand>(m_hub, nullptr);
    EXPECT_EQ(nothing->m_command, "");
    EXPECT_FALSE(nothing->MakeRequest(true, true));
}

TEST_F(ReplyParser, AskedAgainOnlyAfterASecondWithoutReply) {
    auto parser = std::make_shared<SystemParser>(m_hub);
    EXPECT_TRUE(parser->CanMakeRequest());
    parser->m_lastRequestTime = IDataProvider::Now();
    EXPECT_FALSE(parser->CanMakeRequest());
    // Times are in nanoseconds, so this places the request 1.1 seconds back, just past the
    // one-second wait.
    parser->m_lastRequestTime = IDataProvider::Now() - 1'100'000'000;
    EXPECT_TRUE(parser->CanMakeRequest());
    parser->ForceRefetch();
    EXPECT_TRUE(parser->CanMakeRequest()) << "a forced request waits for nothing";
    // Disabling outranks the forced request, which is still pending here because no reply was
    // parsed.
    parser->DisableParsing();
    EXPECT_FALSE(parser->CanMakeRequest());
    // Any reply line ends the wait.
    auto other = std::make_shared<SystemParser>(m_hub);
    other->m_lastRequestTime = IDataProvider::Now();
    ASSERT_TRUE(other->Parse(Lines{"Hardware: A"}));
    EXPECT_EQ(other->m_lastRequestTime.load(), 0);
}

}  // namespace
