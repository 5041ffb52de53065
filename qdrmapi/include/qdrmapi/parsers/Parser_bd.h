#pragma once
// Reads the reply to "bd", the board description: the hub's port count and abilities
// and the tree of its internal hub chips and their ports. After each complete reply
// every node and port is tied to its USB 2 and USB 3 locations in the computer's USB
// tree, the devices behind the ports learn which hub port they hang on, and the port
// map is logged.
//
// A board that cannot be mapped (the USB tree does not know the hub yet, or the reply
// names no control port to anchor the map) is asked again at every poll tick. Its log
// lines (the warning, the clearing of the map, the map and the reply's unreadable lines)
// are written once when such an episode starts; the replies within it are counted. The
// episode ends at a reply that maps, whose map is then logged, or after a quiet period.
// Otherwise the map, and the line that clears it, are logged only when the map differs
// from the one logged last for the hub (the hub's return from an unplug logs it anew):
// reading the same board again at each opening of the hub logs nothing.
//
// The reply's numbers are bounded (kMaxNodes, kMaxNodePorts, kMaxPorts): a damaged
// reply fails instead of allocating without limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qdrmapi/data/bd.h"
#include "qdrmapi/parsers/RecordParser.h"
#include "qdrmlib/RepeatedFault.h"

namespace qdrm::api {
class IUSBTreeLookup;
}

namespace qdrm::api::parser {

class Parser_bd : public RecordParser<data::bd> {
public:
    using Node = data::bd::Node;
    using NodeType = data::bd::NodeType;

    static constexpr std::size_t kMaxNodes = 64;
    static constexpr std::size_t kMaxNodePorts = 32;
    static constexpr std::size_t kMaxPorts = kMaxNodes * kMaxNodePorts;

    // Whether the board's ports were tied to USB locations, or why not.
    enum class Mapping {
        Mapped,
        // The hub's own place in the USB tree is not known yet.
        HubNotInTree,
        // The reply names no port that the hub's control device hangs on.
        NoAnchor,
    };

    // `clock` times the log's episodes of boards that cannot be mapped.
    explicit Parser_bd(LocalDevice& device, lib::RepeatedFault::Clock clock = std::chrono::steady_clock::now);

    bool ParseImpl(std::string_view line) override;
    // The panels' defaults come from the identity.
    void OnStartImpl() override;
    void OnFinishedImpl() override;
    void OnCommandError(const boost::system::error_code& error) override;

    // A node text: a type name, one separating character and a number ("Hub 1"), or a
    // name alone (number -1). True when the name is one of the board's node types.
    static bool GetNodeTypeAndID(NodeType& type, std::int32_t& number, std::string_view text);
    // Depth first: hub chips are compared by number and not descended into when a hub
    // is asked for; otherwise nodes of exactly the type are compared, others descended.
    static Node* GetNodeFromIDInternal(std::vector<Node>& nodes, NodeType type, std::int32_t number);
    std::optional<Node> GetNodeFromID(NodeType type, std::int32_t number) const;

    // --- Location mapping (each takes the record's lock) ---

    // Forgets every location, and logs it; the control port keeps the hub's own location.
    void ClearPortLocationIDs();
    // The mapping run of a complete reply; asks for the board again when it cannot map.
    Mapping PostProcess();
    // The USB 2 location of top-level node `index`, worked out from its ports when unknown.
    LocationID GetNodeLocationID(std::size_t index);
    // Stores the location of node `index` and derives those of its ports and the chips
    // on them; false when the walk could not be completed.
    bool SetNodeLocationIDs(std::size_t index, LocationID location, data::PortType type);
    // The first control port takes the hub's own location.
    void RemapControlPortLocationID();
    // The USB 3 companion of the node at the location; none without a node.
    static LocationID LocationIDToUSB3(LocationID location);

    // The port map text of the nodes, one line each, as logged after a reply.
    std::string GetPortMapText();

private:
    class Visits;

    // Without a log line: OnFinishedImpl tells it when its episode allows.
    void ClearPortLocationIDs(data::bd& board);
    // `serial` is the hub's, escaped.
    void LogClearing(const std::string& serial) const;
    void RemapControlPortLocationID(data::bd& board);
    void SetLocationIDByExpansionPort(data::bd& board);
    LocationID GetNodeLocationID(data::bd& board, std::size_t index, Visits& visits);
    bool SetNodeLocationIDs(data::bd& board, std::size_t index, LocationID location, data::PortType type,
                            Visits& visits);
    // False when the tree does not know the hub yet (its control device or the hubs above it).
    bool SetNodeLocationIDsTB(data::bd& board, const IUSBTreeLookup& tree);
    void SetNodeLocationIDsTBHelper(data::bd& board, const IUSBTreeLookup& tree, LocationID location);
    void SetNodeLocationIDsC16Helper(data::bd& board, const IUSBTreeLookup& tree, LocationID location);
    void ProcessNodes(std::string& text, const std::vector<Node>& nodes, int depth, const IUSBTreeLookup* tree,
                      const std::string& serial);

    // Guarded by the record's lock.
    bool m_hasControlPort = false;
    std::int32_t m_nextHubNumber = 1;
    // The reply being read keeps its unreadable lines out of the log: they were written
    // for the reply that started the episode it belongs to. The serial worker's only.
    bool m_holdLineErrors = false;
    lib::RepeatedFault m_unmapped;
    // The port map text logged last; none before the first and after the hub left.
    std::mutex m_loggedMapMutex;
    std::optional<std::string> m_loggedMap;
};

}  // namespace qdrm::api::parser
