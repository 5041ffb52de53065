// The hub inventory against the test cloud: new hubs posted, changed ones patched under
// their cloud id, the reconcile with the cloud's list, and vanished hubs marked.
#include <gtest/gtest.h>

#include <thread>

#include "CloudBed.h"
#include "HeldPort.h"
#include "qdrmapi/cloud/OrganisationPass.h"
#include "qdrmapi/data/settings.h"
#include "qdrmapi/rest/RestEntries.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::CloudBed;
using qdrm::test::Eventually;
using qdrm::test::Hubs;
using qdrm::test::TempFolder;

class CloudHubs : public CloudBed {
protected:
    // The service with the rack's hubs posted and stored.
    qdrm::api::CloudNotificationService& Posted(const std::vector<qdrm::rack::RackHub>& hubs) {
        Organisations(m_cloud.Entry("org1"));
        auto& service = StartService(hubs);
        EXPECT_TRUE(Saw("POST /api/hardware/v1/hub", hubs.size()));
        for (const auto& hub : hubs)
            EXPECT_TRUE(Eventually([&] { return StoredId("org1", "hubs", hub.m_serialNumber) != "<none>"; }))
                << hub.m_serialNumber;
        EXPECT_TRUE(Idle(service));
        m_cloud.Clear();
        return service;
    }
    qdrm::test::FakeHub& Changed(const std::string& serial) {
        qdrm::test::FakeHub& hub = *Made(serial);
        {
            auto settings = hub.GetData_settings();
            settings->Set("brightness", "50");
            settings->m_valid = true;  // as read from the hub
        }
        hub.m_cloudHash = 2;
        return hub;
    }
};

TEST_F(CloudHubs, AnUnchangedHubSendsNothingAndAChangedOneOnePatchUnderItsId) {
    auto& service = Posted(Hubs(2));
    HubPass(service);
    EXPECT_TRUE(Lines().empty());

    Changed("SIM00001");
    HubPass(service);
    EXPECT_EQ(Lines(), std::vector<std::string>{"PATCH /api/hardware/v1/hubs/SIM00001"});
    const std::string body = Bodies("PATCH /api/hardware/v1/hubs/SIM00001").at(0);
    EXPECT_NE(body.find("\"settings\":{\"brightness\":\"50\"}"), std::string::npos) << body;
    EXPECT_NE(body.find(",\"id\":\"SIM00001\"}"), std::string::npos) << body;
    EXPECT_NE(body.find("\"product\":{\"id\":\"product-velquor8s\"}"), std::string::npos) << body;
    EXPECT_NE(StoredFile("org1", "hubs").find("\"hash\": 2"), std::string::npos) << StoredFile("org1", "hubs");

    m_cloud.Clear();
    HubPass(service);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(CloudHubs, AHubBeingReadKeepsItsCloudRecordUntilItsReadEnds) {
    auto& service = Posted(Hubs(1));
    qdrm::test::FakeHub& hub = Changed("SIM00001");
    hub.m_reading.store(true);
    {
        // Held open, as while a client or the service reads it.
        const qdrm::api::DeviceHandle open = m_discovery->GetDeviceBySerialNumber("SIM00001");
        ASSERT_TRUE(hub.IsActivated());
        HubPass(service);
        EXPECT_TRUE(Lines().empty());
    }
    // Closed as idle, it is not being read: the change goes out.
    ASSERT_TRUE(Eventually([&] { return !hub.IsActivated(); }));
    HubPass(service);
    EXPECT_EQ(Lines(), std::vector<std::string>{"PATCH /api/hardware/v1/hubs/SIM00001"});

    // Read to its end while open, it goes out too.
    m_cloud.Clear();
    hub.m_cloudHash = 3;
    const qdrm::api::DeviceHandle open = m_discovery->GetDeviceBySerialNumber("SIM00001");
    hub.m_reading.store(false);
    HubPass(service);
    EXPECT_EQ(Lines(), std::vector<std::string>{"PATCH /api/hardware/v1/hubs/SIM00001"});
}

TEST_F(CloudHubs, APatchTheCloudAnswersWith404ReconcilesAndPostsTheHubAgain) {
    auto& service = Posted(Hubs(1));
    m_cloud.Remove("org1", "hubs", "SIM00001");
    Changed("SIM00001");
    HubPass(service);
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub"));
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "PATCH /api/hardware/v1/hubs/SIM00001");
    EXPECT_EQ(lines[1], "GET /api/hardware/v1/hubs?limit=50");
    EXPECT_NE(std::find(lines.begin() + 2, lines.end(), "POST /api/hardware/v1/hub"), lines.end());
    EXPECT_TRUE(Eventually([&] { return StoredId("org1", "hubs", "SIM00001") == "SIM00001"; }));
}

TEST_F(CloudHubs, TheReconcileWaitsItsIntervalBeforeAskingTheCloudAgain) {
    m_timing.m_reconcileInterval = 1h;
    auto& service = Posted(Hubs(1));
    service.CheckServiceCloudState("org1", false);
    EXPECT_EQ(Lines(), std::vector<std::string>{"POST /api/hardware/v1/service"});
}

// The cloud names its hubs with ids of its own: the reconcile finds each stored hub by
// its stored id and leaves it alone.
TEST_F(CloudHubs, TheReconcileFindsAStoredHubByItsCloudId) {
    m_cloud.Config(R"({"hubIds": "counter"})");
    auto& service = Posted(Hubs(2));
    const std::string id = StoredId("org1", "hubs", "SIM00001");
    EXPECT_EQ(id.substr(0, 4), "hub-");
    service.CheckServiceCloudState("org1", false);
    HubPass(service);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u);
    EXPECT_EQ(StoredId("org1", "hubs", "SIM00001"), id);

    Changed("SIM00002");
    HubPass(service);
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/hubs/" + StoredId("org1", "hubs", "SIM00002")), 1u);
}

// A hub posted while the reconcile waits for the cloud's list (made before the post came)
// is left alone: the reconcile goes by what had been posted before it asked.
TEST_F(CloudHubs, AHubPostedWhileTheReconcileReadsTheListIsNotPostedAgain) {
    auto& service = Posted(Hubs(1));
    // The hub is new again to the cloud and to the stored hashes.
    m_cloud.Remove("org1", "hubs", "SIM00001");
    m_folder.Write("cloud/org1-hubs.json", "{}");
    m_cloud.Rules(R"([{"method": "GET", "path": "/api/hardware/v1/hubs", "delayAfter": 1.0}])");
    std::thread reconcile([&] { service.CheckServiceCloudState("org1", false); });
    EXPECT_TRUE(Saw("GET /api/hardware/v1/hubs?limit=50"));
    // On a loaded machine the reconcile may have had its list and run a pass of its own
    // by now, which this one then only asks to go once more: the post is waited for.
    HubPass(service);
    EXPECT_TRUE(Eventually([&] { return StoredId("org1", "hubs", "SIM00001") == "SIM00001"; }));
    reconcile.join();
    EXPECT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 1u);
    EXPECT_EQ(StoredId("org1", "hubs", "SIM00001"), "SIM00001");
}

// The cloud refuses a hub's post: the hub goes again after a pause, once, without
// waiting for the set of hubs to change.
TEST_F(CloudHubs, AHubWhosePostFailedIsPostedAgainAfterAPause) {
    // A pause long enough that the pass has surely ended and been counted before it ends.
    m_timing.m_retryPause = std::chrono::seconds(3);
    m_timing.m_longestRetryPause = m_timing.m_retryPause;
    auto& service = Posted(Hubs(2));
    // The second hub is new again to the cloud and to the stored hashes.
    m_cloud.Remove("org1", "hubs", "SIM00002");
    m_folder.Write("cloud/org1-hubs.json", R"({"SIM00001": {"id": "SIM00001", "hash": 1}})");
    m_cloud.Rules(R"([{"method": "POST", "path": "/api/hardware/v1/hub", "status": 503, "times": 1,
                       "body": {"error": {"code": 503, "message": "busy"}}}])");
    HubPass(service);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 1u);
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "hubs", "SIM00002") == "SIM00002"; }));
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 2u);
    EXPECT_FALSE(m_log.Matching("Could not post hub SIM00002 : 503").empty());
}

// A new hub's post that meets "not found" (from the cloud, or from a proxy on its way)
// was refused: it goes again after its pause, as after a 503, and the hub is in the
// cloud once.
TEST_F(CloudHubs, ANewHubWhosePostMeetsNotFoundIsPostedAgainAfterAPause) {
    auto& service = Posted(Hubs(2));
    const char* answers[] = {
        R"("status": 404, "body": {"error": {"code": 404, "message": "Resource Not Found"}})",
        R"("status": 404, "body": "<html><body><h1>Not Found</h1></body></html>", "contentType": "text/html")",
        R"("status": 500, "body": {"error": {"code": 500, "message": "Resource Not Found"}})",
    };
    for (const char* answer : answers) {
        // The second hub is new again to the cloud and to the stored hashes.
        m_cloud.Remove("org1", "hubs", "SIM00002");
        m_folder.Write("cloud/org1-hubs.json", R"({"SIM00001": {"id": "SIM00001", "hash": 1}})");
        m_cloud.Clear();
        m_cloud.Rules(std::string(R"([{"method": "POST", "path": "/api/hardware/v1/hub", "times": 1, )") + answer + "}]");
        HubPass(service);
        EXPECT_TRUE(Eventually([&] { return StoredId("org1", "hubs", "SIM00002") == "SIM00002"; })) << answer;
        ASSERT_TRUE(Idle(service));
        EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 2u) << answer;
        EXPECT_EQ(CountOf("PATCH /api/hardware/v1/hubs/SIM00002"), 0u) << answer;
    }
}

// A batch in which one hub's PATCH meets a 404 while another hub's POST is still under
// way: the reconcile that the 404 asks for follows the batch, and every hub goes once.
TEST_F(CloudHubs, A404InABatchPostsNoOtherHubOfTheBatchTwice) {
    auto& service = Posted(Hubs(2));
    // The first hub is gone from the cloud and changed here; the second is new to both.
    m_cloud.Remove("org1", "hubs", "SIM00001");
    m_cloud.Remove("org1", "hubs", "SIM00002");
    Changed("SIM00001");
    m_folder.Write("cloud/org1-hubs.json", R"({"SIM00001": {"id": "SIM00001", "hash": 1}})");
    m_cloud.Rules(R"([{"method": "POST", "path": "/api/hardware/v1/hub", "bodyHas": "SIM00002", "delay": 1.0,
                       "times": 1}])");
    HubPass(service);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/hubs/SIM00001"), 1u);
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/hubs/SIM00002"), 0u);
    EXPECT_EQ(CountOf("GET /api/hardware/v1/hubs?limit=50"), 1u);
    const auto posts = Bodies("POST /api/hardware/v1/hub");
    ASSERT_EQ(posts.size(), 2u) << ::testing::PrintToString(Lines());
    EXPECT_NE(posts[0].find("\"serialNumber\":\"SIM00002\""), std::string::npos) << posts[0];
    EXPECT_NE(posts[1].find("\"serialNumber\":\"SIM00001\""), std::string::npos) << posts[1];
    EXPECT_EQ(StoredId("org1", "hubs", "SIM00001"), "SIM00001");
    EXPECT_EQ(StoredId("org1", "hubs", "SIM00002"), "SIM00002");
}

TEST_F(CloudHubs, AHubThatVanishedWhileTheServiceWasAwayIsMarkedDisconnected) {
    // Ours and connected in the cloud; another service's; ours and already disconnected.
    m_cloud.Seed(R"({"org1": {"hubs": [
        {"id": "SIM00009", "serialNumber": "SIM00009", "service": {"id": ")" + Guid() + R"("},
         "serialPort": {"status": "connected", "connection": "/dev/x"}, "updated": {"by": "me"}},
        {"id": "SIM00008", "serialNumber": "SIM00008", "service": {"id": "another"}, "serialPort": {"status": "connected"}},
        {"id": "SIM00007", "serialNumber": "SIM00007", "service": {"id": ")" + Guid() + R"("},
         "serialPort": {"status": "disconnected"}}]}})");
    m_folder.Write("cloud/org1-hubs.json", R"({"SIM00009": {"id": "SIM00009", "hash": 5},
        "SIM00008": {"id": "SIM00008", "hash": 5}, "SIM00007": {"id": "SIM00007", "hash": 5}})");
    Organisations(m_cloud.Entry("org1"));
    StartService(Hubs(1));
    ASSERT_TRUE(Saw("PATCH /api/hardware/v1/hubs/SIM00009"));
    EXPECT_EQ(CountOf("GET /api/hardware/v1/hubs/SIM00009"), 1u);
    EXPECT_EQ(CountOf("GET /api/hardware/v1/hubs/SIM00008"), 0u);
    EXPECT_EQ(CountOf("GET /api/hardware/v1/hubs/SIM00007"), 0u);
    const std::string body = Bodies("PATCH /api/hardware/v1/hubs/SIM00009").at(0);
    EXPECT_NE(body.find("\"serialPort\":{\"status\":\"disconnected\",\"connection\":\"/dev/x\"}"), std::string::npos)
        << body;
    EXPECT_NE(body.find("\"updated\":{\"by\":\"me\",\"time\":"), std::string::npos) << body;
    // The entry stays, naming the record, without a hash: the hub's return updates it.
    EXPECT_TRUE(Eventually([&] { return StoredEntry("org1", "hubs", "SIM00009") == R"({"id":"SIM00009"})"; }))
        << StoredFile("org1", "hubs");
    EXPECT_EQ(StoredId("org1", "hubs", "SIM00008"), "SIM00008");
}

// The hub left while the service was away and the cloud refuses the first disconnection:
// the stored entry stays as it was until the cloud has taken it, and the next reconcile
// sends it; the entry then names the record without a hash.
TEST_F(CloudHubs, AGoneHubsEntryChangesOnlyOnceTheCloudTookItsDisconnection) {
    m_cloud.Seed(R"({"org1": {"hubs": [
        {"id": "SIM00009", "serialNumber": "SIM00009", "service": {"id": ")" + Guid() + R"("},
         "serialPort": {"status": "connected"}}]}})");
    m_folder.Write("cloud/org1-hubs.json", R"({"SIM00009": {"id": "SIM00009", "hash": 5}})");
    m_cloud.Rules(R"([{"method": "PATCH", "path": "/api/hardware/v1/hubs/SIM00009", "status": 503, "times": 1}])");
    Organisations(m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Saw("PATCH /api/hardware/v1/hubs/SIM00009"));
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(StoredEntry("org1", "hubs", "SIM00009"), R"({"id":"SIM00009","hash":5})");

    service.CheckServiceCloudState("org1", false);
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/hubs/SIM00009"), 2u);
    EXPECT_EQ(StoredEntry("org1", "hubs", "SIM00009"), R"({"id":"SIM00009"})");
    EXPECT_NE(m_cloud.State().find(R"("serialPort": {"status": "disconnected")"), std::string::npos) << m_cloud.State();
}

// Records of this service that no stored entry names: one of a hub that has gone (its
// post answered too late), and a second one of a hub that is here. Both are marked
// disconnected; the hub's own record is left alone.
TEST_F(CloudHubs, EveryOtherRecordOfThisServiceIsMarkedDisconnected) {
    m_cloud.Config(R"({"hubIds": "counter"})");
    auto& service = Posted(Hubs(1));
    const std::string own = StoredId("org1", "hubs", "SIM00001");
    m_cloud.Seed(R"({"org1": {"hubs": [
        {"id": "hub-late", "serialNumber": "SIM00005", "service": {"id": ")" + Guid() + R"("},
         "serialPort": {"status": "connected"}},
        {"id": "hub-second", "serialNumber": "SIM00001", "service": {"id": ")" + Guid() + R"("},
         "serialPort": {"status": "connected"}},
        {"id": "hub-other", "serialNumber": "SIM00006", "service": {"id": "another"},
         "serialPort": {"status": "connected"}}]}})");
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    for (const char* id : {"hub-late", "hub-second"}) {
        const auto patches = Bodies(std::string("PATCH /api/hardware/v1/hubs/") + id);
        ASSERT_EQ(patches.size(), 1u) << id;
        EXPECT_NE(patches[0].find(R"("serialPort":{"status":"disconnected"})"), std::string::npos) << patches[0];
    }
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/hubs/hub-other"), 0u);
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/hubs/" + own), 0u);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u);
    EXPECT_EQ(StoredId("org1", "hubs", "SIM00001"), own);
    // The status shown is the hub's own: disconnected for the one gone, not for the one here.
    EXPECT_EQ(service.GetLastPostedStatuses()["org1SIM00005"].connectionStatus, "disconnected");
    EXPECT_NE(service.GetLastPostedStatuses()["org1SIM00001"].connectionStatus, "disconnected");
}

// The cloud names its records as it likes: a record id of 5,000 bytes is quoted in the
// lines about that record cut to a few hundred bytes.
TEST_F(CloudHubs, ALongRecordIdIsQuotedCut) {
    m_cloud.Config(R"({"hubIds": "counter"})");
    auto& service = Posted(Hubs(1));
    const std::string id = "hub-" + std::string(5000, 'x');
    m_cloud.Seed(R"({"org1": {"hubs": [{"id": ")" + id + R"(", "serialNumber": "SIM00005", "service": {"id": ")" +
                 Guid() + R"("}, "serialPort": {"status": "connected"}}]}})");
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    const auto lines = m_log.Matching("hub-xxxxxxxx");
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        if (line.type != qdrm::lib::logger::level::Debug) {
            EXPECT_LT(line.message.size(), 1024u) << line.message.substr(0, 200);
        }
}

// Hub 1 leaves and stays away, in a cloud that names its records itself: its update
// marks its record disconnected and keeps its entry, so that later passes send nothing.
// A record of it that no entry names (its post answered too late) is marked disconnected
// and taken up by the reconcile, never posted anew. Its return updates that record.
TEST_F(CloudHubs, AHubThatStaysAwayIsNeverPostedAgainAndComesBackToItsRecord) {
    m_cloud.Config(R"({"hubIds": "counter"})");
    const auto rack = Hubs(2);
    auto& service = Posted(rack);
    const std::string id = StoredId("org1", "hubs", "SIM00001");
    qdrm::test::FakeHub& hub = *Made("SIM00001");
    // Gone, the hub hashes otherwise.
    hub.m_cloudHash = 2;
    Unplug(0);
    ASSERT_TRUE(Eventually([&] { return hub.WasRemovedFromUSBTree(); }));
    for (int pass = 0; pass < 3; ++pass) HubPass(service);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(Lines(), std::vector<std::string>{"PATCH /api/hardware/v1/hubs/" + id});
    EXPECT_NE(Bodies("PATCH /api/hardware/v1/hubs/" + id).at(0).find(R"("serialPort":{"status":"disconnected")"),
              std::string::npos);
    EXPECT_EQ(StoredEntry("org1", "hubs", "SIM00001"), R"({"id":")" + id + R"(","hash":2})");

    // The entry is lost, and the cloud holds the record connected, as after a post
    // answered too late.
    m_folder.Write("cloud/org1-hubs.json",
                   R"({"SIM00002": {"id": ")" + StoredId("org1", "hubs", "SIM00002") + R"(", "hash": 1}})");
    m_cloud.Seed(R"({"org1": {"hubs": [{"id": ")" + id + R"(", "serialNumber": "SIM00001", "service": {"id": ")" +
                 Guid() + R"("}, "serialPort": {"status": "connected"}}]}})");
    m_cloud.Clear();
    HubPass(service);
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    HubPass(service);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u) << ::testing::PrintToString(Lines());
    EXPECT_EQ(StoredId("org1", "hubs", "SIM00001"), id);
    EXPECT_NE(m_cloud.State().find(R"("serialPort": {"status": "disconnected")"), std::string::npos) << m_cloud.State();

    // Back: the same record says connected.
    m_cloud.Clear();
    hub.m_cloudHash = 1;
    Plug(rack, 0);
    ASSERT_TRUE(Eventually([&] { return !hub.WasRemovedFromUSBTree(); }));
    HubPass(service);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u) << ::testing::PrintToString(Lines());
    const auto patches = Bodies("PATCH /api/hardware/v1/hubs/" + id);
    ASSERT_FALSE(patches.empty()) << ::testing::PrintToString(Lines());
    EXPECT_NE(patches.back().find(R"("serialPort":{"status":"connected")"), std::string::npos) << patches.back();
    EXPECT_EQ(StoredEntry("org1", "hubs", "SIM00001"), R"({"id":")" + id + R"(","hash":1})");
}

// The cloud holds the record of a hub that is here as disconnected, while the stored
// entry says it was sent connected (its return was marked by someone else, or the entry
// was not saved): the reconcile has the next pass update it.
TEST_F(CloudHubs, TheRecordOfAHubHereThatSaysDisconnectedIsUpdated) {
    auto& service = Posted(Hubs(1));
    m_cloud.Seed(R"({"org1": {"hubs": [{"id": "SIM00001", "serialNumber": "SIM00001", "service": {"id": ")" + Guid() +
                 R"("}, "serialPort": {"status": "disconnected"}}]}})");
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    const auto patches = Bodies("PATCH /api/hardware/v1/hubs/SIM00001");
    ASSERT_EQ(patches.size(), 1u) << ::testing::PrintToString(Lines());
    EXPECT_NE(patches[0].find(R"("serialPort":{"status":"connected")"), std::string::npos) << patches[0];
    EXPECT_EQ(StoredEntry("org1", "hubs", "SIM00001"), R"({"id":"SIM00001","hash":1})");

    // Said once, it stays said.
    m_cloud.Clear();
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/hubs/SIM00001"), 0u);
}

TEST_F(CloudHubs, SerialNumbersReachTheCloudAsOnePathSegment) {
    auto& service = Posted({{"Velquor8S", "AB/01?x", "/dev/fake-hub-1", true, 8, {}}});
    EXPECT_EQ(StoredId("org1", "hubs", "AB/01?x"), "AB/01?x");
    Changed("AB/01?x");
    HubPass(service);
    EXPECT_EQ(Lines(), std::vector<std::string>{"PATCH /api/hardware/v1/hubs/AB%2F01%3Fx"});
}

TEST_F(CloudHubs, HubsArePostedSixAtATime) {
    m_cloud.Rules(R"([{"method": "POST", "path": "/api/hardware/v1/hub", "delay": 0.3}])");
    Organisations(m_cloud.Entry("org1"));
    StartService(Hubs(9));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub", 9));
    const int peak = m_cloud.PeakInFlight();
    EXPECT_GE(peak, 2);
    EXPECT_LE(peak, 6);
}

TEST_F(CloudHubs, ABurstOfHubActivationsGivesOnePass) {
    m_timing.m_hubActivationDelay = 200ms;
    Posted(Hubs(1));
    m_log.Clear();
    const auto receiver = qdrm::api::ICloudDeviceUpdates::Current();
    ASSERT_TRUE(receiver);
    for (int i = 0; i < 5; ++i) receiver->CheckHubsForUpdateAfterActivation();
    const auto passes = [&] { return m_log.Matching("[org1] Processing hubs").size(); };
    ASSERT_TRUE(Eventually([&] { return passes() == 1; }));
    EXPECT_FALSE(Eventually([&] { return passes() > 1; }, 1s));
}

// Organisations without a token are blacklisted and have nothing posted: one whose
// identity document cannot be read keeps its entry, and the reason is shown; one whose
// secret the token endpoint refuses leaves the organisation file.
TEST_F(CloudHubs, AnOrganisationWithoutTokenIsBlacklistedWithTheReason) {
    const qdrm::test::HeldPort closed;
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(closed.Port()) + "/openid";
    Organisations(m_cloud.Entry("org1", "\"bad\"") + R"(, "org2": {"id": "org2", "secret": "good", "jwks_uri": ")" +
                  unreachable + R"("})");
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Eventually([&] { return service.IsOrganizationBlackListed("org1"); }));
    ASSERT_TRUE(Eventually([&] { return service.IsOrganizationBlackListed("org2"); }));
    EXPECT_NE(service.GetOrganizationErrors()["org2"].find("Could not read from jwks_uri : " + unreachable),
              std::string::npos)
        << service.GetOrganizationErrors()["org2"];
    EXPECT_TRUE(Eventually(
        [&] { return TempFolder::Read(m_folder / "organisation.json").find("\"org1\"") == std::string::npos; }));
    EXPECT_NE(TempFolder::Read(m_folder / "organisation.json").find("\"org2\""), std::string::npos);
    EXPECT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u);
}

// The REST hub entry's "product" as the hub's model and the definitions the service
// read make it.
TEST_F(CloudHubs, TheRestHubEntryCopiesTheIdOfItsModelsDefinition) {
    m_cloud.Config(R"({"products": [{"name": "Velquor8S", "id": {"guid": "7d1c", "revision": 2}},
                                     {"name": "Brisolt3-C10"}, "no object, so named by the empty text"]})");
    Start(Hubs(1));
    qdrm::test::FakeHub* hub = WaitForHub("SIM00001");
    ASSERT_NE(hub, nullptr);
    const auto product = [this](qdrm::api::DeviceHandle handle) {
        qdrm::json::DocumentCreator document;
        const qdrm::json::ValueReference entry(document);
        qdrm::api::CreateHubEntry(entry, std::move(handle));
        return qdrm::json::ToString(document.GetDocument()["product"], false);
    };
    const auto ours = [&] { return product(m_discovery->GetDeviceBySerialNumber("SIM00001")); };

    // No cloud service, then one that has no organisation to ask: no id.
    EXPECT_EQ(ours(), R"({"name":"","description":"Velquor8S"})");
    auto& service = qdrm::api::CloudNotificationService::Create(m_timing);
    EXPECT_EQ(ours(), R"({"name":"","description":"Velquor8S"})");

    Organisations(m_cloud.Entry("org1"));
    ASSERT_TRUE(service.UpdateHubDefinitions(qdrm::api::OrganisationPass("org1")));
    EXPECT_EQ(ours(), R"({"id":{"guid":"7d1c","revision":2},"name":"","description":"Velquor8S"})");
    // A definition without an id, or one that is no object, gives null; no definition, no id.
    const struct {
        const char* model;
        const char* product;
    } cases[] = {{"Brisolt3-C10", R"({"id":null,"name":"","description":"Brisolt3-C10"})"},
                 {"", R"({"id":null,"name":"","description":""})"},
                 {"Tarnvex15", R"({"name":"","description":"Tarnvex15"})"}};
    for (const auto& c : cases) {
        hub->GetData_id()->m_model = c.model;
        EXPECT_EQ(ours(), c.product) << c.model;
    }

    // A composite hub takes the id of its model too, under the composite's names.
    qdrm::test::FakeHub composite(
        qdrm::common::ConnectionDescriptor(qdrm::common::ConnectionDescriptor::Type::Dynamic, "Dynamic:SIM00001"));
    qdrm::api::DeviceAccessor accessor(&composite);
    EXPECT_EQ(product(qdrm::api::DeviceHandle(&accessor)),
              R"({"id":{"guid":"7d1c","revision":2},"name":"FenWelt","description":"FenWelt"})");
    composite.GetData_id()->m_model = "Tarnvex15";
    EXPECT_EQ(product(qdrm::api::DeviceHandle(&accessor)), R"({"name":"FenWelt","description":"FenWelt"})");
}

}  // namespace
