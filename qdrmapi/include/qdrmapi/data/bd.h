#pragma once
// The board description: the tree of hub chips and ports that the hub reports in
// reply to "bd", each node mapped to its USB locations in the computer's USB tree.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qdrmapi/data/IDataInterface.h"
#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/usb/LocationID.h"

namespace qdrm::api::data {

class bd : public IDataInterface {
public:
    enum class NodeType : std::int32_t {
        NotSet = 0,
        Unrecognised = 1,
        UnusedPort = 2,
        Hub = 3,
        OptionalHub = 4,
        TurboHub = 5,
        USB3Hub = 6,
        Port = 7,
        ControlPort = 8,
        ExpansionPort = 9,
        Root = 10,
        DMCPort = 11,
    };

    // The type named in a node line, compared without regard to case; any name
    // not in the vocabulary is Unrecognised.
    static NodeType NodeTypeFromName(std::string_view name);
    // Hub chips: Hub, Optional Hub, Turbo Hub, USB3 Hub and Root.
    static bool IsHubKind(NodeType type);

    struct Node {
        NodeType m_type = NodeType::NotSet;
        // Number after the type name (a port node carries the hub's port number),
        // -1 for the control port, a running number for Root nodes.
        std::int32_t m_id = -1;
        // For a child, the port of its parent chip it is wired to; -1 at top level.
        std::int32_t m_usbPortID = -1;
        // For a Root node the number after its type name, else -1; not compared.
        std::int32_t m_rootIndex = -1;
        LocationID m_locationID2 = InvalidLocationID;
        LocationID m_locationID3 = InvalidLocationID;
        std::vector<Node> m_ports;

        // USB 2 location of the first control-port child, or none.
        LocationID GetHostPortLocationID() const;

        // Type, number, USB port, both locations and children; not m_rootIndex.
        friend bool operator==(const Node& a, const Node& b);
    };

    // The hub has numbered ports.
    bool IsValid() const override;

    // Compares what identifies the board: not the power-delivery version, the
    // root-node flag, the panel flags or the root indexes.
    friend bool operator==(const bd& a, const bd& b);

    // The lookups below search the children of the top-level nodes, in order and
    // one level down only. The caller holds the block's lock.

    // Port 0 is the control port (or a port node numbered 0); any other port is
    // the first port node of that number.
    bool GetNodeByPortID(const Node*& node, int port) const;
    bool GetNodeByPortID(Node*& node, int port);
    // The first child with the location on its USB 2 or USB 3 side; none matches nothing.
    bool GetNodeByLocationID(const Node*& node, LocationID location) const;
    bool GetNodeByLocationID(Node*& node, LocationID location);

    // The port's USB 3 location for PortType::USB3, else its USB 2 location; none
    // when the board has no such port.
    LocationID GetLocationIDForPortNumber(int port, PortType type) const;
    // USB 2 location in the low 32 bits, USB 3 location in the high 32 bits; all
    // bits set when the board has no such port.
    std::uint64_t GetLocationIDPairForPortNumber(int port) const;
    // Sets the port number when the location is that of a numbered port.
    bool GetPortNumberForLocationID(int& port, LocationID location) const;

    // Location of the hub's control port, or none.
    LocationID GetHostPortLocationID() const;
    // Location of the hub chip through which the hub is attached to the computer.
    LocationID GetRootLocationID() const;
    // Appends the locations under which the hub's chips appear in the USB tree,
    // leaving out chips that sit below a location already listed.
    void GetRootLocationIDList(std::vector<LocationID>& locations) const;

    std::size_t m_portCount = 0;
    std::size_t m_nodeCount = 0;
    std::vector<Node> m_nodes;
    // Below 1 the hub has no power delivery.
    std::int32_t m_powerDeliveryVersion = 0;
    bool m_isUSB3 = false;
    bool m_hasRootNode = false;
    bool m_sync = false;
    bool m_temperatureMonitoring = false;
    bool m_externalPSU = false;
    bool m_ledPanelPresent = true;
    bool m_lcdPanelPresent = false;
};

}  // namespace qdrm::api::data
