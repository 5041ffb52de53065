// The real program on a port the system picks, spoken to as its clients do: curl, python3 and Beast.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <thread>

#include "PipeliningClients.h"
#include "RunningService.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::HttpTestClient;
using qdrm::test::TempFolder;
namespace http = boost::beast::http;

using qdrm::test::ApiPort;
using qdrm::test::Compact;
using qdrm::test::kServer;

TEST_F(ApiPort, ShowsItsPageAtTheRootAndSaysWhatIsNotThere) {
    std::string answer = Curl({}, "/");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(kServer), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(answer.find("<h3>Available Queries</h3>"), std::string::npos);
    EXPECT_EQ(answer.find("Resource not found"), std::string::npos);

    answer = Curl({}, "/nothing/here");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("<span style=\"color:#ffd51c\">404</span> Resource not found"), std::string::npos);

    answer = Curl({"-H", "Accept: application/json"}, "/nothing/here");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(Compact(answer.substr(answer.find("\r\n\r\n") + 4)), R"({"error":{"code":404,"message":"Resource not found"}})");

    answer = Curl({"-X", "OPTIONS"}, "/api/v1/hubs");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    for (const char* field : {kServer, "Access-Control-Allow-Methods: OPTIONS,GET,PUT,POST,PATCH,DELETE\r\n",
                              "Access-Control-Max-Age: 30\r\n", "Vary: Origin\r\n", "Cache-Control: no-cache,no-store\r\n",
                              "Access-Control-Allow-Credentials: true\r\n", "Access-Control-Allow-Origin: *\r\n",
                              "Content-Type: text/plain\r\n", "Content-Length: 0\r\n"})
        EXPECT_NE(answer.find(field), std::string::npos) << field;

    // The style sheet is the whole target, whatever the verb; with a query it is another resource.
    for (const char* verb : {"GET", "POST"}) {
        answer = Curl({"-X", verb}, "/styles.css");
        EXPECT_NE(answer.find("Content-Type: text/css\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find(".submit-btn"), std::string::npos);
    }
    answer = Curl({}, "/styles.css?x=1");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;

    answer = Curl({}, "/a/../b");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "Illegal request-target");
}

TEST_F(ApiPort, AnswersTheApiVersionThroughTheTargetAndThroughABody) {
    const std::string answer = Curl({"-G", "--data-urlencode", R"(jsonrpc={"jsonrpc":"2.0","method":"qdrm_apiversion","id":1})"}, "/");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(Compact(answer.substr(answer.find("\r\n\r\n") + 4)), R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");

    EXPECT_EQ(JsonRpc(R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":"a"})"),
              R"({"jsonrpc":"2.0","id":"a","result":[3,24]})");
    EXPECT_EQ(JsonRpc(R"([{"jsonrpc":"2.0","method":"qdrm_apiversion","id":1}, {"jsonrpc":"2.0","method":"qdrm_apiversion"},
                        {"jsonrpc":"2.0","method":"qdrm_discover","id":2}])"),
              R"([{"jsonrpc":"2.0","id":1,"result":[3,24]},{"jsonrpc":"2.0"},)"
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,)"
              R"x("message":"Usage: qdrm_discover('local' | 'docks' | 'remote' | 'all')"}}])x");
    EXPECT_EQ(JsonRpc(R"({"jsonrpc":"2.0","method":"qdrm_apiversion"})"), R"({"jsonrpc":"2.0"})");
    EXPECT_EQ(JsonRpc("{not json"), R"({"error":{"code":-1,"message":"Invalid JSON received"}})");
}

// curl -d is a POST: a JSON-RPC text sent that way is refused with the way to send it,
// not answered with the page as if something had run.
TEST_F(ApiPort, SaysThatJsonRpcIsSentWithGetToAPostOrPutOfJsonAtTheRoot) {
    const std::string call = R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":1})";
    const std::string refusal =
        R"({"error":{"code":-32600,"message":"JSON-RPC over HTTP is sent with GET: the request in the query item )"
        R"(\"jsonrpc\", or as the body of a GET with Content-Type application/json"}})";
    for (const char* verb : {"POST", "PUT"}) {
        for (const char* type : {"application/json", "Application/JSON; charset=utf-8"}) {
            SCOPED_TRACE(std::string(verb) + " " + type);
            const std::string answer = Curl({"-X", verb, "-H", std::string("Content-Type: ") + type, "-d", call}, "/");
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
            EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
            EXPECT_EQ(Compact(answer.substr(answer.find("\r\n\r\n") + 4)), refusal);
        }
    }
    // Any other request keeps its answer: the page for another type or target, the call for a GET.
    std::string answer = Curl({"-d", call}, "/");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("<h3>Available Queries</h3>"), std::string::npos);
    answer = Curl({"-H", "Content-Type: application/json", "-d", call}, "/index.html");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    answer = Curl({"-X", "GET", "-H", "Content-Type: application/json", "-d", call}, "/");
    EXPECT_EQ(Compact(answer.substr(answer.find("\r\n\r\n") + 4)), R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");
}

TEST_F(ApiPort, DeflatesLargeAnswersForClientsThatAskForIt) {
    const std::string script = R"(
import http.client, sys, zlib
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
c.request("GET", "/", headers={"Accept-Encoding": "deflate"})
r = c.getresponse()
body = r.read()
print(r.status, r.getheader("Content-Encoding"), len(body) < int(r.getheader("Content-Length")) + 1)
print("Available Queries" in zlib.decompress(body).decode())
)";
    EXPECT_EQ(ChildProcess::OutputOf({"/usr/bin/python3", "-c", script, std::to_string(m_port)}, 30s),
              "200 deflate True\nTrue");
}

// Answers a client leaves unread count against the memory budget the clients share.
TEST_F(ApiPort, UnreadAnswersPastTheMemoryBudgetAreRefusedWhileASmallRequestPasses) {
    const auto bundle = HttpTestClient(m_port).RoundTrip(HttpTestClient::Get("/swagger/swagger-ui-bundle.js"));
    ASSERT_TRUE(bundle);
    if (bundle->result() != http::status::ok) GTEST_SKIP() << "The build holds no Swagger UI (no npm registry)";
    qdrm::test::ExpectUnreadAnswersRefusedPastTheBudget(m_port, [this] { return TempFolder::Read(LogFile()); });
}

TEST_F(ApiPort, ListensOnTheLoopbackAddressOnly) {
    EXPECT_TRUE(HttpTestClient(m_port, "127.0.0.1").Connected());
    EXPECT_FALSE(HttpTestClient(m_port, "127.0.0.2").Connected());
    EXPECT_FALSE(HttpTestClient(m_port, "::1").Connected());
}

TEST_F(ApiPort, RefusesForeignPagesAndRenamedHosts) {
    const std::string call = R"(jsonrpc={"jsonrpc":"2.0","method":"qdrm_apiversion","id":1})";
    std::string answer = Curl({"-G", "--data-urlencode", call, "-H", "Origin: http://attacker.example"}, "/");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Access-Control-Allow-Origin:"), std::string::npos) << answer;

    answer = Curl({"-G", "--data-urlencode", call, "-H", "Origin: http://localhost:" + std::to_string(m_port)}, "/");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: http://localhost:" + std::to_string(m_port) + "\r\n"),
              std::string::npos);

    // A name that an attacker's DNS pointed at 127.0.0.1.
    answer = Curl({"-G", "--data-urlencode", call, "-H", "Host: rebound.attacker.example"}, "/");
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
}

TEST_F(ApiPort, RefusesCountsBelowOneAndWritesAChangeMadeJustBeforeTheStop) {
    std::string answer = Curl({"-d", "battery-updates=on&battery-concurrency=-3"}, "/config");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("Expects a whole number of at least 1"), std::string::npos) << answer;

    // The store writes its file a moment after a change; a clean stop writes it at once.
    answer = Curl({"-d", "battery-updates=on&battery-frequency=9"}, "/config");
    EXPECT_EQ(answer.rfind("HTTP/1.1 202", 0), 0u) << answer;
    m_service->Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    m_service.reset();
    rapidjson::Document settings;
    boost::system::error_code ec;
    ASSERT_TRUE(qdrm::json::LoadJSONFile(settings, Bin() / "QuendariumApiService.cfg", ec)) << ec.message();
    EXPECT_EQ(settings["battery-update-frequency-seconds"].GetInt(), 9);
    EXPECT_FALSE(settings.HasMember("battery-update-concurrency"));
}

class ApiPortDebugLog : public ApiPort {
protected:
    ApiPortDebugLog() { m_logSections = "lib.http\napi.client\n"; }
};

TEST_F(ApiPortDebugLog, LogsRequestsWithTheirSecretsHidden) {
    EXPECT_EQ(JsonRpc(R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":1,"params":[{"password":"hunter2"}]})"),
              R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");
    const std::string answer = Curl({"-H", "Authorization: Bearer eyJhbGciOi.secret.part"}, "/?client_secret=s3cr3t");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
    ASSERT_TRUE(WaitForLog("client_secret=********"));
    ASSERT_TRUE(WaitForLog(R"("password":"********")"));
    const std::string log = TempFolder::Read(LogFile());
    for (const char* secret : {"hunter2", "s3cr3t", "secret.part"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ApiPort, LogsNoRequestTextsNorConnectionsWithoutDebug) {
    EXPECT_EQ(JsonRpc(R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":1,"params":["marker-text"]})"),
              R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");
    m_service->Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(*m_service), 0);
    m_service.reset();
    const std::string log = TempFolder::Read(LogFile());
    EXPECT_EQ(log.find("marker-text"), std::string::npos);
    // Thousands of clients come and go on a busy service: a line each is debug detail.
    EXPECT_EQ(log.find("DaemonClientConnection from"), std::string::npos) << log;
}

TEST_F(ApiPortDebugLog, LogsConnectionsComingAndGoing) {
    EXPECT_EQ(JsonRpc(R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":1})"), R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");
    EXPECT_TRUE(WaitForLog("Created DaemonClientConnection from 127.0.0.1:"));
    EXPECT_TRUE(WaitForLog("Destroy DaemonClientConnection from 127.0.0.1:"));
}

}  // namespace
