/*
 * Draws what was last posted to the cloud: errors by organisation, then ping times and counts,
 * then the posted hubs and devices. UpdateContent works from map copies taken at the start of its
 * blocks and hands each posted status to AddNode, which looks up the live node and adds hub state
 * or battery level to the line. Blocks that are empty are left out, and a flag carries whether a
 * separating blank line is due.
 */
#include <cinttypes>

#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/console/CoreStatusConsole.h"
#include "qdrmapi/console/CoreStatusConsoleCloudItems.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// The hub's state word for the posted-status line.
const char* HubWord(const Device& hub) {
    // The first match wins, so the order ranks the states: a hub that has left the tree reads
    // "disconnected" even if it is also locked or connected.
    if (hub.WasRemovedFromUSBTree()) return "disconnected";
    if (hub.IsLocked()) return "locked";
    if (hub.IsConnected()) return "connected";
    if (hub.IsFlashingFirmware()) return "flashing";
    return "idle";
}

}  // namespace

void CoreStatusConsoleCloudStatus::UpdateContent() {
    const auto statuses = m_source->GetLastPostedStatuses();
    const auto errors = m_source->GetOrganizationErrors();
    if (errors.empty())
        AddHeader("   Posted Cloud: \033[92m%zu\033[39m", statuses.size());
    else
        AddHeader("   Posted Cloud: \033[92m%zu\033[39m (\033[91m%zu\033[39m errors)", statuses.size(), errors.size());
    // The statuses and errors are read before this return because the header shows their counts
    // even while the section is collapsed.
    if (!m_expanded) return;

    bool written = false;
    if (!errors.empty()) {
        AddLine({}, "Organization Errors:");
        const int columns = m_console->WindowWidth() - kErrorIndent;
        // In a window narrower than the indent, columns is negative and a plain cast would turn it
        // into a huge width. It becomes 0 first, and kMinimumWrap then sets the floor.
        const std::size_t width = std::max<std::size_t>(columns > 0 ? static_cast<std::size_t>(columns) : 0, kMinimumWrap);
        for (const auto& [organisation, error] : errors) {
            // The cloud's own words, drawn escaped.
            const std::string text = PrintableText(error);
            const auto pieces = WrapOnBlanks(text, width);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                // A view has no terminating null, so the piece is copied before it goes to %s.
                const std::string piece(pieces[i]);
                // The organisation stands before the first piece only. Later pieces start after 2
                // + 36 + 3 = 41 blanks, which lines them up with the first when the organisation's
                // text is 36 columns wide.
                if (i == 0)
                    AddLine({}, "  %s : \033[91m%s\033[39m", PrintableText(organisation).c_str(), piece.c_str());
                else
                    AddLine({}, "  %*s   \033[91m%s\033[39m", 36, "", piece.c_str());
            }
        }
        written = true;
    }

    // One time serves all the ages below, so the lines of a pass agree with each other.
    const auto now = std::chrono::system_clock::now();
    const auto sent = m_source->GetOrganizationDataSent();
    if (!sent.empty()) {
        if (written) AddLine({}, "%s", "");
        AddLine({}, "Organization Updates:");
        for (const auto& [organisation, items] : sent) {
            // A ping time still at the clock's epoch means no ping yet. Its age would be the whole
            // time since the epoch, so the text shows "Never" and a zero duration, while the
            // colour still follows the real age.
            const bool never = items.lastPing.time_since_epoch().count() == 0;
            const auto age = now - items.lastPing;
            FixedString<32> when, ago;
            if (never) {
                when.append("Never");
            } else {
                const std::time_t seconds = std::chrono::system_clock::to_time_t(items.lastPing);
                std::tm local{};
                ::localtime_r(&seconds, &local);
                char text[32];
                std::strftime(text, sizeof text, "%H:%M:%S", &local);
                when.append(text);
            }
            chrono::PrettyDuration(ago, never ? std::chrono::nanoseconds{0} : std::chrono::nanoseconds(age));
            AddLine({},
                    "\033[96m%s\033[39m - Hub x\033[32m%6d\033[39m, Device x\033[32m%6d\033[39m, Pinged @ "
                    "\033[32m%s\033[39m (%s%s\033[39m ago)",
                    PrintableText(organisation).c_str(), items.hubsPosted, items.devicesPosted, when.c_str(),
                    age > kLatePing ? "\033[91m" : "\033[32m", ago.c_str());
        }
        written = true;
    }

    if (statuses.empty()) return;
    if (written) AddLine({}, "%s", "");
    AddLine({}, "  %-59sCount :%21s : %-40sState", "Serial Number", "Cloud Hash", "Manufacturer & Name");
    // Hubs first, then devices, each group headed by organisation.
    for (const bool hubs : {true, false}) {
        // Starting from null in both passes gives hubs and devices their own first heading. The
        // pointer refers into the statuses copy, which stays unchanged while the loops run.
        const std::string* organisation = nullptr;
        bool groupWritten = false;
        for (const auto& [key, status] : statuses) {
            if (status.isHub != hubs) continue;
            // The map runs in key order and a heading is written whenever the organisation differs
            // from the line before, so entries of A, A, B give two headings.
            if (!organisation || *organisation != status.organization) {
                if (groupWritten) AddLine({}, "%s", "");
                AddLine({}, "Org: \033[32m%s\033[39m", PrintableText(status.organization).c_str());
                organisation = &status.organization;
            }
            AddNode(key, status, now);
            groupWritten = true;
        }
    }
}

// Builds one posted line in stages: detail holds hash and name, full adds the hub's state or the
// battery level, and text takes the fullest one available. Without a node, text stays empty and
// the line still shows serial number, age, kind and post count.
void CoreStatusConsoleCloudStatus::AddNode(const std::string& key, const CloudConsoleSource::PostedStatus& status,
                                           std::chrono::system_clock::time_point now) {
    // The weak pointer may have expired since the post, for instance after a replug made a new
    // node. The tree is then asked by location and, failing that, by serial number. The shared
    // pointer keeps the node alive while the line is built.
    std::shared_ptr<USBNode> node = status.node.lock();
    const USBTree* tree = USBTree::Instance();
    if (!node && tree) node = tree->FindNodeByLocationID(static_cast<LocationID>(status.locationId));
    if (!node && tree) node = tree->FindNodeBySerialNumber(status.serialNumber, true, false);

    std::string text;
    if (node) {
        FixedString<256> detail;
        // The name stored with the post comes first; the node's manufacturer and description stand
        // in when it is empty.
        if (!status.name.empty())
            detail.sprintf(" :%21" PRIu64 " : %s", node->GetCloudStorageHash(), PrintableText(status.name).c_str());
        else
            detail.sprintf(" :%21" PRIu64 " : %s %s", node->GetCloudStorageHash(),
                           PrintableText(node->m_manufacturer).c_str(), PrintableText(node->m_description).c_str());
        FixedString<320> full;
        if (status.isHub) {
            // Hubs stay registered until discovery shuts down, after the console.
            common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial,
                                                    node->GetVirtualSerialPort());
            descriptor.SetSerialNumber(node->m_serialNumber);
            auto* discovery = CoreDiscovery::Instance();
            if (const Device* hub = discovery ? discovery->GetRawDeviceForConsoleDebug(descriptor) : nullptr)
                full.sprintf("%-65s %s", detail.c_str(), HubWord(*hub));
        } else if (const auto* monitor = BatteryMonitor::Instance()) {
            if (const auto battery = monitor->GetBatteryData(node->m_serialNumber, false)) {
                const BatteryValues values = battery->Values();
                const std::string charging(GetBatteryChargingStatusString(values.m_chargingStatus));
                full.sprintf("%-60s %3d%% %s", detail.c_str(), values.m_currentLevel, charging.c_str());
            }
        }
        // Full is still empty when discovery has no such hub or there is no battery data for the
        // device, and the line then ends after the name.
        text = full.empty() ? detail.str() : full.str();
    }
    FixedString<32> since;
    chrono::PrettyDuration(since, std::chrono::nanoseconds(now - status.lastPosted));
    // Compares with the serial number selected on the page, which a line of another section may
    // have set, so the same device stands out here too.
    const bool highlighted = IsHighlightedSerialNumber(status.serialNumber);
    AddLine(key, "%s  %-42s\033[32m%10s\033[39m %s x%6d%s", highlighted ? "\033[93m" : "",
            PrintableText(status.serialNumber).c_str(), since.c_str(), status.isHub ? "HUB" : "   ", status.postCount,
            text.c_str());
}

}  // namespace qdrm::api
