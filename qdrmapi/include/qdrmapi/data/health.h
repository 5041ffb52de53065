#pragma once
// The hub's rails, temperature, fan and up-time, from the reply to "health".
#include <cstdint>

#include "qdrmapi/data/IDataInterface.h"
#include "qdrmapi/data/Temperature.h"
#include "qdrmapi/data/VoltageRail.h"

namespace qdrm::api::data {

class health : public IDataInterface {
public:
    // The hub's start time is known.
    bool IsValid() const override;
    friend bool operator==(const health& a, const health& b);
    // Joins another hub's reading into this one (the hubs of one composite hub): the
    // later start, each rail's highest present reading, widest range and every flag,
    // the faster fan, and a reboot of either.
    health& operator|=(const health& other);

    // Monotonic clock time, in nanoseconds, at which the hub started; 0 = no reading.
    std::int64_t m_upSince = 0;
    VoltageRail m_5vOne;
    VoltageRail m_5vTwo;
    VoltageRail m_12v;  // the 12 V rail, or the input rail of hubs that report "Input"
    Temperature m_temperature;
    float m_pulseWidthModulation = 0;  // percent
    bool m_rebooted = false;
};

}  // namespace qdrm::api::data
