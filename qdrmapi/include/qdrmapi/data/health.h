#pragma once
// The hub's rails, temperature, fan and up-time, from the reply to "health".
#include <cstdint>

#include "qdrmapi/data/IDataInterface.h"
#include "qdrmapi/data/Temperature.h"
#include "qdrmapi/data/VoltageRail.h"

namespace qdrm::api::data {

// The readings of a "health" reply, one bit each: a rail's or the temperature's present
// reading, lowest, highest and flags, then the fan drive, the reboot flag and the up-time.
namespace health_field {
inline constexpr std::uint32_t Now = 1u << 0, Min = 1u << 1, Max = 1u << 2, Flags = 1u << 3;
// A rail's or the temperature's bits: one of the four above shifted by its place.
inline constexpr unsigned kFiveVolt = 0, kFiveVoltTwo = 4, kInput = 8, kTemperature = 12;
inline constexpr std::uint32_t kPulseWidthModulation = 1u << 16, kRebootedFlag = 1u << 17, kUpTime = 1u << 18;
constexpr std::uint32_t Of(unsigned place, std::uint32_t part) { return part << place; }
}  // namespace health_field

class health : public IDataInterface {
public:
    // The hub's start time is known.
    bool IsValid() const override;
    friend bool operator==(const health& a, const health& b);
    // Joins another hub's reading into this one (the hubs of one composite hub): the
    // later start, each rail's highest present reading, widest range and every flag,
    // the faster fan, a reboot of either, and the readings either gave.
    health& operator|=(const health& other);

    // Monotonic clock time, in nanoseconds, at which the hub started; 0 = no reading.
    std::int64_t m_upSince = 0;
    VoltageRail m_5vOne;
    VoltageRail m_5vTwo;
    VoltageRail m_12v;  // the 12 V rail, or the input rail of hubs that report "Input"
    Temperature m_temperature;
    float m_pulseWidthModulation = 0;  // percent
    bool m_rebooted = false;
    // The readings the hub gave in this session of it (health_field bits); a reading it
    // did not give is no reading, whatever its field holds.
    std::uint32_t m_given = 0;
    bool Gave(std::uint32_t fields) const { return (m_given & fields) == fields; }
};

}  // namespace qdrm::api::data
