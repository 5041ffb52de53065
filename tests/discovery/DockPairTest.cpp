// A dock's parent and child hub as one composite, and composites a client names.
#include <cstdio>
#include <cstdlib>
#include <thread>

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

// A returning child knows its root location only once it has been read again; the dock
// is made again then, not at the next check that happens to come along.
TEST_F(DockPairs, TheDockReturnsAsSoonAsItsReturningChildHasBeenRead) {
    StartDock();
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(m_discovery->GetOpenedDevice(Dock())); }));
    FakeHub* child = Made("SIM00002");
    FakeHub* dock = Made("Dock:SIM00001:SIM00002");
    ASSERT_TRUE(child && dock);
    child->ReadAgainOnReturn();

    Unplug(1);
    ASSERT_TRUE(Eventually([&] { return dock->WasRemovedFromUSBTree(); }));
    Plug(m_hubs, 1);
    ASSERT_TRUE(Eventually([&] { return child->m_reconnections.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(dock->WasRemovedFromUSBTree()) << "the dock was made from the child's control location";
    child->ReadAgain(0x30110000);
    EXPECT_TRUE(Eventually([&] { return !dock->WasRemovedFromUSBTree(); }));
    EXPECT_EQ(Composites(), 1u);
}

// A composite opens its members by their serial ports: a member unplugged for now is
// the registered hub, which is the one that comes back.
TEST_F(DockPairs, AMemberOpenedByItsPortWhileUnpluggedIsTheRegisteredHub) {
    Start(Hubs(2));
    FakeHub* hub = WaitForHub("SIM00002");
    ASSERT_TRUE(hub && WaitForHub("SIM00001"));
    Unplug(1);
    ASSERT_TRUE(Eventually([&] { return hub->WasRemovedFromUSBTree(); }));

    const api::DeviceHandle member = m_discovery->GetOrOpenDevice(Serial("", "/dev/fake-hub-2"));
    EXPECT_EQ(member.get(), hub);
    EXPECT_EQ(MadeCount(), 2u);

    Plug(Hubs(2), 1);
    ASSERT_TRUE(Eventually([&] { return !hub->WasRemovedFromUSBTree(); }));
    api::CoreDiscovery::DescriptorList list;
    m_discovery->GetAvailableDeviceList(list, api::DiscoveryLocal);
    std::vector<std::string> serials;
    for (const auto& descriptor : list) serials.push_back(descriptor.GetSerialNumber());
    EXPECT_EQ(serials, (std::vector<std::string>{"SIM00001", "SIM00002"}));
    EXPECT_EQ(m_discovery->GetOrOpenDevice(Serial("", "/dev/fake-hub-2")).get(), hub);
}

// A port no registered hub is on gives a new hub; when it turns out to be a hub that is
// registered already, the new one keeps neither the port nor a place in the lists.
TEST_F(DockPairs, AHubOpenedByItsPortThatIsRegisteredAlreadyGivesWayToTheRegisteredOne) {
    Start(Hubs(2));
    FakeHub* hub = WaitForHub("SIM00002");
    ASSERT_TRUE(hub && WaitForHub("SIM00001"));
    m_configure = [](FakeHub& made) {
        if (made.CopyDescriptor().GetAddress() == "/dev/fake-hub-9") made.GetData_id()->m_serialNumber = "SIM00002";
    };
    const api::DeviceHandle member = m_discovery->GetOrOpenDevice(Serial("", "/dev/fake-hub-9"));
    EXPECT_EQ(member.get(), hub);
    FakeHub* duplicate = Made("/dev/fake-hub-9");
    ASSERT_TRUE(duplicate);
    EXPECT_TRUE(duplicate->WasRemovedFromUSBTree());
    api::CoreDiscovery::DescriptorList list;
    m_discovery->GetAvailableDeviceList(list, api::DiscoveryLocal);
    EXPECT_EQ(list.size(), 2u);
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

// Hub discovery as a composite's activation reaches it, held at the first opening of a
// member once armed: the composite is then being activated, its member not yet opened.
class HeldDiscovery : public api::IHubDiscovery {
public:
    explicit HeldDiscovery(api::CoreDiscovery& discovery) : m_discovery(discovery) {}
    void DoOnDeadHubChanged(const api::LocalDevice* hub, bool dead) override { m_discovery.DoOnDeadHubChanged(hub, dead); }
    void FindDockPairs() override { m_discovery.FindDockPairs(); }
    void UpdateAutoDiscoveredDevicesHash() override { m_discovery.UpdateAutoDiscoveredDevicesHash(); }
    api::DeviceHandle GetOrOpenDevice(const common::ConnectionDescriptor& descriptor) override {
        if (m_armed.exchange(false)) {
            m_held.store(true);
            while (!m_go.load()) std::this_thread::sleep_for(5ms);
        }
        return m_discovery.GetOrOpenDevice(descriptor);
    }

    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_go{false};

private:
    api::CoreDiscovery& m_discovery;
};

// A client's listing of the hubs that activates an idle composite (its members are opened
// through discovery) and another client's lookup of that composite by name, at the same
// time, both end: neither holds what the other waits for.
TEST_F(DockPairs, AListingThatActivatesACompositeAndALookupOfItByNameBothEnd) {
    m_realComposites = true;
    ScopedLogSection hubLines("api.hub");
    Start(Hubs(2));
    ASSERT_TRUE(WaitForHub("SIM00001") && WaitForHub("SIM00002"));
    common::ConnectionDescriptor composite;
    ASSERT_TRUE(m_discovery->CreateDynamicDescriptorFromInput(composite, "Dynamic:SIM00001:SIM00002"));
    ASSERT_TRUE(m_discovery->GetOrOpenDevice(composite));
    // Unused for the close delay, the composite lets its members go.
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("DynamicDevice::Deactivate(").empty(); }, 20s));

    const auto held = std::make_shared<HeldDiscovery>(*m_discovery);
    api::IHubDiscovery::SetCurrent(held);
    held->m_armed.store(true);
    std::atomic<int> ended{0};
    std::thread lister([&] {
        m_discovery->GetDiscoveredDevices();
        ended.fetch_add(1);
    });
    const bool activating = Eventually([&] { return held->m_held.load(); }, 10s);
    std::thread namer([&] {
        m_discovery->GetOpenedDevice(composite);
        ended.fetch_add(1);
    });
    std::this_thread::sleep_for(300ms);
    held->m_go.store(true);
    if (!Eventually([&] { return ended.load() == 2; }, 15s)) {
        // Both threads wait for each other for good: nothing more can be ended in order.
        std::fprintf(stderr, "FAILED: the listing and the lookup of the composite wait for each other (deadlock)%s\n",
                     activating ? "" : "; the listing never reached the member opening");
        std::fflush(stderr);
        std::_Exit(1);
    }
    lister.join();
    namer.join();
    EXPECT_TRUE(activating);
    api::IHubDiscovery::SetCurrent(std::shared_ptr<api::IHubDiscovery>(m_discovery, [](api::IHubDiscovery*) {}));
}

}  // namespace
}  // namespace qdrm::test
