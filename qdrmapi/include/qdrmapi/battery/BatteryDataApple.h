#pragma once
// The battery record of an iPhone or iPad, read through the Apple device libraries: the
// lockdown service for the battery domain and the device's identity, the diagnostics
// relay for capacities, temperature, storage and the marketing name. It also pairs and
// unpairs the computer with the device and restarts it.
#include <atomic>
#include <memory>
#include <string>

#include "qdrmapi/battery/AppleDeviceBackend.h"
#include "qdrmapi/battery/BatteryData.h"

namespace qdrm::api {

class BatteryDataApple : public BatteryData {
public:
    // A 24-character serial (a USB serial number) becomes the library's form: its first
    // 8 characters, "-", the other 16.
    BatteryDataApple(std::string serial, std::shared_ptr<AppleDeviceBackend> backend);

    USBDeviceType GetType() const override { return USBDeviceType::Apple; }
    // None until an update finds the device.
    BatteryDataSource GetBatteryDataSource() const override { return Values().m_dataSource; }
    bool IsPairingSupported() const override { return true; }
    // A second call while one runs fails with "Pairing already in progress".
    bool InitiatePairing(bool pair) override;
    bool RebootDevice(std::string& error) override;

    // Every lockdown client is made under this label.
    static constexpr const char* kLabel = "quendarium";

protected:
    // True when the battery level was read in this update.
    bool QueryImpl(BatteryValues& values) override;

private:
    using Device = AppleDeviceBackend::Device;
    using Lockdown = AppleDeviceBackend::Lockdown;

    void ReadBatteryDomain(BatteryValues& values, Lockdown& client, bool& levelRead) const;
    void ReadIdentity(BatteryValues& values, Lockdown& client) const;
    void FetchDeviceDiagnosticsData(BatteryValues& values, Device& device, Lockdown& client);
    // The diagnostics relay service, under either of its names.
    lockdownd_error_t StartDiagnostics(Lockdown& client, std::unique_ptr<AppleDeviceBackend::Service>& service) const;

    const std::shared_ptr<AppleDeviceBackend> m_backend;
    // Read "AppleARMPMUCharger" first; cleared for good once "AppleSmartBattery" answered.
    // Only the record's update job touches it.
    bool m_useArmPmuCharger = true;
    std::atomic<bool> m_pairingInProgress{false};
};

}  // namespace qdrm::api
