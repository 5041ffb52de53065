// The cloud service's life cycle, organisations and blacklist, computer record and ping,
// against the test cloud, with fake hubs found by hub discovery.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "CloudBed.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmlib/MachineGUID.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::CloudBed;
using qdrm::test::Eventually;
using qdrm::test::Hubs;
using qdrm::test::TestCloud;

class CloudService : public CloudBed {};

TEST_F(CloudService, InitialDiscoveryPostsTheComputerThePingAndTheHubs) {
    Organisations(m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(2));
    const std::string computer = "PATCH /api/v1/organizations/org1/computers/" + qdrm::lib::GetMachineGUID();
    ASSERT_TRUE(Saw(computer));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/service"));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub", 2));
    EXPECT_EQ(Bodies("POST /api/hardware/v1/service"), std::vector<std::string>{"{\"id\":\"" + Guid() + "\"}"});
    const std::string record = Bodies(computer).at(0);
    EXPECT_NE(record.find("{\"detail\":{\"cpu\":{\"name\":"), std::string::npos) << record;
    EXPECT_NE(record.find("\"cores\":"), std::string::npos) << record;
    EXPECT_NE(record.find("\"os\":"), std::string::npos) << record;

    // Each request has its audience and scope, and the installation as client.
    for (const TestCloud::Request& request : m_cloud.ApiRequests()) {
        EXPECT_EQ(request.client, Guid()) << request.path;
        EXPECT_EQ(request.org, "org1") << request.path;
        if (request.path == "/api/hardware/v1/service") {
            EXPECT_EQ(request.scope, "Organization.Hardware.Service.Write");
            EXPECT_EQ(request.audience, "febdefec-15cc-4302-b136-a1600003bdc7");
        }
        if (request.method == "PATCH" && request.path.starts_with("/api/v1/")) {
            EXPECT_EQ(request.scope, "Organization.Computer.Write");
            EXPECT_EQ(request.audience, "3b3b9bc4-42be-46b3-9cdf-4fde385ae72a");
        }
        if (request.path == "/api/hardware/v1/hub") {
            EXPECT_EQ(request.scope, "Organization.Hub.Write");
        }
    }
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "hubs", "SIM00002") == "SIM00002"; }));
    EXPECT_EQ(StoredId("org1", "hubs", "SIM00001"), "SIM00001");
    EXPECT_TRUE(Eventually([&] { return service.GetOrganizationDataSent()["org1"].hubsPosted == 2; }));
    EXPECT_TRUE(service.GetOrganizationErrors().empty());
}

// Hub discovery announces no end to a first round that found no hub.
TEST_F(CloudService, AComputerWithoutHubsIsReportedToo) {
    Organisations(m_cloud.Entry("org1"));
    StartService({});
    ASSERT_TRUE(Saw("POST /api/hardware/v1/service"));
    EXPECT_EQ(CountOf("PATCH /api/v1/organizations/org1/computers/" + qdrm::lib::GetMachineGUID()), 1u);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/hub"), 0u);
}

TEST_F(CloudService, AnEntryWithoutSecretIsBlacklistedUntilAPingSucceeds) {
    m_timing.m_checkStatePeriod = 300ms;
    Organisations(m_cloud.Entry("org1", "null"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Eventually([&] { return service.GetOrganizationErrors()["org1"] == "No secret"; }));
    EXPECT_TRUE(service.IsOrganizationBlackListed("org1"));

    // The next reconcile's ping lifts the blacklist and the hubs and devices go out again.
    m_cloud.Clear();
    Organisations(m_cloud.Entry("org1"));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub", 1, 10s));
    EXPECT_FALSE(service.IsOrganizationBlackListed("org1"));
    EXPECT_TRUE(service.GetOrganizationErrors().empty());
    const auto lines = Lines();
    const auto ping = std::find(lines.begin(), lines.end(), "POST /api/hardware/v1/service");
    ASSERT_NE(ping, lines.end());
    EXPECT_NE(std::find(ping, lines.end(), "POST /api/hardware/v1/hub"), lines.end());
    // The devices are queued right after the hubs were posted: the line may come a moment later.
    EXPECT_TRUE(Eventually([&] { return !m_log.Matching("[org1] PostAllDevicesToOrganization").empty(); }));
}

// An entry may be only the address of its identity provider: it serves sign-in, holds no
// secret for the cloud, and is passed over while the other organisations are served; an
// entry of no known form is left out with a warning.
TEST_F(CloudService, EntriesThatAreNoObjectAreSkippedAndTheOthersServed) {
    Organisations(R"("sign-in": ")" + m_cloud.OpenIdUrl("sign-in") + R"(", "broken": [7],)" + m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub"));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/service"));
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(service.GetOrganizationErrors()["sign-in"], "No secret");
    EXPECT_EQ(service.GetOrganizationErrors().count("broken"), 0u);
    EXPECT_FALSE(m_log.Matching("[broken] Organisation entry is neither an object nor an address").empty());
    EXPECT_TRUE(m_log.Matching("IsObject").empty());
    for (const TestCloud::Request& request : m_cloud.Requests()) EXPECT_NE(request.org, "sign-in") << request.path;
}

// An organisation's name is outside text (a local client adds one by any name it likes):
// the lines that name it in the log show its control bytes escaped.
TEST_F(CloudService, OrganisationNamesReachTheLogEscaped) {
    Organisations(R"("\u001b]0;PWNED\u0007sign-in": ")" + m_cloud.OpenIdUrl("sign-in") +
                  R"(", "\u001b[2Jbroken": [7],)" + m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub"));
    ASSERT_TRUE(Idle(service));
    ASSERT_FALSE(m_log.Matching("Organisation entry is neither an object nor an address").empty());
    // A local client asks to remove an organisation by a name that is not there.
    {
        const qdrm::test::ScopedLogSection section("lib.jwt");
        EXPECT_ANY_THROW(qdrm::http::JsonConnectionCertificate::RemoveJWKOrganisation("\x1b[2Jmissing"));
    }
    ASSERT_FALSE(m_log.Matching("JWKS does not exist for ").empty());
    for (const char* raw : {"\x1b", "\x07"}) {
        const auto found = m_log.Matching(raw);
        EXPECT_TRUE(found.empty()) << found.size() << " lines, the first "
                                   << ::testing::PrintToString(found.empty() ? "" : found.front().message);
    }
}

// An entry of no known form stays so until its administrator mends the file: it is a
// fault that repeats, told once when it starts, not at every pass over the organisations.
TEST_F(CloudService, AnEntryOfNoKnownFormIsToldOnceNotAtEveryPass) {
    Organisations(R"("broken": [7],)" + m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub"));
    ASSERT_TRUE(Idle(service));
    for (int pass = 0; pass < 5; ++pass) {
        service.CheckServiceCloudState("org1", false);
        ASSERT_TRUE(Idle(service));
    }
    EXPECT_EQ(m_log.Matching("[broken] Organisation entry is neither an object nor an address").size(), 1u);

    // Mended, the next pass tells its end; broken again, it is told again.
    Organisations(m_cloud.Entry("org1"));
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(m_log.Matching("[broken] Organisation entry is neither an object nor an address: over").size(), 1u);
    Organisations(R"("broken": [7],)" + m_cloud.Entry("org1"));
    service.CheckServiceCloudState("org1", false);
    ASSERT_TRUE(Idle(service));
    EXPECT_EQ(m_log.Matching("[broken] Organisation entry is neither an object nor an address: skipping").size(), 2u);
}

TEST_F(CloudService, OrganisationIdsThatCouldNameOtherFilesAreRefused) {
    Organisations(R"("../x": {"id": "../x", "secret": "good", "jwks_uri": ")" + m_cloud.OpenIdUrl("x") + R"("},)" +
                  m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Eventually([&] { return service.GetOrganizationErrors()["../x"] == "Invalid organization id"; }));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub"));
    for (const TestCloud::Request& request : m_cloud.Requests()) EXPECT_NE(request.org, "../x") << request.path;
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "x-hubs.json"));
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "cloud" / "..x-hubs.json"));
}

TEST_F(CloudService, ARemovedAuthorisationBlacklistsAndAnAddedOnePostsAgain) {
    Organisations(m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Saw("POST /api/hardware/v1/hub"));
    ASSERT_TRUE(Eventually([&] { return StoredId("org1", "hubs", "SIM00001") == "SIM00001"; }));
    // The start's own ping may follow its hub posts: it is out of the way first.
    ASSERT_TRUE(Saw("POST /api/hardware/v1/service"));
    ASSERT_TRUE(Idle(service));
    qdrm::http::JsonConnectionCertificate::m_onAuthorizationChanged.Notify("org1", false);
    EXPECT_EQ(service.GetOrganizationErrors()["org1"], "Organization removed");

    // Added again: un-blacklisted, then the computer, the hubs, the devices and a ping.
    m_cloud.Clear();
    std::filesystem::remove(m_folder.Path() / "cloud" / "org1-hubs.json");
    qdrm::http::JsonConnectionCertificate::m_onAuthorizationChanged.Notify("org1", true);
    ASSERT_TRUE(Saw("POST /api/hardware/v1/service"));
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front().substr(0, 25), "PATCH /api/v1/organizatio");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "POST /api/hardware/v1/hub"), lines.end());
    EXPECT_EQ(lines.back(), "POST /api/hardware/v1/service");
    EXPECT_FALSE(service.IsOrganizationBlackListed("org1"));
}

// The identity provider refuses one scope and gives no answer for another, while it grants
// the rest. The refusal ends nothing, since tokens are per audience and scope; the first
// token request without an answer ends the organisation's pass, the ping and the hub pass
// included, and sets the organisation aside until the next pass gets through.
TEST_F(CloudService, APassEndsAtItsFirstTokenRequestWithoutAnswerAndTheNextAsksAgain) {
    // Only the request that hangs waits its deadline out; the test cloud's other answers
    // must come within it, which took a loaded machine more than half a second.
    m_timing.m_requestDeadline = 5s;
    m_cloud.Rules(R"([
        {"path": "/organizations/org1/oauth2/token", "bodyHas": "Organization.Hub.Read", "status": 400,
         "body": {"error": "invalid_scope"}},
        {"path": "/organizations/org1/oauth2/token", "bodyHas": "Organization.Device.Read", "hang": true}])");
    Organisations(m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Eventually([&] { return service.IsOrganizationBlackListed("org1"); }, 30s));
    ASSERT_TRUE(Idle(service));
    // The hub passes that discovery's news bring ask for their own tokens meanwhile.
    std::set<std::string> scopes;
    for (const TestCloud::Request& request : m_cloud.Requests())
        if (request.kind == "token") scopes.insert(request.scope);
    EXPECT_TRUE(scopes.count("Organization.Device.Read")) << ::testing::PrintToString(scopes);
    EXPECT_FALSE(scopes.count("Organization.Hardware.Service.Write")) << ::testing::PrintToString(scopes);
    EXPECT_EQ(CountOf("POST /api/hardware/v1/service"), 0u);
    EXPECT_EQ(service.GetOrganizationErrors()["org1"].find("Could not read token"), 0u)
        << service.GetOrganizationErrors()["org1"];

    // The provider answers again: the next reconcile's ping lifts the blacklist and the hub goes out.
    m_cloud.Rules("[]");
    m_cloud.Release();
    m_cloud.Clear();
    service.CheckServiceCloudState({}, false);
    EXPECT_TRUE(Saw("POST /api/hardware/v1/service"));
    EXPECT_TRUE(Saw("POST /api/hardware/v1/hub"));
    EXPECT_FALSE(service.IsOrganizationBlackListed("org1"));
}

// The first token request of the start, the computer record's, gets no answer: the pass
// ends there, and the ping that gets through later sends the record with the rest.
TEST_F(CloudService, AComputerRecordWhoseTokenGotNoAnswerGoesWithThePingThatGetsThrough) {
    // Only the request that hangs waits its deadline out; the test cloud's other answers
    // must come within it, which took a loaded machine more than half a second.
    m_timing.m_requestDeadline = 5s;
    m_cloud.Rules(R"([{"path": "/organizations/org1/oauth2/token", "bodyHas": "Organization.Computer.Write",
                       "hang": true}])");
    Organisations(m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    ASSERT_TRUE(Eventually([&] { return service.IsOrganizationBlackListed("org1"); }, 30s));
    ASSERT_TRUE(Idle(service));
    const std::string computer = "PATCH /api/v1/organizations/org1/computers/" + qdrm::lib::GetMachineGUID();
    EXPECT_EQ(CountOf(computer), 0u);

    m_cloud.Rules("[]");
    m_cloud.Release();
    m_cloud.Clear();
    service.CheckServiceCloudState({}, false);
    EXPECT_TRUE(Saw("POST /api/hardware/v1/service"));
    EXPECT_TRUE(Saw(computer));
    EXPECT_FALSE(service.IsOrganizationBlackListed("org1"));
}

TEST_F(CloudService, ShutdownReturnsWithinItsWaitFromACloudThatNeverAnswers) {
    m_cloud.Rules(R"([{"path": "/api/", "hang": true}])");
    Organisations(m_cloud.Entry("org1"));
    auto& service = StartService(Hubs(1));
    // A handler now waits for an answer that never comes.
    ASSERT_TRUE(Eventually([&] { return !m_cloud.ApiRequests().empty(); }, 20s));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(service.Shutdown());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 8s);
    EXPECT_GE(took, 4s);
    EXPECT_FALSE(m_log.Matching("Failed to shutdown Cloud service in good time").empty());
    // Nothing new starts.
    m_log.Clear();
    service.CheckServiceCloudState({}, false);
    service.HandleDiscoverChangedNotification();
    service.CheckHubsForUpdateAfterActivation();
    EXPECT_TRUE(m_log.Matching("CheckServiceCloudState - START").empty());
    EXPECT_TRUE(m_log.Matching("HandleDiscoverChangedNotification").empty());
}

}  // namespace
