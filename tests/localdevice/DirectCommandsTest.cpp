// Commands a caller waits for, against a simulated hub that was read completely: free
// text with its refusals, the command line being busy, the reply time-out, hub error
// lines, JSON replies, protected commands and the display board's identity.
#include <algorithm>
#include <thread>

#include "HubFixture.h"
#include "TestProtectedKey.h"
#include "qdrmapi/core/ProtectedCommandKey.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/ClientTurn.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/json/RapidJson.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using test::Eventually;
using Lines = std::vector<std::string>;
using ErrorText = api::Device::ErrorText;

class DirectCommands : public test::HubFixture {
protected:
    void SetUp() override { OpenReadHub(); }

    Lines Sent(std::size_t from = 0) const { return test::WithoutOwnReadsOfUnplacedHub(Received(), from); }
    static ErrorText Text(std::string initial = {}) { return std::make_shared<std::string>(std::move(initial)); }
};

// Text from clients reaches the hub as one command, and never one that takes its
// command line away from the service: such texts are refused before the engine.
TEST_F(DirectCommands, RefusedTextsNeverReachTheHub) {
    const std::size_t from = Received().size();
    const struct {
        std::string text;
        const char* error;
    } refused[] = {
        {"boot", "This command is not compatible with the API"},
        {"boot ", "This command is not compatible with the API"},
        {"  boot 1", "This command is not compatible with the API"},
        {"l", "This command is not compatible with the API"},
        {"logc", "This command is not compatible with the API"},
        {"loge 3", "This command is not compatible with the API"},
        {"proxyupdate", "This command is not compatible with the API"},
        {"displayupdate", "This command is not compatible with the API"},
        {"state\rboot", "A hub command is printable ASCII text"},
        {"id\nboot", "A hub command is printable ASCII text"},
        {"id\x03", "A hub command is printable ASCII text"},
        {"caf\xC3\xA9", "A hub command is printable ASCII text"},
        {"del\x7F", "A hub command is printable ASCII text"},
        {"", "A hub command is printable ASCII text"},
    };
    for (const auto& c : refused) {
        const ErrorText error = Text();
        EXPECT_FALSE(m_hub->SendCommandWaitResult(c.text, error, true, 5000ms)) << c.text;
        EXPECT_EQ(*error, c.error) << c.text;
    }
    // The comparison is case-sensitive: "L" goes to the hub, which does not know it.
    const ErrorText error = Text();
    EXPECT_FALSE(m_hub->SendCommandWaitResult("L", error, true, 5000ms));
    EXPECT_EQ(error->rfind("*E400: Command 'L'", 0), 0u) << *error;
    EXPECT_EQ(Sent(from), Lines{"L"});
}

TEST_F(DirectCommands, ReplyLinesReachTheCallerOnSuccess) {
    const auto lines = std::make_shared<Lines>();
    const ErrorText error = Text("untouched");
    ASSERT_TRUE(m_hub->SendCommandWaitResult("system", lines, error, false, 5000ms));
    ASSERT_FALSE(lines->empty());
    EXPECT_EQ(*lines, Run("system")->m_lines) << "the hub's reply, as the engine collects it";
    EXPECT_EQ(*error, "untouched") << "success leaves the error text alone";

    // A hub error line anywhere in the reply fails the command with that line.
    m_sim.ModifyFaults([](hubsim::Faults& f) {
        f.m_replies["crf"] = {"first line", "*E402: Invalid parameter", "last line"};
    });
    const auto none = std::make_shared<Lines>();
    EXPECT_FALSE(m_hub->SendCommandWaitResult("crf", none, error, true, 5000ms));
    EXPECT_EQ(*error, "*E402: Invalid parameter");
    EXPECT_TRUE(none->empty()) << "lines reach the caller only with success";
}

TEST_F(DirectCommands, NoReplyWithinTwoSecondsFailsWithoutErrorText) {
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_commandDelays["crf"] = 3500ms; });
    const ErrorText error = Text("earlier");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_hub->SendCommandWaitResult("crf", error, true, 5000ms));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(*error, "earlier");
    EXPECT_TRUE(m_sim.WaitForCommand("crf", 1s));
    EXPECT_LT(waited, 3500ms) << "the caller was let go before the hub answered";
}

// A line the hub gets no answer to in time, as the hub leaves the USB tree or not: what
// became of it is decided where it was sent, for every route that sends a client's line.
enum class HubAfterLine { Stays, LeavesTheTree, PortHangsUp };

struct LeavingCase {
    const char* name;
    const char* command;
    HubAfterLine after;
    api::LineOutcome outcome;
    const char* error;
};

void PrintTo(const LeavingCase& c, std::ostream* out) { *out << c.name; }

class LineTheHubLeavesDuring : public DirectCommands, public ::testing::WithParamInterface<LeavingCase> {};

// The hub gives no answer while the caller waits: a line the hub leaves the USB tree during
// may have run or not, a reboot did what it asked (the hub leaves after it, or its port
// hangs up as it restarts while it stays in the tree), and a reboot the hub stays after
// and never answers may be restarting it: unknown, and the request sends nothing more.
TEST_P(LineTheHubLeavesDuring, HasTheOutcomeOfItsKind) {
    const LeavingCase& c = GetParam();
    m_sim.ModifyFaults([](hubsim::Faults& f) {
        f.m_commandDelays["beep"] = 10000ms;
        f.m_rebootSilence = 10000ms;
    });
    std::thread leaving([&] {
        if (c.after == HubAfterLine::Stays || !m_sim.WaitForCommand(c.command, 5s)) return;
        if (c.after == HubAfterLine::LeavesTheTree) m_hub->SetWasRemovedFromUSBTree();
        if (c.after == HubAfterLine::PortHangsUp) m_sim.Unplug();
    });
    // One client's request: what follows its line is sent as the hub then is.
    const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
    m_hub->NoteRequestBegins();
    const auto lines = std::make_shared<std::vector<std::string>>(Lines{"earlier"});
    const ErrorText error = Text();
    const api::LineOutcome outcome = m_hub->SendCommandWaitOutcome(c.command, lines, error, false, 5000ms);
    leaving.join();
    EXPECT_TRUE(m_sim.WaitForCommand(c.command, 1s)) << "the hub got the line";
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome));
    EXPECT_EQ(*error, c.error);
    if (c.outcome == api::LineOutcome::Answered) {
        EXPECT_EQ(*lines, Lines{}) << "a reboot answers no lines";
    }
    if (c.outcome == api::LineOutcome::Unknown && std::string_view(c.command) == "reboot") {
        EXPECT_EQ(m_hub->SendCommandWaitOutcome("beep 5", lines, error, false, 5000ms), api::LineOutcome::NotRun)
            << "a line after the reboot in the same request";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineTheHubLeavesDuring,
    ::testing::Values(
        LeavingCase{"Line", "beep 5", HubAfterLine::LeavesTheTree, api::LineOutcome::Unknown, api::kUnknownAsHubLeft},
        LeavingCase{"Reboot", "reboot", HubAfterLine::LeavesTheTree, api::LineOutcome::Answered, ""},
        LeavingCase{"RebootThePortHangsUpAfter", "reboot", HubAfterLine::PortHangsUp, api::LineOutcome::Answered, ""},
        LeavingCase{"RebootTheHubStaysAfter", "reboot", HubAfterLine::Stays, api::LineOutcome::Unknown,
                    api::kUnknownAsRebootUnanswered}),
    [](const ::testing::TestParamInfo<LeavingCase>& info) { return std::string(info.param.name); });

// On a USB disconnect the hub's port hangs up at once, and the USB tree says the hub
// left only later: after its scan, a worker of a busy pool, or a container's periodic
// check of the tree. What becomes of a client's line is the same whether its port hung
// up before it or while it waited: a line sent into that moment was not run, and one the
// hub held when its port hung up may have run. Neither failed.
struct HangUpCase {
    const char* name;
    bool inFlight;  // the hub got the line before its port hung up
    std::chrono::milliseconds treeLater;  // the tree reports the hub gone this long after
    api::LineOutcome outcome;
};

void PrintTo(const HangUpCase& c, std::ostream* out) { *out << c.name; }

class PortHangsUpBeforeTheTreeSaysSo : public DirectCommands, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(PortHangsUpBeforeTheTreeSaysSo, TheLineIsNotCalledFailed) {
    const HangUpCase& c = GetParam();
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_commandDelays["beep"] = 10000ms; });
    // The client's request began on the hub as it was.
    const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
    m_hub->NoteRequestBegins();
    const auto hangUp = [&] {
        m_sim.Unplug();
        std::this_thread::sleep_for(c.treeLater);
        m_hub->SetWasRemovedFromUSBTree();
    };
    std::thread tree;
    if (c.inFlight) {
        tree = std::thread([&] {
            if (m_sim.WaitForCommand("beep 5", 5s)) hangUp();
        });
    } else {
        tree = std::thread(hangUp);
        ASSERT_TRUE(Eventually([&] { return !m_hub->IsReady(); })) << "the port never hung up";
    }
    const ErrorText error = Text();
    const api::LineOutcome outcome = m_hub->SendCommandWaitOutcome("beep 5", nullptr, error, false, 5000ms);
    tree.join();
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome)) << *error;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PortHangsUpBeforeTheTreeSaysSo,
    ::testing::Values(HangUpCase{"BeforeTheLine", false, 300ms, api::LineOutcome::NotRun},
                      HangUpCase{"DuringTheLineTheTreeTwoAndAHalfSecondsLater", true, 2500ms,
                                 api::LineOutcome::Unknown}),
    [](const ::testing::TestParamInfo<HangUpCase>& info) { return std::string(info.param.name); });

// Every typed command says what became of it when the hub's port hung up as the hub left
// the USB tree: the port profiles as much as a beep, not a failure without a reason.
TEST_F(DirectCommands, TypedCommandsSentAsTheHubLeavesSayItLeft) {
    const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
    m_hub->NoteRequestBegins();
    std::thread tree([&] {
        m_sim.Unplug();
        std::this_thread::sleep_for(300ms);
        m_hub->SetWasRemovedFromUSBTree();
    });
    ASSERT_TRUE(Eventually([&] { return !m_hub->IsReady(); })) << "the port never hung up";
    const ErrorText profiles = Text();
    EXPECT_FALSE(m_hub->SetPortProfiles(profiles, 1, {1}));
    tree.join();
    const ErrorText beep = Text();
    EXPECT_FALSE(m_hub->Beep(beep, 5));
    EXPECT_EQ(*beep, api::kHubLeftDuringRequest);
    EXPECT_EQ(*profiles, api::kHubLeftDuringRequest);
}

// A line that waits for the hub's command line to be free while the hub leaves the USB
// tree and comes back is not sent: it was meant for the hub its request began on.
TEST_F(DirectCommands, ALineWaitingForAFreeCommandLineAsTheHubFlapsIsNotSent) {
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_commandDelays["beep"] = 15000ms; });
    // As a client's script holds them: its turn, then its pause of the polls.
    const api::ClientTurn turn(*m_hub);
    api::BlockAutoUpdates paused(*m_hub, "Running commands");
    ASSERT_TRUE(m_hub->SendCommand(Command("beep 1"), true));
    ASSERT_TRUE(m_sim.WaitForCommand("beep 1", 5s));
    const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
    m_hub->NoteRequestBegins();
    std::thread flap([&] {
        if (!Eventually([&] { return !m_log.Matching("WAITING to run 'cef'").empty(); }, 10s)) return;
        m_hub->SetWasRemovedFromUSBTree();
        m_hub->SetNotRemovedFromUSBTree(0x14240000);
    });
    const ErrorText error = Text();
    const api::LineOutcome outcome = m_hub->SendCommandWaitOutcome("cef", nullptr, error, false, 12000ms);
    flap.join();
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(api::LineOutcome::NotRun)) << *error;
    EXPECT_EQ(*error, api::kHubLeftDuringRequest);
    EXPECT_TRUE(m_log.Matching("Write: 'cef\\r\\r'").empty()) << "the line reached the hub that came back";
}

// A command the hub has not finished keeps the line until its reply is 2 s late; a
// caller that cannot get the line within its time-out is told so, and its command is
// not sent. A caller that waits longer gets the line once the reply is given up.
TEST_F(DirectCommands, BusyCommandLineIsReportedUntilTheReplyIsTwoSecondsLate) {
    // The hub answers beep long after the 2 s at which its reply is given up, and after the
    // 5 s of silence at which its link is reset.
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_commandDelays["beep"] = 6000ms; });
    const auto seen = [&](const std::string& text) { return m_log.Matching(text).size(); };
    // A round is overtaken by the machine, not by the hub, when the link is reset for the
    // hub's silence before the round's next line could go out: the 3 s between the give-up
    // and that reset passed on a loaded machine. Such a round is run again.
    for (int round = 1;; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1) {
            // The hub has given every reply of the round before, and its link is up and idle.
            ASSERT_TRUE(m_sim.WaitUntilWritten(30s));
            ASSERT_TRUE(Eventually(
                [&] { return m_hub->IsReady() && !m_hub->CurrentCommand() && m_hub->IsAnswered(); }, 60s));
            m_sim.ClearCommands();
        }
        // Polling is paused already, as a client's script pauses it, so the caller's own
        // pause does not wait for the line.
        const api::ClientTurn turn(*m_hub);
        api::BlockAutoUpdates paused(*m_hub, "Running commands");
        const std::size_t resets = seen("Hub has become unresponsive");
        const std::size_t written = seen("Write: 'cef\\r\\r'");
        const std::size_t givenUp = seen("No reply to 'beep 1' within 2 s");
        ASSERT_TRUE(m_hub->SendCommand(Command("beep 1"), true));
        ASSERT_TRUE(m_sim.WaitForCommand("beep 1", 5s));
        const ErrorText error = Text();
        const bool busy = !m_hub->SendCommandWaitResult("cef", error, true, 100ms);
        // The 2 s passed before the line was asked for: the round says nothing.
        if (!busy && seen("No reply to 'beep 1' within 2 s") > givenUp && round < 3) continue;
        EXPECT_TRUE(busy);
        EXPECT_EQ(*error, "Command queue is busy");
        EXPECT_FALSE(m_log.Matching("pending command queue did not become available").empty());
        const Lines sent = Sent();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "cef"), 0);

        // The reply to beep is given up 2 s after it was sent, long before the hub gives it.
        const ErrorText late = Text();
        m_hub->SendCommandWaitResult("cef", late, true, 12000ms);
        // The writer logs its write once it is done, which may come after the call returned.
        const bool wentOut = Eventually([&] { return seen("Write: 'cef\\r\\r'") > written; }, 5s);
        if (!wentOut && seen("Hub has become unresponsive") > resets && round < 3) continue;
        EXPECT_TRUE(wentOut) << "written once the reply to beep was given up; the call said: " << *late;
        break;
    }
}

TEST_F(DirectCommands, LockedOrDisconnectedHubsAreRefused) {
    m_hub->Lock();
    const ErrorText error = Text();
    EXPECT_FALSE(m_hub->SendCommandWaitResult("crf", error, true, 5000ms));
    EXPECT_EQ(*error, "Hub is locked");
    m_hub->Unlock();
    ASSERT_TRUE(test::WaitUntilRead(*m_hub));
    m_sim.Unplug();
    ASSERT_TRUE(Eventually([&] { return !m_hub->IsReady(); }));
    EXPECT_FALSE(m_hub->SendCommandWaitResult("crf", error, true, 5000ms));
    EXPECT_TRUE(*error == "The API is not ready" || *error == "The hub is not ready") << *error;
}

TEST_F(DirectCommands, JsonRepliesAreParsedAndCutAtTheNextPrompt) {
    m_sim.ModifyFaults([](hubsim::Faults& f) {
        f.m_replies["/doc?"] = {"{\"result\":", "  {\"ports\": [1, 2]}}"};
        f.m_replies["/cut?"] = {"{\"result\": {\"a\": 1}}", ">> ### trailing output", "more"};
        f.m_replies["/bad?"] = {"{\"result\": oops}"};
    });
    rapidjson::Document doc;
    const ErrorText error = Text();
    ASSERT_TRUE(m_hub->SendCommandWaitJSONResult("/doc?", doc, error, true, 5000ms)) << *error;
    EXPECT_EQ(doc["result"]["ports"].Size(), 2u);
    ASSERT_TRUE(m_hub->SendCommandWaitJSONResult("/cut?", doc, error, true, 5000ms)) << *error;
    EXPECT_EQ(doc["result"]["a"].GetInt(), 1);
    EXPECT_FALSE(m_hub->SendCommandWaitJSONResult("/bad?", doc, error, true, 5000ms));
    EXPECT_EQ(*error, "Failed to parse JSON response:\n{\"result\": oops}");
    EXPECT_EQ(doc["result"]["a"].GetInt(), 1) << "a failed parse leaves the document alone";
}

// After a mode command the port states are asked for again at once, also when the hub
// refused the command.
TEST_F(DirectCommands, ModeCommandsAreReadBack) {
    // The hub has asked everything it asks by itself once.
    ASSERT_TRUE(m_sim.WaitForCommand("proxy health", 20s));
    // What the hub receives next after `command` (the first one from `from` on), past
    // the reads of the 1 s poll other than "state": its turn may come first.
    const auto nextAfter = [&](const std::string& command, std::size_t from) {
        static const Lines pollOnly = {"health", "proxy id", "proxy state", "proxy health"};
        std::string next;
        EXPECT_TRUE(Eventually([&] {
            const Lines all = Received();
            auto at = std::find(all.begin() + static_cast<long>(std::min(from, all.size())), all.end(), command);
            if (at == all.end()) return false;
            at = std::find_if(at + 1, all.end(), [](const std::string& line) {
                return std::find(pollOnly.begin(), pollOnly.end(), line) == pollOnly.end();
            });
            if (at == all.end()) return false;
            next = *at;
            return true;
        })) << command;
        return next.empty() ? std::string("<none>") : next;
    };
    const std::size_t from = Received().size();
    const ErrorText error = Text();
    ASSERT_TRUE(m_hub->SetModePort(error, 3, api::data::SanitisedPortMode::Charge)) << *error;
    ASSERT_TRUE(Eventually([&] {
        const auto port = m_hub->GetSlotState(3);
        return port && port->m_sanitisedMode == api::data::SanitisedPortMode::Charge;
    }));
    EXPECT_EQ(nextAfter("mode c 3", from), "state") << "read back before the next poll";

    const std::size_t refusedFrom = Received().size();
    EXPECT_FALSE(m_hub->SendCommandWaitResult("mode c 99", error, true, 5000ms));
    EXPECT_EQ(*error, "*E410: Invalid port number");
    EXPECT_EQ(nextAfter("mode c 99", refusedFrom), "state");
}

class ProtectedCommands : public DirectCommands {
protected:
    void SetUp() override {
        const test::TestKeyPieces pieces;
        m_sim.Modify([&](hubsim::HubModel& model) {
            model.m_key = {pieces.m_keyPrefix, pieces.m_keySuffix, pieces.m_noncePrefix, pieces.m_nonceSuffix,
                           pieces.m_initialCounter};
        });
        auto key = std::make_shared<api::ProtectedCommandKey>();
        std::string reason;
        ASSERT_TRUE(api::ProtectedCommandKey::Parse(pieces.FileText(), *key, reason)) << reason;
        api::ProtectedCommandKey::SetCurrent(std::move(key));
        DirectCommands::SetUp();
    }
    void TearDown() override { api::ProtectedCommandKey::SetCurrent(nullptr); }
};

// The simulated hub deciphers the command with its own copy of the pieces and echoes
// it; the session, the protected text and the plain command stay out of the log.
TEST_F(ProtectedCommands, HubReceivesTheCommandBoundToItsSession) {
    const std::size_t from = Received().size();
    m_log.Clear();
    rapidjson::Document reply;
    const ErrorText error = Text();
    const std::string command = "/port/apple/reboot port=3";
    ASSERT_TRUE(m_hub->SendCommandWaitResultEncrypted(command, reply, error, true, 5000ms)) << *error;
    ASSERT_TRUE(reply.IsObject() && reply.HasMember("result")) << *error;
    EXPECT_EQ(std::string(reply["result"]["command"].GetString()), command);

    const Lines sent = Sent(from);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "/session?");
    EXPECT_EQ(sent[1].rfind("//", 0), 0u);
    for (const auto& entry : m_log.Take()) {
        EXPECT_EQ(entry.message.find("port=3"), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find(sent[1].substr(2, 16)), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find("\"session\""), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find("k7Q"), std::string::npos) << entry.message;
    }
}

// A protected command whose hub leaves the USB tree as its session is asked says the hub
// left, not that the session failed.
TEST_F(ProtectedCommands, SentAsTheHubLeavesSaysItLeft) {
    const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
    m_hub->NoteRequestBegins();
    std::thread tree([&] {
        m_sim.Unplug();
        std::this_thread::sleep_for(300ms);
        m_hub->SetWasRemovedFromUSBTree();
    });
    ASSERT_TRUE(Eventually([&] { return !m_hub->IsReady(); })) << "the port never hung up";
    rapidjson::Document reply;
    const ErrorText error = Text();
    EXPECT_FALSE(m_hub->SendCommandWaitResultEncrypted("/port/apple/reboot port=1", reply, error, true, 5000ms));
    tree.join();
    EXPECT_EQ(*error, api::kHubLeftDuringRequest);
}

TEST_F(ProtectedCommands, WithoutKeyPiecesNothingIsAsked) {
    api::ProtectedCommandKey::SetCurrent(nullptr, "no key pieces file is set");
    const std::size_t from = Received().size();
    rapidjson::Document reply;
    const ErrorText error = Text();
    EXPECT_FALSE(m_hub->SendCommandWaitResultEncrypted("/port/apple/reboot port=1", reply, error, true, 5000ms));
    EXPECT_EQ(*error, "Protected commands are not available: no key pieces file is set");
    EXPECT_EQ(Sent(from), Lines{});
}

TEST_F(ProtectedCommands, SessionRepliesWithoutAnIdFail) {
    rapidjson::Document reply;
    const ErrorText error = Text("as before");
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_replies["/session?"] = {"{\"error\": {\"code\": 1}}"}; });
    EXPECT_FALSE(m_hub->SendCommandWaitResultEncrypted("/port/apple/reboot port=1", reply, error, true, 5000ms));
    EXPECT_EQ(*error, "as before");
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_replies["/session?"] = {"no session"}; });
    EXPECT_FALSE(m_hub->SendCommandWaitResultEncrypted("/port/apple/reboot port=1", reply, error, true, 5000ms));
    EXPECT_EQ(*error, "Failed to get a session id");
    const Lines sent = Sent();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.rfind("//", 0) == 0; }), 0);
}

// Only a charger with a display board is asked, through the display's bootloader, and
// only once per activation.
TEST_F(DirectCommands, DisplayIdentityIsReadOnceFromTheDisplayBootloader) {
    const auto asked = [&] {
        const Lines all = Received();
        return std::count(all.begin(), all.end(), "displayupdate");
    };
    EXPECT_FALSE(m_hub->RequestDisplayData());
    EXPECT_FALSE(m_hub->RequestDisplayData());
    EXPECT_EQ(asked(), 0);

    m_sim.Modify([](hubsim::HubModel& model) { model = hubsim::MakeHubModel("Kestrin8 Charger", "SIM00001"); });
    OpenReadHub();
    ASSERT_TRUE(m_hub->RequestDisplayData());
    EXPECT_EQ(m_hub->GetData_display_id()->m_model, "Kestrin8 Display");
    EXPECT_EQ(m_hub->GetData_display_id()->m_firmwareRevision, "2.05");
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Normal) << "the hub is back at its own prompt";
    EXPECT_EQ(asked(), 1);
    EXPECT_TRUE(m_hub->RequestDisplayData());
    EXPECT_EQ(asked(), 1);
}

}  // namespace
