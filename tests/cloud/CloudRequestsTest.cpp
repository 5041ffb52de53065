// Single cloud requests against the test cloud: what a late or cut-off answer does to a
// request that changes something and to one that only asks, and the start-up check of
// the organisation file.
#include <gtest/gtest.h>

#include <set>

#include "CapturingAppender.h"
#include "CloudBed.h"
#include "HeldPort.h"
#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/cloud/TokenExchange.h"
#include "qdrmlib/Settings.h"

namespace {

using namespace std::chrono_literals;
using qdrm::http::cloud::AccessToken;
using qdrm::http::cloud::CloudConfiguration;
using qdrm::http::cloud::TokenExchange;
using qdrm::test::TempFolder;
using qdrm::test::TestCloud;
namespace bhttp = boost::beast::http;

class CloudRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output();
        m_cloud.Reset();
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        if (!qdrm::lib::GUIDManager::Instance()) qdrm::lib::GUIDManager::CreateOnce("cloud-test");
        m_log.Clear();
    }
    void TearDown() override {
        AccessToken::SetRequestDeadline(10s);
        qdrm::lib::Settings::m_settingsPath.clear();
    }
    void Organisations(const std::string& members) const { m_folder.Write("organisation.json", "{" + members + "}"); }
    std::size_t CountOf(const std::string& method, const std::string& path) const {
        std::size_t count = 0;
        for (const TestCloud::Request& request : m_cloud.ApiRequests())
            count += request.method == method && request.path == path;
        return count;
    }

    TestCloud& m_cloud = qdrm::test::SharedCloud();
    TempFolder m_folder;
    qdrm::test::CapturingAppender& m_log = qdrm::test::CapturingAppender::Instance();
};

// A request that may have reached the cloud is sent once: its answer came too late, or
// was cut off half-way. One that only asks is sent again.
TEST_F(CloudRequests, OnlyARequestThatAsksIsSentAgainAfterItsAnswerWentAstray) {
    Organisations(m_cloud.Entry("org1"));
    const AccessToken token =
        TokenExchange("org1", CloudConfiguration::AUDIENCE_HARDWARE).GetAccessToken("Organization.Hub.Write");
    ASSERT_TRUE(token.IsValid()) << token.m_error;
    // Long enough for an answer in time on a busy machine; the late ones come well after.
    AccessToken::SetRequestDeadline(1500ms);
    struct Case {
        bhttp::verb verb;
        const char* rule;  // what befalls the first answer
        std::size_t sent;
        bool succeeded;
    };
    const Case cases[] = {
        {bhttp::verb::post, R"("delayAfter": 3.5)", 1, false},
        {bhttp::verb::post, R"("cut": true)", 1, false},
        {bhttp::verb::patch, R"("delayAfter": 3.5)", 1, false},
        {bhttp::verb::patch, R"("cut": true)", 1, false},
        {bhttp::verb::get, R"("delayAfter": 3.5)", 2, true},
        {bhttp::verb::get, R"("cut": true)", 2, true},
    };
    m_cloud.Seed(R"({"org1": {"hubs": [{"id": "H1", "serialNumber": "H1"}]}})");
    for (const Case& c : cases) {
        const std::string method(bhttp::to_string(c.verb));
        SCOPED_TRACE(method + " " + c.rule);
        m_cloud.Clear();
        m_cloud.Rules(R"([{"method": ")" + method + R"(", "path": "/api/hardware/v1/hubs/H1", "times": 1, )" + c.rule +
                      "}]");
        const std::string body = c.verb == bhttp::verb::get ? std::string() : R"({"serialNumber": "H1"})";
        const qdrm::http::HttpResult result = token.SendRequest(c.verb, "/api/hardware/v1/hubs/H1", body);
        EXPECT_EQ(CountOf(method, "/api/hardware/v1/hubs/H1"), c.sent);
        EXPECT_EQ(result.Succeeded(), c.succeeded) << result.status << " " << result.body;
        if (!c.succeeded) {
            EXPECT_TRUE(result.failed);
            EXPECT_TRUE(result.mayHaveArrived);
            EXPECT_EQ(result.body.rfind("reading (", 0), 0u) << result.body;
        }
    }
}

// A request that failed before it went out is not taken for one that may have arrived.
TEST_F(CloudRequests, ARequestThatNeverWentOutIsNotTakenForArrived) {
    Organisations(m_cloud.Entry("org1"));
    AccessToken token =
        TokenExchange("org1", CloudConfiguration::AUDIENCE_HARDWARE).GetAccessToken("Organization.Hub.Write");
    ASSERT_TRUE(token.IsValid()) << token.m_error;
    // An address nothing listens on: refused at once, and not taken for arrived.
    const qdrm::test::HeldPort closed;
    token.m_baseAddress = "https://127.0.0.1:" + std::to_string(closed.Port());
    const qdrm::http::HttpResult result = token.SendRequest(bhttp::verb::post, "/api/hardware/v1/hub", "{}");
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(result.mayHaveArrived);
    EXPECT_EQ(result.body.rfind("connecting (", 0), 0u) << result.body;
}

// The start-up check asks for each organisation under its id as one path segment, and
// says aloud, as an error, which organisations it removes from the file, and why.
TEST_F(CloudRequests, TheStartUpCheckEncodesTheIdAndSaysEachRemovalAsAnError) {
    const std::string evil = R"("../evil": {"id": "../evil", "secret": "good", "jwks_uri": ")" + m_cloud.OpenIdUrl("evil") +
                             R"("})";
    Organisations(evil + "," + m_cloud.Entry("refused", "\"bad\"") + "," + m_cloud.Entry("nosecret", "null") + "," +
                  m_cloud.Entry("org1"));
    qdrm::http::cloud::ValidateCloudConfiguration();
    std::set<std::string> paths;
    for (const TestCloud::Request& request : m_cloud.ApiRequests()) paths.insert(request.method + " " + request.path);
    EXPECT_EQ(paths, (std::set<std::string>{"GET /api/v1/organizations/..%2Fevil", "GET /api/v1/organizations/org1"}));

    std::map<std::string, std::string> errors;
    for (const auto& entry : m_log.Matching("from the organisation file"))
        if (entry.type == qdrm::lib::logger::level::Error) errors[entry.message] = entry.message;
    EXPECT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    EXPECT_EQ(
        m_log
            .Matching("Removing organisation refused from the organisation file: the identity provider refused its "
                      "secret : 401 : {\"error\": \"invalid_client\"}")
            .size(),
        1u);
    EXPECT_EQ(m_log.Matching("Removing organisation nosecret from the organisation file: it has no secret").size(), 1u);
    const std::string file = TempFolder::Read(m_folder / "organisation.json");
    EXPECT_EQ(file.find("refused"), std::string::npos) << file;
    EXPECT_NE(file.find("../evil"), std::string::npos) << file;
}

}  // namespace
