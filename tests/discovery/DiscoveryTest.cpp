// Hubs found in the USB tree: opened once, kept through unplug and return, moved to
// another port; initial discovery and the change notification.
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "DiscoveryBed.h"
#include "ReaderStream.h"

namespace qdrm::test {
namespace {

class Discovery : public DiscoveryBed {};

TEST_F(Discovery, OpensEveryHubOfTheFirstScanThenCompletesInitialDiscoveryOnceAndSavesSnapshots) {
    // One burst, however far apart a loaded machine runs its two discovery jobs.
    m_timing.m_hashDelay = 1s;
    Start(Hubs(2));
    ASSERT_TRUE(Eventually([&] { return m_initialCompletions.load() == 1; }));
    EXPECT_TRUE(m_discovery->IsInitialDiscoveryComplete());
    EXPECT_EQ(MadeCount(), 2u);
    for (const char* serial : {"SIM00001", "SIM00002"}) {
        EXPECT_TRUE(std::filesystem::exists(m_folder.Path() / "cache" / ("hub-" + std::string(serial) + ".dat"))) << serial;
        EXPECT_FALSE(m_log.Matching("INITIAL").empty());
    }
    // The change notification follows the discovery jobs, once for the burst.
    ASSERT_TRUE(Eventually([&] { return m_changes.load() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_changes.load(), 1);
    EXPECT_EQ(m_initialCompletions.load(), 1);
    EXPECT_FALSE(m_log.Matching("Auto discovered devices:").empty());
    for (const char* serial : {"SIM00001", "SIM00002"})
        EXPECT_FALSE(m_log.Matching("> Velquor8S (" + std::string(serial) + ")").empty()) << serial;
}

TEST_F(Discovery, WithoutHubsInitialDiscoveryIsCompleteButItsListenersAreNeverCalled) {
    auto hubs = Hubs(1);
    hubs[0].m_plugged = false;
    Start(hubs);
    ASSERT_TRUE(Eventually([&] { return m_discovery->IsInitialDiscoveryComplete(); }));
    hubs[0].m_plugged = true;
    Plug(hubs, 0);
    WaitForHub("SIM00001");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_initialCompletions.load(), 0);
}

TEST_F(Discovery, AnUnpluggedHubStaysRegisteredAsRemovedAndComesBackAsTheSameObject) {
    auto hubs = Hubs(2);
    Start(hubs);
    FakeHub* hub = WaitForHub("SIM00002");
    ASSERT_TRUE(hub);
    ASSERT_TRUE(Eventually([&] { return m_changes.load() >= 1; }));
    const int changesBefore = m_changes.load();

    Unplug(1);
    ASSERT_TRUE(Eventually([&] { return hub->WasRemovedFromUSBTree(); }));
    EXPECT_EQ(m_discovery->GetAllDevices(true).size(), 2u);
    EXPECT_EQ(m_discovery->GetRawDiscoveredDevices().size(), 2u);
    EXPECT_EQ(m_discovery->GetAllDevices(false).size(), 1u);
    EXPECT_EQ(m_discovery->GetDiscoveredDevices().count(Serial("SIM00002")), 0u);
    api::CoreDiscovery::DescriptorList list;
    m_discovery->GetAvailableDeviceList(list, api::DiscoveryLocal);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].GetSerialNumber(), "SIM00001");
    // A missing hub changes the hash.
    ASSERT_TRUE(Eventually([&] { return m_changes.load() > changesBefore; }));
    EXPECT_FALSE(m_log.Matching("Auto discovered unresponsive devices:").empty());

    Plug(hubs, 1);
    ASSERT_TRUE(Eventually([&] { return !hub->WasRemovedFromUSBTree(); }));
    EXPECT_EQ(MadeCount(), 2u);
    // The hub hears of its return just after it is marked back in the tree.
    EXPECT_TRUE(Eventually([&] { return hub->m_reconnections.load() == 1; })) << hub->m_reconnections.load();
    EXPECT_FALSE(m_log.Matching("Marked hub SIM00002 as reconnected").empty());
}

TEST_F(Discovery, AHubOnAnotherPortKeepsItsObjectUnderTheNewAddress) {
    auto hubs = Hubs(1);
    Start(hubs);
    FakeHub* hub = WaitForHub("SIM00001");
    ASSERT_TRUE(hub);
    Unplug(0);
    ASSERT_TRUE(Eventually([&] { return hub->WasRemovedFromUSBTree(); }));
    hubs[0].m_port = "/dev/fake-hub-moved";
    Plug(hubs, 0);
    ASSERT_TRUE(Eventually([&] { return !hub->WasRemovedFromUSBTree(); }));
    EXPECT_EQ(MadeCount(), 1u);
    EXPECT_EQ(hub->CopyDescriptor().GetAddress(), "/dev/fake-hub-moved");
    const auto raw = m_discovery->GetRawDiscoveredDevices();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw.begin()->first.GetAddress(), "/dev/fake-hub-moved");
    EXPECT_FALSE(m_log.Matching("Update connection address for moved hub (/dev/fake-hub-1 -> /dev/fake-hub-moved)").empty());
    common::ConnectionDescriptor found;
    EXPECT_TRUE(m_discovery->GetConnectionDescriptorByAddress(found, "/dev/fake-hub-moved"));
    EXPECT_FALSE(m_discovery->GetConnectionDescriptorByAddress(found, "/dev/fake-hub-1"));
}

TEST_F(Discovery, ANodeThatLeftDoesNotMarkItsHubRemovedWhenTheHubIsAlreadyBackElsewhere) {
    auto hubs = Hubs(1);
    Start(hubs);
    FakeHub* hub = WaitForHub("SIM00001");
    ASSERT_TRUE(hub);
    // The tree announces the new node before the old one is handled.
    auto moved = std::make_shared<api::USBNode>();
    moved->m_serialNumber = "SIM00001";
    moved->m_locationID = 0x20100000;
    moved->SetVirtualSerialPort("/dev/fake-hub-new");
    m_discovery->DeviceDiscovery(moved, nullptr);
    auto old = std::make_shared<api::USBNode>();
    old->m_serialNumber = "SIM00001";
    old->SetVirtualSerialPort("/dev/fake-hub-1");
    m_discovery->RemoveDiscoveredHub(old);
    EXPECT_FALSE(hub->WasRemovedFromUSBTree());
    EXPECT_EQ(hub->CopyDescriptor().GetAddress(), "/dev/fake-hub-new");
}

// The list of present hubs is read without the registry's lock, from what each change of
// the registry published: readers polling it while the hub moves back and forth always
// find it once, under one of its two addresses, and a move is seen as soon as it is
// done; after Shutdown the list is empty.
TEST_F(Discovery, ReadersPollingTheListWhileAHubMovesAlwaysFindItAndSeeEachMoveAtOnce) {
    auto hubs = Hubs(1);
    Start(hubs);
    ASSERT_TRUE(WaitForHub("SIM00001"));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, empty{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto present = m_discovery->GetDiscoveredDevices();
                if (present.empty()) {
                    ++empty;
                    continue;
                }
                const std::string& address = present.begin()->first.GetAddress();
                if (present.size() != 1 || !present.begin()->second ||
                    (address != "/dev/fake-hub-1" && address != "/dev/fake-hub-new"))
                    ++wrong;
            }
        });
    for (int move = 0; move < 50; ++move) {
        const std::string port = move % 2 == 0 ? "/dev/fake-hub-new" : "/dev/fake-hub-1";
        auto node = std::make_shared<api::USBNode>();
        node->m_serialNumber = "SIM00001";
        node->m_locationID = move % 2 == 0 ? 0x20100000 : 0x10100000;
        node->SetVirtualSerialPort(port);
        m_discovery->DeviceDiscovery(node, nullptr);
        const auto present = m_discovery->GetDiscoveredDevices();
        EXPECT_EQ(present.size(), 1u);
        if (!present.empty()) {
            EXPECT_EQ(present.begin()->first.GetAddress(), port) << move;
        }
    }
    stop.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(empty.load(), 0);
    m_discovery->Shutdown();
    EXPECT_TRUE(m_discovery->GetDiscoveredDevices().empty());
}

// Lookups of the hub list from many threads at once (every client's discovery) hold off
// neither a change of the list nor the stop: each is made within seconds however many
// lookups keep coming (a lock the lookups shared let them hold both off until they ended).
TEST_F(Discovery, AStreamOfListReadersHoldsOffNeitherAMoveNorTheStop) {
    auto hubs = Hubs(1);
    Start(hubs);
    ASSERT_TRUE(WaitForHub("SIM00001"));
    // Lists of the hubs' names: a handle on a hub, which a listing of the hubs gives, must
    // not outlive the stop, which destroys the hubs (in the service the clients that hold
    // them are gone by then).
    ReaderStream readers([&](int) {
        api::CoreDiscovery::DescriptorList list;
        m_discovery->GetAvailableDeviceList(list, api::DiscoveryLocal);
    });
    const auto moved = ReaderStream::TimeOf([&] {
        auto node = std::make_shared<api::USBNode>();
        node->m_serialNumber = "SIM00001";
        node->m_locationID = 0x20100000;
        node->SetVirtualSerialPort("/dev/fake-hub-new");
        m_discovery->DeviceDiscovery(node, nullptr);
    });
    const auto stopped = ReaderStream::TimeOf([&] { m_discovery->Shutdown(); });
    readers.Stop();
    EXPECT_LT(moved, 15s) << "the move waited " << moved.count() << " ms behind " << readers.Size() << " readers";
    EXPECT_LT(stopped, 15s) << "the stop waited " << stopped.count() << " ms behind " << readers.Size() << " readers";
    EXPECT_TRUE(m_discovery->GetDiscoveredDevices().empty());
}

TEST_F(Discovery, ASerialPortThatIsNoMakerHubStartsNoDiscovery) {
    Start({});
    ASSERT_TRUE(Eventually([&] { return m_discovery->IsInitialDiscoveryComplete(); }));
    auto node = std::make_shared<api::USBNode>();
    node->m_serialNumber = "OTHER1";
    node->m_manufacturer = "Someone";
    node->m_locationID = 0x20300000;
    node->SetVirtualSerialPort("/dev/ttyUSB7");
    m_discovery->OnUSBTreeNodeAddedOrRemoved(node, true);
    m_discovery->OnUSBTreeNodeAddedOrRemoved(node, false);
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("RemoveDiscoveredHub 20300000").empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(MadeCount(), 0u);
    EXPECT_TRUE(m_log.Matching("DeviceDiscovery 20300000").empty());
}

TEST_F(Discovery, AHubThatNeverOpensIsDeadButRegistered) {
    m_configure = [](FakeHub& hub) { hub.SetConnectionError(boost::system::errc::make_error_code(boost::system::errc::io_error)); };
    Start(Hubs(1));
    ASSERT_TRUE(Eventually([&] { return m_initialCompletions.load() == 1; }));
    EXPECT_TRUE(m_discovery->GetOpenedDevice(Serial("SIM00001")));
    EXPECT_FALSE(m_log.Matching("Non-responsive device on /dev/fake-hub-1 (").empty());
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "cache" / "hub-SIM00001.dat"));
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("UNRESPONSIVE : ").empty(); }));
}

TEST_F(Discovery, ShutdownDuringTheWaitForAHubStoresNothing) {
    m_configure = [](FakeHub& hub) { hub.StayConnecting(); };
    Start(Hubs(1));
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("waiting on /dev/fake-hub-1").empty(); }));
    const auto started = std::chrono::steady_clock::now();
    m_core->m_shuttingDown.store(true);
    m_discovery->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(m_log.Matching("Non-responsive device").empty());
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "cache" / "hub-SIM00001.dat"));
    EXPECT_TRUE(m_discovery->GetAllDevices(true).empty());
    EXPECT_FALSE(m_discovery->GetOrOpenDevice(Serial("SIM00009", "/dev/fake-hub-9")));
}

TEST_F(Discovery, TenHashRequestsTenMillisecondsApartGiveOneRecomputation) {
    // A delay far above the requests' spacing, so that a loaded machine keeps them in one burst.
    m_timing.m_hashDelay = 1s;
    // Each recomputation says so in the discovery's debug lines; the list itself is logged
    // only when it changes.
    const ScopedLogSection section("api.core.discovery");
    const std::string looks = "CoreDiscovery looks at the list of";
    Start({});
    ASSERT_TRUE(Eventually([&] { return m_discovery->IsInitialDiscoveryComplete(); }));
    // Whatever start-up asked for is computed first: the log stays quiet for longer than the delay.
    std::size_t lines = m_log.Matching(looks).size();
    auto quietSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] {
        const std::size_t now = m_log.Matching(looks).size();
        if (now != lines) lines = now, quietSince = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - quietSince > 1500ms;
    }, 30s));
    m_log.Clear();
    for (int i = 0; i < 10; ++i) {
        m_discovery->UpdateAutoDiscoveredDevicesHash();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching(looks).empty(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_log.Matching(looks).size(), 1u);
}

// The list of hubs is logged when it changes, not at each recomputation: a hub read again
// (after each idle close) asks for one, and the recorder's collections reopen every hub.
TEST_F(Discovery, TheListOfHubsIsLoggedOnlyWhenItChanges) {
    const ScopedLogSection section("api.core.discovery");
    const std::string looks = "CoreDiscovery looks at the list of";
    Start(Hubs(2));
    FakeHub* first = WaitForHub("SIM00001");
    ASSERT_TRUE(first && WaitForHub("SIM00002"));
    ASSERT_TRUE(Eventually([&] { return m_changes.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("> Velquor8S (SIM00002)").empty(); }));
    for (int look = 1; look <= 5; ++look) {
        const std::size_t before = m_log.Matching(looks).size();
        m_discovery->UpdateAutoDiscoveredDevicesHash();
        ASSERT_TRUE(Eventually([&] { return m_log.Matching(looks).size() > before; })) << look;
    }
    EXPECT_EQ(m_log.Matching("Auto discovered devices:").size(), 1u);
    EXPECT_EQ(m_log.Matching("> Velquor8S (SIM00001)").size(), 1u);

    // A hub that stops answering changes the list: logged, with the hub among the unresponsive.
    first->SetConnectionError(boost::system::errc::make_error_code(boost::system::errc::io_error));
    m_discovery->DoOnDeadHubChanged(*first, true);
    ASSERT_TRUE(Eventually([&] { return m_log.Matching("Auto discovered devices:").size() == 2u; }));
    EXPECT_EQ(m_log.Matching("(SIM00001) on /dev/fake-hub-1 (UNRESPONSIVE : ").size(), 1u);
    EXPECT_EQ(m_log.Matching("> Velquor8S (SIM00002)").size(), 2u);
}

TEST_F(Discovery, ClientCompositesLeaveTheHashAloneAndDocksChangeIt) {
    const auto composite = [](const char* name, const char* first, const char* second) {
        common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Dynamic, "");
        descriptor.SetSerialNumber(name);
        descriptor.SetDynamicAddresses(first, second);
        return descriptor;
    };
    Start({});
    ASSERT_TRUE(Eventually([&] { return m_discovery->IsInitialDiscoveryComplete(); }));
    ASSERT_TRUE(m_discovery->GetOrOpenDevice(composite("Dynamic:A:B", "/dev/fake-a", "/dev/fake-b")));
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("Auto discovered devices:").empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_changes.load(), 0);

    auto dock = composite("Dock:C:D", "/dev/fake-c", "/dev/fake-d");
    dock.SetAddress("Dock:C:D");
    ASSERT_TRUE(m_discovery->GetOrOpenDevice(dock));
    ASSERT_TRUE(Eventually([&] { return m_changes.load() == 1; }));
}

}  // namespace
}  // namespace qdrm::test
