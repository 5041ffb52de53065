/*
 * Fills a network service from property dictionaries or from plain lists of address texts. The
 * Populate methods pull members out of an entity and hand the lists to the Add methods, which
 * parse them and append to the state. Absent members leave text fields as they were, and addresses
 * pile up over repeated calls, so a fresh reading needs a fresh state.
 */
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
    // The type is checked first so that a member of another kind leaves the earlier value in
    // place.
    if (member && member->AsText()) GetCFValue(out, *member);
}

// Texts that don't parse are dropped without a report and the rest keep their order, so the result
// can be shorter than the input.
template <typename Address, typename Parse>
void AppendParsed(std::vector<Address>& out, const std::vector<std::string>& texts, Parse parse) {
    for (const std::string& text : texts) {
        boost::system::error_code ec;
        const Address address = parse(text, ec);
        if (!ec) out.push_back(address);
    }
}

}  // namespace

void NetworkService::State::PopulateIPv4(const PropertyValue& entity) {
    TextOf(entity, "ARPResolvedHardwareAddress", m_routerHardwareAddress);
    TextOf(entity, "InterfaceName", m_ipv4InterfaceName);
    AddIPv4Addresses(TextsOf(entity, "Addresses"));
}

void NetworkService::State::PopulateIPv6(const PropertyValue& entity) {
    TextOf(entity, "InterfaceName", m_ipv6InterfaceName);
    AddIPv6Addresses(TextsOf(entity, "Addresses"));
}

void NetworkService::State::PopulateDNS(const PropertyValue& entity) {
    TextOf(entity, "DomainName", m_dnsDomain);
    AddDNSServers(TextsOf(entity, "ServerAddresses"));
    // Comes after DomainName is read, because a search domain replaces it.
    ApplySearchDomains(TextsOf(entity, "SearchDomains"));
}

void NetworkService::State::AddIPv4Addresses(const std::vector<std::string>& texts) {
    AppendParsed(m_ipv4Addresses, texts, [](const std::string& text, boost::system::error_code& ec) {
        return boost::asio::ip::make_address_v4(text, ec);
    });
}

void NetworkService::State::AddIPv6Addresses(const std::vector<std::string>& texts) {
    AppendParsed(m_ipv6Addresses, texts, [](const std::string& text, boost::system::error_code& ec) {
        return boost::asio::ip::make_address_v6(text, ec);
    });
}

void NetworkService::State::AddDNSServers(const std::vector<std::string>& texts) {
    AppendParsed(m_dnsServers, texts, [](const std::string& text, boost::system::error_code& ec) {
        // Takes both families, so the list is mixed and its readers must pick by family.
        return boost::asio::ip::make_address(text, ec);
    });
}

void NetworkService::State::ApplySearchDomains(const std::vector<std::string>& searchDomains) {
    // The last entry wins: "a.example", "b.example" sets "b.example". An empty list keeps the
    // domain already set.
    if (!searchDomains.empty()) m_dnsDomain = searchDomains.back();
}

void NetworkService::PopulateInterface(const PropertyValue& entity) {
    std::string type;
    std::string subType;
    TextOf(entity, "Type", type);
    TextOf(entity, "SubType", subType);
    // An absent Type leaves the text empty, which maps to Other.
    m_adapterType = GetNetworkAdapterTypeFromSCNetworkInterfaceType(type);
    // L2TP can come as a subtype of PPP: Type "PPP" with SubType "L2TP" ends as VPN, while any
    // other subtype stays PPP.
    if (m_adapterType == NetworkAdapterType::PPP && subType == "L2TP") m_adapterType = NetworkAdapterType::VPN;
}

}  // namespace qdrm::lib
