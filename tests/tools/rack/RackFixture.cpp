/*
 * Writes a rack as one JSON text, joined from strings from the outside in: controllers, their root
 * ports, the hub on each port, then its control device and charging-port devices. Each node's
 * place is a 32-bit location with the bus in the top byte and one four-bit hop for each level
 * below. The nesting of the text and these numbers are worked out separately and have to agree, so
 * a change to one needs the same change in the other. Nothing is kept between calls; the hubs
 * passed in hold all the state.
 */
#include "RackFixture.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace qdrm::rack {

namespace {

// A root port is one four-bit hop, and a zero hop means that the path has ended, so 1 to 15 are
// the usable numbers.
constexpr std::size_t kPortsPerController = 15;
constexpr unsigned kFirstBus = 0x20;

// Eight digits with leading zeros and no prefix, the form that both node names and "$hex" values
// use here.
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// A JSON text literal: quotes stay quotes and control bytes (a device's strings may hold
// any) are escaped; other bytes go as they are, also those that are no UTF-8.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string DeviceEntry(const RackDevice& device, unsigned location) {
    std::string properties = R"("locationID": {"$hex": ")" + Hex(location) + R"("}, "bDeviceClass": 0, "idVendor": )" +
                             std::to_string(device.m_vendorID) + R"(, "idProduct": )" +
                             std::to_string(device.m_productID) +
                             R"(, "bcdUSB": {"$hex": "0200"}, "Device Speed": 2)";
    // An empty string leaves its property out altogether, so the device shows no such text rather
    // than an empty one.
    if (!device.m_manufacturer.empty()) properties += R"(, "USB Vendor Name": )" + Quoted(device.m_manufacturer);
    if (!device.m_product.empty()) properties += R"(, "USB Product Name": )" + Quoted(device.m_product);
    if (!device.m_serialNumber.empty()) properties += R"(, "USB Serial Number": )" + Quoted(device.m_serialNumber);
    std::string interface;
    // The kind comes before the serial port: a device with both gets only the interface of its
    // kind.
    if (device.m_kind == "android")
        interface = R"(, "children": [{"name": "ADB Interface@1"}])";
    else if (device.m_kind == "apple")
        interface = R"(, "children": [{"name": "Apple USB Multiplexor@1", "children": [{"name": "usbmuxd"}]}])";
    else if (device.m_kind == "drive")
        interface = R"(, "children": [{"name": "IOUSBHostInterface@0", "properties": {"UsbExclusiveOwner": "IOUSBMassStorageInterfaceNub"}}])";
    else if (!device.m_serialPort.empty())
        interface = R"(, "children": [{"name": "IOSerialBSDClient", "properties": {"IODialinDevice": )" +
                    Quoted(device.m_serialPort) + "}}]";
    return R"({"name": "Device@)" + Hex(location) + R"(", "properties": {)" + properties + "}" + interface + "}";
}

// The device on the charging port, or the small hub there with the device behind it.
std::string PortEntry(const RackDevice& device, unsigned location) {
    if (device.m_smallHubPort == 0) return DeviceEntry(device, location);
    unsigned behind = location;
    // The first zero hop from the top is the free level below the small hub. For location 20130000
    // and small hub port 2, hops 1 and 3 are taken, so the device gets 20132000.
    for (int shift = 20; shift >= 0; shift -= 4)
        if (((location >> shift) & 0xFu) == 0) {
            behind = location | (device.m_smallHubPort << shift);
            break;
        }
    return R"({"name": "SmallHub@)" + Hex(location) + R"(", "properties": {"locationID": {"$hex": ")" + Hex(location) +
           R"("}, "bDeviceClass": 9, "idVendor": 1507, "idProduct": 1544, "bcdUSB": {"$hex": "0200"}, "Device Speed": 2, )"
           R"("USB Product Name": "USB2.0 Hub"}, "children": [)" + DeviceEntry(device, behind) + "]}";
}

// Hop 15 below the hub belongs to its control device, which leaves 1 to 14 for charging ports.
constexpr std::size_t kPortsPerChip = 14;

// The hub's devices after its control device: on the hub itself, or on the inner hub
// chips of a larger hub, each chip listed when a device hangs on it.
std::string Devices(const RackHub& hub, std::size_t index) {
    // Every entry begins with a comma because the control device always stands before it in the
    // same list.
    std::string out;
    std::map<unsigned, std::string> chips;
    for (const auto& [port, device] : hub.m_devices) {
        const unsigned location = RackDeviceLocation(hub, index, port);
        if (hub.m_chargingPorts <= kPortsPerChip) {
            out += ", " + PortEntry(device, location);
            continue;
        }
        // The mask drops the port's hop and keeps the chip's: a device at 20121000 is collected
        // under 20120000. The map's order then lists chip 1 before chip 2.
        std::string& chip = chips[location & 0xFFFF0000u];
        chip += (chip.empty() ? "" : ", ") + PortEntry(device, location);
    }
    for (const auto& [location, devices] : chips)
        out += R"(, {"name": "Hub@)" + Hex(location) + R"(", "properties": {"locationID": {"$hex": ")" + Hex(location) +
               R"("}, "bDeviceClass": 9, "idVendor": 1507, "idProduct": 1552, "bcdUSB": {"$hex": "0210"}, )"
               R"("Device Speed": 2}, "children": [)" + devices + "]}";
    return out;
}

std::string HubEntry(const RackHub& hub, std::size_t index) {
    const unsigned location = RackHubLocation(index);
    const unsigned control = location | 0x000F0000u;
    char container[64];
    // Made from the hub's place in the rack, so it differs between hubs and stays the same when a
    // hub comes back, unlike its address. Index 0 ends in 000000000001.
    std::snprintf(container, sizeof container, "B1A2C3D4-0000-4000-8000-%012zx", index + 1);
    return R"({"name": )" + Quoted(hub.m_model + "@" + Hex(location)) +
           R"(, "properties": {"locationID": {"$hex": ")" + Hex(location) +
           R"("}, "bDeviceClass": 9, "idVendor": 1060, "idProduct": 10036, "bcdUSB": {"$hex": "0210"}, "Device Speed": 2, )"
           R"("USB Vendor Name": "quendarium", "USB Product Name": )" + Quoted(hub.m_model) +
           R"(, "USB Serial Number": )" + Quoted(hub.m_serialNumber) + R"(, "USB Address": )" +
           std::to_string(hub.m_address) + R"(, "kUSBContainerID": ")" + container +
           R"("}, "children": [{"name": "FT230X Basic UART@)" + Hex(control) +
           R"(", "properties": {"locationID": {"$hex": ")" + Hex(control) +
           R"("}, "bDeviceClass": 0, "idVendor": 1027, "idProduct": 24597, "bcdUSB": {"$hex": "0200"}, "Device Speed": 1, )"
           R"("USB Vendor Name": "FTDI", "USB Product Name": "FT230X Basic UART", "USB Serial Number": )" +
           Quoted(hub.m_serialNumber) +
           R"(}, "children": [{"name": "FT230X Basic UART@0", "children": [{"name": "IOSerialBSDClient", "properties": {"IODialinDevice": )" +
           Quoted(hub.m_port) + "}}]}]}" + Devices(hub, index) + "]}";
}

}  // namespace

// Counts from 1 to 127 and round again, never giving 0: 126 becomes 127, and 127 becomes 1.
void RackHubArrives(RackHub& hub) { hub.m_address = hub.m_address % 127 + 1; }

// Index 0 gives 20100000 and index 14 gives 20f00000; index 15 is port 1 of the next bus,
// 21100000.
unsigned RackHubLocation(std::size_t index) {
    const auto bus = static_cast<unsigned>(kFirstBus + index / kPortsPerController);
    const auto port = static_cast<unsigned>(index % kPortsPerController + 1);
    return (bus << 24) | (port << 20);
}

unsigned RackDeviceLocation(const RackHub& hub, std::size_t index, unsigned port) {
    const unsigned location = RackHubLocation(index);
    if (hub.m_chargingPorts <= kPortsPerChip) return location | (port << 16);
    // An odd count puts the extra port on chip 1. With 15 ports, 1 to 8 are on chip 1, and port 9
    // of hub 0 is hop 1 of chip 2, at 20121000.
    const auto first = static_cast<unsigned>((hub.m_chargingPorts + 1) / 2);
    return port <= first ? location | (1u << 16) | (port << 12) : location | (2u << 16) | ((port - first) << 12);
}

unsigned RackLastDevicePort(const RackHub& hub) {
    const auto ports = static_cast<unsigned>(hub.m_chargingPorts);
    if (ports <= kPortsPerChip) return ports;
    const unsigned first = (ports + 1) / 2;
    // Up to 30 ports, neither chip has more than 15, so the result is the hub's own count. From 31
    // on, chip 1 has 16 or more; port 16 would overflow its hop, so the range stops at 15 even
    // though chip 2 has ports that would fit.
    return first > 15 ? 15 : std::min(ports, first + 15);
}

std::string MakeRackFixture(const std::vector<RackHub>& hubs) {
    std::string out = "{\n  \"comment\": \"A simulated rack written by quendarium-rack.\",\n  \"children\": [";
    // Rounds up: 16 hubs need two controllers, and no hubs give none and an empty list of
    // children.
    const std::size_t controllers = (hubs.size() + kPortsPerController - 1) / kPortsPerController;
    for (std::size_t c = 0; c < controllers; ++c) {
        // Has to match the bus that RackHubLocation works out, or the hubs would lie outside their
        // controller's location.
        const unsigned bus = static_cast<unsigned>(kFirstBus + c);
        const std::string name = "XHC" + std::to_string(c + 1);
        // The separator goes before each entry but the first, so no comma is left at the end.
        out += c == 0 ? "\n" : ",\n";
        out += R"(    {"name": ")" + name + "@" + std::to_string(c + 1) +
               R"(", "properties": {"vendor-id": {"$data": "86 80 00 00"}, "device-id": {"$data": "2f 9d 00 00"}}, "children": [)"
               "\n      {\"name\": \"" + name + R"(", "class": "AppleUSBXHCIPCI", "properties": {"locationID": {"$hex": ")" +
               Hex(bus << 24) + R"("}}, "children": [)";
        for (std::size_t i = c * kPortsPerController; i < hubs.size() && i < (c + 1) * kPortsPerController; ++i) {
            const unsigned location = RackHubLocation(i);
            char port[8];
            std::snprintf(port, sizeof port, "%02zu", i % kPortsPerController + 1);
            out += i == c * kPortsPerController ? "\n" : ",\n";
            out += "        {\"name\": \"HS" + std::string(port) + "@" + Hex(location) +
                   R"(", "properties": {"locationID": {"$hex": ")" + Hex(location) + R"("}}, "children": [)";
            // An unplugged hub still uses up its index, so the locations of the hubs after it
            // don't move.
            if (hubs[i].m_plugged) out += HubEntry(hubs[i], i);
            out += "]}";
        }
        out += "]}]}";
    }
    out += "\n  ]\n}\n";
    return out;
}

}  // namespace qdrm::rack
