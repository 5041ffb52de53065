// Post-processing of a scan on trees made in code: USB 2 / USB 3 pairing, printable
// texts, the Brisolt hub patch and the table of known host controllers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"

namespace qdrm::test {
namespace {

using api::LocationID;
using api::USBNode;
using api::USBTree;
using NodePtr = std::shared_ptr<USBNode>;

// Builds small USB trees in memory and runs single static steps of USBTree on them, with no
// registry, scan or notifications. The helpers make a node from raw numbers and hang it below a
// parent; a test keeps the shared pointers and afterwards reads the results from those same
// objects, since the steps write into the nodes in place. In a location the top byte is the bus
// and each hex digit after it a port, so 0x14130000 is port 3 of the hub on port 1 of bus 0x14.
NodePtr Node(LocationID location, std::uint16_t vendor, std::uint16_t product, std::uint16_t version, bool hub,
             std::string manufacturer = {}, std::string serial = {}) {
    auto node = std::make_shared<USBNode>();
    node->m_locationID = location;
    node->m_vidPid = {vendor, product};
    node->m_usbVersion = {version};
    node->m_isHub = hub;
    node->m_manufacturer = std::move(manufacturer);
    node->m_serialNumber = std::move(serial);
    return node;
}

// The returned reference points into the parent's vector, so the next child added to the same
// parent may invalidate it. Callers copy it into a NodePtr or use it within the same statement.
const NodePtr& Child(const NodePtr& parent, NodePtr child) { return parent->m_children.emplace_back(std::move(child)); }

TEST(USBTreeMatching, ContainerIdPairsHubHalvesAndMapsThePortsBelow) {
    api::USBTreeDiscoveryData data;
    const NodePtr root2 = data.m_rootNodes.emplace_back(Node(0x14000000, 0, 0, 0x0200, true));
    const NodePtr root3 = data.m_rootNodes.emplace_back(Node(0x15000000, 0, 0, 0x0300, true));
    const NodePtr usb2 = Child(root2, Node(0x14100000, 0x0424, 0x4206, 0x0210, true, "Microchip"));
    usb2->m_description = "USB7206";
    // The halves sit on different buses with different product ids and have no serial number, so
    // the equal container id is what joins them.
    usb2->SetContainerID("{C1}");
    const NodePtr usb3 = Child(root3, Node(0x15200000, 0x0424, 0x7206, 0x0300, true));
    usb3->SetContainerID("{C1}");
    const NodePtr phone = Child(usb2, Node(0x14130000, 0x05AC, 1, 0x0200, false));
    const NodePtr below = Child(Child(usb2, Node(0x14150000, 1, 1, 0x0200, true)), Node(0x14152000, 1, 2, 0x0200, false));
    const NodePtr serial = Child(usb2, Node(0x14190000, 0x0403, 0x6015, 0x0200, false));
    serial->SetVirtualSerialPort("/dev/pts/3");
    // Two USB 2 hubs sharing an id are paired by neither.
    const NodePtr twinA = Child(root2, Node(0x14200000, 1, 1, 0x0200, true));
    const NodePtr twinB = Child(root2, Node(0x14300000, 1, 1, 0x0200, true));
    twinA->SetContainerID("{C2}");
    twinB->SetContainerID("{C2}");
    // Without this USB 3 hub the twins would stay unpaired for want of a partner, and the
    // duplicate id would not be tested.
    Child(root3, Node(0x15300000, 1, 1, 0x0300, true))->SetContainerID("{C2}");

    USBTree::CommonPostProcess(data, data.m_rootNodes);
    EXPECT_EQ(usb2->m_usb3CompanionLocationID, 0x15200000u);
    // The port digit goes into the companion's first free digit: the phone on port 3 turns
    // 0x15200000 into 0x15230000. One level deeper the digits 5 and 2 are added, giving
    // 0x15252000.
    EXPECT_EQ(phone->m_usb3CompanionLocationID, 0x15230000u);
    EXPECT_EQ(below->m_usb3CompanionLocationID, 0x15252000u);
    // A device with a serial port gets no companion even though its hub is paired.
    EXPECT_EQ(serial->m_usb3CompanionLocationID, api::InvalidLocationID);
    // The link is kept on the USB 2 half alone; the USB 3 half gets the texts it lacked instead.
    EXPECT_EQ(usb3->m_usb3CompanionLocationID, api::InvalidLocationID);
    EXPECT_EQ(usb3->m_manufacturer, "Microchip");
    EXPECT_EQ(usb3->m_description, "USB7206");
    EXPECT_EQ(twinA->m_usb3CompanionLocationID, api::InvalidLocationID);
    EXPECT_EQ(twinB->m_usb3CompanionLocationID, api::InvalidLocationID);
}

TEST(USBTreeMatching, SerialNumberPairsTheMakersAndTheHubChipsOnly) {
    struct Case {
        const char* m_manufacturer;
        std::uint16_t m_vendor;
        const char* m_serial;
        LocationID m_location;
        bool m_paired;
    };
    // Either the manufacturer text or vendor 0x0424 admits a hub. The third case shares its vendor
    // with the first but has a capital Q, so the text is compared by case and that vendor alone is
    // not enough. The last three fail on a serial number of zeros, an empty one and an invalid
    // location.
    const Case cases[] = {
        {"quendarium", 0x2CD9, "Q1", 0x14100000, true},  {"Other", 0x0424, "Q2", 0x14200000, true},
        {"Quendarium", 0x2CD9, "Q3", 0x14300000, false}, {"Other", 0x0424, "000000", 0x14400000, false},
        {"Other", 0x0424, "", 0x14500000, false},        {"Other", 0x0424, "Q6", api::InvalidLocationID, false},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh tree, because the two candidates below reuse the same locations
        // every time.
        api::USBTreeDiscoveryData data;
        const NodePtr root = data.m_rootNodes.emplace_back(Node(0x14000000, 0, 0, 0x0300, true));
        const NodePtr usb2 = Child(root, Node(c.m_location, c.m_vendor, 1, 0x0200, true, c.m_manufacturer, c.m_serial));
        Child(root, Node(0x14A00000, 1, 1, 0x0200, true, "x", c.m_serial));  // too old to be the twin
        // Both candidates carry the hub's serial number, so the version decides: 0x0310 qualifies
        // where 0x0200 does not.
        Child(root, Node(0x14B00000, 1, 1, 0x0310, true, "x", c.m_serial));
        USBTree::CommonPostProcess(data, data.m_rootNodes);
        EXPECT_EQ(usb2->m_usb3CompanionLocationID, c.m_paired ? 0x14B00000u : api::InvalidLocationID) << c.m_serial;
    }
}

TEST(USBTreeMatching, CompanionsStopAtTheSixthHopAndTextsLoseTheirNULs) {
    const NodePtr hub = Node(0x14100000, 1, 1, 0x0200, true);
    const NodePtr child = Child(hub, Node(0x14120000, 1, 1, 0x0200, true));
    // Five of the six port digits are used here, which is still allowed. The child on port 2 would
    // become 0x15123452 and fill the sixth.
    USBTree::AssignUSB3LocationIDsToUSB2Tree(hub, 0x15123450);
    EXPECT_EQ(hub->m_usb3CompanionLocationID, 0x15123450u);
    EXPECT_EQ(child->m_usb3CompanionLocationID, api::InvalidLocationID);  // would be six hops deep
    const NodePtr full = Node(0x14100000, 1, 1, 0x0200, true);
    // A companion that is already six hops deep is refused for the hub itself, not just for what
    // hangs below it.
    USBTree::AssignUSB3LocationIDsToUSB2Tree(full, 0x15123456);
    EXPECT_EQ(full->m_usb3CompanionLocationID, api::InvalidLocationID);

    // The explicit lengths keep the NULs, as a plain literal would end at the first one. Each NUL
    // becomes a backslash and a zero, so these 4 characters grow to 6.
    const NodePtr named = Node(0x14100000, 1, 1, 0x0200, false, std::string("A\0B\0", 4), std::string("\0", 1));
    named->m_description = std::string("x\0", 2);
    USBTree::FixManufacturerAndNames({named});
    EXPECT_EQ(named->m_manufacturer, "A\\0B\\0");
    EXPECT_EQ(named->m_description, "x\\0");
    EXPECT_EQ(named->m_serialNumber, "\\0");
}

TEST(USBTreeMatching, KnownControllersGetTheirVersionSpeedAndMemory) {
    struct Case {
        std::uint16_t m_vendor, m_product, m_version;
        api::USBSpeed m_speed;
        std::uint32_t m_limit;
    };
    // 0x1B73:0x1101 expects the values the node started with: a product that is not recognised
    // leaves it untouched.
    const Case cases[] = {
        {0x1B21, 0x2142, 0x0310, {10, 3}, 0x100000}, {0x1B21, 0x2150, 0x0210, {480, 2}, 0},
        {0x1B21, 0x9999, 0x0300, {5, 3}, 0},         {0x1B21, 0x2364, 0x0320, {20, 3}, 0},
        {0x1B73, 0x1100, 0x0300, {5, 3}, 0x100000},  {0x1B73, 0x1101, 0x0001, {1, 1}, 0},
        {0xCA3B, 0x0002, 0x0300, {5, 3}, 0x100000},  {0x8086, 0x7AE0, 0x0320, {20, 3}, 0},
        {0x8086, 0x9C26, 0x0210, {480, 2}, 0},       {0x12D8, 0x400F, 0x0200, {480, 2}, 0},
    };
    for (const Case& c : cases) {
        USBNode node;
        node.m_vidPid = {c.m_vendor, c.m_product};
        // The start values below differ from those of every recognised controller, so an update
        // that did not happen shows up.
        node.m_usbVersion = {0x0001};
        node.m_speed = {1, 1};
        USBTree::UpdateHardwareConnectedSpeed(node);
        EXPECT_EQ(node.m_usbVersion.m_version, c.m_version) << std::hex << c.m_vendor << ":" << c.m_product;
        EXPECT_EQ(node.m_speed, c.m_speed) << std::hex << c.m_vendor << ":" << c.m_product;
        EXPECT_EQ(node.m_endpointMemoryLimit, c.m_limit) << std::hex << c.m_vendor << ":" << c.m_product;
    }
}

TEST(USBTreeMatching, BrisoltRootTakesTheHubsNameAndItsHubHalves) {
    api::USBTreeDiscoveryData data;
    const NodePtr root = data.m_rootNodes.emplace_back(Node(0x0C100000, 0x8086, 0x5786, 0x0400, true));
    root->m_hostControllerType = api::HostControllerType::Thunderbolt;
    const NodePtr controller = Child(root, Node(0x0C100000, 0xCA3B, 1, 0x0300, true));
    controller->m_hostControllerType = api::HostControllerType::XHCI;
    const NodePtr identity = Child(controller, Node(0x0C120000, 0x2CD9, 5, 0x0200, false, "quendarium"));
    // The text carries two things: the name before the bracket, trimmed of its leading space, and
    // the serial number before the dash, BR7, which the control device below the hub also has.
    identity->m_description = " Brisolt 16 [BR7-0x1F]";
    const NodePtr hub = Child(controller, Node(0x0C130000, 0x0424, 0x2734, 0x0200, true));
    // Set by hand because the pairing step does not run here; it is the location of the USB 3 half
    // that has to move along with the hub.
    hub->m_usb3CompanionLocationID = 0x0C140000;
    const NodePtr usb3 = Child(controller, Node(0x0C140000, 0x0424, 0x5734, 0x0300, true));
    const NodePtr control = Child(hub, Node(0x0C139000, 0x0403, 0x6015, 0x0200, false, "FTDI", "BR7"));
    control->SetVirtualSerialPort("/dev/pts/8");

    USBTree::PatchMainBrisoltHubNode(root, data);
    EXPECT_EQ(root->m_manufacturer, "quendarium");
    EXPECT_EQ(root->m_description, "Brisolt 16");
    ASSERT_EQ(root->m_children.size(), 3u);
    EXPECT_EQ(root->m_children[1], hub);
    EXPECT_EQ(root->m_children[2], usb3);
    // The halves are moved, not copied: a hub left here as well would appear twice in a walk from
    // the root.
    EXPECT_EQ(controller->m_children, (std::vector<NodePtr>{identity}));

    // Without a control device of that serial nothing changes.
    api::USBTreeDiscoveryData other;
    const NodePtr lone = other.m_rootNodes.emplace_back(Node(0x0D100000, 0x8086, 0x5786, 0x0400, true));
    lone->m_description = "Brisolt";
    Child(Child(lone, Node(0x0D100000, 1, 1, 0x0300, true)), Node(0x0D200000, 0x2CD9, 5, 0x0200, false, "quendarium"))
        ->m_description = "Brisolt 16 [BR8-1]";
    // No device has the serial number BR8, so the longer name "Brisolt 16" must not reach the
    // root.
    USBTree::PatchMainBrisoltHubNode(lone, other);
    EXPECT_EQ(lone->m_description, "Brisolt");
}

}  // namespace
}  // namespace qdrm::test
