/*
 * Each Read copies out whatever the public field holds then, and never returns false.
 */
#pragma once
// Network facts that tests set directly.
#include "qdrmplatform/network/NetworkConfiguration.h"

namespace qdrm::platform {

class InMemoryNetworkConfigurationSource : public INetworkConfigurationSource {
public:
    bool Read(NetworkConfiguration& out, boost::system::error_code& ec) const override {
        ec.clear();
        out = m_configuration;
        return true;
    }

    // No lock guards this, so assign it only while no other thread is in Read.
    NetworkConfiguration m_configuration;
};

}  // namespace qdrm::platform
