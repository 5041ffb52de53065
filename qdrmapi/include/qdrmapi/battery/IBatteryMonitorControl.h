#pragma once
// What the service's JSON-RPC methods ask of the battery monitor: its three options
// (applied and saved at once) and the pairing of an attached phone. The monitor
// registers itself; until one is registered there is none.
#include <cstdint>
#include <memory>
#include <string_view>

namespace qdrm::api {

// The battery record of one phone, as far as pairing goes.
class IBatteryPairing {
public:
    virtual ~IBatteryPairing() = default;
    // False for phones whose kind cannot be paired (Android).
    virtual bool IsPairingSupported() const = 0;
    // Pairs (`pair`) or unpairs the phone; true on success.
    virtual bool InitiatePairing(bool pair) = 0;
};

class IBatteryMonitorControl {
public:
    virtual ~IBatteryMonitorControl() = default;

    virtual bool GetOptionEnabled() const = 0;
    virtual std::int64_t GetOptionFrequency() const = 0;  // seconds between updates
    virtual std::int32_t GetOptionConcurrency() const = 0;
    virtual void SetOptionEnabled(bool enabled) = 0;
    virtual void SetOptionFrequency(std::int64_t seconds) = 0;
    virtual void SetOptionConcurrency(std::int32_t concurrency) = 0;
    // The record of the phone with the USB serial number (an Apple device's UDID), or null.
    virtual std::shared_ptr<IBatteryPairing> GetBatteryData(std::string_view usbSerialNumber) = 0;

    static std::shared_ptr<IBatteryMonitorControl> Current();
    static void SetCurrent(std::shared_ptr<IBatteryMonitorControl> monitor);
};

}  // namespace qdrm::api
