#pragma once
// The computer's network addresses, with the adapter, DNS server and domain and the
// host name under which each is reached, for the services' detail replies.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "qdrmlib/network/NetworkAdapterType.h"
#include "qdrmlib/network/NetworkService.h"
#include "qdrmplatform/network/NetworkConfiguration.h"

namespace qdrm::lib {

struct IPConfig {
    boost::asio::ip::address m_address;
    // A DNS server of the address's family; unspecified when there is none.
    boost::asio::ip::address m_dnsServer;
    // Up to its first ".".
    std::string m_hostName;
    std::string m_interfaceName;
    std::string m_domainName;
    NetworkAdapterType m_adapterType = NetworkAdapterType::Unknown;
    std::string m_serviceId;
};

using IPConfigMap = std::map<boost::asio::ip::address, IPConfig>;
// Services by id, in id order.
using NetworkServiceMap = std::map<std::string, std::shared_ptr<NetworkService>>;

struct ActiveDirectoryNames {
    std::string m_domainNameDns;
    std::string m_domainNameFlat;
};

// Creates or updates, field by field, one entry of `out` per local address of the
// machine; loopback addresses are left out. Failures are silent.
void GetLocalIPAddresses(IPConfigMap& out);
void GetLocalIPAddresses(IPConfigMap& out, const platform::INetworkConfigurationSource& source);

// One service per interface, named after it, holding its addresses and the resolver settings.
NetworkServiceMap MakeNetworkServices(const platform::NetworkConfiguration& configuration);

// The entries for the addresses of `services` (see GetLocalIPAddresses). An address
// held by several services belongs to the last of them in id order.
void CollectLocalIPAddresses(IPConfigMap& out, const NetworkServiceMap& services, std::string_view hostName,
                             const ActiveDirectoryNames& activeDirectory);

}  // namespace qdrm::lib
