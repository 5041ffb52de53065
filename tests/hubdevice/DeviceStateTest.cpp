/*
 * Checks that a connection state passes each real change on to its listeners and to the log, and
 * drops repeats and whatever follows a shutdown. The tests drive a state object through
 * SetDeviceState() and compare three views of it: what the listeners collected, what
 * GetDeviceState() returns and which log lines match. The log appender is shared by the tests, so
 * each clears it just before the changes it counts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CapturingAppender.h"
#include "qdrmapi/device/DeviceState.h"

using qdrm::common::ConnectionDescriptor;
using qdrm::common::DeviceConnectionState;
using qdrm::common::DeviceState;

TEST(DeviceState, AnnouncesChangesOnceAndStaysShutDown) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    const ConnectionDescriptor descriptor(ConnectionDescriptor::Type::Serial, "/dev/ttyUSB7");
    DeviceState state(descriptor);
    std::vector<DeviceConnectionState> first, second;
    auto a = state.m_listeners.Register([&](DeviceConnectionState s) { first.push_back(s); });
    auto b = state.m_listeners.Register([&](DeviceConnectionState s) {
        // Listeners run in registration order: the first has seen this change already.
        EXPECT_EQ(first.size(), second.size() + 1);
        second.push_back(s);
    });
    log.Clear();

    // Of the six calls three are accepted: the second Connected repeats the current state, and the
    // last two come after the shutdown.
    state.SetDeviceState(DeviceConnectionState::Connected);
    state.SetDeviceState(DeviceConnectionState::Connected);
    state.SetDeviceState(DeviceConnectionState::Disconnected);
    state.SetDeviceState(DeviceConnectionState::Shutdown);
    // Shutdown is final: neither None nor Connected may replace it, and neither reaches a
    // listener.
    state.SetDeviceState(DeviceConnectionState::None);
    state.SetDeviceState(DeviceConnectionState::Connected);

    const std::vector<DeviceConnectionState> expected{DeviceConnectionState::Connected,
                                                      DeviceConnectionState::Disconnected,
                                                      DeviceConnectionState::Shutdown};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(state.GetDeviceState(), DeviceConnectionState::Shutdown);
    EXPECT_EQ(log.Matching("SetDeviceState()").size(), 3u);
    // The log line names the descriptor as well as the old and the new state, which tells several
    // devices apart in one log.
    EXPECT_EQ(log.Matching("{ Descriptor Serial /dev/ttyUSB7 } SetDeviceState() CONNECTED -> DISCONNECTED").size(), 1u);
}

TEST(DeviceState, ChangesWithoutListenersAreStoredAndLogged) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    const ConnectionDescriptor descriptor(ConnectionDescriptor::Type::Serial, "/dev/ttyUSB8");
    DeviceState state(descriptor);
    log.Clear();
    state.SetDeviceState(DeviceConnectionState::Disconnected);
    EXPECT_EQ(state.GetDeviceState(), DeviceConnectionState::Disconnected);
    // A new state object starts at NONE, which is why the first change is logged as coming from
    // it.
    EXPECT_EQ(log.Matching("/dev/ttyUSB8 } SetDeviceState() NONE -> DISCONNECTED").size(), 1u);
}
