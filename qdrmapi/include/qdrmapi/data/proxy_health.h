#pragma once
// The proxy board's rail, temperature and up-time, from the reply to "proxy health".
#include <cstdint>

#include "qdrmapi/data/IDataInterface.h"
#include "qdrmapi/data/Temperature.h"
#include "qdrmapi/data/VoltageRail.h"

namespace qdrm::api::data {

class proxy_health : public IDataInterface {
public:
    // The board's start time is known.
    bool IsValid() const override;

    // Monotonic clock time, in nanoseconds, at which the board started; 0 = no reading.
    std::int64_t m_upSince = 0;
    VoltageRail m_3v3;
    Temperature m_temperature;
    float m_pulseWidthModulation = 0;  // percent
};

}  // namespace qdrm::api::data
