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
    // "android", "apple" or "drive": the interface that tells the service the device's
    // kind (an ADB interface, the Apple multiplexer, a mass-storage interface); empty for none.
    std::string m_kind{};
    // The device's serial port (an RFID reader's terminal); none when empty.
    std::string m_serialPort{};
    // Above 0: the device hangs on this port of a small USB hub that is on the charging port.
    unsigned m_smallHubPort = 0;
};

struct RackHub {
    std::string m_model;
    std::string m_serialNumber;
    std::string m_port;  // the pseudo-terminal
    bool m_plugged = true;
    std::size_t m_chargingPorts = 8;
    std::map<unsigned, RackDevice> m_devices{};  // by charging port
    // The address the bus gave the hub's own device when it last arrived (1 to 127). A
    // hub that left and came back (a reboot, a replug) has a new one, as a real hub that
    // enumerates again has: a reader of the fixture that missed its absence sees it
    // replaced all the same.
    unsigned m_address = 1;
};

// The hub is back in the tree: its device has the next address.
void RackHubArrives(RackHub& hub);
// The fixture text for the hubs, in the format of tests/usbtree/fixtures/README.md.
std::string MakeRackFixture(const std::vector<RackHub>& hubs);
// The USB location of hub `index`'s own node.
unsigned RackHubLocation(std::size_t index);
// The USB location of the device on charging port `port` of hub `index`: one hop below
// the hub on a hub of one chip (up to 14 ports), else one hop below the chip of the
// port, with the first half of the ports on chip 1 and the rest on chip 2 (as the
// simulator's board description has it).
unsigned RackDeviceLocation(const RackHub& hub, std::size_t index, unsigned port);
// The highest charging port that a device can be attached to: every port of a hub of up
// to 30, while its place below its chip fits the four bits of a USB location hop.
unsigned RackLastDevicePort(const RackHub& hub);

}  // namespace qdrm::rack
