// The texts of USB devices in sysfs: any bytes go through every reader, which takes them
// or refuses them; a name that is taken gives a location only within its limits, and
// the descriptor file splits into sets that never reach past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qdrmplatform/usb/SysfsAttributes.h"

namespace sysfs = qdrm::platform::sysfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)sysfs::ParseHex(text, 0xFFFF);
    (void)sysfs::ParseDecimal(text);
    (void)sysfs::ParseUSBVersion(text);
    (void)sysfs::ParseSpeedCode(text);
    (void)sysfs::InterfaceDeviceName(text);
    if (const auto name = sysfs::ParseUSBDeviceName(text)) {
        if (const auto location = sysfs::LocationFromName(*name)) {
            if (name->m_ports.empty() || name->m_ports.size() > 6 || (*location >> 24) != name->m_bus) std::abort();
        }
        (void)sysfs::ChildDeviceName(text, 1);
    }
    const auto sets = sysfs::SplitDescriptors({data, size});
    std::size_t total = sets.m_device.size();
    for (const auto& set : sets.m_configurations) total += set.size();
    if (total > size) std::abort();
    return 0;
}
