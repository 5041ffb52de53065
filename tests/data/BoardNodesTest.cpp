/*
 * Checks how a hub's board description, its slot table and its per-port records turn port numbers
 * into USB locations and attached devices. The first tests build bd trees by hand with MakeNode
 * and query them directly; the slot tests then work on a state object whose records are shared
 * pointers. The PortRecordTest cases join the layers: a record goes through its owner to the board
 * for a location, then to the current USB tree for the node there. That tree is set globally by
 * ScopedUSBTree, so a test must hold one for as long as its lookups need it.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "FakeDevice.h"
#include "FakeUSBTree.h"

namespace {

using namespace qdrm::api;
using namespace qdrm::api::data;
using qdrm::test::ScopedUSBTree;
using NodeType = bd::NodeType;

// The USB 2 location comes before the USB 3 one, and a side left out stays InvalidLocationID,
// which the lookups treat as not mapped. The children end up in m_ports in the order given, so
// tests can index them.
bd::Node MakeNode(NodeType type, std::int32_t number, LocationID usb2 = InvalidLocationID,
                  LocationID usb3 = InvalidLocationID, std::vector<bd::Node> children = {}) {
    bd::Node node;
    node.m_type = type;
    node.m_id = number;
    node.m_locationID2 = usb2;
    node.m_locationID3 = usb3;
    node.m_ports = std::move(children);
    return node;
}

// A USB 3 hub chip on bus 1 port 1 with its control port on chip port 5 and
// numbered ports 1 to 3 on chip ports 1 to 3 (port 3 without a USB 3 side).
bd SingleChipBoard() {
    bd board;
    board.m_portCount = 3;
    board.m_nodes = {MakeNode(NodeType::USB3Hub, 1, 0x01100000, 0x02100000,
                              {MakeNode(NodeType::Port, 1, 0x01110000, 0x02110000),
                               MakeNode(NodeType::Port, 2, 0x01120000, 0x02120000),
                               MakeNode(NodeType::Port, 3, 0x01130000),
                               MakeNode(NodeType::ControlPort, -1, 0x01150000)})};
    // Counts top-level nodes only: one chip gives 1, although it carries four ports.
    board.m_nodeCount = board.m_nodes.size();
    return board;
}

// Names match whatever their case, but only as a whole: "hub" and "OPTIONAL HUB" are found, while
// "Ports" and "Hub " with its trailing space are Unrecognised.
TEST(BoardNodes, NodeTypeNames) {
    const struct {
        const char* name;
        NodeType type;
    } cases[] = {
        {"Unused Port", NodeType::UnusedPort}, {"hub", NodeType::Hub},           {"OPTIONAL HUB", NodeType::OptionalHub},
        {"Turbo Hub", NodeType::TurboHub},     {"USB3 Hub", NodeType::USB3Hub},  {"Port", NodeType::Port},
        {"control port", NodeType::ControlPort}, {"Expansion Port", NodeType::ExpansionPort},
        {"Root", NodeType::Root},              {"DMC Port", NodeType::DMCPort},  {"Ports", NodeType::Unrecognised},
        {"", NodeType::Unrecognised},          {"Hub ", NodeType::Unrecognised},
    };
    for (const auto& c : cases) EXPECT_EQ(bd::NodeTypeFromName(c.name), c.type) << c.name;

    // Goes through the raw enum values, so renumbering NodeType breaks this test even if the names
    // still match.
    for (int value = 0; value <= 11; ++value) {
        const bool hub = value == 3 || value == 4 || value == 5 || value == 6 || value == 10;
        EXPECT_EQ(bd::IsHubKind(static_cast<NodeType>(value)), hub) << value;
    }
}

// A parent is the location with its last non-zero hex digit cleared, as long as that digit lies
// below the top two, which hold the bus. So 0x01234560 gives 0x01234500, and 0x01000000, a bus
// with no port digits left, has no parent.
TEST(BoardNodes, ParentLocation) {
    const struct {
        LocationID location;
        LocationID parent;
    } cases[] = {
        {0x01230000, 0x01200000}, {0x01200000, 0x01000000}, {0x01234560, 0x01234500},
        {0x01234567, 0x01234560}, {0x01000000, InvalidLocationID}, {InvalidLocationID, InvalidLocationID},
        {0x14A00000, 0x14000000},
    };
    for (const auto& c : cases) EXPECT_EQ(GetParentLocationID(c.location), c.parent) << std::hex << c.location;
}

// A control port that is itself a top-level node wins over one inside a hub: 0x01350000 under the
// second node is not chosen.
TEST(BoardNodes, ControlPortAtTopLevelIsHostAndRoot) {
    bd board;
    board.m_nodes = {MakeNode(NodeType::ControlPort, -1, 0x01400000),
                     MakeNode(NodeType::Hub, 1, 0x01300000, InvalidLocationID,
                              {MakeNode(NodeType::ControlPort, -1, 0x01350000)})};
    EXPECT_EQ(board.GetHostPortLocationID(), 0x01400000u);
    EXPECT_EQ(board.GetRootLocationID(), 0x01400000u);

    bd empty;
    EXPECT_EQ(empty.GetHostPortLocationID(), InvalidLocationID);
    EXPECT_EQ(empty.GetRootLocationID(), InvalidLocationID);
}

// Both chips are top-level nodes, and Q's location 0x01120000 is also listed among P's children.
// The root is the outermost chip above the control port, not the chip that carries it.
TEST(BoardNodes, ChipInsideAnotherChipGivesTheOuterAsRoot) {
    // P faces the computer; Q hangs on P's port 2 and carries the control port.
    bd board;
    board.m_nodes = {
        MakeNode(NodeType::Hub, 1, 0x01100000, InvalidLocationID,
                 {MakeNode(NodeType::Port, 1, 0x01110000), MakeNode(NodeType::Hub, 2, 0x01120000)}),
        MakeNode(NodeType::Hub, 2, 0x01120000, InvalidLocationID,
                 {MakeNode(NodeType::Port, 2, 0x01121000), MakeNode(NodeType::ControlPort, -1, 0x01124000)}),
    };
    EXPECT_EQ(board.GetRootLocationID(), 0x01100000u);
    EXPECT_EQ(board.GetHostPortLocationID(), 0x01124000u);
    // Asked of a single node, the lookup covers that node's own ports. P therefore has no host
    // port, even though Q, which has one, hangs below it.
    EXPECT_EQ(board.m_nodes[1].GetHostPortLocationID(), 0x01124000u);
    EXPECT_EQ(board.m_nodes[0].GetHostPortLocationID(), InvalidLocationID);

    // An unmapped control port is passed over.
    board.m_nodes[1].m_ports[1].m_locationID2 = InvalidLocationID;
    // Both chips still have their locations, yet the root is gone too: it is worked out from a
    // mapped control port.
    EXPECT_EQ(board.GetRootLocationID(), InvalidLocationID);
    EXPECT_EQ(board.GetHostPortLocationID(), InvalidLocationID);
}

TEST(BoardNodes, PortLookups) {
    bd board = SingleChipBoard();
    // Not searched: the top-level nodes themselves, and grandchildren.
    board.m_nodes.push_back(MakeNode(NodeType::Port, 4, 0x01500000));
    board.m_nodes[0].m_ports[0].m_ports.push_back(MakeNode(NodeType::Port, 5, 0x01111000));
    board.m_nodes[0].m_ports.push_back(MakeNode(NodeType::UnusedPort, 6, 0x01160000));

    const bd::Node* node = nullptr;
    // Number 0 asks for the control port, whose own m_id is -1.
    ASSERT_TRUE(board.GetNodeByPortID(node, 0));
    EXPECT_EQ(node->m_type, NodeType::ControlPort);
    ASSERT_TRUE(board.GetNodeByPortID(node, 3));
    EXPECT_EQ(node->m_locationID2, 0x01130000u);
    // Starts as null and must still be null after three failed lookups: a miss does not write to
    // the caller's pointer.
    const bd::Node* untouched = nullptr;
    EXPECT_FALSE(board.GetNodeByPortID(untouched, 4));
    EXPECT_FALSE(board.GetNodeByPortID(untouched, 5));
    EXPECT_FALSE(board.GetNodeByPortID(untouched, 6));  // an unused port is no numbered port
    EXPECT_EQ(untouched, nullptr);

    // A numbered port 0 stands in for a missing control port.
    bd portZero;
    portZero.m_nodes = {MakeNode(NodeType::Hub, 1, 0x01100000, InvalidLocationID,
                                 {MakeNode(NodeType::Port, 0, 0x01170000)})};
    ASSERT_TRUE(portZero.GetNodeByPortID(node, 0));
    EXPECT_EQ(node->m_locationID2, 0x01170000u);

    EXPECT_EQ(board.GetLocationIDForPortNumber(2, PortType::USB2), 0x01120000u);
    EXPECT_EQ(board.GetLocationIDForPortNumber(2, PortType::USB3), 0x02120000u);
    EXPECT_EQ(board.GetLocationIDForPortNumber(3, PortType::USB3), InvalidLocationID);
    EXPECT_EQ(board.GetLocationIDForPortNumber(9, PortType::USB2), 0xFFFFFFFFu);
    // The USB 3 location fills the upper 32 bits and the USB 2 location the lower 32: 0x02110000
    // and 0x01110000 for port 1. A side that is not mapped shows up as 0xFFFFFFFF in its half, as
    // for port 3.
    EXPECT_EQ(board.GetLocationIDPairForPortNumber(1), 0x0211000001110000ull);
    EXPECT_EQ(board.GetLocationIDPairForPortNumber(3), 0xFFFFFFFF01130000ull);
    EXPECT_EQ(board.GetLocationIDPairForPortNumber(9), 0xFFFFFFFFFFFFFFFFull);

    // -7 is no port number, so if it is still there after a failed lookup, the lookup left the
    // output alone.
    int port = -7;
    EXPECT_TRUE(board.GetPortNumberForLocationID(port, 0x02120000));
    EXPECT_EQ(port, 2);
    port = -7;
    EXPECT_FALSE(board.GetPortNumberForLocationID(port, 0x01150000));  // the control port
    EXPECT_FALSE(board.GetPortNumberForLocationID(port, 0x01990000));
    // Port 3 has no USB 3 side; "none" must not find it.
    EXPECT_FALSE(board.GetPortNumberForLocationID(port, InvalidLocationID));
    EXPECT_EQ(port, -7);

    // The writable lookups hand out the board's own nodes.
    bd::Node* writable = nullptr;
    // The pointer leads into a port vector of the board, so adding ports to that vector afterwards
    // can leave it dangling.
    ASSERT_TRUE(board.GetNodeByLocationID(writable, 0x01110000));
    writable->m_locationID3 = 0x02990000;
    EXPECT_EQ(board.GetLocationIDForPortNumber(1, PortType::USB3), 0x02990000u);
}

// The second chip is left out on both sides: 0x01140000 lies below 0x01100000, and 0x02140000
// below 0x02100000. The top-level Port node is not a hub and is not listed either.
TEST(BoardNodes, RootLocationListLeavesOutNestedChips) {
    bd board;
    board.m_nodes = {
        MakeNode(NodeType::USB3Hub, 1, 0x01100000, 0x02100000),
        MakeNode(NodeType::USB3Hub, 2, 0x01140000, 0x02140000),
        MakeNode(NodeType::Port, 1, 0x01110000),
    };
    // The entry already there must survive, since the call appends to the list. That is why the
    // later steps clear it first.
    std::vector<LocationID> locations{0x03000000};
    board.GetRootLocationIDList(locations);
    EXPECT_EQ(locations, (std::vector<LocationID>{0x03000000, 0x01100000, 0x02100000}));

    // Chips on different branches are all listed; an unmapped side is not.
    board.m_nodes[1] = MakeNode(NodeType::Hub, 2, 0x01200000);
    locations.clear();
    board.GetRootLocationIDList(locations);
    EXPECT_EQ(locations, (std::vector<LocationID>{0x01100000, 0x02100000, 0x01200000}));

    // A chip whose parent in the USB tree is one of the maker's hubs sits inside it.
    ScopedUSBTree tree;
    // 0x01000000 is the parent of both chips, but this node's vendor id is not the one that marks
    // a maker's hub, so all three locations stay.
    tree->Add(0x01000000, 0x1D6B);
    locations.clear();
    board.GetRootLocationIDList(locations);
    EXPECT_EQ(locations.size(), 3u);
    // The parent of 0x01230000 is 0x01200000, where the board no longer has a node. Only the tree
    // can tell that a hub with vendor id 0xCA3B sits there.
    board.m_nodes[1] = MakeNode(NodeType::Hub, 2, 0x01230000);
    tree->Add(0x01200000, 0xCA3B);
    locations.clear();
    board.GetRootLocationIDList(locations);
    EXPECT_EQ(locations, (std::vector<LocationID>{0x01100000, 0x02100000}));
}

// Entries of the ports the hub has stay, port 0 too; a port above the count would keep
// the record from ever being valid, and goes.
TEST(BoardNodes, InitialiseSlotsKeepsThePortsTheHubHas) {
    state s;
    auto zero = std::make_shared<SlotConnectionState>();
    auto two = std::make_shared<SlotConnectionState>();
    auto nine = std::make_shared<SlotConnectionState>();
    s.SetSlotState(0, zero);
    s.SetSlotState(2, two);
    s.SetSlotState(9, nine);
    // With a count of 4 the table runs from 0 to 4: entries 0 and 2 keep their records, 1, 3 and 4
    // are added, and 9 is dropped.
    s.InitialiseSlots(4);
    EXPECT_EQ(s.m_expectedSlots, 4u);
    const auto slots = s.GetSlotStates();
    std::vector<std::size_t> ports;
    for (const auto& [port, record] : slots) ports.push_back(port);
    EXPECT_EQ(ports, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(slots.at(0), zero);
    EXPECT_EQ(slots.at(2), two);
    // The entry exists but holds a null record, which is different from port 9, where the entry
    // itself is gone. GetSlotState gives null in both cases.
    EXPECT_FALSE(slots.at(1));
    EXPECT_FALSE(slots.at(3));
    EXPECT_FALSE(s.GetSlotState(9));
}

TEST(BoardNodes, ErrorBreakdownReplacesTheRecord) {
    state s;
    auto record = std::make_shared<SlotConnectionState>();
    record->m_port = 3;
    record->m_hasError = true;
    s.SetSlotState(3, record);
    // Gives port 1 an entry without a record, while port 7 lies above the count and has none. The
    // two failing calls at the end depend on this difference.
    s.InitialiseSlots(4);

    const auto before = s.GetSlotState(3);
    // The change goes into a new record that takes the place of the old one, with the other
    // fields, such as m_port and m_hasError, carried over.
    EXPECT_TRUE(s.SetPortErrorDetail(3, PortErrorOverCurrent | PortErrorGeneral));
    const auto after = s.GetSlotState(3);
    EXPECT_NE(after, before);
    EXPECT_EQ(before->m_errorDetail, 0);  // a record a reader holds never changes
    EXPECT_EQ(after->m_errorDetail, PortErrorOverCurrent | PortErrorGeneral);
    EXPECT_EQ(after->m_port, 3);
    EXPECT_TRUE(after->m_hasError);
    EXPECT_FALSE(s.SetPortErrorDetail(1, PortErrorDischarge));  // entry without a record
    EXPECT_FALSE(s.SetPortErrorDetail(7, PortErrorDischarge));  // no entry
    EXPECT_FALSE(s.GetSlotState(1));
}

// Gives each test a fake device and records that point at it. The records hold a plain pointer to
// m_device, so they must not outlive the fixture.
class PortRecordTest : public ::testing::Test {
protected:
    // The record is not stored in the device's slot table. It reaches the board through m_owner
    // and picks its port by m_port.
    std::shared_ptr<SlotConnectionState> Record(std::int32_t port) {
        auto record = std::make_shared<SlotConnectionState>();
        record->m_owner = &m_device;
        record->m_port = port;
        return record;
    }
    void UseBoard(bd board) { *m_device.GetData_bd() = std::move(board); }

    qdrm::test::FakeDevice m_device;
};

// The tree does have a node at 0x01110000, but without board nodes port 1 has no location to
// search for, so every answer is the unknown one.
TEST_F(PortRecordTest, BoardWithoutNodesHasNoDevice) {
    ScopedUSBTree tree;
    tree->Add(0x01110000);
    auto record = Record(1);
    EXPECT_FALSE(record->GetUSBNode());
    EXPECT_TRUE(record->GetUSBSpeed().IsUnknown());
    EXPECT_EQ(record->GetUSBPowerState(), USBPowerState::Unknown);
    EXPECT_EQ(record->GetLocationID(), InvalidLocationID);
}

TEST_F(PortRecordTest, FindsTheAttachedDevice) {
    ScopedUSBTree tree;
    UseBoard(SingleChipBoard());
    auto usb2Device = tree->Add(0x01110000, 0x05AC, {480, 2}, USBPowerState::D2);
    auto record = Record(1);
    EXPECT_EQ(record->GetUSBNode(), usb2Device);
    EXPECT_EQ(record->GetUSBSpeed(), (USBSpeed{480, 2}));
    EXPECT_EQ(record->GetUSBPowerState(), USBPowerState::D2);
    EXPECT_EQ(record->GetLocationID(), 0x01110000u);

    // The USB 3 side wins when both have a node.
    auto usb3Device = tree->Add(0x02110000, 0x05AC, {5, 3}, USBPowerState::D0);
    // The same record now gives another device, so the tree is searched again on the call and the
    // earlier result is not kept.
    EXPECT_EQ(record->GetUSBNode(), usb3Device);
    EXPECT_EQ(record->GetUSBSpeed(), (USBSpeed{5, 3}));
    EXPECT_EQ(record->GetLocationID(), 0x02110000u);

    // Nothing attached: the port's own USB 2 location.
    auto empty = Record(2);
    EXPECT_FALSE(empty->GetUSBNode());
    EXPECT_EQ(empty->GetUSBPowerState(), USBPowerState::Unknown);
    EXPECT_EQ(empty->GetLocationID(), 0x01120000u);
    // The board has no port 8, so there is no board location to fall back on.
    EXPECT_EQ(Record(8)->GetLocationID(), InvalidLocationID);
}

TEST_F(PortRecordTest, BoardIsNotLockedWhileTheTreeIsSearched) {
    ScopedUSBTree tree;
    UseBoard(SingleChipBoard());
    tree->Add(0x01110000);
    int searches = 0;
    int boardFree = 0;
    tree->m_onFind = [&](LocationID) {
        ++searches;
        // The probe runs on another thread because a try_lock by the thread that may already hold
        // the lock would prove nothing.
        const bool free = std::async(std::launch::async, [this] {
                              // Built without taking the lock, so that try_lock can report a held
                              // board. Waiting for it here would hang, since the searching thread
                              // is itself blocked in get().
                              IDataAccessorInstance<bd> view(m_device.Data().m_bd, std::defer_lock);
                              const bool locked = view.try_lock();
                              if (locked) view.unlock();
                              return locked;
                          }).get();
        if (free) ++boardFree;
    };
    auto record = Record(1);
    EXPECT_TRUE(record->GetUSBNode());
    EXPECT_EQ(record->GetLocationID(), 0x01110000u);
    // Without at least one search the comparison below would pass as 0 == 0 and prove nothing.
    EXPECT_GT(searches, 0);
    EXPECT_EQ(boardFree, searches);
}

TEST_F(PortRecordTest, RecordWithoutOwnerOrTree) {
    // Has no owner, so there is no hub to ask and no board to search: each call must fail or give
    // the unknown value.
    SlotConnectionState orphan;
    auto error = std::make_shared<std::string>();
    EXPECT_EQ(orphan.m_port, -1);
    EXPECT_FALSE(orphan.SetMode(error, SetPortMode::Charge));
    EXPECT_FALSE(orphan.GetUSBNode());
    EXPECT_EQ(orphan.GetLocationID(), InvalidLocationID);

    // Before any USB tree exists a port has no device, but still its board location.
    UseBoard(SingleChipBoard());
    // No ScopedUSBTree is held in this test, and those of other tests reset the lookup to null
    // when they end, so the result does not depend on the order of tests.
    auto record = Record(2);
    EXPECT_FALSE(record->GetUSBNode());
    EXPECT_TRUE(record->GetUSBSpeed().IsUnknown());
    EXPECT_EQ(record->GetLocationID(), 0x01120000u);
}

TEST_F(PortRecordTest, SetModeAsksTheOwningHub) {
    auto record = Record(4);
    auto error = std::make_shared<std::string>();
    EXPECT_TRUE(record->SetMode(error, SetPortMode::Sync));
    EXPECT_TRUE(error->empty());
    m_device.m_acceptModeCommands = false;
    EXPECT_FALSE(record->SetMode(error, SetPortMode::Off));
    EXPECT_EQ(*error, "*E12 mode refused");
    // The refused command counts as well, because the fake records a command before it decides
    // whether to accept it.
    ASSERT_EQ(m_device.m_modeCommands.size(), 2u);
    EXPECT_EQ(m_device.m_modeCommands[0].m_port, 4);
    EXPECT_EQ(m_device.m_modeCommands[0].m_mode, SetPortMode::Sync);
    EXPECT_EQ(m_device.m_modeCommands[1].m_mode, SetPortMode::Off);
}

}  // namespace
