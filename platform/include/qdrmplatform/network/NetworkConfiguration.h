#pragma once
// The machine's network facts as the network tools read them: interfaces with their
// kind and addresses, the resolver settings and the host name.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace qdrm::platform {

enum class NetworkLinkKind : std::uint8_t { Other, Ethernet, WiFi, VPN, PPP, Loopback };

struct NetworkInterfaceInfo {
    std::string m_name;
    NetworkLinkKind m_kind = NetworkLinkKind::Other;
    // Address texts in the order the system lists them; IPv6 link-local ones carry
    // their numeric scope ("fe80::1%3").
    std::vector<std::string> m_ipv4Addresses;
    std::vector<std::string> m_ipv6Addresses;
};

struct ResolverConfiguration {
    std::vector<std::string> m_nameServers;
    std::string m_domain;
    std::vector<std::string> m_searchDomains;
};

struct NetworkConfiguration {
    std::vector<NetworkInterfaceInfo> m_interfaces;
    ResolverConfiguration m_resolver;
    std::string m_hostName;
    // Directory-service domain names; none on Linux.
    std::string m_activeDirectoryDomainDns;
    std::string m_activeDirectoryDomainFlat;
};

class INetworkConfigurationSource {
public:
    virtual ~INetworkConfigurationSource() = default;
    // Fills `out` afresh. False, with the cause in `ec`, when the interfaces cannot be listed.
    virtual bool Read(NetworkConfiguration& out, boost::system::error_code& ec) const = 0;
};

}  // namespace qdrm::platform
