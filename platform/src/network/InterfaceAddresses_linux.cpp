/*
 * Gathers the IPv4 and IPv6 addresses of this host into one entry per interface name. The system's
 * list has one item per address, so items of the same interface are merged as they come. An
 * interface with neither kind of address gets no entry.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <memory>

#include "qdrmplatform/network/LinuxNetworkConfiguration.h"

namespace qdrm::platform {

bool GetInterfaceAddresses(std::vector<NetworkInterfaceInfo>& out, boost::system::error_code& ec) {
    // Cleared first, so a failed call leaves no old entries.
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        ec.assign(errno, boost::system::generic_category());
        return false;
    }
    // Frees the list on every way out, including an exception while `out` grows.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs lists an interface without an address with a null ifa_addr.
        if (!entry->ifa_addr || !entry->ifa_name) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;

        // The 16 extra bytes hold the scope suffix: '%' and at most ten digits.
        char text[INET6_ADDRSTRLEN + 16] = {};
        if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
            // A link-local address is ambiguous without its interface: fe80::1 with scope 2
            // becomes "fe80::1%2".
            if (in6->sin6_scope_id != 0) {
                const std::size_t used = std::char_traits<char>::length(text);
                std::snprintf(text + used, sizeof text - used, "%%%u", static_cast<unsigned>(in6->sin6_scope_id));
            }
        }

        // IPv4 addresses are listed under their label ("eth0:1"); the interface is
        // the part before the colon, which interface names never contain.
        std::string_view name(entry->ifa_name);
        // Without a colon, find gives npos and the whole name stays.
        name = name.substr(0, name.find(':'));
        auto it = std::find_if(out.begin(), out.end(), [&](const NetworkInterfaceInfo& i) { return i.m_name == name; });
        if (it == out.end()) {
            out.push_back({});
            it = std::prev(out.end());
            it->m_name = name;
        }
        (family == AF_INET ? it->m_ipv4Addresses : it->m_ipv6Addresses).emplace_back(text);
    }
    ec.clear();
    return true;
}

}  // namespace qdrm::platform
