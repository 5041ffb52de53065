// The real API service with a rack of simulated hubs and the test cloud: what the cloud
// receives when the service starts, when devices come, when hubs go, and after a restart,
// and what the cloud's answers add to the service's REST hub entries.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "CurlRequest.h"
#include "JsonRpcOverHttp.h"
#include "NeverConnectingPort.h"
#include "RackService.h"
#include "ScriptedHttpServer.h"
#include "TestCloud.h"
#include "Untimed.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::TempFolder;
using qdrm::test::TestCloud;

class CloudProgram : public qdrm::test::RackService {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output();
        // The service's TLS client trusts the test cloud's authority.
        ::setenv("SSL_CERT_FILE", m_cloud.CaFile().c_str(), 1);
        std::filesystem::create_directories(Bin());
        if (!m_keepOrganisations) m_folder.Write(Bin() / "organisation.json", "{" + m_cloud.Entry("org1") + "}");
        m_hubs = 2;
        // A refused post goes again after 0.3 s: a second one of an item shows soon.
        m_environment.push_back("QUENDARIUM_CLOUD_RETRY_MS=300");
        RackService::SetUp();
    }
    void TearDown() override {
        RackService::TearDown();
        ::unsetenv("SSL_CERT_FILE");
    }

    std::vector<std::string> Lines() const { return m_cloud.ApiLines(); }
    std::size_t CountOf(const std::string& line) const {
        const auto lines = Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // Waits until the cloud has seen the request `count` times, then past the pauses after
    // which a refused post goes again; true when it has seen it exactly so often then (a
    // request sent twice fails, however late the second comes).
    bool Saw(const std::string& line, std::size_t count = 1) {
        if (!Eventually([&] { return CountOf(line) >= count; }, 60s)) return false;
        std::this_thread::sleep_for(kRetriesPassed);
        return CountOf(line) == count;
    }
    // Several times the pause of a refused post.
    static constexpr auto kRetriesPassed = 2s;
    // Set by a test that writes an organisation file of its own before SetUp.
    bool m_keepOrganisations = false;
    // The body of the first request of the line ("VERB /path"), or "<none>".
    std::string BodyOf(const std::string& line) const {
        for (const TestCloud::Request& request : m_cloud.ApiRequests())
            if (request.method + " " + request.path == line) return request.body;
        return "<none>";
    }
    std::string Stored(const std::string& kind) const {
        return TempFolder::Read(Bin() / "cloud" / ("org1-" + kind + ".json"));
    }
    // The records of org1's `kind` in the cloud whose `member` (a path of names) is the
    // text `value`: the text at `status` (a path of names; "-" when there is none) by id.
    std::map<std::string, std::string> RecordsOf(const char* kind, const std::vector<const char*>& member,
                                                 const std::string& value,
                                                 const std::vector<const char*>& status) const {
        std::map<std::string, std::string> records;
        rapidjson::Document state;
        if (!qdrm::json::ParseJSONText(state, m_cloud.State()) || !state.IsObject() || !state.HasMember("org1") ||
            !state["org1"].HasMember(kind))
            return records;
        const auto at = [](const rapidjson::Value& record, const std::vector<const char*>& path) {
            const rapidjson::Value* value = &record;
            for (const char* name : path)
                value = value && value->IsObject() && value->HasMember(name) ? &(*value)[name] : nullptr;
            return value && value->IsString() ? std::string(value->GetString()) : std::string("-");
        };
        for (const auto& record : state["org1"][kind].GetObject())
            if (at(record.value, member) == value) records[record.name.GetString()] = at(record.value, status);
        return records;
    }
    // The connection status of every record of the drive in the cloud.
    std::multiset<std::string> DriveRecords(const std::string& drive) const {
        std::multiset<std::string> statuses;
        for (const auto& [id, status] :
             RecordsOf("devices", {"identifiers", "usbSerialNumber"}, drive, {"connection", "status"}))
            statuses.insert(status);
        return statuses;
    }
    // The serial port status of every record of the hub in the cloud, by id.
    std::map<std::string, std::string> HubRecords(const std::string& serial) const {
        return RecordsOf("hubs", {"serialNumber"}, serial, {"serialPort", "status"});
    }
    // Stops the service and starts it again on the same folder and rack.
    void Restart() {
        Stop();
        Start();
    }
    void Stop() {
        m_service->Signal(SIGTERM);
        ASSERT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
        m_service.reset();
    }
    void Start() {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + Fixture().string());
        environment.insert(environment.end(), m_environment.begin(), m_environment.end());
        // The last run's log goes, so that its lines are not taken for this one's.
        std::filesystem::remove(LogFile());
        // The system picks the port anew: on a busy machine the last one may be another
        // program's by now (another test's service, or the local end of some connection),
        // which would then be asked in this service's place.
        m_service = std::make_unique<qdrm::test::ChildProcess>(Command({"--port=0", "--telnet-port=off"}),
                                                               &environment);
        ASSERT_TRUE(LogShows("QuendariumApiService running\n")) << m_service->Output();
        m_port = LoggedPort();
        ASSERT_NE(m_port, 0) << Log();
    }
    // The hub POST, then the device POST of a drive attached to hub 1.
    void HubThenDevice(const std::string& hub, const std::string& encodedHub) {
        ASSERT_TRUE(Saw("POST /api/hardware/v1/hub", m_hubs));
        EXPECT_EQ(Tell("attach 1 3 0781 5581 DRIVE1 Cruzer"), "ok");
        const std::string device = "POST /api/hardware/v1/hubs/" + encodedHub + "/device";
        ASSERT_TRUE(Saw(device));
        const auto lines = Lines();
        EXPECT_LT(std::find(lines.begin(), lines.end(), "POST /api/hardware/v1/hub") - lines.begin(),
                  std::find(lines.begin(), lines.end(), device) - lines.begin());
        ASSERT_TRUE(Eventually([&] { return Stored("devices").find("\"DRIVE1\": {") != std::string::npos; }));
        EXPECT_NE(Stored("devices").find("\"id\": \"device-"), std::string::npos) << Stored("devices");
        EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), m_hubs);
        EXPECT_EQ(CountOf(device), 1u);
        EXPECT_NE(Stored("hubs").find("\"" + hub + "\": {\n    \"id\": \"" + hub + "\""), std::string::npos)
            << Stored("hubs");
    }

    TempFolder m_cloudFolder;
    TestCloud m_cloud{m_cloudFolder.Path()};
};

TEST_F(CloudProgram, ReportsTheComputerPingsThenPostsHubsAndTheirDevices) {
    ASSERT_TRUE(Saw("POST /api/hardware/v1/service"));
    const auto lines = Lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.starts_with("PATCH /api/v1/organizations/org1/computers/");
                           }),
              lines.end());
    // The ping names this installation, the client id of its tokens.
    for (const TestCloud::Request& request : m_cloud.ApiRequests())
        if (request.path == "/api/hardware/v1/service") {
            EXPECT_EQ(request.body, "{\"id\":\"" + request.client + "\"}");
            EXPECT_EQ(request.client.size(), 36u);
        }
    HubThenDevice("SIM00001", "SIM00001");
}

// Before org1 in the organisation file: one whose identity provider never answers, one
// whose grant the provider's policy refuses, and one whose secret it refuses. The request
// deadline is the service's default.
class CloudProgramBesideOthers : public CloudProgram {
protected:
    void SetUp() override {
        ASSERT_NE(m_silent.Port(), 0);
        ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output();
        std::filesystem::create_directories(Bin());
        m_folder.Write(Bin() / "organisation.json",
                       R"({"silent": {"id": "silent", "secret": "good", "jwks_uri": "http://127.0.0.1:)" +
                           std::to_string(m_silent.Port()) + R"(/openid"}, )" + m_cloud.Entry("policy", "\"policy\"") +
                           ", " + m_cloud.Entry("refused", "\"bad\"") + ", " + m_cloud.Entry("org1") + "}");
        m_started = std::chrono::steady_clock::now();
        // CloudProgram writes org1 alone; this file goes in its place.
        m_keepOrganisations = true;
        CloudProgram::SetUp();
    }

    qdrm::test::ScriptedHttpServer m_silent{[](const std::string&) { return qdrm::test::ScriptedAnswer{0, "", true}; }};
    std::chrono::steady_clock::time_point m_started;
};

// An identity provider that never answers holds up no other organisation: org1's first
// request comes within the request deadline and a bit of the start, its hubs follow, and
// the secret the provider refuses goes from the file kept aside, the refused grant stays.
TEST_F(CloudProgramBesideOthers, ASilentIdentityProviderHoldsUpNoOtherOrganisation) {
    const auto asked = [&](const std::string& org) {
        for (const TestCloud::Request& request : m_cloud.Requests())
            if (request.org == org) return true;
        return false;
    };
    ASSERT_TRUE(Eventually([&] { return asked("org1"); }, 60s)) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - m_started, 10s + 5s) << "org1 waited for the silent provider";
    EXPECT_TRUE(Eventually([&] { return CountOf("POST /api/hardware/v1/hub") == 2; }, 60s)) << Log();

    ASSERT_TRUE(LogShows("Removing organisation refused from the organisation file")) << Log();
    const std::string file = TempFolder::Read(Bin() / "organisation.json");
    EXPECT_EQ(file.find("\"refused\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"policy\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"silent\""), std::string::npos) << file;
    rapidjson::Document kept;
    ASSERT_TRUE(qdrm::json::ParseJSONText(kept, TempFolder::Read(Bin() / "organisation.removed.json")));
    ASSERT_TRUE(kept.IsArray() && kept.Size() == 1u) << TempFolder::Read(Bin() / "organisation.removed.json");
    EXPECT_STREQ(kept[0]["organisation"].GetString(), "refused");
    EXPECT_STREQ(kept[0]["entry"]["secret"].GetString(), "bad");
}

// Twenty organisations whose identity providers give no answer before org1 in the
// organisation file, more than the passes have lanes: ten whose identity document never
// comes, then ten whose token endpoint never completes a connection. The request deadline
// is 3 s.
class CloudProgramBehindSilentOnes : public CloudProgram {
protected:
    static constexpr auto kDeadline = 3s;

    void SetUp() override {
        ASSERT_NE(m_silent.Port(), 0);
        ASSERT_NE(m_neverConnects.Port(), 0) << "no port whose connections hang could be made";
        ASSERT_NE(m_documents.Port(), 0);
        ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output();
        std::filesystem::create_directories(Bin());
        std::string file = "{";
        for (int i = 0; i < 20; ++i) {
            const std::string id = "silent" + std::to_string(i);
            const std::uint16_t port = i < 10 ? m_silent.Port() : m_documents.Port();
            file += "\"" + id + R"(": {"id": ")" + id + R"(", "secret": "good", "jwks_uri": "http://127.0.0.1:)" +
                    std::to_string(port) + R"(/openid"}, )";
        }
        m_folder.Write(Bin() / "organisation.json", file + m_cloud.Entry("org1") + "}");
        m_environment.push_back("QUENDARIUM_CLOUD_DEADLINE_MS=3000");
        m_keepOrganisations = true;
        CloudProgram::SetUp();
    }

    qdrm::test::ScriptedHttpServer m_silent{[](const std::string&) { return qdrm::test::ScriptedAnswer{0, "", true}; }};
    const qdrm::test::NeverConnectingPort m_neverConnects;
    qdrm::test::ScriptedHttpServer m_documents{[this](const std::string&) {
        return qdrm::test::ScriptedAnswer{
            200, R"({"token_endpoint": "http://127.0.0.1:)" + std::to_string(m_neverConnects.Port()) + R"(/token"})"};
    }};
};

// However many identity providers give no answer, a healthy organisation's first passes
// wait a deadline or two: a silent one's pass ends at its first token request, and its
// lane is free after that one deadline, where each step of the pass waited one (five for
// a connection that never completes, tried five times). A stop meanwhile waits for the
// requests under way, one try each: no request to a silent provider is tried again (as
// its log says), and the stop ends within the one deadline and the service's own stop,
// which a sanitizer's build on a loaded machine makes take seconds.
TEST_F(CloudProgramBehindSilentOnes, HoldUpAHealthyOrganisationsFirstPassesForADeadlineOrTwo) {
    const auto running = std::chrono::steady_clock::now();
    // Its first passes begin with the record of this computer (the start-up check, and
    // the hub passes that discovery's news bring, ask every organisation at once).
    const auto firstPasses = [&] {
        for (const TestCloud::Request& request : m_cloud.Requests())
            if (request.org == "org1" && request.scope == "Organization.Computer.Write") return true;
        return false;
    };
    ASSERT_TRUE(Eventually(firstPasses, 60s)) << Log();
    // Two deadlines and what a loaded machine adds to them, where organisations asked one
    // after another wait twenty and requests tried five times ten. (That a pass ends at
    // its first unanswered token request is the cloud service's own test.)
    EXPECT_LT(std::chrono::steady_clock::now() - running, 4 * kDeadline + 6s) << "org1 waited for the silent providers";

    // The last silent ones are still waiting for their token endpoint.
    const auto stopping = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4 * kDeadline + 2s) << "the stop waited for tries again";
    const std::string log = Log();
    const std::string tokenFailure = "Failed to POST http://127.0.0.1:" + std::to_string(m_neverConnects.Port()) + "/token: ";
    const std::string documentFailure = "Failed to GET http://127.0.0.1:" + std::to_string(m_silent.Port()) + "/openid: ";
    EXPECT_GE(Count(log, tokenFailure), 1u) << log;
    EXPECT_GE(Count(log, documentFailure), 1u) << log;
    for (const std::string& failure : {tokenFailure, documentFailure})
        for (std::size_t at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            EXPECT_TRUE(line.ends_with("(attempt 1)")) << line;
        }
    const std::string file = TempFolder::Read(Bin() / "organisation.json");
    for (const char* id : {"\"silent0\"", "\"silent19\"", "\"org1\""}) EXPECT_NE(file.find(id), std::string::npos) << file;
}

// The identity provider gives no answer to the start's first token request, the one of
// this computer's record; it answers again later. The request deadline is 1 s, the
// reconcile period 3 s.
class CloudProgramComputerTokenUnanswered : public CloudProgram {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output();
        m_cloud.Rules(R"([{"path": "/organizations/org1/oauth2/token", "bodyHas": "Organization.Computer.Write",
                           "hang": true}])");
        m_environment.push_back("QUENDARIUM_CLOUD_DEADLINE_MS=1000");
        m_environment.push_back("QUENDARIUM_CLOUD_RECONCILE_MS=3000");
        CloudProgram::SetUp();
    }
};

// The pass that gave up on the record leaves it to the reconcile whose ping gets through.
TEST_F(CloudProgramComputerTokenUnanswered, TheRecordGoesWithTheFirstPingThatGetsThrough) {
    ASSERT_TRUE(LogShows("[org1] Could not get token : ")) << Log();
    m_cloud.Rules("[]");
    m_cloud.Release();
    const auto computer = [&] {
        for (const std::string& line : Lines())
            if (line.starts_with("PATCH /api/v1/organizations/org1/computers/")) return true;
        return false;
    };
    EXPECT_TRUE(Eventually(computer, 30s)) << ::testing::PrintToString(Lines());
}

TEST_F(CloudProgram, ARestartSendsNothingUnchangedAndReportsAHubThatLeftMeanwhile) {
    HubThenDevice("SIM00001", "SIM00001");
    ASSERT_TRUE(Eventually([&] { return Stored("hubs").find("SIM00002") != std::string::npos; }));
    // What the hubs' records said before the restart, to compare with a record sent again.
    std::string sentBefore;
    for (const TestCloud::Request& request : m_cloud.ApiRequests())
        if (request.path.starts_with("/api/hardware/v1/hub"))
            sentBefore += request.method + " " + request.path + " " + request.body + "\n";
    m_cloud.Clear();
    Restart();
    // What the first passes after the start send, checked as soon as the service pinged.
    ASSERT_TRUE(Eventually([&] { return CountOf("POST /api/hardware/v1/service") > 0; }, 60s));
    ASSERT_TRUE(LogShows("[org1] Processing hubs"));
    for (const std::string& line : Lines())
        EXPECT_TRUE(line.starts_with("GET ") || line == "POST /api/hardware/v1/service" || line.starts_with("PATCH /api/v1/"))
            << line << "\n" << BodyOf(line) << "\nsent before the restart:\n" << sentBefore;

    // Hub 1 leaves with its drive while the service is away: the cloud is told when the
    // service is back, and the hub's return with its drive makes the same records say
    // connected at once, not at the next reconcile minutes later.
    Stop();
    EXPECT_EQ(Tell("unplug 1").substr(0, 2), "ok");
    m_cloud.Clear();
    Start();
    ASSERT_TRUE(Saw("PATCH /api/hardware/v1/hubs/SIM00001"));
    EXPECT_EQ(CountOf("GET /api/hardware/v1/hubs/SIM00001"), 1u);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u);
    const std::string body = BodyOf("PATCH /api/hardware/v1/hubs/SIM00001");
    EXPECT_NE(body.find("\"status\":\"disconnected\""), std::string::npos) << body;
    ASSERT_TRUE(Eventually([&] { return DriveRecords("DRIVE1") == std::multiset<std::string>{"disconnected"}; }))
        << m_cloud.State();
    EXPECT_NE(Stored("hubs").find("\"SIM00001\": {\n    \"id\": \"SIM00001\"\n  }"), std::string::npos)
        << Stored("hubs");

    m_cloud.Clear();
    EXPECT_EQ(Tell("plug 1").substr(0, 2), "ok");
    EXPECT_TRUE(Eventually([&] { return DriveRecords("DRIVE1") == std::multiset<std::string>{"connected"}; }, 60s))
        << m_cloud.State();
    EXPECT_TRUE(Eventually([&] {
        return HubRecords("SIM00001") == std::map<std::string, std::string>{{"SIM00001", "connected"}};
    })) << m_cloud.State();
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u);
}

// Each device of the rack as the cloud holds it: "<hub> <port> <status>", from the cloud's state.
std::map<std::string, std::string> CloudDevices(const TestCloud& cloud) {
    std::map<std::string, std::string> devices;
    rapidjson::Document state;
    if (!qdrm::json::ParseJSONText(state, cloud.State()) || !state.IsObject() || !state.HasMember("org1") ||
        !state["org1"].HasMember("devices"))
        return devices;
    // The test cloud files a device under the hub of its POST's path.
    for (const auto& entry : state["org1"]["devices"].GetObject()) {
        const auto at = [&](std::initializer_list<const char*> path) {
            const rapidjson::Value* value = &entry.value;
            for (const char* name : path) {
                if (!value->IsObject() || !value->HasMember(name)) return std::string("-");
                value = &(*value)[name];
            }
            return qdrm::json::ToString(*value, false);
        };
        devices[at({"identifiers", "usbSerialNumber"})] = at({"hubSerialNumber"}) + " " + at({"location", "port"}) + " " +
                                                          at({"connection", "status"});
    }
    return devices;
}

TEST_F(CloudProgram, DevicesKeepTheirHubPortsAndAnUnpluggedOneIsPostedDisconnected) {
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub", m_hubs));
    const std::map<std::string, std::string> both{{R"("DRIVE5")", R"("SIM00001" 3 "connected")"},
                                                  {R"("DRIVE6")", R"("SIM00001" 5 "connected")"}};
    EXPECT_EQ(Tell("attach 1 3 0781 5581 DRIVE5 Cruzer"), "ok");
    ASSERT_TRUE(Eventually([&] { return CloudDevices(m_cloud).count(R"("DRIVE5")") == 1; }, 60s)) << m_cloud.State();
    // The second device comes with a new scan of the USB tree: the first keeps its port.
    EXPECT_EQ(Tell("attach 1 5 0781 5581 DRIVE6 Cruzer"), "ok");
    ASSERT_TRUE(Eventually([&] { return CloudDevices(m_cloud) == both; }, 60s)) << m_cloud.State();

    // The first is unplugged: the cloud hears of it at once, not at the next reconcile.
    EXPECT_EQ(Tell("detach 1 3"), "ok");
    const std::map<std::string, std::string> left{{R"("DRIVE5")", R"("SIM00001" 3 "disconnected")"},
                                                  {R"("DRIVE6")", R"("SIM00001" 5 "connected")"}};
    EXPECT_TRUE(Eventually([&] { return CloudDevices(m_cloud) == left; }, 60s)) << m_cloud.State();
    for (const std::string& line : Lines()) EXPECT_NE(line, "POST /api/hardware/v1/hubs//device");
}

// The hubs' and the cloud inventory's own lines tell when a hub's link closes as idle and
// what each hub pass does.
class CloudProgramLinks : public CloudProgram {
protected:
    void SetUp() override {
        m_logSections = "api.core.discovery\napi.hub\napi.cloud\n";
        CloudProgram::SetUp();
    }
    // How often hub `hub` (from 1) closed its link as idle in the log after `from`.
    std::size_t IdleCloses(std::size_t hub, std::size_t from) const {
        return Count(Log().substr(from), "[" + m_ports.at(hub - 1) + "] LocalDevice::DoDeactivate() idle, stays read");
    }
    // A hub closed as idle is opened again by the next client. An opening whose first try
    // at the hub's prompt fails (a loaded machine may keep the hub from answering in time),
    // or that takes longer than the client's wait, refuses the client while the link goes
    // on: each of these asks again until the hub answers, and gives the last answer. (That
    // an opening after an idle close succeeds on its first try, given time for the hub's
    // prompt, is the local hub's own test.)
    std::string OpenedHandle(const std::string& serial) {
        std::string handle;
        Eventually([&] {
            handle = qdrm::test::JsonRpcResult(m_port, "qdrm_connection_open", "[\"" + serial + "\"]");
            return handle.find("\"code\":-10014") == std::string::npos &&
                   handle.find("\"code\":-10006") == std::string::npos;
        }, 60s);
        return handle;
    }
    qdrm::test::CurlReply HubEntry(const std::string& serial) {
        qdrm::test::CurlReply reply;
        Eventually([&] {
            reply = qdrm::test::CurlRequest(m_port, "GET", "/api/v1/hubs/" + serial);
            return reply.body.find("Could not connect to the hub") == std::string::npos &&
                   reply.body.find("The specified hub was not ready") == std::string::npos;
        }, 60s);
        return reply;
    }
};

// A client holds hub 1 while the hub is read again after its idle close, and the read
// takes seconds (its health answers late): the pass that the opening brings leaves the
// half-read hub alone, and the end of the read brings the pass that updates its record.
TEST_F(CloudProgramLinks, AHubHeldByAClientHasItsRecordUpdatedOnceItsReadEnds) {
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub", m_hubs));
    ASSERT_TRUE(Eventually([&] { return Stored("hubs").find("SIM00002") != std::string::npos; }));
    ASSERT_TRUE(Eventually([&] { return IdleCloses(1, 0) > 0; })) << Log();
    EXPECT_EQ(Tell("hub 1 setting brightness 50"), "ok");
    EXPECT_EQ(Tell("hub 1 fault delay 4000 health"), "ok");
    m_cloud.Clear();
    const std::size_t from = Log().size();

    const std::string handle = OpenedHandle("SIM00001");
    ASSERT_EQ(handle.find_first_not_of("0123456789"), std::string::npos) << handle;
    EXPECT_TRUE(Eventually([&] { return CountOf("PATCH /api/hardware/v1/hubs/SIM00001") == 1; }, 60s))
        << Log().substr(from);
    EXPECT_NE(BodyOf("PATCH /api/hardware/v1/hubs/SIM00001").find(R"("brightness":"50")"), std::string::npos)
        << BodyOf("PATCH /api/hardware/v1/hubs/SIM00001");
    // The pass of the opening came while the hub was being read.
    const std::string log = Log().substr(from);
    const std::size_t skipped = log.find("[org1] Hub SIM00001 waits until it is read");
    EXPECT_NE(skipped, std::string::npos) << log;
    EXPECT_LT(skipped, log.find("[org1] Hub hash changed : SIM00001")) << log;
}

// Hub 1 leaves and stays away while a client reads hub 2 every few seconds, each read
// opening hub 2's link again after its idle close and so bringing a hub pass. The cloud,
// which names its records itself, holds one record of hub 1 all the while, disconnected;
// hub 1's return makes that same record say connected.
TEST_F(CloudProgramLinks, AHubThatStaysAwayKeepsItsOneRecordThroughEveryHubPass) {
    Stop();
    std::filesystem::remove_all(Bin() / "cloud");
    m_cloud.Reset();
    m_cloud.Config(R"({"hubIds": "counter"})");
    Start();
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub", m_hubs));
    ASSERT_TRUE(Eventually(
        [&] { return HubRecords("SIM00001").size() == 1 && Stored("hubs").find("SIM00002") != std::string::npos; }));
    const std::string id = HubRecords("SIM00001").begin()->first;
    const std::map<std::string, std::string> gone{{id, "disconnected"}};
    EXPECT_EQ(Tell("unplug 1").substr(0, 2), "ok");
    ASSERT_TRUE(Eventually([&] { return HubRecords("SIM00001") == gone; })) << m_cloud.State();

    const std::size_t from = Log().size();
    const auto passes = [&] { return Count(Log().substr(from), "[org1] Processing hubs"); };
    for (std::size_t read = 1; read <= 5; ++read) {
        // Each read finds hub 2 closed as idle (since the start, or since the last read)
        // and opens its link again.
        ASSERT_TRUE(Eventually([&] { return IdleCloses(2, 0) >= read; })) << read;
        const qdrm::test::CurlReply reply = HubEntry("SIM00002");
        EXPECT_EQ(reply.status, 200) << reply.body;
        ASSERT_TRUE(Eventually([&] { return passes() >= read; })) << read;
    }
    EXPECT_EQ(HubRecords("SIM00001"), gone) << m_cloud.State();
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), m_hubs);

    EXPECT_EQ(Tell("plug 1").substr(0, 2), "ok");
    EXPECT_TRUE(Eventually([&] {
        return HubRecords("SIM00001") == std::map<std::string, std::string>{{id, "connected"}};
    })) << m_cloud.State();
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), m_hubs);
}

class CloudProgramSlashes : public CloudProgram {
protected:
    void SetUp() override {
        m_firstSerial = "QD/00001";
        CloudProgram::SetUp();
    }
};

TEST_F(CloudProgramSlashes, SerialNumbersWithSlashesReachTheCloudPercentEncoded) {
    HubThenDevice("QD/00001", "QD%2F00001");
    m_cloud.Clear();
    EXPECT_EQ(Tell("unplug 1").substr(0, 2), "ok");
    ASSERT_TRUE(Saw("PATCH /api/hardware/v1/hubs/QD%2F00001"));
    const std::string body = BodyOf("PATCH /api/hardware/v1/hubs/QD%2F00001");
    EXPECT_NE(body.find("\"id\":\"QD/00001\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"status\":\"disconnected\""), std::string::npos) << body;
}

// The cloud has the troubles it has in the field (refused, late and stray answers, lists
// that moved, records it lost) while the service reconciles every few seconds. The waits
// follow the service's reconciles and the cloud's requests, whatever the machine's speed.
class CloudProgramTrouble : public CloudProgram {
protected:
    void SetUp() override {
        // A reconcile every 3 s, 1 s for an answer.
        m_environment = {"QUENDARIUM_CLOUD_RECONCILE_MS=3000", "QUENDARIUM_CLOUD_DEADLINE_MS=1000"};
        m_logSections = "api.core.discovery\napi.cloud\n";
        CloudProgram::SetUp();
    }
    // How often the cloud holds a record of `kind` whose `member` (a path of names) is `value`.
    std::size_t Records(const char* kind, const std::vector<const char*>& member, const std::string& value) const {
        return RecordsOf(kind, member, value, {}).size();
    }
    std::size_t Reconciles() const { return Count(Log(), "CheckServiceCloudState - FINISH"); }
    // Waits until `done` holds while the service works: false when `reconciles` more
    // reconciles have ended without it, or when the cloud has had no request for a
    // minute (a service that stopped working).
    bool WithinReconciles(const std::function<bool()>& done, std::size_t reconciles) {
        const std::size_t last = Reconciles() + reconciles;
        std::size_t requests = m_cloud.Requests().size();
        auto quietSince = std::chrono::steady_clock::now();
        while (!done()) {
            if (Reconciles() >= last) return done();
            const std::size_t now = m_cloud.Requests().size();
            if (now != requests) {
                requests = now;
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince > 60s) {
                return false;
            }
            m_rack->ReadAwhile(100ms);
        }
        return true;
    }
    // Waits for `count` more reconciles to end.
    bool ReconcilesPass(std::size_t count) {
        const std::size_t until = Reconciles() + count;
        return WithinReconciles([&] { return Reconciles() >= until; }, count + 1);
    }
    // The devices file's stored id of the drive, or "<none>".
    std::string StoredDeviceId(const std::string& drive) const {
        rapidjson::Document file;
        if (!qdrm::json::ParseJSONText(file, Stored("devices")) || !file.IsObject() || !file.HasMember(drive.c_str()) ||
            !file[drive.c_str()].IsObject() || !file[drive.c_str()].HasMember("id") || !file[drive.c_str()]["id"].IsString())
            return "<none>";
        return file[drive.c_str()]["id"].GetString();
    }
    // How often the cloud answered the request with the status.
    std::size_t Answered(const std::string& line, int status) const {
        std::size_t count = 0;
        for (const TestCloud::Request& request : m_cloud.ApiRequests())
            if (request.method + " " + request.path == line && request.status == status) ++count;
        return count;
    }
};

TEST_F(CloudProgramTrouble, EveryHubAndDeviceIsInTheCloudOnceWithinTwoReconciles) {
    // Started again with three drives on the first hub, a cloud that names its records
    // itself (a second post of an item is a second record), and nothing stored.
    Stop();
    for (int port = 1; port <= 3; ++port)
        ASSERT_EQ(Tell("attach 1 " + std::to_string(port) + " 0781 5581 DRIVE" + std::to_string(port) + " Cruzer"), "ok");
    std::filesystem::remove_all(Bin() / "cloud");
    m_cloud.Reset();
    m_cloud.Config(R"({"hubIds": "counter"})");
    m_cloud.Rules(R"([
        {"method": "POST", "path": "/api/hardware/v1/hub", "bodyHas": "SIM00001", "status": 503, "times": 1},
        {"method": "POST", "path": "/api/hardware/v1/hubs/", "bodyHas": "DRIVE1", "status": 503, "times": 1},
        {"method": "POST", "path": "/api/hardware/v1/hubs/", "bodyHas": "DRIVE2", "delayAfter": 1.5, "times": 1}])");
    Start();
    // Each trouble has happened once the cloud has seen a post of every drive.
    const auto postedDrive = [&](const std::string& drive) {
        for (const TestCloud::Request& request : m_cloud.ApiRequests())
            if (request.method == "POST" && request.body.find("\"usbSerialNumber\":\"" + drive + "\"") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(WithinReconciles([&] { return postedDrive("DRIVE1") && postedDrive("DRIVE2") && postedDrive("DRIVE3"); },
                                 10));
    m_cloud.Rules(R"([{"method": "GET", "path": "/api/hardware/v1/devices", "redirect": "/moved", "times": 1}])");
    ASSERT_TRUE(ReconcilesPass(2));

    EXPECT_EQ(CountOf("GET /moved/api/hardware/v1/devices?limit=50"), 1u);
    for (const char* hub : {"SIM00001", "SIM00002"}) EXPECT_EQ(Records("hubs", {"serialNumber"}, hub), 1u) << hub;
    for (const char* drive : {"DRIVE1", "DRIVE2", "DRIVE3"})
        EXPECT_EQ(Records("devices", {"identifiers", "usbSerialNumber"}, drive), 1u) << drive;
    rapidjson::Document state;
    ASSERT_TRUE(qdrm::json::ParseJSONText(state, m_cloud.State()));
    EXPECT_EQ(state["org1"]["hubs"].MemberCount(), 2u) << m_cloud.State();
    EXPECT_EQ(state["org1"]["devices"].MemberCount(), 3u) << m_cloud.State();
    for (const char* drive : {"DRIVE1", "DRIVE2", "DRIVE3"})
        EXPECT_NE(Stored("devices").find(std::string("\"") + drive + "\": {"), std::string::npos) << Stored("devices");
}

// Two hubs with a drive each. The device list answers a stray 404 once: each drive stays
// in the cloud once. Hub 1 is replugged after the cloud lost its record, and its post
// (once its update met the cloud's 404) meets a stray 404 once: it is in the cloud once
// within a few reconciles. Hub 2 leaves with
// its drive: the drive's record says disconnected, and its wait for a gone hub floods
// no log.
TEST_F(CloudProgramTrouble, StrayNotFoundsLoseAndDoubleNothingAndAGoneHubFloodsNoLog) {
    EXPECT_EQ(Tell("attach 1 3 0781 5581 DRIVE1 Cruzer"), "ok");
    EXPECT_EQ(Tell("attach 2 3 0781 5581 DRIVE2 Cruzer"), "ok");
    const auto onceEach = [&] {
        return DriveRecords("DRIVE1").size() == 1 && DriveRecords("DRIVE2").size() == 1 &&
               StoredDeviceId("DRIVE1") != "<none>" && StoredDeviceId("DRIVE2") != "<none>";
    };
    ASSERT_TRUE(WithinReconciles(onceEach, 10)) << m_cloud.State();
    const std::string drive1 = StoredDeviceId("DRIVE1");
    const std::string drive2 = StoredDeviceId("DRIVE2");

    // A stray 404 on the device list.
    m_cloud.Clear();
    m_cloud.Rules(R"([{"method": "GET", "path": "/api/hardware/v1/devices", "status": 404, "times": 1,
                       "body": {"error": {"code": 404, "message": "Resource Not Found"}}}])");
    ASSERT_TRUE(WithinReconciles([&] { return Answered("GET /api/hardware/v1/devices?limit=50", 404) == 1; }, 3));
    ASSERT_TRUE(ReconcilesPass(2));
    EXPECT_EQ(DriveRecords("DRIVE1"), std::multiset<std::string>{"connected"}) << m_cloud.State();
    EXPECT_EQ(DriveRecords("DRIVE2"), std::multiset<std::string>{"connected"}) << m_cloud.State();
    EXPECT_EQ(StoredDeviceId("DRIVE1"), drive1);
    EXPECT_EQ(StoredDeviceId("DRIVE2"), drive2);
    for (const std::string& line : Lines()) EXPECT_FALSE(line.starts_with("POST /api/hardware/v1/hub")) << line;

    // Hub 1 leaves, the cloud loses its record, and the hub's update on its return meets
    // the cloud's 404, then its post a stray one.
    EXPECT_EQ(Tell("unplug 1").substr(0, 2), "ok");
    ASSERT_TRUE(WithinReconciles(
        [&] {
            return HubRecords("SIM00001") == std::map<std::string, std::string>{{"SIM00001", "disconnected"}};
        },
        3));
    m_cloud.Remove("org1", "hubs", "SIM00001");
    m_cloud.Clear();
    m_cloud.Rules(R"([{"method": "POST", "path": "/api/hardware/v1/hub", "bodyHas": "SIM00001", "status": 404, "times": 1,
                       "body": {"error": {"code": 404, "message": "Resource Not Found"}}}])");
    EXPECT_EQ(Tell("plug 1").substr(0, 2), "ok");
    // The hub is read again first, which a loaded machine may take several reconciles for;
    // from the stray answer on, the next post makes the record.
    ASSERT_TRUE(WithinReconciles([&] { return Answered("POST /api/hardware/v1/hub", 404) == 1; }, 20))
        << m_cloud.State();
    ASSERT_TRUE(WithinReconciles([&] { return Records("hubs", {"serialNumber"}, "SIM00001") == 1; }, 3))
        << m_cloud.State();
    ASSERT_TRUE(ReconcilesPass(1));
    EXPECT_EQ(Records("hubs", {"serialNumber"}, "SIM00001"), 1u);
    EXPECT_EQ(Answered("POST /api/hardware/v1/hub", 404), 1u);
    EXPECT_EQ(Answered("POST /api/hardware/v1/hub", 200), 1u);
    EXPECT_TRUE(WithinReconciles([&] { return DriveRecords("DRIVE1") == std::multiset<std::string>{"connected"}; }, 3))
        << m_cloud.State();

    // Hub 2 leaves with its drive.
    const std::size_t from = Log().size();
    EXPECT_EQ(Tell("unplug 2").substr(0, 2), "ok");
    EXPECT_TRUE(WithinReconciles([&] { return DriveRecords("DRIVE2") == std::multiset<std::string>{"disconnected"}; }, 3))
        << m_cloud.State();
    ASSERT_TRUE(ReconcilesPass(4));
    EXPECT_LE(Count(Log().substr(from), "Hub not yet posted"), 2u) << Log().substr(from);
    EXPECT_EQ(DriveRecords("DRIVE2"), std::multiset<std::string>{"disconnected"}) << m_cloud.State();
    EXPECT_EQ(StoredDeviceId("DRIVE2"), drive2);
}

// The start-up check removes an organisation only on the cloud's explicit answer that it
// does not exist: one behind a proxy that answers its own 404 page stays, and is synced.
TEST_F(CloudProgram, TheStartUpCheckRemovesOnlyAnOrganisationTheCloudSaysItDoesNotKnow) {
    Stop();
    m_folder.Write(Bin() / "organisation.json",
                   "{" + m_cloud.Entry("org1") + ", " + m_cloud.Entry("proxied") + ", " + m_cloud.Entry("gone") + "}");
    m_cloud.Config(R"({"unknownOrgs": ["gone"]})");
    m_cloud.Rules(R"([{"method": "GET", "path": "/api/v1/organizations/proxied", "status": 404, "contentType": "text/html",
                       "body": "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>"}])");
    Start();
    const auto ids = [&] {
        rapidjson::Document file;
        std::set<std::string> members;
        if (qdrm::json::ParseJSONText(file, TempFolder::Read(Bin() / "organisation.json")) && file.IsObject())
            for (const auto& member : file.GetObject()) members.insert(member.name.GetString());
        return members;
    };
    ASSERT_TRUE(LogShows("Removing organisation gone from the organisation file"));
    EXPECT_TRUE(LogShows("Could not check organisation proxied with the cloud, keeping it : 404"));
    EXPECT_TRUE(Eventually([&] { return !ids().count("gone"); }));
    EXPECT_EQ(ids(), (std::set<std::string>{"org1", "proxied"}));
    // The organisation kept is synced: the cloud has its hubs.
    EXPECT_TRUE(Eventually([&] {
        rapidjson::Document state;
        return qdrm::json::ParseJSONText(state, m_cloud.State()) && state.IsObject() && state.HasMember("proxied") &&
               state["proxied"]["hubs"].MemberCount() == m_hubs;
    }, 60s)) << m_cloud.State();
}

// The value's compact text with the time of a connection object as 0.
std::string Untimed(const rapidjson::Value& value) { return qdrm::test::Untimed(qdrm::json::ToString(value, false)); }

// A cloud that defines one of the rack's two models, with an id that is no text.
class CloudProgramRest : public CloudProgram {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output();
        m_cloud.Config(R"({"products": [{"name": "Velquor8S", "id": {"guid": "7d1c", "revision": 2}}]})");
        m_models = "Velquor8S,Brisolt3-C10";
        m_portsPerHub = 0;
        CloudProgram::SetUp();
    }
    // The hub entries of GET api/v1/hubs by serial number; the reply in `text`.
    std::map<std::string, std::string> HubEntries(rapidjson::Document& reply, std::string& text) {
        const qdrm::test::CurlReply answer = qdrm::test::CurlRequest(m_port, "GET", "/api/v1/hubs");
        text = answer.body;
        std::map<std::string, std::string> entries;
        if (answer.status != 200 || !qdrm::json::ParseJSONText(reply, answer.body) || !reply.IsObject() ||
            !reply.HasMember("result") || !reply["result"].IsArray())
            return entries;
        for (const auto& hub : reply["result"].GetArray())
            if (hub.IsObject() && hub.HasMember("serialNumber") && hub["serialNumber"].IsString())
                entries[hub["serialNumber"].GetString()] = Untimed(hub);
        return entries;
    }
    // The "host" of the hub's record as the cloud received it in the hub's POST.
    std::string PostedHost(const std::string& serial) const {
        for (const TestCloud::Request& request : m_cloud.ApiRequests()) {
            rapidjson::Document body;
            if (request.method + " " + request.path != "POST /api/hardware/v1/hub" ||
                !qdrm::json::ParseJSONText(body, request.body) || !body.IsObject() || !body.HasMember("serialNumber") ||
                body["serialNumber"] != serial.c_str() || !body.HasMember("host"))
                continue;
            return Untimed(body["host"]);
        }
        return "<none>";
    }
};

TEST_F(CloudProgramRest, HubEntriesCarryTheCloudsProductIdAndTheHubsUSBLink) {
    // The definitions are read before the first hub is posted.
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub", m_hubs));
    rapidjson::Document reply;
    std::string text;
    const auto entries = HubEntries(reply, text);
    ASSERT_EQ(entries.size(), 2u) << text;
    const std::string velquor = entries.at("SIM00001");
    const std::string brisolt = entries.at("SIM00002");

    // The model the cloud defines has its id, copied as it is; the other has none.
    EXPECT_NE(velquor.find(R"({"serialNumber":"SIM00001","product":{"id":{"guid":"7d1c","revision":2},)"
                           R"("name":"Velquor8S","description":"Velquor8S"},"host":{"connection":{"status":"connected",)"
                           R"("updated":0,"speed":{"current":{"value":"480Mbps","description":"High"}},"type":"usb",)"),
              std::string::npos)
        << velquor;
    EXPECT_NE(brisolt.find(R"({"serialNumber":"SIM00002","product":{"name":"Brisolt3-C10","description":"Brisolt3-C10"},)"
                           R"("host":{"connection":{"status":"connected","updated":0,)"),
              std::string::npos)
        << brisolt;
    // The link is the one the cloud's record of the hub holds, ahead of the location.
    for (const std::string serial : {"SIM00001", "SIM00002"}) {
        const std::string host = PostedHost(serial);
        ASSERT_NE(host, "<none>") << serial;
        ASSERT_EQ(host.back(), '}');
        EXPECT_NE(entries.at(serial).find(R"("host":)" + host.substr(0, host.size() - 1) + R"(,"location":{"computerId":)"),
                  std::string::npos)
            << entries.at(serial) << "\n" << host;
    }
    // The single hub's route answers the same entry.
    const qdrm::test::CurlReply one = qdrm::test::CurlRequest(m_port, "GET", "/api/v1/hubs/SIM00001");
    rapidjson::Document single;
    ASSERT_TRUE(qdrm::json::ParseJSONText(single, one.body) && single.IsObject() && single.HasMember("result")) << one.body;
    EXPECT_EQ(Untimed(single["result"]), velquor);
}

}  // namespace
