// Who may act on the recorder from another machine: the requests that act need a token
// with the right scope, whatever else the request says. (Clients on this computer are
// tested through the real program.)
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "RecorderTestSupport.h"
#include "SeedHistory.h"
#include "qdrmhttp/server/Message.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/RecorderClientConnection.h"

namespace {

using qdrm::http::JWTScopeType;
namespace beast_http = boost::beast::http;

class RecorderAccess : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    RecorderAccess() {
        qdrm::test::SeedHistory(File());
        qdrm::Recorder::CreateOnce(File());
    }
    ~RecorderAccess() override { qdrm::Recorder::Destroy(); }

    // The answer to `target` from a client at 10.1.2.3 holding a token with `scopes`
    // (none: no token).
    qdrm::http::Response Ask(const std::string& target, const std::set<JWTScopeType>& scopes) {
        auto connection = std::make_shared<qdrm::RecorderClientConnection>(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 7000), true);
        if (!scopes.empty()) connection->SetAuthorisedConnection(scopes, true);
        auto request = std::make_shared<qdrm::http::Request>(beast_http::verb::get, target, 11);
        qdrm::http::Response response;
        EXPECT_TRUE(connection->OnHttpApiRequest(response, request)) << target;
        return response;
    }
};

TEST_F(RecorderAccess, AnotherMachineNeedsWriteToAcknowledgeAndAdminToEndTheRecorder) {
    const JWTScopeType read{"API.Read"}, write{"API.Write"};
    struct Case {
        const char* target;
        std::set<JWTScopeType> scopes;
        unsigned status;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"/exit", {}, 403, "Permission denied. Requires scope API.Admin"},
        {"/exit", {read, write}, 403, "Permission denied. Requires scope API.Admin"},
        {"/?hub=HUB1&type=events&acknowledge", {}, 403, "Permission denied. Requires scope API.Write"},
        {"/api/v1/hubs/HUB1/events/acknowledge", {read}, 403, "Permission denied. Requires scope API.Write"},
        // Reading needs nothing of this handler.
        {"/validate", {}, 200, "OK"},
    };
    const auto unacknowledged = [this] {
        return qdrm::test::Reader(File()).Number("select count(*) from hub_events where AcknowledgeTimeStamp = 0");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const qdrm::http::Response response = Ask(c.target, c.scopes);
        EXPECT_EQ(static_cast<unsigned>(response.result_int()), c.status);
        EXPECT_NE(response.body().find(c.body), std::string::npos) << response.body();
    }
    EXPECT_GT(unacknowledged(), 0);

    const qdrm::http::Response granted = Ask("/api/v1/hubs/HUB1/events/acknowledge", {write});
    EXPECT_EQ(granted.result_int(), 200u);
    EXPECT_EQ(granted.body(), "true");
    EXPECT_EQ(unacknowledged(), 0);
}

}  // namespace
