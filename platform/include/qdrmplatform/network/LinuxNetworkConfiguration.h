#pragma once
// Network facts from Linux: getifaddrs for addresses, sysfs for the kind of each
// interface, resolv.conf for the resolver and gethostname.
#include <string>
#include <string_view>
#include <vector>

#include "qdrmplatform/network/NetworkConfiguration.h"

namespace qdrm::platform {

// The interfaces that hold IPv4 or IPv6 addresses, in the order getifaddrs lists them.
bool GetInterfaceAddresses(std::vector<NetworkInterfaceInfo>& out, boost::system::error_code& ec);

// The kind of interface `name` from its folder below `netClassFolder` (/sys/class/net):
// type 772 loopback; a wireless/ or phy80211 entry WiFi; tun_flags VPN; type 512 PPP;
// type 1 Ethernet; anything else, or no folder, Other.
NetworkLinkKind GetNetworkLinkKind(const std::string& netClassFolder, std::string_view name);

// Parses resolver settings: "nameserver", "domain" and "search" lines; the last
// "domain" and the last "search" line count. Comments start with '#' or ';'.
ResolverConfiguration ParseResolverConfiguration(std::string_view text);
// Reads and parses the file; false, with the cause, when it cannot be read.
bool ReadResolverConfiguration(const std::string& path, ResolverConfiguration& out, boost::system::error_code& ec);
// systemd-resolved's list of the real servers when it is running, else /etc/resolv.conf.
std::string DefaultResolverConfigurationPath();

class LinuxNetworkConfigurationSource : public INetworkConfigurationSource {
public:
    explicit LinuxNetworkConfigurationSource(std::string netClassFolder = "/sys/class/net",
                                             std::string resolverPath = DefaultResolverConfigurationPath())
        : m_netClassFolder(std::move(netClassFolder)), m_resolverPath(std::move(resolverPath)) {}

    // A missing or unreadable resolver file leaves the resolver settings empty.
    bool Read(NetworkConfiguration& out, boost::system::error_code& ec) const override;

private:
    std::string m_netClassFolder;
    std::string m_resolverPath;
};

}  // namespace qdrm::platform
