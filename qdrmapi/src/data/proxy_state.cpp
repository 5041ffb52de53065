/*
 * Checks the proxy's state record and looks up gates by port; an unknown port gives a default
 * GateData, not an error.
 */
#include "qdrmapi/data/proxy_state.h"

namespace qdrm::api::data {

bool proxy_state::IsValid() const { return m_valid && m_expectedGates != 0; }

GateData proxy_state::GetGate(std::size_t port) const {
    const auto found = m_gates.find(port);
    return found != m_gates.end() ? found->second : GateData{};
}

}  // namespace qdrm::api::data
