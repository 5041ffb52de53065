/*
 * Converts adapter types to display texts, and interface type names to adapter types, with "Other"
 * for what neither knows.
 */
#include "qdrmlib/network/NetworkAdapterType.h"

#include <iterator>

namespace qdrm::lib {

const char* GetNetworkAdapterTypeString(NetworkAdapterType type) {
    // The position in the table is the enum's numeric value, so both must change together.
    static constexpr const char* kTexts[] = {"Unknown", "Other",    "Ethernet", "WiFi",    "VPN",      "Tokenring",
                                             "FDDI",    "PPP",      "Loopback", "Slip",    "Bluetooth"};
    const auto index = static_cast<std::uint32_t>(type);
    // The 11 texts cover 0 to 10; 11 gives "Other", and so would a negative value, which the
    // unsigned cast makes huge.
    return index < std::size(kTexts) ? kTexts[index] : "Other";
}

NetworkAdapterType GetNetworkAdapterTypeFromSCNetworkInterfaceType(std::string_view interfaceType) {
    if (interfaceType == "Ethernet") return NetworkAdapterType::Ethernet;
    if (interfaceType == "L2TP") return NetworkAdapterType::VPN;
    if (interfaceType == "PPP") return NetworkAdapterType::PPP;
    if (interfaceType == "IEEE80211") return NetworkAdapterType::WiFi;
    if (interfaceType == "Bluetooth") return NetworkAdapterType::Bluetooth;
    return NetworkAdapterType::Other;
}

}  // namespace qdrm::lib
