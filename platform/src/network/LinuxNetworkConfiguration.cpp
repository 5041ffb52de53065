/*
 * Fills one configuration from the interfaces, the resolver file and the host name, failing only
 * when the interfaces cannot be listed.
 */
#include "qdrmplatform/network/LinuxNetworkConfiguration.h"

#include <unistd.h>

namespace qdrm::platform {

bool LinuxNetworkConfigurationSource::Read(NetworkConfiguration& out, boost::system::error_code& ec) const {
    out = {};
    if (!GetInterfaceAddresses(out.m_interfaces, ec)) return false;
    for (NetworkInterfaceInfo& info : out.m_interfaces) info.m_kind = GetNetworkLinkKind(m_netClassFolder, info.m_name);

    boost::system::error_code ignored;
    ReadResolverConfiguration(m_resolverPath, out.m_resolver, ignored);

    char host[256] = {};
    // The buffer starts zeroed and its last byte is kept back, so even a 255-character name ends
    // in a zero.
    if (::gethostname(host, sizeof host - 1) == 0) out.m_hostName = host;
    ec.clear();
    return true;
}

}  // namespace qdrm::platform
