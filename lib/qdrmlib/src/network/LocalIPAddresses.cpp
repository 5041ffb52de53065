/*
 * Turns network services into a map from local address to the settings that go with it. The
 * configuration is read from a source, made into services, and each usable address of these is
 * gathered before its entry in the output is filled. Entries are added or updated but not removed,
 * so a caller who reuses a map keeps addresses that have since gone.
 */
#include "qdrmlib/Log.h"
#include "qdrmlib/network/NetworkTools.h"
#include "qdrmplatform/network/LinuxNetworkConfiguration.h"

namespace qdrm::lib {

using boost::asio::ip::address;

void CollectLocalIPAddresses(IPConfigMap& out, const NetworkServiceMap& services, std::string_view hostName,
                             const ActiveDirectoryNames& activeDirectory) {
    // Ordered by address, so IPv4 comes before IPv6; a later service takes an address over.
    std::map<address, const NetworkService*> collected;
    for (const auto& [id, service] : services) {
        if (!service || service->m_adapterType == NetworkAdapterType::Unknown) continue;
        for (const auto& v4 : service->m_state.m_ipv4Addresses)
            if (!v4.is_unspecified() && v4.to_bytes()[0] != 127) collected[address(v4)] = service.get();
        for (const auto& v6 : service->m_state.m_ipv6Addresses)
            if (!v6.is_unspecified() && !v6.is_loopback()) collected[address(v6)] = service.get();
    }

    // "box.example.org" becomes "box"; a name without a dot is kept whole, since find then gives
    // npos.
    const std::string shortHostName(hostName.substr(0, hostName.find('.')));
    for (const auto& [where, service] : collected) {
        const NetworkService::State& state = service->m_state;
        // A new entry starts with the unspecified DNS server; an existing one keeps its own
        // when the service has none of the address's family.
        IPConfig& config = out.try_emplace(where).first->second;
        config.m_address = where;
        config.m_hostName = shortHostName;
        config.m_interfaceName = state.m_ipv4InterfaceName;
        config.m_domainName = state.m_dnsDomain;
        config.m_adapterType = service->m_adapterType;
        config.m_serviceId = service->m_serviceId;
        for (auto server = state.m_dnsServers.rbegin(); server != state.m_dnsServers.rend(); ++server) {
            if (server->is_v4() == where.is_v4()) {
                config.m_dnsServer = *server;
                break;
            }
        }
        // The directory's DNS name is only a fallback: a domain that the service itself gave is
        // kept.
        if (config.m_domainName.empty() && service->m_workgroup == activeDirectory.m_domainNameFlat)
            config.m_domainName = activeDirectory.m_domainNameDns;

        QDRM_LOG_DEBUG("lib.network", "Found Network at %s (%s.%s) which is a %s adapter", where.to_string().c_str(),
                       config.m_hostName.c_str(), config.m_domainName.c_str(),
                       GetNetworkAdapterTypeString(config.m_adapterType));
    }
}

void GetLocalIPAddresses(IPConfigMap& out, const platform::INetworkConfigurationSource& source) {
    platform::NetworkConfiguration configuration;
    boost::system::error_code ec;
    if (!source.Read(configuration, ec)) {
        // A failed read leaves the output as it was, and the caller learns of it only from the
        // debug log.
        QDRM_LOG_DEBUG("lib.network", "Could not list the network interfaces: %s", ec.message().c_str());
        return;
    }
    CollectLocalIPAddresses(out, MakeNetworkServices(configuration), configuration.m_hostName,
                            {configuration.m_activeDirectoryDomainDns, configuration.m_activeDirectoryDomainFlat});
}

void GetLocalIPAddresses(IPConfigMap& out) { GetLocalIPAddresses(out, platform::LinuxNetworkConfigurationSource()); }

}  // namespace qdrm::lib
