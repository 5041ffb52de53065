#pragma once
// One network service while the network configuration is read: its adapter, its
// addresses, resolver and interface names.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "qdrmlib/network/NetworkAdapterType.h"
#include "qdrmplatform/property/PropertyValue.h"

namespace qdrm::lib {

class NetworkService {
public:
    struct State {
        // Every address of the service in the order given; one interface often holds several.
        std::vector<boost::asio::ip::address_v4> m_ipv4Addresses;
        std::string m_routerHardwareAddress;
        std::string m_ipv4InterfaceName;
        // With their scope ids.
        std::vector<boost::asio::ip::address_v6> m_ipv6Addresses;
        std::string m_ipv6InterfaceName;
        std::vector<boost::asio::ip::address> m_dnsServers;
        std::string m_dnsDomain;

        // An IPv4 entity: "ARPResolvedHardwareAddress", "InterfaceName", "Addresses".
        void PopulateIPv4(const platform::PropertyValue& entity);
        // An IPv6 entity: "InterfaceName", "Addresses" (texts with an optional "%scope").
        void PopulateIPv6(const platform::PropertyValue& entity);
        // A DNS entity: "DomainName", "ServerAddresses", "SearchDomains"; the last
        // search domain, when there is one, replaces the domain name.
        void PopulateDNS(const platform::PropertyValue& entity);

        // Append the texts that parse as addresses of the kind; others are dropped.
        void AddIPv4Addresses(const std::vector<std::string>& texts);
        void AddIPv6Addresses(const std::vector<std::string>& texts);
        void AddDNSServers(const std::vector<std::string>& texts);
        // The last of the search domains, when any, becomes the DNS domain.
        void ApplySearchDomains(const std::vector<std::string>& searchDomains);
    };

    // An interface entity: the kind from "Type"; PPP with "SubType" "L2TP" is a VPN.
    void PopulateInterface(const platform::PropertyValue& entity);

    NetworkAdapterType m_adapterType = NetworkAdapterType::Unknown;
    std::string m_workgroup;
    State m_state;
    std::string m_serviceId;
};

}  // namespace qdrm::lib
