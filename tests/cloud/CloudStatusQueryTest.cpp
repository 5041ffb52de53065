// The cloud's own lists, read page by page from the test cloud, and the page reader.
#include <gtest/gtest.h>

#include "CloudBed.h"
#include "qdrmapi/cloud/CloudStatusQuery.h"
#include "qdrmapi/cloud/OrganisationPass.h"

namespace {

using qdrm::api::CloudStatusQuery;
using qdrm::api::OrganisationPass;
// The reading of a reconcile that has entries stored.
constexpr auto kStored = CloudStatusQuery::NotFoundList::Failure;
using qdrm::test::TempFolder;
using qdrm::test::TestCloud;

// Reads the hub and device lists through CloudStatusQuery from a test cloud that all the tests
// here share, and checks the result, the error text and the exact requests sent. The fixture
// points the settings at a temporary folder whose organisation.json names org1, which the query
// needs to get its token. A test then seeds hubs, shapes the cloud's answers with Config or Rules,
// runs the query and compares the recorded targets. The last test needs no cloud: it gives a
// page's text straight to the page reader.
class CloudList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output();
        // The cloud outlives a single test, so the hubs, settings, rules and recorded requests of
        // the previous one must go first.
        m_cloud.Reset();
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        m_folder.Write("organisation.json", "{" + m_cloud.Entry("org1") + "}");
    }
    // Hubs "H1".."Hn" of org1, ours.
    void Seed(int count) const {
        // The objects are joined by commas with none before the first, so a count of 2 gives H1,H2
        // and a count of 0 an empty list.
        std::string hubs;
        for (int i = 1; i <= count; ++i)
            hubs += std::string(i > 1 ? "," : "") + R"({"id": "H)" + std::to_string(i) +
                    R"(", "service": {"id": "me"}, "serialPort": {"status": "connected", "connection": "/dev/p"},
                        "host": {"connection": {"status": "connected"}}})";
        m_cloud.Seed(R"({"org1": {"hubs": [)" + hubs + "]}}");
    }
    // The path of each recorded request with its query, in the order received, so that a
    // comparison also proves the order of the pages.
    std::vector<std::string> Targets() const {
        std::vector<std::string> targets;
        for (const auto& request : m_cloud.ApiRequests()) targets.push_back(request.path);
        return targets;
    }

    TestCloud& m_cloud = qdrm::test::SharedCloud();
    TempFolder m_folder;
    // Both are handed to the query by reference, so a second query in the same test starts with
    // what the first one left in them.
    CloudStatusQuery::Result m_result;
    std::string m_error;
};

TEST_F(CloudList, ReadsEveryPageByItsContinuationToken) {
    Seed(5);
    // The cloud hands out two hubs at a time although the query asks for 50. Five hubs therefore
    // take three requests: H1 and H2, H3 and H4, then H5 with no further token.
    m_cloud.Config(R"({"pageSize": 2})");
    ASSERT_TRUE(CloudStatusQuery::GetCloudHubDefinitions(m_result, m_error, OrganisationPass("org1"), kStored)) << m_error;
    EXPECT_EQ(m_result.size(), 5u);
    // The token goes out percent-encoded: "next/page & 2".
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/hardware/v1/hubs?limit=50",
                                                   "/api/hardware/v1/hubs?limit=50&token=next%2Fpage%20%26%202",
                                                   "/api/hardware/v1/hubs?limit=50&token=next%2Fpage%20%26%204"}));
    // H3 comes from the second page, so its fields show that later pages are filled in like the
    // first.
    const CloudStatusQuery::Data& hub = m_result["H3"];
    EXPECT_EQ(hub.serviceId, "me");
    EXPECT_EQ(hub.connectionStatus, "connected");
    EXPECT_EQ(hub.serialPortStatus, "connected");
    EXPECT_EQ(hub.serialPortConnection, "/dev/p");
    for (const auto& request : m_cloud.ApiRequests()) EXPECT_EQ(request.scope, "Organization.Hub.Read");
}

TEST_F(CloudList, ARepeatedTokenStopsTheQuery) {
    Seed(5);
    m_cloud.Config(R"({"pageSize": 2, "repeatToken": true})");
    // The list was not read whole: the reconciles must not take the rest for gone.
    EXPECT_FALSE(CloudStatusQuery::GetCloudHubDefinitions(m_result, m_error, OrganisationPass("org1"), kStored));
    // The first answer names a token and the second, asked with it, names the same one again. The
    // query stops there instead of asking for that page for ever.
    EXPECT_EQ(Targets().size(), 2u);
    EXPECT_EQ(m_error, "Repeated continuation token in the list of hubs");

    // The page size of 2 set above still holds, so the one page read has two of the five hubs.
    m_cloud.Config(R"({"repeatToken": false, "metadata": false})");
    // Forgets the two requests of the failed query, which would otherwise be counted below.
    m_cloud.Clear();
    EXPECT_TRUE(CloudStatusQuery::GetCloudHubDefinitions(m_result, m_error, OrganisationPass("org1"), kStored)) << m_error;
    EXPECT_EQ(Targets().size(), 1u);  // no "_metadata": one page
    EXPECT_EQ(m_result.size(), 2u);
}

TEST_F(CloudList, AListThatCannotBeReadWholeIsAFailure) {
    Seed(5);
    m_cloud.Config(R"({"pageSize": 2})");
    struct Case {
        const char* rule;
        const char* error;
    };
    // The error is the answer's own body where it has one, and the target with the status where
    // the body is empty. A status of 200 is not enough: an "error" member, a missing "result" or
    // text that is not JSON fails the query too.
    const Case cases[] = {
        {R"({"status": 500, "body": "busy"})", "busy"},
        {R"({"status": 503, "body": ""})", "Failed to get '/api/hardware/v1/hubs?limit=50&token=next%2Fpage%20%26%202' : 503"},
        {R"({"status": 404, "body": {}})", ""},
        {R"({"status": 200, "body": {"error": "oops"}})", R"({"error": "oops"})"},
        {R"({"status": 200, "body": {"_metadata": {}}})", R"(Missing result in {"_metadata": {}})"},
        {R"({"status": 200, "body": "{nope"})", "Failed to parse JSON in {nope"},
    };
    for (const Case& c : cases) {
        // The second page fails.
        m_cloud.Rules(std::string(R"([{"method": "GET", "path": "/api/hardware/v1/hubs", "status": 200, "times": 1,
                                       "body": {"result": [{"id": "H1"}], "_metadata": {"continuationToken": "next/page & 2"}}},
                                      )") + c.rule + "]");
        EXPECT_FALSE(CloudStatusQuery::GetCloudHubDefinitions(m_result, m_error, OrganisationPass("org1"), kStored)) << c.rule;
        // An empty expected text means that only the failure itself is checked, as for the 404
        // with an empty object.
        if (*c.error) {
            EXPECT_EQ(m_error, c.error) << c.rule;
        }
    }
}

// The list moved: the redirect's address is asked with the query of the location, and
// a 404 there is a failure, never an empty list.
TEST_F(CloudList, AListReadThroughARedirectKeepsItsQuery) {
    Seed(5);
    m_cloud.Config(R"({"pageSize": 2})");
    // The rule serves once, so only the first page is redirected; the later pages are asked at the
    // usual address again.
    m_cloud.Rules(R"([{"method": "GET", "path": "/api/hardware/v1/hubs", "redirect": "/moved", "times": 1}])");
    ASSERT_TRUE(CloudStatusQuery::GetCloudHubDefinitions(m_result, m_error, OrganisationPass("org1"), kStored)) << m_error;
    EXPECT_EQ(m_result.size(), 5u);
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/hardware/v1/hubs?limit=50",
                                                   "/moved/api/hardware/v1/hubs?limit=50",
                                                   "/api/hardware/v1/hubs?limit=50&token=next%2Fpage%20%26%202",
                                                   "/api/hardware/v1/hubs?limit=50&token=next%2Fpage%20%26%204"}));

    m_cloud.Clear();
    m_result["stale"] = {};
    m_cloud.Rules(R"([{"method": "GET", "path": "/api/hardware/v1/hubs", "redirect": "/gone", "times": 1}])");
    EXPECT_FALSE(CloudStatusQuery::GetCloudHubDefinitions(m_result, m_error, OrganisationPass("org1"), kStored));
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/api/hardware/v1/hubs?limit=50", "/gone/api/hardware/v1/hubs?limit=50"}));
    EXPECT_NE(m_error.find("no route"), std::string::npos) << m_error;
}

// A bare 404 on the first page proves nothing: it is an empty list only where nothing is
// stored that it could drop.
TEST_F(CloudList, A404ListIsEmptyOnlyWhenNothingIsStored) {
    // Without "times" the rule goes on answering, so both queries below meet the same 404 and
    // differ only in their last argument.
    m_cloud.Rules(R"([{"path": "/api/hardware/v1/devices", "status": 404, "body": "<html>Not Found</html>"}])");
    m_result["stale"] = {};
    EXPECT_TRUE(CloudStatusQuery::GetCloudDeviceDefinitions(m_result, m_error, OrganisationPass("org1"), CloudStatusQuery::NotFoundList::Empty));
    EXPECT_TRUE(m_result.empty());
    EXPECT_TRUE(m_error.empty());

    // The successful query emptied the result, so it is filled again before the second one.
    m_result["stale"] = {};
    EXPECT_FALSE(CloudStatusQuery::GetCloudDeviceDefinitions(m_result, m_error, OrganisationPass("org1"), kStored));
    EXPECT_EQ(m_error, "<html>Not Found</html>");
}

TEST_F(CloudList, WithoutATokenTheResultIsLeftAlone) {
    // Replaces the entry written by SetUp with one for which the exchange gives no token.
    m_folder.Write("organisation.json", "{" + m_cloud.Entry("org1", "\"bad\"") + "}");
    m_result["kept"] = {};
    EXPECT_FALSE(CloudStatusQuery::GetCloudHubDefinitions(m_result, m_error, OrganisationPass("org1"), kStored));
    EXPECT_EQ(m_result.size(), 1u);
    EXPECT_NE(m_error.find("Could not read token"), std::string::npos) << m_error;
    // The query gives up before it asks for any page, which is why the entry already in the result
    // survives.
    EXPECT_TRUE(m_cloud.ApiRequests().empty());
}

TEST(CloudListPage, EntriesWithoutATextIdAreNeitherKeptNorCounted) {
    CloudStatusQuery::Result result;
    // Here "result" is an object rather than an array: its values are read, and its names "a" to
    // "c" play no part. The trailing comma and the comment must not stop the parser.
    const auto page = CloudStatusQuery::ReadPage(
        R"({"result": {"a": {"id": "D1", "connection": {"status": "disconnected"}, "service": {"id": 7}},
                       "b": {"id": 5}, "c": "text"},
            "_metadata": {"continuationToken": 3, "total": 9}, /* comments pass */})",
        &CloudStatusQuery::FillDevice, result);
    EXPECT_EQ(page.outcome, CloudStatusQuery::Page::Outcome::Read);
    // Only D1 counts, since the id of "b" is a number and "c" is no object. The total of 9 is the
    // cloud's own figure, taken as it stands.
    EXPECT_EQ(page.entries, 1);
    EXPECT_EQ(page.total, 9);
    // A token that is not text reads as none, as on a last page.
    EXPECT_EQ(page.continuationToken, "");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result["D1"].connectionStatus, "disconnected");
    // The numeric service id leaves the field empty but does not cost the device its place.
    EXPECT_EQ(result["D1"].serviceId, "");
    EXPECT_EQ(CloudStatusQuery::PageTarget("devices", "a b"), "/api/hardware/v1/devices?limit=50&token=a%20b");
}

}  // namespace
