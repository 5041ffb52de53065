#pragma once
// The kind of host controller a USB node hangs under.
#include <cstdint>

namespace qdrm::api {

enum class HostControllerType : std::int32_t {
    Unknown = 0,
    OHCI = 1,
    UHCI = 2,
    EHCI = 3,
    XHCI = 4,
    VHCI = 5,
    Thunderbolt = 6,  // a USB controller reached through a Thunderbolt hub
};

// "OHCI" .. "Thunderbolt", and "Unknown" for any other value.
const char* HostControllerTypeToString(HostControllerType type);

}  // namespace qdrm::api
