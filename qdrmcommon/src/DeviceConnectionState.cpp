/*
 * Turns a connection state into its fixed upper-case text through one switch; the texts are
 * literals, so callers need not free or copy them.
 */
#include "qdrmcommon/DeviceConnectionState.h"

namespace qdrm::common {

const char* GetDeviceConnectionStateString(DeviceConnectionState state) noexcept {
    switch (state) {
        case DeviceConnectionState::Connecting: return "CONNECTING";
        case DeviceConnectionState::PortConnected: return "PORT_CONNECTED";
        case DeviceConnectionState::Connected: return "CONNECTED";
        case DeviceConnectionState::Reconnecting: return "RECONNECTING";
        case DeviceConnectionState::Disconnected: return "DISCONNECTED";
        case DeviceConnectionState::Shutdown: return "SHUTDOWN";
        // Catches enumerators without a case of their own as well as values outside the
        // enumeration.
        default: return "NONE";
    }
}

}  // namespace qdrm::common
