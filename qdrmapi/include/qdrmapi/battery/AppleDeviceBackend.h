#pragma once
// The calls the Apple battery source and the battery monitor make into the Apple
// device libraries (libimobiledevice, libplist), behind one interface: the library
// itself, or a set of simulated devices. Every handle releases what it holds when it
// is destroyed, so nothing leaks on an early return.
#include <libimobiledevice/diagnostics_relay.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <memory>
#include <string>

namespace qdrm::api {

// An owned property-list node.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

class AppleDeviceBackend {
public:
    class Device {
    public:
        virtual ~Device() = default;
    };
    class Lockdown {
    public:
        virtual ~Lockdown() = default;
    };
    class Service {
    public:
        virtual ~Service() = default;
    };
    class Relay {
    public:
        virtual ~Relay() = default;
    };

    virtual ~AppleDeviceBackend() = default;

    virtual idevice_error_t NewDevice(std::unique_ptr<Device>& device, const std::string& udid) = 0;
    // With `handshake` the session is validated (and the pairing asked for when needed).
    virtual lockdownd_error_t NewLockdown(std::unique_ptr<Lockdown>& client, Device& device, bool handshake,
                                          const char* label) = 0;
    // `domain` and `key` may be null.
    virtual lockdownd_error_t GetValue(Lockdown& client, const char* domain, const char* key, PlistPtr& value) = 0;
    virtual lockdownd_error_t StartService(Lockdown& client, const char* identifier,
                                           std::unique_ptr<Service>& service) = 0;
    virtual lockdownd_error_t Pair(Lockdown& client) = 0;
    virtual lockdownd_error_t Unpair(Lockdown& client) = 0;

    virtual diagnostics_relay_error_t NewRelay(std::unique_ptr<Relay>& relay, Device& device, Service& service) = 0;
    virtual diagnostics_relay_error_t Goodbye(Relay& relay) = 0;
    // `entryClass` may be null. A success may come without a result.
    virtual diagnostics_relay_error_t QueryIORegistryEntry(Relay& relay, const char* entryName, const char* entryClass,
                                                           PlistPtr& result) = 0;
    virtual diagnostics_relay_error_t QueryMobileGestalt(Relay& relay, plist_t keys, PlistPtr& result) = 0;
    virtual diagnostics_relay_error_t Restart(Relay& relay, diagnostics_relay_action_t flags) = 0;

    // Device events, delivered on a thread of the backend's; one subscription at a time.
    virtual idevice_error_t Subscribe(idevice_event_cb_t callback, void* userData) = 0;
    // Ends the subscription: no event arrives after it returns.
    virtual void Unsubscribe() = 0;

    // The service's backend: simulated devices when the environment variable
    // QUENDARIUM_APPLE_FIXTURE names a property-list file of them (for trying the
    // service without phones), else libimobiledevice.
    static std::shared_ptr<AppleDeviceBackend> Create();
    static std::shared_ptr<AppleDeviceBackend> CreateLibIMobileDevice();
};

}  // namespace qdrm::api
