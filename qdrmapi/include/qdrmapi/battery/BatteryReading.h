#pragma once
// The battery monitor's current record of one phone or tablet, as a hub snapshot
// reports it for the device on a port.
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
};

}  // namespace qdrm::api
