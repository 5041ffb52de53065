// Where each port of a hub lies in the computer's USB tree.
#include <cctype>
#include <gsl/narrow>
#include <string>
#include <vector>

#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/jsonrpc/DictionaryResult.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

// Answers where each port of a hub lies in the USB tree. PopulatePortLocationIDs chooses the form
// of the answer: with an option, PopulateLocationIDForPort writes one number per port; without
// one, each port gets an object with up to three locations. The USB 2 and USB 3 locations come in
// pairs from the board's record, copied while it is held, whereas the current location comes from
// the attached device's node through the port's record.
constexpr const char* kSyntax = "Syntax: qdrm_connection_get(handle, 'Port.all.LocationID' [, 'USB2' | 'USB3' | 'Current' ])";

// The location of the device attached to the port, or none.
LocationID CurrentLocation(Device& hub, int port) {
    const auto slot = hub.GetSlotState(static_cast<std::uint64_t>(port));
    const auto node = slot ? slot->GetUSBNode() : nullptr;
    return node ? node->m_locationID : InvalidLocationID;
}

// A USB 3 hub whose root chip could run at 5 Gbit/s or more, but whose USB 3 half is
// not in the tree, is plugged in through a USB 2 cable or port.
bool IsOnUSB2Link(const DeviceHandle& hub) {
    const auto* local = dynamic_cast<const LocalDevice*>(hub.get());
    if (!local) return false;
    const LocationID root = local->GetRootLocationID();
    const auto tree = IUSBTreeLookup::Current();
    const auto node = root != InvalidLocationID && tree ? tree->FindNodeByLocationID(root) : nullptr;
    // A speed unit outside 1 to 3 answers false, so the comparison below sees units in that range
    // alone.
    if (!node || node->m_capabilitySpeed.m_unit < 1 || node->m_capabilitySpeed.m_unit > 3) return false;
    return node->m_capabilitySpeed.GetBitsPerSecond() >= USBDeviceSpeedSuper.GetBitsPerSecond();
}

}  // namespace

// Writes one location per port under the port's number and skips ports that have none. Returns
// whether the hub has such ports at all: for USB2 and USB3 that takes at least one location, for
// Current it is enough that the hub has ports.
bool PopulateLocationIDForPort(json::ValueReference result, const DeviceHandle& hub, data::PortType kind) {
    int ports = 0;
    std::vector<std::uint64_t> pairs;
    {
        // The braces release the board before the second loop, where CurrentLocation reads the
        // port records. gsl::narrow throws if the port count does not fit an int.
        const auto board = hub->GetData_bd();
        ports = gsl::narrow<int>(board->m_portCount);
        if (kind != data::PortType::Current)
            for (int port = 1; port <= ports; ++port) pairs.push_back(board->GetLocationIDPairForPortNumber(port));
    }
    // Nothing attached is a valid answer for Current, so it starts as found.
    bool found = kind == data::PortType::Current && ports > 0;
    for (int port = 1; port <= ports; ++port) {
        LocationID location = InvalidLocationID;
        if (kind == data::PortType::Current)
            location = CurrentLocation(*hub, port);
        else {
            const std::uint64_t pair = pairs[static_cast<std::size_t>(port - 1)];
            // The upper 32 bits are the USB 3 location, the lower 32 the USB 2 one:
            // 0x0210000001100000 splits into 0x02100000 and 0x01100000.
            location = static_cast<LocationID>(kind == data::PortType::USB3 ? pair >> 32 : pair);
        }
        if (location == InvalidLocationID) continue;
        result[std::to_string(port)] = static_cast<std::uint32_t>(location);
        found = true;
    }
    return found;
}

DictionaryResult JsonRpcApi::PopulatePortLocationIDs(json::ValueReference result, const DeviceHandle& hub,
                                                     json::ConstValueReference params) {
    const std::uint64_t count = hub->GetPortCount();
    if (count == 0) return {JsonRpcApiErrorCodes::SystemNotReady};
    // The handle and the key come first, so the option is the third element. Once present it must
    // be a string; even a null there is answered with the syntax.
    if (params->IsArray() && params->Size() > 2) {
        const json::ConstValueReference option = params[2];
        if (!option->IsString()) return {JsonRpcApiErrorCodes::InvalidParams, kSyntax};
        std::string kind(option->GetString(), option->GetStringLength());
        // Any letter case is accepted. The cast to unsigned char is needed because std::tolower is
        // undefined for negative values, which a plain char may hold.
        for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (kind == "usb2") {
            if (PopulateLocationIDForPort(result, hub, data::PortType::USB2)) return {};
            return {JsonRpcApiErrorCodes::InvalidParams, "Hub has no USB2 ports"};
        }
        if (kind == "current") {
            // The return value is dropped on purpose: a hub with nothing attached gives an empty
            // answer, not an error.
            PopulateLocationIDForPort(result, hub, data::PortType::Current);
            return {};
        }
        if (kind == "usb3") {
            if (PopulateLocationIDForPort(result, hub, data::PortType::USB3)) return {};
            // Asked only after no USB 3 location was found, to tell a hub held back by its link
            // from one that has no USB 3 ports.
            if (IsOnUSB2Link(hub))
                return {JsonRpcApiErrorCodes::InvalidParams, "USB3 hub is connected with USB2 cable or to USB2 port"};
            return {JsonRpcApiErrorCodes::InvalidParams, "Hub has no USB3 ports"};
        }
        return {JsonRpcApiErrorCodes::InvalidParams, kSyntax};
    }

    // Every port's pair comes from one reading of the board; the attached devices are
    // looked up after its lock is released, as the port records take it themselves.
    std::vector<std::uint64_t> pairs;
    {
        const auto board = hub->GetData_bd();
        const int ports = gsl::narrow<int>(board->m_portCount);
        for (int port = 1; port <= ports; ++port) pairs.push_back(board->GetLocationIDPairForPortNumber(port));
    }
    bool any = false;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const int port = static_cast<int>(i + 1);
        json::ValueReference entry = result[std::to_string(port)];
        const LocationID current = CurrentLocation(*hub, port);
        // The same split as in PopulateLocationIDForPort: low half USB 2, high half USB 3.
        const auto usb2 = static_cast<LocationID>(pairs[i]);
        const auto usb3 = static_cast<LocationID>(pairs[i] >> 32);
        if (current != InvalidLocationID) entry["Current"] = static_cast<std::uint32_t>(current);
        if (usb2 != InvalidLocationID) entry["USB2"] = static_cast<std::uint32_t>(usb2);
        if (usb3 != InvalidLocationID) entry["USB3"] = static_cast<std::uint32_t>(usb3);
        // One location of any kind on any port makes the whole answer a success.
        any = any || current != InvalidLocationID || usb2 != InvalidLocationID || usb3 != InvalidLocationID;
    }
    if (!any) return {JsonRpcApiErrorCodes::InvalidParams, "Hub has no USB ports"};
    return {};
}

}  // namespace qdrm::api
