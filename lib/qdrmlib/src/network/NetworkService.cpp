#include "qdrmlib/network/NetworkService.h"

#include "qdrmlib/corefoundation/Conversions.h"

namespace qdrm::lib {

using core_foundation::GetCFValue;
using core_foundation::StringList;
using platform::PropertyValue;

namespace {

// The texts of a member; empty when it is absent or no list.
StringList TextsOf(const PropertyValue& entity, std::string_view key) {
    StringList texts;
    if (const PropertyValue* member = entity.Find(key)) GetCFValue(texts, *member);
    return texts;
}

// Sets `out` only when the member is a text.
void TextOf(const PropertyValue& entity, std::string_view key, std::string& out) {
    const PropertyValue* member = entity.Find(key);
    if (member && member->AsText()) GetCFValue(out, *member);
}

}  // namespace

void NetworkService::State::PopulateIPv4(const PropertyValue& entity) {
    TextOf(entity, "ARPResolvedHardwareAddress", m_routerHardwareAddress);
    TextOf(entity, "InterfaceName", m_ipv4InterfaceName);
    for (const std::string& text : TextsOf(entity, "Addresses")) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address_v4(text, ec);
        if (!ec) m_ipv4Addresses.push_back(address);
    }
}

void NetworkService::State::PopulateIPv6(const PropertyValue& entity) {
    TextOf(entity, "InterfaceName", m_ipv6InterfaceName);
    for (const std::string& text : TextsOf(entity, "Addresses")) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address_v6(text, ec);
        if (!ec) m_ipv6Addresses.push_back(address);
    }
}

void NetworkService::State::PopulateDNS(const PropertyValue& entity) {
    TextOf(entity, "DomainName", m_dnsDomain);
    AddDNSServers(TextsOf(entity, "ServerAddresses"));
    ApplySearchDomains(TextsOf(entity, "SearchDomains"));
}

void NetworkService::State::AddDNSServers(const std::vector<std::string>& servers) {
    for (const std::string& text : servers) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(text, ec);
        if (!ec) m_dnsServers.push_back(address);
    }
}

void NetworkService::State::ApplySearchDomains(const std::vector<std::string>& searchDomains) {
    if (!searchDomains.empty()) m_dnsDomain = searchDomains.back();
}

void NetworkService::PopulateInterface(const PropertyValue& entity) {
    std::string type;
    std::string subType;
    TextOf(entity, "Type", type);
    TextOf(entity, "SubType", subType);
    m_adapterType = GetNetworkAdapterTypeFromSCNetworkInterfaceType(type);
    if (m_adapterType == NetworkAdapterType::PPP && subType == "L2TP") m_adapterType = NetworkAdapterType::VPN;
}

}  // namespace qdrm::lib
