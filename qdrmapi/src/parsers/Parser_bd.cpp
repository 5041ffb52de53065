// The board description reply and the port map logged after it. The location mapping
// is in Parser_bdLocations.cpp.
#include "qdrmapi/parsers/Parser_bd.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

#include "LogSections.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ReplyFields.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api::parser {

namespace {

using NodeType = data::bd::NodeType;

// Reads the keys of node lines the way a scanf pattern would: words end at white
// space, a space in the pattern skips any white space, numbers are decimal.
class KeyScanner {
public:
    explicit KeyScanner(std::string_view text) : m_text(text) {}

    void SkipSpace() {
        while (!m_text.empty() && std::string_view(" \t\r\n\v\f").find(m_text.front()) != std::string_view::npos)
            m_text.remove_prefix(1);
    }
    bool Literal(std::string_view literal) {
        if (!m_text.starts_with(literal)) return false;
        m_text.remove_prefix(literal.size());
        return true;
    }
    bool Number(std::int32_t& value) {
        SkipSpace();
        const char* begin = m_text.data();
        // std::from_chars accepts a minus sign but no plus, so a leading plus is stepped over by
        // hand. The length removed below counts from the start of the text and so includes it.
        if (!m_text.empty() && (m_text.front() == '+')) ++begin;
        const auto [end, error] = std::from_chars(begin, m_text.data() + m_text.size(), value);
        if (error != std::errc()) return false;
        m_text.remove_prefix(static_cast<std::size_t>(end - m_text.data()));
        return true;
    }
    // At most `limit` characters that are not white space.
    bool Word(std::string_view& word, std::size_t limit) {
        SkipSpace();
        std::size_t length = 0;
        while (length < m_text.size() && length < limit &&
               std::string_view(" \t\r\n\v\f").find(m_text[length]) == std::string_view::npos)
            ++length;
        // A word longer than the limit is cut there and its rest stays in the text for the next
        // call, so 0 here means that the text has run out.
        if (length == 0) return false;
        word = m_text.substr(0, length);
        m_text.remove_prefix(length);
        return true;
    }

private:
    std::string_view m_text;
};

const char* NodeTypeName(NodeType type) {
    switch (type) {
        case NodeType::UnusedPort: return "Unused Port";
        case NodeType::Hub: return "Hub";
        case NodeType::OptionalHub: return "Optional Hub";
        case NodeType::TurboHub: return "Turbo Hub";
        case NodeType::USB3Hub: return "USB3 Hub";
        case NodeType::Port: return "Port";
        case NodeType::ControlPort: return "Control Port";
        case NodeType::ExpansionPort: return "Expansion port";
        case NodeType::Root: return "Root";
        case NodeType::DMCPort: return "DMC Port";
        default: return "?";
    }
}

}  // namespace

Parser_bd::Parser_bd(LocalDevice& device, lib::RepeatedFault::Clock clock)
    : RecordParser(device, device.GetDeviceData().m_bd, "bd", "HardwareCapability", DataProviderFlags::None),
      m_unmapped(std::string("[") + device.GetLogName() + "] The board's ports are not mapped to USB locations",
                 lib::RepeatedFault::kPeriod, std::move(clock), lib::logger::level::Warn,
                 lib::RepeatedFault::Ending::WhenClearedOrQuiet) {}

// Splits a value into a type name and a trailing number: "Port 12" gives the name "Port" and 12,
// and text without trailing digits gives -1. Both outputs are written only on success, so a caller
// may pass the fields of a stored node directly.
bool Parser_bd::GetNodeTypeAndID(NodeType& type, std::int32_t& number, std::string_view text) {
    std::string_view name = text;
    std::int32_t id = -1;
    if (!text.empty() && text.back() >= '0' && text.back() <= '9') {
        std::size_t digits = text.size();
        while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
        const auto [end, error] = std::from_chars(text.data() + digits, text.data() + text.size(), id);
        // A number too large for 32 bits is refused here instead of being stored wrongly.
        if (error != std::errc() || end != text.data() + text.size()) return false;
        // The character before the digits separates them from the name.
        name = digits == 0 ? std::string_view() : text.substr(0, digits - 1);
    }
    const NodeType named = data::bd::NodeTypeFromName(name);
    // The enumerators up to and including Unrecognised name no real kind of node, so the order in
    // which they are declared matters here.
    if (static_cast<std::int32_t>(named) <= static_cast<std::int32_t>(NodeType::Unrecognised)) return false;
    type = named;
    number = id;
    return true;
}

// Searches depth first and treats the hub kinds as one, so asking for one kind of hub can find
// another with the same number. The ports of a node of the right kind but another number are not
// searched. The pointer leads into the vector and is lost once that is resized or cleared.
Parser_bd::Node* Parser_bd::GetNodeFromIDInternal(std::vector<Node>& nodes, NodeType type, std::int32_t number) {
    const bool hubAsked = data::bd::IsHubKind(type);
    for (Node& node : nodes) {
        const bool candidate = hubAsked ? data::bd::IsHubKind(node.m_type) : node.m_type == type;
        if (candidate) {
            if (node.m_id == number) return &node;
            continue;
        }
        if (Node* found = GetNodeFromIDInternal(node.m_ports, type, number)) return found;
    }
    return nullptr;
}

// Hands out a copy, so the caller keeps nothing that points into the record after the accessor is
// gone.
std::optional<Parser_bd::Node> Parser_bd::GetNodeFromID(NodeType type, std::int32_t number) const {
    IDataAccessorInstance<data::bd> board(m_record);
    if (const Node* node = GetNodeFromIDInternal(board->m_nodes, type, number)) return *node;
    return std::nullopt;
}

void Parser_bd::OnStartImpl() {
    // A reply within an episode of boards that cannot be mapped, or after one that failed,
    // says again what the one before said.
    m_holdLineErrors = m_unmapped.InEpisode() || FailingInARow();
    // Both panels count as present unless the board is one that reports them itself. For such a
    // board they start as absent, and the "Console" line, if it comes, sets them.
    bool panelsKnown = true;
    {
        IDataAccessorInstance<const data::id> identity(m_device.GetDeviceData().m_id);
        float firmware = 0;
        // Main boards from firmware 1.8 on report their panels on the "Console" line.
        if (identity->m_formFactor == "un" && ReadReplyReal(identity->m_firmwareRevision, firmware) && firmware > 1.8f)
            panelsKnown = false;
    }
    IDataAccessorInstance<data::bd> board(m_record);
    board->m_ledPanelPresent = panelsKnown;
    board->m_lcdPanelPresent = panelsKnown;
    // Each reply starts from a clean slate: nothing the reply before said about the tree
    // of chips may stand in for a line this one lost on its way.
    board->m_nodes.clear();
    board->m_nodeCount = 0;
    board->m_isUSB3 = false;
    board->m_hasRootNode = false;
    m_hasControlPort = false;
    m_nextHubNumber = 1;
}

// Runs for an error line before the base class decides whether the reader is switched off or the
// reply counts as failed, so this only marks the record.
void Parser_bd::OnCommandError(const boost::system::error_code&) {
    IDataAccessorInstance<data::bd> board(m_record);
    board->m_commandError = true;
}

// Lines build on each other: "Nodes" sizes the node list, "Node n Ports" sizes the ports of one
// node, "Node n Type" gives it the id by which a "Hub n Port m" line finds it. A line that comes
// before the one it needs is refused. Returning false ends the whole reply in the base class, and
// OnFinishedImpl does not run for it; returning true for an unknown line merely skips it.
bool Parser_bd::ParseImpl(std::string_view line) {
    ReplyFieldList pieces;
    SplitReplyLine(pieces, line, ":");
    if (pieces.size() < 2) return true;
    const std::string_view key = TrimReplyField(pieces[0]);
    const std::string_view value = TrimReplyField(pieces[1]);
    // A line that does not split into two pieces was passed over above, but a blank key or value
    // fails the reply.
    if (key.empty() || value.empty()) {
        if (!m_holdLineErrors) QDRM_LOG_ERROR("Error parsing line: %s", PrintableText(lib::LogQuote(line)).c_str());
        return false;
    }

    IDataAccessorInstance<data::bd> board(m_record);
    if (key == "Ports") {
        m_hasControlPort = false;
        std::uint32_t ports = 0;
        if (!ReadReplyInteger(value, ports)) return false;
        // The limit is checked before the count is stored, since OnFinishedImpl sizes the state's
        // slots by it through PostProcess.
        if (ports > kMaxPorts) {
            if (!m_holdLineErrors) QDRM_LOG_ERROR("Port count %u beyond the limit of %zu", ports, kMaxPorts);
            return false;
        }
        board->m_portCount = ports;
        return true;
    }
    if (key == "Sync") {
        // Only the first character decides, here and for "Temp" and "EXTPSU" below.
        board->m_sync = value.starts_with("1");
        return true;
    }
    if (key == "Temp") {
        board->m_temperatureMonitoring = value.starts_with("1");
        return true;
    }
    if (key == "EXTPSU") {
        board->m_externalPSU = value.starts_with("1");
        return true;
    }
    if (key == "Nodes") {
        m_nextHubNumber = 1;
        std::uint32_t nodes = 0;
        if (!ReadReplyInteger(value, nodes)) {
            board->m_nodeCount = 0;
            return false;
        }
        // Checked before the resize below, so that a garbled count cannot ask for a huge
        // allocation.
        if (nodes > kMaxNodes) {
            if (!m_holdLineErrors) QDRM_LOG_ERROR("Node count %u beyond the limit of %zu", nodes, kMaxNodes);
            return false;
        }
        board->m_nodeCount = nodes;
        board->m_nodes.resize(nodes);
        return true;
    }
    if (key == "PD") {
        if (!ReadReplyInteger(value, board->m_powerDeliveryVersion)) {
            // The number is read straight into the record, so a failed read is reset to 0 here.
            board->m_powerDeliveryVersion = 0;
            return false;
        }
        return true;
    }
    if (key == "Console") {
        // The line settles both panels at once: one it does not name becomes absent, whatever
        // OnStartImpl assumed.
        board->m_ledPanelPresent = value.find("LED") != std::string_view::npos;
        board->m_lcdPanelPresent = value.find("LCD") != std::string_view::npos;
        return true;
    }
    {
        KeyScanner scanner(key);
        std::int32_t node = 0;
        std::string_view word;
        if (scanner.Literal("Node") && scanner.Number(node) && scanner.Word(word, 32)) {
            if (word == "Ports") {
                std::uint32_t ports = 0;
                // Node numbers in the reply start at 1, so node 3 is element 2 of the list. Before
                // a "Nodes" line the list is empty and every node number is out of range.
                if (!ReadReplyInteger(value, ports) || ports > kMaxNodePorts || node < 1 ||
                    static_cast<std::size_t>(node) > board->m_nodes.size()) {
                    if (!m_holdLineErrors)
                        QDRM_LOG_DEBUG(kParserSection, "Error parsing number of port '%s'",
                                       PrintableText(lib::LogQuote(line)).c_str());
                    return false;
                }
                board->m_nodes[static_cast<std::size_t>(node) - 1].m_ports.resize(ports);
                return true;
            }
            if (word == "Type") {
                NodeType type = NodeType::NotSet;
                std::int32_t number = -1;
                if (!GetNodeTypeAndID(type, number, value)) {
                    if (!m_holdLineErrors)
                        QDRM_LOG_ERROR("Error parsing node type %s", PrintableText(lib::LogQuote(value)).c_str());
                    return false;
                }
                if (node < 1 || static_cast<std::size_t>(node) > board->m_nodes.size()) {
                    if (!m_holdLineErrors) QDRM_LOG_ERROR("Index out of range looking for node %d", node);
                    return false;
                }
                Node& described = board->m_nodes[static_cast<std::size_t>(node) - 1];
                described.m_type = type;
                described.m_id = number;
                described.m_rootIndex = -1;
                if (type == NodeType::OptionalHub) {
                    ++m_nextHubNumber;
                } else if (type == NodeType::USB3Hub) {
                    board->m_isUSB3 = true;
                    ++m_nextHubNumber;
                } else if (type == NodeType::Root) {
                    // For a Root the number in the reply is kept as m_rootIndex, by which the
                    // mapping finds its controller, and its id comes from the running count
                    // instead. After one USB3 hub the count stands at 2, so a Root with number 5
                    // gets m_rootIndex 5 and id 2, and the next Root gets id 3. The ids therefore
                    // depend on the order of the "Type" lines.
                    board->m_hasRootNode = true;
                    described.m_rootIndex = number;
                    described.m_id = m_nextHubNumber++;
                }
                return true;
            }
            if (!m_holdLineErrors)
                QDRM_LOG_ERROR("Don't know how to deal with '%s'", PrintableText(lib::LogQuote(line)).c_str());
            return true;
        }
    }
    // Starts over from the whole key, because the attempt above may have used up part of it.
    KeyScanner scanner(key);
    std::string_view word;
    std::int32_t hubNumber = 0;
    std::int32_t portNumber = 0;
    // Matches keys such as "Hub 2 Port 3". Literal does not skip white space as Word and Number
    // do, hence the SkipSpace before it.
    if (scanner.Word(word, 32) && scanner.Number(hubNumber) && (scanner.SkipSpace(), scanner.Literal("Port")) &&
        scanner.Number(portNumber)) {
        if (word != "Hub") {
            if (!m_holdLineErrors) QDRM_LOG_ERROR("Unhandled node type %s", PrintableText(lib::LogQuote(word)).c_str());
            return false;
        }
        // Goes by the hub's id and not by its place in the node list, so the "Type" line of that
        // hub must have been read before.
        Node* hub = GetNodeFromIDInternal(board->m_nodes, NodeType::Hub, hubNumber);
        if (!hub) {
            if (!m_holdLineErrors) QDRM_LOG_ERROR("Did not find Hub %d", hubNumber);
            return false;
        }
        if (portNumber < 1 || static_cast<std::size_t>(portNumber) > hub->m_ports.size()) {
            if (!m_holdLineErrors)
                QDRM_LOG_ERROR("Hub %d Port %d out of range for hub's list of ports", hubNumber, portNumber);
            return false;
        }
        Node& port = hub->m_ports[static_cast<std::size_t>(portNumber) - 1];
        port.m_usbPortID = portNumber;
        // Tested ahead of the general names because a control port carries no number and holds the
        // hub's own location, from which PostProcess works out the others.
        if (value == "Control Port") {
            port.m_id = -1;
            port.m_type = NodeType::ControlPort;
            m_hasControlPort = true;
            port.m_locationID2 = m_device.GetLocationID();
            return true;
        }
        if (!GetNodeTypeAndID(port.m_type, port.m_id, value)) {
            if (!m_holdLineErrors)
                QDRM_LOG_ERROR("Error parsing node type '%s'", PrintableText(lib::LogQuote(value)).c_str());
            return false;
        }
        return true;
    }
    if (!m_holdLineErrors) QDRM_LOG_ERROR("Could not parse %s", PrintableText(lib::LogQuote(line)).c_str());
    // Accepted, so that a line of an unknown form does not cost the rest of the reply.
    return true;
}

void Parser_bd::OnFinishedImpl() {
    // The base class has already switched a reader that was asked again back on, so one that is
    // still off here leaves the record unmapped.
    if (!m_enabled.load()) return;
    std::size_t ports = 0;
    {
        IDataAccessorInstance<data::bd> board(m_record);
        ports = board->m_portCount;
        ClearPortLocationIDs(*board);
    }
    // The accessor above must be gone by now: PostProcess takes the state's record after letting
    // go of the board's, and a board record still held here would break that order. PostProcess
    // may also ask for the board again, which lasts because the base class clears its refetch flag
    // before it calls this method.
    const Mapping mapping = PostProcess();
    {
        IDataAccessorInstance<data::bd> board(m_record);
        m_device.SetRootLocationID(board->GetRootLocationID());
    }
    // A board that cannot be mapped is asked for again at every tick: the lines of such
    // a reply are written when its episode starts, and the map again once a reply maps.
    const bool mapped = mapping == Mapping::Mapped;
    // Both answers are taken before Cleared and Occurred below change the episode. The first reply
    // that cannot be mapped is told, further ones in the same episode are not, and the one that
    // maps again is told and ends it.
    const bool episodeEnds = mapped && m_unmapped.InEpisode();
    const bool told = mapped || !m_unmapped.InEpisode();
    // Discovery may give the hub its serial number meanwhile: the descriptor is copied.
    const std::string serial = PrintableText(m_device.CopyDescriptor().GetSerialNumber());
    // The same board read again (each reopening of the hub reads it) logs nothing: the map
    // and the line that clears it are written when the map differs from the one written
    // last, and when an episode of a board that could not be mapped ends.
    std::string text;
    bool logged = false;
    if (told) {
        // This call does more than build text: it also gives the USB nodes their hub serial number
        // and port. It has to run even when the map turns out unchanged and nothing is logged.
        text = GetPortMapText();
        std::lock_guard lock(m_loggedMapMutex);
        // ClearPortLocationIDs empties m_loggedMap when the hub leaves, and an empty optional
        // differs from any text, so the next map is written.
        logged = episodeEnds || m_loggedMap != text;
        if (logged) m_loggedMap = text;
    }
    if (mapped) m_unmapped.Cleared();
    // With a port count of 0 the clearing above returned without touching anything, so there is
    // nothing to report.
    if (logged && ports != 0) LogClearing(serial);
    if (!mapped) {
        const std::string hub = serial.empty() ? std::string("the hub") : "hub " + serial;
        if (mapping == Mapping::HubNotInTree)
            m_unmapped.Occurred("the USB tree does not know %s yet", hub.c_str());
        else
            m_unmapped.Occurred("the board reply of %s names no control port to anchor them", hub.c_str());
    }
    if (logged) {
        // Port maps of several hubs finishing at once stay apart in the log.
        static std::mutex dontMixMyPrints;
        std::lock_guard lock(dontMixMyPrints);
        QDRM_LOG_INFO("[%s] Port mappings on %s are:\n%s", m_device.GetLogName(), serial.c_str(), text.c_str());
    }
    // A reply that names no ports (a garbled "Ports" line) describes no hub: it is asked
    // again rather than taken for a hub of no ports.
    CompleteRecord("HardwareCapability invalid after parse", true);
}

std::string Parser_bd::GetPortMapText() {
    std::vector<Node> nodes;
    {
        // The nodes are copied, and the serial number after them, so that no record is held while
        // ProcessNodes calls into the USB nodes and the cloud updates.
        IDataAccessorInstance<const data::bd> board(m_record);
        nodes = board->m_nodes;
    }
    std::string serial;
    {
        IDataAccessorInstance<const data::id> identity(m_device.GetDeviceData().m_id);
        serial = identity->m_serialNumber;
    }
    std::string text;
    // Held in a local so that the tree outlives the walk. Without a tree each line reads "no
    // device" and no USB node is touched.
    const auto tree = IUSBTreeLookup::Current();
    ProcessNodes(text, nodes, 0, tree.get(), serial);
    return text;
}

// Appends one line per node and then walks its ports one level deeper, indented by three more
// spaces. On the way it tells the USB device found at a port which hub and port it hangs on.
void Parser_bd::ProcessNodes(std::string& text, const std::vector<Node>& nodes, int depth,
                             const IUSBTreeLookup* tree, const std::string& serial) {
    for (const Node& node : nodes) {
        std::shared_ptr<USBNode> usb;
        bool usb3 = false;
        if (tree) {
            // The USB 3 location is tried first. The USB 2 one serves when no device is found
            // there, and is also the one printed when neither has a device.
            usb = tree->FindNodeByLocationID(node.m_locationID3);
            usb3 = usb != nullptr;
            if (!usb) usb = tree->FindNodeByLocationID(node.m_locationID2);
        }
        std::string description = "no device";
        if (usb) {
            const USBNode::HubPortAssignment assigned = usb->GetHubPortAssignment();
            if (node.m_type == NodeType::Port && node.m_id != -1) {
                // Writes only when the assignment differs, so reading the same board again does
                // not set off another cloud check for each device.
                if (!assigned.m_onHubPort || assigned.m_hubSerialNumber != serial || assigned.m_hubPort != node.m_id) {
                    usb->SetHubPort(serial, node.m_id);
                    if (const auto cloud = ICloudDeviceUpdates::Current()) cloud->CheckDeviceHashForUpdate(usb);
                }
            } else if (node.m_type == NodeType::ControlPort && usb->IsLikelyQuendariumUnit()) {
                // The hub's own control device is entered as port 0, provided the device found
                // there looks like one.
                usb->SetHubPort(serial, 0);
            }
            description = PrintableText(usb->m_manufacturer) + " " + PrintableText(usb->m_description) + " " +
                          PrintableText(usb->m_serialNumber);
        }
        // snprintf cuts the fixed part to fit this buffer. The description, whose length depends
        // on the device, is appended to the string separately and stays whole.
        char line[128];
        std::snprintf(line, sizeof line, "%*s %3d (%d): %s %08x %s : ", 3 * depth, "", node.m_id, node.m_usbPortID,
                      usb3 ? "USB3" : "USB2", usb3 ? node.m_locationID3 : node.m_locationID2, NodeTypeName(node.m_type));
        (text += line) += description;
        text += '\n';
        ProcessNodes(text, node.m_ports, depth + 1, tree, serial);
    }
}

}  // namespace qdrm::api::parser
