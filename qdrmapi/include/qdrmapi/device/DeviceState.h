#pragma once
// The connection state of one hub device, logged on every change and announced to
// listeners. SHUTDOWN is final; a repeated state is neither logged nor announced.
#include <atomic>
#include <functional>

#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmcommon/DeviceConnectionState.h"
#include "qdrmlib/Callbacks.h"

namespace qdrm::common {

class DeviceState {
public:
    using Listener = std::function<void(DeviceConnectionState)>;

    // `descriptor` belongs to the owning device and outlives this object.
    explicit DeviceState(const ConnectionDescriptor& descriptor) : m_descriptor(descriptor) {}
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    // Stores the state and calls the listeners on this thread, in registration order.
    void SetDeviceState(DeviceConnectionState state);
    DeviceConnectionState GetDeviceState() const noexcept { return m_state.load(std::memory_order_acquire); }

    lib::Callbacks<Listener> m_listeners;

private:
    std::atomic<DeviceConnectionState> m_state{DeviceConnectionState::None};
    const ConnectionDescriptor& m_descriptor;
};

}  // namespace qdrm::common
