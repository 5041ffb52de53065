/*
 * Keeps a range ordered: moving one end past the other drags that one along, so SetMin(7) on 2..5
 * gives 7..7.
 */
#include "qdrmapi/data/limits.h"

#include <algorithm>

namespace qdrm::api::data {

bool limits::IsValid() const { return m_valid; }

void limits::Range::SetMin(float value) {
    m_min = value;
    m_max = std::max(m_max, value);
}

void limits::Range::SetMax(float value) {
    m_max = value;
    m_min = std::min(m_min, value);
}

}  // namespace qdrm::api::data
