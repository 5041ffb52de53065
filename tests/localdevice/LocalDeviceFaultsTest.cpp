// A local hub's command line when things go wrong: replies that come too late or do not
// match, fatal hub errors, a link that refuses a command, parsers that fail, ports that
// cannot be opened, and waits on the serial worker thread.
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "CapturingAppender.h"
#include "HubFixture.h"
#include "StderrAppender.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/HubErrorCategories.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using test::ConnectionCounter;
using test::Eventually;
using test::HubFixture;
using Lines = std::vector<std::string>;

using LocalDeviceFaults = HubFixture;

// A reply later than 2 s is given up at the next command; when it still comes, it
// meets that command's echo check, which resets the link instead of feeding it.
TEST_F(LocalDeviceFaults, LateReplyIsAbandonedAndNeverReachesTheNextCommand) {
    ConnectionCounter connections(*m_hub);
    Open();
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_commandDelays["health"] = 2500ms; });
    auto slow = Command("health");
    ASSERT_TRUE(m_hub->SendCommand(slow, true));
    ASSERT_TRUE(m_sim.WaitForCommand("health", 2s));
    std::this_thread::sleep_for(2100ms);
    auto next = Command("id");
    ASSERT_TRUE(m_hub->SendCommand(next, true));
    EXPECT_EQ(m_hub->CurrentCommand(), next) << "written at once, the old one given up";
    ASSERT_TRUE(Eventually([&] { return connections.m_disconnects.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return connections.m_connects.load() == 2 && m_hub->IsReady(); }));
    EXPECT_FALSE(slow->m_finished.load());
    EXPECT_FALSE(next->m_finished.load());
    EXPECT_TRUE(next->m_lines.empty());
    EXPECT_FALSE(m_hub->CurrentCommand());
    EXPECT_EQ(Run("state")->m_lines.size(), 8u);
}

// A block that does not begin with the outstanding command's echo resets the link.
TEST_F(LocalDeviceFaults, BlockWithAnotherEchoResetsTheLink) {
    class ExpectsOther : public test::ParserCustomCommand {
    public:
        using ParserCustomCommand::ParserCustomCommand;
        bool IsLeadingLine(std::string_view line) const override { return line == ">> something else"; }
    };
    auto& log = m_log;
    ConnectionCounter connections(*m_hub);
    Open();
    log.Clear();
    auto command = std::make_shared<ExpectsOther>(*m_hub, "id");
    ASSERT_TRUE(m_hub->SendCommand(command, true));
    ASSERT_TRUE(Eventually([&] { return connections.m_disconnects.load() == 1; }));
    EXPECT_EQ(log.Matching("reset connection - expected reply to '>> id' but received:\n>> id\nmfr:").size(), 1u);
    EXPECT_TRUE(command->m_lines.empty());
    ASSERT_TRUE(Eventually([&] { return connections.m_connects.load() == 2 && m_hub->IsReady(); }));
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
}

TEST_F(LocalDeviceFaults, FatalLineReportsTheHubDeadAndClearsTheQueue) {
    ConnectionCounter connections(*m_hub);
    Open();
    m_sim.ModifyFaults([](hubsim::Faults& faults) {
        faults.m_fatalLine = "*FATAL ERROR E7: Hub 1 is not ACKing SMBus transactions";
        faults.m_commandDelays["state"] = 300ms;
    });
    auto state = Command("state");
    auto queued = Command("limits");
    ASSERT_TRUE(m_hub->SendCommand(state, true));
    ASSERT_TRUE(m_hub->SendCommand(queued, false));
    ASSERT_TRUE(m_discovery->WaitFor([&] { return !m_discovery->m_reports.empty(); }));
    const auto reports = m_discovery->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].m_hub, m_hub.get());
    EXPECT_TRUE(reports[0].m_dead);
    const boost::system::error_code fatal(7, api::cli::boost_error_category);
    EXPECT_EQ(m_hub->GetConnectionErrorCode(), fatal);
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Unresponsive);
    // The report goes out while the line is handled; the queue is emptied right after.
    EXPECT_TRUE(Eventually([&] { return m_hub->PendingCommandTexts().empty() && !m_hub->CurrentCommand(); }));

    // The hub still answers and the link stays up; the queued command was dropped.
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
    EXPECT_FALSE(state->m_finished.load());
    EXPECT_FALSE(m_sim.WaitForCommand("limits", 300ms));
    EXPECT_EQ(connections.m_disconnects.load(), 0);
    EXPECT_EQ(m_hub->GetConnectionErrorCode(), fatal) << "kept until the hub reconnects";

    // An orderly disconnect clears it.
    m_hub->ResetConnection();
    ASSERT_TRUE(Eventually([&] { return connections.m_connects.load() == 2; }));
    EXPECT_FALSE(m_hub->GetConnectionErrorCode()) << m_hub->GetConnectionErrorCode().message();
}

// A link that still holds an unwritten command refuses the next one: that command waits
// at the front of the queue and is written after the next prompt, instead of being
// reported as sent and never written.
TEST_F(LocalDeviceFaults, CommandTheLinkRefusesWaitsForTheNextPrompt) {
    Open();
    auto transport = m_hub->Transport();
    // The worker leaves the link alone in NONE, so the unwritten command stays.
    transport->SetState(api::SerialTransport::State::NONE);
    ASSERT_TRUE(transport->PostCommand("beep 1"));
    auto id = Command("id");
    EXPECT_TRUE(m_hub->SendCommand(id, false));
    EXPECT_EQ(m_hub->PendingCommandTexts(), std::vector<std::string>{"id"});
    EXPECT_FALSE(m_hub->CurrentCommand());

    // A prompt while the link still holds the other command leaves it queued.
    m_hub->OnSerialReceived(">> ");
    EXPECT_EQ(m_hub->PendingCommandTexts(), std::vector<std::string>{"id"});
    transport->ClearNextCommand();
    m_hub->OnSerialReceived(">> ");
    EXPECT_EQ(m_hub->CurrentCommand(), id);
    EXPECT_FALSE(transport->PostCommand("beep 2")) << "the link now holds the command";
}

TEST_F(LocalDeviceFaults, ParserThatThrowsLeavesTheLinkWorking) {
    class Throwing : public test::ParserCustomCommand {
    public:
        using ParserCustomCommand::ParserCustomCommand;
        bool ParseImpl(std::string_view) override { throw std::runtime_error("parser fault"); }
    };
    auto& log = m_log;
    Open();
    log.Clear();
    auto broken = std::make_shared<Throwing>(*m_hub, "system");
    ASSERT_TRUE(m_hub->SendCommand(broken, true));
    ASSERT_TRUE(Eventually([&] { return !log.Matching("parser fault").empty(); }));
    ASSERT_TRUE(Eventually([&] { return !m_hub->CurrentCommand(); }, 1s)) << "not left to the 2 s rule";
    const auto id = Run("id");
    EXPECT_EQ(id->m_lines.size(), 1u) << "the broken block did not stay in front of this one";
    EXPECT_TRUE(m_hub->IsReady());
}

// Waiting for the hub on its serial worker thread could only end by time-out: the
// worker alone delivers the reply. Such a wait ends the process with a clear message.
TEST(LocalDeviceWorkerThread, WaitingOnItEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test::StderrAppender::Install(lib::logger::level::Assert);
            test::ScopedJobPool pool;
            hubsim::HubSimulator sim(hubsim::MakeHubModel("Velquor8S", "SIM00001"));
            test::TestLocalDevice hub(test::SerialDescriptor(sim.SlavePath()), test::QuickLinkTiming());
            hub.Init();
            if (!Eventually([&] { return hub.IsReady(); })) std::_Exit(3);
            auto command = std::make_shared<test::ParserCustomCommand>(
                hub, "id", [&](const Lines&) { api::BlockAutoUpdates pause(hub, "CustomCommand"); });
            hub.SendCommand(command, true);
            std::this_thread::sleep_for(10s);
            std::_Exit(4);
        },
        "Pausing the polling would wait for the hub on its serial worker thread");
}

class ConnectFailures : public ::testing::Test {
protected:
    test::ScopedJobPool m_pool;
    test::ScopedDiscovery m_discovery;
};

// A port that cannot be opened is reported dead once, 2 s after the failure, however
// often the link tries again.
TEST_F(ConnectFailures, PortThatCannotBeOpenedIsReportedDeadOnce) {
    test::TestLocalDevice hub(test::SerialDescriptor("/dev/nonexistent-hub"), test::QuickLinkTiming());
    const auto started = std::chrono::steady_clock::now();
    hub.Init();
    ASSERT_TRUE(m_discovery->WaitFor([&] { return !m_discovery->m_reports.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_FALSE(m_discovery->WaitFor([&] { return m_discovery->m_reports.size() > 1; }, 1500ms));
    EXPECT_TRUE(m_discovery->Reports()[0].m_dead);
    EXPECT_EQ(hub.GetConnectionErrorCode(), boost::system::errc::no_such_file_or_directory);
    EXPECT_EQ(hub.GetDeviceStatus(), api::DeviceStatus::Unresponsive);
}

TEST_F(ConnectFailures, NoReportWhileDiscoveryOpensTheHub) {
    test::TestLocalDevice hub(test::SerialDescriptor("/dev/nonexistent-hub"), test::QuickLinkTiming());
    hub.m_inInitialDiscovery = true;
    hub.Init();
    EXPECT_FALSE(m_discovery->WaitFor([&] { return !m_discovery->m_reports.empty(); }, 3s));
    EXPECT_TRUE(hub.GetConnectionErrorCode());
}

// A connection within the 2 s drops the pending report; the hub is announced alive.
TEST_F(ConnectFailures, ConnectionInTimeCancelsTheReport) {
    hubsim::HubSimulator sim(hubsim::MakeHubModel("Velquor8S", "SIM00001"));
    test::TestLocalDevice hub(test::SerialDescriptor(sim.SlavePath()), test::QuickLinkTiming());
    hub.Init();
    ASSERT_TRUE(Eventually([&] { return hub.IsReady(); }));
    // As the link reports a failed attempt and then a successful one.
    hub.OnSerialConnectFailed({EIO, boost::system::generic_category()});
    EXPECT_EQ(hub.GetConnectionErrorCode(), boost::system::errc::io_error);
    hub.OnSerialConnected();
    ASSERT_TRUE(m_discovery->WaitFor([&] { return !m_discovery->m_reports.empty(); }));
    EXPECT_FALSE(m_discovery->Reports()[0].m_dead);
    EXPECT_FALSE(m_discovery->WaitFor([&] { return m_discovery->m_reports.size() > 1; }, 2500ms));
    EXPECT_FALSE(hub.GetConnectionErrorCode());
}

TEST_F(ConnectFailures, BusyPortNamesTheProcessHoldingIt) {
    hubsim::HubSimulator sim(hubsim::MakeHubModel("Velquor8S", "SIM00001"));
    ASSERT_TRUE(sim.HoldPort());
    test::TestLocalDevice hub(test::SerialDescriptor(sim.SlavePath()), test::QuickLinkTiming());
    hub.OnSerialConnectFailed({EBUSY, boost::system::generic_category()});
    const auto holder = hub.GetConnectionErrorProcess();
    EXPECT_GT(holder.m_pid, 0);
    EXPECT_NE(holder.m_pid, ::getpid());
    EXPECT_EQ(holder.m_name, "sleep");
    sim.ReleasePort();
}

TEST(ConnectFailure, TooManyOpenFilesRestartsTheService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::TestLocalDevice hub(test::SerialDescriptor("/dev/nonexistent-hub"));
            hub.OnSerialConnectFailed({EMFILE, boost::system::generic_category()});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
