// The board's ports tied to the USB tree of registry fixtures: anchored at the hub's
// control device, through an expansion port when no control port is named, below a
// Thunderbolt controller for boards with Root nodes, and asked again while the tree
// does not know the hub.
#include <gtest/gtest.h>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FakeCloud.h"
#include "RegistryBuilder.h"
#include "TestLocalDevice.h"
#include "USBTreeTestBed.h"
#include "qdrmapi/parsers/Parser_bd.h"

namespace qdrm::test {
namespace {

using api::LocationID;
using api::data::PortType;
using api::parser::Parser_bd;
using NodeType = api::data::bd::NodeType;
using Lines = std::vector<std::string>;

// The lab fixture's hub: control device on port 9 of the hub chip, a phone on port 1.
constexpr const char* kLabPort = "/dev/pts/91";
constexpr LocationID kChip2 = 0x14100000, kChip3 = 0x14200000, kControl = 0x14190000, kPhone = 0x14110000;

Lines EightPortBoard(const char* chip, const char* control) {
    Lines lines{"Ports: 8", "Nodes: 1", std::string("Node 1 Type: ") + chip, "Node 1 Ports: 9"};
    for (int port = 1; port <= 8; ++port)
        lines.push_back("Hub 1 Port " + std::to_string(port) + ": Port " + std::to_string(port));
    lines.push_back(std::string("Hub 1 Port 9: ") + control);
    return lines;
}

class BoardLocations : public USBTreeTestBed {
protected:
    void SetUp() override {
        USBTreeTestBed::SetUp();
        common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial, kLabPort);
        descriptor.SetSerialNumber("SIM00001");
        m_hub = std::make_unique<TestLocalDevice>(descriptor);
        m_hub->GetData_id()->m_serialNumber = "SIM00001";
        m_parser = std::make_shared<Parser_bd>(*m_hub);
        m_log.Clear();
    }
    void TearDown() override {
        m_parser.reset();
        m_hub.reset();
        USBTreeTestBed::TearDown();
    }
    void LoadLab() {
        Load("lab");
        MakeTree();
        m_scenario->Start();
        Scan();
    }
    const api::data::bd::Node& Port(const api::data::bd& board, int port) {
        const api::data::bd::Node* node = nullptr;
        EXPECT_TRUE(board.GetNodeByPortID(node, port)) << port;
        return *node;
    }

    CapturingAppender& m_log = CapturingAppender::Instance();
    ScopedCloud m_cloud;
    std::unique_ptr<TestLocalDevice> m_hub;
    std::shared_ptr<Parser_bd> m_parser;
};

TEST_F(BoardLocations, PortsFollowTheControlDeviceOnBothSides) {
    LoadLab();
    ASSERT_EQ(m_hub->GetLocationID(), kControl);
    ASSERT_EQ(api::USBTree::Instance()->FindNodeByLocationID(kChip2)->m_usb3CompanionLocationID, kChip3);
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("USB3 Hub 1", "Control Port")));
    {
        const auto board = m_hub->GetData_bd();
        EXPECT_EQ(board->m_nodes[0].m_locationID2, kChip2);
        EXPECT_EQ(board->m_nodes[0].m_locationID3, kChip3);
        EXPECT_EQ(Port(*board, 1).m_locationID2, kPhone);
        EXPECT_EQ(Port(*board, 1).m_locationID3, 0x14210000u);
        EXPECT_EQ(Port(*board, 8).m_locationID2, 0x14180000u);
        EXPECT_EQ(Port(*board, 0).m_locationID2, kControl);
        EXPECT_EQ(board->GetHostPortLocationID(), kControl);
        int port = 0;
        EXPECT_TRUE(board->GetPortNumberForLocationID(port, kPhone));
        EXPECT_EQ(port, 1);
    }
    EXPECT_EQ(m_hub->GetRootLocationID(), kChip2);
    EXPECT_EQ(m_hub->GetUSBVersion(), 0x0300) << "the root chip's USB 3 half";
    m_hub->SetControlLocationID(kControl);
    EXPECT_EQ(m_hub->GetUSBVersion(), 0x0210) << "from the control side, the root chip's own version";

    // The devices on the ports know where they hang, and the cloud hears of them.
    const auto phone = api::USBTree::Instance()->FindNodeByLocationID(kPhone);
    EXPECT_EQ(phone->GetHubPortAssignment().m_hubSerialNumber, "SIM00001");
    EXPECT_EQ(phone->GetHubPortAssignment().m_hubPort, 1);
    EXPECT_EQ(api::USBTree::Instance()->FindNodeByLocationID(kControl)->GetHubPortAssignment().m_hubPort, 0);
    EXPECT_EQ(m_cloud->Nodes().size(), 2u) << "the phone and the flash drive";
    ASSERT_EQ(m_log.Matching("Port mappings on SIM00001 are:").size(), 1u);
    EXPECT_NE(m_log.Matching("Port mappings")[0].message.find("USB2 14110000 Port : Google Pixel 7 PX7A0001"),
              std::string::npos);

    // The port's record finds its device through the board.
    m_hub->GetData_state()->SetSlotState(1, [&] {
        auto slot = std::make_shared<api::data::SlotConnectionState>();
        slot->m_owner = m_hub.get();
        slot->m_port = 1;
        return slot;
    }());
    EXPECT_EQ(m_hub->GetSlotState(1)->GetUSBNode(), phone);
    EXPECT_EQ(m_hub->GetData_state()->m_expectedSlots, 8u);

    // Leaving the tree forgets every location but the control port's.
    m_parser->ClearPortLocationIDs();
    EXPECT_EQ(Port(*m_hub->GetData_bd(), 1).m_locationID2, api::InvalidLocationID);
    EXPECT_EQ(Port(*m_hub->GetData_bd(), 0).m_locationID2, kControl);
}

TEST_F(BoardLocations, ExpansionPortOfTheControlDeviceStandsInForTheControlPort) {
    LoadLab();
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("Hub 1", "Expansion port")));
    const auto board = m_hub->GetData_bd();
    EXPECT_EQ(board->m_nodes[0].m_ports[8].m_type, NodeType::ControlPort);
    EXPECT_EQ(Port(*board, 0).m_locationID2, kControl);
    EXPECT_EQ(Port(*board, 3).m_locationID2, 0x14130000u);
    EXPECT_EQ(Port(*board, 3).m_locationID3, api::InvalidLocationID) << "not a USB 3 board";
}

TEST_F(BoardLocations, HubTheTreeDoesNotKnowYetIsAskedAgainAtTheNextTick) {
    Load("lab");
    Entry("IOService:/PCI0/XHC1@14/XHC1/HS01@14100000/Velquor8S@14100000/FT230X Basic UART@14190000/"
          "FT230X Basic UART@0/IOSerialBSDClient")
        ->SetProperty("IODialinDevice", "");
    MakeTree();
    m_scenario->Start();
    Scan();
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("Hub 1", "Control Port")));
    const std::string warning =
        "[/dev/pts/91] The board's ports are not mapped to USB locations: the USB tree does not know hub SIM00001 yet";
    EXPECT_EQ(m_log.Matching(warning).size(), 1u);
    EXPECT_EQ(Port(*m_hub->GetData_bd(), 1).m_locationID2, api::InvalidLocationID);
    EXPECT_TRUE(m_hub->GetData_bd()->IsValid()) << "the board itself was read";
    EXPECT_TRUE(m_parser->m_refetch.load());
    EXPECT_FALSE(m_parser->CanMakeRequest()) << "not before the next poll tick";
    ASSERT_TRUE(Eventually([&] { return m_parser->CanMakeRequest(); }, std::chrono::seconds(2)));

    // The serial port appears; the next reply places the hub.
    std::string error;
    ASSERT_TRUE(m_scenario->RunSteps(
        R"([{"serial": {"device": "IOService:/PCI0/XHC1@14/XHC1/HS01@14100000/Velquor8S@14100000/FT230X Basic UART@14190000", "port": "/dev/pts/91"}}])",
        error))
        << error;
    ASSERT_TRUE(Eventually([&] { return m_hub->GetLocationID() == kControl; }));
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("Hub 1", "Control Port")));
    EXPECT_EQ(Port(*m_hub->GetData_bd(), 1).m_locationID2, kPhone);
    EXPECT_FALSE(m_parser->m_refetch.load());
}

// A board whose reply stays garbled is asked for again at every tick. Its warning and the
// reply's unreadable line are written once an episode, and the clearing of the map and the
// map with them when the map differs from the one logged last; a reply that maps ends it
// and logs its map, and a quiet minute ends it too.
TEST_F(BoardLocations, ABoardThatCannotBeMappedIsLoggedOnceAnEpisode) {
    using namespace std::chrono_literals;
    LoadLab();
    auto now = std::chrono::steady_clock::time_point{};
    const auto parser = std::make_shared<Parser_bd>(*m_hub, [&now] { return now; });
    // The control port's line garbled: the reply has no anchor.
    Lines garbled = EightPortBoard("Hub 1", "Control Port");
    garbled.back() = "Hub 1 P\x7Frt 9: Control Port";
    const auto count = [this](const std::string& text) { return m_log.Matching(text).size(); };
    const std::string warning = "[/dev/pts/91] The board's ports are not mapped to USB locations: ";
    const std::string noAnchor = warning + "the board reply of hub SIM00001 names no control port to anchor them";

    // A minute of replies two a second.
    for (int reply = 0; reply < 120; ++reply, now += 500ms) ASSERT_TRUE(parser->Parse(garbled));
    EXPECT_EQ(count(noAnchor), 1u);
    EXPECT_EQ(count("Clear port mappings on SIM00001"), 1u);
    EXPECT_EQ(count("Port mappings on SIM00001 are:"), 1u);
    EXPECT_EQ(count("Could not parse Hub 1 P\\x7Frt 9: Control Port"), 1u);
    EXPECT_TRUE(parser->m_refetch.load()) << "asked for again";

    // A quiet minute ends the episode: the next such reply starts one of its own.
    now += 61s;
    ASSERT_TRUE(parser->Parse(garbled));
    EXPECT_EQ(count(warning + "over, after 120 times"), 1u);
    EXPECT_EQ(count(noAnchor), 2u);
    EXPECT_EQ(count("Could not parse"), 2u);
    // Its map is the one logged last: not logged again.
    EXPECT_EQ(count("Port mappings on SIM00001 are:"), 1u);

    // A reply that maps ends it at once, and its map is logged.
    ASSERT_TRUE(parser->Parse(EightPortBoard("Hub 1", "Control Port")));
    EXPECT_EQ(count(warning + "over, after 1 times"), 1u);
    const auto maps = m_log.Matching("Port mappings on SIM00001 are:");
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_NE(maps[1].message.find("USB2 14110000 Port : Google Pixel 7 PX7A0001"), std::string::npos);
    EXPECT_EQ(Port(*m_hub->GetData_bd(), 1).m_locationID2, kPhone);
}

// The same board read again and again, as each opening of the hub reads it: its map, and
// the line that clears it, are logged once. A map that changes is logged, and so is the map
// of a hub back from an unplug.
TEST_F(BoardLocations, TheSameBoardReadAgainLogsItsMapOnce) {
    LoadLab();
    const auto count = [this](const std::string& text) { return m_log.Matching(text).size(); };
    for (int reply = 0; reply < 100; ++reply)
        ASSERT_TRUE(m_parser->Parse(EightPortBoard("USB3 Hub 1", "Control Port"))) << reply;
    EXPECT_EQ(count("Port mappings on SIM00001 are:"), 1u);
    EXPECT_EQ(count("Clear port mappings on SIM00001"), 1u);
    EXPECT_EQ(Port(*m_hub->GetData_bd(), 1).m_locationID3, 0x14210000u) << "every reply is mapped all the same";

    // The board now describes a USB 2 hub chip: another map.
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("Hub 1", "Control Port")));
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("Hub 1", "Control Port")));
    EXPECT_EQ(count("Port mappings on SIM00001 are:"), 2u);
    EXPECT_EQ(count("Clear port mappings on SIM00001"), 2u);

    // The hub leaves the USB tree and comes back with the same board: its map is logged.
    m_parser->ClearPortLocationIDs();
    EXPECT_EQ(count("Clear port mappings on SIM00001"), 3u);
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("Hub 1", "Control Port")));
    const auto maps = m_log.Matching("Port mappings on SIM00001 are:");
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(maps[2].message, maps[1].message);
}

// A reply read after one that mapped starts from nothing: a control port's line garbled
// on its way leaves the reply without an anchor, even though the reply before named one.
TEST_F(BoardLocations, AGarbledReplyIsNotMappedByTheReplyBefore) {
    LoadLab();
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("Hub 1", "Control Port")));
    ASSERT_FALSE(m_parser->m_refetch.load());
    m_log.Clear();
    Lines garbled = EightPortBoard("Hub 1", "Control Port");
    garbled.back() = "Hub 1 P\x7Frt 9: Control Port";
    ASSERT_TRUE(m_parser->Parse(garbled));
    EXPECT_EQ(m_log.Matching("names no control port to anchor them").size(), 1u);
    EXPECT_TRUE(m_parser->m_refetch.load()) << "asked for again";
}

// A reply that keeps failing on an unreadable line writes that line once: the reader's
// own episode of failed replies counts the others.
TEST_F(BoardLocations, AReplyThatKeepsFailingWritesItsUnreadableLineOnce) {
    LoadLab();
    Lines broken = EightPortBoard("Hub 1", "Control Port");
    broken[2] = "Node 1 Type: Hbu 1";
    for (int reply = 0; reply < 10; ++reply) ASSERT_FALSE(m_parser->Parse(broken));
    EXPECT_EQ(m_log.Matching("Error parsing node type Hbu 1").size(), 1u);
    ASSERT_TRUE(m_parser->Parse(EightPortBoard("Hub 1", "Control Port")));
    ASSERT_FALSE(m_parser->Parse(broken));
    EXPECT_EQ(m_log.Matching("Error parsing node type Hbu 1").size(), 2u) << "a failure after a reply that read";
}

TEST_F(BoardLocations, RootNodesAreFoundBelowTheThunderboltControllerWithTheirUSB3PortsFourAbove) {
    const EntryPtr inner = AddThunderbolt(m_registry->GetRoot(), "pci8086,156d");
    AddHubController(inner, "AppleUSBXHCIFL1100", 0x14000000, 1);
    const EntryPtr first = AddHubController(inner, "AppleUSBXHCIFL1100", 0x0C000000, 1);
    AddHubController(inner, "AppleUSBXHCIFL1100", 0x1D000000, 1);
    const EntryPtr hub = Add(first, MakeDevice("hub", 0x0C100000, 9, 0x0424, 0x2734));
    const EntryPtr control = Add(hub, MakeDevice("control", 0x0C190000, 0, 0x0403, 0x6015,
                                                  {{"USB Vendor Name", "QUENDARIUM"},
                                                   {"USB Product Name", "Brisolt 16"},
                                                   {"USB Serial Number", "BR0001"}}));
    Add(control, MakeEntry("IOSerialBSDClient", {{"IODialinDevice", kLabPort}}));
    MakeTree();
    m_scenario->Start();
    Scan();
    // The second controller (subsystem 2 after renumbering) serves the Root numbered 2.
    ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 2", "Nodes: 1", "Node 1 Type: Root 2", "Node 1 Ports: 12",
                                      "Hub 1 Port 1: Port 1", "Hub 1 Port 11: Port 2", "Hub 1 Port 12: Port 3"}));
    const auto board = m_hub->GetData_bd();
    EXPECT_EQ(board->m_nodes[0].m_locationID2, 0x0C000000u);
    EXPECT_EQ(Port(*board, 1).m_locationID2, 0x0C100000u);
    EXPECT_EQ(Port(*board, 1).m_locationID3, 0x0C500000u);
    EXPECT_EQ(Port(*board, 2).m_locationID3, 0x0CF00000u);
    EXPECT_EQ(Port(*board, 3).m_locationID2, 0x0CC00000u);
    EXPECT_EQ(Port(*board, 3).m_locationID3, api::InvalidLocationID) << "no port number above 15";
}

// A board of Root nodes whose hub the tree does not know yet (its serial port not
// published) is not mapped: it is told as such and asked again, as other boards are.
TEST_F(BoardLocations, RootNodesOfAHubTheTreeDoesNotKnowYetAreAskedAgain) {
    const EntryPtr inner = AddThunderbolt(m_registry->GetRoot(), "pci8086,156d");
    const EntryPtr first = AddHubController(inner, "AppleUSBXHCIFL1100", 0x0C000000, 1);
    const EntryPtr hub = Add(first, MakeDevice("hub", 0x0C100000, 9, 0x0424, 0x2734));
    Add(hub, MakeDevice("control", 0x0C190000, 0, 0x0403, 0x6015,
                        {{"USB Vendor Name", "QUENDARIUM"}, {"USB Product Name", "Brisolt 16"},
                         {"USB Serial Number", "BR0001"}}));
    MakeTree();
    m_scenario->Start();
    Scan();
    ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 2", "Nodes: 1", "Node 1 Type: Root 1", "Node 1 Ports: 12",
                                      "Hub 1 Port 1: Port 1", "Hub 1 Port 11: Port 2"}));
    EXPECT_EQ(Port(*m_hub->GetData_bd(), 1).m_locationID2, api::InvalidLocationID);
    EXPECT_EQ(m_log.Matching("the USB tree does not know hub SIM00001 yet").size(), 1u);
    EXPECT_TRUE(m_parser->m_refetch.load()) << "asked for again";
}

class BoardLocationArithmetic : public ::testing::Test {
protected:
    void Parse(const Lines& lines) { ASSERT_TRUE(m_parser->Parse(lines)); }

    TestLocalDevice m_hub{common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, "/dev/pts/91")};
    std::shared_ptr<Parser_bd> m_parser = std::make_shared<Parser_bd>(m_hub);
};

TEST_F(BoardLocationArithmetic, ChipsBelowChipsFollowPortByPort) {
    // The control port on port 2 of the first chip, a chip on its port 1.
    Parse(Lines{"Ports: 5", "Nodes: 2", "Node 1 Type: Hub 1", "Node 1 Ports: 4", "Node 2 Type: Hub 2",
                "Node 2 Ports: 3", "Hub 1 Port 1: Hub 2", "Hub 1 Port 2: Control Port", "Hub 1 Port 4: Port 1",
                "Hub 2 Port 3: Port 2"});
    {
        auto board = m_hub.GetData_bd();
        board->m_nodes[0].m_ports[1].m_locationID2 = 0x14320000;  // the control device
    }
    EXPECT_EQ(m_parser->GetNodeLocationID(0), 0x14300000u);
    ASSERT_TRUE(m_parser->SetNodeLocationIDs(0, 0x14300000, PortType::USB2));
    const auto board = m_hub.GetData_bd();
    EXPECT_EQ(board->m_nodes[0].m_ports[3].m_locationID2, 0x14340000u);
    EXPECT_EQ(board->m_nodes[1].m_locationID2, 0x14310000u);
    EXPECT_EQ(board->m_nodes[1].m_ports[2].m_locationID2, 0x14313000u);
    // An index at or beyond the port count has no location, even when the node exists.
    EXPECT_EQ(m_parser->GetNodeLocationID(5), api::InvalidLocationID);
}

TEST_F(BoardLocationArithmetic, ADeepestLocationLeavesNoRoomForPorts) {
    Parse(Lines{"Ports: 1", "Nodes: 2", "Node 1 Type: Hub 1", "Node 1 Ports: 2", "Node 2 Type: Hub 2",
                "Node 2 Ports: 1", "Hub 1 Port 1: Port 1", "Hub 1 Port 2: Hub 2", "Hub 2 Port 1: Port 2"});
    EXPECT_FALSE(m_parser->SetNodeLocationIDs(0, 0x14123456, PortType::USB2));
    const auto board = m_hub.GetData_bd();
    EXPECT_EQ(board->m_nodes[0].m_locationID2, 0x14123456u);
    EXPECT_EQ(board->m_nodes[0].m_ports[0].m_locationID2, api::InvalidLocationID);
}

// A damaged board whose chips name each other ends its walks.
TEST_F(BoardLocationArithmetic, ChipsThatNameEachOtherEndTheWalk) {
    Parse(Lines{"Ports: 2", "Nodes: 2", "Node 1 Type: Hub 1", "Node 1 Ports: 2", "Node 2 Type: Hub 2",
                "Node 2 Ports: 2", "Hub 1 Port 1: Hub 2", "Hub 1 Port 2: Hub 1", "Hub 2 Port 1: Hub 1",
                "Hub 2 Port 2: Hub 2"});
    EXPECT_EQ(m_parser->GetNodeLocationID(0), api::InvalidLocationID);
    EXPECT_FALSE(m_parser->SetNodeLocationIDs(0, 0x14100000, PortType::USB2));
}

}  // namespace
}  // namespace qdrm::test
