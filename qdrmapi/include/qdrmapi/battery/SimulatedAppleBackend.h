#pragma once
// Apple devices simulated from a property list, for trying the service and testing the
// Apple battery source without phones. The list is a dictionary from each device's
// UDID (as the library names it) to what that device answers; every member is optional:
//   "Handshake", "Lockdown": the lockdown error of a validated session and of a plain
//       one (integers, 0 when missing)
//   "Values": domain ("" for the device's own values) to the dictionary of that domain,
//       or to a lockdown error; a missing domain or key answers MISSING_VALUE
//   "Services": the services that start (all of them when missing)
//   "Relay": the diagnostics error of opening the relay
//   "IORegistry": registry entry name to the relay's answer for it, or to a diagnostics
//       error; a missing entry answers success without a result
//   "MobileGestalt": the relay's answer to every gestalt query, or a diagnostics error
//   "Pair", "Unpair", "Restart": the error of each request
// A device that was paired or unpaired then waits for its user's answer: its
// validated sessions answer PAIRING_DIALOG_RESPONSE_PENDING.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qdrmapi/battery/AppleDeviceBackend.h"

namespace qdrm::api {

class SimulatedAppleBackend : public AppleDeviceBackend {
public:
    // Takes the dictionary of devices (an empty one when null).
    explicit SimulatedAppleBackend(PlistPtr devices = {});
    // From a property-list text (XML or binary) or file; null with the reason when it
    // is not a dictionary of dictionaries or the file is larger than kMaxFileSize.
    static std::shared_ptr<SimulatedAppleBackend> FromText(std::string_view text, std::string& error);
    static std::shared_ptr<SimulatedAppleBackend> FromFile(const std::filesystem::path& path, std::string& error);
    static constexpr std::size_t kMaxFileSize = 1024 * 1024;

    // Changes the device's dictionary (made when missing) under the backend's lock.
    void Change(const std::string& udid, const std::function<void(plist_t device)>& change);
    // Sends a device event to the subscriber, on the calling thread.
    void Announce(idevice_event_type type, const std::string& udid);
    // "pair <udid>", "unpair <udid>", "restart <udid>", in the order asked.
    std::vector<std::string> Requests() const;

    idevice_error_t NewDevice(std::unique_ptr<Device>& device, const std::string& udid) override;
    lockdownd_error_t NewLockdown(std::unique_ptr<Lockdown>& client, Device& device, bool handshake,
                                  const char* label) override;
    lockdownd_error_t GetValue(Lockdown& client, const char* domain, const char* key, PlistPtr& value) override;
    lockdownd_error_t StartService(Lockdown& client, const char* identifier,
                                   std::unique_ptr<Service>& service) override;
    lockdownd_error_t Pair(Lockdown& client) override;
    lockdownd_error_t Unpair(Lockdown& client) override;
    diagnostics_relay_error_t NewRelay(std::unique_ptr<Relay>& relay, Device& device, Service& service) override;
    diagnostics_relay_error_t Goodbye(Relay& relay) override;
    diagnostics_relay_error_t QueryIORegistryEntry(Relay& relay, const char* entryName, const char* entryClass,
                                                   PlistPtr& result) override;
    diagnostics_relay_error_t QueryMobileGestalt(Relay& relay, plist_t keys, PlistPtr& result) override;
    diagnostics_relay_error_t Restart(Relay& relay, diagnostics_relay_action_t flags) override;
    idevice_error_t Subscribe(idevice_event_cb_t callback, void* userData) override;
    void Unsubscribe() override;

private:
    // The device's member `name` as an error code (0 when missing or no integer). Under m_mutex.
    int ErrorOf(const std::string& udid, const char* name) const;
    plist_t DeviceEntry(const std::string& udid) const;
    lockdownd_error_t PairRequest(Lockdown& client, const char* verb, const char* member);

    mutable std::mutex m_mutex;
    // Held while an event is delivered, so that Unsubscribe waits for it.
    std::mutex m_eventMutex;
    PlistPtr m_devices;
    std::vector<std::string> m_requests;
    idevice_event_cb_t m_callback = nullptr;
    void* m_userData = nullptr;
};

}  // namespace qdrm::api
