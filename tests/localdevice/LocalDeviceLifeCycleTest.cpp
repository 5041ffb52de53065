// A local hub's life against a simulated hub: handles open it and close it 4 s after
// the last one goes, pauses of polling, leaving and re-entering the USB tree,
// readiness, and shutdown.
#include "HubFixture.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/parsers/RecordParser.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using api::DeviceHandle;
using common::DeviceConnectionState;
using test::Count;
using test::Eventually;
using test::HubFixture;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Reads "System up for: N" into the health record; the first complete health reply
// means the hub is fully read.
class HealthParser : public api::parser::RecordParser<api::data::health> {
public:
    explicit HealthParser(api::LocalDevice& device)
        : RecordParser(device, device.GetDeviceData().m_health, "health", "Parser_health",
                       api::parser::DataProviderFlags::Poll) {}
    bool ParseImpl(std::string_view line) override {
        if (line.starts_with("System up for:")) api::IDataAccessorInstance<api::data::health>(m_record)->m_upSince = 1;
        return true;
    }
    void OnFinishedImpl() override { CompleteRecord("Parser_health invalid after parse"); }
};

class LocalDeviceLife : public HubFixture {
protected:
    api::DeviceAccessor m_accessor{m_hub.get()};
};

// (A hub read through: one whose read is underway is held open until the read ends.)
TEST_F(LocalDeviceLife, LastHandleClosesThePortFourSecondsLater) {
    m_hub->SetHealthParser(m_hub->RegisterDataHandler<HealthParser>());
    Open();
    auto handle = std::make_unique<DeviceHandle>(&m_accessor);
    EXPECT_TRUE(m_hub->IsActivated());
    ASSERT_TRUE(test::WaitUntilRead(*m_hub));
    const unsigned opens = m_sim.SlaveOpens();

    // Taken again well within the delay: the port stays open past the moment it would
    // have closed, and the hub is polled there on the same opening.
    handle.reset();
    const auto released = Clock::now();
    std::this_thread::sleep_for(1s);
    handle = std::make_unique<DeviceHandle>(&m_accessor);
    std::this_thread::sleep_until(released + 5s);
    const long polls = Count(Received(), "health");
    EXPECT_TRUE(Eventually([&] { return Count(Received(), "health") > polls; }, 30s)) << "not polled";
    EXPECT_TRUE(m_hub->IsReady());
    EXPECT_EQ(m_sim.SlaveOpens(), opens);

    handle.reset();
    const auto dropped = Clock::now();
    ASSERT_TRUE(Eventually([&] { return m_hub->GetDeviceState() == DeviceConnectionState::None; }, 30s));
    EXPECT_GE(Clock::now() - dropped, 3900ms);
    EXPECT_FALSE(m_hub->IsConnected());
    EXPECT_TRUE(m_hub->Transport()->IsClosed());
    EXPECT_FALSE(m_hub->SendCommand(Command("id"), true) && m_sim.WaitForCommand("id", 500ms));

    // The next handle opens it again (a loaded machine may make the link's first try at
    // the prompt fail, and the link opens it once more); once the link is up the poll
    // tick runs.
    handle = std::make_unique<DeviceHandle>(&m_accessor);
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_GT(m_sim.SlaveOpens(), opens);
    ASSERT_TRUE(Eventually([&] { return m_hub->Pauses() == 0; }));
    EXPECT_TRUE(m_hub->IsPolling());
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
}

// A hub opens on its first try, the first time and when it was closed as idle: its port
// is opened once, the hub's prompt comes to the first ask, and no failure is reported
// meanwhile. The prompt is awaited far longer than a loaded machine keeps it, so that only
// an opening that fails whatever the wait fails here (the service's clients are refused
// while the link tries again).
TEST_F(LocalDeviceLife, AHubClosedAsIdleOpensAgainOnItsFirstTry) {
    api::SerialTransportTiming timing = test::QuickLinkTiming();
    timing.m_promptWait = 30s;
    m_hub = std::make_unique<test::TestLocalDevice>(test::SerialDescriptor(m_sim.SlavePath()), timing);
    m_hub->SetHealthParser(m_hub->RegisterDataHandler<HealthParser>());
    api::DeviceAccessor accessor(m_hub.get());
    std::unique_ptr<DeviceHandle> handle;
    // Round 0 is the hub's first opening.
    for (int round = 0; round <= 2; ++round) {
        const unsigned opens = m_sim.SlaveOpens();
        if (round == 0) {
            m_log.Clear();
            ASSERT_NO_FATAL_FAILURE(Open());
            handle = std::make_unique<DeviceHandle>(&accessor);
        } else {
            handle.reset();
            ASSERT_TRUE(Eventually([&] { return m_hub->GetDeviceState() == DeviceConnectionState::None; }, 30s))
                << round;
            m_log.Clear();
            handle = std::make_unique<DeviceHandle>(&accessor);
            ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }, 60s)) << round;
        }
        EXPECT_EQ(m_sim.SlaveOpens(), opens + 1) << round;
        for (const char* failure : {"no prompt", "Timeout", "CHECK_FOR_PCP_MODE", "Error while clearing buffers"})
            EXPECT_TRUE(m_log.Matching(failure).empty()) << round << ": " << failure;
        EXPECT_FALSE(m_hub->GetConnectionErrorCode()) << round;
        EXPECT_TRUE(test::WaitUntilRead(*m_hub)) << round;
        auto id = Command("id");
        ASSERT_TRUE(m_hub->SendCommand(id, true)) << round;
        ASSERT_TRUE(Done(id, 60s)) << round;
        EXPECT_EQ(id->m_lines.size(), 1u) << round;
    }
}

// A hub found on another serial port keeps its object: the link follows it, and so
// does the tag of its log lines.
TEST_F(LocalDeviceLife, HubThatMovesIsFollowedAndLoggedUnderItsNewPort) {
    Open();
    DeviceHandle handle(&m_accessor);
    const std::uint64_t starts = m_hub->GetLinkStarts();
    hubsim::HubSimulator moved(hubsim::MakeHubModel("Velquor8S", "SIM00001"));
    m_hub->UpdateDescriptor(test::SerialDescriptor(moved.SlavePath()));
    EXPECT_EQ(std::string(m_hub->GetLogName()), moved.SlavePath());
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_EQ(m_hub->GetLinkStarts(), starts + 1) << "the move started the link once";
    m_log.Clear();
    auto id = Command("id");
    ASSERT_TRUE(m_hub->SendCommand(id, true));
    ASSERT_TRUE(Done(id));
    EXPECT_TRUE(moved.WaitForCommand("id", 1s));
    EXPECT_FALSE(m_log.Matching("[" + moved.SlavePath() + "] CLI response for 'id'").empty());
}

TEST_F(LocalDeviceLife, LockedHubIsClosedAndRefusesCommands) {
    Open();
    DeviceHandle handle(&m_accessor);
    m_hub->Lock();
    EXPECT_EQ(m_hub->GetDeviceState(), DeviceConnectionState::None);
    EXPECT_FALSE(m_hub->SendCommand(Command("id"), true));
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Locked);
    m_hub->Unlock();
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
}

// Only the first pause stops polling and waits for the outstanding command; only the
// last one to close starts the tick again.
TEST_F(LocalDeviceLife, NestedPausesStopAndResumePollingOnce) {
    Open();
    EXPECT_TRUE(Eventually([&] { return m_hub->IsPolling(); })) << "polled from the first connection on";
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_commandDelays["state"] = 300ms; });
    auto state = Command("state");
    ASSERT_TRUE(m_hub->SendCommand(state, true));
    ASSERT_TRUE(m_sim.WaitForCommand("state", 2s));
    {
        api::BlockAutoUpdates outer(*m_hub, "CustomCommand");
        EXPECT_TRUE(state->m_finished.load()) << "the first pause waited for the reply";
        {
            api::BlockAutoUpdates inner(*m_hub, "RunNvRamStrings");
            EXPECT_EQ(m_hub->Pauses(), 2);
        }
        EXPECT_FALSE(m_hub->IsPolling());
    }
    EXPECT_EQ(m_hub->Pauses(), 0);
    EXPECT_TRUE(m_hub->IsPolling());
    m_hub->Lock();
    m_hub->StartAutoUpdate();
    EXPECT_FALSE(m_hub->IsPolling()) << "a locked hub is not polled";
}

// A pause that begins while the link still holds a command it has not written keeps
// the command instead of waiting for a reply to something never sent.
TEST_F(LocalDeviceLife, PauseBeforeTheCommandWentOutKeepsTheCommand) {
    // The link waits 1.5 s after the last bytes before it writes a command: time enough,
    // even on a loaded machine, for the pause to begin before it goes out (and less than
    // the 2 s after which a command counts as unanswered).
    api::SerialTransportTiming timing = test::QuickLinkTiming();
    timing.m_beforeWrite = 1500ms;
    m_hub = std::make_unique<test::TestLocalDevice>(test::SerialDescriptor(m_sim.SlavePath()), timing);
    Open();
    // After a reply, no prompt comes unasked that could write the queue meanwhile.
    auto id = Command("id");
    ASSERT_TRUE(m_hub->SendCommand(id, true));
    ASSERT_TRUE(Done(id, 10s));
    // Its reply is parsed a moment before the link lets go of it: a pause begun in that
    // moment would wait for "id", and then for "state" handed to the link at its prompt.
    ASSERT_TRUE(Eventually([&] { return !m_hub->CurrentCommand(); }));
    m_sim.ClearCommands();
    auto state = Command("state");
    ASSERT_TRUE(m_hub->SendCommand(state, true));
    m_log.Clear();
    {
        api::BlockAutoUpdates pause(*m_hub, "CustomCommand");
        EXPECT_TRUE(m_log.Matching("BlockAutoUpdates - WAITING").empty()) << "nothing was awaited";
    }
    // Taken back to the queue (from which the link's next tick may write it even while
    // the pause lasts), neither lost nor written twice.
    ASSERT_TRUE(Done(state, 10s));
    EXPECT_EQ(state->m_lines.size(), 8u);
    const auto written = m_sim.Commands();
    EXPECT_EQ(std::count(written.begin(), written.end(), "state"), 1);
}


TEST_F(LocalDeviceLife, ReadyOnceTheHealthReplyIsParsed) {
    m_hub->SetHealthParser(m_hub->RegisterDataHandler<HealthParser>());
    EXPECT_FALSE(m_hub->IsEverythingParsed());
    EXPECT_TRUE(m_hub->IsReadUnderway()) << "an idle close would leave it unread";
    Open();
    EXPECT_TRUE(test::WaitUntilRead(*m_hub));
    EXPECT_TRUE(m_hub->IsEverythingParsed());
    EXPECT_FALSE(m_hub->IsReadUnderway());
    EXPECT_TRUE(m_hub->GetData_health()->IsValid());
    m_discovery.Core().m_shuttingDown = true;
    EXPECT_FALSE(m_hub->WaitForDataReady()) << "not while the service shuts down";
}

TEST_F(LocalDeviceLife, HubThatIsNotReadAnswersNotReadyAtOnceWhenItHasAnError) {
    m_hub->SetHealthParser(m_hub->RegisterDataHandler<HealthParser>());
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_fatalLine = "*FATAL ERROR E9: Hub 3 is not ACKing"; });
    Open();
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(m_hub->GetConnectionErrorCode()); }));
    const auto asked = Clock::now();
    EXPECT_FALSE(m_hub->WaitForDataReady());
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_FALSE(m_hub->IsReadUnderway()) << "a hub in error is closed when idle, read or not";
}

TEST_F(LocalDeviceLife, LeavingTheUSBTreeClosesTheHubAndReturningOpensIt) {
    Open();
    DeviceHandle handle(&m_accessor);
    m_hub->SetControlLocationID(0x14140000);
    EXPECT_EQ(m_hub->GetRootLocationID(), 0x14140000u) << "the control node stands in for an unknown root";
    m_hub->SetWasRemovedFromUSBTree();
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Missing);
    EXPECT_FALSE(m_hub->IsConnected());
    EXPECT_EQ(m_hub->GetControlLocationID(), api::InvalidLocationID);
    EXPECT_EQ(m_hub->GetDeviceState(), DeviceConnectionState::None);
    ASSERT_TRUE(m_discovery->WaitFor([&] { return m_discovery->m_reports.size() == 1; })) << m_discovery->ReportsText();
    EXPECT_FALSE(m_discovery->Reports()[0].m_dead);

    // Activated again while gone (a client asks for it), it opens nothing: its old port
    // may name another device by now.
    const unsigned opens = m_sim.SlaveOpens();
    const std::uint64_t starts = m_hub->GetLinkStarts();
    m_hub->DoActivate();
    EXPECT_EQ(m_hub->Transport()->GetState(), api::SerialTransport::State::SHUTDOWN);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_sim.SlaveOpens(), opens);

    m_hub->SetNotRemovedFromUSBTree(0x14240000);
    EXPECT_EQ(m_hub->GetControlLocationID(), 0x14240000u);
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    // Discovery hears that it is back. A loaded machine may make its first connect
    // attempt fail, which brings a report of its own before the link is up again.
    ASSERT_TRUE(m_discovery->WaitFor([&] {
        return m_discovery->m_reports.size() >= 2 && !m_discovery->m_reports.back().m_dead;
    })) << m_discovery->ReportsText();
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
    EXPECT_GT(m_sim.SlaveOpens(), opens) << "the return opened the port";
    EXPECT_EQ(m_hub->GetLinkStarts(), starts + 1) << "the return started the link once";
}

// A lab locks a hub so that another program (a firmware tool that reboots it) may use its
// port: the hub's link stays shut through every return to the USB tree and every move to
// another port, however long a client wants the hub, until it is unlocked.
TEST_F(LocalDeviceLife, LockedHubStaysClosedThroughReturnsAndMovesUntilUnlocked) {
    Open();
    DeviceHandle handle(&m_accessor);
    m_hub->Lock();
    const std::uint64_t starts = m_hub->GetLinkStarts();
    const unsigned opens = m_sim.SlaveOpens();

    m_hub->SetWasRemovedFromUSBTree();
    m_hub->SetNotRemovedFromUSBTree(0x14240000);
    EXPECT_EQ(m_hub->GetLinkStarts(), starts) << "the return started the link";
    hubsim::HubSimulator moved(hubsim::MakeHubModel("Velquor8S", "SIM00001"));
    m_hub->UpdateDescriptor(test::SerialDescriptor(moved.SlavePath()));
    EXPECT_EQ(m_hub->GetLinkStarts(), starts) << "the move started the link";
    m_hub->SetWasRemovedFromUSBTree();
    hubsim::HubSimulator back(hubsim::MakeHubModel("Velquor8S", "SIM00001"));
    m_hub->UpdateDescriptor(test::SerialDescriptor(back.SlavePath()));
    m_hub->SetNotRemovedFromUSBTree(0x14250000);
    EXPECT_EQ(m_hub->GetLinkStarts(), starts) << "the return on another port started the link";
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Locked);
    EXPECT_EQ(m_hub->GetDeviceState(), DeviceConnectionState::None);

    m_hub->Unlock();
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_EQ(Run("id")->m_lines.size(), 1u);
    EXPECT_EQ(m_hub->GetLinkStarts(), starts + 1);
    EXPECT_EQ(m_sim.SlaveOpens(), opens);
    EXPECT_EQ(moved.SlaveOpens(), 0u);
    EXPECT_GE(back.SlaveOpens(), 1u);
}

// The removed mark goes only with the hub's return: a link that outlived its stop and
// connects while a failure is stored does not bring the gone hub back.
TEST_F(LocalDeviceLife, LinkThatConnectsLateKeepsAGoneHubGone) {
    Open();
    m_hub->SetWasRemovedFromUSBTree();
    m_hub->OnSerialConnectFailed({EIO, boost::system::generic_category()});
    m_hub->OnSerialConnected();
    EXPECT_TRUE(m_hub->WasRemovedFromUSBTree());
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Missing);
}

// A hub that leaves the tree while its dead report is pending is not announced alive.
TEST_F(LocalDeviceLife, LeavingTheTreeDropsAPendingDeadReport) {
    Open();
    m_hub->OnSerialConnectFailed({EIO, boost::system::generic_category()});
    m_hub->SetWasRemovedFromUSBTree();
    EXPECT_FALSE(m_discovery->WaitFor([&] { return !m_discovery->m_reports.empty(); }, 3s));
}

TEST_F(LocalDeviceLife, ShutdownIsFinal) {
    m_hub->RegisterDataHandler<HealthParser>();
    Open();
    DeviceHandle handle(&m_accessor);
    const std::uint64_t received = m_hub->GetTotalBytesReceived();
    m_hub->Shutdown();
    EXPECT_TRUE(m_hub->IsShuttingDown());
    EXPECT_FALSE(m_hub->IsConnected());
    EXPECT_FALSE(m_hub->SendCommand(Command("id"), true));
    EXPECT_GE(m_hub->GetTotalBytesReceived(), received) << "the counts outlive the link";
    m_hub->DoActivate();
    EXPECT_EQ(m_hub->GetDeviceState(), DeviceConnectionState::Shutdown);
}

}  // namespace
