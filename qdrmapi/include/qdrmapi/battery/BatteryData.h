#pragma once
// The battery and identity record of one attached phone or tablet, as the battery
// monitor keeps it by the device's USB serial number. Its values are published whole
// under the record's own lock at the end of each update: readers take a copy with
// Values(), so no text is ever read while an update rewrites it.
#include <atomic>

#include "qdrmlib/WaitSignal.h"
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "qdrmapi/usb/USBDeviceType.h"

namespace qdrm::api {

enum class BatteryDataSource : std::int32_t {
    None = 0,
    Adb = 1,
    IMobileDevice = 2,
};

// Values 1 to 5 are Android's battery-manager status codes.
enum class ChargingStatus : std::int32_t {
    None = 0,
    Unknown = 1,
    Charging = 2,
    Discharging = 3,
    NotCharging = 4,
    Full = 5,
};

enum class BatteryHealth : std::int32_t {
    None = 0,
    Best = 1,
    Good = 2,
    Ok = 3,
    Bad = 4,
    Worst = 5,
};

enum class TrustLevel : std::int32_t {
    None = 1,
    NotPaired = 2,
    Paired = 3,
    Pending = 4,
    Failed = 5,
    Prohibited = 6,
    Denied = 7,
    Error = 8,
};

// Each gives "none" for a value outside its list.
std::string_view GetBatteryDataSourceString(BatteryDataSource source);
std::string_view GetBatteryChargingStatusString(ChargingStatus status);
std::string_view GetBatteryHealthString(BatteryHealth health);
std::string_view GetTrustLevelString(TrustLevel level);

// What the sources read from a device. The markers -999 (temperature), -1 (capacities,
// cycle count) and 0 (the rest) mean "not known"; the writers test them.
struct BatteryValues {
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;

    WallTime m_startingTime = std::chrono::system_clock::now();  // first level reading
    std::int32_t m_startingLevel = 0;                            // percent
    bool m_haveStartingLevel = false;                            // the two above were read
    BatteryDataSource m_dataSource = BatteryDataSource::None;
    SteadyTime m_lastQueryTime{};  // end of the last update, successful or not
    WallTime m_currentTime{};      // last update or failed update; the epoch while never tried
    std::int32_t m_currentLevel = 0;
    ChargingStatus m_chargingStatus = ChargingStatus::None;
    BatteryHealth m_health = BatteryHealth::None;
    std::int32_t m_healthPercent = 0;
    float m_temperature = -999.0f;    // degrees Celsius
    std::int32_t m_capacity = -1;     // mAh, full charge now
    std::int32_t m_capacityNew = -1;  // mAh, as designed
    std::int32_t m_cycleCount = -1;
    std::string m_lastError;  // several failures joined by ", "
    TrustLevel m_trustLevel = TrustLevel::None;

    // What the Android source reads once (or until found).
    bool m_haveSerialNumber = false;
    bool m_haveSoftwareVersion = false;
    bool m_imeiQueried = false;
    bool m_macAddressQueried = false;

    std::string m_phoneSerialNumber;
    std::string m_phoneIdentity;  // the name its user gave it
    std::string m_phoneModel;
    std::string m_phoneSoftwareVersion;
    std::string m_phoneColour;
    std::string m_imei;
    std::string m_macAddress;
    std::string m_phoneProductType;
    std::string m_phoneOSType;
    std::uint64_t m_phoneECID = 0;

    // Bytes from Apple devices, kibibytes from Android ones.
    std::uint64_t m_amountDataAvailable = 0;
    std::uint64_t m_amountDataReserved = 0;
    std::uint64_t m_amountRestoreAvailable = 0;
    std::uint64_t m_totalDataAvailable = 0;
    std::uint64_t m_totalDataCapacity = 0;
    std::uint64_t m_totalDiskCapacity = 0;
    std::uint64_t m_totalSystemAvailable = 0;
    std::uint64_t m_totalSystemCapacity = 0;
    std::uint64_t m_totalMemory = 0;
    std::uint64_t m_freeMemory = 0;

    // Appends a failure text, after ", " when there is one already.
    void AppendError(std::string_view text);
};

class BatteryData {
public:
    using WallTime = BatteryValues::WallTime;
    using SteadyTime = BatteryValues::SteadyTime;

    BatteryData(std::string serial, BatteryDataSource source);
    virtual ~BatteryData();
    BatteryData(const BatteryData&) = delete;
    BatteryData& operator=(const BatteryData&) = delete;

    virtual USBDeviceType GetType() const = 0;
    virtual BatteryDataSource GetBatteryDataSource() const = 0;
    virtual bool IsPairingSupported() const = 0;
    // Pairs (`pair`) or unpairs the device; true on success.
    virtual bool InitiatePairing(bool pair) = 0;
    // Restarts the device; false with the reason in `error`.
    virtual bool RebootDevice(std::string& error) = 0;

    // Reads the device and publishes what was read; true when the battery level was
    // read. False at once, changing nothing, while the service shuts down. Only the
    // monitor's update job of this record calls it.
    bool Query();
    // A copy of the published values.
    BatteryValues Values() const;
    // True while an update of this record runs.
    bool IsQueryRunning() const { return m_queryRunning.load(); }
    // Notified when an update of this record ends.
    const lib::WaitSignal& QueryEnded() const noexcept { return m_queryEnded; }
    // Two published values, without copying the rest.
    WallTime GetCurrentTime() const;
    SteadyTime GetLastQueryTime() const;
    // What the monitor's schedule counts from: the end of the last update, or the start
    // of a later one that never ended (its job crashed and was abandoned); the epoch
    // while never tried.
    SteadyTime GetLastAttemptTime() const;
    // Records why the device was not read this time (the monitor's reasons); it counts
    // as an attempt for the schedule.
    void SetUnavailable(std::string_view reason);

    // Changes when a value the cloud inventory publishes changes; stable across runs.
    std::uint64_t GetCloudStorageHash() const;
    static std::uint64_t GetCloudStorageHash(const BatteryValues& values);

    // How the source reaches the device.
    const std::string m_serial;
    // When the device was seen to leave; the epoch while present. Guarded by the monitor's lock.
    SteadyTime m_removedTime{};

protected:
    // Reads the device into `values` (a copy of the published ones); true when the
    // battery level was read.
    virtual bool QueryImpl(BatteryValues& values) = 0;
    // Publishes new values at once (pairing and reboot results, tests).
    void Publish(BatteryValues values);
    // Changes the published values in place, under the lock.
    template <typename Change>
    void ChangeValues(Change&& change) {
        std::lock_guard lock(m_mutex);
        change(m_values);
    }

private:
    mutable std::mutex m_mutex;
    BatteryValues m_values;
    SteadyTime m_lastStart{};  // of the latest update
    std::atomic<bool> m_queryRunning{false};
    lib::WaitSignal m_queryEnded;
};

}  // namespace qdrm::api
