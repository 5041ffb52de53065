#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "Errno.h"
#include "Eventually.h"
#include "LinkFixture.h"
#include "NoRoomForThreads.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/LoggingAppender.h"
#include "qdrmapi/device/HubErrorCategories.h"

using qdrm::api::ApiError;
using qdrm::api::MakeErrorCode;
using qdrm::api::SerialTransport;
using qdrm::common::DeviceConnectionState;
using qdrm::hubsim::PromptMode;
using qdrm::test::Link;
using qdrm::test::RecordingOwner;
using namespace std::chrono_literals;

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

using qdrm::test::Eventually;

}  // namespace

// A hub that sends nothing is probed for the bootloader's packet mode, then reported as
// not responding; one that sends only rubbish is unresponsive. Either way the link
// tries again, and connects once the hub shows its prompt.
TEST(SerialTransportFaults, HubWithoutPromptIsReportedAndTriedAgainUntilItAnswers) {
    struct Case {
        const char* name;
        bool silent;
        ApiError error;
        const char* message;
    };
    const Case cases[] = {
        {"silent", true, ApiError::CommandLineNotResponding,
         "The hub's command line interface is not responding - reconnect the power to the hub"},
        {"garbage", false, ApiError::UnresponsiveHub, "Unresponsive hub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        const auto fault = [&](bool on) {
            link.m_sim.ModifyFaults([&](auto& faults) { (c.silent ? faults.m_silent : faults.m_garbage) = on; });
        };
        fault(true);
        ASSERT_TRUE(link.m_transport->Init());
        ASSERT_TRUE(link.m_owner.WaitFor(
            [&] { return link.m_owner.m_failures.size() >= 2 && !link.m_owner.m_disconnects.empty(); }));
        const boost::system::error_code failure = link.m_owner.Read(&RecordingOwner::m_failures).front();
        EXPECT_EQ(failure, MakeErrorCode(c.error));
        EXPECT_EQ(failure.message(), c.message);
        // The owner hears the failure, then the drop with the same error.
        EXPECT_EQ(link.m_owner.Read(&RecordingOwner::m_disconnects).front(), failure);
        EXPECT_GE(link.m_sim.SlaveOpens(), 2u) << "the port was opened again";
        if (c.silent) {
            // Two carriage returns asked for a prompt, then the 12-byte echo request probed for packet mode.
            EXPECT_GE(link.m_sim.BytesReceived(), 14u);
        }
        EXPECT_EQ(link.m_owner.Read(&RecordingOwner::m_connected), 0);
        fault(false);
        EXPECT_TRUE(link.m_owner.WaitForConnected());
        EXPECT_TRUE(link.m_transport->IsReady());
    }
}

// Text without a line end while the prompt is brought up is dropped once it passes the
// longest line, and the prompt after it is still found.
TEST(SerialTransportFaults, FloodWhileBringingUpThePromptIsDropped) {
    Link link;
    ASSERT_EQ(link.m_sim.Control("flood 1000000"), "ok");
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    ASSERT_TRUE(link.m_transport->PostCommand("id"));
    EXPECT_TRUE(link.m_owner.WaitForLine(">> id"));
}

TEST(SerialTransportFaults, BootloaderPacketModeIsLeftForItsPrompt) {
    Link link;
    link.m_sim.SetPromptMode(PromptMode::Packet);
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    const auto commands = link.m_sim.Commands();
    ASSERT_TRUE(Contains(commands, "<pcp>"));
    EXPECT_TRUE(Contains(commands, "^C"));
    EXPECT_EQ(link.m_sim.GetPromptMode(), PromptMode::Boot);
    EXPECT_TRUE(link.m_owner.Read(&RecordingOwner::m_failures).empty());
}

TEST(SerialTransportFaults, LiveViewAndBoardBootloadersAreLeftWithCtrlC) {
    for (const bool liveView : {true, false}) {
        // Every line of a live screen that is still read after Ctrl-C asks for one more:
        // two ports keep the screen short.
        Link link(qdrm::hubsim::MakeHubModel("Velquor8S", "SIM00001", 2));
        if (liveView) {
            link.m_sim.ModifyFaults([](auto& faults) { faults.m_liveView = true; });
        } else {
            link.m_sim.Modify([](auto& model) { model.m_displayBoard = true; });
            link.m_sim.SetPromptMode(PromptMode::Display);
        }
        ASSERT_TRUE(link.m_transport->Init());
        ASSERT_TRUE(link.m_owner.WaitForConnected()) << liveView;
        EXPECT_TRUE(Contains(link.m_sim.Commands(), "^C")) << liveView;
        EXPECT_EQ(link.m_sim.GetPromptMode(), PromptMode::Normal);
        EXPECT_FALSE(link.m_sim.GetFaults().m_liveView);
        ASSERT_TRUE(link.m_transport->PostCommand("id"));
        EXPECT_TRUE(link.m_owner.WaitForLine(">> id")) << liveView;
    }
}

TEST(SerialTransportFaults, MainBootloaderPromptCountsAsAPrompt) {
    Link link;
    link.m_sim.SetPromptMode(PromptMode::Boot);
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    EXPECT_FALSE(Contains(link.m_sim.Commands(), "^C"));
    ASSERT_TRUE(link.m_owner.WaitForLine("boot>> "));
    ASSERT_TRUE(link.m_transport->PostCommand("id"));
    EXPECT_TRUE(link.m_owner.WaitForLine(
        "mfr:quendarium,mode:boot,hw:Velquor8S,hwid:0x0A,fw:1.79,bl:0.12,sn:SIM00001,group:-,fc:un"));
}

TEST(SerialTransportFaults, StrayInputRejectedByTheHubIsClearedAway) {
    Link link;
    // Half a command left on the hub's line by an earlier user of the port: the link's
    // first carriage return makes the hub reject it.
    {
        const int fd = ::open(link.m_sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "xyz", 3), 3);
        EXPECT_TRUE(Eventually([&] { return link.m_sim.BytesReceived() == 3; }));
        ::close(fd);
    }
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    const auto commands = link.m_sim.Commands();
    EXPECT_TRUE(Contains(commands, "xyz"));
    EXPECT_TRUE(Contains(commands, "^C"));
    EXPECT_TRUE(link.m_owner.Read(&RecordingOwner::m_failures).empty());
}

TEST(SerialTransportFaults, EscapeWhileConnectedSendsCtrlCAndDropsThatRead) {
    Link link;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    ASSERT_TRUE(link.m_owner.WaitForLine(">> "));
    link.m_sim.Emit("screen line\r\n\x1b[2J\r\n");
    ASSERT_TRUE(link.m_sim.WaitForCommand("^C", 3s));
    link.m_sim.Emit("after\r\n");
    ASSERT_TRUE(link.m_owner.WaitForLine(">> after"));
    EXPECT_FALSE(link.m_owner.WaitForLine(">> screen line", 100ms));
}

// The worker hears the hang-up itself (EIO) while it waits for bytes: on a quiet machine
// within milliseconds. The bound leaves a loaded machine room; a link that noticed the
// unplug only on a later step, or never, fails it.
TEST(SerialTransportFaults, UnpluggedHubIsDisconnectedByItsHangUp) {
    // Slow retries: the freed terminal number may soon belong to another test's hub.
    qdrm::api::SerialTransportTiming timing = qdrm::test::TestTiming();
    timing.m_connectRetry = 5s;
    Link link(qdrm::hubsim::MakeHubModel("Velquor8S", "SIM00001"), timing);
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    const auto start = std::chrono::steady_clock::now();
    link.m_sim.Unplug();
    ASSERT_TRUE(link.m_owner.WaitFor([&] { return !link.m_owner.m_disconnects.empty(); }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(link.m_owner.m_state.GetDeviceState(), DeviceConnectionState::Disconnected);
    EXPECT_EQ(link.m_owner.Read(&RecordingOwner::m_disconnects).front(), qdrm::test::Errno(EIO));
    link.m_transport->Shutdown();
}

TEST(SerialTransportFaults, PortThatCannotBeOpenedIsReportedOnEveryAttempt) {
    const qdrm::common::ConnectionDescriptor descriptor(qdrm::common::ConnectionDescriptor::Type::Serial,
                                                        "/nonexistent/ttyQ0");
    RecordingOwner owner(descriptor);
    SerialTransport transport(owner, descriptor, qdrm::test::TestTiming());
    ASSERT_TRUE(transport.Init());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(owner.WaitFor([&] { return owner.m_failures.size() >= 3; }));
    // An attempt whose open failed waits 100 ms and then the 250 ms between attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 650ms);
    for (const auto& failure : owner.Read(&RecordingOwner::m_failures)) EXPECT_EQ(failure, qdrm::test::Errno(ENOENT));
    EXPECT_EQ(transport.GetLastConnectionError(), qdrm::test::Errno(ENOENT));
    transport.Shutdown();
}

TEST(SerialTransportFaults, PortHeldByAnotherProcessIsBusyAndNeverOpened) {
    Link link;
    ASSERT_TRUE(link.m_sim.HoldPort());
    ASSERT_TRUE(Eventually([&] { return link.m_sim.SlaveOpens() == 1; }));
    ASSERT_TRUE(link.m_transport->Init());
    EXPECT_TRUE(Eventually([&] { return link.m_transport->GetLastConnectionError() == qdrm::test::Errno(EBUSY); }));
    std::this_thread::sleep_for(600ms);  // a few attempts more
    EXPECT_EQ(link.m_sim.SlaveOpens(), 1u);
    EXPECT_TRUE(link.m_owner.Read(&RecordingOwner::m_failures).empty());
    EXPECT_TRUE(link.m_owner.Read(&RecordingOwner::m_disconnects).empty());
    // Once the other program lets go, the link comes up by itself.
    link.m_sim.ReleasePort();
    EXPECT_TRUE(link.m_owner.WaitForConnected());
}

// A link stopped while it reconnects stays stopped: the worker's next step never
// overrides a state that its owner set meanwhile.
TEST(SerialTransportFaults, ShutdownDuringAReconnectionIsFinal) {
    Link link;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        link.m_transport->SetState(SerialTransport::State::RESETTING_CONNECTION);
        // Varies the point of the reconnection that the shutdown meets.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        link.m_transport->Shutdown();
        ASSERT_TRUE(Eventually([&] { return !link.m_transport->IsWorkerRunning(); }));
        EXPECT_TRUE(link.m_transport->IsShuttingDown());
        EXPECT_TRUE(link.m_transport->IsClosed());
        ASSERT_TRUE(link.m_transport->Init());
        ASSERT_TRUE(link.m_owner.WaitForConnected(round + 2));
    }
}

// An owner about to go retires its link: by then the worker has told it of the
// disconnect, however slowly the owner took it, and has ended; and a start asked for
// afterwards (a reconnect job that was already under way) is refused, so nothing calls
// the owner once it is gone.
TEST(SerialTransportFaults, ARetiredLinkHasEndedItsCallsAndStartsNoMore) {
    class SlowOwner : public RecordingOwner {
    public:
        using RecordingOwner::RecordingOwner;
        void OnSerialDisconnected(const boost::system::error_code& error) override {
            ++m_inside;
            std::this_thread::sleep_for(400ms);  // a loaded machine
            RecordingOwner::OnSerialDisconnected(error);
            --m_inside;
        }
        void OnSerialConnectFailed(const boost::system::error_code& error) override {
            ++m_inside;
            RecordingOwner::OnSerialConnectFailed(error);
            --m_inside;
        }
        std::atomic<int> m_inside{0};
    };
    qdrm::test::BasicLink<SlowOwner> link;
    auto& owner = link.m_owner;
    auto& transport = *link.m_transport;
    ASSERT_TRUE(transport.Init());
    ASSERT_TRUE(owner.WaitForConnected());

    transport.Retire();
    EXPECT_EQ(owner.m_inside.load(), 0) << "a callback still ran after the link was retired";
    EXPECT_EQ(owner.Read(&RecordingOwner::m_disconnects).size(), 1u);
    EXPECT_FALSE(transport.IsWorkerRunning());
    EXPECT_TRUE(transport.IsClosed());

    transport.Init();
    transport.SetState(SerialTransport::State::RECONNECTING);
    EXPECT_TRUE(transport.IsShuttingDown());
    EXPECT_FALSE(transport.IsWorkerRunning());
    // Were a worker started, it would connect within this time or at least report its try.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(owner.Read(&RecordingOwner::m_connected), 1);
    EXPECT_TRUE(owner.Read(&RecordingOwner::m_failures).empty());
    EXPECT_EQ(owner.Read(&RecordingOwner::m_disconnects).size(), 1u);
    EXPECT_TRUE(transport.IsClosed());
}

// Bytes that came while the worker could not run (a long callback here, a loaded machine
// in the field) reach the owner before its timed work looks at the hub again: an answer
// waiting unread must not count as the hub's silence.
TEST(SerialTransportFaults, WhatWaitsIsDeliveredBeforeTheOwnersNextTick) {
    // Long enough that the line sent just after a tick is read before the next is due,
    // however late a loaded machine lets the worker read it.
    static constexpr auto kTickPeriod = 1s;
    class StallingOwner : public RecordingOwner {
    public:
        using RecordingOwner::RecordingOwner;
        void OnSerialReceived(std::string_view line) override {
            // The hub's prompt, which has no line end, may lead a line.
            Note("line " + std::string(line.substr(line.starts_with(">> ") ? 3 : 0)));
            RecordingOwner::OnSerialReceived(line);
            if (line.ends_with("first")) {
                m_stalled = true;
                // Past the owner's next tick, and until the hub's next line waits on the
                // port, however late a loaded machine writes it.
                std::this_thread::sleep_until(m_lastTick.load() + kTickPeriod + 100ms);
                Eventually([&] { return m_released.load(); }, 10s);
            }
        }
        std::chrono::steady_clock::time_point OnSerialTick(std::chrono::steady_clock::time_point now) override {
            Note("tick");
            m_lastTick = now;
            ++m_ticks;
            return now + kTickPeriod;
        }
        // What came after "first", in order.
        std::vector<std::string> After() {
            std::lock_guard lock(m_eventsMutex);
            const auto first = std::find(m_events.begin(), m_events.end(), "line first");
            return first == m_events.end() ? std::vector<std::string>{} : std::vector<std::string>(first + 1, m_events.end());
        }
        std::atomic<bool> m_stalled{false};
        std::atomic<bool> m_released{false};
        std::atomic<std::chrono::steady_clock::time_point> m_lastTick{};
        std::atomic<int> m_ticks{0};

    private:
        void Note(std::string event) {
            std::lock_guard lock(m_eventsMutex);
            m_events.push_back(std::move(event));
        }
        std::mutex m_eventsMutex;
        std::vector<std::string> m_events;
    };
    qdrm::test::BasicLink<StallingOwner> link;
    auto& owner = link.m_owner;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(owner.WaitForConnected());
    ASSERT_TRUE(owner.WaitForLine(">> "));

    // Just after a tick, so that "first" is read while the next is not yet due.
    const int ticks = owner.m_ticks.load();
    ASSERT_TRUE(Eventually([&] { return owner.m_ticks.load() > ticks; }));
    link.m_sim.Emit("first\r\n");
    ASSERT_TRUE(Eventually([&] { return owner.m_stalled.load(); }));
    link.m_sim.Emit("second\r\n");
    const bool written = link.m_sim.WaitUntilWritten(10s);
    owner.m_released = true;
    ASSERT_TRUE(written);
    ASSERT_TRUE(owner.WaitFor([&] { return !owner.m_lines.empty() && owner.m_lines.back().ends_with("second"); }))
        << owner.Read(&RecordingOwner::m_lines).back();
    const std::vector<std::string> after = owner.After();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), "line second") << "the owner's tick came first, with the answer unread";
}

// An owner that parks the link while it is called back (to bring up a bootloader's prompt
// itself) gets every byte the hub sends from then on: the worker reads none of them,
// also not for the owner's timed work that has fallen due meanwhile.
TEST(SerialTransportFaults, ALinkParkedByItsOwnerLeavesThePortsBytesToIt) {
    class ParkingOwner : public RecordingOwner {
    public:
        using RecordingOwner::RecordingOwner;
        void OnSerialReceived(std::string_view line) override {
            RecordingOwner::OnSerialReceived(line);
            if (!line.ends_with("park")) return;
            m_transport->SetState(SerialTransport::State::NONE);
            m_sim->Emit("boot> ");
            std::this_thread::sleep_for(100ms);  // the bytes are there, and the tick due, before this returns
            m_parked = true;
        }
        std::chrono::steady_clock::time_point OnSerialTick(std::chrono::steady_clock::time_point now) override {
            return now + 20ms;
        }
        std::atomic<bool> m_parked{false};
        SerialTransport* m_transport = nullptr;
        qdrm::hubsim::HubSimulator* m_sim = nullptr;
    };
    qdrm::test::BasicLink<ParkingOwner> link;
    auto& owner = link.m_owner;
    owner.m_transport = link.m_transport.get();
    owner.m_sim = &link.m_sim;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(owner.WaitForConnected());
    ASSERT_TRUE(owner.WaitForLine(">> "));

    link.m_sim.Emit("park\r\n");
    ASSERT_TRUE(Eventually([&] { return owner.m_parked.load(); }));
    std::string collected;
    ASSERT_TRUE(Eventually([&] {
        boost::system::error_code ec;
        link.m_transport->DirectRead(collected, ec);
        return collected.find("boot> ") != std::string::npos;
    }, 3s)) << "the owner read '" << collected << "'";
}

// A park returns only once the lines the worker read before it have reached the owner:
// one handed over after it (the hub's late prompt) would undo what the owner found in its
// own talk with the hub, as a bootloader left being taken for entered again.
TEST(SerialTransportFaults, AParkReturnsOnlyOnceTheLinesReadBeforeItAreHandedOver) {
    class HoldingOwner : public RecordingOwner {
    public:
        using RecordingOwner::RecordingOwner;
        void OnSerialReceived(std::string_view line) override {
            RecordingOwner::OnSerialReceived(line);
            if (!line.ends_with("hold")) return;
            m_holding = true;
            Eventually([&] { return m_released.load(); }, 10s);
            m_handedOver = true;
        }
        std::atomic<bool> m_holding{false};
        std::atomic<bool> m_released{false};
        std::atomic<bool> m_handedOver{false};
    };
    qdrm::test::BasicLink<HoldingOwner> link;
    auto& owner = link.m_owner;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(owner.WaitForConnected());
    ASSERT_TRUE(owner.WaitForLine(">> "));

    link.m_sim.Emit("hold\r\n");
    ASSERT_TRUE(Eventually([&] { return owner.m_holding.load(); }));
    std::atomic<bool> handedOverAtPark{false};
    std::thread parker([&] {
        link.m_transport->Park();
        handedOverAtPark = owner.m_handedOver.load();
    });
    // The park has begun; then time for one that does not wait to come back before the
    // owner is let go (a park that waits is never overtaken by it).
    ASSERT_TRUE(Eventually([&] { return link.m_transport->GetState() == SerialTransport::State::NONE; }));
    std::this_thread::sleep_for(300ms);
    owner.m_released = true;
    parker.join();
    EXPECT_TRUE(handedOverAtPark.load()) << "the park returned while a line read before it was still on its way";
}

// An owner whose callback throws must not make the worker retry at full speed.
TEST(SerialTransportFaults, StepThatThrowsIsRetriedAfterAPause) {
    class ThrowingOwner : public RecordingOwner {
    public:
        using RecordingOwner::RecordingOwner;
        void OnSerialConnectFailed(const boost::system::error_code& error) override {
            RecordingOwner::OnSerialConnectFailed(error);
            throw std::runtime_error("owner fault");
        }
    };
    const qdrm::common::ConnectionDescriptor descriptor(qdrm::common::ConnectionDescriptor::Type::Serial,
                                                        "/nonexistent/ttyQ0");
    ThrowingOwner owner(descriptor);
    qdrm::api::SerialTransportTiming timing = qdrm::test::TestTiming();
    timing.m_idle = 50ms;
    SerialTransport transport(owner, descriptor, timing);
    ASSERT_TRUE(transport.Init());
    std::this_thread::sleep_for(600ms);
    transport.Shutdown();
    const std::size_t attempts = owner.Read(&RecordingOwner::m_failures).size();
    EXPECT_GE(attempts, 2u) << "the worker goes on after the exception";
    EXPECT_LE(attempts, 20u) << "one attempt per pause at most";
}

namespace {

// In a process of its own: starts a link while no thread can be made, then again once
// threads can; 0 when the second start runs the link, 1 when it does not, 2 when no
// thread creation could be made to fail.
int StartWhileNoThreadCanBeMade() {
    const qdrm::common::ConnectionDescriptor descriptor(qdrm::common::ConnectionDescriptor::Type::Serial,
                                                        "/nonexistent/ttyQ1");
    RecordingOwner owner(descriptor);
    SerialTransport transport(owner, descriptor, qdrm::test::TestTiming());
    // The link may report the failure as it likes: thrown, or answered.
    const bool noThread = qdrm::test::WhileNoThreadCanBeMade([&] {
        try {
            transport.Start();
        } catch (const std::exception&) {
        }
    });
    if (!noThread) {
        std::fprintf(stderr, "no thread creation failed\n");
        return 2;
    }
    transport.Start();
    const bool runs = owner.WaitFor([&] { return !owner.m_failures.empty(); }, 10s);
    std::fprintf(stderr, runs ? "link runs\n" : "link never ran; counted running: %d\n",
                 static_cast<int>(transport.IsWorkerRunning()));
    // Not left the ordinary way: the link's end would wait for ever for a worker that never was.
    std::fflush(stderr);
    std::_Exit(runs ? 0 : 1);
}

}  // namespace

// A start whose worker thread cannot be made (no room left for its stack) leaves the link
// stopped, not taken for running: once threads can be made again, its owner's next start
// runs it. Counted as running, it would never start again, every stop would wait for it in
// vain, and its owner's end would wait for it for ever.
TEST(SerialTransportFaults, AStartThatCouldNotMakeItsThreadLeavesTheLinkToTheNextStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(StartWhileNoThreadCanBeMade()), ::testing::ExitedWithCode(0), "link runs");
}

namespace {

// An owner whose timed work can be held up: the link's worker is then stuck in it. The
// next tick after StallNext is held until Release.
class StallingOwner : public RecordingOwner {
public:
    using RecordingOwner::RecordingOwner;
    std::chrono::steady_clock::time_point OnSerialTick(std::chrono::steady_clock::time_point now) override {
        std::unique_lock lock(m_stallMutex);
        if (m_stallNext) {
            m_stallNext = false;
            ++m_stalled;
            m_stall.notify_all();
            m_stall.wait(lock, [this] { return m_released; });
        }
        return now + std::chrono::seconds(1);
    }
    void StallNext() {
        std::lock_guard lock(m_stallMutex);
        m_stallNext = true;
        m_released = false;
    }
    bool WaitUntilStalled(int count) {
        std::unique_lock lock(m_stallMutex);
        return m_stall.wait_for(lock, std::chrono::seconds(30), [&] { return m_stalled >= count; });
    }
    void Release() {
        {
            std::lock_guard lock(m_stallMutex);
            m_released = true;
        }
        m_stall.notify_all();
    }

private:
    std::mutex m_stallMutex;
    std::condition_variable m_stall;
    bool m_stallNext = false;
    bool m_released = true;
    int m_stalled = 0;
};

// A link whose worker is held in its owner's work when the port is handed to the firmware
// updater; whatever a test leaves held is let go before the link goes.
struct StalledHandOver {
    StalledHandOver() {
        qdrm::api::SerialTransportTiming timing = qdrm::test::TestTiming();
        timing.m_shutdownWait = std::chrono::milliseconds(300);
        m_link = std::make_unique<qdrm::test::BasicLink<StallingOwner>>(
            qdrm::hubsim::MakeHubModel("Velquor8S", "SIM00001"), timing);
    }
    ~StalledHandOver() { m_link->m_owner.Release(); }
    // Holds the worker in its owner's work, then hands the port over and ends the update.
    bool HandOverWhileStalled(int stalled) {
        m_link->m_owner.StallNext();
        m_link->m_transport->RequestTick();
        if (!m_link->m_owner.WaitUntilStalled(stalled)) return false;
        const bool handed = m_link->m_transport->InitialiseFirmwareUpdate();
        return m_link->m_transport->EndFirmwareUpdate(true) && handed;
    }
    int Connected() { return m_link->m_owner.Read(&RecordingOwner::m_connected); }
    bool NoWorkerLeft() {
        return Eventually([&] { return !m_link->m_transport->IsWorkerRunning() && !m_link->m_transport->HasLateWorker(); },
                          10s);
    }
    std::unique_ptr<qdrm::test::BasicLink<StallingOwner>> m_link;
};

}  // namespace

// A worker that does not end within the wait of the hand-over to the firmware updater (it
// is stuck in its owner's work) ends once it is free, and never takes the state the
// update's end leaves for its owner's start as its own restart: the port stays closed
// until the owner starts the link, as an opening could discard the update's last packet.
// That start then connects as ever.
TEST(SerialTransportFaults, AWorkerThatEndsLateAfterTheHandOverDoesNotRestartTheLinkOnItsOwn) {
    StalledHandOver fixture;
    auto& link = *fixture.m_link;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    const unsigned opens = link.m_sim.SlaveOpens();
    EXPECT_TRUE(fixture.HandOverWhileStalled(1));
    link.m_owner.Release();
    EXPECT_TRUE(fixture.NoWorkerLeft()) << "the worker stuck during the hand-over went on running the link";
    EXPECT_EQ(fixture.Connected(), 1) << "the link connected again with no start";
    EXPECT_EQ(link.m_sim.SlaveOpens(), opens) << "the port was opened again with no start";

    EXPECT_TRUE(link.m_transport->Start());
    EXPECT_TRUE(link.m_owner.WaitForConnected(2)) << "the owner's start after the late worker's end ran no link";
}

// A worker that never ends after the hand-over keeps no link from its owner: the owner's
// start runs a new worker beside it, and the stuck one, once free, acts on that link in
// no way. With both of the link's threads held by such workers a start fails at once
// with an error, and the first start once they have ended connects.
TEST(SerialTransportFaults, AWorkerStuckPastTheHandOverLeavesTheOwnersStartAWorkingLink) {
    StalledHandOver fixture;
    auto& link = *fixture.m_link;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    const unsigned opens = link.m_sim.SlaveOpens();
    ASSERT_TRUE(fixture.HandOverWhileStalled(1));

    EXPECT_TRUE(link.m_transport->Start());
    ASSERT_TRUE(link.m_owner.WaitForConnected(2)) << "the owner's start ran no link beside the stuck worker";
    EXPECT_EQ(link.m_sim.SlaveOpens(), opens + 1);

    ASSERT_TRUE(fixture.HandOverWhileStalled(2));
    EXPECT_FALSE(link.m_transport->Start()) << "a start with no thread left for a worker";
    EXPECT_TRUE(link.m_transport->GetLastConnectionError());
    EXPECT_FALSE(link.m_transport->IsWorkerRunning());

    link.m_owner.Release();
    EXPECT_TRUE(fixture.NoWorkerLeft());
    EXPECT_EQ(fixture.Connected(), 2) << "a worker let go of connected the link";
    EXPECT_EQ(link.m_sim.SlaveOpens(), opens + 1) << "a worker let go of opened the port";
    EXPECT_TRUE(link.m_transport->Start());
    EXPECT_TRUE(link.m_owner.WaitForConnected(3));
}

// An owner about to go (Retire) while a worker let go of at the hand-over is still in its
// call waits for that worker too, which then tells the owner nothing more.
TEST(SerialTransportFaults, RetiringTheLinkWaitsForAWorkerLetGoOfAtTheHandOver) {
    StalledHandOver fixture;
    auto& link = *fixture.m_link;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    ASSERT_TRUE(fixture.HandOverWhileStalled(1));
    const auto disconnects = link.m_owner.Read(&RecordingOwner::m_disconnects).size();
    std::atomic<bool> retired{false};
    std::thread retire([&] {
        link.m_transport->Retire();
        retired = true;
    });
    EXPECT_TRUE(Eventually([&] { return link.m_transport->IsShuttingDown(); }, 10s));
    EXPECT_FALSE(retired.load()) << "the link retired while a worker of it was still in a call of its owner";
    link.m_owner.Release();
    EXPECT_TRUE(Eventually([&] { return retired.load(); }, 10s));
    retire.join();
    EXPECT_FALSE(link.m_transport->HasLateWorker());
    EXPECT_EQ(link.m_owner.Read(&RecordingOwner::m_disconnects).size(), disconnects);
    EXPECT_EQ(fixture.Connected(), 1);
}

namespace {

// A log sink that holds the thread that logs the start of a link's worker thread, before
// the worker's body runs, until let through; and tells when a line it waits for came.
class HoldingWorkerStart : public qdrm::lib::logger::LoggingAppender {
public:
    using LoggingAppender::LoggingAppender;
    void Flush(bool) override {}
    void Output(qdrm::lib::logger::LogType, std::string_view, std::string_view message) override {
        std::unique_lock lock(m_mutex);
        m_seen.emplace_back(message);
        m_changed.notify_all();
        if (m_held || message.find("Thread start /nonexistent/ttyQ2:SerialTransport") == std::string_view::npos) return;
        m_held = true;
        m_changed.wait(lock, [this] { return m_through; });
    }
    bool WaitFor(std::string_view text) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] {
            return std::any_of(m_seen.begin(), m_seen.end(),
                               [&](const std::string& seen) { return seen.find(text) != std::string::npos; });
        });
    }
    void LetThrough() {
        std::lock_guard lock(m_mutex);
        m_through = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_seen;
    bool m_held = false;
    bool m_through = false;
};

// In a process of its own: starts a link whose worker's thread is held before the worker
// begins, hands the port to the firmware updater (which lets the worker go), ends the
// update and retires the link; the worker's thread goes on once Retire waits without a
// limit. 0 when Retire returned, 1 when it still waited 10 s later.
int RetireWhileAWorkerLetGoOfBeforeItBeganEnds() {
    auto* sink = qdrm::lib::logger::default_logger()->AddAppender<HoldingWorkerStart>(qdrm::lib::logger::level::All);
    qdrm::lib::logger::default_logger()->EnableSection("lib.thread", true);
    const qdrm::common::ConnectionDescriptor descriptor(qdrm::common::ConnectionDescriptor::Type::Serial,
                                                        "/nonexistent/ttyQ2");
    RecordingOwner owner(descriptor);
    qdrm::api::SerialTransportTiming timing = qdrm::test::TestTiming();
    timing.m_shutdownWait = 300ms;
    SerialTransport transport(owner, descriptor, timing);
    transport.Start();
    if (!sink->WaitFor("Thread start /nonexistent/ttyQ2")) return 2;
    transport.InitialiseFirmwareUpdate();
    transport.EndFirmwareUpdate(true);
    if (!transport.HasLateWorker()) return 3;
    std::atomic<bool> retired{false};
    std::thread retire([&] {
        transport.Retire();
        retired = true;
    });
    // Past Retire's first, bounded wait: it waits for the let-go worker's end alone now.
    if (!sink->WaitFor("has not ended yet; still waiting for it")) return 4;
    std::this_thread::sleep_for(200ms);
    sink->LetThrough();
    for (int tenth = 0; tenth < 100 && !retired.load(); ++tenth) std::this_thread::sleep_for(100ms);
    if (!retired.load()) {
        std::fprintf(stderr, "Retire still waits; a worker let go of is left: %d\n",
                     static_cast<int>(transport.HasLateWorker()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    retire.join();
    std::fprintf(stderr, "the link retired\n");
    std::fflush(stderr);
    return 0;
}

}  // namespace

// A worker let go of at the hand-over to the firmware updater before its thread began (a
// loaded computer had not run it yet) ends at its first look; that end wakes the owner's
// Retire, which waits until no such worker is left, as every let-go worker's end does.
TEST(SerialTransportFaults, AWorkerLetGoOfBeforeItBeganWakesTheRetirementWaitingForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(RetireWhileAWorkerLetGoOfBeforeItBeganEnds()), ::testing::ExitedWithCode(0),
                "the link retired");
}

namespace {

// An owner whose handling of a line can be held up, as a slow owner holds the worker in
// its call.
class StallingReceiver : public RecordingOwner {
public:
    using RecordingOwner::RecordingOwner;
    void OnSerialReceived(std::string_view line) override {
        RecordingOwner::OnSerialReceived(line);
        if (!line.ends_with("stall")) return;
        std::unique_lock lock(m_mutex);
        m_stalled = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, 60s, [this] { return m_released; });
    }
    bool WaitUntilStalled() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_stalled; });
    }
    void Release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    bool m_stalled = false;
};

}  // namespace

// A worker stuck handing over a line past the hand-over to the updater is let go of: the
// owner's start afterwards runs a link that reads and delivers, and a park waits for no
// line of the worker let go of.
TEST(SerialTransportFaults, AWorkerStuckHandingOverALinePastTheHandOverLeavesTheOwnersStartAWorkingLink) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    qdrm::api::SerialTransportTiming timing = qdrm::test::TestTiming();
    timing.m_shutdownWait = 300ms;
    qdrm::test::BasicLink<StallingReceiver> link(qdrm::hubsim::MakeHubModel("Velquor8S", "SIM00001"), timing);
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    ASSERT_TRUE(link.m_owner.WaitForLine(">> "));
    link.m_sim.Emit("stall\r\n");
    ASSERT_TRUE(link.m_owner.WaitUntilStalled());
    ASSERT_TRUE(link.m_transport->InitialiseFirmwareUpdate());
    ASSERT_TRUE(link.m_transport->EndFirmwareUpdate(true));
    ASSERT_TRUE(link.m_transport->HasLateWorker()) << "the stuck worker was not let go of";
    // A park waits for none of the lines of the body let go of.
    const auto updated = link.m_transport->GetState();
    link.m_transport->Park();
    EXPECT_TRUE(log.Matching("still handing over the lines").empty()) << "the park waited for the worker let go of";
    link.m_transport->SetState(updated);

    EXPECT_TRUE(link.m_transport->Start());
    const bool connected = link.m_owner.WaitForConnected(2);
    link.m_sim.Emit("after\r\n");
    // The new link's prompt, which has no line end, may lead the line.
    const bool read = connected && link.m_owner.WaitFor([&] {
        return std::any_of(link.m_owner.m_lines.begin(), link.m_owner.m_lines.end(),
                           [](const std::string& line) { return line.ends_with("after"); });
    });
    std::atomic<bool> parked{false};
    std::thread parker([&] {
        link.m_transport->Park();
        parked = true;
    });
    const bool parkReturned = Eventually([&] { return parked.load(); }, 5s);
    link.m_owner.Release();
    parker.join();
    EXPECT_TRUE(log.Matching("still handing over the lines").empty()) << "the park waited for the worker let go of";
    EXPECT_TRUE(connected) << "the owner's start ran no link beside the worker stuck in a hand-over of lines";
    EXPECT_TRUE(read) << "the new link delivered nothing while the worker let go of was stuck";
    EXPECT_TRUE(parkReturned) << "a park waited for a worker the link had let go of";
}

namespace {

// An owner that holds the worker in its call for a line ending in "stallA" or "stallB", each
// until its own release.
class TwoGateReceiver : public RecordingOwner {
public:
    using RecordingOwner::RecordingOwner;
    void OnSerialReceived(std::string_view line) override {
        RecordingOwner::OnSerialReceived(line);
        const int gate = line.ends_with("stallA") ? 0 : line.ends_with("stallB") ? 1 : -1;
        if (gate < 0) return;
        std::unique_lock lock(m_mutex);
        m_stalled[gate] = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, 60s, [&] { return m_released[gate]; });
        m_passed[gate] = true;
    }
    bool WaitUntilStalled(int gate) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_stalled[gate]; });
    }
    void Release(int gate) {
        {
            std::lock_guard lock(m_mutex);
            m_released[gate] = true;
        }
        m_changed.notify_all();
    }
    bool Passed(int gate) {
        std::lock_guard lock(m_mutex);
        return m_passed[gate];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stalled[2] = {};
    bool m_released[2] = {};
    bool m_passed[2] = {};
};

}  // namespace

// A park waiting for the current worker's lines goes on waiting when a worker let go of at
// the hand-over to the updater frees itself meanwhile: the end of that body's hand-over of
// lines is not the current body's.
TEST(SerialTransportFaults, AParkWaitsForTheCurrentWorkersLinesWhenAWorkerLetGoOfEnds) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    qdrm::api::SerialTransportTiming timing = qdrm::test::TestTiming();
    timing.m_shutdownWait = 3000ms;
    qdrm::test::BasicLink<TwoGateReceiver> link(qdrm::hubsim::MakeHubModel("Velquor8S", "SIM00001"), timing);
    auto& owner = link.m_owner;
    ASSERT_TRUE(link.m_transport->Init());
    ASSERT_TRUE(owner.WaitForConnected());
    ASSERT_TRUE(owner.WaitForLine(">> "));
    link.m_sim.Emit("stallA\r\n");
    ASSERT_TRUE(owner.WaitUntilStalled(0));
    ASSERT_TRUE(link.m_transport->InitialiseFirmwareUpdate());
    ASSERT_TRUE(link.m_transport->EndFirmwareUpdate(true));
    ASSERT_TRUE(link.m_transport->HasLateWorker());
    ASSERT_TRUE(link.m_transport->Start());
    ASSERT_TRUE(owner.WaitForConnected(2));
    // The new worker is held handing over a line it read.
    link.m_sim.Emit("stallB\r\n");
    ASSERT_TRUE(owner.WaitUntilStalled(1));

    std::atomic<bool> parked{false};
    std::atomic<bool> handedOverAtPark{false};
    std::thread parker([&] {
        link.m_transport->Park();
        handedOverAtPark = owner.Passed(1);
        parked = true;
    });
    ASSERT_TRUE(Eventually([&] { return link.m_transport->GetState() == SerialTransport::State::NONE; }));
    // The worker let go of frees itself, and time for a park that does not wait on to come back.
    owner.Release(0);
    std::this_thread::sleep_for(500ms);
    owner.Release(1);
    parker.join();
    EXPECT_TRUE(handedOverAtPark.load()) << "the park returned while the current worker was still handing over a line";
    EXPECT_TRUE(log.Matching("still handing over the lines").empty());
}

