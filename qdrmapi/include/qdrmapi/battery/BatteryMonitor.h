#pragma once
// Keeps a battery record for every Android and Apple device attached to the computer
// and refreshes the records in the background: after a device arrives, and then every
// update period counted from the oldest refresh. It learns of devices from the USB
// tree and, for Apple devices, from the Apple device library's events. Each pass runs
// one job per device, a bounded number at once. Records of devices that left are kept
// for a while, so a device plugged back keeps its values.
//
// Settings: "battery-update-enabled" (default true), "battery-update-frequency-seconds"
// (60), "battery-update-concurrency" (half the hardware threads) and
// "battery-adb-server" (the adb server's "host:port", 127.0.0.1:5037).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qdrmapi/battery/AppleDeviceBackend.h"
#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmlib/CallbackActive.h"
#include "qdrmlib/Callbacks.h"
#include "qdrmlib/Singleton.h"

namespace qdrm::lib {
class TimerHandleBase;
}

namespace qdrm::api {

class USBNode;

// Half the hardware threads, at least 1.
extern const int UPDATE_CONCURRENCY_DEFAULT;

// The monitor's delays; tests shorten them.
struct BatteryMonitorTiming {
    // A pass after a new device, a settings change, or an overdue schedule.
    std::chrono::milliseconds m_newDevice{1000};
    // A pass after a device came back while its record was kept.
    std::chrono::milliseconds m_returned{5000};
    // A pass asked for before the USB tree was scanned, once a node arrives.
    std::chrono::milliseconds m_postponed{2000};
    // A record of a device that left is dropped by the first pass after this.
    std::chrono::milliseconds m_removedKeep{5000};
    // An Apple device event brings a record back only within this.
    std::chrono::milliseconds m_appleReturn{60000};
    // Shutdown waits this long for a running pass, then this long for callbacks.
    std::chrono::milliseconds m_passWait{20000};
    std::chrono::milliseconds m_callbackWait{5000};
};

class BatteryMonitor : public lib::Singleton<BatteryMonitor>, public IBatteryRecords {
public:
    using Records = std::map<std::string, std::shared_ptr<BatteryData>, std::less<>>;

    // Subscribes to the USB tree (when there is one) and to `apple`'s device events,
    // reads its settings and registers as the current battery records.
    explicit BatteryMonitor(std::shared_ptr<AppleDeviceBackend> apple = AppleDeviceBackend::Create(),
                            BatteryMonitorTiming timing = {});
    ~BatteryMonitor() override;

    // Ends the subscriptions, waits for a running pass and drops every record.
    void Shutdown();

    // The record of the device, by USB serial number.
    std::shared_ptr<BatteryData> GetBatteryData(std::string_view usbSerialNumber, bool includeRemoved) const override;

    // The options: applied and saved at once.
    bool GetOptionEnabled() const { return m_enabled.load(); }
    std::int64_t GetOptionFrequency() const { return m_updateFrequency.load(); }  // seconds
    int GetOptionConcurrency() const { return m_concurrency.load(); }
    void SetOptionEnabled(bool enabled);
    void SetOptionFrequency(std::int64_t seconds);
    // Below 1 counts as 1.
    void SetOptionConcurrency(int concurrency);
    // Reads the settings again after someone else changed them.
    void ReloadSettings();

    // Asks for a pass after `delay`; triggers within the delay collapse into one pass.
    void TriggerUpdate(std::chrono::milliseconds delay);
    // One pass over every record (the update timer's job).
    void RunUpdate();
    // The earliest of the records' last attempts (GetLastAttemptTime); the epoch when none was tried yet.
    BatteryData::SteadyTime GetOldestRequest() const;
    void StopUpdateTimer();
    // Whether the adb server answers "host:devices"; asked without holding the lock.
    void CheckADB();
    void CheckLibUsbMuxD();

    // For the status console: a copy of the records, and the time until the next pass.
    Records GetConsoleBatteryInfo() const;
    std::chrono::nanoseconds GetConsoleBatteryWhenToUpdate() const;
    int UpdatesRunning() const { return m_updatesRunning.load(); }

    // What moves the records (the USB tree's and the Apple library's notifications).
    void OnUSBTreeNodeAddedOrRemoved(const std::shared_ptr<USBNode>& node, bool added);
    void DeviceEventCallback(int event, const std::string& udid);
    void OnAppleDeviceConnected(const std::string& udid);
    void OnAppleDeviceDisconnected(const std::string& udid);

    // True once the monitor or the service began shutting down: device reads give up.
    static bool IsStopping();

    // Told the USB serial number of a device whose published battery data changed in an
    // update (for the cloud inventory), on the update's thread.
    using ChangeCallbacks = lib::Callbacks<std::function<void(const std::string&)>>;
    const std::shared_ptr<ChangeCallbacks> m_publishedDataChanged = std::make_shared<ChangeCallbacks>();

private:
    // What the timer job reaches the monitor through; the destructor clears it, waiting
    // for a pass that runs.
    struct Life {
        std::mutex mutex;
        BatteryMonitor* owner = nullptr;
    };

    // With `keepEarlier` a pending pass that is due sooner stays as it is.
    void TriggerUpdate(std::chrono::milliseconds delay, bool keepEarlier);
    void LoadSettings();
    void MoveToRemoved(std::unique_lock<std::mutex>& lock, Records::iterator found);
    static void UpdateDevice(BatteryData& record, const std::string& key, const ChangeCallbacks& changed);
    void ScheduleNextPass();
    std::shared_ptr<BatteryData> MakeRecord(const std::string& serial, USBDeviceType type) const;

    const BatteryMonitorTiming m_timing;
    const std::shared_ptr<AppleDeviceBackend> m_apple;
    std::shared_ptr<lib::CallbackHandleImplBase> m_nodeAddedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_nodeRemovedHandle;
    Records m_batteryData;
    Records m_removedBatteryData;
    mutable std::mutex m_mutex;  // guards both maps and the records' removed times
    std::shared_ptr<lib::TimerHandleBase> m_updateTimer;
    mutable std::mutex m_timerMutex;  // guards m_updateTimer
    std::atomic<std::int64_t> m_updateFrequency{60};
    std::atomic<int> m_updatesRunning{0};
    lib::CallbackActive m_callbackActive{"BatteryMonitor"};
    std::atomic<int> m_concurrency{UPDATE_CONCURRENCY_DEFAULT};
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_adbAvailable{false};
    std::atomic<bool> m_usbmuxdAvailable{false};
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<bool> m_updatePending{false};
    std::shared_ptr<Life> m_life;

    static inline std::atomic<bool> m_stopping{false};
};

}  // namespace qdrm::api
