#include "qdrmapi/device/DeviceState.h"

#include "qdrmlib/Log.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::common {

void DeviceState::SetDeviceState(DeviceConnectionState state) {
    // One writer per event kind; the exchange keeps two racing writers from both
    // leaving SHUTDOWN or both announcing the same change.
    DeviceConnectionState old = m_state.load(std::memory_order_acquire);
    do {
        if (old == state || old == DeviceConnectionState::Shutdown) return;
    } while (!m_state.compare_exchange_weak(old, state, std::memory_order_acq_rel));
    auto* logger = lib::logger::default_logger();
    if (logger && logger->IsEnabled(lib::logger::level::Debug, "api.hub.state")) {
        FixedString<256> text;
        m_descriptor.ToString(text);
        logger->log(lib::logger::level::Debug, __FILE__, __LINE__, "%s SetDeviceState() %s -> %s", text.c_str(),
                    GetDeviceConnectionStateString(old), GetDeviceConnectionStateString(state));
    }
    m_listeners.Notify(state);
}

}  // namespace qdrm::common
