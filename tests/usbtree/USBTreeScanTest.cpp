// Scans of a fixture registry driven by played hot-plug notifications: what the
// subscribers are told, in which order, and what is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "CapturingAppender.h"
#include "USBTreeSavedData.pb.h"
#include "USBTreeTestBed.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/StoredUSBTreeData.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmplatform/property/PropertyValue.h"

namespace qdrm::test {
namespace {

using api::LocationID;
using api::LocationIDList;

constexpr LocationID kHub2 = 0x14100000, kPhone = 0x14110000, kDrive = 0x14120000, kControl = 0x14190000,
                     kHub3 = 0x14200000, kKeyboard = 0x20100000;

// One announcement at a time, so that orders within a list show.
api::USBTreeTiming OneAtATime() {
    api::USBTreeTiming timing = ManualTiming();
    timing.m_notifyWorkers = 1;
    return timing;
}

std::vector<std::pair<bool, LocationID>> Order(const std::vector<Announcement>& seen) {
    std::vector<std::pair<bool, LocationID>> order;
    for (const auto& a : seen) order.emplace_back(a.m_added, a.m_location);
    return order;
}

class USBTreeScan : public USBTreeTestBed {};

TEST_F(USBTreeScan, FirstTreeAnnouncesEveryNodeBelowTheRootsHubsFirstBeforeTheScanReturns) {
    Load("lab");
    auto& tree = MakeTree();
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    EXPECT_TRUE(tree.IsTreeProcessed());
    ASSERT_EQ(recorder.Pending(), 6u);
    const auto seen = recorder.Take(6);
    // The maker hub's control device is in the hub list, which runs first.
    EXPECT_EQ(seen.front().m_location, kControl);
    std::set<LocationID> locations;
    for (const auto& a : seen) {
        EXPECT_TRUE(a.m_added);
        locations.insert(a.m_location);
    }
    EXPECT_EQ(locations, (std::set<LocationID>{kHub2, kPhone, kDrive, kControl, kHub3, kKeyboard}));
    EXPECT_GE(recorder.WaitForChanged(1), 1);
    // The tree serves the hub state's lookups.
    const auto lookup = api::IUSBTreeLookup::Current();
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->FindNodeByLocationID(kPhone), tree.FindNodeByLocationID(kPhone));
    EXPECT_EQ(lookup->GetCurrentPowerState(*tree.FindNodeByLocationID(kHub2)), api::USBPowerState::D0);
}

TEST_F(USBTreeScan, IdenticalRescanKeepsTheTreeTellsNobodyAndLeavesTheSavedFile) {
    Load("lab");
    auto& tree = MakeTree(OneAtATime());
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    recorder.Take(6);
    const auto phone = tree.FindNodeByLocationID(kPhone);
    const auto file = api::GetUSBTreeSavedDataFilename();
    ASSERT_TRUE(std::filesystem::exists(file));
    const auto written = std::filesystem::last_write_time(file);
    std::filesystem::last_write_time(file, written - std::chrono::hours(1));

    Scan();
    EXPECT_EQ(tree.FindNodeByLocationID(kPhone), phone);
    EXPECT_EQ(std::filesystem::last_write_time(file), written - std::chrono::hours(1));
    // The next thing subscribers hear is the change made after the rescan.
    std::string error;
    ASSERT_TRUE(m_scenario->TerminateNode("IOService:/PCI0/XHC2@20/XHC2/HS01@20100000/USB Keyboard@20100000", error))
        << error;
    const auto seen = recorder.Take(1);
    EXPECT_EQ(Order(seen), (std::vector<std::pair<bool, LocationID>>{{false, kKeyboard}}));
}

TEST_F(USBTreeScan, IdentityChangeIsAnnouncedAsRemovalAndAdditionOfTheWholeSubtree) {
    Load("lab");
    auto& tree = MakeTree(OneAtATime());
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    recorder.Take(6);
    const auto oldHub = tree.FindNodeByLocationID(kHub2);

    Entry(kLabHub2)->SetProperty("USB Serial Number", "SIM00002");
    Scan();
    const auto seen = recorder.Take(8);
    EXPECT_EQ(Order(seen), (std::vector<std::pair<bool, LocationID>>{{false, kControl},
                                                                     {true, kControl},
                                                                     {false, kHub2},
                                                                     {false, kPhone},
                                                                     {false, kDrive},
                                                                     {true, kHub2},
                                                                     {true, kPhone},
                                                                     {true, kDrive}}));
    EXPECT_EQ(seen[2].m_node, oldHub);
    EXPECT_NE(seen[5].m_node, oldHub);
    EXPECT_EQ(seen[5].m_node->m_serialNumber, "SIM00002");
    // Still at the same place, so still connected.
    EXPECT_TRUE(oldHub->IsConnected());
}

TEST_F(USBTreeScan, NodesFoundAgainKeepTheirPlaceOnAHubPort) {
    Load("lab");
    auto& tree = MakeTree(OneAtATime());
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    recorder.Take(6);
    // Hub discovery placed the phone on a hub's port when it was announced.
    const auto phone = tree.FindNodeByLocationID(kPhone);
    phone->SetHubPort("SIM00001", 3);

    // Another device changes: the rescan's tree is made of new node objects.
    Entry("IOService:/PCI0/XHC2@20/XHC2/HS01@20100000/USB Keyboard@20100000")->SetProperty("USB Serial Number", "KB2");
    Scan();
    EXPECT_EQ(Order(recorder.Take(2)), (std::vector<std::pair<bool, LocationID>>{{false, kKeyboard}, {true, kKeyboard}}));
    const auto again = tree.FindNodeByLocationID(kPhone);
    ASSERT_TRUE(again);
    ASSERT_NE(again, phone);
    const api::USBNode::HubPortAssignment place = again->GetHubPortAssignment();
    EXPECT_TRUE(place.m_onHubPort);
    EXPECT_EQ(place.m_hubSerialNumber, "SIM00001");
    EXPECT_EQ(place.m_hubPort, 3);
    // A node that was never placed is not placed by the rescan.
    EXPECT_FALSE(tree.FindNodeByLocationID(kDrive)->GetHubPortAssignment().m_onHubPort);
}

TEST_F(USBTreeScan, HubGoneFromAScanIsAnnouncedBeforeTheDevicesBelowIt) {
    Load("lab");
    auto& tree = MakeTree(OneAtATime());
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    recorder.Take(6);
    const auto oldHub = tree.FindNodeByLocationID(kHub2);

    // The registry loses the hub; only the counts hear of it, no immediate removal.
    auto port = Entry("IOService:/PCI0/XHC1@14/XHC1/HS01@14100000");
    port->RemoveChild(platform::kServicePlane, Entry(kLabHub2));
    for (const LocationID gone : {kHub2, kPhone, kDrive, kControl}) tree.RemoveExpectedNode(gone);
    Scan();
    const auto seen = recorder.Take(4);
    EXPECT_EQ(Order(seen), (std::vector<std::pair<bool, LocationID>>{
                               {false, kControl}, {false, kHub2}, {false, kPhone}, {false, kDrive}}));
    for (const auto& a : seen) EXPECT_FALSE(a.m_node->IsConnected());
    EXPECT_EQ(seen[1].m_node, oldHub);
    EXPECT_FALSE(tree.FindNodeByLocationID(kPhone));
}

TEST_F(USBTreeScan, ImmediateRemovalAnnouncesChildrenBeforeTheirHubAndOnlyOnce) {
    Load("lab");
    auto& tree = MakeTree(OneAtATime());
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    recorder.Take(6);

    std::string error;
    ASSERT_TRUE(m_scenario->TerminateNode(kLabHub2, error)) << error;
    EXPECT_FALSE(tree.FindNodeByLocationID(kPhone));
    const auto seen = recorder.Take(4);
    EXPECT_EQ(Order(seen), (std::vector<std::pair<bool, LocationID>>{
                               {false, kControl}, {false, kPhone}, {false, kDrive}, {false, kHub2}}));
    // Gone from the system, the whole subtree reaches its subscribers disconnected.
    for (const auto& a : seen) EXPECT_FALSE(a.m_node->IsConnected());

    // The scan the notifications asked for finds the tree as it already is.
    Scan();
    ASSERT_TRUE(m_scenario->TerminateNode("IOService:/PCI0/XHC2@20/XHC2/HS01@20100000/USB Keyboard@20100000", error));
    EXPECT_EQ(Order(recorder.Take(1)), (std::vector<std::pair<bool, LocationID>>{{false, kKeyboard}}));
    EXPECT_FALSE(tree.RemoveNodeByLocationID(0x14190000));
}

TEST_F(USBTreeScan, LateSerialPortIsAnnouncedAsRemovalAndAdditionOfTheSameNode) {
    Load("lab");
    Entry(kLabControl + std::string("/FT230X Basic UART@0"))
        ->RemoveChild(platform::kServicePlane, Entry(kLabControl + std::string("/FT230X Basic UART@0/IOSerialBSDClient")));
    auto& tree = MakeTree(OneAtATime());
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    recorder.Take(6);
    const auto control = tree.FindNodeByLocationID(kControl);
    ASSERT_TRUE(control);
    EXPECT_FALSE(control->IsLikelyQuendariumUnit());
    common::ConnectionDescriptor descriptor;
    EXPECT_FALSE(tree.GetConnectionDescriptorFromSerialNumber(descriptor, "SIM00001"));

    std::string error;
    ASSERT_TRUE(m_scenario->PublishSerialPort(kLabControl, "/dev/pts/92", error)) << error;
    const auto seen = recorder.Take(2);
    EXPECT_EQ(Order(seen), (std::vector<std::pair<bool, LocationID>>{{false, kControl}, {true, kControl}}));
    EXPECT_EQ(seen[0].m_node, control);
    EXPECT_EQ(seen[1].m_node, control);
    EXPECT_EQ(control->GetVirtualSerialPort(), "/dev/pts/92");
    ASSERT_TRUE(tree.GetConnectionDescriptorFromSerialNumber(descriptor, "SIM00001"));
    EXPECT_EQ(descriptor.GetAddress(), "/dev/pts/92");

    // A node that has a port keeps it.
    ASSERT_TRUE(m_scenario->PublishSerialPort(kLabControl, "/dev/pts/93", error));
    Scan();
    EXPECT_EQ(tree.FindNodeByLocationID(kControl)->GetVirtualSerialPort(), "/dev/pts/92");
}

TEST_F(USBTreeScan, SavedPeaksOnlyGrow) {
    Load("lab");
    auto& tree = MakeTree();
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    const auto read = [] {
        pbs::USBTreeSavedData saved;
        EXPECT_TRUE(saved.ParseFromString(TempFolder::Read(api::GetUSBTreeSavedDataFilename())));
        return saved.m_hostcontrollers();
    };
    const auto root = tree.FindNodeByLocationID(0x14000000);
    const std::uint32_t endpoints = root->GetNumberOfOpenEndpoints(true, true);
    ASSERT_GT(endpoints, 0u);  // the phone's
    auto peaks = read();
    ASSERT_TRUE(peaks.contains("XHC"));
    EXPECT_EQ(peaks.at("XHC").m_peakendpoints(), endpoints);
    EXPECT_EQ(peaks.at("XHC").m_peakmemory(), root->GetEndPointMemoryUsage(true));
    EXPECT_EQ(root->m_peakOpenEndpoints, endpoints);

    std::string error;
    ASSERT_TRUE(m_scenario->TerminateNode(kLabPhone, error)) << error;
    Scan();
    const auto after = tree.FindNodeByLocationID(0x14000000);
    EXPECT_EQ(after->GetNumberOfOpenEndpoints(true, true), 0u);
    peaks = read();
    EXPECT_EQ(peaks.at("XHC").m_peakendpoints(), endpoints);
    EXPECT_EQ(after->m_peakOpenEndpoints, endpoints);
}

TEST_F(USBTreeScan, ScanThatDisagreesWithTheNotificationsIsRepeatedAtMostSixTimes) {
    Load("lab");
    auto& log = CapturingAppender::Instance();
    auto& tree = MakeTree();
    m_scenario->Start();
    // A removal of a device never announced: no scan can find the count -1 location.
    tree.RemoveExpectedNode(0x30100000);
    log.Clear();
    Scan();
    EXPECT_EQ(log.Matching("Do not find expected node 30100000").size(), 6u);
    for (int iteration = 1; iteration <= 6; ++iteration)
        EXPECT_EQ(log.Matching("USB tree rescan iteration " + std::to_string(iteration)).size(), 1u) << iteration;
    EXPECT_EQ(log.Matching("Exceeded maximum USB tree rescan iterations - resetting state").size(), 1u);
    // The restarted notifications counted afresh: the next scan agrees.
    log.Clear();
    Scan();
    EXPECT_TRUE(log.Matching("re-scanning").empty());
    EXPECT_TRUE(log.Matching("rescan iteration").empty());
}

// The rescans a disagreeing scan asks for are run by the scan cycle itself: the
// debounced request they also leave behind finds nothing left to do, instead of starting
// the cycle again for ever (as for a tree whose devices no notification announces).
TEST_F(USBTreeScan, RescansEndWithTheirCycle) {
    Load("lab");
    auto& log = CapturingAppender::Instance();
    api::USBTreeTiming timing = FastTiming();
    timing.m_discoverDelay = std::chrono::milliseconds(20);
    MakeTree(timing);
    // No notification source: no device is ever expected, every scan disagrees.
    m_scenario.reset();
    log.Clear();
    Scan();
    EXPECT_EQ(log.Matching("Exceeded maximum USB tree rescan iterations - resetting state").size(), 1u);
    // Well past the debounce delay: no cycle followed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Matching("Exceeded maximum USB tree rescan iterations - resetting state").size(), 1u);
    EXPECT_EQ(log.Matching("USB tree rescan iteration 1").size(), 1u);
}

TEST_F(USBTreeScan, DeviceSeenBeforeItsNotificationIsRescannedUntilCounted) {
    Load("lab");
    auto& log = CapturingAppender::Instance();
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();
    // A device appears in the registry before its notification.
    auto entry = platform::InMemoryRegistryEntry::Create("Mouse@20200000");
    entry->SetProperty("locationID", platform::PropertyNumber::SInt32(0x20200000));
    entry->SetProperty("bDeviceClass", platform::PropertyNumber::SInt32(0));
    entry->SetProperty("idVendor", platform::PropertyNumber::SInt32(0x046D));
    entry->SetProperty("idProduct", platform::PropertyNumber::SInt32(0xC077));
    Entry("IOService:/PCI0/XHC2@20/XHC2")->AddChild(platform::kServicePlane, entry);
    log.Clear();
    boost::system::error_code ec;
    api::USBTreeTriggerData requests;
    tree.Discover(requests, ec);
    EXPECT_EQ(log.Matching("Did not expect node 20200000 in USBTree - re-scanning").size(), 1u);
    // The result is used all the same.
    EXPECT_TRUE(tree.FindNodeByLocationID(0x20200000));
    tree.AddExpectedNode(0x20200000);
    log.Clear();
    Scan();
    EXPECT_TRUE(log.Matching("re-scanning").empty());
}

// Even a restart of the notifications may leave the scan in disagreement (a device one
// side counts and the other does not): scans then wait for the next notification
// instead of rescanning and restarting for ever.
TEST_F(USBTreeScan, ARestartThatDidNotHelpWaitsForTheNextNotification) {
    Load("lab");
    auto& log = CapturingAppender::Instance();
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();
    // The restarted notifications report a device no scan finds, for a while, and ask
    // for a scan, as the hot-plug source does.
    std::atomic<int> restarts{0};
    tree.SetRestartNotificationHandler([&] {
        m_scenario->RestartNotifications();
        if (++restarts < 4) tree.AddExpectedNode(0x30100000);
        tree.TriggerDiscover();
    });
    tree.AddExpectedNode(0x30100000);
    log.Clear();
    Scan();
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(log.Matching("Do not find expected node 30100000").size(), 7u);  // six rescans, one after the restart
    EXPECT_EQ(log.Matching("waiting for the next USB change").size(), 1u);
    Scan();  // asked for by nobody: still waiting, said once
    EXPECT_EQ(log.Matching("waiting for the next USB change").size(), 1u);
    EXPECT_EQ(restarts.load(), 1);

    // The next notification brings scans back, and with them the next restart.
    std::string error;
    ASSERT_TRUE(m_scenario->TerminateNode("IOService:/PCI0/XHC2@20/XHC2/HS01@20100000/USB Keyboard@20100000", error));
    Scan();
    EXPECT_EQ(restarts.load(), 2);
    tree.SetRestartNotificationHandler([this] { m_scenario->RestartNotifications(); });
}

// The registry says a device left while a scan that still saw it runs: the removal is
// announced once, and the scan does not bring the device back.
TEST_F(USBTreeScan, ADeviceRemovedWhileAScanReadItIsAnnouncedOnce) {
    Load("lab");
    // The phone's removal arrives while the scan reads the phone.
    class RemovingRegistry : public platform::IRegistry {
    public:
        explicit RemovingRegistry(std::shared_ptr<platform::InMemoryRegistry> inner) : m_inner(std::move(inner)) {}
        platform::RegistryEntryPtr Root() const override { return m_inner->Root(); }
        platform::RegistryEntryPtr EntryFromPath(std::string_view path) const override {
            return m_inner->EntryFromPath(path);
        }
        platform::USBDeviceAccessPtr OpenUSBDevice(const platform::RegistryEntryPtr& device) const override {
            if (m_remove && device->Path(platform::kServicePlane) == kLabPhone) std::exchange(m_remove, nullptr)();
            return m_inner->OpenUSBDevice(device);
        }
        mutable std::function<void()> m_remove;

    private:
        std::shared_ptr<platform::InMemoryRegistry> m_inner;
    };
    auto registry = std::make_shared<RemovingRegistry>(m_registry);
    auto& tree = api::USBTree::Create(api::USBTreePlatform{registry, m_disks}, OneAtATime());
    m_scenario = std::make_unique<api::USBTreeScenario>(tree, m_registry, QDRM_USBTREE_FIXTURES);
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    recorder.Take(6);

    registry->m_remove = [this] {
        std::string error;
        EXPECT_TRUE(m_scenario->TerminateNode(kLabPhone, error)) << error;
    };
    Scan();
    Scan();
    EXPECT_FALSE(registry->m_remove);
    EXPECT_EQ(Order(recorder.Take(1)), (std::vector<std::pair<bool, LocationID>>{{false, kPhone}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.Pending(), 0u);
    EXPECT_FALSE(tree.FindNodeByLocationID(kPhone));
}

// The tree a reader holds never changes: a device removed at once leaves a new tree.
TEST_F(USBTreeScan, ImmediateRemovalLeavesTheTreeReadersHoldAsItWas) {
    Load("lab");
    auto& tree = MakeTree();
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    recorder.Take(6);
    const auto roots = tree.GetUSBNodeChildEntries(nullptr);
    const auto hub = tree.FindNodeByLocationID(kHub2);
    ASSERT_TRUE(hub);
    const auto before = hub->m_children;
    const std::uint32_t endpoints = roots.front()->GetNumberOfOpenEndpoints(true, true);

    std::string error;
    ASSERT_TRUE(m_scenario->TerminateNode(kLabPhone, error)) << error;
    EXPECT_EQ(hub->m_children, before);
    EXPECT_EQ(roots.front()->GetNumberOfOpenEndpoints(true, true), endpoints);
    const auto now = tree.FindNodeByLocationID(kHub2);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->m_children.size(), before.size() - 1);
    EXPECT_FALSE(tree.FindNodeByLocationID(kPhone));
    // What the new tree shares with the old is the same.
    EXPECT_NE(std::find(before.begin(), before.end(), tree.FindNodeByLocationID(kControl)), before.end());
    EXPECT_EQ(Order(recorder.Take(1)), (std::vector<std::pair<bool, LocationID>>{{false, kPhone}}));
}

// Counts scans by the registry walks that start them (two per scan).
class CountingRegistry : public platform::IRegistry {
public:
    explicit CountingRegistry(std::shared_ptr<platform::InMemoryRegistry> inner) : m_inner(std::move(inner)) {}
    platform::RegistryEntryPtr Root() const override {
        std::lock_guard lock(m_mutex);
        m_walks.push_back(std::chrono::steady_clock::now());
        m_condition.notify_all();
        return m_inner->Root();
    }
    platform::RegistryEntryPtr EntryFromPath(std::string_view path) const override {
        return m_inner->EntryFromPath(path);
    }
    platform::USBDeviceAccessPtr OpenUSBDevice(const platform::RegistryEntryPtr& device) const override {
        return m_inner->OpenUSBDevice(device);
    }
    std::vector<std::chrono::steady_clock::time_point> WaitForWalks(std::size_t count) const {
        std::unique_lock lock(m_mutex);
        m_condition.wait_for(lock, std::chrono::seconds(10), [&] { return m_walks.size() >= count; });
        return m_walks;
    }

private:
    std::shared_ptr<platform::InMemoryRegistry> m_inner;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    mutable std::vector<std::chrono::steady_clock::time_point> m_walks;
};

TEST_F(USBTreeScan, RequestsAQuarterSecondApartGiveOneScanAfterTheLastAtRealTiming) {
    Load("lab");
    auto registry = std::make_shared<CountingRegistry>(m_registry);
    auto& tree = api::USBTree::Create(api::USBTreePlatform{registry, m_disks});
    AnnouncementRecorder recorder(tree);
    api::USBTreeScenario scenario(tree, m_registry);

    const auto first = std::chrono::steady_clock::now();
    scenario.Start();
    std::this_thread::sleep_until(first + std::chrono::milliseconds(100));
    const auto second = std::chrono::steady_clock::now();
    tree.TriggerDiscover();
    const auto walks = registry->WaitForWalks(2);
    ASSERT_GE(walks.size(), 2u);
    EXPECT_GE(walks.front() - second, std::chrono::milliseconds(250));
    recorder.Take(6);
    // One changed signal for the burst, 100 ms after it.
    EXPECT_EQ(recorder.WaitForChanged(1), 1);
    EXPECT_EQ(registry->WaitForWalks(2).size(), 2u);
}

}  // namespace
}  // namespace qdrm::test

namespace qdrm::test {
namespace {

// Readers query the tree while hubs come and go, are removed at once, rescanned and
// given serial ports; run under the thread sanitizer this shows the tree's locking.
TEST_F(USBTreeScan, ReadersAndHotPlugsAtOnce) {
    Load("lab");
    auto& tree = MakeTree();
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    Scan();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (const auto node = tree.FindNodeByLocationID(0x14190000)) {
                    node->IsLikelyQuendariumUnit();
                    node->GetVirtualSerialPort();
                }
                LocationIDList list;
                std::string error;
                tree.GetNodesByName(list, "pixel|uart", error);
                tree.GetUSBHostControllerInformation();
                tree.GetNodeListBySerialNumber();
                for (const auto& node : tree.GetAllUSBNodesList()) node->GetFlashDriveVolume();
                // The lists of a tree taken from it are walked without the tree's lock.
                for (const auto& root : tree.GetUSBNodeChildEntries(nullptr)) {
                    root->GetNumberOfOpenEndpoints(true, true);
                    root->GetEndPointMemoryUsage(true);
                    for (const auto& child : tree.GetUSBNodeChildEntries(root)) child->GetMaximumNumberOfEndpoints(true);
                }
            }
        });
    }
    const std::string parentPath = "IOService:/PCI0/XHC1@14/XHC1/HS01@14100000";
    for (int round = 0; round < 20; ++round) {
        const auto hub = Entry(kLabHub2);
        std::string error;
        ASSERT_TRUE(m_scenario->TerminateNode(kLabHub2, error)) << error;
        Scan();
        ASSERT_TRUE(m_scenario->PublishNode(parentPath, hub, error)) << error;
        Scan();
        ASSERT_TRUE(m_scenario->PublishSerialPort(kLabPhone, "/dev/pts/" + std::to_string(round), error)) << error;
    }
    stop.store(true);
    for (auto& reader : readers) reader.join();
    Scan();
    EXPECT_TRUE(tree.FindNodeByLocationID(0x14110000));
}

}  // namespace
}  // namespace qdrm::test
