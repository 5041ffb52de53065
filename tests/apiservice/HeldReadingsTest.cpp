// Every reading the service holds of a hub is answered by one rule, through the real
// service on a simulated rack: whatever keeps a reading from being refreshed (a client's
// long script, replies that keep failing or lack a line, the hub closed as idle) or
// changes it through a line (a setting set through the command line or a script), no
// request is answered with the value the hub held before as current once the hub holds a
// new one (past the time a reading held by a pause or missed replies is allowed), and the
// new value is answered within a few poll periods once the hub can be read again.
#include <atomic>
#include <chrono>
#include <iterator>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommandScript.h"
#include "HttpTestClient.h"
#include "JsonRpcOverHttp.h"
#include "RackService.h"

namespace qdrm::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Reading { PortStates, Health, Gates, ProxyIdentity, Settings };
enum class Cause {
    LongScript,          // a client's script of slow lines holds the polls
    FailingReplies,      // the reading's replies keep failing
    IdleReopen,          // the hub is closed as idle, changes, and is opened by a read
    LineLackingAtStart,  // every health reply lacks its "5V Now" line from the first on
    LineLackingLater,    // health replies lose their "5V Now" line after reading whole
    SetThroughCli,       // qdrm_connection_cli: settings_unlock, then settings_set
    SetThroughScript,    // the REST command route: a script of the same two lines
};

struct Row {
    const char* name;
    Reading reading;
    Cause cause;
};

// How long after the change the old value may still be answered as current: a reading
// held by a pause of the polls counts as current for 5 s after its last refresh, one whose
// replies fail for up to three polls; one the hub changed while closed or through a line
// the service sent, never.
std::chrono::seconds Allowed(Cause cause) {
    switch (cause) {
        case Cause::LongScript:
        case Cause::FailingReplies:
        case Cause::LineLackingLater: return std::chrono::seconds(8);
        default: return std::chrono::seconds(0);
    }
}

// One way of reading: its answer, and what in it shows the old and the new value.
struct Route {
    std::function<std::string()> read;
    std::string oldMark;
    std::string newMark;
};

struct Sample {
    Clock::time_point sent;
    std::size_t route;
    std::string answer;
};

class HeldReadings : public RackService, public ::testing::WithParamInterface<Row> {
protected:
    HeldReadings() {
        m_hubs = 1;
        m_portsPerHub = 0;
        m_models = "Brisolt3-C10";
        m_logSections += "api.hub\n";
        if (GetParam().cause == Cause::LineLackingAtStart) m_rackLinesFirst = {"hub 1 fault garble health x"};
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    }
    void TearDown() override {
        StopSampling();
        RackService::TearDown();
    }

    std::string Get(const std::string& key, bool option = false) {
        return JsonRpcResult(m_port, "qdrm_connection_get",
                             R"(["SIM00001", ")" + key + (option ? R"(", true])" : R"("])"));
    }
    // A REST GET: its status and its body as compact JSON text.
    std::string Rest(const std::string& target) {
        HttpTestClient client(m_port);
        const auto answer = client.RoundTrip(HttpTestClient::Get(target));
        if (!answer) return "<no answer>";
        rapidjson::Document body;
        return std::to_string(answer->result_int()) + " " +
               (json::ParseJSONFileText(body, answer->body()) ? json::ToString(body, false) : answer->body());
    }
    // Runs command lines on the hub as a client's script does (REST); its answer.
    std::string Script(const std::string& lines) {
        HttpTestClient client(m_port);
        const auto answer = client.RoundTrip(CommandScript("SIM00001", lines));
        return answer ? std::to_string(answer->result_int()) + " " + answer->body() : "<no answer>";
    }
    std::size_t LinesReceived(const std::string& line) {
        return Count("\n" + TellAll("hub 1 commands") + "\n", "\n" + line + "\n");
    }

    // The routes that answer the row's reading, and the control lines that give the hub
    // its old and its new value.
    void Describe(Reading reading) {
        switch (reading) {
            case Reading::PortStates:
                m_routes = {{[this] { return Get("Port.2.Current_mA"); }, "300", "777"},
                            {[this] { return Rest("/api/v1/hubs/SIM00001/ports/2"); }, R"("value":300)",
                             R"("value":777)"}};
                m_oldLine = "hub 1 port 2 attach 300";
                m_newLine = "hub 1 port 2 current 777";
                m_failing = "hub 1 fault garble state x";
                break;
            case Reading::Health:
                m_routes = {{[this] { return Get("FiveVoltRail_V"); }, "5.12", "4.5"},
                            {[this] { return Get("Health"); }, R"("FiveVoltRail_V":5.12)", R"("FiveVoltRail_V":4.5)"}};
                m_newLine = "hub 1 health 5v 4.50";
                m_failing = "hub 1 fault reply health = *E400: Command 'he";
                break;
            case Reading::Gates:
                m_routes = {{[this] { return Get("Gates"); }, R"("2":"closed")", R"("2":"open")"}};
                m_newLine = "hub 1 port 2 gate O";
                m_failing = "hub 1 fault reply proxy state = *E400: Command 'pro";
                break;
            case Reading::ProxyIdentity:
                m_routes = {{[this] { return Get("FirmwareRequirements"); }, R"("Firmware":"1.10")",
                             R"("Firmware":"1.20")"},
                            {[this] { return Rest("/api/v1/hubs/SIM00001"); }, R"("version":"1.10")",
                             R"("version":"1.20")"}};
                m_newLine = "hub 1 identity proxy-firmware 1.20";
                break;
            case Reading::Settings:
                m_routes = {{[this] { return Get("Settings", true); }, R"("beep":"1")", R"("beep":"0")"},
                            {[this] { return Rest("/api/v1/hubs/SIM00001"); }, R"("beep":"1")", R"("beep":"0")"}};
                break;
        }
        // Health that never gave its 5 V reading has none: any number for it is made up.
        if (GetParam().cause == Cause::LineLackingAtStart)
            m_routes = {{[this] { return Get("FiveVoltRail_V"); }, "0.0", "5.12"},
                        {[this] { return Get("Health"); }, R"("FiveVoltRail_V":)", R"("FiveVoltRail_V":5.12)"}};
        if (GetParam().cause == Cause::LineLackingLater) m_failing = "hub 1 fault garble health x";
    }

    // Every route's answer now, for a failure's message.
    std::string Answers() {
        std::string text;
        for (const Route& route : m_routes) text += route.read().substr(0, 2000) + "\n";
        return text;
    }
    bool Shows(std::size_t route, const std::string& mark) {
        return m_routes[route].read().find(mark) != std::string::npos;
    }
    bool EveryRouteShows(bool newValue) {
        for (std::size_t route = 0; route < m_routes.size(); ++route)
            if (!Shows(route, newValue ? m_routes[route].newMark : m_routes[route].oldMark)) return false;
        return true;
    }

    // Reads every route in turn, on a thread of its own, until stopped.
    void StartSampling() {
        m_sampling = true;
        m_sampler = std::thread([this] {
            while (m_sampling.load()) {
                for (std::size_t route = 0; route < m_routes.size() && m_sampling.load(); ++route) {
                    const auto sent = Clock::now();
                    std::string answer = m_routes[route].read();
                    std::lock_guard lock(m_mutex);
                    m_samples.push_back({sent, route, std::move(answer)});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void StopSampling() {
        m_sampling = false;
        if (m_sampler.joinable()) m_sampler.join();
    }
    // The first answer of each route that shows the new value, asked at or after `from`.
    bool NewValueSeenSince(Clock::time_point from) {
        std::lock_guard lock(m_mutex);
        for (std::size_t route = 0; route < m_routes.size(); ++route) {
            bool seen = false;
            for (const Sample& sample : m_samples)
                seen = seen || (sample.route == route && sample.sent >= from &&
                                sample.answer.find(m_routes[route].newMark) != std::string::npos);
            if (!seen) return false;
        }
        return true;
    }

    std::vector<Route> m_routes;
    std::string m_oldLine, m_newLine, m_failing;
    std::atomic<bool> m_sampling{false};
    std::thread m_sampler;
    std::mutex m_mutex;
    std::vector<Sample> m_samples;
};

TEST_P(HeldReadings, NoOldValueIsAnsweredAsCurrentAndTheNewOneComesSoon) {
    const Row row = GetParam();
    Describe(row.reading);
    if (!m_oldLine.empty()) {
        ASSERT_EQ(Tell(m_oldLine), "ok");
    }
    if (row.cause != Cause::LineLackingAtStart) {
        ASSERT_TRUE(Eventually([&] { return EveryRouteShows(false); })) << Answers();
    }
    // A hub held open throughout, but by the row that has it closed as idle.
    const bool idle = row.cause == Cause::IdleReopen;
    if (!idle) {
        ASSERT_NE(JsonRpcResult(m_port, "qdrm_connection_open", R"(["SIM00001"])").front(), '{');
    }

    std::thread script;
    Clock::time_point changed;
    if (idle) {
        const std::size_t from = Log().size();
        ASSERT_TRUE(LogShows("LocalDevice::DoDeactivate() idle, stays read", from, std::chrono::seconds(30)))
            << Log().substr(from);
    } else if (row.cause != Cause::SetThroughCli && row.cause != Cause::SetThroughScript) {
        StartSampling();
    }
    switch (row.cause) {
        case Cause::LongScript: {
            // 30 lines of half a second each: 15 s without a poll.
            ASSERT_EQ(Tell("hub 1 fault delay 500 id"), "ok");
            ASSERT_EQ(Tell("hub 1 clear-commands"), "ok");
            std::string lines;
            for (int n = 0; n < 30; ++n) lines += "id\n";
            script = std::thread([this, lines] { EXPECT_EQ(Script(lines).substr(0, 4), "200 "); });
            ASSERT_TRUE(Eventually([&] { return LinesReceived("id") >= 2; }));
            break;
        }
        case Cause::FailingReplies:
        case Cause::LineLackingLater: ASSERT_EQ(Tell(m_failing), "ok"); break;
        default: break;
    }
    if (row.cause == Cause::SetThroughCli) {
        EXPECT_EQ(JsonRpcResult(m_port, "qdrm_connection_cli", R"(["SIM00001", "settings_unlock"])"), R"(["Unlocked"])");
        EXPECT_EQ(JsonRpcResult(m_port, "qdrm_connection_cli", R"(["SIM00001", "settings_set beep 0"])"),
                  R"(["Setting updated"])");
        changed = Clock::now();
        StartSampling();
    } else if (row.cause == Cause::SetThroughScript) {
        EXPECT_EQ(Script("settings_unlock\nsettings_set beep 0\n").substr(0, 4), "200 ");
        changed = Clock::now();
        StartSampling();
    } else if (row.cause == Cause::LineLackingAtStart) {
        changed = Clock::now();
        if (!m_sampling) StartSampling();
        std::this_thread::sleep_for(std::chrono::seconds(8));
    } else {
        ASSERT_EQ(Tell(m_newLine), "ok");
        changed = Clock::now();
        if (idle) StartSampling();
        // The cause goes on for a while: past what the old value may be answered for.
        if (row.cause != Cause::LongScript) std::this_thread::sleep_for(Allowed(row.cause) + std::chrono::seconds(4));
    }
    // The hub can be read again.
    if (script.joinable()) script.join();
    ASSERT_EQ(Tell("hub 1 fault clear"), "ok");
    const auto readable = Clock::now();
    // Replies set aside for failing are asked again within 10 s.
    EXPECT_TRUE(Eventually([&] { return NewValueSeenSince(readable); }, std::chrono::seconds(25)))
        << "the new value was not answered soon after the hub could be read again";
    StopSampling();

    // A reading never given has no old value once the hub gives it.
    const auto until = row.cause == Cause::LineLackingAtStart ? readable : Clock::time_point::max();
    std::size_t old = 0;
    std::string first;
    for (const Sample& sample : m_samples) {
        if (sample.sent <= changed + Allowed(row.cause) || sample.sent >= until) continue;
        if (sample.answer.find(m_routes[sample.route].oldMark) == std::string::npos) continue;
        if (old++ == 0)
            first = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(sample.sent - changed).count()) +
                    " ms after the change: " + sample.answer;
    }
    EXPECT_EQ(old, 0u) << "old values answered as current, the first " << first;
}

// Reads answered from what the hub's records hold wait on no client's script: neither for
// a worker of the hub's lane, which scripts may fill, nor for a reading no read can refresh
// before the script that changed it ends.
class HeldReadingsBesideScripts : public RackService {
protected:
    HeldReadingsBesideScripts() {
        m_hubs = 1;
        m_portsPerHub = 0;
        m_models = "Brisolt3-C10";
        m_logSections += "api.hub\n";
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
        ASSERT_NE(JsonRpcResult(m_port, "qdrm_connection_open", R"(["SIM00001"])").front(), '{');
        ASSERT_TRUE(Eventually([&] { return Get("Gates").find(R"("1":"closed")") != std::string::npos; }))
            << Get("Gates");
        ASSERT_EQ(Tell("hub 1 fault delay 500 id"), "ok");
        ASSERT_EQ(Tell("hub 1 clear-commands"), "ok");
    }
    std::string Get(const std::string& key) {
        return JsonRpcResult(m_port, "qdrm_connection_get", R"(["SIM00001", ")" + key + R"("])");
    }
    // A client's script of lines (REST) on a thread of its own; `running` counts it until it ends.
    std::thread Script(std::string lines) {
        ++m_running;
        return std::thread([this, lines = std::move(lines)] {
            HttpTestClient client(m_port);
            const auto answer = client.RoundTrip(CommandScript("SIM00001", lines));
            EXPECT_TRUE(answer && answer->result_int() == 200);
            --m_running;
        });
    }
    bool LinesReceived(const std::string& line, std::size_t count) {
        return Eventually([&] {
            return Count("\n" + TellAll("hub 1 commands") + "\n", "\n" + line + "\n") >= count;
        });
    }
    // Reads with `read` until the scripts end: the slowest answer, with what it was.
    std::string Slowest(const std::function<std::string()>& read, Clock::duration& slowest) {
        std::string text;
        slowest = {};
        while (m_running.load() != 0) {
            const auto sent = Clock::now();
            std::string answer = read();
            const auto took = Clock::now() - sent;
            // Each answer is the reading, or that it is not current: never a timeout.
            EXPECT_TRUE(answer.find(R"("code")") == std::string::npos || answer.find("-10009") != std::string::npos)
                << answer;
            if (took >= slowest) {
                slowest = took;
                text = std::move(answer);
            }
        }
        return text;
    }
    static long long Milliseconds(Clock::duration duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    }

    std::atomic<int> m_running{0};
};

// Two clients' scripts of 20 slow lines fill both workers of the hub's lane for 20 s: keys
// built from the hub's records answer at once all the while (their reading, or -10009).
// Waiting behind the scripts, they waited 10 s and more.
TEST_F(HeldReadingsBesideScripts, KeysFromHeldRecordsWaitForNoWorker) {
    std::string lines;
    for (int n = 0; n < 20; ++n) lines += "id\n";
    std::thread first = Script(lines), second = Script(lines);
    ASSERT_TRUE(LinesReceived("id", 2));
    const char* const keys[] = {"Gates", "Attached", "TotalCurrent_mA", "TotalPower_W",
                                "HardwareFlags", "Limits", "HardwareInformation"};
    std::size_t next = 0;
    Clock::duration slowest{};
    const std::string answer = Slowest([&] { return Get(keys[next++ % std::size(keys)]); }, slowest);
    first.join();
    second.join();
    EXPECT_GE(next, std::size(keys));
    EXPECT_LT(slowest, std::chrono::seconds(4)) << Milliseconds(slowest) << " ms for " << answer;
}

// A script's first line opens gate 1; no read of the gates can come before the script's
// end, 12 s later. Meanwhile a request that waits on the hub (a batch with a key its
// records do not hold) answers at once that the gates are not current, not after 5 s of
// waiting for a read; once the script ends, the open gate is read back.
TEST_F(HeldReadingsBesideScripts, AReadingAScriptChangedIsNotCurrentAtOnceUntilItEnds) {
    std::string lines = "proxy gate open 1\n";
    for (int n = 0; n < 24; ++n) lines += "id\n";
    std::thread script = Script(lines);
    ASSERT_TRUE(LinesReceived("id", 1));
    const auto batch = [this] {
        HttpTestClient client(m_port);
        auto request = JsonRpcRequest("qdrm_connection_get", "[]");
        request.body() =
            R"([{"jsonrpc":"2.0","id":1,"method":"qdrm_connection_get","params":["SIM00001","Gates"]},)"
            R"({"jsonrpc":"2.0","id":2,"method":"qdrm_connection_get","params":["SIM00001","EndpointUsage"]}])";
        const auto reply = client.RoundTrip(request);
        return reply ? reply->body() : std::string("<no answer>");
    };
    Clock::duration slowest{};
    std::size_t reads = 0, old = 0;
    const std::string answer = Slowest(
        [&] {
            std::string text = batch();
            ++reads;
            if (text.find(R"("1":"closed")") != std::string::npos) ++old;
            return text;
        },
        slowest);
    script.join();
    EXPECT_GE(reads, 1u);
    EXPECT_EQ(old, 0u) << "the gate's state before the script answered as current";
    EXPECT_LT(slowest, std::chrono::seconds(4)) << Milliseconds(slowest) << " ms for " << answer;
    EXPECT_TRUE(Eventually([&] { return Get("Gates").find(R"("1":"open")") != std::string::npos; }, 10s))
        << Get("Gates");
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(
    Pairs, HeldReadings,
    ::testing::Values(Row{"PortStatesThroughALongScript", Reading::PortStates, Cause::LongScript},
                      Row{"HealthThroughALongScript", Reading::Health, Cause::LongScript},
                      Row{"GatesThroughALongScript", Reading::Gates, Cause::LongScript},
                      Row{"PortStatesWhoseRepliesKeepFailing", Reading::PortStates, Cause::FailingReplies},
                      Row{"HealthWhoseRepliesKeepFailing", Reading::Health, Cause::FailingReplies},
                      Row{"GatesWhoseRepliesKeepFailing", Reading::Gates, Cause::FailingReplies},
                      Row{"PortStatesAfterAnIdleCloseAndReopen", Reading::PortStates, Cause::IdleReopen},
                      Row{"HealthAfterAnIdleCloseAndReopen", Reading::Health, Cause::IdleReopen},
                      Row{"GatesAfterAnIdleCloseAndReopen", Reading::Gates, Cause::IdleReopen},
                      Row{"HealthLackingALineFromTheStart", Reading::Health, Cause::LineLackingAtStart},
                      Row{"HealthLackingALineLater", Reading::Health, Cause::LineLackingLater},
                      Row{"ProxyIdentityAfterAReopenOverAChange", Reading::ProxyIdentity, Cause::IdleReopen},
                      Row{"SettingsSetThroughTheCommandLine", Reading::Settings, Cause::SetThroughCli},
                      Row{"SettingsSetThroughARestScript", Reading::Settings, Cause::SetThroughScript}),
    RowName);

}  // namespace
}  // namespace qdrm::test
