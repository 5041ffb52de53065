/*
 * Builds the service map from a platform network configuration, one service per interface name,
 * with the name serving as map key, service id and interface name for both families. The shared
 * resolver settings are copied into each service.
 */
#include "qdrmlib/network/NetworkTools.h"

namespace qdrm::lib {

namespace {
NetworkAdapterType AdapterTypeOf(platform::NetworkLinkKind kind) {
    switch (kind) {
        case platform::NetworkLinkKind::Ethernet: return NetworkAdapterType::Ethernet;
        case platform::NetworkLinkKind::WiFi: return NetworkAdapterType::WiFi;
        case platform::NetworkLinkKind::VPN: return NetworkAdapterType::VPN;
        case platform::NetworkLinkKind::PPP: return NetworkAdapterType::PPP;
        case platform::NetworkLinkKind::Loopback: return NetworkAdapterType::Loopback;
        // Leaves the switch like a value outside the enum would, so both end as Other.
        case platform::NetworkLinkKind::Other: break;
    }
    return NetworkAdapterType::Other;
}
}  // namespace

NetworkServiceMap MakeNetworkServices(const platform::NetworkConfiguration& configuration) {
    NetworkServiceMap services;
    for (const platform::NetworkInterfaceInfo& info : configuration.m_interfaces) {
        std::shared_ptr<NetworkService>& service = services[info.m_name];
        // A new name starts as a null pointer. A name listed twice shares one service: the later
        // kind wins and the addresses add up.
        if (!service) service = std::make_shared<NetworkService>();
        service->m_serviceId = info.m_name;
        service->m_adapterType = AdapterTypeOf(info.m_kind);

        NetworkService::State& state = service->m_state;
        state.m_ipv4InterfaceName = info.m_name;
        state.m_ipv6InterfaceName = info.m_name;
        state.AddIPv4Addresses(info.m_ipv4Addresses);
        state.AddIPv6Addresses(info.m_ipv6Addresses);

        // One resolver serves every interface.
        const platform::ResolverConfiguration& resolver = configuration.m_resolver;
        state.m_dnsDomain = resolver.m_domain;
        state.AddDNSServers(resolver.m_nameServers);
        // Must follow the assignment of the domain, which would otherwise overwrite the search
        // domain chosen here.
        state.ApplySearchDomains(resolver.m_searchDomains);
    }
    return services;
}

}  // namespace qdrm::lib
