/*
 * A proxy health record counts as valid only with a non-zero m_upSince.
 */
#include "qdrmapi/data/proxy_health.h"

namespace qdrm::api::data {

bool proxy_health::IsValid() const { return m_valid && m_upSince != 0; }

}  // namespace qdrm::api::data
