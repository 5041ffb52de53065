#pragma once
// The connection state of a hub device, announced to subscribers on every change.
#include <cstdint>

namespace qdrm::common {

enum class DeviceConnectionState : std::int32_t {
    None = 0,
    Connecting = 1,
    PortConnected = 2,
    Connected = 3,
    Reconnecting = 4,
    Disconnected = 5,
    Shutdown = 6,
};

// "NONE", "CONNECTING", ... "SHUTDOWN"; "NONE" for any value outside 1 to 6.
const char* GetDeviceConnectionStateString(DeviceConnectionState state) noexcept;

}  // namespace qdrm::common
