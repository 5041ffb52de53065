// Hubs that do not answer: the saved snapshot shows what they were, the holder of a busy
// port is named, and listeners learn of hubs turning dead or alive.
#include <fcntl.h>
#include <unistd.h>

#include "DiscoveryBed.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::test {
namespace {

// Plays two runs of discovery over one settings folder. SaveSnapshot makes a healthy hub whose
// data is saved; DiscoverDead then replaces the discovery and finds a hub with the same serial
// number that carries a connection error, so a restored model must have come from the cache
// folder.
class DeadHubs : public DiscoveryBed {
protected:
    // A first run saves the hub's snapshot with the model "Velquor16".
    void SaveSnapshot() {
        // Set before Start, because hubs are made during discovery. The model differs from the
        // "Velquor8S" that a hub without a snapshot shows below, which is how a restored one is
        // recognised.
        m_configure = [](FakeHub& hub) { hub.GetData_id()->m_model = "Velquor16"; };
        Start(Hubs(1));
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(m_folder.Path() / "cache" / "hub-SIM00001.dat"); }));
    }
    // The hub of a later run, found on `port` and failing with `error`.
    FakeHub* DiscoverDead(const std::string& port, boost::system::errc::errc_t error) {
        m_configure = [error](FakeHub& hub) { hub.SetConnectionError(boost::system::errc::make_error_code(error)); };
        api::CoreDiscovery::Destroy();
        MakeDiscovery();
        auto node = std::make_shared<api::USBNode>();
        node->m_serialNumber = "SIM00001";
        node->m_locationID = 0x20100000;
        node->SetVirtualSerialPort(port);
        // Called directly, without going through the tree. Made is read after it because the new
        // hub takes the place of the first run's entry for the serial number.
        m_discovery->DeviceDiscovery(node, nullptr);
        return Made("SIM00001");
    }
};

TEST_F(DeadHubs, ADeadHubShowsItsSavedSnapshotAndIsReportedAliveOnce) {
    SaveSnapshot();
    FakeHub* hub = DiscoverDead("/dev/fake-hub-1", boost::system::errc::io_error);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->GetData_id()->m_model, "Velquor16");
    const auto reports = DeadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].m_hub, hub);
    // Though the hub was made with a connection error, the one report that follows the restored
    // snapshot has dead false and no error.
    EXPECT_FALSE(reports[0].m_dead);
    EXPECT_FALSE(reports[0].m_error);
}

TEST_F(DeadHubs, WithoutASnapshotTheDeadHubKeepsItsDataAndNobodyIsTold) {
    Start({});
    FakeHub* hub = DiscoverDead("/dev/fake-hub-1", boost::system::errc::io_error);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->GetData_id()->m_model, "Velquor8S");
    EXPECT_TRUE(DeadReports().empty());
}

TEST_F(DeadHubs, TheHolderOfABusyPortIsNamedOnlyWhenASnapshotWasRestored) {
    // The port is a file this test holds open, so this process is its holder.
    const std::filesystem::path port = m_folder.Write("busy-port", "");
    // O_CLOEXEC keeps a program started meanwhile from inheriting the file and becoming a second
    // holder.
    const int held = ::open(port.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct Case {
        bool snapshot;
        boost::system::errc::errc_t error;
        std::int32_t holder;
    };
    for (const Case& c : {Case{true, boost::system::errc::device_or_resource_busy, ::getpid()},
                          Case{true, boost::system::errc::permission_denied, ::getpid()},
                          Case{true, boost::system::errc::io_error, 0},
                          Case{false, boost::system::errc::device_or_resource_busy, 0}}) {
        // Takes down what the previous case built. The scenario goes before the tree because it
        // was handed a reference to it, and the cache folder is removed below so that an earlier
        // snapshot cannot serve the case that must have none.
        api::CoreDiscovery::Destroy();
        m_scenario.reset();
        api::USBTree::Destroy();
        m_registry = std::make_shared<platform::InMemoryRegistry>();
        std::filesystem::remove_all(m_folder.Path() / "cache");
        if (c.snapshot)
            SaveSnapshot();
        else
            Start({});
        FakeHub* hub = DiscoverDead(port.string(), c.error);
        ASSERT_TRUE(hub);
        EXPECT_EQ(hub->GetConnectionErrorProcess().m_pid, c.holder) << c.snapshot << " " << c.error;
    }
    ::close(held);
}

TEST_F(DeadHubs, OnlyAHubWithAConnectionErrorIsReportedDead) {
    Start(Hubs(2));
    FakeHub* first = WaitForHub("SIM00001");
    FakeHub* second = WaitForHub("SIM00002");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(Eventually([&] { return m_changes.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    m_log.Clear();

    // The hub has no connection error, so the call must have no effect. There is no event to wait
    // for in that case, hence the fixed pause before looking.
    m_discovery->DoOnDeadHubChanged(*first, true);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(DeadReports().empty());
    EXPECT_TRUE(m_log.Matching("Auto discovered devices:").empty());

    const auto broken = boost::system::errc::make_error_code(boost::system::errc::io_error);
    first->SetConnectionError(broken);
    m_discovery->DoOnDeadHubChanged(*first, true);
    ASSERT_EQ(DeadReports().size(), 1u);
    EXPECT_TRUE(DeadReports()[0].m_dead);
    EXPECT_EQ(DeadReports()[0].m_error, broken);
    ASSERT_TRUE(Eventually([&] { return m_changes.load() == 2; }));

    // A new subscriber learns of every hub that is dead now.
    second->SetConnectionError(broken);
    m_discovery->NotifyCurrentlyDeadHubs();
    const auto reports = DeadReports();
    // One report from before, plus one for each of the two hubs that are dead now.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].m_hub, first);
    EXPECT_EQ(reports[2].m_hub, second);
    EXPECT_TRUE(reports[1].m_dead && reports[2].m_dead);
}

}  // namespace
}  // namespace qdrm::test
