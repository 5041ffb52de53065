#pragma once
// What hub devices ask of the service core, and what they tell it.
#include <memory>

namespace qdrm::api {

class FirmwareUpdateResult;
class LocalDevice;

// Whether the service core has begun shutting down, and the progress of firmware
// updates, which the core hands to its listeners. The core registers itself; until
// then the service is not shutting down and nobody hears of updates.
class ICoreStatus {
public:
    virtual ~ICoreStatus() = default;

    virtual bool IsShuttingDown() const = 0;
    // On the update's thread, at each step of a hub's firmware update and once at its end.
    virtual void OnFirmwareUpdateProgress(const LocalDevice& /*hub*/, const FirmwareUpdateResult& /*result*/) {}

    static std::shared_ptr<ICoreStatus> Current();
    static void SetCurrent(std::shared_ptr<ICoreStatus> core);
    // False when no core is registered.
    static bool IsCoreShuttingDown();
};

}  // namespace qdrm::api
