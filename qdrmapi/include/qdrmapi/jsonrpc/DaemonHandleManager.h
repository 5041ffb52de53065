#pragma once
// The connection handles that JSON-RPC clients open on hubs. Each entry keeps a counted
// handle on its hub; an entry left unused for the idle limit (30 s) is closed, except
// while its hub is flashing firmware. Handles belong to the service, not to the client
// connection that opened them. One timer, due at the earliest expiry, serves them all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmlib/Singleton.h"

namespace qdrm::lib {
class CallbackHandleImplBase;
class TimerHandleBase;
}

namespace qdrm::api {

class Device;
class LocalDevice;
class FirmwareUpdateResult;

class DaemonHandleManager : public lib::Singleton<DaemonHandleManager> {
public:
    struct OpenedDeviceInfo {
        using Clock = std::chrono::steady_clock;
        OpenedDeviceInfo(int handle, DeviceHandle device, Clock::time_point lastUsed)
            : m_handle(handle), m_device(std::move(device)), m_lastUsed(lastUsed.time_since_epoch().count()) {}
        Clock::time_point LastUsed() const { return Clock::time_point(Clock::duration(m_lastUsed.load())); }
        void Used(Clock::time_point when) { m_lastUsed.store(when.time_since_epoch().count()); }

        int m_handle = -1;
        DeviceHandle m_device;
        // Set by lookups, which share m_mutex.
        std::atomic<Clock::rep> m_lastUsed;
    };
    // A copy of an entry for the status console, with a handle of its own on the hub.
    struct GetOpenedDeviceInfoEntry {
        int m_handle = -1;
        DeviceHandle m_device;
        std::chrono::steady_clock::time_point m_lastUsed;
    };

    static constexpr std::chrono::seconds kIdleLimit{30};

    // `idleLimit` is shortened by tests only.
    explicit DaemonHandleManager(std::chrono::nanoseconds idleLimit = kIdleLimit);
    ~DaemonHandleManager() override;

    void DeviceOpened(int handle, const DeviceHandle& device);
    void HandleClosed(int handle);
    // The hub of the handle (counting as use), or an empty handle.
    DeviceHandle GetOpenedDeviceInfo(int handle);
    // Whether the handle names a hub that passes `test`, looked at under the lock: neither
    // a handle is taken on the hub (each takes the lock of every handle's count) nor a use
    // counted. `test` must not reach back into the manager.
    bool OpenedDeviceIs(int handle, const std::function<bool(const Device&)>& test) const;
    void GetOpenedDeviceInfo(std::vector<GetOpenedDeviceInfoEntry>& out) const;
    unsigned GetSerialNumberUsageCount(const std::string& serialNumber) const;

    void StartCheckTimer();
    void StopCheckTimer();
    // Nanoseconds until the earliest expiry (zero or less when overdue); 0 with nothing to watch.
    std::int64_t GetEarliestHandleTimeout();
    void CheckExpiredHandles();
    // Progress of a firmware update: the handles of a flashing hub are kept fresh, and the
    // check starts again when flashing has ended. The service core's firmware-update
    // callbacks call it from the first opened handle on.
    void OnFirmwareUpdateProgress(const LocalDevice* hub, const FirmwareUpdateResult* result);
    // Releases every handle (the hubs go with discovery, after this).
    void CloseAll();

private:
    static std::string SerialNumberOf(const DeviceHandle& device);
    // Joins the service core's firmware-update callbacks once (when there is a core).
    void SubscribeToFirmwareUpdates();

    const std::chrono::nanoseconds m_idleLimit;
    std::map<int, OpenedDeviceInfo> m_openedDevices;
    std::map<std::string, int> m_serialNumberUsage;
    // Lookups share it; opening, closing and the timer take it alone.
    mutable std::shared_mutex m_mutex;
    std::shared_ptr<lib::TimerHandleBase> m_checkTimer;
    // Not under m_mutex: the callbacks take m_mutex while their own lock is held.
    std::mutex m_subscriptionMutex;
    std::shared_ptr<lib::CallbackHandleImplBase> m_firmwareProgressHandle;
};

}  // namespace qdrm::api
