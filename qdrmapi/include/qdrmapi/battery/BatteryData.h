#pragma once
// The battery and identity record of one attached phone or tablet, as the battery
// monitor keeps it by the device's USB serial number. Readers get their own copy, so
// that no text is read while an update rewrites it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qdrm::api {

enum class BatteryDataSource : std::int32_t {
    None = 0,
    Adb = 1,
    IMobileDevice = 2,
};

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

class BatteryData {
public:
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~BatteryData() = default;

    // False for kinds of device that cannot be paired with this computer.
    virtual bool IsPairingSupported() const = 0;

    WallTime m_startingTime = std::chrono::system_clock::now();
    std::int32_t m_startingLevel = 0;  // percent
    BatteryDataSource m_dataSource = BatteryDataSource::None;
    WallTime m_currentTime{};  // last update or failed update; the epoch while never tried
    std::int32_t m_currentLevel = 0;
    ChargingStatus m_chargingStatus = ChargingStatus::None;
    BatteryHealth m_health = BatteryHealth::None;
    std::int32_t m_healthPercent = 0;
    float m_temperature = -999.0f;  // degrees Celsius; -999 while unknown
    std::int32_t m_capacity = -1;     // mAh; -1 while unknown
    std::int32_t m_capacityNew = -1;  // mAh, as designed
    std::int32_t m_cycleCount = -1;
    std::string m_serial;
    std::string m_lastError;
    TrustLevel m_trustLevel = TrustLevel::None;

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
};

}  // namespace qdrm::api
