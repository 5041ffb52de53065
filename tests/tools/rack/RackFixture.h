#pragma once
// The registry fixture of a simulated rack: controllers of 15 root ports each, one hub
// per port, each hub with its control serial device whose serial port is the
// simulator's pseudo-terminal, and the USB devices plugged into its charging ports.
// A hub that is unplugged leaves its port empty.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qdrm::rack {

// A USB device (a phone, a drive ...) on one of a hub's charging ports.
struct RackDevice {
    std::uint16_t m_vendorID = 0;
    std::uint16_t m_productID = 0;
    std::string m_serialNumber;  // none when empty
    std::string m_product;
    std::string m_manufacturer;
};

struct RackHub {
    std::string m_model;
    std::string m_serialNumber;
    std::string m_port;  // the pseudo-terminal
    bool m_plugged = true;
    std::map<unsigned, RackDevice> m_devices;  // by charging port
};

// The largest charging port a device can be put on: the ports of a hub with a single
// hub chip, whose ports lie one hop below the hub.
inline constexpr unsigned kMaxDevicePort = 14;

// The fixture text for the hubs, in the format of tests/usbtree/fixtures/README.md.
std::string MakeRackFixture(const std::vector<RackHub>& hubs);
// The USB location of hub `index`'s own node.
unsigned RackHubLocation(std::size_t index);
// The USB location of the device on charging port `port` (1 to kMaxDevicePort) of hub `index`.
unsigned RackDeviceLocation(std::size_t index, unsigned port);

}  // namespace qdrm::rack
