// Clients driving simulated hubs through the real service's JSON-RPC, over HTTP and
// raw TCP: discovery results, handles, keys, settings and locks, and what reached the
// hubs' command lines.
#include <cstdio>
#include <functional>
#include <future>
#include <set>

#include "CommandScript.h"
#include "HttpTestClient.h"
#include "JsonRpcOverHttp.h"
#include "JsonStreamClient.h"
#include "RackService.h"
#include "RunningService.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::test {
namespace {

class HubJsonRpc : public RackService {
protected:
    // Hubs of one hub chip, whose charging ports the rack can put devices on.
    HubJsonRpc() { m_portsPerHub = 8; }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    }
    // The "result" (or the "error") of one request over HTTP.
    std::string Result(const std::string& method, const std::string& params) {
        return JsonRpcResult(m_port, method, params);
    }
    // The hub's 5 V reading, from its health record (the answer to `Health`); -1 when it has none.
    double FiveVolts(const char* serial) { return FiveVoltsIn(Health(serial)); }
    std::string Health(const char* serial) {
        return Result("qdrm_connection_get", std::string(R"([")") + serial + R"(", "HEALTH"])");
    }
    static double FiveVoltsIn(const std::string& text) {
        rapidjson::Document health;
        if (!json::ParseJSONFileText(health, text) || !health.IsObject() || !health.HasMember("FiveVoltRail_V"))
            return -1;
        return health["FiveVoltRail_V"].GetDouble();
    }
    // The command lines hub `n` received since the last call, without the reads the
    // service makes by itself (its polls, and the first reads of a hub it activates).
    std::vector<std::string> Commands(int n) {
        static const std::set<std::string> own{"",         "state",       "health",      "id",
                                               "bd",       "system",      "limits",      "settings_display",
                                               "proxy id", "proxy state", "proxy health"};
        std::istringstream text(TellAll("hub " + std::to_string(n) + " commands"));
        Tell("hub " + std::to_string(n) + " clear-commands");
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            if (!own.count(line)) lines.push_back(line);
        return lines;
    }
};

TEST_F(HubJsonRpc, DiscoversTheRackWithEachHubsMembers) {
    rapidjson::Document all;
    // A hub that discovery wakes is listed once it is read again, which a busy machine may delay.
    ASSERT_TRUE(Eventually([&] {
        return json::ParseJSONFileText(all, Result("qdrm_discover", R"(["all"])")) && all.IsObject() &&
               all.MemberCount() == 3;
    })) << json::ToString(all, false);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string serial = "SIM0000" + std::to_string(i + 1);
        ASSERT_TRUE(all.HasMember(serial.c_str())) << serial;
        const rapidjson::Value& hub = all[serial.c_str()];
        std::vector<std::string> names;
        for (const auto& member : hub.GetObject()) names.emplace_back(member.name.GetString());
        const std::vector<std::string> expected{"Status",
                                                "Manufacturer",
                                                "Firmware",
                                                "Bootloader",
                                                "SerialNumber",
                                                "Group",
                                                "FormFactor",
                                                "PanelID",
                                                "Hardware",
                                                "LEDPanel",
                                                "HostSerialPort",
                                                "USBVersion",
                                                "LocationID",
                                                "HostPortLocationID",
                                                "RootLocationIDs",
                                                "nrOfPorts",
                                                "ExtPSU",
                                                "Uptime_sec",
                                                "Rebooted",
                                                "SyncSupported",
                                                "FiveVolt",
                                                "TwelveVolt",
                                                "TemperatureMonitoring",
                                                "HardwareFlags",
                                                "Devices"};
        EXPECT_EQ(names, expected) << serial;
        EXPECT_STREQ(hub["SerialNumber"].GetString(), serial.c_str());
        EXPECT_EQ(hub["HostSerialPort"].GetString(), m_ports[i]);
        EXPECT_EQ(hub["nrOfPorts"].GetUint(), 8u);
        EXPECT_STREQ(hub["Firmware"].GetString(), "1.79");
        EXPECT_STREQ(hub["HardwareFlags"].GetString(), "SLET");
        EXPECT_EQ(hub["USBVersion"].GetDouble(), 2.1);
    }
    EXPECT_TRUE(Eventually([&] {
        return Result("qdrm_discover", R"(["local"])") == R"(["SIM00001","SIM00002","SIM00003"])";
    })) << Result("qdrm_discover", R"(["local"])");
    EXPECT_EQ(Result("qdrm_discover", R"(["remote"])"), "false");
    EXPECT_EQ(Result("qdrm_discover", R"(["Local"])"),
              R"x({"code":-32602,"message":"Usage: qdrm_discover('local' | 'docks' | 'all')"})x");
    EXPECT_EQ(Result("qdrm_discover", "[]"),
              R"x({"code":-32602,"message":"Usage: qdrm_discover('local' | 'docks' | 'remote' | 'all')"})x");
    EXPECT_EQ(Result("qdrm_discover_id_to_os_reference", R"(["SIM00002"])"), "\"" + m_ports[1] + "\"");
}

TEST_F(HubJsonRpc, OpensHubsReadsAndSetsKeysAndCloses) {
    EXPECT_EQ(Result("qdrm_connection_open", R"(["SIM00001"])"), "2");
    EXPECT_EQ(Result("qdrm_connection_open", R"(["SIM00001", "local"])"), "3");
    EXPECT_EQ(Result("qdrm_connection_open", R"(["NOSUCHHUB"])"), R"({"code":-10001,"message":"ID not found"})");
    EXPECT_EQ(Result("qdrm_connection_open", R"(["SIM00001", "remote"])"),
              R"({"code":-32602,"message":"Invalid params"})");

    EXPECT_EQ(Result("qdrm_connection_get", R"([2, "Firmware"])"), R"("1.79")");
    EXPECT_EQ(Result("qdrm_hub_get", R"([2, "FIRMWARE"])"), R"("1.79")");
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00003", "nrOfPorts"])"), "8");
    EXPECT_EQ(Result("qdrm_connection_get", R"([2, "Port.0.Mode"])"), R"({"code":-10003,"message":"Key not found"})");
    EXPECT_EQ(Result("qdrm_connection_get", R"([2, ""])"),
              R"x({"code":-32602,"message":"Usage: qdrm_connection_get(ConnectionHandle, 'GetDictionaryName')"})x");
    // The other names of the same methods name themselves.
    EXPECT_EQ(Result("qdrm_hub_get", R"([2, ""])"),
              R"x({"code":-32602,"message":"Usage: qdrm_hub_get(ConnectionHandle, 'GetDictionaryName')"})x");
    EXPECT_EQ(Result("qdrm_hub_set", R"([2])"),
              R"x({"code":-32602,"message":"Usage: qdrm_hub_set(ConnectionHandle, 'GetDictionaryName', <Value>)"})x");
    EXPECT_EQ(Result("qdrm_connection_get", R"([99, "Firmware"])"), R"({"code":-10005,"message":"Invalid handle"})");

    Commands(1);
    EXPECT_EQ(Result("qdrm_connection_set", R"([2, "Port.1.mode", "charge"])"), "true");
    EXPECT_EQ(Result("qdrm_hub_set", R"(["SIM00001", "ClearLCD"])"), "true");
    EXPECT_EQ(Result("qdrm_connection_set", R"([2, "Beep", 1.5])"),
              R"({"code":-32602,"message":"Invalid params - Got number, but expected unsigned integer"})");
    EXPECT_EQ(Result("qdrm_connection_set", R"([2, "Port.1.mode", "Charge"])"),
              R"x({"code":-32602,"message":"Invalid params - Unexpected mode 'Charge' (Requires (legacy) 's' | 'c' | )x"
              R"x('b' | 'o', or (updated) 'on', 'off', 'charge', 'detect')"})x");
    EXPECT_EQ(Result("qdrm_connection_set", R"([2, "NoSuchKey", 1])"),
              R"({"code":-10003,"message":"Key not found - NoSuchKey"})");
    EXPECT_EQ(Result("qdrm_connection_set", R"([2, 5, true])"), R"({"code":-10013,"message":"Hub not found"})");
    // Only the accepted values reached the hub.
    EXPECT_EQ(Commands(1), (std::vector<std::string>{"mode c 1", "clcd"}));

    rapidjson::Document keys;
    ASSERT_TRUE(json::ParseJSONFileText(keys, Result("qdrm_connection_setdictionary", "[2]")));
    ASSERT_TRUE(keys.IsArray());
    EXPECT_STREQ(keys[0].GetString(), "Beep");
    ASSERT_TRUE(json::ParseJSONFileText(keys, Result("qdrm_connection_getdictionary", "[2]")));
    ASSERT_TRUE(keys.IsArray());
    EXPECT_GT(keys.Size(), 8u * 19u);

    EXPECT_EQ(Result("qdrm_connection_remote_apiversion", "[2]"), "[3,24]");
    EXPECT_EQ(Result("qdrm_connection_close", "[2]"), "true");
    EXPECT_EQ(Result("qdrm_connection_get", R"([2, "Firmware"])"), R"({"code":-10005,"message":"Invalid handle"})");
    EXPECT_EQ(Result("qdrm_connection_close", R"(["SIM00001"])"),
              R"x({"code":-32602,"message":"Usage: qdrm_connection_close(ConnectionHandle)"})x");
    EXPECT_EQ(Result("qdrm_connection_get", R"([3, "Firmware"])"), R"("1.79")");
}

TEST_F(HubJsonRpc, SendsCommandLinesSettingsAndSnapshots) {
    Commands(2);
    EXPECT_EQ(Result("qdrm_connection_cli", R"(["SIM00002", "  beep 5  "])"), "[]");
    EXPECT_EQ(Result("qdrm_connection_cli", R"(["SIM00002", "beep 5\r\nreboot"])"),
              R"(["A hub command is printable ASCII text"])");
    EXPECT_EQ(Commands(2), std::vector<std::string>{"beep 5"});

    // A settings line with a name the hub's language could not hold never reaches it.
    const std::string refused = Result("qdrm_connection_set", R"(["SIM00002", "settings", "settings_set a;b 1"])");
    EXPECT_EQ(Commands(2), std::vector<std::string>{}) << refused;
    const std::string output =
        Result("qdrm_connection_set", R"(["SIM00002", "settings", "settings_unlock\nsettings_set brightness 50"])");
    EXPECT_EQ(output.front(), '"') << output;
    EXPECT_EQ(Commands(2), (std::vector<std::string>{"settings_unlock", "settings_set brightness 50"})) << output;
    ASSERT_TRUE(Eventually([&] {
        return Result("qdrm_connection_get", R"(["SIM00002", "settings", true])").find(R"("brightness":"50")") !=
               std::string::npos;
    }));

    EXPECT_EQ(Result("qdrm_connection_data", R"(["SIM00002", "json", true])"),
              R"({"code":-32602,"message":"Invalid params"})");
    EXPECT_EQ(Result("qdrm_connection_data", R"(["SIM00002", "protobuf"])"),
              R"({"code":-32602,"message":"Invalid params"})");
    const std::string snapshot = Result("qdrm_connection_data", R"(["SIM00002", "protobuf", true])");
    EXPECT_GT(snapshot.size(), 20u);
    EXPECT_EQ(snapshot.front(), '"');
}

// Hubs whose closing and opening the log shows.
class HubIdleClose : public HubJsonRpc {
protected:
    HubIdleClose() { m_logSections += "api.hub\n"; }
};

// A hub closed because nobody used it answers, once asked again, with what changed on it
// while it was closed: its first answer is never what it said before. (An opening whose
// first try at the hub's prompt fails, as a loaded machine may make it, refuses the client
// as not ready while the link tries again: that is no answer, and the client asks again.
// That an opening after an idle close succeeds on its first try, given time for the hub's
// prompt, is the local hub's own test.)
TEST_F(HubIdleClose, HubClosedAsIdleAnswersWithWhatChangedMeanwhile) {
    EXPECT_EQ(FiveVolts("SIM00002"), 5.12);
    const std::size_t from = Log().size();
    ASSERT_TRUE(LogShows("[" + m_ports[1] + "] LocalDevice::DoDeactivate() idle, stays read", from)) << Log().substr(from);
    ASSERT_EQ(Tell("hub 2 health 5v 4.87"), "ok");
    std::string first;
    Eventually([&] {
        first = Health("SIM00002");
        return first != R"({"code":-10009,"message":"Hub is still initialising"})";
    }, 60s);
    EXPECT_EQ(FiveVoltsIn(first), 4.87) << first;
    const std::string snapshot = Result("qdrm_connection_data", R"(["SIM00002", "protobuf", true])");
    EXPECT_EQ(snapshot.front(), '"') << snapshot;
}

// Every collection of the recorder lists the hubs, which opens again each hub nobody
// holds, and an opening reads the hub's board again: a healthy hub's port map (and the
// line that clears it) and the list of hubs are logged once, however often it reopens.
TEST_F(HubIdleClose, AHubOpenedAgainAndAgainLogsItsPortMapOnce) {
    const std::string idle = "[" + m_ports[1] + "] LocalDevice::DoDeactivate() idle, stays read";
    const std::string read = "[" + m_ports[1] + "] Everything parsed";
    const auto boards = [&] { return Count("\n" + TellAll("hub 2 commands"), "\nbd\n"); };
    std::size_t maps = 0, clearings = 0, lists = 0;
    for (int reopen = 0; reopen < 3; ++reopen) {
        SCOPED_TRACE(reopen);
        const std::size_t from = Log().size();
        ASSERT_TRUE(LogShows(idle, from, 30s)) << Log().substr(from);
        // What the hub's first read logged; the lists of the openings before, long done.
        const std::string log = Log();
        if (reopen == 0) {
            maps = Count(log, "Port mappings on SIM00002 are:");
            clearings = Count(log, "Clear port mappings on SIM00002");
            lists = Count(log, "Auto discovered devices:");
            ASSERT_GE(maps, 1u) << log;
        } else {
            EXPECT_EQ(Count(log, "Auto discovered devices:"), lists);
        }
        const std::size_t before = boards();
        const std::size_t opened = Log().size();
        EXPECT_NE(Result("qdrm_discover", R"(["all"])").find("SIM00002"), std::string::npos);
        ASSERT_TRUE(LogShows(read, opened, 30s)) << Log().substr(opened);
        EXPECT_GT(boards(), before) << "the opening did not read the board again";
    }
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Port mappings on SIM00002 are:"), maps);
    EXPECT_EQ(Count(log, "Clear port mappings on SIM00002"), clearings);
}

// Hubs with a proxy board, whose closing and opening the log shows.
class ProxyHubIdleClose : public HubIdleClose {
protected:
    ProxyHubIdleClose() { m_models = "Brisolt3-C10"; }
    std::string Gates() { return Result("qdrm_connection_get", R"(["SIM00002", "Gates"])"); }
};

// A gate that moves while its hub is closed (for want of clients, by a lock, by an
// unplug): the first `Gates` of each of two clients that ask at once after it opens again
// answers the gate as it is now, or that the gates are not current yet, never as it was
// before.
TEST_F(ProxyHubIdleClose, ReopenedHubNeverAnswersTheGatesOfItsLastSession) {
    const std::string idle = "[" + m_ports[1] + "] LocalDevice::DoDeactivate() idle, stays read";
    const struct {
        const char* close;
        const char* open;
    } ways[] = {{"idle", ""}, {"lock", "unlock"}, {"unplug 2", "plug 2"}};
    char gate = 'C';
    int answeredNow = 0;
    for (const auto& [close, open] : ways) {
        SCOPED_TRACE(close);
        const std::string before = std::string(R"("7":")") + (gate == 'C' ? "closed" : "open") + "\"";
        ASSERT_TRUE(Eventually([&] { return Gates().find(before) != std::string::npos; })) << Gates();
        const std::size_t from = Log().size();
        if (std::string_view(close) == "idle") {
            ASSERT_TRUE(LogShows(idle, from)) << Log().substr(from);
        } else if (std::string_view(close) == "lock") {
            ASSERT_EQ(Result("qdrm_connection_closeandlock", R"(["SIM00002"])"), "true");
        } else {
            ASSERT_EQ(Tell(close).substr(0, 2), "ok");
        }
        gate = gate == 'C' ? 'O' : 'C';
        ASSERT_EQ(Tell(std::string("hub 2 port 7 gate ") + gate), "ok");
        if (std::string_view(open) == "unlock") {
            ASSERT_EQ(Result("qdrm_connection_unlock", R"(["SIM00002"])"), "true");
        } else if (*open) {
            ASSERT_EQ(Tell(open).substr(0, 3), "ok ");
            ASSERT_TRUE(LogShows("Marked hub SIM00002 as reconnected", from)) << Log().substr(from);
        }
        // The first answer of each of two clients that ask at once, once the hub may be opened again.
        const auto firstAnswer = [&] {
            std::string first;
            Eventually([&] {
                first = Gates();
                return first.find("Hub is locked") == std::string::npos && first.find("-10013") == std::string::npos;
            });
            return first;
        };
        auto other = std::async(std::launch::async, firstAnswer);
        const std::string answers[] = {firstAnswer(), other.get()};
        const std::string now = std::string(R"("7":")") + (gate == 'C' ? "closed" : "open") + "\"";
        for (const std::string& first : answers) {
            EXPECT_EQ(first.find(before), std::string::npos) << "the gate of the last session: " << first;
            const bool current = first.find(now) != std::string::npos;
            answeredNow += current;
            EXPECT_TRUE(current || first.find(R"("code":-10009)") != std::string::npos) << first;
        }
    }
    EXPECT_GE(answeredNow, 1) << "no opening answered the gates at all";
}

// A `Gates` that waits for the gates of a hub opening again (its gate replies fail for a
// while) while the hub is unplugged and plugged back: it answers the gates as they are now,
// or that they are not current, never as they were before the hub closed.
TEST_F(ProxyHubIdleClose, AGatesReadWaitingThroughAnUnplugNeverAnswersTheLastSession) {
    ASSERT_TRUE(Eventually([&] { return Gates().find(R"("7":"closed")") != std::string::npos; })) << Gates();
    const std::size_t from = Log().size();
    ASSERT_TRUE(LogShows("[" + m_ports[1] + "] LocalDevice::DoDeactivate() idle, stays read", from))
        << Log().substr(from);
    ASSERT_EQ(Tell("hub 2 port 7 gate O"), "ok");
    ASSERT_EQ(Tell("hub 2 fault reply proxy state = *E400: Command 'pro"), "ok");
    auto waiting = std::async(std::launch::async, [&] { return Gates(); });
    ASSERT_TRUE(LogShows("LocalDevice::DoActivate()", from)) << Log().substr(from);
    ASSERT_EQ(Tell("unplug 2").substr(0, 2), "ok");
    ASSERT_EQ(Tell("hub 2 fault reply proxy state off"), "ok");
    ASSERT_EQ(Tell("plug 2").substr(0, 3), "ok ");
    const std::string answer = waiting.get();
    EXPECT_EQ(answer.find(R"("7":"closed")"), std::string::npos) << "the gate of the last session: " << answer;
    EXPECT_TRUE(answer.find(R"("7":"open")") != std::string::npos || answer.find("-10009") != std::string::npos ||
                answer.find("-10013") != std::string::npos)
        << answer;
    EXPECT_TRUE(Eventually([&] { return Gates().find(R"("7":"open")") != std::string::npos; })) << Gates();
}

TEST_F(HubJsonRpc, LockedHubsRefuseEveryoneUntilUnlocked) {
    EXPECT_EQ(Result("qdrm_connection_closeandlock", R"(["SIM00002"])"), "true");
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00002", "Firmware"])"),
              R"({"code":-10016,"message":"Hub is locked"})");
    EXPECT_EQ(Result("qdrm_connection_open", R"(["SIM00002"])"), R"({"code":-10016,"message":"Hub is locked"})");
    // A hub that discovery wakes is listed once it is read again, which a busy machine may delay.
    EXPECT_TRUE(Eventually([&] { return Result("qdrm_discover", R"(["local"])") == R"(["SIM00001","SIM00003"])"; }))
        << Result("qdrm_discover", R"(["local"])");
    EXPECT_EQ(Result("qdrm_connection_unlock", R"([7, "SIM00002"])"), "true");
    EXPECT_EQ(Result("qdrm_connection_closeandlock", R"(["NOSUCHHUB"])"),
              R"({"code":-10013,"message":"Hub not found"})");
    EXPECT_EQ(Result("qdrm_connection_closeandlock", R"([7])"), R"({"code":-10004,"message":"Error setting value"})");
    // An open waits 2 s for the hub to come back on its link, which a busy machine may
    // take longer for (and a timed-out open takes a number): opened once it is listed.
    EXPECT_TRUE(Eventually([&] { return Result("qdrm_discover", R"(["local"])") == R"(["SIM00001","SIM00002","SIM00003"])"; }))
        << Result("qdrm_discover", R"(["local"])");
    // The refused open took no handle number.
    EXPECT_EQ(Result("qdrm_connection_open", R"(["SIM00002"])"), "2");
    EXPECT_EQ(Result("qdrm_connection_closeandlock", R"(["all"])"), "true");
    EXPECT_EQ(Result("qdrm_connection_get", R"([2, "Firmware"])"), R"({"code":-10016,"message":"Hub is locked"})");
    EXPECT_EQ(Result("qdrm_connection_unlock", R"(["all"])"), "true");
    ASSERT_TRUE(Eventually([&] { return Result("qdrm_connection_get", R"([2, "Firmware"])") == R"("1.79")"; }));
}

// A lab locks a hub so that another program (a firmware tool that reboots it) may use its
// port. Held by a client all the while, the hub comes back to the USB tree on a new
// terminal, and moves to another one while it stays: the service opens neither until the
// hub is unlocked, and then once. Hub 3 does the same unlocked, as the witness that the
// service has taken each change in.
TEST_F(HubJsonRpc, LockedHubsTerminalStaysClosedThroughReturnsAndMovesUntilUnlocked) {
    // The simulator's count of opens of the hub's terminal, over every terminal it had.
    const auto opens = [this](int hub) {
        const std::string status = Tell("hub " + std::to_string(hub) + " status");
        const std::size_t at = status.find(" opens ");
        return at == std::string::npos ? -1 : std::stoi(status.substr(at + 7));
    };
    ASSERT_EQ(Result("qdrm_connection_open", R"(["SIM00002"])"), "2");
    ASSERT_EQ(Result("qdrm_connection_open", R"(["SIM00003"])"), "3");
    ASSERT_EQ(Result("qdrm_connection_closeandlock", R"(["SIM00002"])"), "true");
    const int locked = opens(2);
    ASSERT_GE(locked, 1);

    // Unplugged and plugged back (a reboot), then closed and opened on a new terminal.
    for (const auto& [leave, back] : {std::pair<std::string, std::string>{"unplug", "plug"}, {"close", "open"}}) {
        SCOPED_TRACE(back);
        const int witness = opens(3);
        const std::size_t from = Log().size();
        ASSERT_EQ(Tell(leave + " 2").substr(0, 2), "ok");
        ASSERT_EQ(Tell(leave + " 3").substr(0, 2), "ok");
        const std::string answer = Tell(back + " 2");
        ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
        const std::string port = answer.substr(3);
        ASSERT_EQ(Tell(back + " 3").substr(0, 3), "ok ");
        ASSERT_TRUE(LogShows(back == "plug" ? "Marked hub SIM00002 as reconnected" : "-> " + port + ")", from))
            << Log().substr(from);
        ASSERT_TRUE(Eventually([&] {
            return opens(3) > witness && Result("qdrm_connection_get", R"([3, "Firmware"])") == R"("1.79")";
        })) << "the witness never came back";
        EXPECT_EQ(opens(2), locked) << "the locked hub's terminal was opened";
        EXPECT_EQ(Result("qdrm_connection_get", R"([2, "Firmware"])"), R"({"code":-10016,"message":"Hub is locked"})");
    }

    EXPECT_EQ(Result("qdrm_connection_unlock", R"(["SIM00002"])"), "true");
    ASSERT_TRUE(Eventually([&] { return Result("qdrm_connection_get", R"([2, "Firmware"])") == R"("1.79")"; }))
        << Result("qdrm_connection_get", R"([2, "Firmware"])");
    EXPECT_EQ(opens(2), locked + 1);
}

// Hub 1's firmware does not know "health": it answers with the hub's whole refusal from
// the start.
class HubWithoutHealth : public HubJsonRpc {
protected:
    HubWithoutHealth() { m_rackLinesFirst = {"hub 1 fault reply health = " + std::string(kRefusal)}; }
    static constexpr const char* kRefusal = "*E400: Command 'health' not recognised. Try 'help'";
};

// The hub is read without its health: listed, its other keys answered. A refusal cut on
// its way (line noise) switches nothing off: once the replies are whole again, the hub's
// health follows it.
TEST_F(HubWithoutHealth, IsReadWithoutItWhileACutRefusalSwitchesNothingOff) {
    const auto listed = [&] { return Result("qdrm_discover", R"(["local"])"); };
    EXPECT_TRUE(Eventually([&] { return listed() == R"(["SIM00001","SIM00002","SIM00003"])"; })) << listed();
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "Firmware"])"), R"("1.79")");
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "nrOfPorts"])"), "8");
    EXPECT_EQ(Result("qdrm_connection_set", R"(["SIM00001", "Port.2.mode", "charge"])"), "true");

    ASSERT_EQ(Result("qdrm_connection_open", R"(["SIM00002"])"), "2");
    EXPECT_EQ(FiveVolts("SIM00002"), 5.12);
    ASSERT_EQ(Tell("hub 2 fault reply health = *E400: Command 'he"), "ok");
    ASSERT_EQ(Tell("hub 2 clear-commands"), "ok");
    ASSERT_TRUE(Eventually([&] {
        std::istringstream lines(TellAll("hub 2 commands"));
        int asked = 0;
        for (std::string line; std::getline(lines, line);) asked += line == "health";
        return asked >= 2;
    })) << "health was not asked for twice while its replies were cut";
    ASSERT_EQ(Tell("hub 2 fault clear"), "ok");
    ASSERT_EQ(Tell("hub 2 health 5v 4.87"), "ok");
    EXPECT_TRUE(Eventually([&] { return FiveVolts("SIM00002") == 4.87; })) << FiveVolts("SIM00002");
}

// A hub without health readings is never shown zeros for them: each health key names
// what is missing (an error a client does not retry as "try again"), and its discover
// entry keeps "Uptime_sec" and says that the hub gives no health. A refusal that starts
// mid-session drops the readings from before it.
TEST_F(HubWithoutHealth, AnswersNoMadeUpReadingsAndItsDiscoverEntrySaysSo) {
    const std::string missing = R"({"code":-10003,"message":"Key not found - The hub gives no health readings"})";
    const auto get = [&](const char* serial, const char* key) {
        return Result("qdrm_connection_get", std::string(R"([")") + serial + R"(", ")" + key + R"("])");
    };
    ASSERT_TRUE(Eventually([&] { return Result("qdrm_discover", R"(["local"])").find("SIM00001") != std::string::npos; }))
        << Result("qdrm_discover", R"(["local"])");
    for (const char* key : {"Health", "health", "Uptime_sec", "pwm_percent", "Rebooted", "FiveVoltRail_V",
                            "FiveVoltRailMax_V", "FiveVoltRail_flags"})
        EXPECT_EQ(get("SIM00001", key), missing) << key;
    const std::string keys = Result("qdrm_connection_getdictionary", R"(["SIM00001"])");
    EXPECT_EQ(keys.find("Uptime_sec"), std::string::npos) << keys;
    EXPECT_NE(keys.find("nrOfPorts"), std::string::npos) << keys;

    const auto entry = [&](const char* serial, rapidjson::Document& all) -> const rapidjson::Value& {
        EXPECT_TRUE(json::ParseJSONFileText(all, Result("qdrm_discover", R"(["all"])")));
        static const rapidjson::Value none;
        return all.IsObject() && all.HasMember(serial) ? all[serial] : none;
    };
    rapidjson::Document all;
    const rapidjson::Value& without = entry("SIM00001", all);
    ASSERT_TRUE(without.IsObject()) << json::ToString(all, false);
    ASSERT_TRUE(without.HasMember("Uptime_sec") && without["Uptime_sec"].IsInt64()) << json::ToString(without, false);
    EXPECT_EQ(without["Uptime_sec"].GetInt64(), 0);
    ASSERT_TRUE(without.HasMember("HealthUnavailable")) << json::ToString(without, false);
    EXPECT_TRUE(without["HealthUnavailable"].IsTrue());
    EXPECT_FALSE(without.HasMember("FiveVolt")) << json::ToString(without, false);
    const rapidjson::Value& with = all["SIM00002"];
    EXPECT_FALSE(with.HasMember("HealthUnavailable")) << json::ToString(with, false);
    EXPECT_TRUE(with.HasMember("FiveVolt")) << json::ToString(with, false);

    // The firmware of hub 2 stops knowing "health" while it is read.
    ASSERT_EQ(Result("qdrm_connection_open", R"(["SIM00002"])"), "2");
    ASSERT_EQ(FiveVolts("SIM00002"), 5.12);
    ASSERT_EQ(Tell("hub 2 fault reply health = *E400: Command 'health' not recognised. Try 'help'"), "ok");
    EXPECT_TRUE(Eventually([&] { return get("SIM00002", "Health") == missing; })) << get("SIM00002", "Health");
    EXPECT_EQ(get("SIM00002", "Uptime_sec"), missing);
    const rapidjson::Value& refused = entry("SIM00002", all);
    EXPECT_TRUE(refused.HasMember("HealthUnavailable") && refused["Uptime_sec"].GetInt64() == 0)
        << json::ToString(refused, false);
}

// Hub 2's "health" is always answered by a refusal cut on its way: a reply that never
// reads, which must not hold up the hub's read, nor every client's discovery.
class HubWithCutHealthReplies : public HubJsonRpc {
protected:
    HubWithCutHealthReplies() { m_rackLinesFirst = {"hub 2 fault reply health = *E400: Command 'he"}; }
    void SetUp() override {
        m_started = std::chrono::steady_clock::now();
        RackService::SetUp();
    }
    std::chrono::steady_clock::time_point m_started;
};

TEST_F(HubWithCutHealthReplies, IsListedSoonAndDiscoveryNoLongerWaitsOnIt) {
    const auto listed = [&] { return Result("qdrm_discover", R"(["local"])"); };
    ASSERT_TRUE(Eventually([&] { return listed() == R"(["SIM00001","SIM00002","SIM00003"])"; },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               30s - (std::chrono::steady_clock::now() - m_started))))
        << listed() << "\n" << Log();
    for (int i = 0; i < 3; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const std::string all = Result("qdrm_discover", R"(["all"])");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << i;
        EXPECT_NE(all.find(R"("SIM00002":{)"), std::string::npos) << all;
    }
    // One line names the reader and its reply; its readings are missing, not zero, and
    // not current rather than refused.
    const std::string log = Log();
    EXPECT_EQ(Count(log, "The reader of 'health' is set aside after 3 failed replies in a row"), 1u) << log;
    EXPECT_NE(log.find("its last reply: '*E400: Command 'he'"), std::string::npos) << log;
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00002", "Health"])"),
              R"({"code":-10009,"message":"System not ready. Try again - The hub's health readings are not current"})");
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00002", "Firmware"])"), R"("1.79")");
    // The reader is asked again now and then: whole replies bring its readings back.
    ASSERT_EQ(Tell("hub 2 fault clear"), "ok");
    EXPECT_TRUE(Eventually([&] { return FiveVolts("SIM00002") == 5.12; })) << FiveVolts("SIM00002");
}

TEST_F(HubJsonRpc, AnswersPortPseudoKeysAndListsAttachedDevices) {
    EXPECT_EQ(Tell("attach 1 3 05ac 12a8 PHONE0003 iPhone").substr(0, 2), "ok");
    ASSERT_TRUE(Eventually([&] {
        return Result("qdrm_connection_get", R"(["SIM00001", "Port.3.SerialNumber"])") == R"("PHONE0003")";
    })) << Result("qdrm_connection_get", R"(["SIM00001", "PortInfo.3"])");
    rapidjson::Document answer;
    ASSERT_TRUE(json::ParseJSONFileText(answer, Result("qdrm_discover", R"(["all"])")));
    const rapidjson::Value& devices = answer["SIM00001"]["Devices"];
    ASSERT_TRUE(devices.IsObject() && devices.HasMember("3")) << json::ToString(devices, false);
    EXPECT_EQ(devices.MemberCount(), 1u);
    EXPECT_STREQ(devices["3"]["SerialNumber"].GetString(), "PHONE0003");
    EXPECT_EQ(json::ToString(answer["SIM00002"]["Devices"], false), "{}");

    ASSERT_TRUE(json::ParseJSONFileText(answer, Result("qdrm_connection_get", R"(["SIM00001", "portinfo.3"])")));
    EXPECT_TRUE(answer.IsObject()) << json::ToString(answer, false);
    ASSERT_TRUE(json::ParseJSONFileText(answer, Result("qdrm_connection_get", R"(["SIM00001", "PortsInfo"])")));
    EXPECT_TRUE(answer.HasMember("Port.1") && answer.HasMember("Port.8") && !answer.HasMember("Port.9"))
        << json::ToString(answer, false);
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "PortInfo."])"),
              R"({"code":-32602,"message":"Usage: PortInfo.<N> where <N> is the port number"})");
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "PortInfo.99"])"),
              R"({"code":-32602,"message":"Invalid port specified"})");
    // No battery monitor knows the phone.
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "Port.3.Battery"])"), "false");
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "Port.99999999999.Battery"])").find(R"("code":-32603)") !=
                  std::string::npos,
              true);
    ASSERT_TRUE(
        json::ParseJSONFileText(answer, Result("qdrm_connection_get", R"(["SIM00001", "port.all.locationid"])")));
    ASSERT_TRUE(answer.IsObject() && answer.HasMember("3")) << json::ToString(answer, false);
    EXPECT_EQ(answer["3"]["Current"].GetUint(), answer["3"]["USB2"].GetUint());
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "Port.all.LocationID", "USB3"])"),
              R"({"code":-32602,"message":"Invalid params - Hub has no USB3 ports"})");
    ASSERT_TRUE(json::ParseJSONFileText(answer, Result("qdrm_connection_get", R"(["SIM00001", "HEALTH"])")));
    EXPECT_EQ(answer["FiveVoltRail_V"].GetDouble(), 5.12) << json::ToString(answer, false);
    EXPECT_TRUE(answer.HasMember("InputRail_flags"));
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "gates"])"), "false");
}

TEST_F(HubJsonRpc, AnswersOverRawTcpToo) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(
        client.Send(R"({"jsonrpc":"2.0","id":7,"method":"qdrm_connection_open","params":["SIM00003"]})"
                    R"({"jsonrpc":"2.0","id":8,"method":"qdrm_connection_get","params":["SIM00003","Port.1.Mode"]})"));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":7,"result":2})");
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":8,"result":"s"})");
}

// Requests that wait on a hub hold no network thread of the service: while eight of them
// wait, over REST and JSON-RPC, quick requests are answered before any of them.
class SlowHubs : public HubJsonRpc {
protected:
    static constexpr int kHubs = 8;
    SlowHubs() {
        m_hubs = kHubs;
        m_portsPerHub = 2;
        // The hub lines' own, among them the line that says a request's reply wait ran out.
        m_logSections += "api.hub\n";
    }
    void SetUp() override {
        HubJsonRpc::SetUp();
        if (HasFatalFailure()) return;
        // Every hub answers a beep after a second, well within the two seconds the service
        // waits for a hub's reply, and each request holds four beeps.
        for (int n = 1; n <= kHubs; ++n) ASSERT_EQ(Tell("hub " + std::to_string(n) + " fault delay 1000 beep"), "ok");
    }
    static constexpr int kBeeps = 4;
    // What a request's beep answers when the service's wait for the hub's reply ran out.
    static constexpr const char* kUnansweredLine = "The command failed: the hub gave no reply or reason";
    // A JSON-RPC batch of beeps on hub `n`.
    static std::string Beeps(int n) {
        const std::string call = R"(,"method":"qdrm_connection_cli","params":["SIM0000)" + std::to_string(n) +
                                 R"(","beep 5"]})";
        std::string batch;
        for (int i = 0; i < kBeeps; ++i)
            batch += std::string(i ? "," : "[") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + call;
        return batch + "]";
    }
    // What went wrong in a round, and whether a loaded machine explains it: a machine that
    // stalls for longer than a hub's reply wait turns a beep's answer into `false` (the
    // service gives up on that reply, as it should, and says so in its log), and one that
    // stalls between the first beeps and the quick requests lets a hub answer first.
    struct Outcome {
        std::string fault;
        bool excused = false;
    };
    // Adds what else a round found: the round is excused only when each of its faults is.
    static void Add(Outcome& round, Outcome more) {
        if (more.fault.empty()) return;
        if (round.fault.empty() || (round.excused && !more.excused)) round = std::move(more);
    }
    // `fault`, excused when the log of this round says `unanswered` times that the
    // service's wait for a reply of hub `n` ran out.
    Outcome ReplyWaitRanOut(int n, std::size_t unanswered, std::string fault) {
        const std::string said = "[" + m_ports[n - 1] + "] SendCommandWaitResult 'beep 5': no reply within 2 s";
        const std::string log = Log();
        const std::size_t times = log.size() > m_roundLog ? Count(log.substr(m_roundLog), said) : 0;
        if (times < unanswered) return {fault + " (the log says " + std::to_string(times) + " times: " + said + ")"};
        return {fault + " (a reply wait ran out)", true};
    }
    // The answer of a batch of beeps on hub `n`: every beep answered with the hub's empty
    // reply, or `false` when the service's reply wait ran out.
    Outcome BatchAnswered(int n, const std::optional<std::string>& text) {
        const Outcome wrong{"a batch of hub " + std::to_string(n) + " answered " + text.value_or("nothing")};
        rapidjson::Document batch;
        if (!text || !json::ParseJSONFileText(batch, *text) || !batch.IsArray() ||
            batch.Size() != static_cast<rapidjson::SizeType>(kBeeps))
            return wrong;
        std::size_t unanswered = 0;
        for (rapidjson::SizeType i = 0; i < batch.Size(); ++i) {
            const std::string call = json::ToString(batch[i], false);
            const std::string start = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":)";
            if (call == start + "false}")
                ++unanswered;
            else if (call != start + "[]}")
                return wrong;
        }
        return unanswered ? ReplyWaitRanOut(n, unanswered, wrong.fault) : Outcome{};
    }
    // The same for the answer of a command of beeps over REST: each line's empty reply, or
    // the line that says the hub gave none.
    Outcome CommandAnswered(int n, const std::optional<HttpTestClient::Response>& answer) {
        const Outcome wrong{"a command of hub " + std::to_string(n) + " answered " +
                            (answer ? answer->body() : std::string("nothing"))};
        if (!answer || answer->result() != boost::beast::http::status::ok) return wrong;
        std::string left = answer->body();
        const auto take = [&left](const std::string& text) {
            std::size_t times = 0;
            for (std::size_t at; (at = left.find(text)) != std::string::npos; ++times) left.erase(at, text.size());
            return times;
        };
        const std::size_t unanswered = take(std::string(">> beep 5\n") + kUnansweredLine + "\n");
        const std::size_t lines = unanswered + take(">> beep 5\n");
        if (lines != static_cast<std::size_t>(kBeeps) || left.find_first_not_of('\n') != std::string::npos) return wrong;
        return unanswered ? ReplyWaitRanOut(n, unanswered, wrong.fault) : Outcome{};
    }
    // Once every hub has its first beep, /version and qdrm_apiversion are asked; what went
    // otherwise than while no hub request has its answer (`early` counts those that have
    // one), or nothing.
    Outcome QuickAnswersFirst(const std::function<std::size_t()>& early) {
        for (int n = 1; n <= kHubs; ++n)
            if (!Eventually([&] {
                    return TellAll("hub " + std::to_string(n) + " commands").find("beep 5") != std::string::npos;
                }))
                return {"hub " + std::to_string(n) + " was sent no beep"};

        const auto version = HttpTestClient(m_port).RoundTrip(HttpTestClient::Get("/version"));
        JsonStreamClient stream(m_port);
        const auto apiVersion = stream.Send(R"({"jsonrpc":"2.0","id":"v","method":"qdrm_apiversion"})")
                                    ? stream.Next(std::chrono::seconds(20))
                                    : std::nullopt;
        if (!version || version->body() != "3.24.0-beta+110")
            return {"/version answered " + (version ? version->body() : std::string("nothing"))};
        if (apiVersion != R"({"jsonrpc":"2.0","id":"v","result":[3,24]})")
            return {"qdrm_apiversion answered " + apiVersion.value_or("nothing")};
        // Nothing of the hubs' answers came yet (a thread that answered a hub request would
        // have written its answer before it took the next request).
        if (const std::size_t answered = early(); answered != 0)
            return {std::to_string(answered) + " hub requests were answered before the quick ones", true};
        return {};
    }
    // Runs `round` until it goes as it should: again after a round that only a loaded
    // machine's stalls went wrong in, three times at most. A service that holds its network
    // threads with hub requests fails every round.
    void ExpectARoundGoesAsItShould(const std::function<Outcome()>& round) {
        Outcome outcome;
        for (int tries = 1; tries <= 3; ++tries) {
            // The beeps of an earlier round are not taken for this round's.
            for (int n = 1; n <= kHubs; ++n) ASSERT_EQ(Tell("hub " + std::to_string(n) + " clear-commands"), "ok");
            m_roundLog = Log().size();
            outcome = round();
            if (outcome.fault.empty()) return;
            std::printf("round %d: %s\n", tries, outcome.fault.c_str());
            if (!outcome.excused) break;
        }
        ADD_FAILURE() << outcome.fault;
    }
    // Where the log of the current round begins.
    std::size_t m_roundLog = 0;
};

TEST_F(SlowHubs, QuickRequestsAreAnsweredWhileEightHubRequestsWait) {
    ExpectARoundGoesAsItShould([&]() -> Outcome {
        // The odd hubs are asked over REST, the even ones by JSON-RPC batches.
        std::vector<std::unique_ptr<HttpTestClient>> rest;
        std::vector<std::unique_ptr<JsonStreamClient>> rpc;
        std::string body = "beep 5";
        for (int i = 1; i < kBeeps; ++i) body += "\nbeep 5";
        for (int n = 1; n <= kHubs; ++n) {
            const std::string serial = "SIM0000" + std::to_string(n);
            if (n % 2) {
                rest.push_back(std::make_unique<HttpTestClient>(m_port));
                if (!rest.back()->Send(CommandScript(serial, body))) return {"the command for " + serial + " was not sent"};
            } else {
                rpc.push_back(std::make_unique<JsonStreamClient>(m_port));
                if (!rpc.back()->Send(Beeps(n))) return {"the batch for " + serial + " was not sent"};
            }
        }
        Outcome outcome = QuickAnswersFirst([&] {
            std::size_t early = 0;
            for (auto& client : rest) early += client->Available() > 0;
            for (auto& client : rpc) early += client->Available() > 0;
            return early;
        });

        // Then the hub requests are answered, each with its hub's reply to every line: a
        // beep's is empty, and a line that failed shows why.
        for (std::size_t i = 0; i < rest.size(); ++i)
            Add(outcome, CommandAnswered(static_cast<int>(2 * i + 1), rest[i]->Read(std::chrono::seconds(20))));
        for (std::size_t i = 0; i < rpc.size(); ++i)
            Add(outcome, BatchAnswered(static_cast<int>(2 * i + 2), rpc[i]->Next(std::chrono::seconds(20))));
        return outcome;
    });
}

// The service runs the JSON-RPC text of the target even when the request says its body is
// JSON (many clients send that type with every request): it waits off the network threads
// all the same.
TEST_F(SlowHubs, JsonRpcInTheTargetWaitsOffTheNetworkThreadsWhateverTheContentTypeSays) {
    ExpectARoundGoesAsItShould([&]() -> Outcome {
        std::vector<std::unique_ptr<HttpTestClient>> clients;
        for (int n = 1; n <= kHubs; ++n) {
            clients.push_back(std::make_unique<HttpTestClient>(m_port));
            auto get = HttpTestClient::Get("/?jsonrpc=" + http::EncodeURI(Beeps(n), false));
            get.set(boost::beast::http::field::content_type, "application/json");
            if (!clients.back()->Send(get)) return {"the batch for hub " + std::to_string(n) + " was not sent"};
        }
        Outcome outcome = QuickAnswersFirst([&] {
            std::size_t early = 0;
            for (auto& client : clients) early += client->Available() > 0;
            return early;
        });

        for (int n = 1; n <= kHubs; ++n) {
            const auto answer = clients[n - 1]->Read(std::chrono::seconds(20));
            if (answer && answer->result() == boost::beast::http::status::ok)
                Add(outcome, BatchAnswered(n, answer->body()));
            else
                Add(outcome, {"a batch of hub " + std::to_string(n) + " answered " +
                              (answer ? answer->body() : std::string("nothing"))});
        }
        return outcome;
    });
}

}  // namespace
}  // namespace qdrm::test
