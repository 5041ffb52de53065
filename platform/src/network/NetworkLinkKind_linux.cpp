/*
 * Sorts a network interface into a link kind from its sysfs folder: the numeric link-layer type is
 * read first, then marker files refine it. The order of the tests decides the result, because
 * several kinds share type 1.
 */
#include <filesystem>
#include <fstream>

#include "qdrmplatform/network/LinuxNetworkConfiguration.h"

namespace qdrm::platform {

namespace {
// Link-layer types of /sys/class/net/<if>/type.
constexpr long kTypeEthernet = 1;
constexpr long kTypePPP = 512;
constexpr long kTypeLoopback = 772;
// No link-layer header: layer-3 tunnels such as WireGuard, which has no tun_flags.
constexpr long kTypeNone = 65534;
}  // namespace

NetworkLinkKind GetNetworkLinkKind(const std::string& netClassFolder, std::string_view name) {
    // The name must stay one path component below the class folder, so "a/b" gives Other.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return NetworkLinkKind::Other;
    const std::filesystem::path folder = std::filesystem::path(netClassFolder) / std::string(name);
    long type = -1;
    std::ifstream typeFile(folder / "type");
    if (!(typeFile >> type)) return NetworkLinkKind::Other;

    std::error_code ignored;
    if (type == kTypeLoopback) return NetworkLinkKind::Loopback;
    // Wi-Fi interfaces also report type 1, so this must come before the Ethernet test.
    if (std::filesystem::exists(folder / "wireless", ignored) || std::filesystem::exists(folder / "phy80211", ignored))
        return NetworkLinkKind::WiFi;
    // A tap device has type 1 too, but its tun_flags file marks it as VPN.
    if (type == kTypeNone || std::filesystem::exists(folder / "tun_flags", ignored)) return NetworkLinkKind::VPN;
    if (type == kTypePPP) return NetworkLinkKind::PPP;
    if (type == kTypeEthernet) return NetworkLinkKind::Ethernet;
    return NetworkLinkKind::Other;
}

}  // namespace qdrm::platform
