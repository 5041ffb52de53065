#pragma once
// Kinds of network adapter and their texts.
#include <cstdint>
#include <string_view>

namespace qdrm::lib {

enum class NetworkAdapterType : std::int32_t {
    Unknown = 0,
    Other = 1,
    Ethernet = 2,
    WiFi = 3,
    VPN = 4,
    Tokenring = 5,
    FDDI = 6,
    PPP = 7,
    Loopback = 8,
    Slip = 9,
    Bluetooth = 10,
};

// "Unknown" ... "Bluetooth"; "Other" for any value outside the enumeration.
const char* GetNetworkAdapterTypeString(NetworkAdapterType type);

// The kind for an interface type name of the network configuration ("Ethernet",
// "L2TP", "PPP", "IEEE80211", "Bluetooth"); Other for any other name.
NetworkAdapterType GetNetworkAdapterTypeFromSCNetworkInterfaceType(std::string_view interfaceType);

}  // namespace qdrm::lib
