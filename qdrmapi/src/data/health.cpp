#include "qdrmapi/data/health.h"

#include <tuple>

namespace qdrm::api::data {

bool health::IsValid() const { return m_valid && m_upSince != 0; }

bool operator==(const health& a, const health& b) {
    auto fields = [](const health& r) {
        return std::tie(r.m_upSince, r.m_5vOne, r.m_5vTwo, r.m_12v, r.m_temperature, r.m_pulseWidthModulation,
                        r.m_rebooted);
    };
    return fields(a) == fields(b);
}

}  // namespace qdrm::api::data
