// Many hubs busy at once, through the real service and a simulated rack: with more hubs
// running long scripts than the service has workers, an idle hub, a request of no hub and
// the version page are answered within seconds; a request naming several hubs waits only
// for the hubs it names.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CurlRequest.h"
#include "HttpTestClient.h"
#include "JsonStreamClient.h"
#include "RackService.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace busy {

using Clock = std::chrono::steady_clock;

constexpr const char* kBeep = "beep 5";
// Far beyond what the service's workers and temporary workers hold together.
constexpr std::size_t kBusyHubs = 24, kScriptsPerHub = 2;

std::string Serial(std::size_t hub) {
    std::string number = std::to_string(hub);
    return "SIM" + std::string(5 - number.size(), '0') + number;
}

// A REST command script of `lines` beeps for `hub`.
HttpTestClient::Request Script(std::size_t hub, std::size_t lines) {
    auto post = HttpTestClient::Get("/api/v1/hubs/" + Serial(hub) + "/command");
    post.method(boost::beast::http::verb::post);
    post.set(boost::beast::http::field::content_type, "text/plain");
    for (std::size_t i = 0; i < lines; ++i) post.body() += std::string(kBeep) + "\n";
    post.prepare_payload();
    return post;
}

// A JSON-RPC batch: `calls` beeps for each hub named, in turn.
std::string Beeps(const std::vector<std::size_t>& hubs, std::size_t calls) {
    std::string batch = "[";
    for (std::size_t i = 0; i < calls; ++i)
        for (std::size_t hub : hubs)
            batch += std::string(batch.size() > 1 ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                     R"(,"method":"qdrm_connection_cli","params":[")" + Serial(hub) + R"(",")" + kBeep + R"("]})";
    return batch + "]";
}

class BusyHubs : public RackService {
protected:
    BusyHubs() { m_portsPerHub = 2; }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Eventually(
            [&] {
                rapidjson::Document hubs;
                return json::ParseJSONText(hubs, CurlRequest(m_port, "GET", "/api/v1/hubs").body) &&
                       hubs.HasMember("result") && hubs["result"].Size() == m_hubs;
            },
            60s))
            << Log();
    }
    std::size_t Beeped(std::size_t hub) {
        return Count(TellAll("hub " + std::to_string(hub) + " commands"), std::string(kBeep) + "\n");
    }
    // The seconds a request took, with its answer.
    template <typename Ask>
    double Timed(Ask ask) {
        const auto start = Clock::now();
        ask();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

class ManyBusyHubs : public BusyHubs {
protected:
    ManyBusyHubs() {
        m_hubs = kBusyHubs + 1;
        // Every line of a busy hub holds its command line for 50 ms.
        for (std::size_t hub = 1; hub <= kBusyHubs; ++hub)
            m_rackLinesFirst.push_back("hub " + std::to_string(hub) + " fault delay 50 beep");
    }
};

// Each busy hub runs two scripts of a minute or more at once, which would hold more
// workers than the service has: they take turns line by line, and the requests of an
// idle hub and of none are answered meanwhile.
TEST_F(ManyBusyHubs, AnIdleHubAndRequestsOfNoHubAreAnsweredWhileMoreHubsRunLongScriptsThanThereAreWorkers) {
    std::vector<std::unique_ptr<HttpTestClient>> scripts;
    for (std::size_t hub = 1; hub <= kBusyHubs; ++hub)
        for (std::size_t i = 0; i < kScriptsPerHub; ++i) {
            scripts.push_back(std::make_unique<HttpTestClient>(m_port));
            ASSERT_TRUE(scripts.back()->Send(Script(hub, 600)));
        }
    // Every busy hub has run lines, the last ones too.
    ASSERT_TRUE(Eventually([&] { return Beeped(kBusyHubs) >= 2 && Beeped(1) >= 2; }, 60s)) << Log();

    const std::string idle = Serial(kBusyHubs + 1);
    CurlReply hub;
    const double hubSeconds = Timed([&] { hub = CurlRequest(m_port, "GET", "/api/v1/hubs/" + idle); });
    EXPECT_EQ(hub.status, 200) << hub.body;
    EXPECT_NE(hub.body.find(idle), std::string::npos) << hub.body;
    EXPECT_LT(hubSeconds, 10.0);

    CurlReply discover;
    const double discoverSeconds = Timed([&] {
        discover = CurlRequest(m_port, "GET", "/", R"({"jsonrpc":"2.0","id":1,"method":"qdrm_discover","params":["all"]})",
                               {"Content-Type: application/json"});
    });
    EXPECT_NE(discover.body.find(idle), std::string::npos) << discover.body;
    EXPECT_LT(discoverSeconds, 10.0);

    CurlReply version;
    const double versionSeconds = Timed([&] { version = CurlRequest(m_port, "GET", "/version"); });
    EXPECT_EQ(version.status, 200) << version.body;
    EXPECT_LT(versionSeconds, 10.0);

    // Every script is still running: none held the others up to its end.
    for (const auto& script : scripts) EXPECT_EQ(script->Available(), 0u);
}

class SeveralHubs : public BusyHubs {
protected:
    SeveralHubs() {
        m_hubs = 4;
        // Each beep holds hub 1's command line for a second.
        m_rackLinesFirst.push_back("hub 1 fault delay 1000 beep");
    }
};

// Batches naming the busy hub 1 and hub 4 wait for hub 1; one naming only hubs 2 and 3 is
// answered meanwhile, however many of them wait.
TEST_F(SeveralHubs, ARequestNamingOnlyIdleHubsIsAnsweredWhileOthersNamingABusyOneWait) {
    std::vector<std::unique_ptr<JsonStreamClient>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<JsonStreamClient>(m_port));
        ASSERT_TRUE(busy.back()->Send(Beeps({1, 4}, 30)));
    }
    ASSERT_TRUE(Eventually([&] { return Beeped(1) >= 2; })) << Log();

    JsonStreamClient idle(m_port);
    const auto start = Clock::now();
    ASSERT_TRUE(idle.Send(Beeps({2, 3}, 1)));
    const auto answer = idle.Next(std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(answer) << Log();
    rapidjson::Document replies;
    ASSERT_TRUE(json::ParseJSONText(replies, *answer)) << *answer;
    EXPECT_EQ(json::ToString(replies, false), R"([{"jsonrpc":"2.0","id":0,"result":[]},{"jsonrpc":"2.0","id":0,"result":[]}])");
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(Beeped(2), 1u);
    EXPECT_EQ(Beeped(3), 1u);
    // The batches naming hub 1 still wait, or run.
    for (const auto& client : busy) EXPECT_EQ(client->Available(), 0u);
}

}  // namespace busy
}  // namespace qdrm::test
