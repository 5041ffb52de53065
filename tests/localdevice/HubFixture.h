#pragma once
// A local hub on a simulated hub, with the job pool, timers and fake hub discovery it
// reports to, and helpers for free-text commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FakeDiscovery.h"
#include "ScopedJobPool.h"
#include "TestLocalDevice.h"
#include "hubsim/HubSimulator.h"
#include "qdrmapi/parsers/ParserCustomCommand.h"

namespace qdrm::test {

using namespace std::chrono_literals;
using api::parser::ParserCustomCommand;

// The link's own pauses, with a shorter wait after Ctrl-C so that tests stay quick.
inline api::SerialTransportTiming QuickLinkTiming() {
    api::SerialTransportTiming timing;
    timing.m_afterCtrlC = 300ms;
    // A loaded machine may take more than a second to bring a bootloader's prompt.
    timing.m_bootPromptWait = 5s;
    return timing;
}

// How often `line` is among `lines` (e.g. the commands the simulated hub received).
inline long Count(const std::vector<std::string>& lines, std::string_view line) {
    return std::count(lines.begin(), lines.end(), line);
}

inline common::ConnectionDescriptor SerialDescriptor(const std::string& path, const char* serialNumber = "SIM00001") {
    common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial, path);
    descriptor.SetSerialNumber(serialNumber);
    return descriptor;
}

// The commands of `lines` from `from` on, without those a hub that was read asks by
// itself: its polls and the proxy board's reads that follow the first health reply.
inline std::vector<std::string> WithoutOwnReads(const std::vector<std::string>& lines, std::size_t from = 0) {
    static const char* const own[] = {"state", "health", "proxy id", "proxy state", "proxy health"};
    std::vector<std::string> rest;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (std::none_of(std::begin(own), std::end(own), [&](const char* o) { return lines[i] == o; }))
            rest.push_back(lines[i]);
    return rest;
}

// The same for a hub that no USB tree places: it asks for its board description again at
// every poll tick until a tree places it.
inline std::vector<std::string> WithoutOwnReadsOfUnplacedHub(const std::vector<std::string>& lines,
                                                             std::size_t from = 0) {
    std::vector<std::string> rest = WithoutOwnReads(lines, from);
    std::erase(rest, "bd");
    return rest;
}

// Waits for the hub to be read (again). The hub's own wait gives up after 5 s, which a
// first attempt on a loaded machine under the sanitizers may need more than.
inline bool WaitUntilRead(const api::Device& hub) {
    return Eventually([&] { return hub.WaitForDataReady(); }, std::chrono::seconds(30));
}

// Counts the connections a hub's state reports; made before the hub opens, so that the
// first connection is counted too (its announcement may come after Open returns).
class ConnectionCounter {
public:
    explicit ConnectionCounter(api::Device& hub)
        : m_handle(hub.GetDeviceStatePointer()->m_listeners.Register([this](common::DeviceConnectionState state) {
              if (state == common::DeviceConnectionState::Connected) ++m_connects;
              if (state == common::DeviceConnectionState::Disconnected) ++m_disconnects;
          })) {}
    std::atomic<int> m_connects{0};
    std::atomic<int> m_disconnects{0};

private:
    std::shared_ptr<lib::CallbackHandleImplBase> m_handle;
};

class HubFixture : public ::testing::Test {
protected:
    HubFixture()
        : m_sim(hubsim::MakeHubModel("Velquor8S", "SIM00001")),
          m_hub(std::make_unique<TestLocalDevice>(SerialDescriptor(m_sim.SlavePath()), QuickLinkTiming())) {}

    // Opens the link and waits until the hub's command line is up.
    void Open() {
        m_hub->Init();
        // A loaded machine may keep the first connection for seconds.
        ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }, 60s)) << "the hub never connected";
        // The first prompt has been handled: the link is idle.
        ASSERT_TRUE(Eventually([&] {
            return m_hub->PromptMode() == api::FirmwareType::None && !m_hub->CurrentCommand() && m_hub->IsAnswered();
        }));
    }

    // Replaces the hub with one that has its reply parsers, and reads it completely.
    void OpenReadHub(const char* serialNumber = "SIM00001") {
        m_hub = std::make_unique<TestLocalDevice>(SerialDescriptor(m_sim.SlavePath(), serialNumber), QuickLinkTiming(),
                                                  TestLocalDevice::Parsers::Registered);
        m_hub->Init();
        // A first attempt that a loaded machine makes too slow is tried again by the link.
        ASSERT_TRUE(WaitUntilRead(*m_hub)) << "the hub was never read completely";
    }

    std::shared_ptr<ParserCustomCommand> Command(const char* text, ParserCustomCommand::Completion done = {}) {
        return std::make_shared<ParserCustomCommand>(*m_hub, text, std::move(done));
    }
    // Sends a free-text command and waits for its reply (or its error line).
    std::shared_ptr<ParserCustomCommand> Run(const char* text, bool priority = true) {
        auto command = Command(text);
        EXPECT_TRUE(m_hub->SendCommand(command, priority)) << text;
        EXPECT_TRUE(Done(command)) << "no reply to " << text;
        return command;
    }
    static bool Done(const std::shared_ptr<ParserCustomCommand>& command, std::chrono::milliseconds limit = 5s) {
        return Eventually([&] { return command->m_finished.load() || command->m_commandFailed.load(); }, limit);
    }
    // The non-empty command lines the hub received.
    std::vector<std::string> Received() const { return m_sim.Commands(); }

    // Sinks join the logger before any thread logs.
    CapturingAppender& m_log = CapturingAppender::Instance();
    ScopedJobPool m_pool;
    ScopedDiscovery m_discovery;
    hubsim::HubSimulator m_sim;
    std::unique_ptr<TestLocalDevice> m_hub;
};

}  // namespace qdrm::test
