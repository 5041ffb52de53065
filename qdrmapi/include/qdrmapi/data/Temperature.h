#pragma once
// A hub's temperature: present, lowest and highest reading in degrees Celsius.
#include <cstdint>

#include "qdrmcommon/data/ErrorFlags.h"

namespace qdrm::api::data {

struct Temperature {
    float m_current = 0;
    float m_min = 0;
    float m_max = 0;
    std::int32_t m_flags = 0;  // qdrm::common::data::TemperatureFlags bits

    friend bool operator==(const Temperature&, const Temperature&) = default;
};

}  // namespace qdrm::api::data
