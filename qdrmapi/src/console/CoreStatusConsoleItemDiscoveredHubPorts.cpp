// The port lines under a hub of the discovered-hubs section: the port's USB locations
// (green where the tree has a device), its power and the attached device.
#include "qdrmapi/console/CoreStatusConsole.h"
#include "qdrmapi/console/CoreStatusConsoleItemDiscoveredHubs.h"
#include "qdrmapi/data/SlotConnectionState.h"
#include "qdrmapi/data/bd.h"
#include "qdrmapi/device/Device.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// All 32 bits set, so either half of an all-ones location pair compares equal to it.
constexpr LocationID kNoLocation = 0xFFFFFFFF;
constexpr const char* kFound = "\033[92m";

// The hub's own reading of the port: attached, charging or charged, volts and current.
void AppendSlotPower(FixedString<256>& line, const data::SlotConnectionState& slot) {
    // The colour starts as the default and changes only when the flags hold an 'A'. A nonzero
    // charged time is tested first and gives blue, then a nonzero charging time gives red, and
    // with neither it is yellow.
    const std::string& flags = slot.m_originalFlags;
    const char* colour = "\033[39m";
    if (flags.find('A') != std::string::npos)
        colour = slot.m_timeCharged != 0 ? "\033[94m" : slot.m_timeCharging != 0 ? "\033[91m" : "\033[93m";
    // A 'D' in the flags replaces the dot with a blank of the same width, so the columns after it
    // stay aligned.
    const char* symbol = flags.find('D') == std::string::npos ? "●" : " ";
    // The flags as the hub wrote them.
    const std::string shown = PrintableText(flags);
    // The voltage counts steps of 10 mV: 507 gives 507 / 100 = 5 and 507 % 100 = 7, drawn as "
    // 5.07V". The %02d keeps the zero, without which it would read 5.7.
    if (slot.m_voltagePresent)
        line.append_sprintf(" %s%s\033[39m \033[32m%2d.%02dV\033[39m \033[97m%4dmA\033[39m \033[95m%s\033[39m", colour,
                            symbol, slot.m_voltage10mv / 100, slot.m_voltage10mv % 100, slot.m_milliAmps,
                            shown.c_str());
    else
        line.append_sprintf(" %s%s\033[39m \033[97m%4dmA\033[39m \033[95m%s\033[39m", colour, symbol, slot.m_milliAmps,
                            shown.c_str());
}

// What the system says of the attached device's power.
void AppendNodePower(FixedString<256>& line, const USBNode* node) {
    if (!node) {
        line.append(" \033[39m \033[39m");
        return;
    }
    const USBPowerState state = node->GetCurrentPowerState();
    // An unknown state counts as on, so a device whose state can't be told is not drawn as
    // sleeping.
    const bool on = state == USBPowerState::Unknown || state == USBPowerState::D0;
    line.append_sprintf(" %s●\033[39m", on ? "\033[93m" : "\033[91m");
    if (!on)
        line.append_sprintf("\033[95m < %s (%s) >\033[39m", USBPowerStateDescription(state),
                            USBPowerStateToString(state));
}

}  // namespace

// Finds the device at a location through a map that is kept between calls, because AddPortLines
// asks twice for each visible port. The returned pointer shares ownership, so the node outlives a
// later rebuild of the map.
std::shared_ptr<USBNode> CoreStatusConsoleItemDiscoveredHubs::NodeAt(LocationID location) {
    const USBTree* tree = USBTree::Instance();
    if (!tree || location == kNoLocation) return nullptr;
    const std::uint64_t hash = tree->GetTreeHash();
    const auto now = std::chrono::steady_clock::now();
    // A changed tree hash rebuilds the map at once. The one-second limit rebuilds it even when the
    // hash is the same, which bounds how long an old entry can be served.
    if (hash != m_nodesHash || now - m_nodesTime >= std::chrono::seconds(1)) {
        m_nodes.clear();
        // The first node at a location wins, as in the tree's own lookup.
        for (const auto& node : tree->GetAllUSBNodesList())
            if (node && node->m_hostControllerType != HostControllerType::Thunderbolt)
                m_nodes.emplace(node->m_locationID, node);
        m_nodesHash = hash;
        m_nodesTime = now;
    }
    const auto found = m_nodes.find(location);
    return found == m_nodes.end() ? nullptr : found->second;
}

void CoreStatusConsoleItemDiscoveredHubs::AddPortLines(Device& hub, bool connected, const std::string& address,
                                                       const std::string& serialNumber) {
    const std::uint64_t ports = hub.GetPortCount();
    for (std::uint64_t port = 1; port <= ports; ++port) {
        // A line outside the window skips the lookups but still adds an empty row. Without it the
        // row numbers below would shift and a key press would act on the wrong port.
        if (!IsNextLineShown()) {
            AddRow({address, serialNumber, port}, {}, {});
            continue;
        }
        // Starts as two absent locations. The low half is the USB 2 location and the high half the
        // USB 3 one: 0x0020000000100000 splits into 0x00100000 and 0x00200000.
        std::uint64_t pair = ~std::uint64_t{0};
        {
            const auto board = hub.GetData_bd();
            pair = board->GetLocationIDPairForPortNumber(static_cast<int>(port));
        }
        const auto usb2 = static_cast<LocationID>(pair & 0xFFFFFFFF);
        const auto usb3 = static_cast<LocationID>(pair >> 32);
        const auto node2 = NodeAt(usb2);
        const auto node3 = NodeAt(usb3);
        // When both locations have a device, the USB 3 one supplies the details on the line.
        const std::shared_ptr<USBNode> node = node3 ? node3 : node2;

        FixedString<256> line;
        const char* mark = port == ports ? "└─" : "│ ";
        if (usb3 != kNoLocation)
            line.sprintf("%s%2d %s%08x\033[39m / %s%08x\033[39m", mark, static_cast<int>(port), node2 ? kFound : "",
                         static_cast<unsigned>(usb2), node3 ? kFound : "", static_cast<unsigned>(usb3));
        else
            line.sprintf("%s%2d %s%08x\033[39m", mark, static_cast<int>(port), node ? kFound : "",
                         static_cast<unsigned>(node ? node->m_locationID : usb2));

        // The hub's own reading is preferred. If the hub is not connected or has no state for the
        // port, the system's view of the device is drawn instead.
        const auto slot = connected ? hub.GetSlotState(port) : nullptr;
        if (slot)
            AppendSlotPower(line, *slot);
        else
            AppendNodePower(line, node.get());

        std::string key;
        if (node) {
            if (node->m_connectionStatus != USBConnectionStatus::DeviceConnected)
                line.append_sprintf("\033[91m !! %s !!\033[39m", USBConnectionStatusToString(node->m_connectionStatus));
            FixedString<48> description, speed, version;
            node->m_speed.Description(description, USBVersion{0x0300});
            node->m_speed.ToString(speed, false);
            // The short speed is added only if the description does not already end with it, which
            // avoids showing it twice.
            if (!description.view().ends_with(speed.view())) description.append_sprintf(" %s", speed.c_str());
            node->m_usbVersion.ToString(version, false);
            const std::string& serial = node->m_serialNumber;
            line.append_sprintf(" [%s %s] %s%s %s (%s)%s", version.c_str(), description.c_str(), HighlightOn(serial),
                                PrintableText(node->m_manufacturer).c_str(), PrintableText(node->m_description).c_str(),
                                serial.empty() ? "No serial" : PrintableText(serial).c_str(), HighlightOff(serial));
            // The line is keyed by the attached device's serial number, while the row keeps the
            // hub's, which SetCurrentPortMode needs to find the hub.
            key = serial;
        }
        AddRow({address, serialNumber, port}, key, line.view());
    }
}

}  // namespace qdrm::api
