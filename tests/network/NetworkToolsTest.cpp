/*
 * Checks how network facts become a map from local address to its configuration. The tests follow
 * the data: adapter type texts, property dictionaries that fill a NetworkService and its State,
 * CollectLocalIPAddresses turning services into map entries, and GetLocalIPAddresses doing the
 * whole way from an in-memory source. The inputs are built in the test, so nothing depends on the
 * interfaces of the machine. The map is ordered by address and is added to rather than replaced,
 * and several expectations rest on that.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CapturingAppender.h"
#include "qdrmlib/network/NetworkTools.h"
#include "qdrmplatform/network/InMemoryNetworkConfiguration.h"

namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using qdrm::lib::ActiveDirectoryNames;
using qdrm::lib::IPConfigMap;
using qdrm::lib::NetworkAdapterType;
using qdrm::lib::NetworkService;
using qdrm::lib::NetworkServiceMap;
using qdrm::platform::PropertyNumber;
using qdrm::platform::PropertyValue;

TEST(NetworkAdapterType, TextsAndInterfaceTypes) {
    // A text's position is the enum's number, so moving an enumerator breaks this test. 0 is
    // "Unknown", while numbers just outside the range, -1 and 11, give "Other".
    const char* texts[] = {"Unknown", "Other", "Ethernet", "WiFi",     "VPN", "Tokenring",
                           "FDDI",    "PPP",   "Loopback", "Slip",     "Bluetooth"};
    for (int i = 0; i <= 10; ++i)
        EXPECT_STREQ(qdrm::lib::GetNetworkAdapterTypeString(static_cast<NetworkAdapterType>(i)), texts[i]);
    EXPECT_STREQ(qdrm::lib::GetNetworkAdapterTypeString(static_cast<NetworkAdapterType>(11)), "Other");
    EXPECT_STREQ(qdrm::lib::GetNetworkAdapterTypeString(static_cast<NetworkAdapterType>(-1)), "Other");

    // The match is exact and case matters: "Ethernet" is known but "ethernet" is Other, as are an
    // unlisted type and empty text.
    const struct {
        const char* type;
        NetworkAdapterType expected;
    } cases[] = {
        {"Ethernet", NetworkAdapterType::Ethernet}, {"L2TP", NetworkAdapterType::VPN},
        {"PPP", NetworkAdapterType::PPP},           {"IEEE80211", NetworkAdapterType::WiFi},
        {"Bluetooth", NetworkAdapterType::Bluetooth}, {"ethernet", NetworkAdapterType::Other},
        {"IPSec", NetworkAdapterType::Other},       {"", NetworkAdapterType::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qdrm::lib::GetNetworkAdapterTypeFromSCNetworkInterfaceType(c.type), c.expected) << c.type;
}

TEST(NetworkService, EntitiesFillTheService) {
    NetworkService vpn;
    vpn.PopulateInterface(PropertyValue::Dictionary{{"Type", "PPP"}, {"SubType", "L2TP"}});
    EXPECT_EQ(vpn.m_adapterType, NetworkAdapterType::VPN);
    // The same Type as above with another SubType: L2TP turns a PPP interface into a VPN, while
    // PPPSerial leaves it PPP.
    NetworkService ppp;
    ppp.PopulateInterface(PropertyValue::Dictionary{{"Type", "PPP"}, {"SubType", "PPPSerial"}});
    EXPECT_EQ(ppp.m_adapterType, NetworkAdapterType::PPP);

    NetworkService::State state;
    state.PopulateDNS(PropertyValue::Dictionary{
        {"DomainName", "office.example"},
        {"ServerAddresses", PropertyValue::Array{"192.0.2.53", "not an address", PropertyNumber::SInt32(1), "2001:db8::53"}},
        {"SearchDomains", PropertyValue::Array{"corp.example", "lab.example"}},
    });
    EXPECT_EQ(state.m_dnsDomain, "lab.example");  // the second search domain replaces DomainName
    // The text that is no address and the number are dropped one by one; the valid servers around
    // them stay, in their order.
    EXPECT_EQ(state.m_dnsServers, (std::vector<address>{make_address("192.0.2.53"), make_address("2001:db8::53")}));
    state.PopulateDNS(PropertyValue::Dictionary{{"DomainName", PropertyNumber::SInt32(3)}, {"SearchDomains", "x"}});
    EXPECT_EQ(state.m_dnsDomain, "lab.example");  // values of the wrong type are ignored

    state.PopulateIPv4(PropertyValue::Dictionary{{"Addresses", PropertyValue::Array{"192.168.1.20", "300.1.1.1"}},
                                                 {"InterfaceName", "en0"},
                                                 {"ARPResolvedHardwareAddress", "a4:83:e7:00:00:01"}});
    // The same state is filled by call after call, so each one must leave what the others stored.
    // IPv4 and IPv6 keep interface names of their own.
    state.PopulateIPv6(PropertyValue::Dictionary{{"Addresses", PropertyValue::Array{"fe80::1%4", "2001:db8::20"}},
                                                 {"InterfaceName", "en0"}});
    EXPECT_EQ(state.m_ipv4Addresses, (std::vector{make_address_v4("192.168.1.20")}));
    EXPECT_EQ(state.m_ipv4InterfaceName, "en0");
    EXPECT_EQ(state.m_routerHardwareAddress, "a4:83:e7:00:00:01");
    ASSERT_EQ(state.m_ipv6Addresses.size(), 2u);
    // The number after the percent sign is kept as the scope id, without which a link-local
    // address does not say which link it belongs to.
    EXPECT_EQ(state.m_ipv6Addresses[0].scope_id(), 4u);
    EXPECT_EQ(state.m_ipv6InterfaceName, "en0");
}

// Builds a service as the collector expects it, sorting the address texts by IP version. A text
// that is no address makes make_address throw, which fails the test using it.
std::shared_ptr<NetworkService> Service(const char* id, NetworkAdapterType type, std::vector<const char*> addresses,
                                        std::vector<const char*> dns = {}, const char* domain = "",
                                        const char* workgroup = "") {
    auto service = std::make_shared<NetworkService>();
    service->m_serviceId = id;
    service->m_adapterType = type;
    service->m_workgroup = workgroup;
    // The prefix makes the interface name differ from the service id, so a mix-up of the two
    // fields shows in the expectations.
    service->m_state.m_ipv4InterfaceName = std::string("if-") + id;
    service->m_state.m_dnsDomain = domain;
    for (const char* text : addresses) {
        const address a = make_address(text);
        if (a.is_v4()) service->m_state.m_ipv4Addresses.push_back(a.to_v4());
        else service->m_state.m_ipv6Addresses.push_back(make_address_v6(text));
    }
    for (const char* text : dns) service->m_state.m_dnsServers.push_back(make_address(text));
    return service;
}

TEST(CollectLocalIPAddresses, WiFiAddressesWithoutLoopback) {
    // The appender is one shared instance, so lines from earlier tests must go before the matches
    // at the end are counted.
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    const NetworkServiceMap services{
        {"A-wifi", Service("A-wifi", NetworkAdapterType::WiFi, {"192.168.1.20", "fe80::1%4"}, {"192.168.1.1"})},
        {"B-loop", Service("B-loop", NetworkAdapterType::Loopback, {"127.0.0.1", "::1", "0.0.0.0", "::"})},
        {"C-new", Service("C-new", NetworkAdapterType::Unknown, {"10.9.9.9"})},
    };
    IPConfigMap out;
    qdrm::lib::CollectLocalIPAddresses(out, services, "hubpc.local", {});
    ASSERT_EQ(out.size(), 2u);
    auto it = out.begin();
    EXPECT_EQ(it->first, make_address("192.168.1.20"));  // IPv4 before IPv6
    EXPECT_EQ(it->second.m_address, it->first);
    EXPECT_EQ(it->second.m_adapterType, NetworkAdapterType::WiFi);
    // The host name is cut at its first dot: "hubpc.local" gives "hubpc". The service has no
    // domain, which is why the logged name below ends in a bare dot.
    EXPECT_EQ(it->second.m_hostName, "hubpc");
    EXPECT_EQ(it->second.m_interfaceName, "if-A-wifi");
    EXPECT_EQ(it->second.m_serviceId, "A-wifi");
    EXPECT_EQ(it->second.m_dnsServer, make_address("192.168.1.1"));
    ++it;
    ASSERT_TRUE(it->first.is_v6());
    EXPECT_EQ(it->first.to_v6().scope_id(), 4u);
    EXPECT_EQ(it->second.m_adapterType, NetworkAdapterType::WiFi);
    EXPECT_EQ(it->second.m_dnsServer, address());  // no IPv6 server: the unspecified IPv4 address

    EXPECT_EQ(log.Matching("Found Network at 192.168.1.20 (hubpc.) which is a WiFi adapter").size(), 1u);
    EXPECT_EQ(log.Matching("Found Network at").size(), 2u);
}

TEST(CollectLocalIPAddresses, DnsServerDomainAndSharedAddresses) {
    const NetworkServiceMap services{
        {"1", Service("1", NetworkAdapterType::Ethernet, {"192.0.2.10", "2001:db8::10"},
                      {"192.0.2.53", "2001:db8::53", "192.0.2.54", "198.51.100.1"}, "corp.example")},
        // Shares an address with "1": the later id takes it.
        {"2", Service("2", NetworkAdapterType::VPN, {"192.0.2.10"}, {}, "", "CORP")},
        {"3", Service("3", NetworkAdapterType::Ethernet, {"198.51.100.7"}, {}, "", "OTHER")},
    };
    IPConfigMap out;
    // An entry from before keeps its DNS server when the service has none of its family.
    out[make_address("198.51.100.7")].m_dnsServer = make_address("203.0.113.53");
    // No service has this address, so the call must leave the entry as it is.
    out[make_address("203.0.113.1")].m_serviceId = "untouched";

    qdrm::lib::CollectLocalIPAddresses(out, services, "hubpc", ActiveDirectoryNames{"corp.example.com", "CORP"});
    ASSERT_EQ(out.size(), 4u);
    const auto& shared = out.at(make_address("192.0.2.10"));
    EXPECT_EQ(shared.m_serviceId, "2");
    EXPECT_EQ(shared.m_adapterType, NetworkAdapterType::VPN);
    EXPECT_EQ(shared.m_domainName, "corp.example.com");  // workgroup equals the directory's flat name
    const auto& v6 = out.at(make_address("2001:db8::10"));
    EXPECT_EQ(v6.m_serviceId, "1");
    // An address gets a server of its own IP version; the IPv4 server listed first is passed over.
    EXPECT_EQ(v6.m_dnsServer, make_address("2001:db8::53"));
    EXPECT_EQ(v6.m_domainName, "corp.example");
    const auto& other = out.at(make_address("198.51.100.7"));
    // The workgroup "OTHER" is not the directory's flat name "CORP", so the directory's domain is
    // not used and the service has none of its own.
    EXPECT_EQ(other.m_domainName, "");
    EXPECT_EQ(other.m_dnsServer, make_address("203.0.113.53"));
    EXPECT_EQ(other.m_hostName, "hubpc");
    EXPECT_EQ(out.at(make_address("203.0.113.1")).m_serviceId, "untouched");
}

TEST(GetLocalIPAddresses, OneServicePerInterfaceFromTheFacts) {
    qdrm::platform::InMemoryNetworkConfigurationSource source;
    auto& facts = source.m_configuration;
    facts.m_hostName = "hubpc.example.net";
    facts.m_interfaces = {
        {"lo", qdrm::platform::NetworkLinkKind::Loopback, {"127.0.0.1"}, {"::1"}},
        {"wlan0", qdrm::platform::NetworkLinkKind::WiFi, {"192.168.1.20", "192.168.1.21"}, {"fe80::1%3"}},
        {"tun0", qdrm::platform::NetworkLinkKind::VPN, {"10.8.0.2"}, {}},
        {"eth0", qdrm::platform::NetworkLinkKind::Ethernet, {}, {"2001:db8::7"}},
    };
    // The resolver facts belong to the whole machine, so each interface gets the same ones.
    // "bogus" is dropped, which leaves one server for each IP version, and the second search
    // domain wins over home.example.
    facts.m_resolver = {{"192.168.1.1", "fe80::53%3", "bogus"}, "home.example", {"a.example", "b.example"}};

    IPConfigMap out;
    qdrm::lib::GetLocalIPAddresses(out, source);
    ASSERT_EQ(out.size(), 5u);
    // Listed in map order, not in interface order: IPv4 before IPv6, then by value. That lets one
    // iterator walk the map beside the table. The two addresses of lo are missing on purpose,
    // which leaves five of seven.
    const struct {
        const char* address;
        const char* interface;
        NetworkAdapterType type;
        const char* dns;
    } expected[] = {
        {"10.8.0.2", "tun0", NetworkAdapterType::VPN, "192.168.1.1"},
        {"192.168.1.20", "wlan0", NetworkAdapterType::WiFi, "192.168.1.1"},
        {"192.168.1.21", "wlan0", NetworkAdapterType::WiFi, "192.168.1.1"},
        {"2001:db8::7", "eth0", NetworkAdapterType::Ethernet, "fe80::53%3"},
        {"fe80::1%3", "wlan0", NetworkAdapterType::WiFi, "fe80::53%3"},
    };
    auto it = out.begin();
    for (const auto& e : expected) {
        // Must stop the test, since the lines below read through the iterator.
        ASSERT_NE(it, out.end());
        EXPECT_EQ(it->first, make_address(e.address));
        EXPECT_EQ(it->second.m_interfaceName, e.interface);
        EXPECT_EQ(it->second.m_serviceId, e.interface);
        EXPECT_EQ(it->second.m_adapterType, e.type);
        EXPECT_EQ(it->second.m_dnsServer, make_address(e.dns)) << e.address;
        EXPECT_EQ(it->second.m_domainName, "b.example");
        EXPECT_EQ(it->second.m_hostName, "hubpc");
        ++it;
    }
}

}  // namespace
