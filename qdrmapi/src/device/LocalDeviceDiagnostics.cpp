// A local hub's diagnostics: stored-settings batches, the endpoint-memory report and
// the change-detection hash of the cloud inventory.
#include <map>

#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/ClientTurn.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/device/SettingsLine.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/HashCombine.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::api {

namespace {

constexpr std::string_view kUnlock = "settings_unlock";

void AppendLine(std::string& text, std::string_view line) {
    if (!text.empty()) text += '\n';
    text += line;
}

// `location` cut to the depth of `root` is `root`.
bool IsAtOrBelow(LocationID location, LocationID root) {
    if (location == InvalidLocationID || root == InvalidLocationID) return false;
    const int depth = GetLocationIDDepth(root);
    while (location != InvalidLocationID && GetLocationIDDepth(location) > depth)
        location = GetParentLocationID(location);
    return location == root;
}

struct EndpointCount {
    std::int64_t m_endpoints = 0;
    std::int64_t m_memory = 0;
};

EndpointCount Own(const USBNode& node) {
    return {node.GetNumberOfOpenEndpoints(true, false), node.GetEndPointMemoryUsage(false)};
}

EndpointCount Recursive(const USBNode& node) {
    return {node.GetNumberOfOpenEndpoints(true, true), node.GetEndPointMemoryUsage(true)};
}

void AddSelf(Device::EndPointMemoryUsageHub& record, const USBNode& node) {
    const EndpointCount own = Own(node);
    record.m_selfEndpoints += own.m_endpoints;
    record.m_selfMemory += own.m_memory;
}

}  // namespace

ScriptEnd LocalDevice::RunNvRamStrings(std::string& output, std::string_view text) {
    output.clear();
    // A batch saved with CRLF line ends runs as one with LF ends.
    std::vector<std::string> lines;
    for (const std::string_view line : SplitCommandLines(text)) lines.emplace_back(line);
    // A line that is no settings command is never sent, nor anything of its batch.
    bool refused = false;
    for (const std::string& line : lines) {
        if (IsSettingsLine(line)) continue;
        AppendLine(output, "Refused '" + PrintableText(line) + "': not a hub settings command");
        refused = true;
    }
    if (refused) return ScriptEnd::Failed;
    if (lines.empty()) return ScriptEnd::Whole;

    // What the batch changed is read back once, as it ends: by its own last line when that
    // reads, else before its answer all the same.
    ReadBackAtEnd atEnd(*this);
    // The hub's count of lines written before the batch's read-back line, and its reply.
    std::uint64_t readBackAfter = 0;
    std::vector<std::string> listing;
    ScriptEnd end = ScriptEnd::Whole;
    bool readBack = false;
    {
        // The batch begins on the hub as it is now, also when it waits for the command
        // line: once the hub leaves the USB tree, the batch ends.
        NoteRequestBegins();
        // The polls have their turn before the batch, none between its lines.
        const ClientTurn turn(*this);
        // The batch keeps the hub's command line to itself, also while it waits for its
        // turn: other requests of the hub then wait for it without holding one.
        const auto serial = LockCommandLine();
        BlockAutoUpdates pause(*this, "RunNvRamStrings");
        const std::size_t given = lines.size();
        lines.emplace_back("settings_display");
        std::string errors;
        for (std::size_t n = 0; n < lines.size(); ++n) {
            // Other hubs' requests take their turn between two lines; this hub stays paused.
            if (n != 0) GiveTurnHoldingCommandLine();
            const std::string& line = lines[n];
            const auto reply = std::make_shared<std::vector<std::string>>();
            const auto error = std::make_shared<std::string>();
            if (n >= given) readBackAfter = LinesWritten();
            const LineOutcome outcome = SendCommandWaitOutcome(line, reply, error, false, kTypedCommandWait);
            // The read-back is the service's own: whatever becomes of it (no answer, the link
            // or the hub gone, a stop) cut no line of the client's; the settings are read
            // again later.
            if (n >= given && outcome != LineOutcome::Answered) break;
            if (n >= given) {
                readBack = true;
                listing = *reply;
            }
            // A hub that left the USB tree, restarted or lost its link meanwhile is sent
            // nothing more of the batch: it was meant for the hub as it was. The line in
            // flight may have run; the rest, counted as the client gave them (the settings
            // shown last are the batch's own), did not.
            if (outcome == LineOutcome::NotRun || outcome == LineOutcome::Unknown) {
                const bool left = CutAsHubLeft(*error);
                const std::size_t rest = outcome == LineOutcome::NotRun ? given - n : given - n - 1;
                if (outcome == LineOutcome::Unknown) AppendLine(errors, "Sent '" + line + "' : " + *error);
                if (rest != 0) AppendLine(errors, left ? NotRunAsHubLeft(rest) : NotRunAsHubRestarted(rest));
                end = left ? ScriptEnd::HubLeft : ScriptEnd::HubRestarted;
                break;
            }
            if (outcome == LineOutcome::Failed) {
                AppendLine(errors, "Failed to run '" + line + "' : " + (error->empty() ? "no reply" : *error));
                if (end == ScriptEnd::Whole) end = ScriptEnd::Failed;
                continue;
            }
            const bool unconfirmed =
                (line == kUnlock && (reply->empty() || reply->front() != "Unlocked")) ||
                (line.starts_with(kSettingsSetPrefix) && (reply->empty() || reply->front() != "Setting updated"));
            if (unconfirmed) {
                output = "Failed to run '" + line + "'";
                if (end == ScriptEnd::Whole) end = ScriptEnd::Failed;
                break;
            }
            for (const std::string& replyLine : *reply) AppendLine(output, replyLine);
        }
        // The errors of the lines the hub refused are reported, not dropped.
        if (!errors.empty()) AppendLine(output, errors);
    }
    // The listing was asked for after every line the batch ran: it is the settings as the
    // batch left them, also when some of its lines failed.
    if (readBack) {
        for (const auto& settings : GetParsers({&LocalDevice::m_parserSettings})) settings->Parse(listing, readBackAfter + 1);
        NotifyStateChanged();
    }
    return end;
}

std::vector<Device::EndPointMemoryUsageHub> LocalDevice::GetEndPointMemoryUsage(bool combine) const {
    std::vector<EndPointMemoryUsageHub> list;
    const auto tree = IUSBTreeLookup::Current();
    if (!tree) return list;
    const data::state::SlotMap slots = GetData_state()->GetSlotStates();

    std::map<LocationID, std::shared_ptr<USBNode>> portNodes;
    for (const auto& [port, slot] : slots) {
        if (!slot) continue;
        const LocationID location = slot->GetLocationID();
        if (location == InvalidLocationID) continue;
        portNodes[location] = slot->GetUSBNode();
    }

    std::vector<LocationID> roots;
    LocationID hostPort = InvalidLocationID;
    bool isUSB3 = false;
    {
        const auto board = GetData_bd();
        for (std::size_t port = 0; port < board->m_portCount; ++port) {
            const std::uint64_t pair = board->GetLocationIDPairForPortNumber(static_cast<int>(port));
            const auto usb2 = static_cast<LocationID>(pair);
            const auto usb3 = static_cast<LocationID>(pair >> 32);
            if (usb2 == InvalidLocationID || usb3 == InvalidLocationID) continue;
            // A device seen on one side of a port is the port's on the other side too.
            std::shared_ptr<USBNode>& two = portNodes[usb2];
            std::shared_ptr<USBNode>& three = portNodes[usb3];
            if (two && !three)
                three = two;
            else if (three && !two)
                two = three;
        }
        board->GetRootLocationIDList(roots);
        hostPort = board->GetHostPortLocationID();
        isUSB3 = board->m_isUSB3;
    }
    std::string model;
    {
        const auto identity = GetData_id();
        model = identity->m_model;
    }

    std::size_t combined = SIZE_MAX;
    for (const LocationID root : roots) {
        const auto node = tree->FindNodeByLocationID(root);
        if (!node) continue;
        const bool xhci = node->m_hostControllerType == HostControllerType::XHCI;
        if (combine && !xhci) {
            if (combined == SIZE_MAX) {
                combined = list.size();
                list.emplace_back();
            }
        } else {
            list.emplace_back();
        }
        EndPointMemoryUsageHub& record = combine && !xhci ? list[combined] : list.back();
        record.m_endpointMemoryLimit = node->m_endpointMemoryLimit;
        record.m_hardware = model;
        record.m_locationID = root;
        if (xhci) {
            FixedString<64> type;
            type.sprintf("Thunderbolt XHCI Root %hu", node->m_vidPid.m_productID);
            record.m_nodeType = type.str();
        } else {
            record.m_nodeType = !isUSB3   ? "USB2 Root"
                                : combine ? "Combined USB2 and USB3"
                                          : (node->m_usbVersion.m_version < 0x0300 ? "USB2 Root" : "USB3 Root");
        }

        AddSelf(record, *node);
        const EndpointCount all = Recursive(*node);
        record.m_recursiveEndpoints += all.m_endpoints;
        record.m_recursiveMemory += all.m_memory;

        // The hub's own chips below the root.
        for (const auto& child : tree->GetUSBNodeChildEntries(node)) {
            if (!child || portNodes.count(child->m_locationID) != 0 || child->m_locationID == hostPort) continue;
            AddSelf(record, *child);
        }
        // The hub's serial (control) device counts to the chip it hangs below.
        if (hostPort != InvalidLocationID && hostPort != root && IsAtOrBelow(hostPort, root))
            if (const auto control = tree->FindNodeByLocationID(hostPort)) AddSelf(record, *control);

        for (const auto& [port, slot] : slots) {
            if (!slot) continue;
            const auto device = slot->GetUSBNode();
            if (!device) continue;
            const LocationID location = device->m_locationID;
            if (location == InvalidLocationID || location == root || !IsAtOrBelow(location, root)) continue;
            const EndpointCount own = Own(*device);
            const EndpointCount below = Recursive(*device);
            record.m_portsOnlyEndpoints += own.m_endpoints;
            record.m_portsOnlyMemory += own.m_memory;
            EndpointMemoryUsagePort& entry = record.m_ports[device->GetHubPortAssignment().m_hubPort];
            entry.m_node = device;
            entry.m_selfEndpoints += own.m_endpoints;
            entry.m_selfMemory += own.m_memory;
            entry.m_allEndpoints += below.m_endpoints;
            entry.m_allMemory += below.m_memory;
        }
        record.m_selfWithPortsEndpoints = record.m_selfEndpoints + record.m_portsOnlyEndpoints;
        record.m_selfWithPortsMemory = record.m_selfMemory + record.m_portsOnlyMemory;
    }
    return list;
}

std::uint64_t LocalDevice::GetCloudStorageHash() {
    std::uint64_t seed = 0x87654321;
    lib::hash_combine(seed, APIVersion::GetSystemVersion().m_buildValue, m_removedFromUSBTree.load(), m_locked.load(),
                      static_cast<std::int64_t>(GetConnectionErrorCode().value()), IsConnected(), GetRootLocationID(),
                      m_descriptor.GetAddress());
    {
        const auto identity = GetData_id();
        lib::hash_combine(seed, identity->m_firmwareRevision, identity->m_bootloaderRevision, identity->m_model);
    }
    lib::hash_combine(seed, lib::HashValue(GetFirmwareRequirements(false)));
    // The settings the hub holds now, when they are known: none while being read again.
    std::shared_ptr<const data::settings::Values> values;
    if (IsReadingCurrent(HeldReading::Settings)) {
        const auto settings = GetData_settings();
        values = settings->m_values;
    }
    if (values)
        for (const auto& [name, value] : *values) lib::hash_combine(seed, name, value);
    return seed;
}

}  // namespace qdrm::api
