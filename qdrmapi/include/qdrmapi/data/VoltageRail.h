#pragma once
// One supply rail of a hub: present, lowest and highest reading in volts.
#include <cstdint>

#include "qdrmcommon/data/ErrorFlags.h"

namespace qdrm::api::data {

struct VoltageRail {
    float m_current = 0;
    float m_min = 0;
    float m_max = 0;
    std::int32_t m_flags = 0;  // qdrm::common::data::VoltageFlags bits

    friend bool operator==(const VoltageRail&, const VoltageRail&) = default;
};

}  // namespace qdrm::api::data
