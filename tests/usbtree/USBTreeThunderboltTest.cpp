// Brisolt hubs behind Thunderbolt controllers: the PCI bridges that make one, the USB
// controllers inside it and the root node that stands for the hub.
#include <gtest/gtest.h>

#include "CapturingAppender.h"
#include "RegistryBuilder.h"
#include "USBTreeTestBed.h"

namespace qdrm::test {
namespace {

using api::LocationID;

class USBTreeThunderbolt : public USBTreeTestBed {};

TEST_F(USBTreeThunderbolt, BrisoltHubBecomesOneRootWithItsControllersNumberedAndItsNameFromTheControlDevice) {
    const EntryPtr inner = AddThunderbolt(m_registry->GetRoot(), "pci8086,156d");
    AddHubController(inner, "AppleUSBXHCIFL1100", 0x14000000, 1);
    const EntryPtr first = AddHubController(inner, "AppleUSBXHCIFL1100", 0x0C000000, 1);
    AddHubController(inner, "AppleUSBXHCIFL1100", 0x1D000000, 1);
    const EntryPtr hub = Add(first, MakeDevice("hub", 0x0C100000, 9, 0x0424, 0x2734));
    const EntryPtr control = Add(hub, MakeDevice("control", 0x0C190000, 0, 0x0403, 0x6015,
                                                  {{"USB Vendor Name", "QUENDARIUM"},
                                                   {"USB Product Name", "Brisolt 16"},
                                                   {"USB Serial Number", "BR0001"}}));
    Add(control, MakeEntry("IOSerialBSDClient", {{"IODialinDevice", "/dev/pts/44"}}));
    // Not hubs: a tunnelled bridge, and a bridge of another controller.
    const EntryPtr tunnelled = AddThunderbolt(m_registry->GetRoot(), "pci8086,15d3", true);
    AddHubController(tunnelled, "AppleUSBXHCIFL1100", 0x30000000, 1);
    AddThunderbolt(m_registry->GetRoot(), "pci8086,1234");

    auto& log = CapturingAppender::Instance();
    log.Clear();
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();
    EXPECT_TRUE(log.Matching("re-scanning").empty());

    // The tunnelled bridge's controller is an ordinary one.
    const auto roots = tree.GetUSBNodeChildEntries(nullptr);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[1]->m_locationID, 0x30000000u);
    EXPECT_EQ(roots[1]->m_hostControllerType, api::HostControllerType::XHCI);
    const auto& brisolt = roots[0];
    EXPECT_EQ(brisolt->m_hostControllerType, api::HostControllerType::Thunderbolt);
    EXPECT_EQ(brisolt->m_vidPid, (api::USBVidPid{0x8086, 0x156D}));
    EXPECT_EQ(brisolt->m_speed, (api::USBSpeed{20, 3}));
    EXPECT_EQ(brisolt->m_locationID, 0x0C000000u);
    EXPECT_EQ(brisolt->m_serialNumber, "BR0001");
    EXPECT_EQ(brisolt->m_manufacturer, "QUENDARIUM");
    EXPECT_EQ(brisolt->m_description, "Brisolt 16");
    EXPECT_EQ(brisolt->GetHostControllerHardwareID(), "RV3-0c190000");
    ASSERT_EQ(brisolt->m_children.size(), 3u);
    std::vector<int> products;
    for (const auto& controller : brisolt->m_children) {
        EXPECT_EQ(controller->m_vidPid.m_vendorID, 0xCA3B);
        EXPECT_EQ(controller->m_description, "FL1100");
        EXPECT_EQ(controller->m_endpointMemoryLimit, 0x100000u);
        products.push_back(controller->m_vidPid.m_productID);
    }
    EXPECT_EQ(products, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(brisolt->m_children[1]->GetHostControllerHardwareID(), "AppleUSBXHCIFL1100-0c000000");

    // The root never answers for its own location; its controller does.
    EXPECT_EQ(tree.FindNodeByLocationID(0x0C000000), brisolt->m_children[1]);
    EXPECT_EQ(tree.FindNodeByLocationID(0x0C000000, api::HostControllerType::Thunderbolt), brisolt);
    EXPECT_TRUE(tree.FindNodeByLocationID(0x0C190000)->IsLikelyQuendariumUnit());
    // One report element per internal controller, naming the hub.
    const auto report = tree.GetUSBHostControllerInformation();
    ASSERT_EQ(report.size(), 4u);
    EXPECT_EQ(report[0].hub, brisolt);
    EXPECT_EQ(report[0].memoryLimit, 0x100000);
}

TEST_F(USBTreeThunderbolt, ControllersKeepTheirSubsystemIdWithoutRenumberingAndASMediaIsExpectedByTheWalk) {
    const EntryPtr inner = AddThunderbolt(m_registry->GetRoot(), "pci8086,15d3");
    AddHubController(inner, "AppleUSBXHCIFL1100", 0x0C000000, 1);
    const EntryPtr asmedia = Add(inner, MakeEntry("pci1b21,2142", {{"compatible", platform::PropertyValue::Array{"pcica3b,1"}}}));
    Add(asmedia, MakeEntry("AppleASMediaUSBXHCI", {{"IOClass", "AppleASMediaUSBXHCI"}, {"locationID", Number(0x0D000000)}}));
    // An empty Brisolt hub: a root without location and with the default texts.
    AddThunderbolt(m_registry->GetRoot(), "pci8086,15e9");

    auto& log = CapturingAppender::Instance();
    log.Clear();
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();
    // The ASMedia controller gets no notification; the walk expects it itself.
    EXPECT_TRUE(log.Matching("re-scanning").empty());
    const auto roots = tree.GetUSBNodeChildEntries(nullptr);
    ASSERT_EQ(roots.size(), 2u);
    const auto& hub = roots[0];
    const auto& empty = roots[1];  // no location sorts last
    ASSERT_EQ(hub->m_children.size(), 2u);
    EXPECT_EQ(hub->m_children[0]->m_vidPid, (api::USBVidPid{0xCA3B, 1}));
    EXPECT_EQ(hub->m_children[1]->m_vidPid, (api::USBVidPid{0xCA3B, 1}));
    EXPECT_EQ(hub->m_children[1]->m_manufacturer, "ASMedia");
    EXPECT_EQ(hub->m_children[1]->m_usbVersion.m_version, 0x0300);  // by the subsystem row of the table
    EXPECT_EQ(empty->m_locationID, api::InvalidLocationID);
    EXPECT_EQ(empty->m_description, "Brisolt");
    // Its controller id is in the known-controller table, which is applied last.
    EXPECT_EQ(empty->m_speed, (api::USBSpeed{5, 3}));
    EXPECT_EQ(empty->m_usbVersion.m_version, 0x0300);
}

}  // namespace
}  // namespace qdrm::test
