#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "Errno.h"
#include "Eventually.h"
#include "LinkFixture.h"

using qdrm::api::SerialTransport;
using qdrm::common::DeviceConnectionState;
using qdrm::hubsim::Chunking;
using qdrm::test::Eventually;
using qdrm::test::Link;
using State = SerialTransport::State;
using namespace std::chrono_literals;

class ChunkedHub : public ::testing::TestWithParam<Chunking> {};

// The opening handshake must not depend on how the hub's output is split into reads:
// both prompts in one read, one write per line, or one byte at a time.
TEST_P(ChunkedHub, ConnectsAndCarriesCommands) {
    Link link;
    link.m_sim.ModifyFaults([](qdrm::hubsim::Faults& faults) {
        faults.m_chunking = GetParam();
        faults.m_chunkDelay = 4ms;
    });
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    EXPECT_TRUE(link.m_transport->IsReady());
    EXPECT_EQ(link.m_owner.m_state.GetDeviceState(), DeviceConnectionState::Connected);
    // The fresh prompt asked for on connecting arrives as a prompt line.
    ASSERT_TRUE(link.m_owner.WaitForLine(">> "));

    ASSERT_TRUE(link.m_transport->PostCommand("state"));
    ASSERT_TRUE(link.m_owner.WaitForLine("8, 0, S D, 0, 0, x, 0.00"));
    EXPECT_TRUE(link.m_owner.WaitForLine(">> state"));
    ASSERT_TRUE(link.m_transport->PostCommand("id"));
    EXPECT_TRUE(link.m_owner.WaitForLine(
        "mfr:quendarium,mode:main,hw:Velquor8S,hwid:0x0A,fw:1.79,bl:0.12,sn:SIM00001,group:-,fc:un"));
    EXPECT_TRUE(link.m_sim.WaitForCommand("id", 2s));

    EXPECT_TRUE(link.m_owner.Read(&qdrm::test::RecordingOwner::m_failures).empty());
    EXPECT_TRUE(link.m_owner.Read(&qdrm::test::RecordingOwner::m_disconnects).empty());
    EXPECT_EQ(link.m_owner.Read(&qdrm::test::RecordingOwner::m_connected), 1);
    EXPECT_FALSE(link.m_transport->GetLastConnectionError());
    EXPECT_GT(link.m_transport->GetBytesReceived(), 100u);
}

INSTANTIATE_TEST_SUITE_P(SerialTransport, ChunkedHub, ::testing::Values(Chunking::Burst, Chunking::Line, Chunking::Byte),
                         [](const auto& info) {
                             return info.param == Chunking::Burst ? "Burst"
                                                                  : info.param == Chunking::Line ? "Line" : "Byte";
                         });

TEST(SerialTransport, WritesCommandsWithTwoCarriageReturns) {
    Link link;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    // The prompt asked for on connecting has come: the hub has read those carriage returns.
    ASSERT_TRUE(link.m_owner.WaitForLine(">> "));
    const std::uint64_t before = link.m_sim.BytesReceived();
    boost::system::error_code ec;
    EXPECT_EQ(link.m_transport->Write("", ec), 2);
    EXPECT_FALSE(ec);
    EXPECT_EQ(link.m_transport->Write("beep 10", ec), 9);
    EXPECT_TRUE(link.m_sim.WaitForCommand("beep 10", 2s));
    EXPECT_TRUE(link.m_owner.WaitForLine(">> beep 10"));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (link.m_sim.BytesReceived() - before < 11 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(link.m_sim.BytesReceived() - before, 11u);
    EXPECT_EQ(link.m_sim.Model().m_lastBeepMs, 10);
}

TEST(SerialTransport, OneWaitingCommandAndAnyStateChangeDropsIt) {
    Link link;
    // Not started: the worker does not take the command away meanwhile.
    EXPECT_TRUE(link.m_transport->PostCommand("state"));
    EXPECT_FALSE(link.m_transport->PostCommand("health"));
    link.m_transport->SetState(State::FIRMWARE_UPDATE_INIT);
    EXPECT_TRUE(link.m_transport->PostCommand("health"));
    link.m_transport->ClearNextCommand();
    EXPECT_TRUE(link.m_transport->PostCommand("id"));
}

TEST(SerialTransport, GivesThePortToTheFirmwareUpdaterAndTakesItBack) {
    Link link;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    EXPECT_TRUE(link.m_transport->InitialiseFirmwareUpdate());
    EXPECT_TRUE(link.m_transport->IsClosed());
    EXPECT_EQ(link.m_transport->GetState(), State::FIRMWARE_UPDATE);
    ASSERT_EQ(link.m_owner.Read(&qdrm::test::RecordingOwner::m_disconnects).size(), 1u);
    EXPECT_FALSE(link.m_owner.Read(&qdrm::test::RecordingOwner::m_disconnects)[0]);
    // Nobody but the end of the update may move the link on.
    for (const State state : {State::CONNECTING, State::SHUTDOWN, State::RESETTING_CONNECTION, State::NONE}) {
        link.m_transport->SetState(state);
        EXPECT_EQ(link.m_transport->GetState(), State::FIRMWARE_UPDATE);
    }
    EXPECT_TRUE(link.m_transport->EndFirmwareUpdate(true));
    EXPECT_EQ(link.m_transport->GetState(), State::CONNECTING);
    // Opening the link again after the update starts it.
    EXPECT_TRUE(link.m_transport->Init());
    EXPECT_TRUE(link.m_owner.WaitForConnected(2));
}

// A write that fails resets a running link: the port is closed (its owner told, with no
// error) and the link goes on connecting.
TEST(SerialTransport, AFailedWriteResetsARunningLink) {
    // A port that is not there: the link runs, trying to open it.
    const qdrm::common::ConnectionDescriptor descriptor(qdrm::common::ConnectionDescriptor::Type::Serial,
                                                        "/nonexistent/ttyQ0");
    qdrm::test::RecordingOwner owner(descriptor);
    SerialTransport transport(owner, descriptor, qdrm::test::TestTiming());
    ASSERT_TRUE(transport.Init());
    ASSERT_TRUE(owner.WaitFor([&] { return !owner.m_failures.empty(); }));
    boost::system::error_code ec;
    EXPECT_EQ(transport.Write("state", ec), -1);
    EXPECT_TRUE(ec);
    ASSERT_TRUE(owner.WaitFor([&] { return !owner.m_disconnects.empty(); }));
    EXPECT_FALSE(owner.Read(&qdrm::test::RecordingOwner::m_disconnects).front());
    const std::size_t failures = owner.Read(&qdrm::test::RecordingOwner::m_failures).size();
    EXPECT_TRUE(owner.WaitFor([&] { return owner.m_failures.size() > failures; })) << "the link stopped trying";
    EXPECT_TRUE(transport.IsWorkerRunning());
    transport.Shutdown();
}

// A link runs from its owner's start on, and from nothing else: a state set on a stopped
// link (shut down, never started, or given back by the firmware updater) never starts its
// worker: not the owner's reset, not its return from the boot prompt, not a failed write.
TEST(SerialTransport, AStoppedLinkStartsOnlyWhenItsOwnerStartsIt) {
    Link link;
    struct Stop {
        const char* what;
        std::function<void()> act;
    };
    const Stop stops[] = {
        {"never started", [] {}},
        {"shut down", [&] { link.m_transport->Shutdown(); }},
        {"given back by the firmware updater",
         [&] {
             link.m_transport->InitialiseFirmwareUpdate();
             link.m_transport->EndFirmwareUpdate(true);
         }},
    };
    int connects = 0;
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.what);
        stop.act();
        ASSERT_TRUE(Eventually([&] { return !link.m_transport->IsWorkerRunning(); }, 10s));
        const unsigned opens = link.m_sim.SlaveOpens();
        link.m_transport->SetState(State::RESETTING_CONNECTION);
        EXPECT_FALSE(link.m_transport->IsWorkerRunning()) << "the reset started the link";
        const State parkedFrom = link.m_transport->GetState();
        link.m_transport->Park();
        link.m_transport->SetState(parkedFrom);
        EXPECT_FALSE(link.m_transport->IsWorkerRunning()) << "the return from the boot prompt started the link";
        boost::system::error_code ec;
        EXPECT_EQ(link.m_transport->Write("state", ec), -1);
        EXPECT_FALSE(link.m_transport->IsWorkerRunning()) << "the failed write started the link";
        EXPECT_TRUE(link.m_transport->IsClosed());
        EXPECT_FALSE(link.m_transport->IsReady());
        EXPECT_EQ(link.m_sim.SlaveOpens(), opens);
        // Its owner's start connects it.
        EXPECT_TRUE(link.m_transport->Start());
        ASSERT_TRUE(link.m_owner.WaitForConnected(++connects));
    }
}

TEST(SerialTransport, ShutdownClosesThePortAndEndsTheWorker) {
    Link link;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    link.m_transport->Shutdown();
    EXPECT_TRUE(link.m_transport->IsClosed());
    EXPECT_TRUE(link.m_transport->IsShuttingDown());
    EXPECT_TRUE(link.m_owner.WaitFor([&] { return !link.m_owner.m_disconnects.empty(); }));
    EXPECT_EQ(link.m_owner.m_state.GetDeviceState(), DeviceConnectionState::Disconnected);
    // Opened again, the link connects again.
    EXPECT_TRUE(link.m_transport->Init());
    EXPECT_TRUE(link.m_owner.WaitForConnected(2));
}

// A connected link sleeps until bytes come; a posted command, a reset or a shutdown
// wakes it at once, however long it would otherwise wait.
TEST(SerialTransport, IdleLinkWakesForItsWork) {
    qdrm::api::SerialTransportTiming timing = qdrm::test::TestTiming();
    timing.m_idleConnected = 1h;
    Link link(qdrm::hubsim::MakeHubModel("Velquor8S", "SIM00001"), timing);
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    ASSERT_TRUE(link.m_owner.WaitForLine(">> "));
    std::this_thread::sleep_for(50ms);  // into its wait
    ASSERT_TRUE(link.m_transport->PostCommand("id"));
    EXPECT_TRUE(link.m_sim.WaitForCommand("id", 2s));
    ASSERT_TRUE(link.m_owner.WaitForLine(">> id"));
    std::this_thread::sleep_for(50ms);
    link.m_transport->SetState(State::RESETTING_CONNECTION);
    EXPECT_TRUE(link.m_owner.WaitForConnected(2, 5s)) << "the reset reconnected";
    link.m_transport->Shutdown();
    EXPECT_TRUE(link.m_transport->IsClosed());
    EXPECT_TRUE(link.m_owner.WaitFor([&] { return !link.m_transport->IsWorkerRunning(); }, 5s));
}

TEST(SerialTransport, StateNames) {
    EXPECT_STREQ(SerialTransport::GetStateString(State::CLEAR_BUFFERS), "CLEAR_BUFFERS");
    EXPECT_STREQ(SerialTransport::GetStateString(State::FIRMWARE_UPDATE), "FIRMWARE_UPDATE");
    EXPECT_STREQ(SerialTransport::GetStateString(static_cast<State>(11)), "<invalid>");
    EXPECT_STREQ(SerialTransport::GetStateString(static_cast<State>(-1)), "<invalid>");
}
