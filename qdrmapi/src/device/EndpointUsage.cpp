// The endpoint-memory report of a hub device and its JSON form.
#include <cstdio>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

namespace {

// A BCD byte read as two decimal digits.
int DecimalOfBcd(unsigned byte) { return static_cast<int>((byte >> 4) * 10 + (byte & 0xF)); }

// 0x0200 gives 2, 0x0210 gives 2.1, 0x0320 gives 3.2.
void WriteVersion(json::ValueReference target, std::uint16_t bcd) {
    // The high byte is the major part and the low byte the minor, both in decimal digits: 0x0320
    // gives 3 and 20, and 3 + 20 / 100.0 is 3.2.
    const int major = DecimalOfBcd(bcd >> 8);
    const int minor = DecimalOfBcd(bcd & 0xFF);
    // A whole version is written as an integer and only the others as a floating-point number, so
    // 0x0200 yields 2.
    if (minor == 0)
        target = major;
    else
        target = major + minor / 100.0;
}

// Gives every usage block of the report the same two keys, for hubs and ports alike.
void WriteUsage(const json::ValueReference& target, std::int64_t memory, std::int64_t endpoints) {
    target["memory"] = memory;
    target["endpoints"] = endpoints;
}

// Fills one element of a hub's "ports" array. The port number becomes the id, and the two usage
// blocks at the end are written whether or not the port has a node.
void WritePort(const json::ValueReference& entry, std::int32_t port, const Device::EndpointMemoryUsagePort& usage) {
    entry["id"] = port;
    if (usage.m_node) {
        const USBNode& node = *usage.m_node;
        entry["name"] = node.m_manufacturer + " " + node.m_description;
        entry["serial"] = node.m_serialNumber;
        WriteVersion(entry["usb"]["version"], node.m_usbVersion.m_version);
        std::string speed;
        entry["usb"]["speed"] = node.m_speed.ToString(speed, false);
        entry["locationId"] = node.m_locationID;
    } else {
        // A port without its node keeps the shape of the others, with nothing known.
        entry["name"] = "";
        entry["serial"] = "";
        entry["usb"]["version"] = 0;
        // Unknown speed is an explicit null, whereas the version falls back to 0 and the location
        // to InvalidLocationID, so a reader finds each key in both cases.
        entry["usb"]["speed"].GetValue().SetNull();
        entry["locationId"] = InvalidLocationID;
    }
    WriteUsage(entry["self"], usage.m_selfMemory, usage.m_selfEndpoints);
    WriteUsage(entry["all"], usage.m_allMemory, usage.m_allEndpoints);
}

}  // namespace

// Adds another hub's counters to this one and takes in its ports. Hardware, node type, location
// and memory limit are left as they were, so the sum keeps the identity of the left-hand record.
Device::EndPointMemoryUsageHub& Device::EndPointMemoryUsageHub::operator+=(const EndPointMemoryUsageHub& other) {
    m_selfEndpoints += other.m_selfEndpoints;
    m_selfMemory += other.m_selfMemory;
    m_selfWithPortsEndpoints += other.m_selfWithPortsEndpoints;
    m_selfWithPortsMemory += other.m_selfWithPortsMemory;
    m_portsOnlyEndpoints += other.m_portsOnlyEndpoints;
    m_portsOnlyMemory += other.m_portsOnlyMemory;
    m_recursiveEndpoints += other.m_recursiveEndpoints;
    m_recursiveMemory += other.m_recursiveMemory;
    // Insertion does not overwrite: an entry already held under a port number stays as it is.
    m_ports.insert(other.m_ports.begin(), other.m_ports.end());
    return *this;
}

void Device::GetEndpointUsageToJSON(const json::ValueReference& target,
                                    const std::vector<EndPointMemoryUsageHub>& records) {
    json::ValueReference hubs = target["hubs"];
    // Made an array before the loop, so that an empty list of records still gives "hubs": [].
    hubs.GetValue().SetArray();
    for (const EndPointMemoryUsageHub& record : records) {
        json::ValueReference hub = hubs.push_back();
        json::ValueReference usage = hub["usage"];
        // The four blocks copy totals already held in the record; nothing is summed here from the
        // ports.
        WriteUsage(usage["self"], record.m_selfMemory, record.m_selfEndpoints);
        WriteUsage(usage["ports-only"], record.m_portsOnlyMemory, record.m_portsOnlyEndpoints);
        WriteUsage(usage["self-with-ports"], record.m_selfWithPortsMemory, record.m_selfWithPortsEndpoints);
        WriteUsage(usage["self-with-ports-recursive"], record.m_recursiveMemory, record.m_recursiveEndpoints);
        json::ValueReference info = hub["info"];
        info["hardware"] = record.m_hardware;
        info["node-type"] = record.m_nodeType;
        info["locationId"] = record.m_locationID;
        // A limit of 0 leaves the key out, so readers must allow for its absence.
        if (record.m_endpointMemoryLimit != 0) info["endpoint-memory-limit"] = record.m_endpointMemoryLimit;
        json::ValueReference ports = hub["ports"];
        // As with "hubs", a hub without port entries gets an empty array.
        ports.GetValue().SetArray();
        for (const auto& [port, entry] : record.m_ports) WritePort(ports.push_back(), port, entry);
    }
}

}  // namespace qdrm::api
