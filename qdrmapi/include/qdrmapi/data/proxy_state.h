#pragma once
// The gates of a proxy board, one per port, from the reply to "proxy state".
#include <cstddef>
#include <map>

#include "qdrmapi/data/GateData.h"
#include "qdrmapi/data/IDataInterface.h"

namespace qdrm::api::data {

class proxy_state : public IDataInterface {
public:
    // The hub's port count is known.
    bool IsValid() const override;

    // A copy of the port's gate, or a gate in its default state (port -1, 'U').
    GateData GetGate(std::size_t port) const;

    std::map<std::size_t, GateData> m_gates;
    std::size_t m_expectedGates = 0;
};

}  // namespace qdrm::api::data
