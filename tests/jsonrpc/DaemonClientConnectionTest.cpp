/*
 * Calls a DaemonClientConnection directly with ready-made HTTP requests and checks the responses
 * it fills in. The fixture creates the task and timer managers, which are shared by the whole
 * process, and takes them down again after the connection. Some tests let requests run to their
 * answer, others only ask where a request would be answered and whether it may give its turn. The
 * counters are static, so tests compare them with values read beforehand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "qdrmapi/jsonrpc/DaemonClientConnection.h"
#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;
using qdrm::api::DaemonClientConnection;
namespace http = boost::beast::http;

const boost::asio::ip::tcp::endpoint kPeer{boost::asio::ip::make_address("127.0.0.1"), 41000};

class ClientConnection : public ::testing::Test {
protected:
    void SetUp() override {
        qdrm::lib::TaskManager::CreateOnce(2);
        qdrm::lib::TimerManager::CreateOnce();
    }
    void TearDown() override {
        // The connection goes first, while the managers still exist. Then the timers go before the
        // pool, in the reverse of the order in SetUp.
        m_connection.reset();
        qdrm::lib::TimerManager::Instance()->Shutdown();
        qdrm::lib::TimerManager::Destroy();
        qdrm::lib::TaskManager::Instance()->Shutdown();
        qdrm::lib::TaskManager::Destroy();
        // The pool started it; its thread logs until it goes.
        qdrm::lib::Watchdog::Destroy();
    }
    qdrm::http::Response Answer(http::verb method, const std::string& target, const std::string& contentType = {},
                                const std::string& body = {}, const std::string& accept = {}) {
        // Beast writes the HTTP version as one number, so 11 is HTTP/1.1.
        auto request = std::make_shared<qdrm::http::Request>(method, target, 11);
        // An empty argument leaves the header out altogether, which is not the same as sending it
        // blank.
        if (!contentType.empty()) request->set(http::field::content_type, contentType);
        if (!accept.empty()) request->set(http::field::accept, accept);
        request->body() = body;
        qdrm::http::Response response{http::status::ok, 11};
        // An ASSERT could not stand here, because the function returns a value.
        EXPECT_TRUE(m_connection->OnHttpApiRequest(response, request));
        return response;
    }
    static std::string Compact(const std::string& body) {
        rapidjson::Document document;
        // The body goes into the result, so a failed comparison shows what was answered instead of
        // JSON.
        if (!qdrm::json::ParseJSONFileText(document, body)) return "<not JSON: " + body + ">";
        return qdrm::json::ToString(document, false);
    }

    // This member is made with the fixture object, before SetUp runs, so constructing a connection
    // must not need the managers.
    std::shared_ptr<DaemonClientConnection> m_connection = std::make_shared<DaemonClientConnection>(kPeer, false);
};

TEST_F(ClientConnection, RunsJsonRpcFromAGetBodyAndOffersItsPageOtherwise) {
    // The body starts with a UTF-8 byte order mark and has a comma after its last member; the call
    // runs in spite of both.
    auto response = Answer(http::verb::get, "/", "application/json",
                           "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"method\":\"qdrm_apiversion\",\"id\":4,}");
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(Compact(response.body()), R"({"jsonrpc":"2.0","id":4,"result":[3,24]})");
    // Compact removes the layout, so the indentation of the answer has to be checked on the raw
    // body.
    EXPECT_NE(response.body().find("\n  \"id\": 4"), std::string::npos) << response.body();

    response = Answer(http::verb::get, "/", "application/json", "{not json");
    EXPECT_EQ(response.result(), http::status::bad_request);
    EXPECT_EQ(Compact(response.body()), R"({"error":{"code":-1,"message":"Invalid JSON received"}})");

    // A JSON body of any other verb is no JSON-RPC: the client is told to send it with GET rather than
    // being handed the page with 200 as though the call had run.
    response = Answer(http::verb::post, "/", "application/json", R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":4})");
    EXPECT_EQ(response.result(), http::status::bad_request);
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_NE(response.body().find("sent with GET"), std::string::npos) << response.body();
    EXPECT_EQ(response.body().find("\"result\""), std::string::npos) << response.body();

    response = Answer(http::verb::get, "/");
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response.body().find("404"), std::string::npos);
    response = Answer(http::verb::get, "/missing");
    EXPECT_EQ(response.result(), http::status::not_found);
    EXPECT_NE(response.body().find("404</span> Resource not found"), std::string::npos);
    // The path is the same, but the accept header asks for JSON, so the 404 comes as an error
    // object and not as a page.
    response = Answer(http::verb::get, "/missing", {}, {}, "application/json");
    EXPECT_EQ(Compact(response.body()), R"({"error":{"code":404,"message":"Resource not found"}})");
    // %zz is no hexadecimal escape. The answer is 400 and not 404, so a broken query counts before
    // the missing path does.
    response = Answer(http::verb::get, "/x?y=%zz");
    EXPECT_EQ(response.result(), http::status::bad_request);
    EXPECT_EQ(response.body(), "Invalid query");
}

TEST_F(ClientConnection, AnswersTheRestRoutesOfHubsAwayFromTheNetworkThreadsWhateverTheirPathsHold) {
    // This only asks for the place and runs nothing, so the hubs named in the paths need not
    // exist.
    const auto waits = [&](const std::string& target) {
        const qdrm::http::Request request(http::verb::get, target, 11);
        return m_connection->WhereToAnswer(request, qdrm::http::ssl::ReadTargetJsonRpc(*m_connection, request)).onPool;
    };
    // A bracket in a REST path is the route's, never a JSON-RPC text.
    for (const char* target : {"/api/v1/hubs/SIM00001/ports/[1]", "/api/v1/hubs/%7BSIM00001%7D",
                               "/api/v1/devices/[x]?note={}", "/api/v1/hubs/SIM00001/ports/1"})
        EXPECT_TRUE(waits(target)) << target;
    // These stay off the pool, and the bracket in the query does not change that.
    for (const char* target : {"/api/v1/details?note=[1]", "/version"}) EXPECT_FALSE(waits(target)) << target;
}

// A settings script gives its turn between lines, in a batch of its own as alone: marked so,
// it may wait for its turn on a thread; a single call of one command line is not.
TEST_F(ClientConnection, MarksSettingsScriptsAndBatchesAsTextsThatMayGiveTheirTurn) {
    const std::string settings =
        R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_set","params":["SIM00001","Settings","beep 1"]})";
    const std::string command =
        R"({"jsonrpc":"2.0","id":2,"method":"qdrm_connection_cli","params":["SIM00001","beep 5"]})";
    const struct {
        std::string text;
        bool mayGiveTurn;
    } cases[] = {{settings, true},
                 {"[" + settings + "]", true},
                 {"[" + command + "," + command + "]", true},
                 {command, false},
                 {"[" + command + "]", false}};
    // A settings script is marked alone and in a batch. Two command lines in one batch are marked
    // too, since there is a point between them, but a batch of one counts like the single call.
    // All five go to the pool, so onPool alone does not tell them apart.
    for (const auto& [text, mayGiveTurn] : cases) {
        rapidjson::Document parsed;
        ASSERT_TRUE(qdrm::json::ParseJSONFileText(parsed, text)) << text;
        const qdrm::http::AnswerPlace place = m_connection->WhereToAnswerText(parsed);
        EXPECT_TRUE(place.onPool) << text;
        EXPECT_EQ(place.mayGiveTurn, mayGiveTurn) << text;
    }
}

TEST_F(ClientConnection, ArmsItsInactivityTimerOnlyForJsonRpc) {
    Answer(http::verb::get, "/");
    // Zero means that no timer is running: fetching the page does not arm it.
    EXPECT_EQ(m_connection->GetTimeoutTimeLeft(), 0ns);

    const std::size_t requests = DaemonClientConnection::m_totalRequests.Load();
    Answer(http::verb::get, "/", "application/json", R"([{"jsonrpc":"2.0","method":"qdrm_apiversion","id":1}])");
    EXPECT_EQ(DaemonClientConnection::m_totalRequests.Load(), requests + 1);
    // The upper bound is the full 60 seconds; the lower one leaves ten seconds for a slow machine.
    const auto left = m_connection->GetTimeoutTimeLeft();
    EXPECT_GT(left, 50s);
    EXPECT_LE(left, 60s);
}

TEST_F(ClientConnection, CountsConnectionsAliveAndMade) {
    const std::size_t alive = DaemonClientConnection::m_instanceCount.load();
    const std::size_t made = DaemonClientConnection::m_totalConnections.load();
    {
        DaemonClientConnection a(kPeer, false), b(kPeer, true), c(kPeer, false);
        EXPECT_EQ(DaemonClientConnection::m_instanceCount.load(), alive + 3);
        EXPECT_TRUE(b.m_isSsl);
    }
    // Leaving the block destroys the three, so the count of living connections falls back while
    // the count of those made keeps them. The fixture's own connection is already part of both
    // starting values.
    EXPECT_EQ(DaemonClientConnection::m_instanceCount.load(), alive);
    EXPECT_EQ(DaemonClientConnection::m_totalConnections.load(), made + 3);
}

}  // namespace
