// What clients read of a hub follows the hub, through the real service on a simulated
// rack: a reading the hub's firmware refused is asked again once the hub may have
// changed, health and gate replies that fail are told apart from a refusal, port states
// that missed their refreshes (or that a client's long script holds) are never answered
// as current while the hub stays listed, short scripts of two clients that overlap leave
// the polls their turn, and garbled identity or board replies are asked again rather than
// listed.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "CommandScript.h"
#include "DataStorage_protobuf.pb.h"
#include "HttpTestClient.h"
#include "JsonRpcOverHttp.h"
#include "OvertakenRounds.h"
#include "RackService.h"
#include "qdrmlib/CompressedText.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRefused = R"({"code":-10003,"message":"Key not found - The hub gives no health readings"})";
constexpr const char* kHealthNotCurrent =
    R"({"code":-10009,"message":"System not ready. Try again - The hub's health readings are not current"})";
constexpr const char* kGatesNotCurrent =
    R"({"code":-10009,"message":"System not ready. Try again - The hub's gate states are not current"})";
constexpr const char* kPortsNotCurrent =
    R"({"code":-10009,"message":"System not ready. Try again - The hub's port states are not current"})";

class HubReadings : public RackService {
protected:
    HubReadings() {
        m_hubs = 2;
        m_portsPerHub = 8;
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    }
    std::string Result(const std::string& method, const std::string& params) {
        return JsonRpcResult(m_port, method, params);
    }
    std::string Get(const char* serial, const std::string& key) {
        return Result("qdrm_connection_get", std::string(R"([")") + serial + R"(", ")" + key + R"("])");
    }
    // The hub's qdrm_discover ["all"] entry; null when it is not listed.
    rapidjson::Document Entry(const char* serial) {
        rapidjson::Document all, entry;
        if (json::ParseJSONFileText(all, Result("qdrm_discover", R"(["all"])")) && all.IsObject() &&
            all.HasMember(serial))
            entry.CopyFrom(all[serial], entry.GetAllocator());
        return entry;
    }
    // The hub's snapshot (qdrm_connection_data) decoded as the recorder reads it; false
    // when the service gives none.
    bool Snapshot(const char* serial, pbs::Device& snapshot) {
        rapidjson::Document text;
        const std::string answer =
            Result("qdrm_connection_data", std::string(R"([")") + serial + R"(", "protobuf", true])");
        if (!json::ParseJSONFileText(text, answer) || !text.IsString()) return false;
        std::string bytes;
        return base64::DecodeAndDecompress(bytes, std::string_view(text.GetString(), text.GetStringLength())) &&
               snapshot.ParseFromString(bytes);
    }
    bool HealthUnavailable(const char* serial) {
        const rapidjson::Document entry = Entry(serial);
        return entry.IsObject() && entry.HasMember("HealthUnavailable") && entry["HealthUnavailable"].IsTrue();
    }
    // A REST GET: its status, and its body.
    std::pair<unsigned, std::string> Rest(const std::string& target) {
        HttpTestClient client(m_port);
        const auto answer = client.RoundTrip(HttpTestClient::Get(target));
        if (!answer) return {0, {}};
        return {answer->result_int(), answer->body()};
    }
    // Runs command lines on hub 1 as a client's script does (REST); true when answered 200.
    bool Script(const std::string& lines) {
        HttpTestClient client(m_port);
        const auto answer = client.RoundTrip(CommandScript("SIM00001", lines));
        return answer && answer->result_int() == 200;
    }
    // The "result" of a REST GET, as compact text.
    std::string RestResult(const std::string& target) {
        rapidjson::Document answer;
        if (!json::ParseJSONFileText(answer, Rest(target).second) || !answer.IsObject() || !answer.HasMember("result"))
            return {};
        return json::ToString(answer["result"], false);
    }
};

// Hub 1's firmware does not know "health" at first; its 5 V rail is over its limit.
class HubThatGainsHealth : public HubReadings {
protected:
    HubThatGainsHealth() { m_rackLinesFirst = {"hub 1 lacks health", "hub 1 health 5v-flags 2"}; }
};

// The hub gains "health" while it is away: back from an unplug, it is asked again, and
// its keys, its REST entry and its discover entry follow within seconds.
TEST_F(HubThatGainsHealth, IsAskedAgainWhenItComesBackFromAnUnplug) {
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Firmware") == R"("1.79")"; })) << Get("SIM00001", "Firmware");
    EXPECT_EQ(Get("SIM00001", "FiveVoltRail_V"), kRefused);
    EXPECT_TRUE(HealthUnavailable("SIM00001"));
    EXPECT_EQ(RestResult("/api/v1/hubs/SIM00001").find(R"("flags")"), std::string::npos)
        << RestResult("/api/v1/hubs/SIM00001");

    const std::size_t from = Log().size();
    ASSERT_EQ(Tell("unplug 1").substr(0, 2), "ok");
    ASSERT_EQ(Tell("hub 1 lacks health off"), "ok");
    ASSERT_EQ(Tell("plug 1").substr(0, 3), "ok ");
    ASSERT_TRUE(LogShows("Marked hub SIM00001 as reconnected", from)) << Log().substr(from);
    const auto back = Clock::now();
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "FiveVoltRail_V") == "5.12"; }, 15s))
        << Get("SIM00001", "FiveVoltRail_V");
    EXPECT_LT(Clock::now() - back, 15s);
    EXPECT_EQ(Get("SIM00001", "FiveVoltRail_flags"), R"("OV")");
    EXPECT_FALSE(HealthUnavailable("SIM00001"));
    EXPECT_NE(RestResult("/api/v1/hubs/SIM00001").find(R"("flags":{"5v":["over-voltage"]})"), std::string::npos)
        << RestResult("/api/v1/hubs/SIM00001");
}

// A client's script reboots the hub, which has gained "health" meanwhile: asked again.
TEST_F(HubThatGainsHealth, IsAskedAgainAfterAClientsScriptRebootsIt) {
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "FiveVoltRail_V") == kRefused; }))
        << Get("SIM00001", "FiveVoltRail_V");
    ASSERT_EQ(Tell("hub 1 lacks health off"), "ok");
    Script("beep 5\nreboot\n");
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "FiveVoltRail_V") == "5.12"; }, 15s))
        << Get("SIM00001", "FiveVoltRail_V");
    EXPECT_FALSE(HealthUnavailable("SIM00001"));
}

// Hub 1's firmware refuses "health"; hub 2's "health" is always answered by a refusal cut
// on its way, so its reader is set aside: its keys say that the readings are not
// current, not that the hub gives none.
class HubsRefusingOrFailingHealth : public HubReadings {
protected:
    HubsRefusingOrFailingHealth() {
        m_rackLinesFirst = {"hub 1 lacks health", "hub 2 fault reply health = *E400: Command 'he"};
    }
};

TEST_F(HubsRefusingOrFailingHealth, SayWhichOfTheTwoItIs) {
    ASSERT_TRUE(Eventually([&] { return Result("qdrm_discover", R"(["local"])") == R"(["SIM00001","SIM00002"])"; }))
        << Result("qdrm_discover", R"(["local"])");
    ASSERT_TRUE(LogShows("The reader of 'health' is set aside")) << Log();
    for (const char* key : {"Health", "Uptime_sec", "FiveVoltRail_V"}) {
        EXPECT_EQ(Get("SIM00001", key), kRefused) << key;
        EXPECT_EQ(Get("SIM00002", key), kHealthNotCurrent) << key;
    }
    EXPECT_TRUE(HealthUnavailable("SIM00001"));
    EXPECT_FALSE(HealthUnavailable("SIM00002")) << "its firmware refuses nothing";
    EXPECT_EQ(Entry("SIM00002")["Uptime_sec"].GetInt64(), 0) << "no reading made up";
}

// Hub 1's identity replies are garbled four times, hub 2's board description twice: each
// is asked again, and neither hub is ever listed without its identity or with no ports.
class HubsGarbledAtStart : public HubReadings {
protected:
    HubsGarbledAtStart() { m_rackLinesFirst = {"hub 1 fault garble id xxxx.", "hub 2 fault garble bd xx."}; }
};

TEST_F(HubsGarbledAtStart, AreListedOnlyOnceTheirIdentityAndBoardRead) {
    std::vector<std::string> wrong;
    const auto seen = [&](const char* serial) {
        const rapidjson::Document entry = Entry(serial);
        if (!entry.IsObject()) return false;
        const std::string text = json::ToString(entry, false);
        if (std::string(entry["Firmware"].GetString()) != "1.79" || entry["nrOfPorts"].GetUint() != 8)
            wrong.push_back(text);
        return true;
    };
    ASSERT_TRUE(Eventually([&] { return seen("SIM00001") & seen("SIM00002"); }));
    for (int i = 0; i < 10; ++i) {
        seen("SIM00001");
        seen("SIM00002");
    }
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    const std::string first = "\n" + TellAll("hub 1 commands");
    const std::string second = "\n" + TellAll("hub 2 commands");
    EXPECT_GE(Count(first, "\nid\n"), 5u) << first;
    EXPECT_GE(Count(second, "\nbd\n"), 3u) << second;
    EXPECT_EQ(Get("SIM00002", "nrOfPorts"), "8");
}

// Hub 1 has a proxy board whose gate replies come to fail: the gates it reported before
// are not answered as current while its reader is set aside, and follow the hub again
// once its replies read.
class HubWithFailingGates : public HubReadings {
protected:
    HubWithFailingGates() { m_models = "Brisolt3-C10"; }
};

// Hub 1 has a proxy board, hub 2 none. A gate reading set aside for replies that keep
// failing, and one the firmware refuses, are said so at once by `Gates`; a hub without
// gates answers false. `FirmwareRequirements` lists the hub's boards, each from its own
// identity, at once whatever its gates read. A refused reading is asked for again once
// the hub may have changed.
class HubsWithAndWithoutGates : public HubReadings {
protected:
    HubsWithAndWithoutGates() { m_models = "Brisolt3-C10,Velquor8S"; }
    // The "FormFactor" and "Firmware" of each board `FirmwareRequirements` lists, or its
    // answer when it is no list.
    std::string Boards(const char* serial) {
        const std::string text = Get(serial, "FirmwareRequirements");
        rapidjson::Document list;
        if (!json::ParseJSONFileText(list, text) || !list.IsArray()) return text;
        std::string boards;
        for (const auto& board : list.GetArray())
            boards += std::string(board["FormFactor"].GetString()) + " " + board["Firmware"].GetString() + ";";
        return boards;
    }
};

TEST_F(HubsWithAndWithoutGates, SayAtOnceWhyTheirGatesAreNotAnswered) {
    constexpr const char* kRefusedGates = R"({"code":-10003,"message":"Key not found - The hub gives no gate states"})";
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(R"("2":"closed")") != std::string::npos; }))
        << Get("SIM00001", "Gates");
    // The main board, and the proxy board with the proxy board's own firmware.
    constexpr const char* kBoards = "un 1.79;mc 1.10;";
    EXPECT_EQ(Boards("SIM00001"), kBoards);
    EXPECT_EQ(Boards("SIM00002"), "un 1.79;");
    EXPECT_EQ(Get("SIM00002", "Gates"), "false");
    const struct {
        const char* reply;
        const char* answer;
    } cases[] = {
        {"*E400: Command 'pro", kGatesNotCurrent},
        {"*E400: Command 'proxy' not recognised. Try 'help'", kRefusedGates},
    };
    for (const auto& [reply, answer] : cases) {
        SCOPED_TRACE(reply);
        ASSERT_EQ(Tell(std::string("hub 1 fault reply proxy state = ") + reply), "ok");
        ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Gates") == answer; }, 20s))
            << Get("SIM00001", "Gates");
        auto asked = Clock::now();
        EXPECT_EQ(Get("SIM00001", "Gates"), answer);
        EXPECT_LT(Clock::now() - asked, 3s) << "Gates waited";
        asked = Clock::now();
        EXPECT_EQ(Boards("SIM00001"), kBoards);
        EXPECT_LT(Clock::now() - asked, 3s) << "FirmwareRequirements waited";
        asked = Clock::now();
        EXPECT_EQ(Get("SIM00002", "Gates"), "false");
        EXPECT_LT(Clock::now() - asked, 3s) << "a hub without gates waited";
    }
    // The refusal holds until the hub may have changed: back from an unplug, its gates are
    // asked for again and answered as they are now.
    ASSERT_EQ(Tell("hub 1 fault reply proxy state off"), "ok");
    const std::size_t from = Log().size();
    ASSERT_EQ(Tell("unplug 1").substr(0, 2), "ok");
    ASSERT_EQ(Tell("hub 1 port 2 gate O"), "ok");
    ASSERT_EQ(Tell("plug 1").substr(0, 3), "ok ");
    ASSERT_TRUE(LogShows("Marked hub SIM00001 as reconnected", from)) << Log().substr(from);
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(R"("2":"open")") != std::string::npos; }))
        << Get("SIM00001", "Gates");
}

// Replies that fail: garbled, or whole but lacking gates of the hub (gate 2 among them),
// or lacking every gate.
TEST_F(HubWithFailingGates, AnswerNoGateStatesFrozenWhileTheirRepliesFail) {
    char gate = 'C';
    for (const char* reply : {"2, 0#~", "state of gates | 1, 0, C, 0.00, 0", "state of gates"}) {
        SCOPED_TRACE(reply);
        const std::string before = std::string(R"("2":")") + (gate == 'C' ? "closed" : "open") + "\"";
        // A reader set aside is asked again within 10 s.
        ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(before) != std::string::npos; }, 20s))
            << Get("SIM00001", "Gates");
        ASSERT_EQ(Tell(std::string("hub 1 fault reply proxy state = ") + reply), "ok");
        gate = gate == 'C' ? 'O' : 'C';
        ASSERT_EQ(Tell(std::string("hub 1 port 2 gate ") + gate), "ok");
        EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(before) == std::string::npos; }))
            << "the gates read before their replies failed are answered as current";
        ASSERT_EQ(Tell("hub 1 fault reply proxy state off"), "ok");
    }
    EXPECT_TRUE(LogShows("The reader of 'proxy state' is set aside")) << Log();
    const std::string now = std::string(R"("2":")") + (gate == 'C' ? "closed" : "open") + "\"";
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(now) != std::string::npos; }, 20s))
        << Get("SIM00001", "Gates");
}

// Gate replies that come and go (failing for a poll or two, then reading): the gates are
// answered as the last whole reply read them, or as not current; never as those of a hub
// without gates or of one that refuses them, and a gate moved meanwhile is seen once
// replies read again.
TEST_F(HubWithFailingGates, GateRepliesThatComeAndGoFollowTheWholeOnes) {
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(R"("2":"closed")") != std::string::npos; }))
        << Get("SIM00001", "Gates");
    ASSERT_EQ(Tell("hub 1 port 2 gate O"), "ok");
    for (int flap = 0; flap < 4; ++flap) {
        ASSERT_EQ(Tell("hub 1 fault reply proxy state = *E400: Command 'pro"), "ok");
        for (int read = 0; read < 2; ++read) {
            std::this_thread::sleep_for(700ms);
            const std::string answer = Get("SIM00001", "Gates");
            EXPECT_TRUE(answer.starts_with(R"({"1":)") || answer == kGatesNotCurrent) << flap << ": " << answer;
        }
        ASSERT_EQ(Tell("hub 1 fault reply proxy state off"), "ok");
        std::this_thread::sleep_for(1200ms);
    }
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(R"("2":"open")") != std::string::npos; }, 20s))
        << Get("SIM00001", "Gates");
}

// Hub 1's proxy board answers "proxy state" only after the 2 s a hub command has, from the
// start: its gates are never read, which `Gates` says at once once their requests have gone
// unanswered as often as port states may, rather than after a wait at every read.
class HubWhoseGatesNeverAnswer : public HubReadings {
protected:
    HubWhoseGatesNeverAnswer() {
        m_models = "Brisolt3-C10";
        m_rackLinesFirst = {"hub 1 fault delay 2500 proxy state"};
    }
};

TEST_F(HubWhoseGatesNeverAnswer, SayAtOnceThatTheGatesAreNotCurrent) {
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Firmware") == R"("1.79")"; })) << Get("SIM00001", "Firmware");
    std::string answer;
    const auto atOnce = [&] {
        const auto asked = Clock::now();
        answer = Get("SIM00001", "Gates");
        return answer == kGatesNotCurrent && Clock::now() - asked < 3s;
    };
    EXPECT_TRUE(Eventually(atOnce, 40s)) << "each Gates waited for gates that never come: " << answer;
    EXPECT_TRUE(atOnce()) << answer;
    // Replies in time again bring the gates back.
    ASSERT_EQ(Tell("hub 1 fault clear"), "ok");
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(R"("2":"closed")") != std::string::npos; }))
        << Get("SIM00001", "Gates");
}

// The hub answers "proxy state" only after the 2 s a hub command has: its replies never
// come in time.
TEST_F(HubWithFailingGates, AnswerNoGateStatesWhoseRequestsGoUnanswered) {
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(R"("2":"closed")") != std::string::npos; }))
        << Get("SIM00001", "Gates");
    ASSERT_EQ(Tell("hub 1 fault delay 2500 proxy state"), "ok");
    ASSERT_EQ(Tell("hub 1 port 2 gate O"), "ok");
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "Gates") == kGatesNotCurrent; }, 20s))
        << "the gates whose requests go unanswered are answered as current: " << Get("SIM00001", "Gates");
    ASSERT_EQ(Tell("hub 1 fault clear"), "ok");
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(R"("2":"open")") != std::string::npos; }, 20s))
        << Get("SIM00001", "Gates");
}

// The hub answers "health" only after the 2 s a hub command has: its readings are not
// current, by its keys, its REST entry and its discover entry alike, until replies come
// in time again.
TEST_F(HubReadings, HealthWhoseRequestsGoUnansweredIsNotCurrentOnAnyPath) {
    ASSERT_EQ(Tell("hub 1 health 5v-flags 2"), "ok");
    constexpr const char* kFlags = R"("flags":{"5v":["over-voltage"]})";
    ASSERT_TRUE(Eventually([&] { return RestResult("/api/v1/hubs/SIM00001").find(kFlags) != std::string::npos; }))
        << RestResult("/api/v1/hubs/SIM00001");
    ASSERT_EQ(Get("SIM00001", "FiveVoltRail_V"), "5.12");
    ASSERT_TRUE(Entry("SIM00001").HasMember("FiveVolt"));
    pbs::Device snapshot;
    ASSERT_TRUE(Snapshot("SIM00001", snapshot));
    ASSERT_TRUE(snapshot.m_health().has_m_5vone());
    ASSERT_EQ(Tell("hub 1 fault delay 2500 health"), "ok");
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "FiveVoltRail_V") == kHealthNotCurrent; }, 20s))
        << Get("SIM00001", "FiveVoltRail_V");
    EXPECT_EQ(Get("SIM00001", "Health"), kHealthNotCurrent);
    EXPECT_EQ(RestResult("/api/v1/hubs/SIM00001").find(kFlags), std::string::npos)
        << RestResult("/api/v1/hubs/SIM00001");
    const rapidjson::Document entry = Entry("SIM00001");
    EXPECT_TRUE(entry.IsObject() && !entry.HasMember("FiveVolt") && entry["Uptime_sec"].GetInt64() == 0)
        << json::ToString(entry, false);
    // The recorder's snapshot leaves the health out (its ports stay in), so no old reading
    // is stored under a fresh time.
    snapshot.Clear();
    EXPECT_TRUE(Eventually([&] { return Snapshot("SIM00001", snapshot); }, 20s));
    EXPECT_FALSE(snapshot.has_m_health());
    EXPECT_GT(snapshot.m_slots().m_slots_size(), 0);
    ASSERT_EQ(Tell("hub 1 fault clear"), "ok");
    EXPECT_TRUE(Eventually([&] { return Get("SIM00001", "FiveVoltRail_V") == "5.12"; }, 20s))
        << Get("SIM00001", "FiveVoltRail_V");
    EXPECT_TRUE(Eventually([&] { return Snapshot("SIM00001", snapshot) && snapshot.m_health().has_m_5vone(); }));
}

// A hub back from an unplug whose identity replies come cut short (without the serial
// number and what follows): it is never listed with the part of its identity they kept,
// and is asked again until a whole reply reads.
TEST_F(HubReadings, HubWhoseIdentityRepliesAreCutAfterAReplugKeepsItsIdentity) {
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Firmware") == R"("1.79")"; })) << Get("SIM00001", "Firmware");
    const std::size_t from = Log().size();
    ASSERT_EQ(Tell("unplug 1").substr(0, 2), "ok");
    ASSERT_EQ(Tell("hub 1 fault reply id = mfr:quendarium,mode:main,hw:Velquor8S,fw:1.7#~"), "ok");
    ASSERT_EQ(Tell("plug 1").substr(0, 3), "ok ");
    ASSERT_TRUE(LogShows("Marked hub SIM00001 as reconnected", from)) << Log().substr(from);
    std::set<std::string> firmware;
    const auto read = [&] {
        const rapidjson::Document entry = Entry("SIM00001");
        if (entry.IsObject() && entry.HasMember("Firmware")) firmware.insert(entry["Firmware"].GetString());
        firmware.insert(Get("SIM00001", "Firmware"));
    };
    const auto cut = [&] {
        return std::any_of(firmware.begin(), firmware.end(),
                           [](const std::string& answer) { return answer.find("1.7#~") != std::string::npos; });
    };
    // Read while the hub is asked again (or until it shows the cut identity).
    ASSERT_TRUE(Eventually([&] { return read(), cut() || Count("\n" + TellAll("hub 1 commands"), "\nid\n") >= 3; }));
    ASSERT_EQ(Tell("hub 1 fault reply id off"), "ok");
    EXPECT_TRUE(Eventually([&] { return read(), Get("SIM00001", "Firmware") == R"("1.79")"; }));
    // Answers of a hub read again may also say that it is not ready yet.
    EXPECT_FALSE(cut()) << "the part of the identity a cut reply kept was answered";
}

// A hub whose "state" replies are garbled: reads of its port states while it keeps them
// or not, and while a client's script pauses its polling.
class HubWithNoisyState : public HubReadings {
protected:
    // The hub's handle, opened at the first ask; an open that failed (a busy machine's
    // late answer, a hub not ready yet) is tried again at the next.
    std::string Handle() {
        if (m_handle.empty()) {
            const std::string opened = Result("qdrm_connection_open", R"(["SIM00001"])");
            const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
            if (opened.empty() || !std::all_of(opened.begin(), opened.end(), digit)) return opened;
            m_handle = opened;
        }
        return m_handle;
    }
    std::string Current(int port) {
        return Result("qdrm_connection_get",
                      "[" + Handle() + R"(, "Port.)" + std::to_string(port) + R"(.Current_mA"])");
    }
    bool Listed() {
        return Result("qdrm_discover", R"(["local"])") == R"(["SIM00001","SIM00002"])" &&
               RestResult("/api/v1/hubs").find(R"("serialNumber":"SIM00001")") != std::string::npos;
    }
    std::string m_handle;
};

// Every reply garbled: once the port states missed their refreshes at a few polls, no
// route answers them as current, and the recorder's snapshot is refused; the hub stays
// listed and its other keys answer. Whole replies bring the port states back.
TEST_F(HubWithNoisyState, PortStatesThatMissedTheirRefreshesAreNotAnsweredAsCurrent) {
    ASSERT_EQ(Tell("hub 1 port 2 attach 300"), "ok");
    ASSERT_TRUE(Eventually([&] { return Current(2) == "300"; })) << Current(2);
    ASSERT_EQ(Tell("hub 1 fault garble state x"), "ok");
    ASSERT_TRUE(Eventually([&] { return Current(2) == kPortsNotCurrent; }, 15s)) << Current(2);
    for (const char* key : {"Port.2.Mode", "Attached", "TotalCurrent_mA", "PortInfo.2", "PortsInfo"})
        EXPECT_EQ(Get("SIM00001", key), kPortsNotCurrent) << key;
    EXPECT_EQ(Result("qdrm_connection_data", R"(["SIM00001", "protobuf", true])"), kPortsNotCurrent);
    EXPECT_EQ(Rest("/api/v1/hubs/SIM00001/ports/2").first, 503u);
    EXPECT_EQ(Rest("/api/v1/hubs/SIM00001/ports").first, 503u);
    EXPECT_TRUE(Listed()) << "the hub left the lists";
    EXPECT_EQ(Get("SIM00001", "Firmware"), R"("1.79")");
    EXPECT_EQ(Get("SIM00001", "Port.2.VID"), "0") << "the device on the port is no port state";

    ASSERT_EQ(Tell("hub 1 fault garble state off"), "ok");
    EXPECT_TRUE(Eventually([&] { return Current(2) == "300"; }, 10s)) << Current(2);
    EXPECT_EQ(Rest("/api/v1/hubs/SIM00001/ports/2").first, 200u);
    EXPECT_EQ(Result("qdrm_connection_data", R"(["SIM00001", "protobuf", true])").front(), '"');
}

// One reply in three garbled, in bursts of up to three, for a while: no read answers a
// port state that missed its refreshes at more than a couple of polls, every change is
// seen within a few seconds, and the hub stays listed.
TEST_F(HubWithNoisyState, NoisyRepliesServeNoOldPortStateAndEveryChangeIsSeen) {
    ASSERT_EQ(Tell("hub 1 port 2 attach 100"), "ok");
    ASSERT_TRUE(Eventually([&] { return Current(2) == "100"; })) << Current(2);
    ASSERT_EQ(Tell("hub 1 fault garble state ..x..x..xxx..x..x......"), "ok");
    // The value set at each moment; the reads and when they were sent.
    std::map<int, Clock::time_point> set;
    std::vector<std::pair<Clock::time_point, int>> answers;
    int stale = 0;
    bool listed = true;
    const auto start = Clock::now();
    for (int value = 101; Clock::now() - start < 40s; ++value) {
        ASSERT_EQ(Tell("hub 1 port 2 current " + std::to_string(value)), "ok");
        set[value] = Clock::now();
        for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
            const auto asked = Clock::now();
            const std::string answer = Current(2);
            if (answer == kPortsNotCurrent)
                ++stale;
            else
                answers.emplace_back(asked, std::stoi(answer));
            std::this_thread::sleep_for(150ms);
        }
        listed = listed && Listed();
    }
    EXPECT_TRUE(listed) << "the hub left the lists";
    // The failed replies are one episode of the log, not a line each.
    EXPECT_EQ(Count(Log(), "Parser_state::Parse failed on"), 1u) << Log();
    // A value answered after it was replaced was current no longer ago than the polls
    // allowed to be missed (three, a second apart) and a slow machine's margin.
    Clock::duration oldest{};
    int oldestValue = 0;
    for (const auto& [asked, value] : answers) {
        const auto replaced = set.find(value + 1);
        if (replaced == set.end() || asked - replaced->second <= oldest) continue;
        oldest = asked - replaced->second;
        oldestValue = value;
    }
    EXPECT_LT(oldest, 7s) << "value " << oldestValue << " answered "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(oldest).count()
                          << " ms after it was replaced";
    // Each value, or a later one, is answered within a few seconds of being set.
    for (const auto& [value, when] : set) {
        if (Clock::now() - when < 10s) continue;
        const auto seen = std::find_if(answers.begin(), answers.end(), [&](const auto& answer) {
            return answer.second >= value && answer.first >= when;
        });
        ASSERT_NE(seen, answers.end()) << value;
        EXPECT_LT(seen->first - when, 8s) << "value " << value << " seen late";
    }
    RecordProperty("NotCurrentAnswers", stale);
}

// A client's long script pauses the hub's polling, and a port changes meanwhile: the
// state it holds counts as current only for a few seconds after its last refresh (5 s),
// after which the port key, the REST port entry and the recorder's snapshot say that it
// is not current; once the script ends, the change is answered. The script's lines take a
// second each until the test has its answers, then none: it runs as long as the questions
// need, up to its 60 lines, so that a machine slow to answer does not end it first.
TEST_F(HubWithNoisyState, AHubRunningALongScriptAnswersNoHeldPortStatePastAFewSeconds) {
    ASSERT_EQ(Tell("hub 1 port 2 attach 111"), "ok");
    ASSERT_TRUE(Eventually([&] { return Current(2) == "111"; })) << Current(2);
    ASSERT_EQ(Tell("hub 1 fault delay 1000 beep"), "ok");
    ASSERT_EQ(Tell("hub 1 clear-commands"), "ok");
    constexpr std::size_t kLines = 60;
    constexpr std::size_t kQuestions = 3;
    std::string lines;
    for (std::size_t n = 0; n < kLines; ++n) lines += "beep 5\n";
    const auto linesReceived = [&] { return Count("\n" + TellAll("hub 1 commands") + "\n", "\nbeep 5\n"); };
    std::thread script([&] { EXPECT_TRUE(Script(lines)); });
    // The script runs: polling pauses until it ends. The last refresh came before.
    ASSERT_TRUE(Eventually([&] { return linesReceived() >= 1; }));
    const auto began = Clock::now();
    ASSERT_EQ(Tell("hub 1 port 2 current 777"), "ok");
    // Each route's answers from 7 s into the script on, kept when the hub had not yet been
    // sent the script's last line afterwards: asked while the polls were certainly paused.
    std::vector<std::string> keys, snapshots;
    std::vector<std::pair<unsigned, std::string>> entries;
    for (std::size_t received = 1; received < kLines && keys.size() < kQuestions;) {
        const bool late = Clock::now() - began > 7s;
        const std::string key = Current(2);
        const auto entry = Rest("/api/v1/hubs/SIM00001/ports/2");
        const std::string snapshot = Result("qdrm_connection_data", R"(["SIM00001", "protobuf", true])");
        received = linesReceived();
        if (late && received < kLines) {
            keys.push_back(key);
            entries.push_back(entry);
            snapshots.push_back(snapshot.substr(0, 100));
        }
        std::this_thread::sleep_for(200ms);
    }
    // The rest of the script at once.
    EXPECT_EQ(Tell("hub 1 fault delay 0 beep"), "ok");
    script.join();
    EXPECT_EQ(keys.size(), kQuestions) << "too few questions answered while the script's " << kLines
                                       << " lines ran, a second each";
    for (const std::string& key : keys) EXPECT_EQ(key, kPortsNotCurrent);
    for (const auto& [status, body] : entries) EXPECT_EQ(status, 503u) << body;
    for (const std::string& snapshot : snapshots) EXPECT_EQ(snapshot, kPortsNotCurrent);
    EXPECT_TRUE(Eventually([&] { return Current(2) == "777"; }, 30s)) << Current(2);
    EXPECT_EQ(Rest("/api/v1/hubs/SIM00001/ports/2").first, 200u);
}

// A hub whose "state" replies list ports 1 to 4 of its 8 while port 5 changes: a reply
// that lacks a port is a missed refresh, so port 5's old state is not answered as current
// for long; whole replies bring the change.
TEST_F(HubWithNoisyState, APortLeftOutOfTheStateRepliesIsNotAnsweredAsCurrent) {
    ASSERT_EQ(Tell("hub 1 port 5 attach 300"), "ok");
    ASSERT_TRUE(Eventually([&] { return Current(5) == "300"; })) << Current(5);
    ASSERT_EQ(Tell("hub 1 fault reply state = 1, 0, S D, 0, 0, x, 0.00 | 2, 0, S D, 0, 0, x, 0.00 | "
                   "3, 0, S D, 0, 0, x, 0.00 | 4, 0, S D, 0, 0, x, 0.00"),
              "ok");
    ASSERT_EQ(Tell("hub 1 port 5 current 900"), "ok");
    EXPECT_TRUE(Eventually([&] { return Rest("/api/v1/hubs/SIM00001/ports/5").first == 503u; }, 15s))
        << Rest("/api/v1/hubs/SIM00001/ports/5").second;
    EXPECT_EQ(Current(5), kPortsNotCurrent);
    EXPECT_TRUE(Listed()) << "the hub left the lists";
    ASSERT_EQ(Tell("hub 1 fault reply state off"), "ok");
    EXPECT_TRUE(Eventually([&] { return Current(5) == "900"; }, 10s)) << Current(5);
}


// A hub that stops answering altogether is sent no polls while its link is brought back:
// its port states are not answered as current meanwhile, and follow the hub again once it
// answers.
TEST_F(HubWithNoisyState, AHubThatStopsAnsweringHasNoCurrentPortStates) {
    ASSERT_EQ(Tell("hub 1 port 2 attach 250"), "ok");
    ASSERT_TRUE(Eventually([&] { return Current(2) == "250"; })) << Current(2);
    ASSERT_EQ(Tell("hub 1 fault silent on"), "ok");
    ASSERT_EQ(Tell("hub 1 port 2 current 300"), "ok");
    EXPECT_TRUE(Eventually([&] { return Current(2) == kPortsNotCurrent; }, 20s)) << Current(2);
    EXPECT_EQ(Result("qdrm_connection_data", R"(["SIM00001", "protobuf", true])"), kPortsNotCurrent);
    EXPECT_EQ(Rest("/api/v1/hubs/SIM00001/ports/2").first, 503u);
    ASSERT_EQ(Tell("hub 1 fault silent off"), "ok");
    EXPECT_TRUE(Eventually([&] { return Current(2) == "300"; }, 30s)) << Current(2);
}

// A hub with gates that answers "state" in 300 ms, and two clients that each loop a script
// of three lines of a quarter of a second with gaps of up to 0.2 s: the scripts overlap,
// so that one of them always holds the hub's polling paused.
class HubWithTwoScriptingClients : public HubReadings {
protected:
    HubWithTwoScriptingClients() {
        m_models = "Brisolt3-C10";
        m_rackLinesFirst = {"hub 1 fault delay 300 state", "hub 1 fault delay 250 beep"};
    }
};

// Scripts and polls take turns: over 20 s of such scripts no read of the hub's port states,
// health or gates is answered "not current", and a port that changes meanwhile is seen.
TEST_F(HubWithTwoScriptingClients, LeaveThePollsTheirTurn) {
    ASSERT_EQ(Tell("hub 1 port 2 attach 100"), "ok");
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Port.2.Current_mA") == "100"; }))
        << Get("SIM00001", "Port.2.Current_mA");
    ASSERT_TRUE(Eventually([&] { return Get("SIM00001", "Gates").find(R"("2":"closed")") != std::string::npos; }))
        << Get("SIM00001", "Gates");
    struct Round {
        std::map<std::string, std::vector<std::string>> notCurrent;
        std::size_t reads = 0;
        int scripts = 0, refused = 0;
        bool seen = false;
        // The longest the machine held the reader past the end of its quarter-second pause.
        Clock::duration stalled{};
        bool Held() const { return notCurrent.empty() && refused == 0 && seen && scripts >= 10 && reads >= 10; }
    };
    // 20 s at least of the clients' scripts, with port 2 changed to `milliAmps` 8 s in; a
    // loaded machine that runs the readers or the clients slowly gets longer for the reads,
    // the scripts and the change they need.
    const auto play = [&](int milliAmps) {
        Round round;
        std::atomic<bool> stop{false};
        std::atomic<int> scripts{0}, refused{0};
        const auto client = [&](unsigned seed) {
            std::mt19937 random(seed);
            while (!stop.load()) {
                ++(Script("beep 5\nbeep 5\nbeep 5\n") ? scripts : refused);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
            }
        };
        std::thread first(client, 1), second(client, 2);
        const std::string value = std::to_string(milliAmps);
        std::optional<Clock::time_point> changed;
        const auto start = Clock::now();
        const auto enough = [&] { return round.reads >= 10 && scripts.load() >= 10 && round.seen; };
        while (Clock::now() - start < 20s || (!enough() && Clock::now() - start < 120s)) {
            if (!changed && Clock::now() - start > 8s) {
                EXPECT_EQ(Tell("hub 1 port 2 current " + value), "ok");
                changed = Clock::now();
            }
            for (const char* key : {"Port.2.Current_mA", "FiveVoltRail_V", "Gates"}) {
                const std::string answer = Get("SIM00001", key);
                if (answer.find("-10009") != std::string::npos) round.notCurrent[key].push_back(answer);
                if (changed && std::string_view(key) == "Port.2.Current_mA" && answer == value) round.seen = true;
            }
            ++round.reads;
            const auto pause = Clock::now();
            std::this_thread::sleep_for(250ms);
            round.stalled = std::max(round.stalled, Clock::now() - pause - 250ms);
        }
        stop.store(true);
        first.join();
        second.join();
        round.scripts = scripts.load();
        round.refused = refused.load();
        return round;
    };
    // A machine so loaded that it held the reader a second past its pause holds the
    // service's polls as well, towards the seconds a held reading counts as current: such a
    // round says nothing of the turns.
    constexpr auto kOvertaken = 1s;
    const Round round = PlayUntilJudged([&](int played) { return play(700 + played); }, kOvertaken);
    EXPECT_TRUE(round.Held() || round.stalled <= kOvertaken) << "the machine held the reader up in every round";
    EXPECT_GE(round.scripts, 10) << "the clients' scripts did not run";
    EXPECT_EQ(round.refused, 0);
    EXPECT_GE(round.reads, 10u);
    for (const auto& [key, answers] : round.notCurrent)
        EXPECT_TRUE(answers.empty()) << key << ": " << answers.size() << " of " << round.reads << " reads, "
                                     << answers.front();
    EXPECT_TRUE(round.seen) << "the port's change was never answered: " << Get("SIM00001", "Port.2.Current_mA");
}

}  // namespace
}  // namespace qdrm::test
