#pragma once
// The battery monitor's current record of one phone or tablet: what a hub snapshot
// reports for the device on a port, and what the USB tree reads to identify it.
#include <cstdint>
#include <string>

namespace qdrm::api {

struct BatteryReading {
    std::int32_t m_type = 0;        // 1 Android, 2 Apple
    std::int32_t m_dataSource = 0;  // 1 adb; an Apple record names its own source
    std::int32_t m_chargeLevel = 0;
    std::int32_t m_chargingStatus = 0;
    std::int32_t m_healthGrade = 0;
    float m_temperature = 0;
    std::int32_t m_presentCapacity = 0;
    std::int32_t m_designCapacity = 0;
    std::int32_t m_trustLevel = 0;
    std::string m_internalSerialNumber;
    std::string m_identity;

    std::int32_t m_queryStatus = 0;  // QueryStatusSucceeded after a query that succeeded
    bool m_queryInProgress = false;
    std::uint64_t m_ecid = 0;  // the chip id of an Apple device; 0 while unknown
    std::string m_deviceName;
    // Changes whenever the record's cached fields change (the cloud inventory compares it).
    std::uint64_t m_cloudStorageHash = 0;

    static constexpr std::int32_t QueryStatusSucceeded = 3;
};

}  // namespace qdrm::api
