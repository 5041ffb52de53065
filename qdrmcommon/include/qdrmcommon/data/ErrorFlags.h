#pragma once
// Limit flags a hub reports for its supply rails and its temperature, and that
// clients may set on it.
#include <cstdint>

namespace qdrm::common::data {

enum VoltageFlags : std::int32_t {
    UnderVoltage = 1,
    OverVoltage = 2,
};

enum TemperatureFlags : std::int32_t {
    UnderTemperature = 1,
    OverTemperature = 2,
};

}  // namespace qdrm::common::data
