#pragma once
// The connection handles that JSON-RPC clients open on hubs. Each entry keeps a counted
// handle on its hub; an entry left unused for the idle limit (30 s) is closed, except
// while its hub is flashing firmware. A request uses a handle from the moment it names
// it until its answer is sent (Use), however long it waits for its turn: the idle time
// starts when the last use ends. Handles belong to the service, not to the client
// connection that opened them. One timer, due at the earliest expiry, serves them all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
        // Not changed once made: a use reads it while the entry is being closed.
        const DeviceHandle m_device;
        // Set by lookups, under m_mutex, and by the end of a use.
        std::atomic<Clock::rep> m_lastUsed;
        // The uses under way; while there is one the entry is never closed as idle.
        std::atomic<std::int32_t> m_uses{0};
        // Closed (by its client, as idle, or at the stop): a use made before finds no hub.
        std::atomic<bool> m_closed{false};
    };
    // One request's use of a handle (UseHandle), until it is destroyed. Moves only.
    class Use {
    public:
        Use() noexcept = default;
        Use(Use&& other) noexcept = default;
        Use& operator=(Use&& other) noexcept;
        ~Use();

        // The handle named an open entry when the use was taken.
        explicit operator bool() const noexcept { return m_entry != nullptr; }
        // The handle's hub while it is open; an empty handle once it was closed.
        const DeviceHandle& Hub() const noexcept;
        int Handle() const noexcept { return m_entry ? m_entry->m_handle : -1; }

    private:
        friend class DaemonHandleManager;
        explicit Use(std::shared_ptr<OpenedDeviceInfo> entry) noexcept;
        void End() noexcept;

        std::shared_ptr<OpenedDeviceInfo> m_entry;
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
    // The use of the handle from now until the returned object goes; an empty one when it
    // names no open handle. One look, under the lock, taking no handle on the hub.
    Use UseHandle(int handle);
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
    // Uses keep their entry past its closing: a use reads its hub without the lock.
    std::map<int, std::shared_ptr<OpenedDeviceInfo>> m_openedDevices;
    std::map<std::string, int> m_serialNumberUsage;
    // Held only for a look in the maps or a change of them. Not a readers' lock: this
    // system's lets a stream of lookups (every request on a handle) hold an open or a
    // close off for as long as they come.
    mutable std::mutex m_mutex;
    std::shared_ptr<lib::TimerHandleBase> m_checkTimer;
    // Not under m_mutex: the callbacks take m_mutex while their own lock is held.
    std::mutex m_subscriptionMutex;
    std::shared_ptr<lib::CallbackHandleImplBase> m_firmwareProgressHandle;
};

}  // namespace qdrm::api
