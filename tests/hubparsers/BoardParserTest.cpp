// The board description reply: its keys, node and port lines, node texts, the bounds on
// what a reply may describe, and the panel defaults taken from the identity.
#include <chrono>

#include "FakeUSBTree.h"
#include "ParserTestBed.h"
#include "qdrmapi/parsers/Parser_bd.h"

namespace qdrm::test {
namespace {

using api::data::bd;
using api::parser::Parser_bd;
using NodeType = bd::NodeType;

class BoardParser : public ParserTestBed {
protected:
    bd Record() { return *m_hub->GetData_bd(); }
    // Boards with Root nodes wait for a USB tree.
    ScopedUSBTree m_tree;
    std::shared_ptr<Parser_bd> m_parser = Make<Parser_bd>();
};

TEST_F(BoardParser, KeysOfTheBoard) {
    ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 0x10", "Sync: 1", "Temp: 0", "EXTPSU: 1x", "PD: 3", "Console: LED LCD",
                                      "Model: Velquor8S", "no colon here"}));
    bd record = Record();
    EXPECT_EQ(record.m_portCount, 16u);
    EXPECT_TRUE(record.m_sync);
    EXPECT_FALSE(record.m_temperatureMonitoring);
    EXPECT_TRUE(record.m_externalPSU);
    EXPECT_EQ(record.m_powerDeliveryVersion, 3);
    EXPECT_TRUE(record.m_ledPanelPresent && record.m_lcdPanelPresent);
    EXPECT_EQ(m_log.Matching("Could not parse Model: Velquor8S").size(), 1u);

    struct Case {
        const char* m_line;
        bool m_accepted;
    };
    for (const Case& c : {Case{"Ports: abc", false}, Case{"Ports: 4294967296", false}, Case{"PD: x", false},
                          Case{"Ports:   : 8", false}, Case{"Nodes: many", false}, Case{"Console: LED", true}}) {
        EXPECT_EQ(m_parser->Parse(Lines{c.m_line}), c.m_accepted) << c.m_line;
    }
    record = Record();
    EXPECT_EQ(record.m_portCount, 16u) << "a failed line keeps the value";
    EXPECT_EQ(record.m_powerDeliveryVersion, 0) << "an unreadable version reads 0";
    EXPECT_EQ(record.m_nodeCount, 0u);
    EXPECT_TRUE(record.m_ledPanelPresent);
    EXPECT_FALSE(record.m_lcdPanelPresent);
}

TEST_F(BoardParser, NodesPortsAndTheirTypes) {
    ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 8", "Nodes: 3", "Node 1 Type: Hub 1", "Node 1 Ports: 4",
                                      "Node 2 Type: Root 7", "Node 2 Ports: 2", "Node 3 Type: USB3 Hub 5",
                                      "Hub 1 Port 2: Port 7", "Hub 1 Port 1: Hub 5", "Hub 1 Port 4: Control Port",
                                      "Hub 1 Port 3: unused port", "Node 3 Colour: red"}));
    bd record = Record();
    ASSERT_EQ(record.m_nodes.size(), 3u);
    EXPECT_EQ(record.m_nodes[0].m_type, NodeType::Hub);
    EXPECT_EQ(record.m_nodes[0].m_id, 1);
    const auto& ports = record.m_nodes[0].m_ports;
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[1].m_type, NodeType::Port);
    EXPECT_EQ(ports[1].m_id, 7);
    EXPECT_EQ(ports[1].m_usbPortID, 2);
    EXPECT_EQ(ports[0].m_type, NodeType::Hub);
    EXPECT_EQ(ports[3].m_type, NodeType::ControlPort);
    EXPECT_EQ(ports[3].m_id, -1);
    EXPECT_EQ(ports[3].m_locationID2, api::InvalidLocationID) << "the hub's own location is not known";
    EXPECT_EQ(ports[2].m_type, NodeType::UnusedPort);
    // A Root node takes the running hub number; its own number is kept apart.
    EXPECT_EQ(record.m_nodes[1].m_type, NodeType::Root);
    EXPECT_EQ(record.m_nodes[1].m_rootIndex, 7);
    EXPECT_EQ(record.m_nodes[1].m_id, 1);
    EXPECT_TRUE(record.m_hasRootNode);
    EXPECT_TRUE(record.m_isUSB3);
    EXPECT_EQ(m_log.Matching("Don't know how to deal with").size(), 1u);

    // A later reply with fewer nodes drops the last one.
    ASSERT_TRUE(m_parser->Parse(Lines{"Nodes: 2"}));
    EXPECT_EQ(Record().m_nodes.size(), 2u);

    struct Case {
        const char* m_line;
        const char* m_logged;
    };
    // The fixture's hub has no place in the USB tree, so that no board of it maps: its
    // episode of boards that cannot be mapped keeps a reply's unreadable lines out of the
    // log until a quiet period has passed.
    auto now = std::chrono::steady_clock::time_point{};
    const auto parser = Make<Parser_bd>([&now] { return now; });
    for (const Case& c : {Case{"Node 1 Type: Hub1", "Error parsing node type Hub1"},
                          Case{"Node 5 Type: Hub 5", "Index out of range looking for node 5"},
                          Case{"Node 5 Ports: 2", nullptr}, Case{"Node 1 Ports: 33", nullptr},
                          Case{"Hub 9 Port 1: Port 1", "Did not find Hub 9"},
                          Case{"Hub 1 Port 5: Port 1", "Hub 1 Port 5 out of range"},
                          Case{"Hub 1 Port 0: Port 1", "Hub 1 Port 0 out of range"},
                          Case{"Chip 1 Port 1: Port 1", "Unhandled node type Chip"},
                          Case{"Hub 1 Port 1: Gizmo 3", "Error parsing node type 'Gizmo 3'"}}) {
        // Each after a reply that read: a reply that fails after failed ones says no more
        // than the first of them. Each reply starts from a clean slate, so the line comes
        // after the lines of the chips it names.
        const Lines chips{"Ports: 8", "Nodes: 2", "Node 1 Type: Hub 1", "Node 1 Ports: 4"};
        now += std::chrono::minutes(2);
        ASSERT_TRUE(parser->Parse(chips));
        now += std::chrono::minutes(2);
        m_log.Clear();
        Lines reply = chips;
        reply.push_back(c.m_line);
        EXPECT_FALSE(parser->Parse(reply)) << c.m_line;
        if (c.m_logged) { EXPECT_EQ(m_log.Matching(c.m_logged).size(), 1u) << c.m_line; }
    }
    ASSERT_EQ(Record().m_nodes.size(), 2u);
    EXPECT_EQ(Record().m_nodes[0].m_ports.size(), 4u);
}

// A reply says the whole tree again: nothing of the reply before stands in for what it
// lacks (a chip's lines, its Root or USB 3 kind).
TEST_F(BoardParser, EachReplyStartsFromACleanSlate) {
    ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 8", "Nodes: 2", "Node 1 Type: Root 7", "Node 1 Ports: 4",
                                      "Node 2 Type: USB3 Hub 5", "Hub 1 Port 4: Control Port"}));
    ASSERT_TRUE(Record().m_hasRootNode);
    ASSERT_TRUE(Record().m_isUSB3);
    ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 8", "Nodes: 1", "Node 1 Type: Hub 1"}));
    const bd record = Record();
    ASSERT_EQ(record.m_nodes.size(), 1u);
    EXPECT_EQ(record.m_nodes[0].m_type, NodeType::Hub);
    EXPECT_TRUE(record.m_nodes[0].m_ports.empty()) << "the ports of the reply before are gone";
    EXPECT_FALSE(record.m_hasRootNode);
    EXPECT_FALSE(record.m_isUSB3);
}

// Replies are parsed on the hub's serial worker, which never waits: a board with Root
// nodes and no USB tree yet is asked for again at the next poll tick instead.
TEST(BoardParserWithoutTree, RootNodesWithoutATreeAreAskedAgainLater) {
    ParserTestBedHub bed;
    auto parser = std::make_shared<Parser_bd>(*bed.m_hub);
    ASSERT_TRUE(parser->Parse(Lines{"Ports: 2", "Nodes: 1", "Node 1 Type: Root 2", "Node 1 Ports: 3",
                                    "Hub 1 Port 1: Port 1", "Hub 1 Port 2: Port 2", "Hub 1 Port 3: Control Port"}));
    EXPECT_EQ(bed.m_log.Matching("The board's ports are not mapped to USB locations: the USB tree does not know the hub yet")
                  .size(),
              1u);
    EXPECT_TRUE(bed.m_hub->GetData_bd()->IsValid()) << "the board itself was read";
    EXPECT_TRUE(parser->m_refetch.load());
    EXPECT_FALSE(parser->CanMakeRequest()) << "not before the next poll tick";
}

TEST_F(BoardParser, RepliesCannotDescribeMoreThanTheBounds) {
    const std::string tooMany = "Nodes: " + std::to_string(Parser_bd::kMaxNodes + 1);
    EXPECT_FALSE(m_parser->Parse(Lines{tooMany}));
    EXPECT_FALSE(m_parser->Parse(Lines{"Ports: " + std::to_string(Parser_bd::kMaxPorts + 1)}));
    EXPECT_FALSE(m_parser->Parse(Lines{"Nodes: 1", "Node 1 Ports: 4000000000"}));
    EXPECT_TRUE(Record().m_nodes.size() <= 1 && Record().m_nodes.front().m_ports.empty());
    EXPECT_TRUE(m_parser->Parse(Lines{"Ports: 1", "Nodes: " + std::to_string(Parser_bd::kMaxNodes),
                                      "Node 64 Ports: " + std::to_string(Parser_bd::kMaxNodePorts)}));
    EXPECT_EQ(Record().m_nodes.back().m_ports.size(), Parser_bd::kMaxNodePorts);
}

TEST_F(BoardParser, NodeTexts) {
    struct Case {
        const char* m_text;
        bool m_known;
        NodeType m_type;
        std::int32_t m_number;
    };
    for (const Case& c :
         {Case{"Hub 1", true, NodeType::Hub, 1}, Case{"USB3 Hub 12", true, NodeType::USB3Hub, 12},
          Case{"control port", true, NodeType::ControlPort, -1}, Case{"Expansion port-3", true, NodeType::ExpansionPort, 3},
          Case{"Hub1", false, NodeType::NotSet, 0}, Case{"7", false, NodeType::NotSet, 0},
          Case{"Hub 99999999999", false, NodeType::NotSet, 0}, Case{"Thing", false, NodeType::NotSet, 0},
          Case{"", false, NodeType::NotSet, 0}}) {
        NodeType type = NodeType::NotSet;
        std::int32_t number = 0;
        EXPECT_EQ(Parser_bd::GetNodeTypeAndID(type, number, c.m_text), c.m_known) << c.m_text;
        if (!c.m_known) continue;
        EXPECT_EQ(type, c.m_type) << c.m_text;
        EXPECT_EQ(number, c.m_number) << c.m_text;
    }
}

TEST_F(BoardParser, NodesFoundByTypeAndNumber) {
    ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 4", "Nodes: 2", "Node 1 Type: Hub 1", "Node 1 Ports: 2",
                                      "Node 2 Type: Turbo Hub 2", "Node 2 Ports: 2", "Hub 1 Port 1: Hub 2",
                                      "Hub 1 Port 2: Port 3", "Hub 2 Port 1: Port 1"}));
    // A hub is any chip, found by number at the top; ports are found below.
    ASSERT_TRUE(m_parser->GetNodeFromID(NodeType::Hub, 2));
    EXPECT_EQ(m_parser->GetNodeFromID(NodeType::Hub, 2)->m_type, NodeType::TurboHub);
    EXPECT_EQ(m_parser->GetNodeFromID(NodeType::Port, 3)->m_usbPortID, 2);
    EXPECT_EQ(m_parser->GetNodeFromID(NodeType::Port, 1)->m_usbPortID, 1);
    EXPECT_FALSE(m_parser->GetNodeFromID(NodeType::Port, 9));
    const bd record = Record();
    const bd::Node* node = nullptr;
    EXPECT_TRUE(record.GetNodeByPortID(node, 3));
    EXPECT_FALSE(record.GetNodeByPortID(node, 0)) << "no control port";
}

TEST_F(BoardParser, PanelsDefaultByFirmwareUntilTheConsoleLineSays) {
    struct Case {
        const char* m_formFactor;
        const char* m_firmware;
        bool m_panels;
    };
    for (const Case& c : {Case{"un", "1.79", true}, Case{"un", "1.81", false}, Case{"ps", "2.0", true},
                          Case{"un", "beta", true}}) {
        {
            auto identity = m_hub->GetData_id();
            identity->m_formFactor = c.m_formFactor;
            identity->m_firmwareRevision = c.m_firmware;
        }
        ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 4"}));
        EXPECT_EQ(Record().m_ledPanelPresent, c.m_panels) << c.m_formFactor << " " << c.m_firmware;
        EXPECT_EQ(Record().m_lcdPanelPresent, c.m_panels) << c.m_formFactor << " " << c.m_firmware;
    }
}

// A whole reply that names no ports describes no hub: it fails as a garbled one does, and
// is asked again until one does.
TEST_F(BoardParser, ErrorLineMarksTheRecordAndValidityNeedsPorts) {
    EXPECT_FALSE(m_parser->Parse(Lines{"*E401: Extraneous parameter", "Nodes: 1"}));
    EXPECT_TRUE(Record().m_commandError);
    EXPECT_FALSE(Record().m_valid) << "no ports";
    EXPECT_FALSE(m_parser->m_parsedOK.load()) << "asked again";
    EXPECT_EQ(m_log.Matching("HardwareCapability invalid after parse").size(), 1u);
    EXPECT_FALSE(m_parser->Parse(Lines{"Port#~", "Nodes: 1"})) << "a garbled ports line";
    EXPECT_EQ(m_log.Matching("HardwareCapability invalid after parse").size(), 1u) << "once per episode";
    ASSERT_TRUE(m_parser->Parse(Lines{"Ports: 1"}));
    EXPECT_TRUE(Record().IsValid());
    EXPECT_EQ(m_hub->GetData_state()->m_expectedSlots, 1u) << "the port records follow the port count";
}

}  // namespace
}  // namespace qdrm::test
