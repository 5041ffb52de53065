#pragma once
// The waits of a local hub's firmware update. The defaults are what real hubs need;
// tests pass shorter ones.
#include <chrono>

#include "firmware_updater/FirmwareUpdateTiming.h"

namespace qdrm::api {

struct HubFirmwareTiming {
    // For the hub's link to be up before the update starts.
    std::chrono::nanoseconds m_linkReady = std::chrono::seconds(5);
    // For a hub chained below, still being flashed, before this hub reboots anyway.
    std::chrono::nanoseconds m_chainedHub = std::chrono::seconds(30);
    // For a rebooted hub to leave and rejoin the USB tree; its link starts again after
    // this when it never left (a serial chip that stays powered).
    std::chrono::nanoseconds m_rejoin = std::chrono::seconds(10);
    firmware_updater::FirmwareUpdateTiming m_updater;
};

}  // namespace qdrm::api
