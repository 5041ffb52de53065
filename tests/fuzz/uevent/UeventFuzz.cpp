// Kernel device events as a netlink socket hands them over: any bytes are one event or
// refused, and an event taken names a device path that stays below /devices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qdrmplatform/usb/Uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qdrm::platform::Uevent event;
    if (!qdrm::platform::ParseUevent({data, size}, event)) return 0;
    if (!event.m_devicePath.starts_with("/devices/") || event.m_devicePath.find("/../") != std::string::npos ||
        event.m_action.empty() || event.m_subsystem.empty())
        std::abort();
    (void)event.DeviceName();
    return 0;
}
