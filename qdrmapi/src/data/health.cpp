/*
 * Checks, compares and merges health records. Merging keeps the extremes of both sides, so that a
 * combined record still shows the worst reading and any flag that either side had.
 */
#include "qdrmapi/data/health.h"

#include <algorithm>
#include <tuple>

namespace qdrm::api::data {

bool health::IsValid() const { return m_valid && m_upSince != 0; }

bool operator==(const health& a, const health& b) {
    auto fields = [](const health& r) {
        return std::tie(r.m_upSince, r.m_5vOne, r.m_5vTwo, r.m_12v, r.m_temperature, r.m_pulseWidthModulation,
                        r.m_rebooted, r.m_given);
    };
    return fields(a) == fields(b);
}

namespace {
template <typename Reading>
void Join(Reading& into, const Reading& other) {
    // Current 50, min 48, max 55 joined with 47, 45, 52 gives 50, 45, 55.
    into.m_current = std::max(into.m_current, other.m_current);
    into.m_min = std::min(into.m_min, other.m_min);
    into.m_max = std::max(into.m_max, other.m_max);
    into.m_flags |= other.m_flags;
}
}  // namespace

// m_valid is not merged: the left side keeps its own.
health& health::operator|=(const health& other) {
    m_upSince = std::max(m_upSince, other.m_upSince);
    Join(m_5vOne, other.m_5vOne);
    Join(m_5vTwo, other.m_5vTwo);
    Join(m_12v, other.m_12v);
    Join(m_temperature, other.m_temperature);
    m_pulseWidthModulation = std::max(m_pulseWidthModulation, other.m_pulseWidthModulation);
    m_rebooted = m_rebooted || other.m_rebooted;
    m_given |= other.m_given;
    return *this;
}

}  // namespace qdrm::api::data
