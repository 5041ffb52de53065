// A local hub's command line against a simulated hub: free-text commands and their
// replies, the queue with its priority order, parsers the hub does not know, command
// texts that are refused, secrets kept out of the log, and the bootloader prompts.
#include "CapturingAppender.h"
#include "HeldRead.h"
#include "HubFixture.h"
#include "qdrmapi/parsers/Parser_id.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using api::FirmwareType;
using api::parser::DataProviderFlags;
using test::Count;
using test::Eventually;
using test::HubFixture;
using Lines = std::vector<std::string>;

using LocalDevice = HubFixture;

TEST_F(LocalDevice, FreeTextCommandReturnsItsReply) {
    Open();
    const auto id = Run("id");
    ASSERT_TRUE(id->m_finished.load());
    EXPECT_EQ(id->GetResultString(),
              "mfr:quendarium,mode:main,hw:Velquor8S,hwid:0x0A,fw:1.79,bl:0.12,sn:SIM00001,group:-,fc:un");
    const auto state = Run("state");
    ASSERT_EQ(state->m_lines.size(), 8u);
    EXPECT_EQ(state->m_lines[0], "1, 0, S D, 0, 0, x, 0.00");

    // A hub error line ends the command as failed, with the line as its reason.
    const auto beep = Run("beep");
    EXPECT_TRUE(beep->m_commandFailed.load());
    EXPECT_EQ(beep->GetErrorText(), "*E404: Missing parameter");
    EXPECT_FALSE(m_hub->CurrentCommand());
    EXPECT_GT(m_hub->GetTotalBytesReceived(), 200u);
    EXPECT_GT(m_hub->GetTotalBytesSent(), 15u);
}

TEST_F(LocalDevice, PriorityCommandsGoFirstOthersKeepTheirOrder) {
    Open();
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_commandDelays["state"] = 500ms; });
    m_sim.ClearCommands();
    auto outstanding = Command("state");
    ASSERT_TRUE(m_hub->SendCommand(outstanding, false));
    std::vector<std::shared_ptr<test::ParserCustomCommand>> queued{Command("id"), Command("system"), Command("limits"),
                                                                    Command("bd")};
    ASSERT_TRUE(m_hub->SendCommand(queued[0], false));
    ASSERT_TRUE(m_hub->SendCommand(queued[1], false));
    ASSERT_TRUE(m_hub->SendCommand(queued[2], true));
    ASSERT_TRUE(m_hub->SendCommand(queued[3], true));
    EXPECT_EQ(m_hub->PendingCommandTexts(), (Lines{"bd", "limits", "id", "system"}));
    for (const auto& command : queued) ASSERT_TRUE(Done(command));
    EXPECT_TRUE(outstanding->m_finished.load());
    EXPECT_EQ(Received(), (Lines{"state", "bd", "limits", "id", "system"}));
    EXPECT_EQ(queued[3]->m_lines.front(), "Ports: 8");
}

// A hub that stays silent must not make the queue grow: each command waits there once,
// and asking again with priority moves it to the front. When the silence ends, the
// reply lost in it is given up and the queue is written out.
TEST_F(LocalDevice, QueueHoldsEachCommandOnce) {
    Open();
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_silent = true; });
    auto state = Command("state");
    ASSERT_TRUE(m_hub->SendCommand(state, false));
    auto health = Command("health");
    auto proxy = Command("proxy health");
    for (int tick = 0; tick < 10; ++tick) {
        ASSERT_TRUE(m_hub->SendCommand(state, false));
        ASSERT_TRUE(m_hub->SendCommand(health, false));
        ASSERT_TRUE(m_hub->SendCommand(proxy, false));
    }
    EXPECT_EQ(m_hub->PendingCommandTexts(), (Lines{"health", "proxy health"}));
    ASSERT_TRUE(m_hub->SendCommand(proxy, true));
    EXPECT_EQ(m_hub->PendingCommandTexts(), (Lines{"proxy health", "health"}));

    ASSERT_TRUE(m_sim.WaitForCommand("state", 2s));
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_silent = false; });
    EXPECT_TRUE(Done(proxy));
    EXPECT_TRUE(Done(health));
    EXPECT_FALSE(state->m_finished.load()) << "its reply was lost in the silence";
    EXPECT_TRUE(m_hub->PendingCommandTexts().empty());
}

TEST_F(LocalDevice, CommandTheHubDoesNotKnowIsNeverAskedAgain) {
    // A hub without a proxy board: "proxy ..." is answered with the not-recognised error.
    auto* proxyHealth = m_hub->RegisterDataHandler<test::ParserCustomCommand>("proxy health");
    auto* health = m_hub->RegisterDataHandler<test::ParserCustomCommand>("health");
    m_sim.ModifyFaults([](hubsim::Faults& faults) {
        faults.m_replies["health"] = {"*E400: Command 'proxy' not recognised. Try 'help'"};
    });
    Open();
    ASSERT_TRUE(Eventually([&] { return !proxyHealth->m_enabled.load(); }));
    EXPECT_TRUE(proxyHealth->m_commandFailed.load());
    ASSERT_TRUE(Eventually([&] { return health->m_commandFailed.load(); }));
    EXPECT_TRUE(health->m_enabled.load()) << "the refusal named another command";
    // Later request passes, after prompts and on the poll tick, leave it out.
    for (int pass = 0; pass < 3; ++pass) {
        Run("id");
        health->m_lastRequestTime = 0;
        health->m_notBefore = 0;
        m_hub->MakeHubRequests(true);
    }
    Run("system");
    EXPECT_EQ(Count(Received(), "proxy health"), 1);
    EXPECT_GE(Count(Received(), "health"), 2);
}

// Text from clients reaches the hub as one command: a byte that would end it early,
// chain another one or leave printable ASCII refuses the whole text.
TEST_F(LocalDevice, CommandTextsThatCouldChainCommandsAreRefused) {
    auto& log = m_log;
    Open();
    log.Clear();
    for (const std::string& text : {std::string("state\rboot"), std::string("state\nboot"), std::string("id\x03"),
                                   std::string("caf\xC3\xA9"), std::string("del\x7F"), std::string("")}) {
        auto command = Command(text.c_str());
        EXPECT_FALSE(m_hub->SendCommand(command, true)) << text;
    }
    EXPECT_FALSE(m_hub->CurrentCommand());
    EXPECT_TRUE(m_hub->PendingCommandTexts().empty());
    Run("id");
    EXPECT_EQ(Received(), Lines{"id"}) << "nothing of the refused texts reached the hub";
    EXPECT_EQ(log.Matching("a hub command is printable ASCII text").size(), 6u);
}

TEST_F(LocalDevice, SecretExchangeIsNotLogged) {
    auto& log = m_log;
    Open();
    log.Clear();
    auto session = Command("/session?");
    session->MarkConfidential();
    ASSERT_TRUE(m_hub->SendCommand(session, true));
    ASSERT_TRUE(Done(session));
    ASSERT_EQ(session->m_lines.size(), 1u);
    const std::string reply = session->m_lines[0];
    const std::size_t at = reply.find("\"id\":\"");
    ASSERT_NE(at, std::string::npos) << reply;
    const std::string id = reply.substr(at + 6, reply.find('"', at + 6) - at - 6);
    ASSERT_GE(id.size(), 8u);
    Run("system");
    for (const auto& entry : log.Take()) {
        EXPECT_EQ(entry.message.find(id), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find("/session?"), std::string::npos) << entry.message;
    }
    // Other commands are still logged.
    Run("id");
    EXPECT_FALSE(log.Matching("CLI response for 'id'").empty());
}

// A record parser for the identity that the bootloader also answers.
class IdentityParser : public api::parser::RecordParser<api::data::id> {
public:
    explicit IdentityParser(api::LocalDevice& device)
        : RecordParser(device, device.GetDeviceData().m_id, "id", "Parser_id", DataProviderFlags::None) {}
    bool IsLeadingLine(std::string_view line) const override { return line == ">> id" || line == "boot>> id"; }
    bool ParseImpl(std::string_view line) override {
        api::IDataAccessorInstance<api::data::id> record(m_record);
        record->m_manufacturer = "quendarium";
        record->m_model = "Velquor8S";
        record->m_operatingMode = line.find("mode:boot") != std::string_view::npos ? 'b' : 'm';
        const std::size_t fw = line.find("fw:");
        record->m_firmwareRevision = std::string(line.substr(fw + 3, line.find(',', fw) - fw - 3));
        return fw != std::string_view::npos;
    }
    void OnFinishedImpl() override { CompleteRecord("Parser_id invalid after parse"); }
};

// At a bootloader prompt nobody asked for, the hub is asked who it is, then rebooted
// into its firmware. The reboot loses the line end typed meanwhile, so the firmware's
// prompt comes without one: the engine still leaves bootloader mode and uses the hub.
TEST_F(LocalDevice, UnaskedBootloaderPromptRebootsAHubWithFirmware) {
    m_hub->SetIdParser(m_hub->RegisterDataHandler<IdentityParser>());
    m_sim.SetPromptMode(hubsim::PromptMode::Boot);
    m_hub->Init();
    ASSERT_TRUE(m_sim.WaitForCommand("reboot", 10s));
    EXPECT_EQ(m_hub->m_reboots.load(), 1);
    EXPECT_EQ(m_hub->GetData_id()->m_firmwareRevision, "1.79");
    EXPECT_EQ(m_hub->GetData_id()->m_operatingMode, 'b');
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Normal);
    EXPECT_EQ(Count(Received(), "id"), 1);
    ASSERT_TRUE(Eventually([&] { return m_hub->PromptMode() == FirmwareType::None; }, 5s));
    const auto id = Run("id");
    ASSERT_EQ(id->m_lines.size(), 1u);
    EXPECT_NE(id->m_lines[0].find("mode:main"), std::string::npos) << id->m_lines[0];
    EXPECT_EQ(m_hub->m_reboots.load(), 1);
}

TEST_F(LocalDevice, UnaskedBootloaderPromptOfAHubWithoutFirmwareUpdatesDiscovery) {
    m_sim.Modify([](hubsim::HubModel& model) { model.m_firmware = "Absent"; });
    m_hub->SetIdParser(m_hub->RegisterDataHandler<IdentityParser>());
    m_sim.SetPromptMode(hubsim::PromptMode::Boot);
    m_hub->Init();
    ASSERT_TRUE(m_discovery->WaitFor([&] { return m_discovery->m_hashUpdates >= 1; }));
    EXPECT_GE(m_discovery->m_dockSearches, 1);
    EXPECT_TRUE(m_hub->IsEverythingParsed()) << "a hub without firmware has nothing more to read";
    EXPECT_EQ(m_hub->m_reboots.load(), 0);
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Boot);
}

TEST_F(LocalDevice, UnaskedDisplayBootloaderIsLeftWithCtrlC) {
    m_sim.Modify([](hubsim::HubModel& model) { model.m_displayBoard = true; });
    m_sim.SetPromptMode(hubsim::PromptMode::Display);
    m_hub->Init();
    ASSERT_TRUE(m_sim.WaitForCommand("^C", 10s));
    ASSERT_TRUE(Eventually([&] { return m_sim.GetPromptMode() == hubsim::PromptMode::Normal; }));
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady() && m_hub->PromptMode() == FirmwareType::None; }));
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
}

TEST_F(LocalDevice, ChangesToTheDisplayBootloaderAndBack) {
    m_sim.Modify([](hubsim::HubModel& model) { model.m_displayBoard = true; });
    Open();
    ASSERT_TRUE(m_hub->ChangeBootPromptMode(FirmwareType::DisplayBoard, true));
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Display);
    EXPECT_EQ(m_hub->PromptMode(), FirmwareType::DisplayBoard);
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    // The prompt it asked for is no reason to leave: the hub stays there.
    EXPECT_FALSE(m_sim.WaitForCommand("^C", 500ms));

    ASSERT_TRUE(m_hub->ChangeBootPromptMode(FirmwareType::None, true));
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Normal);
    EXPECT_EQ(m_hub->PromptMode(), FirmwareType::None);
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
}

// A prompt change asked for on another thread than the link's parks the link and writes
// to the hub only once the link's worker has left a read it was making: the bootloader's
// prompt that answers is the changer's to read, not the worker's to read and drop.
TEST_F(LocalDevice, PromptChangeFromAnotherThreadWaitsForTheLinksReadToEnd) {
    m_sim.Modify([](hubsim::HubModel& model) { model.m_displayBoard = true; });
    Open();
    test::HeldRead held(m_sim.SlavePath());
    // Bytes that the worker starts to read, and is held in.
    m_sim.Emit("\r\n");
    ASSERT_TRUE(held.WaitUntilHeld(10s)) << "the link never read";
    const int before = held.Waiting();
    std::atomic<bool> reached{false};
    std::thread changer([&] { reached = m_hub->ChangeBootPromptMode(FirmwareType::DisplayBoard, true); });
    // The worker's read goes on once the hub has answered the changer, or, when the changer
    // waits for that read, once it is clear that nothing was written meanwhile.
    if (m_sim.WaitForCommand("displayupdate", 1s)) Eventually([&] { return held.Waiting() > before; }, 2s);
    held.Release();
    changer.join();
    EXPECT_TRUE(reached.load());
    EXPECT_EQ(m_hub->PromptMode(), FirmwareType::DisplayBoard);
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Display);
}

// The commands the sim received before it was sent back to its own prompt.
Lines BeforeCtrlC(const Lines& received) {
    return {received.begin(), std::find(received.begin(), received.end(), "^C")};
}

// At a bootloader prompt it was sent to, the hub gets that bootloader's commands only:
// one for its own prompt (a poll, a timer's request) waits, and the display board's
// identity is read meanwhile. The display board's command is refused elsewhere.
TEST_F(LocalDevice, AtTheDisplayBootloaderOnlyItsCommandsAreWritten) {
    m_sim.Modify([](hubsim::HubModel& model) { model.m_displayBoard = true; });
    Open();
    const auto displayId = [&] {
        return std::make_shared<api::parser::Parser_id>(*m_hub, m_hub->GetDeviceData().m_display_id,
                                                        FirmwareType::DisplayBoard);
    };
    m_sim.ClearCommands();
    EXPECT_FALSE(m_hub->SendCommand(displayId(), false)) << "the hub's own prompt would answer with the main board";

    ASSERT_TRUE(m_hub->ChangeBootPromptMode(FirmwareType::DisplayBoard, true));
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    auto state = Command("state");
    ASSERT_TRUE(m_hub->SendCommand(state, false));
    std::atomic<bool> read{false};
    auto display = displayId();
    display->SetCompletion([&] { read.store(true); });
    ASSERT_TRUE(m_hub->SendCommand(display, false));
    ASSERT_TRUE(Eventually([&] { return read.load(); })) << "the display's identity was never read";
    EXPECT_EQ(m_hub->GetData_display_id()->m_model, "Kestrin8 Display");
    EXPECT_EQ(m_hub->PendingCommandTexts(), Lines{"state"});

    ASSERT_TRUE(m_hub->ChangeBootPromptMode(FirmwareType::None, true));
    EXPECT_EQ(BeforeCtrlC(Received()), (Lines{"displayupdate", "id"}));
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
    EXPECT_EQ(m_hub->GetData_display_id()->m_model, "Kestrin8 Display") << "the main board's id is not the display's";
}

// The command line is idle before the bootloader is asked for: a command written while
// the polling pause waited for the one before is answered first, or, not written yet,
// waits with those queued behind it.
TEST_F(LocalDevice, CommandsWrittenBeforeTheBootloaderIsAskedForAreAnsweredFirst) {
    m_sim.Modify([](hubsim::HubModel& model) { model.m_displayBoard = true; });
    Open();
    m_sim.ModifyFaults([](hubsim::Faults& faults) {
        faults.m_commandDelays["state"] = 1500ms;
        faults.m_commandDelays["health"] = 1500ms;
    });
    m_sim.ClearCommands();
    auto state = Command("state");
    auto health = Command("health");
    auto system = Command("system");
    ASSERT_TRUE(m_hub->SendCommand(state, false));
    ASSERT_TRUE(m_hub->SendCommand(health, false));
    ASSERT_TRUE(m_hub->SendCommand(system, false));
    ASSERT_TRUE(m_sim.WaitForCommand("state", 5s));

    ASSERT_TRUE(m_hub->ChangeBootPromptMode(FirmwareType::DisplayBoard, true));
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Display);
    const Lines received = Received();
    EXPECT_TRUE(state->m_finished.load());
    EXPECT_EQ(health->m_finished.load(), Count(received, "health") == 1) << "a command left unanswered";
    EXPECT_EQ(Count(received, "system"), 0);
    EXPECT_EQ(received.back(), "displayupdate");
    ASSERT_TRUE(m_hub->ChangeBootPromptMode(FirmwareType::None, true));
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Normal);
}

TEST_F(LocalDevice, HubWithoutTheBoardRefusesItsBootloader) {
    auto& log = m_log;
    Open();
    log.Clear();
    EXPECT_FALSE(m_hub->ChangeBootPromptMode(FirmwareType::DisplayBoard, true));
    EXPECT_EQ(log.Matching("This hub does not accept that type of firmware").size(), 1u);
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Normal);
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
}

TEST_F(LocalDevice, LeavingTheMainBootloaderSucceedsEvenWhenTheHubStaysSilent) {
    Open();
    ASSERT_TRUE(m_hub->ChangeBootPromptMode(FirmwareType::MainBoard, true));
    EXPECT_EQ(m_sim.GetPromptMode(), hubsim::PromptMode::Boot);
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_silent = true; });
    EXPECT_TRUE(m_hub->ChangeBootPromptMode(FirmwareType::None, false));
    EXPECT_TRUE(m_sim.WaitForCommand("reboot", 2s));
    EXPECT_EQ(m_hub->PromptMode(), FirmwareType::None);
}

}  // namespace
