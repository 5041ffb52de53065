// The tree as text, for the service log (no colours) and the status console (colours,
// a highlighted line, and what each line shows so that a line can be selected).
#include <cstdarg>
#include <cstdio>

#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// This restores only the default foreground colour, so it ends any of the colours below without
// touching other terminal attributes.
constexpr const char* kDefault = "\x1b[39m";
constexpr const char* kRed = "\x1b[91m";
constexpr const char* kGreen = "\x1b[92m";
constexpr const char* kYellow = "\x1b[93m";
constexpr const char* kMagenta = "\x1b[95m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kWhite = "\x1b[97m";
constexpr const char* kVolume = "\x1b[32m";
constexpr std::uint16_t kCa3bVendor = 0xCA3B;

// Formats into a stack buffer first and turns to the heap only for text that does not fit. An
// empty result or a formatting error appends nothing.
__attribute__((format(printf, 2, 3))) void Append(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length <= 0) return;
    // The length leaves out the terminating zero, so 511 characters still fit the buffer and 512
    // take the long path.
    if (static_cast<std::size_t>(length) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(length));
        return;
    }
    // Long texts (names, paths) are written whole.
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again for the second
    // pass.
    va_start(arguments, format);
    std::vsnprintf(large.data(), large.size(), format, arguments);
    va_end(arguments);
    // Drops the extra character that was reserved for the terminating zero, which would otherwise
    // end up inside the output.
    large.pop_back();
    out += large;
}

// "%llu %s" with the value shifted down to the largest unit it reaches.
std::string SizeText(std::uint64_t value) {
    // For 1536 the loop passes 1024 but not 1048576, so unit is 1 and 1536 >> 10 prints as 1:
    // fractions are cut off, not rounded. The bound on SUFFIX keeps very large values at the last
    // unit.
    std::size_t unit = 0;
    while (unit + 1 < std::size(SUFFIX) && value >= (std::uint64_t{1} << (10 * (unit + 1)))) ++unit;
    std::string text;
    Append(text, "%llu %s", static_cast<unsigned long long>(value >> (10 * unit)), SUFFIX[unit]);
    return text;
}

// What a line shows: a device's serial number, a controller's hardware id.
std::string LineIdentifier(const USBNode& node) {
    // Unknown is the type of an ordinary device, one that is not a host controller. A device
    // without a serial number gives an empty identifier.
    if (node.m_hostControllerType == HostControllerType::Unknown ||
        node.m_hostControllerType == HostControllerType::Thunderbolt)
        return node.m_serialNumber;
    return node.GetHostControllerHardwareID();
}

bool HasSuperSpeedError(const USBNode& node) {
    if (!node.m_errors) return false;
    for (const USBErrorData& error : *node.m_errors)
        if (error.m_error == USBError::SuperSpeedBelowUSB3) return true;
    return false;
}

std::string SpeedText(const USBSpeed& speed) {
    std::string text;
    speed.ToString(text, false);
    return text;
}

std::string VersionText(USBVersion version, bool bare) {
    std::string text;
    version.ToString(text, bare);
    return text;
}

}  // namespace

// These two share a signature so that the drawing code can pick one through a function pointer.
// The second returns empty text, so the same format strings serve coloured and plain output.
const char* ColourHighlight(const char* sequence) { return sequence; }
const char* ColourNoHighlight(const char* /*sequence*/) { return ""; }

// Each flag stands for one ancestor and tells whether it was the last among its siblings. A last
// ancestor leaves a blank column, any other a vertical line that leads down to its next sibling.
void USBTree::PrefixBaseLineDrawingCharacters(const LevelFlags& levels, std::string& line) const {
    for (const bool last : levels) line += last ? "  " : "\u2502 ";
}

// Root nodes get no connector. For the first of two nodes at level 2 whose parent has later
// siblings, levels is {false} and the prefix is a vertical line followed by a tee.
void USBTree::PrefixLineDrawingCharacters(const LevelFlags& levels, std::string& line, int level,
                                          std::size_t position, const NodeList& nodes) const {
    PrefixBaseLineDrawingCharacters(levels, line);
    if (level > 0) line += position + 1 < nodes.size() ? "\u251c\u2500" : "\u2514\u2500";
}

// This overload takes the lock and the recursive one does not. Without a tree, out and identifiers
// are left as they were.
void USBTree::GetHumanReadableTree(std::string& out, std::string_view highlight,
                                   std::vector<std::string>* identifiers) const {
    // Exclusive: the volumes looked up on the way may change the nodes.
    std::lock_guard lock(m_treeMutex);
    if (!m_tree) return;
    LevelFlags levels;
    GetHumanReadableTree(out, *m_tree, levels, m_tree->m_rootNodes, highlight, identifiers, 0);
}

// Appends one line per node, then its errors, then its children. Each line also adds one
// identifier, so when both outputs start empty, the index of a line in the text is its index in
// identifiers. A new kind of line must add an identifier too, or selection shifts.
void USBTree::GetHumanReadableTree(std::string& out, const USBTreeDiscoveryData& data, LevelFlags& levels,
                                   const NodeList& nodes, std::string_view highlight,
                                   std::vector<std::string>* identifiers, int level) const {
    // A non-empty highlight is what turns colours on. To get colours with no line highlighted, a
    // caller has to pass text that matches no identifier.
    const bool colour = !highlight.empty();
    const auto paint = colour ? ColourHighlight : ColourNoHighlight;
    for (std::size_t position = 0; position < nodes.size(); ++position) {
        const NodePtr& node = nodes[position];
        const USBNode& n = *node;
        const std::string identifier = LineIdentifier(n);
        if (identifiers) identifiers->push_back(identifier);

        std::string line;
        PrefixLineDrawingCharacters(levels, line, level, position, nodes);
        Append(line, "%08x ", n.m_locationID);
        if (n.m_usb3CompanionLocationID != InvalidLocationID) Append(line, "(%08x) ", n.m_usb3CompanionLocationID);
        Append(line, "[%04x:%04x] ", n.m_vidPid.m_vendorID, n.m_vidPid.m_productID);
        if (n.m_hostControllerType == HostControllerType::Unknown) {
            // The version turns red when the node carries the SuperSpeedBelowUSB3 error; the
            // error's own line follows further down.
            const bool warn = colour && HasSuperSpeedError(n);
            Append(line, "(%s%s%s%s %s", warn ? kRed : "", VersionText(n.m_usbVersion, false).c_str(),
                   warn ? kDefault : "", n.m_isHub ? " Hub" : "", SpeedText(n.m_speed).c_str());
        } else {
            Append(line, "(%s %s %s", HostControllerTypeToString(n.m_hostControllerType),
                   VersionText(n.m_usbVersion, n.m_hostControllerType == HostControllerType::Thunderbolt).c_str(),
                   SpeedText(n.m_speed).c_str());
        }
        // The speed the device could reach, where it is not the one it runs at.
        const std::uint64_t capability = n.m_capabilitySpeed.GetBitsPerSecond();
        // Speeds are compared in bits per second, so the same rate written with another value and
        // unit is not shown as a difference. A zero value or a unit above 3 is not shown either.
        if (n.m_capabilitySpeed.m_unit <= 3 && n.m_capabilitySpeed.m_value != 0 &&
            capability != n.m_speed.GetBitsPerSecond())
            Append(line, "/%s%s%s", paint(kCyan), SpeedText(n.m_capabilitySpeed).c_str(), paint(kDefault));
        line += ")";
        // An empty identifier can never match here, because colour implies a non-empty highlight.
        // The yellow lasts until the next return to the default colour, at the latest after the
        // serial number or the port.
        if (colour && highlight == identifier) line += kYellow;
        // Device strings are drawn escaped: a name cannot break the line or reach the terminal.
        if (!n.m_manufacturer.empty()) line += " " + PrintableText(n.m_manufacturer);
        if (!n.m_description.empty()) line += " " + PrintableText(n.m_description);
        if (!n.m_serialNumber.empty()) {
            line += " (" + PrintableText(n.m_serialNumber);
            if (colour) line += kDefault;
            line += ")";
        }
        if (const USBPowerState power = GetCurrentPowerState(n); static_cast<int>(power) >= 2)
            Append(line, " %s<%s (%s)>%s", paint(kMagenta), USBPowerStateDescription(power),
                   USBPowerStateToString(power), paint(kDefault));
        if (n.m_connectionStatus != USBConnectionStatus::DeviceConnected)
            Append(line, " %s!! %s !!%s", paint(kRed), USBConnectionStatusToString(n.m_connectionStatus),
                   paint(kDefault));
        if (const std::string port = n.GetVirtualSerialPort(); !port.empty())
            Append(line, " @ %s%s%s", paint(kGreen), PrintableText(port).c_str(), paint(kDefault));
        if (colour) line += kDefault;

        if (n.m_hostControllerType != HostControllerType::Thunderbolt) {
            const std::uint32_t total = n.GetNumberOfOpenEndpoints(true, true);
            // Remembers whether an opening bracket was written, so that the closing one is added
            // only then.
            bool bracket = false;
            // Hubs, nodes without a valid location and nodes without a first hop get the long form
            // with totals. Other devices get only their own pipes, and no bracket when both of
            // their counts are zero.
            if (n.m_isHub || n.m_locationID == InvalidLocationID || !HasFirstHop(n.m_locationID)) {
                const std::uint32_t maximum = n.GetMaximumNumberOfEndpoints(true);
                if (maximum != 0)
                    Append(line, " [%d/%d pipes, %d/%d total", static_cast<int>(n.m_openEndpoints),
                           static_cast<int>(n.m_maxEndpoints), static_cast<int>(total), static_cast<int>(maximum));
                else
                    Append(line, " [%d pipe%s, %d total", static_cast<int>(n.m_openEndpoints),
                           n.m_openEndpoints == 1 ? "" : "s", static_cast<int>(total));
                bracket = true;
            } else if (n.m_openEndpoints != 0 || n.m_maxEndpoints != 0) {
                if (n.m_maxEndpoints == 0)
                    Append(line, " [%d pipe%s", static_cast<int>(n.m_openEndpoints), n.m_openEndpoints == 1 ? "" : "s");
                else
                    Append(line, " [%d/%d pipes", static_cast<int>(n.m_openEndpoints), static_cast<int>(n.m_maxEndpoints));
                bracket = true;
            }
            if (total < n.m_peakOpenEndpoints) Append(line, ", %d peak", static_cast<int>(n.m_peakOpenEndpoints));
            if (n.m_hostControllerType == HostControllerType::Unknown) {
                Append(line, ", used %s%s%s", paint(kWhite), SizeText(n.GetEndPointMemoryUsage(true)).c_str(),
                       paint(kDefault));
            } else {
                // An xHCI controller with this vendor id is measured by its own endpoint usage;
                // every other controller takes its figure from the discovery data. A figure of
                // zero prints nothing, not even the peak.
                const std::uint32_t figure =
                    n.m_hostControllerType == HostControllerType::XHCI && n.m_vidPid.m_vendorID == kCa3bVendor
                        ? n.GetEndPointMemoryUsage(true)
                        : data.GetUSBMemoryUsage(node.get());
                if (figure != 0) {
                    if (n.m_endpointMemoryLimit == 0) {
                        Append(line, ", used %s%s%s", paint(kWhite), SizeText(figure).c_str(), paint(kDefault));
                    } else {
                        // The product is formed in 64 bits because figure * 100 passes the 32-bit
                        // range from about 43 million on. The division drops fractions: 61 of 64
                        // gives 95 and is yellow, 62 of 64 gives 96 and is red.
                        const auto percent =
                            static_cast<int>(std::uint64_t{figure} * 100 / n.m_endpointMemoryLimit);
                        const char* const shade = percent > 95 ? kRed : percent > 90 ? kYellow : kWhite;
                        Append(line, ", used %s%s%s of %s (%s%d%%%s)", paint(shade), SizeText(figure).c_str(),
                               paint(kDefault), SizeText(n.m_endpointMemoryLimit).c_str(), paint(shade), percent,
                               paint(kDefault));
                    }
                    if (figure < n.m_peakEndpointMemory)
                        Append(line, ", %s peak", SizeText(n.m_peakEndpointMemory).c_str());
                }
            }
            if (bracket) line += "]";
        }

        if (const auto drive = GetFlashDriveVolume(node)) {
            // A drive without volumes is shown by its own path and sizes. Otherwise each volume is
            // added to the same line, and an empty format marks it as not formatted.
            if (drive->m_volumes.empty()) {
                Append(line, " > %s%s (%s / %s)%s", paint(kVolume), PrintableText(drive->m_path).c_str(),
                       SizeText(drive->m_free).c_str(), SizeText(drive->m_size).c_str(), paint(kDefault));
            } else {
                for (const auto& [id, volume] : drive->m_volumes) {
                    if (volume.m_format.empty())
                        Append(line, " > %s%s (not formatted)%s", paint(kVolume),
                               PrintableText(volume.m_path).c_str(), paint(kDefault));
                    else
                        Append(line, " > %s%s (%s : %s : %s / %s)%s", paint(kVolume),
                               PrintableText(volume.m_path).c_str(),
                               volume.m_name.empty() ? "<no label>" : PrintableText(volume.m_name).c_str(),
                               PrintableText(volume.m_format).c_str(),
                               SizeText(volume.m_free).c_str(), SizeText(volume.m_size).c_str(), paint(kDefault));
                }
            }
        }

        // The line break goes in front of a line, so the text ends without one and can be appended
        // to earlier output.
        if (!out.empty()) out += "\n";
        out += line;
        // Pushed before errors and children are drawn, since both are indented below this node,
        // and popped after them because levels is shared by the whole recursion. Roots push
        // nothing, so their children start at the left edge.
        if (level > 0) levels.push_back(position + 1 == nodes.size());
        if (n.m_errors) AppendUSBErrors(n, identifiers, levels, out, colour);
        GetHumanReadableTree(out, data, levels, n.m_children, highlight, identifiers, level + 1);
        if (level > 0) levels.pop_back();
    }
}

// The caller has already checked that m_errors is set; it is dereferenced here without another
// test.
void USBTree::AppendUSBErrors(const USBNode& node, std::vector<std::string>* identifiers, const LevelFlags& levels,
                              std::string& out, bool colour) const {
    const auto& errors = *node.m_errors;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // An error without a text gets neither a line nor an identifier, which keeps the two
        // outputs in step.
        if (!GetUSBErrorString(errors[i].m_error)) continue;
        // The empty identifier stands for the error line, so a selection on it leads to no device.
        if (identifiers) identifiers->emplace_back();
        std::string line;
        PrefixBaseLineDrawingCharacters(levels, line);
        line += i + 1 < errors.size() ? "\u2502 " : "\u2514\u2500";
        if (colour) line += kRed;
        line += FormatUSBError(errors[i]);
        if (colour) line += kDefault;
        out += "\n" + line;
    }
}

// Draws the data it is given, not m_tree, and takes no lock itself. The empty highlight keeps
// colour sequences out of the log, and the text is not built at all when there is no logger or no
// root node.
void USBTree::ShowTree(const USBTreeDiscoveryData& data, const char* title) const {
    if (data.m_rootNodes.empty() || !lib::logger::default_logger()) return;
    std::string text;
    LevelFlags levels;
    GetHumanReadableTree(text, data, levels, data.m_rootNodes, {}, nullptr, 0);
    if (title && !text.empty()) QDRM_LOG_INFO("%s\n%s", title, text.c_str());
}

}  // namespace qdrm::api
