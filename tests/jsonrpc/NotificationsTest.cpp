// Notifications of one connection: which kinds it registers with which source, the
// exact text of each kind, the RFID tokens a subscription holds, and jobs that outlive
// their connection.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "FakeDevice.h"
#include "JsonRpcTestSupport.h"
#include "ScopedJobPool.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/rfid/RFIDManager.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/core/Core.h"
#include "qdrmapi/device/FirmwareUpdateResult.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmplatform/disk/InMemoryDiskInformation.h"
#include "qdrmplatform/registry/InMemoryRegistry.h"

using qdrm::api::CoreDiscovery;
using qdrm::api::RFIDCardStatus;
using qdrm::api::RFIDManager;
using qdrm::api::USBTree;
using qdrm::http::JsonConnectionCertificate;
using qdrm::test::Eventually;

namespace {

// Every source of notifications, as the service has them, with a job pool for the
// notifications that are built in jobs.
class Notifications : public qdrm::test::JsonRpcTest {
protected:
    // The pool is a member, so it already runs when this body creates the sources. The in-memory
    // registry and disk information keep the tree independent of the machine the test runs on.
    Notifications() {
        USBTree::Create(qdrm::api::USBTreePlatform{std::make_shared<qdrm::platform::InMemoryRegistry>(),
                                                   std::make_shared<qdrm::platform::InMemoryDiskInformation>()});
        CoreDiscovery::Create();
        RFIDManager::Create();
    }
    ~Notifications() override {
        // The connection's object must drop its registrations while the sources still exist, so it
        // shuts down first; the sources then go in the reverse order of their creation. The pool
        // goes after this body, and the base class's connection last.
        m_api.Shutdown();
        RFIDManager::Destroy();
        CoreDiscovery::Destroy();
        USBTree::Destroy();
    }
    std::string Subscribe(const std::string& kinds) { return Call("qdrm_notifications", kinds); }
    // Waits for `count` notifications; all of them.
    std::vector<std::string> Received(std::size_t count) {
        // The result of the wait is dropped: after five seconds the caller gets whatever has
        // arrived, perhaps fewer than `count` and perhaps more. Tests therefore check the size
        // before they index into the list.
        Eventually([&] { return m_connection.Notifications().size() >= count; }, std::chrono::seconds(5));
        return m_connection.Notifications();
    }
    // Builds a new node at each call, with the same identity but no hub port, so the attached and
    // detached events can be compared by content.
    static std::shared_ptr<qdrm::api::USBNode> Phone() {
        auto node = std::make_shared<qdrm::api::USBNode>();
        node->m_locationID = 0x14130000;
        node->m_vidPid = {0x18D1, 0x4EE7};
        node->m_manufacturer = "Google";
        node->m_description = "Pixel";
        node->m_serialNumber = "PHONE1";
        return node;
    }

    qdrm::test::ScopedJobPool m_pool;
};

TEST_F(Notifications, EachKindArrivesWithItsOwnBody) {
    ASSERT_EQ(Subscribe(R"(["all"])"), Result("true"));
    // Waiting for this notification and for the next one before raising more keeps the order of
    // the list fixed, which the comparison of all five texts below depends on.
    USBTree::Instance()->m_callbacks.changed.Notify();
    ASSERT_EQ(Received(1).size(), 1u);
    CoreDiscovery::Instance()->m_onDiscoverChanged.Notify();
    ASSERT_EQ(Received(2).size(), 2u);
    JsonConnectionCertificate::m_onCertificateChanged.Notify(false);
    // The card's text is passed on unchanged: 0x1F and 31 name the same number, yet each arrives
    // as it was given.
    RFIDManager::Instance()->m_cardCallbacks.Notify("0x1F", RFIDCardStatus::Present);
    RFIDManager::Instance()->m_cardCallbacks.Notify("31", RFIDCardStatus::Removed);
    EXPECT_EQ(Received(5), (std::vector<std::string>{
                               R"({"jsonrpc":"2.0","method":"usb-changed"})",
                               R"({"jsonrpc":"2.0","method":"discover-changed","params":{}})",
                               R"({"jsonrpc":"2.0","method":"certificate-changed","params":false})",
                               R"({"jsonrpc":"2.0","method":"rfid-received","params":"0x1F"})",
                               R"({"jsonrpc":"2.0","method":"rfid-removed","params":"31"})",
                           }));

    // A device off any hub port: its identity, without the host members.
    USBTree::Instance()->m_callbacks.added.Notify(Phone());
    USBTree::Instance()->m_callbacks.removed.Notify(Phone());
    // Five notifications came before, so the attached event is at index 5 and the detached one at
    // index 6.
    const auto all = Received(7);
    ASSERT_EQ(all.size(), 7u);
    rapidjson::Document attached, detached;
    ASSERT_TRUE(qdrm::json::ParseJSONFileText(attached, all[5]));
    ASSERT_TRUE(qdrm::json::ParseJSONFileText(detached, all[6]));
    EXPECT_STREQ(attached["method"].GetString(), "usb-device-attached");
    EXPECT_STREQ(detached["method"].GetString(), "usb-device-detached");
    const rapidjson::Value& params = attached["params"];
    EXPECT_EQ(params["VID"].GetInt(), 0x18D1);
    EXPECT_EQ(params["PID"].GetInt(), 0x4EE7);
    EXPECT_STREQ(params["Manufacturer"].GetString(), "Google");
    EXPECT_STREQ(params["SerialNumber"].GetString(), "PHONE1");
    EXPECT_FALSE(params.HasMember("HostSerial"));
    EXPECT_FALSE(params.HasMember("HostPort"));
    // Both events describe the device in the same way; only the method name tells them apart.
    EXPECT_EQ(qdrm::json::ToString(detached["params"], false), qdrm::json::ToString(params, false));
}

TEST_F(Notifications, FirmwareProgressCarriesTheUpdatesStatusObject) {
    // The core is the source of firmware progress, so it has to exist before the subscription that
    // registers with it.
    qdrm::api::Core& core = qdrm::api::Core::Create(1);
    ASSERT_EQ(Subscribe(R"(["firmware-progress"])"), Result("true"));
    qdrm::api::FirmwareUpdateResult::Values values;
    values.m_progress = 40;
    values.m_version = "2.1";
    values.m_previousVersion = "2.0";
    // No device is given with the event; the body checked below comes from the result values
    // alone.
    core.m_firmwareUpdateCallbacks.Notify(nullptr, qdrm::api::FirmwareUpdateResult(values));
    const auto all = Received(1);
    ASSERT_EQ(all.size(), 1u);
    rapidjson::Document progress;
    ASSERT_TRUE(qdrm::json::ParseJSONFileText(progress, all[0]));
    EXPECT_STREQ(progress["method"].GetString(), "firmware-progress");
    ASSERT_TRUE(progress["params"].IsObject()) << all[0];
    EXPECT_EQ(progress["params"]["Progress"].GetInt(), 40);
    EXPECT_STREQ(progress["params"]["Version"].GetString(), "2.1");
    EXPECT_STREQ(progress["params"]["PreviousVersion"].GetString(), "2.0");
    // Unsubscribing while the core still exists takes the registration out of its callbacks. The
    // fixture shuts the connection down only later, when this core is already destroyed.
    ASSERT_EQ(Subscribe("[]"), Result("true"));
    EXPECT_EQ(core.m_firmwareUpdateCallbacks.Count(), 0u);
    qdrm::api::Core::Destroy();
}

TEST_F(Notifications, OnlyChosenKindsArriveAndTheSameChoiceChangesNothing) {
    ASSERT_EQ(Subscribe(R"(["certificate-changed"])"), Result("true"));
    // The reply says whether the choice changed: true for a new set of kinds, false when the same
    // set is asked for again.
    EXPECT_EQ(Subscribe(R"(["certificate-changed"])"), Result("false"));
    RFIDManager::Instance()->m_cardCallbacks.Notify("1", RFIDCardStatus::Present);
    JsonConnectionCertificate::m_onCertificateChanged.Notify(true);
    // Card events of the other status are not sent under the chosen kind's name.
    ASSERT_EQ(Subscribe(R"(["rfid-removed"])"), Result("true"));
    // Both card statuses come through the same callback list, so the chosen kind has to be told
    // apart by status: card 2 is dropped and card 3 is sent.
    RFIDManager::Instance()->m_cardCallbacks.Notify("2", RFIDCardStatus::Present);
    RFIDManager::Instance()->m_cardCallbacks.Notify("3", RFIDCardStatus::Removed);
    JsonConnectionCertificate::m_onCertificateChanged.Notify(true);
    ASSERT_EQ(Subscribe("[]"), Result("true"));
    RFIDManager::Instance()->m_cardCallbacks.Notify("4", RFIDCardStatus::Removed);
    // The list is read without waiting, so the test relies on certificate and card notifications
    // being posted before Notify returns. Of the six events raised, only the two that matched the
    // choice of their moment are here.
    EXPECT_EQ(m_connection.Notifications(),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"certificate-changed","params":true})",
                                        R"({"jsonrpc":"2.0","method":"rfid-removed","params":"3"})"}));
    EXPECT_EQ(RFIDManager::Instance()->m_cardCallbacks.Count(), 0u);
    EXPECT_EQ(JsonConnectionCertificate::m_onCertificateChanged.Count(), 0u);
}

TEST_F(Notifications, KindsWithoutASourceRegisterNothingButStopTheTimeOut) {
    ASSERT_EQ(Subscribe(R"(["over-temperature", "over-voltage", "under-voltage"])"), Result("true"));
    // The mask is the sum of the chosen kinds' bits, here 1792, and is kept even though none of
    // them registers with a source.
    EXPECT_EQ(m_api.GetNotificationMask(), 256u + 512u + 1024u);
    // The vector records each switch of the time-out, so one false means that it was turned off
    // exactly once.
    EXPECT_EQ(m_connection.m_timeoutSwitches, std::vector<bool>{false});
    EXPECT_EQ(USBTree::Instance()->m_callbacks.changed.Count(), 0u);
    EXPECT_EQ(CoreDiscovery::Instance()->m_onDeadHubChanged.Count(), 0u);
    // Unsubscribing does not switch the read time-out on again.
    ASSERT_EQ(Subscribe("[]"), Result("true"));
    EXPECT_EQ(m_connection.m_timeoutSwitches, std::vector<bool>{false});
}

TEST_F(Notifications, CardSubscriptionsHoldTheReadersOpenUntilTheConnectionGoes) {
    auto& manager = *RFIDManager::Instance();
    ASSERT_EQ(Subscribe(R"(["rfid-received"])"), Result("true"));
    // Each card kind holds a user of its own on the manager: one kind gives 1, both give 2, and a
    // choice without card kinds gives both back. Keeping rfid-received in the second choice does
    // not count it again.
    EXPECT_EQ(manager.GetUserCount(), 1);
    ASSERT_EQ(Subscribe(R"(["rfid-received", "rfid-removed", "usb-changed"])"), Result("true"));
    EXPECT_EQ(manager.GetUserCount(), 2);
    ASSERT_EQ(Subscribe(R"(["usb-changed"])"), Result("true"));
    EXPECT_EQ(manager.GetUserCount(), 0);
    {
        qdrm::test::RecordingConnection connection;
        // The object keeps using the connection it is given, so it is declared after it and
        // destroyed before it.
        qdrm::api::JsonRpcApi other(connection);
        EXPECT_TRUE(other.SetNotificationMask(qdrm::common::NotificationType::RfidRemoved));
        EXPECT_EQ(manager.GetUserCount(), 1);
        // A connection that shuts down hears of nothing more, and subscribes to nothing.
        other.Shutdown();
        EXPECT_EQ(manager.m_cardCallbacks.Count(), 0u);
        // After shutdown the call still answers true, but the count below shows that nothing was
        // registered.
        EXPECT_TRUE(other.SetNotificationMask(qdrm::common::NotificationType::CertificateChanged));
        EXPECT_EQ(JsonConnectionCertificate::m_onCertificateChanged.Count(), 0u);
    }
    // Checked after the block, when the second connection's object has been destroyed, so no card
    // user may be left over from it.
    EXPECT_EQ(manager.GetUserCount(), 0);
}

TEST_F(Notifications, DeadHubReportsTheHubItsErrorAndTheProgramHoldingItsPort) {
    // The hub is handed straight to the handler, so neither discovery nor a real serial port takes
    // part. The same fake is reported three times in different states.
    qdrm::test::FakeDevice hub({qdrm::common::ConnectionDescriptor::Type::Serial, "/dev/ttyUSB7"});
    {
        auto identity = hub.GetData_id();
        identity->m_manufacturer = "quendarium";
        identity->m_firmwareRevision = "2.1.0";
        identity->m_serialNumber = "SIM00007";
        identity->m_group = "A";
        identity->m_formFactor = "un";
    }
    // 16 is EBUSY, the error for a port that another program holds; the notification carries it as
    // ConnectionErrorCode.
    const boost::system::error_code busy{16, boost::system::generic_category()};
    hub.SetConnectionError(busy);
    // Of these three values only the process id and the path reach the notification; the short
    // name does not.
    hub.SetConnectionErrorProcess({4242, "minicom", "/usr/bin/minicom"});
    m_api.HandleDeadHubNotification(&hub, true, busy);
    {
        // LocalName and LCDPanel are missing from the first notification and present in the
        // second, because they are set only between the two.
        auto system = hub.GetData_system();
        system->m_localName = "Bench 3";
        system->m_lcdSupported = true;
    }
    // Clearing the error and the process makes both of their members vanish from the second text,
    // rather than appear empty or zero.
    hub.SetConnectionError({});
    hub.SetConnectionErrorProcess({});
    m_api.HandleDeadHubNotification(&hub, false, {});
    // A hub that left the USB tree is not reported.
    hub.SetWasRemovedFromUSBTree();
    m_api.HandleDeadHubNotification(&hub, true, {5, boost::system::generic_category()});
    EXPECT_EQ(m_connection.Notifications(),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","method":"dead-hub-changed","params":{"IsDead":true,"SerialPort":"/dev/ttyUSB7",)"
                  R"("Status":"unresponsive","Manufacturer":"quendarium","Firmware":"2.1.0","Bootloader":"",)"
                  R"("SerialNumber":"SIM00007","Group":"A","FormFactor":"un","PanelID":-1,"Hardware":"Fake",)"
                  R"("ProcessWithHandle":{"pid":4242,"path":"/usr/bin/minicom"},"ConnectionErrorCode":16}})",
                  R"({"jsonrpc":"2.0","method":"dead-hub-changed","params":{"IsDead":false,"SerialPort":"/dev/ttyUSB7",)"
                  R"("Status":"idle","Manufacturer":"quendarium","Firmware":"2.1.0","Bootloader":"",)"
                  R"("SerialNumber":"SIM00007","Group":"A","FormFactor":"un","PanelID":-1,"LocalName":"Bench 3",)"
                  R"("LCDPanel":true,"Hardware":"Fake"}})",
              }));
}

TEST_F(Notifications, JobQueuedForAConnectionThatHasGoneDoesNothing) {
    // A connection that counts its notifications where the test can still look after it went.
    struct CountingConnection : qdrm::test::RecordingConnection {
        // The counter is shared with the test, so it can still be read after the connection is
        // destroyed. It is atomic because a worker could post while the test thread reads.
        explicit CountingConnection(std::shared_ptr<std::atomic<int>> posts) : m_posts(std::move(posts)) {}
        void PostNotification(const rapidjson::Value&) override { ++*m_posts; }
        std::shared_ptr<std::atomic<int>> m_posts;
    };
    // Every worker of the pool is kept busy while the job is queued.
    std::promise<void> release;
    // Each blocker holds its own copy of the shared future, so a single set_value lets all of them
    // go.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::uint64_t> busy{0};
    const std::uint64_t workers = qdrm::lib::TaskManager::Instance()->m_numThreads;
    for (std::uint64_t i = 0; i < workers; ++i)
        qdrm::lib::TaskManager::Add(
            [released, &busy] {
                ++busy;
                released.wait();
            },
            "Blocker");
    // A blocker does not return before the release, so once the count equals the number of workers
    // each one occupies a worker. Without this wait the notification job could run while the
    // connection still exists, and the test would prove nothing.
    ASSERT_TRUE(Eventually([&] { return busy.load() == workers; }));

    const auto posts = std::make_shared<std::atomic<int>>(0);
    auto connection = std::make_unique<CountingConnection>(posts);
    auto api = std::make_unique<qdrm::api::JsonRpcApi>(*connection);
    ASSERT_TRUE(api->SetNotificationMask(qdrm::common::NotificationType::DiscoverChanged));
    CoreDiscovery::Instance()->m_onDiscoverChanged.Notify();
    // The object goes before the connection it refers to, and both go before the release, so the
    // queued job can only start when its target is gone.
    api.reset();
    connection.reset();
    release.set_value();

    // Jobs queued later have run: the notification job has had its turn, and did nothing.
    std::vector<std::promise<void>> done(workers);
    // There are as many of these jobs as workers, all queued behind the notification job. Each
    // fulfils its own promise, and waiting for all of them gives the earlier job time to finish
    // before the counter is read.
    for (auto& promise : done) qdrm::lib::TaskManager::Add([&promise] { promise.set_value(); }, "After");
    for (auto& promise : done)
        EXPECT_EQ(promise.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(posts->load(), 0);
}

TEST_F(Notifications, AnEventReachesEverySubscriberThroughOneJobInTheOrderRaised) {
    // Every worker of the pool is kept busy while the events are raised, so that what they
    // queue can be counted.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::uint64_t> busy{0};
    auto* pool = qdrm::lib::TaskManager::Instance();
    for (std::uint64_t i = 0; i < pool->m_numThreads; ++i)
        qdrm::lib::TaskManager::Add(
            [released, &busy] {
                ++busy;
                released.wait();
            },
            "Blocker");
    ASSERT_TRUE(Eventually([&] { return busy.load() == pool->m_numThreads; }));

    constexpr int kSubscribers = 20;
    std::vector<std::unique_ptr<qdrm::test::RecordingConnection>> connections;
    // Declared after the connections, so that the objects are destroyed first, while the
    // connections they refer to are still there.
    std::vector<std::unique_ptr<qdrm::api::JsonRpcApi>> apis;
    for (int i = 0; i < kSubscribers; ++i) {
        connections.push_back(std::make_unique<qdrm::test::RecordingConnection>());
        apis.push_back(std::make_unique<qdrm::api::JsonRpcApi>(*connections.back()));
        ASSERT_TRUE(apis.back()->SetNotificationMask(qdrm::common::NotificationType::DiscoverChanged |
                                                     qdrm::common::NotificationType::UsbChanged));
    }
    CoreDiscovery::Instance()->m_onDiscoverChanged.Notify();
    USBTree::Instance()->m_callbacks.changed.Notify();
    // Twenty subscribers with two events make forty deliveries, yet only one job waits. The
    // blockers are already running and so do not count as queued.
    EXPECT_EQ(pool->ApproximateQueuedJobs(), 1u);
    release.set_value();

    const std::vector<std::string> expected{R"({"jsonrpc":"2.0","method":"discover-changed","params":{}})",
                                            R"({"jsonrpc":"2.0","method":"usb-changed"})"};
    // Each connection is polled for its two texts and then compared with the whole list, so a
    // wrong order fails, as does an extra notification that has arrived by then. The order
    // expected is the order in which the events were raised.
    for (const auto& connection : connections) {
        EXPECT_TRUE(Eventually([&] { return connection->Notifications().size() >= 2; }, std::chrono::seconds(5)));
        EXPECT_EQ(connection->Notifications(), expected);
    }
    for (auto& api : apis) api->Shutdown();
}

}  // namespace
