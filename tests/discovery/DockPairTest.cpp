// A dock's parent and child hub as one composite, and composites a client names.
#include "DiscoveryBed.h"

namespace qdrm::test {
namespace {

class DockPairs : public DiscoveryBed {
protected:
    // SIM00001 a dock parent, SIM00002 its child on its port 1, SIM00003 a child on
    // another hub and SIM00004 a child behind the parent's child.
    void StartDock() {
        m_configure = [](FakeHub& hub) {
            const std::string serial = hub.CopyDescriptor().GetSerialNumber();
            if (serial == "SIM00001") hub.SetGroup("H1"), hub.SetRoot(0x30100000);
            if (serial == "SIM00002") hub.SetGroup("I1"), hub.SetRoot(0x30110000);
            if (serial == "SIM00003") hub.SetGroup("I2"), hub.SetRoot(0x30210000);
            if (serial == "SIM00004") hub.SetGroup("I3"), hub.SetRoot(0x30111000);
        };
        Start(m_hubs);
        for (const char* serial : {"SIM00001", "SIM00002", "SIM00003", "SIM00004"}) ASSERT_TRUE(WaitForHub(serial));
    }
    static common::ConnectionDescriptor Dock() {
        common::ConnectionDescriptor dock(common::ConnectionDescriptor::Type::Dynamic, "Dock:SIM00001:SIM00002");
        dock.SetSerialNumber("Dock:SIM00001:SIM00002");
        dock.SetDynamicAddresses("/dev/fake-hub-1", "/dev/fake-hub-2");
        return dock;
    }
    std::size_t Composites() {
        api::CoreDiscovery::DescriptorList list;
        m_discovery->GetAvailableDeviceList(list, api::DiscoveryComposite);
        return list.size();
    }

    std::vector<rack::RackHub> m_hubs = Hubs(4);
};

TEST_F(DockPairs, AParentAndTheChildOnItsPortMakeOneCompositeThatFollowsTheChild) {
    StartDock();
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(m_discovery->GetOpenedDevice(Dock())); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Composites(), 1u);
    const std::size_t made = MadeCount();
    FakeHub* dock = Made("Dock:SIM00001:SIM00002");
    ASSERT_TRUE(dock);
    EXPECT_EQ(dock->CopyDescriptor().GetDynamicAddresses(), (std::vector<std::string>{"/dev/fake-hub-1", "/dev/fake-hub-2"}));

    Unplug(1);
    ASSERT_TRUE(Eventually([&] { return dock->WasRemovedFromUSBTree(); }));
    EXPECT_FALSE(m_log.Matching("FindDockPairs REMOVE FROM USB Dock:SIM00001:SIM00002").empty());
    EXPECT_EQ(Composites(), 0u);

    Plug(m_hubs, 1);
    ASSERT_TRUE(Eventually([&] { return !dock->WasRemovedFromUSBTree(); }));
    EXPECT_EQ(MadeCount(), made);
    EXPECT_EQ(Composites(), 1u);
}

TEST_F(DockPairs, AChildOnAnotherHubOrBehindTheParentsChildPairsWithNothing) {
    StartDock();
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(m_discovery->GetOpenedDevice(Dock())); }));
    m_discovery->FindDockPairs();
    EXPECT_EQ(Composites(), 1u);
    EXPECT_FALSE(Made("Dock:SIM00001:SIM00003"));
    EXPECT_FALSE(Made("Dock:SIM00001:SIM00004"));
}

TEST_F(DockPairs, AHubWithoutGroupIsNeitherParentNorChild) {
    m_configure = [](FakeHub& hub) { hub.SetRoot(hub.CopyDescriptor().GetSerialNumber() == "SIM00001" ? 0x30100000 : 0x30110000); };
    Start(Hubs(2));
    ASSERT_TRUE(WaitForHub("SIM00001") && WaitForHub("SIM00002"));
    m_discovery->FindDockPairs();
    EXPECT_EQ(Composites(), 0u);
    EXPECT_TRUE(m_log.Matching("FindDockPairs PARENT").empty());
}

TEST_F(DockPairs, AClientCompositeTakesOnlyRegisteredMakerHubsInTheUSBTree) {
    Start(Hubs(2));
    ASSERT_TRUE(WaitForHub("SIM00001") && WaitForHub("SIM00002"));
    // Registered, but its port is no maker hub's in the USB tree.
    ASSERT_TRUE(m_discovery->GetOrOpenDevice(Serial("ROGUE", "/dev/ttyS0")));
    struct Case {
        const char* text;
        std::vector<std::string> members;  // empty: refused
    };
    const std::vector<Case> cases{
        {"Dynamic:SIM00001:SIM00002", {"/dev/fake-hub-1", "/dev/fake-hub-2"}},
        {"Dynamic:SIM00002:SIM00001", {"/dev/fake-hub-2", "/dev/fake-hub-1"}},
        {"Dynamic::SIM00001", {"/dev/fake-hub-1"}},
        {"Dynamic:SIM00001:NOSUCHHUB", {}},
        {"Dynamic:SIM00001:ROGUE", {}},
        {"Dynamic:", {}},
        {"Dynamic", {}},
        {"Dock:SIM00001:SIM00002", {}},
    };
    for (const Case& c : cases) {
        common::ConnectionDescriptor out(common::ConnectionDescriptor::Type::Serial, "left over");
        const bool made = m_discovery->CreateDynamicDescriptorFromInput(out, c.text);
        EXPECT_EQ(made, !c.members.empty()) << c.text;
        if (made) {
            EXPECT_EQ(out.GetType(), common::ConnectionDescriptor::Type::Dynamic) << c.text;
            EXPECT_EQ(out.GetSerialNumber(), c.text);
            EXPECT_TRUE(out.GetAddress().empty());
            EXPECT_EQ(out.GetDynamicAddresses(), c.members) << c.text;
        } else {
            EXPECT_EQ(out.GetType(), common::ConnectionDescriptor::Type::Null) << c.text;
            EXPECT_TRUE(out.GetAddress().empty() && out.GetSerialNumber().empty()) << c.text;
        }
    }
    // Not registered yet, the composite is made when it is asked for by name.
    const api::DeviceHandle composite = m_discovery->GetOrOpenDeviceBySerialNumber("Dynamic:SIM00002:SIM00001");
    ASSERT_TRUE(composite);
    EXPECT_EQ(composite->GetHubType(), api::HubType::Dynamic);
    EXPECT_EQ(m_discovery->GetDeviceBySerialNumber("Dynamic:SIM00002:SIM00001").get(), composite.get());
}

}  // namespace
}  // namespace qdrm::test
