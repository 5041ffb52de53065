// The device inventory against the test cloud: devices on the hubs' ports queued,
// debounced and posted under their hub, the reconcile with the cloud's list, vanished
// devices marked, and the status console's cloud sections drawn meanwhile.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "CloudBed.h"
#include "ConsoleClient.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/battery/SimulatedAppleBackend.h"
#include "qdrmapi/console/CoreStatusConsole.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/console/StatusConsoleServer.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::CloudBed;
using qdrm::test::Eventually;
using qdrm::test::Hubs;

class CloudDevices : public CloudBed {
protected:
    // Hubs with five drives each ("D<hub><port>"), the hubs posted.
    std::vector<qdrm::rack::RackHub> Rack(std::size_t count = 2) const {
        auto hubs = Hubs(count);
        for (unsigned hub = 0; hub < count; ++hub)
            for (unsigned port = 1; port <= 5; ++port)
                hubs[hub].m_devices[port] = {0x0781, 0x5581, "D" + std::to_string(hub + 1) + std::to_string(port),
                                             "Cruzer", "SanDisk"};
        return hubs;
    }
    qdrm::api::CloudNotificationService& Posted(const std::vector<qdrm::rack::RackHub>& hubs) {
        Organisations(m_cloud.Entry("org1"));
        auto& service = StartService(hubs);
        EXPECT_TRUE(Saw("POST /api/hardware/v1/hub", hubs.size()));
        for (const auto& hub : hubs)
            EXPECT_TRUE(Eventually([&] { return StoredId("org1", "hubs", hub.m_serialNumber) != "<none>"; }));
        EXPECT_TRUE(Idle(service));
        m_cloud.Clear();
        m_log.Clear();
        return service;
    }
    static void Check(const std::shared_ptr<qdrm::api::USBNode>& node) {
        qdrm::api::ICloudDeviceUpdates::Current()->CheckDeviceHashForUpdate(node);
    }
    // The cloud's records of org1 of the device: the connection status by id.
    std::map<std::string, std::string> CloudRecords(const std::string& serial) const {
        std::map<std::string, std::string> records;
        rapidjson::Document state;
        if (!qdrm::json::ParseJSONText(state, m_cloud.State()) || !state.IsObject() || !state.HasMember("org1"))
            return records;
        for (const auto& record : state["org1"]["devices"].GetObject()) {
            const auto& value = record.value;
            if (!value.HasMember("identifiers") || !value["identifiers"].HasMember("usbSerialNumber") ||
                value["identifiers"]["usbSerialNumber"] != serial.c_str())
                continue;
            std::string status = "-";
            if (value.HasMember("connection") && value["connection"].HasMember("status"))
                status = value["connection"]["status"].GetString();
            records[record.name.GetString()] = status;
        }
        return records;
    }
};

TEST_F(CloudDevices, ADeviceOnAHubPortIsPostedUnderItsHubAndStored) {
    auto& service = Posted(Rack());
    const auto node = OnHubPort("D13", "SIM00001", 3);
    ASSERT_TRUE(node);
    Check(node);
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00001/device"));
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "devices", "D13") != "<none>"; }));
    EXPECT_EQ(StoredId("org1", "devices", "D13").substr(0, 7), "device-");
    const std::string body = Bodies("POST /api/hardware/v1/hubs/SIM00001/device").at(0);
    EXPECT_NE(body.find("\"identifiers\":{\"usbSerialNumber\":\"D13\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"location\":{\"port\":3,"), std::string::npos) << body;
    EXPECT_TRUE(Eventually([&] { return service.GetOrganizationDataSent()["org1"].devicesPosted == 1; }));

    // Unchanged: nothing; changed: posted again under its id.
    ASSERT_TRUE(Idle(service));
    m_cloud.Clear();
    Check(node);
    node->SetHubPort("SIM00001", 4);
    Check(node);
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00001/device"));
    const std::string again = Bodies("POST /api/hardware/v1/hubs/SIM00001/device").at(0);
    EXPECT_NE(again.find(",\"id\":\"" + StoredId("org1", "devices", "D13") + "\"}"), std::string::npos) << again;
}

// A device placed on its hub's port before the service listened to the tree (its place
// learnt as the tree announced it, before anyone listened) is posted at the start all
// the same; the other drives, on no known port, are not.
TEST_F(CloudDevices, ADevicePlacedBeforeTheStartIsPostedAtTheStart) {
    Organisations(m_cloud.Entry("org1"));
    const auto hubs = Rack();
    Start(hubs);
    for (const auto& hub : hubs) WaitForHub(hub.m_serialNumber);
    ASSERT_TRUE(OnHubPort("D13", "SIM00001", 3));
    auto& service = qdrm::api::CloudNotificationService::Create(m_timing);
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00001/device"));
    EXPECT_TRUE(Eventually([&] { return StoredId("org1", "devices", "D13") != "<none>"; }));
    EXPECT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hubs/SIM00001/device"), 1u);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hubs/SIM00002/device"), 0u);
}

TEST_F(CloudDevices, TenDeviceEventsInHalfASecondGiveOnePass) {
    m_timing.m_pendingDeviceDelay = 1000ms;
    Posted(Rack());
    std::vector<std::shared_ptr<qdrm::api::USBNode>> nodes;
    for (int hub = 1; hub <= 2; ++hub)
        for (int port = 1; port <= 5; ++port)
            nodes.push_back(OnHubPort("D" + std::to_string(hub) + std::to_string(port), "SIM0000" + std::to_string(hub), port));
    for (const auto& node : nodes) {
        Check(node);
        std::this_thread::sleep_for(40ms);  // the events are spread over the half second
    }
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00002/device", 5));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00001/device", 5));
    EXPECT_EQ(m_log.Matching("[org1] Updating 10 devices").size(), 1u);
    EXPECT_EQ(m_log.Matching("[org1] Updating").size(), 1u);
}

TEST_F(CloudDevices, DevicesArePostedSixAtATime) {
    Posted(Rack());
    m_cloud.Rules(R"([{"method": "POST", "path": "/api/hardware/v1/hubs/", "delay": 0.3}])");
    m_cloud.Clear();
    for (int hub = 1; hub <= 2; ++hub)
        for (int port = 1; port <= 5; ++port)
            Check(OnHubPort("D" + std::to_string(hub) + std::to_string(port), "SIM0000" + std::to_string(hub), port));
    ASSERT_TRUE(Eventually([&] {
        return CountOf("POST /api/hardware/v1/hubs/SIM00001/device") + CountOf("POST /api/hardware/v1/hubs/SIM00002/device") ==
               10;
    }));
    const int peak = m_cloud.PeakInFlight();
    EXPECT_GE(peak, 2);
    EXPECT_LE(peak, 6);
}

// The device pass takes each organisation on its own: one whose identity provider gives no
// answer for its device token holds up no other organisation's posts.
TEST_F(CloudDevices, AnOrganisationWaitingForItsTokenHoldsUpNoOtherOrganisationsDevices) {
    m_timing.m_requestDeadline = 60s;
    Organisations(m_cloud.Entry("org0") + ", " + m_cloud.Entry("org1"));
    auto& service = StartService(Rack(1));
    for (const char* org : {"org0", "org1"})
        ASSERT_TRUE(Eventually([&] { return StoredId(org, "hubs", "SIM00001") != "<none>"; })) << org;
    ASSERT_TRUE(Idle(service));
    m_cloud.Rules(R"([{"path": "/organizations/org0/oauth2/token", "bodyHas": "Organization.Device.Write", "hang": true}])");
    m_cloud.Clear();

    Check(OnHubPort("D13", "SIM00001", 3));
    const auto asked = [&](const std::string& org, const std::string& path) {
        for (const qdrm::test::TestCloud::Request& request : m_cloud.Requests())
            if (request.org == org && request.path == path) return true;
        return false;
    };
    EXPECT_TRUE(Eventually([&] { return asked("org1", "/api/hardware/v1/hubs/SIM00001/device"); }, 20s));
    EXPECT_TRUE(asked("org0", "/organizations/org0/oauth2/token"));
    EXPECT_FALSE(asked("org0", "/api/hardware/v1/hubs/SIM00001/device"));
}

// The battery monitor names a phone whose published data changed: the device is checked.
TEST_F(CloudDevices, ABatteryChangeChecksTheDevice) {
    auto& monitor = qdrm::api::BatteryMonitor::Create(std::make_shared<qdrm::api::SimulatedAppleBackend>());
    struct Stop {
        ~Stop() { qdrm::api::BatteryMonitor::Destroy(); }
    } stop;
    Posted(Rack(1));
    OnHubPort("D12", "SIM00001", 2);
    monitor.m_publishedDataChanged->Notify(std::string("D12"));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00001/device"));
    EXPECT_NE(Bodies("POST /api/hardware/v1/hubs/SIM00001/device").at(0).find("\"usbSerialNumber\":\"D12\""),
              std::string::npos);
}

// The device is tried again every few passes while it waits, and the wait is logged when
// it starts and when it ends, with how often it was met: not once per try.
TEST_F(CloudDevices, ADeviceWaitsUntilItsHubIsPostedWithoutALogLinePerTry) {
    m_cloud.Rules(R"([{"method": "POST", "path": "/api/hardware/v1/hub", "status": 500}])");
    Organisations(m_cloud.Entry("org1"));
    auto& service = StartService(Rack(1));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub"));
    ASSERT_TRUE(Idle(service));
    ASSERT_EQ(StoredId("org1", "hubs", "SIM00001"), "<none>");
    Check(OnHubPort("D12", "SIM00001", 2));
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("Hub not yet posted : SIM00001").empty(); }));
    // Ten times the pause between tries.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hubs/SIM00001/device"), 0u);

    m_cloud.Rules("[]");
    HubPass(service);
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00001/device"));
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("Hub not yet posted : SIM00001: over, after ").empty(); }));
    const auto lines = m_log.Matching("Hub not yet posted");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].message.find("[org1] Hub not yet posted : SIM00001: device D12 waits for it"), std::string::npos)
        << lines[0].message;
    // The end line says how often the device met the wait: more than once, so the wait
    // had more tries than lines.
    const std::string& end = lines[1].message;
    const auto count = std::stoul(end.substr(end.find("over, after ") + 12));
    EXPECT_GE(count, 2u) << end;
}

// The device left with its hub, whose stored entry went at the hub's own update: its
// record is marked disconnected once under its own id, and it does not wait for a hub
// that is gone.
TEST_F(CloudDevices, ADeviceGoneWithItsHubIsMarkedDisconnectedOnceAndWaitsForNothing) {
    const auto rack = Rack(1);
    auto& service = Posted(rack);
    Check(OnHubPort("D12", "SIM00001", 2));
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "devices", "D12") != "<none>"; }));
    ASSERT_TRUE(Idle(service));
    const std::string id = StoredId("org1", "devices", "D12");
    m_cloud.Clear();
    m_log.Clear();
    m_folder.Write("cloud/org1-hubs.json", "{}");
    UnplugDevice(rack, 0, 2);
    ASSERT_TRUE(Saw("PATCH /api/hardware/v1/devices/" + id));
    ASSERT_TRUE(Idle(service));
    const std::string body = Bodies("PATCH /api/hardware/v1/devices/" + id).at(0);
    EXPECT_NE(body.find(R"("connection":{"status":"disconnected")"), std::string::npos) << body;
    // Five times the pause of a device that waits for its hub.
    EXPECT_FALSE(Eventually([&] { return !m_log.Matching("Hub not yet posted").empty(); }, 1s));
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/devices/" + id), 1u);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hubs/SIM00001/device"), 0u);
    EXPECT_EQ(service.GetPendingUSBDevices()["org1"].count("D12"), 0u);
    EXPECT_EQ(service.GetLastPostedStatuses()["org1D12"].connectionStatus, "disconnected");
}

// The cloud refuses a device's first post: it is queued again and goes after a pause,
// and the organisation's error names it.
TEST_F(CloudDevices, ADeviceWhosePostFailedIsPostedAgainAfterAPause) {
    auto& service = Posted(Rack(1));
    m_cloud.Rules(R"([{"method": "POST", "path": "/api/hardware/v1/hubs/SIM00001/device", "status": 503, "times": 1,
                       "body": {"error": {"code": 503, "message": "busy"}}}])");
    Check(OnHubPort("D12", "SIM00001", 2));
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "devices", "D12") != "<none>"; }));
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hubs/SIM00001/device"), 2u);
    EXPECT_EQ(service.GetOrganizationDataSent()["org1"].devicesPosted, 1);
    const auto failures = m_log.Matching("Could not post device D12 : 503");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].message.find("[org1]"), std::string::npos) << failures[0].message;
}

// The reconcile finds a device the cloud lost, but the device has lost its hub's serial
// number meanwhile: it is not queued, where it would wait for a hub of no serial number.
TEST_F(CloudDevices, ADeviceWithoutAHubSerialNumberIsNotQueuedAgain) {
    auto& service = Posted(Rack(1));
    m_folder.Write("cloud/org1-devices.json", R"({"D11": {"id": "dev-lost", "hash": 1}})");
    ASSERT_TRUE(OnHubPort("D11", "", 0));
    service.CheckServiceCloudState("org1", false);
    EXPECT_EQ(StoredId("org1", "devices", "D11"), "<none>");
    EXPECT_EQ(service.GetPendingUSBDevices()["org1"].count("D11"), 0u);
    EXPECT_FALSE(Eventually([&] { return !m_log.Matching("Hub not yet posted").empty(); }, 1s));
}

TEST_F(CloudDevices, TheReconcileRepostsWhatTheCloudLostAndMarksWhatVanished) {
    auto& service = Posted(Rack());
    m_cloud.Seed(R"({"org1": {"devices": [
        {"id": "dev-gone", "identifiers": {"usbSerialNumber": "GONE1"}, "connection": {"status": "connected"},
         "service": {"id": ")" + Guid() + R"("}, "location": {"locationId": 42}}]}})");
    m_folder.Write("cloud/org1-devices.json", R"({"GONE1": {"id": "dev-gone", "hash": 1},
        "D11": {"id": "dev-lost", "hash": 1}})");
    OnHubPort("D11", "SIM00001", 1);
    service.CheckServiceCloudState("org1", false);
    // Absent here and connected in the cloud: read, then marked.
    EXPECT_EQ(CountOf("GET /api/hardware/v1/devices/dev-gone"), 1u);
    const auto patched = Bodies("PATCH /api/hardware/v1/devices/dev-gone");
    ASSERT_EQ(patched.size(), 1u);
    EXPECT_NE(patched[0].find("\"connection\":{\"status\":\"disconnected\"}"), std::string::npos) << patched[0];
    EXPECT_EQ(service.GetLastPostedStatuses()["org1GONE1"].locationId, 42);
    // Unknown to the cloud and present: dropped from the file, then posted as new.
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00001/device"));
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "devices", "D11").substr(0, 7) == "device-"; }));
    // The one marked keeps its record without a hash: its return is sent under that id.
    EXPECT_EQ(StoredEntry("org1", "devices", "GONE1"), R"({"id":"dev-gone"})");
}

TEST_F(CloudDevices, AnInitialReconcileDropsWhatTheCloudLacksButQueuesNothing) {
    m_folder.Write("cloud/org1-devices.json", R"({"D11": {"id": "dev-lost", "hash": 1}})");
    Posted(Rack());
    EXPECT_EQ(StoredId("org1", "devices", "D11"), "<none>");
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hubs/SIM00001/device"), 0u);
}

// A list the cloud (or a proxy) answers with a bare 404 while entries are stored is a
// failed reconcile: nothing is dropped, nothing posted again, and the next reconcile
// finds everything in place.
TEST_F(CloudDevices, AListAnswered404DropsNothingThatIsStored) {
    auto& service = Posted(Rack(1));
    Check(OnHubPort("D11", "SIM00001", 1));
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "devices", "D11") != "<none>"; }));
    ASSERT_TRUE(Idle(service));
    const std::string hubs = StoredFile("org1", "hubs");
    const std::string devices = StoredFile("org1", "devices");
    m_cloud.Clear();
    m_cloud.Rules(R"([{"method": "GET", "path": "/api/hardware/v1/hubs", "status": 404, "times": 1,
                       "body": {"error": {"code": 404, "message": "Resource Not Found"}}},
                      {"method": "GET", "path": "/api/hardware/v1/devices", "status": 404, "times": 1,
                       "body": "<html><body>Not Found</body></html>", "contentType": "text/html"}])");
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(StoredFile("org1", "hubs"), hubs);
    EXPECT_EQ(StoredFile("org1", "devices"), devices);
    EXPECT_NE(service.GetOrganizationErrors()["org1"].find("Not Found"), std::string::npos);

    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hubs/SIM00001/device"), 0u);
    EXPECT_EQ(StoredFile("org1", "devices"), devices);
    EXPECT_EQ(CloudRecords("D11").size(), 1u) << m_cloud.State();
}

// Records of this service under other ids than the stored ones: a second record of a
// device here and one of a device gone (its post answered too late) are marked
// disconnected; a device whose stored record the cloud no longer holds takes up its
// other record instead of making a third.
TEST_F(CloudDevices, EveryOtherRecordOfThisServiceIsMarkedDisconnectedOrTakenUp) {
    auto& service = Posted(Rack(1));
    Check(OnHubPort("D11", "SIM00001", 1));
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "devices", "D11") != "<none>"; }));
    ASSERT_TRUE(Idle(service));
    const std::string own = StoredId("org1", "devices", "D11");
    OnHubPort("D13", "SIM00001", 3);
    m_folder.Write("cloud/org1-devices.json", R"({"D11": {"id": ")" + own + R"(", "hash": 1},
        "D13": {"id": "dev-vanished", "hash": 1}})");
    const auto record = [&](const std::string& id, const std::string& serial) {
        return R"({"id": ")" + id + R"(", "identifiers": {"usbSerialNumber": ")" + serial +
               R"("}, "connection": {"status": "connected"}, "service": {"id": ")" + Guid() + R"("}})";
    };
    m_cloud.Seed(R"({"org1": {"devices": [)" + record("dev-second", "D11") + "," + record("dev-late", "GONE7") + "," +
                 record("dev-13", "D13") + "]}}");
    m_cloud.Clear();
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hubs/SIM00001/device"));
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "devices", "D13") == "dev-13"; }));
    ASSERT_TRUE(Idle(service));
    for (const char* id : {"dev-second", "dev-late"}) {
        const auto patches = Bodies(std::string("PATCH /api/hardware/v1/devices/") + id);
        ASSERT_EQ(patches.size(), 1u) << id;
        EXPECT_NE(patches[0].find(R"("connection":{"status":"disconnected"})"), std::string::npos) << patches[0];
    }
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/devices/" + own), 0u);
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/devices/dev-13"), 0u);
    EXPECT_EQ(CloudRecords("D11"), (std::map<std::string, std::string>{{own, "connected"}, {"dev-second", "disconnected"}}));
    EXPECT_EQ(CloudRecords("GONE7"), (std::map<std::string, std::string>{{"dev-late", "disconnected"}}));
    // D13 goes under the record it took up.
    const auto posts = Bodies("POST /api/hardware/v1/hubs/SIM00001/device");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].find(R"("id":"dev-13")"), std::string::npos) << posts[0];
    EXPECT_EQ(CloudRecords("D13"), (std::map<std::string, std::string>{{"dev-13", "connected"}})) << m_cloud.State();
    EXPECT_EQ(StoredId("org1", "devices", "D11"), own);
    EXPECT_NE(service.GetLastPostedStatuses()["org1D11"].connectionStatus, "disconnected");
}

// The device's post is answered after the service stopped waiting, and the device leaves
// before the next reconcile: the reconcile finds its record in the cloud's list, marks it
// disconnected and takes it up. The device's return makes that record say connected.
TEST_F(CloudDevices, ADeviceWhosePostWasAnsweredLateAndThatLeftIsMarkedDisconnectedAndComesBackToIt) {
    // Long enough for every other answer of the test cloud on a loaded machine (a token
    // request that missed it would leave the device unposted), and far shorter than the
    // wait of the post's answer.
    m_timing.m_requestDeadline = 5s;
    const auto rack = Rack(1);
    auto& service = Posted(rack);
    m_cloud.Rules(R"([{"method": "POST", "path": "/api/hardware/v1/hubs/SIM00001/device", "delayAfter": 30,
                       "times": 1}])");
    Check(OnHubPort("D12", "SIM00001", 2));
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("device D12 may have reached the cloud unanswered").empty(); },
                           60s));
    ASSERT_TRUE(Idle(service));
    ASSERT_EQ(StoredId("org1", "devices", "D12"), "<none>");
    const auto records = CloudRecords("D12");
    ASSERT_EQ(records.size(), 1u) << m_cloud.State();
    const std::string id = records.begin()->first;

    UnplugDevice(rack, 0, 2);
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("HandleUSBDeviceNotification REMOVE : SanDisk Cruzer (D12)").empty(); }));
    ASSERT_TRUE(Eventually([&] { return service.GetPendingUSBDevices()["org1"].empty(); }));
    ASSERT_TRUE(Idle(service));
    m_cloud.Clear();
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CountOf("PATCH /api/hardware/v1/devices/" + id), 1u);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hubs/SIM00001/device"), 0u);
    EXPECT_EQ(CloudRecords("D12"), (std::map<std::string, std::string>{{id, "disconnected"}})) << m_cloud.State();
    EXPECT_EQ(StoredEntry("org1", "devices", "D12"), R"({"id":")" + id + R"("})");

    PlugDevice(rack, 0, 2);
    Check(OnHubPort("D12", "SIM00001", 2));
    EXPECT_TRUE(Eventually([&] {
        return CloudRecords("D12") == std::map<std::string, std::string>{{id, "connected"}};
    }, 60s)) << m_cloud.State();
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(CloudRecords("D12"), (std::map<std::string, std::string>{{id, "connected"}})) << m_cloud.State();
}

// The window size a telnet client reports.
std::string Naws(int width, int height) {
    return std::string("\xFF\xFA\x1F") + static_cast<char>(width >> 8) + static_cast<char>(width & 0xFF) +
           static_cast<char>(height >> 8) + static_cast<char>(height & 0xFF) + "\xFF\xF0";
}

// The console's own thread draws the cloud sections every pass while the service's jobs
// post devices, retry one whose hub the cloud lacks and record a failed reconcile: the
// page shows the service's state as it changes, and (in the thread sanitizer's build)
// nothing of it is read unguarded.
TEST_F(CloudDevices, TheConsoleDrawsTheCloudSectionsWhileTheServiceWorks) {
    auto& service = Posted(Rack());
    qdrm::lib::StatusConsoleServer console(0, [](int socket, qdrm::lib::StatusConsoleServer& server) {
        return std::unique_ptr<qdrm::lib::StatusConsoleSession>(
            std::make_unique<qdrm::api::CoreStatusConsole>(socket, server));
    });
    ASSERT_TRUE(Eventually([&] { return console.GetListeningPort() != 0; }));
    qdrm::test::ConsoleClient client(console.GetListeningPort());
    ASSERT_TRUE(client.Connected());
    // Waits for a pass that draws `text`.
    const auto shows = [&client](const std::string& text) {
        client.Forget();
        return client.WaitFor(text, 30s);
    };
    // The client's answers and a window that holds every line of both sections.
    client.Send(std::string("\xFF\xFD\x01\xFF\xFD\x03") + Naws(1, 1) + Naws(200, 120));
    ASSERT_TRUE(shows("Discovered Hubs:"));
    // Keys act on the section the last pass drew under the cursor: the posted statuses
    // (the eighth section, row 12) are expanded first, then the pending devices above.
    for (int i = 0; i < 7; ++i) client.Send("\x1b[B");
    ASSERT_TRUE(shows("\x1b[7m\x1b[97m\x1b[12;1H\xE2\x96\xBA    Posted Cloud: ")) << client.Received();
    client.Send(" ");
    ASSERT_TRUE(shows("\xE2\x96\xBC    Posted Cloud: "));
    client.Send("\x1b[A");
    ASSERT_TRUE(shows("\x1b[7m\x1b[97m\x1b[11;1H\xE2\x96\xBA   Pending Cloud: "));
    client.Send(" ");
    ASSERT_TRUE(shows("\xE2\x96\xBC   Pending Cloud: "));

    // A device on a hub the cloud does not hold is retried every pass, and stays pending.
    const auto waiting = OnHubPort("D21", "SIM00009", 1);
    ASSERT_TRUE(waiting);
    Check(waiting);
    // Five devices posted three times over, each time on another port.
    std::vector<std::shared_ptr<qdrm::api::USBNode>> posted;
    for (int port = 1; port <= 5; ++port) posted.push_back(OnHubPort("D1" + std::to_string(port), "SIM00001", port));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) {
            posted[static_cast<std::size_t>(i)]->SetHubPort("SIM00001", (i + round) % 5 + 1);
            Check(posted[static_cast<std::size_t>(i)]);
        }
        ASSERT_TRUE(Eventually([&] { return service.GetOrganizationDataSent()["org1"].devicesPosted == 5 * (round + 1); }))
            << round;
    }
    // The reconcile finds the cloud's list of devices unavailable.
    m_cloud.Rules(R"([{"method": "GET", "path": "/api/hardware/v1/devices", "status": 503,
                       "body": {"error": {"code": 503, "message": "Device list unavailable"}}}])");
    service.CheckServiceCloudState("org1", false);

    EXPECT_TRUE(shows("  Pending Cloud: \x1b[92m1\x1b[39m"));
    EXPECT_TRUE(shows("  org1: SanDisk Cruzer D21 \x1b[92mUpdate\x1b[39m"));
    EXPECT_TRUE(shows("   Posted Cloud: \x1b[92m7\x1b[39m (\x1b[91m1\x1b[39m errors)"));
    EXPECT_TRUE(shows("  org1 : \x1b[91m{\"error\": {\"code\": 503, \"message\": \"Device list unavailable\"}}\x1b[39m"));
    EXPECT_TRUE(shows("\x1b[96morg1\x1b[39m - Hub x\x1b[32m     2\x1b[39m, Device x\x1b[32m    15\x1b[39m, Pinged @ "));
    EXPECT_TRUE(shows("Org: \x1b[32morg1\x1b[39m"));
    EXPECT_TRUE(shows("  SIM00001" + std::string(34, ' ') + "\x1b[32m"));
    EXPECT_TRUE(shows(" HUB x     1 :"));
    EXPECT_TRUE(shows("  D13" + std::string(39, ' ') + "\x1b[32m"));
    EXPECT_TRUE(shows("\x1b[39m     x     3 :"));
    // The device leaves its hub: it is to be removed.
    waiting->ClearOnHubPort();
    EXPECT_TRUE(shows("  org1: SanDisk Cruzer D21 \x1b[91mRemove\x1b[39m"));
}

}  // namespace
