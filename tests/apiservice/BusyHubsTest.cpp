// Many hubs busy at once, through the real service and a simulated rack: with more hubs
// running long scripts than the service has workers, an idle hub, a request of no hub and
// the version page are answered within seconds, also past the most scripts that may wait
// for their turn and while settings scripts run; short scripts of two clients looping on
// every busy hub leave each hub's polls their turn; what the service holds of a busy hub is
// read at once, and a hub that is there is never answered as missing by such reads; a
// request naming several hubs waits only for the hubs it names; a list of a busy hub's keys,
// which asks the hub, waits in its queue and holds up no other client; a handle stays open
// while its request waits; a hub plugged back quickly ends the scripts on it and is polled
// again.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BusyHubRequests.h"
#include "CurlRequest.h"
#include "HttpTestClient.h"
#include "JsonRpcOverHttp.h"
#include "JsonStreamClient.h"
#include "OvertakenRounds.h"
#include "ProcessUsage.h"
#include "RackService.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace busy {

using Clock = std::chrono::steady_clock;

// How long a connection handle may stay unused before the service closes it.
constexpr auto kHandleIdleLimit = 30s;

// Far beyond what the service's workers and temporary workers hold together.
constexpr std::size_t kBusyHubs = 24, kScriptsPerHub = 2;
// The most seconds an answer that waits on no busy hub may take on a loaded machine. The
// faults these tests guard against held such answers up for the length of a script, a
// quarter of a minute at the least.
constexpr double kWaitsOnNoBusyHub = 5.0;
// The most lines a busy hub may run while a request of an idle hub waits for its turn and
// is answered. It waits behind a line of every busy lane, a round or two of each hub's
// scripts and batches, however slowly a loaded machine or a sanitizer runs them both: 200
// lines take 10 s at 50 ms a line, where such a request took 3.2 s at load 20-40. Held up
// until a script or a batch gave its turn at its end, it waited hundreds of lines (a
// stall of 14 s ran about 240).
constexpr std::size_t kLinesWhileAnIdleHubWaits = 200;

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
        for (std::size_t hub = 1; hub <= m_hubs; ++hub)
            ASSERT_TRUE(Eventually([&] { return EntryAnswers(m_port, hub); }, 60s)) << Log();
    }
    std::size_t Beeped(std::size_t hub) {
        return Count(TellAll("hub " + std::to_string(hub) + " commands"), std::string(kBeep) + "\n");
    }
    std::size_t SettingsSet(std::size_t hub) {
        return Count(TellAll("hub " + std::to_string(hub) + " commands"), "settings_set ");
    }
    // The seconds a request took, with its answer.
    template <typename Ask>
    double Timed(Ask ask) {
        const auto start = Clock::now();
        ask();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    // A JSON-RPC call in the body of a GET of "/".
    static HttpTestClient::Request Call(const std::string& method, const std::string& params) {
        auto get = HttpTestClient::Get("/");
        get.set(boost::beast::http::field::content_type, "application/json");
        get.body() = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
        get.prepare_payload();
        return get;
    }
    // The answer to `request` on a connection of its own, made before the clock starts,
    // and the seconds it took.
    struct Asked {
        double seconds = 0;
        std::size_t lines = 0;  // run by busy hubs meanwhile, when counted
        int status = 0;
        std::string body;
    };
    Asked Ask(HttpTestClient::Request request) {
        HttpTestClient client(m_port);
        Asked asked;
        std::optional<HttpTestClient::Response> answer;
        asked.seconds = Timed([&] { answer = client.RoundTrip(std::move(request)); });
        if (answer) {
            asked.status = answer->result_int();
            asked.body = answer->body();
        }
        return asked;
    }
    // Whether a JSON-RPC answer has a "result" of that type.
    static bool HasResult(const std::string& body, rapidjson::Type type) {
        rapidjson::Document answer;
        return json::ParseJSONText(answer, body) && answer.IsObject() && answer.HasMember("result") &&
               answer["result"].GetType() == type;
    }
    // Each of the first `hubs` hubs gets `each` clients sending it `request(hub)`.
    template <typename Request>
    void SendEach(std::vector<std::unique_ptr<HttpTestClient>>& clients, std::size_t hubs, std::size_t each,
                  Request request) {
        for (std::size_t hub = 1; hub <= hubs; ++hub)
            for (std::size_t i = 0; i < each; ++i) {
                clients.push_back(std::make_unique<HttpTestClient>(m_port));
                ASSERT_TRUE(clients.back()->Send(request(hub)));
            }
    }
    // The lines hub `hub` has run: its beeps and its settings.
    std::size_t LinesRun(std::size_t hub) {
        const std::string commands = TellAll("hub " + std::to_string(hub) + " commands");
        return Count(commands, std::string(kBeep) + "\n") + Count(commands, "settings_set ");
    }
    // The answer to `request`, with the most lines the first or the last busy hub ran
    // meanwhile.
    Asked AskCountingLines(HttpTestClient::Request request) {
        const std::size_t first = LinesRun(1), last = LinesRun(kBusyHubs);
        Asked asked = Ask(std::move(request));
        asked.lines = std::max(LinesRun(1) - first, LinesRun(kBusyHubs) - last);
        return asked;
    }
    // An idle hub's entry, a one-line command sent to it by JSON-RPC and by REST: each
    // answered while the busy hubs ran at most kLinesWhileAnIdleHubWaits lines.
    void ExpectIdleHubAnswered(std::size_t hub) {
        const std::string idle = Serial(hub);
        const Asked entry = AskCountingLines(HttpTestClient::Get("/api/v1/hubs/" + idle));
        EXPECT_LT(entry.lines, kLinesWhileAnIdleHubWaits) << entry.lines << " lines in " << entry.seconds << " s";
        EXPECT_EQ(entry.status, 200) << entry.body;
        EXPECT_NE(entry.body.find(idle), std::string::npos) << entry.body;
        const Asked cli = AskCountingLines(Call("qdrm_connection_cli", R"([")" + idle + R"(",")" + kBeep + R"("])"));
        EXPECT_LT(cli.lines, kLinesWhileAnIdleHubWaits) << cli.lines << " lines in " << cli.seconds << " s";
        EXPECT_TRUE(HasResult(cli.body, rapidjson::kArrayType)) << cli.body;
        const Asked command = AskCountingLines(Script(hub, 1));
        EXPECT_LT(command.lines, kLinesWhileAnIdleHubWaits) << command.lines << " lines in " << command.seconds << " s";
        EXPECT_EQ(command.status, 200) << command.body;
    }
};

class ManyBusyHubs : public BusyHubs {
protected:
    ManyBusyHubs() {
        m_hubs = kBusyHubs + 1;
        // Every line of a busy hub holds its command line for 50 ms.
        for (std::size_t hub = 1; hub <= kBusyHubs; ++hub)
            for (const char* command : {"beep", "settings_set"})
                m_rackLinesFirst.push_back("hub " + std::to_string(hub) + " fault delay 50 " + command);
    }
};

// Each busy hub runs two scripts of a minute or more at once, which would hold more
// workers than the service has: they take turns line by line, and the requests of an
// idle hub and of none are answered meanwhile.
TEST_F(ManyBusyHubs, AnIdleHubAndRequestsOfNoHubAreAnsweredWhileMoreHubsRunLongScriptsThanThereAreWorkers) {
    std::vector<std::unique_ptr<HttpTestClient>> scripts;
    SendEach(scripts, kBusyHubs, kScriptsPerHub, [](std::size_t hub) { return Script(hub, 600); });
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

// Two clients of every busy hub loop short scripts whose gaps overlap the other's, more
// at once than the service has workers: each hub's polls still get their turn, so no read
// of a hub's port states is answered "not current", and a request of no hub is answered
// meanwhile.
TEST_F(ManyBusyHubs, ShortScriptsOverlappingOnEveryHubLeaveEachHubsPollsTheirTurn) {
    const int least = static_cast<int>(kBusyHubs * kScriptsPerHub);
    struct Round {
        int least = 0, scripts = 0, refused = 0;
        std::size_t reads = 0;
        std::vector<std::string> notCurrent;
        double slowestVersion = 0;
        // The longest the machine held the reader past the end of its pause.
        Clock::duration stalled{};
        bool Held() const {
            return scripts >= least && refused == 0 && reads >= 40 && notCurrent.empty() &&
                   slowestVersion < kWaitsOnNoBusyHub;
        }
    };
    // 20 s at least of the scripts; a loaded machine that runs the reader or the clients
    // slowly gets longer for the reads and the scripts the round needs.
    const auto play = [&](int) {
        Round round;
        round.least = least;
        std::atomic<bool> stop{false};
        std::atomic<int> scripts{0}, refused{0};
        std::vector<std::thread> clients;
        for (std::size_t hub = 1; hub <= kBusyHubs; ++hub)
            for (unsigned client = 0; client < kScriptsPerHub; ++client)
                clients.emplace_back([&, hub, client] {
                    std::mt19937 random(static_cast<unsigned>(hub) * 7 + client);
                    while (!stop.load()) {
                        ++(Ask(Script(hub, 3)).status == 200 ? scripts : refused);
                        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
                    }
                });
        const auto start = Clock::now();
        const auto enough = [&] { return round.reads >= 40 && scripts.load() >= least; };
        while (Clock::now() - start < 20s || (!enough() && Clock::now() - start < 120s)) {
            for (std::size_t hub = 1; hub <= kBusyHubs; hub += 3) {
                const std::string answer =
                    JsonRpcResult(m_port, "qdrm_connection_get", R"([")" + Serial(hub) + R"(","Port.1.Current_mA"])");
                ++round.reads;
                if (answer.find("-10009") != std::string::npos) round.notCurrent.push_back(Serial(hub) + ": " + answer);
            }
            int version = 0;
            round.slowestVersion = std::max(
                round.slowestVersion, Timed([&] { version = CurlRequest(m_port, "GET", "/version").status; }));
            EXPECT_EQ(version, 200);
            const auto pause = Clock::now();
            std::this_thread::sleep_for(200ms);
            round.stalled = std::max(round.stalled, Clock::now() - pause - 200ms);
        }
        stop.store(true);
        for (std::thread& client : clients) client.join();
        round.scripts = scripts.load();
        round.refused = refused.load();
        return round;
    };
    // A machine so loaded that it held the reader a second past its pause holds the hubs'
    // polls as well, towards the seconds a held reading counts as current: such a round
    // says nothing of the turns.
    constexpr auto kOvertaken = 1s;
    const Round round = PlayUntilJudged(play, kOvertaken);
    EXPECT_TRUE(round.Held() || round.stalled <= kOvertaken) << "the machine held the reader up in every round";
    EXPECT_GE(round.scripts, least) << "the scripts did not run";
    EXPECT_EQ(round.refused, 0);
    EXPECT_GE(round.reads, 40u);
    EXPECT_TRUE(round.notCurrent.empty()) << round.notCurrent.size() << " of " << round.reads << " reads, "
                                          << round.notCurrent.front();
    EXPECT_LT(round.slowestVersion, kWaitsOnNoBusyHub);
}

// What the service holds of a hub running scripts (a reading by key, the first key read of
// that hub; its entry and its ports' over REST, its snapshot over JSON-RPC, named by its
// serial number as the recorder names it) is answered at once, not after the scripts.
TEST_F(ManyBusyHubs, WhatTheServiceHoldsOfABusyHubIsReadWithoutWaitingForItsScripts) {
    std::vector<std::unique_ptr<HttpTestClient>> scripts;
    SendEach(scripts, kBusyHubs, kScriptsPerHub, [](std::size_t hub) { return Script(hub, 600); });
    ASSERT_TRUE(Eventually([&] { return Beeped(kBusyHubs) >= 2 && Beeped(1) >= 2; }, 60s)) << Log();

    const std::string busy = Serial(1);
    // The hub's first key read registers its keys without waiting for the scripts; the
    // keys made of several of its records (a port's entry, every port's, its health) are
    // read the same way.
    const struct {
        const char* key;
        rapidjson::Type type;
    } keys[] = {{"Port.1.Current_mA", rapidjson::kNumberType},
                {"PortInfo.1", rapidjson::kObjectType},
                {"PortsInfo", rapidjson::kObjectType},
                {"Health", rapidjson::kObjectType}};
    for (const auto& [name, type] : keys) {
        const Asked key = Ask(Call("qdrm_connection_get", R"([")" + busy + R"(",")" + name + R"("])"));
        EXPECT_LT(key.seconds, kWaitsOnNoBusyHub) << name;
        EXPECT_TRUE(HasResult(key.body, type)) << name << key.body;
    }
    for (const std::string route : {"", "/ports", "/ports/1"}) {
        const Asked reply = Ask(HttpTestClient::Get("/api/v1/hubs/" + busy + route));
        EXPECT_LT(reply.seconds, kWaitsOnNoBusyHub) << route;
        EXPECT_EQ(reply.status, 200) << route << reply.body;
    }
    const Asked snapshot = Ask(Call("qdrm_connection_data", R"([")" + busy + R"(","protobuf",true])"));
    EXPECT_LT(snapshot.seconds, kWaitsOnNoBusyHub);
    EXPECT_TRUE(HasResult(snapshot.body, rapidjson::kStringType)) << snapshot.body;
    for (const auto& script : scripts) EXPECT_EQ(script->Available(), 0u);
}

// Scripts and batches naming pairs of busy hubs, more of them than may wait for their turn
// on threads: those past that wait in their queues without a thread, so that the running
// ones still give their turns and an idle hub is answered within seconds.
TEST_F(ManyBusyHubs, PastTheScriptsThatMayWaitForTheirTurnAnIdleHubIsStillAnsweredWithinSeconds) {
    std::vector<std::unique_ptr<HttpTestClient>> scripts;
    SendEach(scripts, kBusyHubs, kScriptsPerHub, [](std::size_t hub) { return Script(hub, 600); });
    std::vector<std::unique_ptr<JsonStreamClient>> batches;
    for (std::size_t a = 1; a <= kBusyHubs; ++a)
        for (std::size_t b = a + 1; b <= kBusyHubs; ++b) {
            batches.push_back(std::make_unique<JsonStreamClient>(m_port));
            ASSERT_TRUE(batches.back()->Send(Beeps({a, b}, 50)));
        }
    // More than the 256 that may hold threads and the 40 turns: the service has taken in
    // enough of them to hold most of those threads.
    ASSERT_GT(scripts.size() + batches.size(), 256u + 40u);
    ASSERT_TRUE(Eventually([&] { return ThreadCount(m_service->Pid()) >= 256; }, 60s))
        << ThreadCount(m_service->Pid());
    ASSERT_TRUE(Eventually([&] { return Beeped(kBusyHubs) >= 2 && Beeped(1) >= 2; }, 60s)) << Log();

    ExpectIdleHubAnswered(kBusyHubs + 1);
    for (const auto& script : scripts) EXPECT_EQ(script->Available(), 0u);
}

// Settings scripts on more hubs than there are turns, each beside a command script on the
// same hub and batches naming it with another hub, all of which wait for the settings
// script's hold on the hub's command line, more of them than there are turns: the settings
// scripts give their turns between lines, the requests waiting for them hold none, an idle
// hub is answered within seconds, and every settings script and batch ends.
TEST_F(ManyBusyHubs, SettingsScriptsGiveTheirTurnsAndAnIdleHubIsAnsweredWithinSeconds) {
    std::vector<std::unique_ptr<HttpTestClient>> settings, scripts;
    SendEach(settings, kBusyHubs, 1, [](std::size_t hub) { return Settings(hub, 200); });
    ASSERT_TRUE(Eventually([&] { return SettingsSet(kBusyHubs) >= 2 && SettingsSet(1) >= 2; }, 60s)) << Log();
    SendEach(scripts, kBusyHubs, 1, [](std::size_t hub) { return Script(hub, 600); });
    std::vector<std::unique_ptr<JsonStreamClient>> batches;
    for (std::size_t a = 1; a <= kBusyHubs; ++a)
        for (std::size_t b = a + 1; b <= kBusyHubs; ++b) {
            batches.push_back(std::make_unique<JsonStreamClient>(m_port));
            ASSERT_TRUE(batches.back()->Send(Beeps({a, b}, 3)));
        }

    ExpectIdleHubAnswered(kBusyHubs + 1);
    for (const auto& client : settings) {
        const auto answer = client->Read(std::chrono::seconds(120));
        ASSERT_TRUE(answer) << Log();
        EXPECT_EQ(answer->result_int(), 200) << answer->body();
    }
    for (const auto& batch : batches) EXPECT_TRUE(batch->Next(std::chrono::seconds(120)));
    // The command scripts, held up by the settings scripts alone, go on after them: each
    // still runs, or (on a slow machine) ran every line.
    EXPECT_TRUE(Eventually([&] { return Beeped(1) >= 10 && Beeped(kBusyHubs) >= 10; }, 60s)) << Log();
    for (const auto& script : scripts) {
        if (script->Available() == 0) continue;
        const auto answer = script->Read();
        ASSERT_TRUE(answer) << Log();
        EXPECT_EQ(answer->result_int(), 200) << answer->body();
        EXPECT_EQ(Count(answer->body(), ">> "), 600u) << answer->body();
    }
}

class SeveralHubs : public BusyHubs {
protected:
    SeveralHubs() {
        m_hubs = 4;
        // Each beep holds hub 1's command line for a second, each settings line half a second.
        m_rackLinesFirst.push_back("hub 1 fault delay 1000 beep");
        m_rackLinesFirst.push_back("hub 1 fault delay 500 settings_set");
    }
    // Unplugs hub 1 and, when `back`, plugs it in again at once, each seen by the service.
    void Unplug(bool back) {
        const std::size_t from = Log().size();
        EXPECT_EQ(Tell("unplug 1").substr(0, 2), "ok");
        EXPECT_TRUE(LogShows("(SIM00001) removed", from)) << Log().substr(from);
        if (!back) return;
        EXPECT_EQ(Tell("plug 1").substr(0, 2), "ok");
        EXPECT_TRUE(LogShows("Marked hub SIM00001 as reconnected", from)) << Log().substr(from);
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

// The list of a hub's keys reads every key, some from the hub itself (its profiles): while a
// settings script keeps the hub's command line, lists asked by more clients than the
// service has network threads wait in the hub's queue, and /version is answered at once.
TEST_F(SeveralHubs, KeyListsOfAHubRunningASettingsScriptHoldUpNoOtherClient) {
    HttpTestClient settings(m_port);
    ASSERT_TRUE(settings.Send(Settings(1, 30)));
    ASSERT_TRUE(Eventually([&] { return SettingsSet(1) >= 2; }, 60s))
        << (settings.Available() ? "the script was answered: " + settings.Read()->body() : std::string()) << Log();
    std::vector<std::unique_ptr<HttpTestClient>> lists;
    for (int i = 0; i < 16; ++i) {
        lists.push_back(std::make_unique<HttpTestClient>(m_port));
        ASSERT_TRUE(lists.back()->Send(Call("qdrm_connection_getdictionary", R"([")" + Serial(1) + R"("])")));
    }
    const Asked version = Ask(HttpTestClient::Get("/version"));
    EXPECT_EQ(version.status, 200) << version.body;
    EXPECT_LT(version.seconds, kWaitsOnNoBusyHub);
    const Asked entry = Ask(HttpTestClient::Get("/api/v1/hubs/" + Serial(2)));
    EXPECT_EQ(entry.status, 200) << entry.body;
    EXPECT_LT(entry.seconds, kWaitsOnNoBusyHub);
    // The settings script still runs; once it ends, every list is answered.
    EXPECT_EQ(settings.Available(), 0u);
    for (const auto& list : lists) {
        const auto answer = list->Read(std::chrono::seconds(60));
        ASSERT_TRUE(answer) << Log();
        EXPECT_TRUE(HasResult(answer->body(), rapidjson::kArrayType)) << answer->body();
    }
}

// Reads of what the service holds of a hub that a script keeps open, answered off its
// lane, while the hub is unplugged and plugged in again: each is answered, with the hub's
// data or an error, and the service goes on.
TEST_F(SeveralHubs, HeldDataReadsOfAHubUnpluggedAndPluggedInAgainAreEachAnswered) {
    HttpTestClient script(m_port);
    ASSERT_TRUE(script.Send(Script(1, 100)));
    ASSERT_TRUE(Eventually([&] { return Beeped(1) >= 1; })) << Log();
    const std::string data = R"([")" + Serial(1) + R"(","protobuf",true])";
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, unanswered{0};
    std::thread reader([&] {
        while (!stop) {
            const Asked snapshot = Ask(Call("qdrm_connection_data", data));
            const Asked entry = Ask(HttpTestClient::Get("/api/v1/hubs/" + Serial(1)));
            const bool ok = (HasResult(snapshot.body, rapidjson::kStringType) ||
                             snapshot.body.find(R"("error")") != std::string::npos) &&
                            entry.status != 0;
            ++(ok ? answered : unanswered);
        }
    });
    for (int round = 0; round < 3; ++round) Unplug(true);
    stop = true;
    reader.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);
    const Asked version = Ask(HttpTestClient::Get("/version"));
    EXPECT_EQ(version.status, 200) << version.body;
}

// A hub no client holds a handle on, its entry read over REST and its snapshot over
// JSON-RPC by its serial number, by two clients in a loop: a read that finds the hub held by
// the other's answers from what the service holds, one that does not waits its turn in the
// hub's queue, and none is answered as if the hub were missing, however the two take and
// let go of it between the look that decides and the answer.
TEST_F(SeveralHubs, ReadsOfAHubNoClientHoldsNeverAnswerThatItIsMissing) {
    const std::string hub = Serial(2);
    std::atomic<bool> stop{false};
    std::atomic<int> entries{0}, snapshots{0};
    std::mutex mutex;
    std::vector<std::string> wrong;
    const auto fault = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        wrong.push_back(what.substr(0, 200));
    };
    std::thread rest([&] {
        HttpTestClient client(m_port);
        while (!stop) {
            const auto answer = client.RoundTrip(HttpTestClient::Get("/api/v1/hubs/" + hub));
            if (!answer) return fault("no answer to the entry");
            ++entries;
            if (answer->result_int() != 200) fault(std::to_string(answer->result_int()) + " " + answer->body());
        }
    });
    std::thread data([&] {
        HttpTestClient client(m_port);
        while (!stop) {
            const auto answer = client.RoundTrip(Call("qdrm_connection_data", R"([")" + hub + R"(","protobuf",true])"));
            if (!answer) return fault("no answer to the snapshot");
            ++snapshots;
            if (!HasResult(answer->body(), rapidjson::kStringType)) fault(answer->body());
        }
    });
    std::this_thread::sleep_for(15s);
    stop = true;
    rest.join();
    data.join();
    EXPECT_GT(entries.load(), 10);
    EXPECT_GT(snapshots.load(), 10);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << entries.load() + snapshots.load() << ", first: " << wrong[0]
                               << ", last: " << wrong.back();
}

class HandleOfABusyHub : public SeveralHubs {
protected:
    HandleOfABusyHub() { m_logSections += "api.daemon.handle.manager\n"; }
};

// A handle whose request waits behind two scripts on its hub for longer than a handle may
// stay idle: it counts as used while its request waits, so the request is answered on it,
// and it is closed once it has been idle that long after the answer.
TEST_F(HandleOfABusyHub, StaysOpenWhileItsRequestWaitsAndExpiresTheIdleLimitAfterItsAnswer) {
    const rapidjson::Document opened = JsonRpcCall(m_port, "qdrm_connection_open", R"(["SIM00001"])");
    ASSERT_TRUE(opened.IsObject() && opened.HasMember("result") && opened["result"].IsInt()) << Log();
    const std::string handle = std::to_string(opened["result"].GetInt());
    // Two scripts of a beep a second, far longer than the idle limit, hold the workers the
    // hub's requests may have, and the request on the handle waits for one of them to end.
    // How fast their lines go varies with the machine: the wait ends when the test ends the
    // scripts, by closing their clients, once the request has waited past the idle limit.
    auto first = std::make_unique<HttpTestClient>(m_port), second = std::make_unique<HttpTestClient>(m_port);
    ASSERT_TRUE(first->Send(Script(1, 600)));
    ASSERT_TRUE(second->Send(Script(1, 600)));
    ASSERT_TRUE(Eventually([&] { return Beeped(1) >= 2; })) << Log();
    const auto asked = Clock::now();
    HttpTestClient waiting(m_port);
    ASSERT_TRUE(waiting.Send(Call("qdrm_connection_cli", "[" + handle + R"(,")" + kBeep + R"("])")));
    std::this_thread::sleep_until(asked + kHandleIdleLimit + 5s);
    first.reset();
    second.reset();
    const auto answer = waiting.Read(std::chrono::seconds(60));
    const auto answered = Clock::now();
    ASSERT_TRUE(answer) << Log();
    // The wait this is about.
    ASSERT_GT(answered - asked, kHandleIdleLimit) << answer->body();
    EXPECT_TRUE(HasResult(answer->body(), rapidjson::kArrayType)) << answer->body();

    const std::string expired = "expired handle " + handle + " ";
    ASSERT_TRUE(Eventually([&] { return Log().find(expired) != std::string::npos; }, 60s)) << Log();
    const auto closed = Clock::now();
    // Not before the idle limit after the answer; its check runs a moment after that.
    EXPECT_GT(closed - answered, kHandleIdleLimit - 1s);
    EXPECT_LT(closed - answered, kHandleIdleLimit + 10s);
}

// A hub unplugged and plugged in again three times, each quicker than one of its
// commands, with no client's work on it or while a client's script runs on it (a REST
// command script, a REST settings script, a JSON-RPC batch): the script ends between two
// lines, answered, and the hub is read and polled again within seconds of its return.
TEST_F(SeveralHubs, AHubPluggedBackQuicklyIsPolledAgainWithinSecondsAndAScriptOnItEnds) {
    // Hub 1's settings lines take a second each too.
    ASSERT_EQ(Tell("hub 1 fault delay 1000 settings_set"), "ok");
    enum class Work { None, Script, Settings, Batch };
    for (const Work work : {Work::None, Work::Script, Work::Settings, Work::Batch}) {
        SCOPED_TRACE(static_cast<int>(work));
        HttpTestClient client(m_port);
        JsonStreamClient batch(m_port);
        const std::size_t beeped = Beeped(1), set = SettingsSet(1);
        if (work == Work::Script) {
            ASSERT_TRUE(client.Send(Script(1, 100)));
        } else if (work == Work::Settings) {
            ASSERT_TRUE(client.Send(Settings(1, 100)));
        } else if (work == Work::Batch) {
            ASSERT_TRUE(batch.Send(Beeps({1}, 100)));
        }
        // The hub leaves while its first line runs.
        if (work != Work::None) {
            ASSERT_TRUE(Eventually([&] { return Beeped(1) > beeped || SettingsSet(1) > set; })) << Log();
        }
        for (int round = 0; round < 3; ++round) Unplug(true);
        EXPECT_EQ(Tell("hub 1 clear-commands"), "ok");
        // Listed active, its port states current, and asked for them again and again.
        const std::string data = R"([")" + Serial(1) + R"(","protobuf",true])";
        std::string listed;
        EXPECT_TRUE(Eventually(
            [&] {
                listed = Ask(Call("qdrm_discover", R"(["all"])")).body;
                rapidjson::Document hubs;
                return json::ParseJSONText(hubs, listed) && hubs.HasMember("result") &&
                       hubs["result"].HasMember("SIM00001") &&
                       json::ToString(hubs["result"]["SIM00001"]["Status"], false) == R"("active")" &&
                       HasResult(Ask(Call("qdrm_connection_data", data)).body, rapidjson::kStringType) &&
                       Count(TellAll("hub 1 commands"), "state\n") >= 2;
            },
            10s))
            << listed << Log();
        // The script ended without its remaining lines, and said so.
        if (work == Work::Script || work == Work::Settings) {
            // Read only once it is there: a script that never ends would hold the read.
            ASSERT_TRUE(Eventually([&] { return client.Available() > 0; }, 10s)) << Log();
            const auto answer = client.Read(std::chrono::seconds(10));
            ASSERT_TRUE(answer) << Log();
            EXPECT_EQ(answer->result_int(), work == Work::Script ? 200 : 400) << answer->body();
            EXPECT_NE(answer->body().find("Not run, as the hub left the USB tree"), std::string::npos) << answer->body();
        }
        if (work == Work::Batch) {
            const auto answers = batch.Next(std::chrono::seconds(10));
            ASSERT_TRUE(answers) << Log();
            // Its later calls to the hub are not run: refused while the hub is away, or not
            // sent once it is back.
            EXPECT_TRUE(answers->find("The hub left the USB tree while the request ran") != std::string::npos ||
                        answers->find(R"("code":-10013,"message":"Hub was removed from USB")") != std::string::npos)
                << *answers;
        }
        EXPECT_LT(Beeped(1), beeped + 10);
        EXPECT_LT(SettingsSet(1), set + 10);
    }
}

// A command script and a settings script on hub 1 at once, the hub plugged back quickly:
// both end, answered, a script sent after its return runs every line, and one running as
// it leaves for good ends too.
TEST_F(SeveralHubs, TwoScriptsOnAHubPluggedBackEndAndAScriptAfterItsReturnRunsWhole) {
    ASSERT_EQ(Tell("hub 1 fault delay 1000 settings_set"), "ok");
    HttpTestClient script(m_port), settings(m_port);
    const std::size_t beeped = Beeped(1), set = SettingsSet(1);
    ASSERT_TRUE(script.Send(Script(1, 100)));
    ASSERT_TRUE(settings.Send(Settings(1, 100)));
    ASSERT_TRUE(Eventually([&] { return Beeped(1) > beeped || SettingsSet(1) > set; })) << Log();
    Unplug(true);
    for (HttpTestClient* client : {&script, &settings}) {
        ASSERT_TRUE(Eventually([&] { return client->Available() > 0; }, 10s)) << Log();
        const auto answer = client->Read();
        ASSERT_TRUE(answer) << Log();
        EXPECT_NE(answer->body().find("Not run, as the hub left the USB tree"), std::string::npos) << answer->body();
    }
    EXPECT_LT(Beeped(1), beeped + 10);
    EXPECT_LT(SettingsSet(1), set + 10);

    EXPECT_EQ(Tell("hub 1 clear-commands"), "ok");
    Asked after;
    ASSERT_TRUE(Eventually([&] { return (after = Ask(Script(1, 2))).status == 200; }, 10s)) << after.body;
    EXPECT_EQ(after.body.find("left the USB tree"), std::string::npos) << after.body;
    EXPECT_EQ(Count(after.body, ">> "), 2u) << after.body;
    EXPECT_EQ(Beeped(1), 2u);

    HttpTestClient last(m_port);
    ASSERT_TRUE(last.Send(Script(1, 100)));
    ASSERT_TRUE(Eventually([&] { return Beeped(1) > 2; })) << Log();
    Unplug(false);
    ASSERT_TRUE(Eventually([&] { return last.Available() > 0; }, 10s)) << Log();
    const auto answer = last.Read();
    ASSERT_TRUE(answer) << Log();
    EXPECT_NE(answer->body().find("Not run, as the hub left the USB tree"), std::string::npos) << answer->body();
}

}  // namespace busy
}  // namespace qdrm::test
