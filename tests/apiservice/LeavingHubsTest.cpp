// What a request answers when its hub leaves the USB tree under it, through the real
// service and a simulated rack: a "settings" script of qdrm_connection_set cut by an
// unplug is an error that names the line in flight and counts the lines not run, while
// one with a line the hub refused is answered in its result; so is a settings script cut
// by its hub's port hanging up while the hub stays, on JSON-RPC and the settings route
// alike; a request whose reboot line succeeded sends no later line; a reboot line, after
// which the hub leaves the USB tree for a second, succeeds on the command route and through
// qdrm_connection_cli, and one the hub never answers, staying, is unknown and ends its
// request alike; a hub that leaves during the service's own read-back of its settings
// cuts no script, and a mode line it left during is not answered as a mode it lacks.
#include <string>

#include "BusyHubRequests.h"
#include "CommandScript.h"
#include "HttpTestClient.h"
#include "JsonRpcOverHttp.h"
#include "RackService.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

using busy::Serial;

class LeavingHubs : public RackService {
protected:
    LeavingHubs() {
        m_hubs = 2;
        m_portsPerHub = 2;
        // Each settings line of hub 1 holds its command line for a second.
        m_rackLinesFirst.push_back("hub 1 fault delay 1000 settings_set");
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        for (std::size_t hub = 1; hub <= m_hubs; ++hub) ASSERT_TRUE(Active(hub)) << Log();
    }
    // Whether the service lists the hub as active, waiting for it a while.
    bool Active(std::size_t hub) {
        return Eventually([&] {
            const rapidjson::Document hubs = JsonRpcCall(m_port, "qdrm_discover", R"(["all"])");
            const std::string serial = Serial(hub);
            return hubs.IsObject() && hubs.HasMember("result") && hubs["result"].IsObject() &&
                   hubs["result"].HasMember(serial.c_str()) &&
                   json::ToString(hubs["result"][serial.c_str()]["Status"], false) == R"("active")";
        });
    }
    std::string Commands(std::size_t hub) { return TellAll("hub " + std::to_string(hub) + " commands"); }
    // A "settings" script of qdrm_connection_set: the unlock and `settings` settings, the
    // line breaks as the JSON text writes them.
    static std::string SettingsScript(std::size_t hub, std::size_t settings) {
        std::string script = "settings_unlock";
        for (std::size_t i = 1; i <= settings; ++i)
            script += "\\nsettings_set leaving" + std::to_string(i) + " " + std::to_string(i);
        return R"([")" + Serial(hub) + R"(","settings",")" + script + R"("])";
    }
};

// Hub 1 leaves while it holds the second of eight settings lines, and stays away or comes
// back at once: the answer is error -10004 whose data tells the lines run, names the one in
// flight as unknown (the hub got it) and counts those not run, which never reach the hub.
// Hub 2, which refuses one line and stays, answers its script in the result.
TEST_F(LeavingHubs, ASettingsScriptCutByAnUnplugIsAnErrorNamingTheLinesNotRun) {
    constexpr std::size_t kSettings = 8;
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "plugged back at once" : "unplugged");
        ASSERT_EQ(Tell("hub 1 clear-commands"), "ok");
        HttpTestClient client(m_port);
        ASSERT_TRUE(client.Send(JsonRpcRequest("qdrm_connection_set", SettingsScript(1, kSettings))));
        ASSERT_TRUE(Eventually([&] { return Count(Commands(1), "settings_set ") >= 2; })) << Log();
        const std::size_t from = Log().size();
        ASSERT_EQ(Tell("unplug 1").substr(0, 2), "ok");
        if (back) {
            ASSERT_TRUE(LogShows("(SIM00001) removed", from)) << Log().substr(from);
            ASSERT_EQ(Tell("plug 1").substr(0, 2), "ok");
        }
        const auto answer = client.Read(std::chrono::seconds(30));
        ASSERT_TRUE(answer) << Log();
        rapidjson::Document reply;
        ASSERT_TRUE(json::ParseJSONText(reply, answer->body())) << answer->body();
        EXPECT_FALSE(reply.HasMember("result")) << answer->body();
        ASSERT_TRUE(reply.HasMember("error") && reply["error"].IsObject()) << answer->body();
        const rapidjson::Value& error = reply["error"];
        EXPECT_EQ(json::ToString(error["code"], false), "-10004");
        EXPECT_EQ(json::ToString(error["message"], false),
                  R"("Error setting value - the hub left the USB tree before every line ran")");
        ASSERT_TRUE(error.HasMember("data") && error["data"].IsString()) << answer->body();
        const std::string data = error["data"].GetString();
        const std::size_t run = Count(data, "Setting updated");
        ASSERT_LT(run, kSettings) << data;
        EXPECT_EQ(Count(data, "Unlocked"), 1u) << data;
        const std::string inFlight = "settings_set leaving" + std::to_string(run + 1) + " " + std::to_string(run + 1);
        EXPECT_NE(data.find("Sent '" + inFlight + "' : unknown: the hub left before it answered"), std::string::npos)
            << data;
        EXPECT_EQ(data.find("Failed"), std::string::npos) << data;
        EXPECT_NE(data.find("Not run, as the hub left the USB tree: the last " + std::to_string(kSettings - run - 1) +
                            " lines"),
                  std::string::npos)
            << data;
        // The hub got the lines run and the one in flight, and nothing after.
        EXPECT_EQ(Count(Commands(1), "settings_set "), run + 1);
        if (!back) {
            ASSERT_EQ(Tell("plug 1").substr(0, 2), "ok");
        }
        ASSERT_TRUE(Active(1)) << Log();
    }

    ASSERT_EQ(Tell("hub 2 fault reply settings_set leaving2 2 = *E402: Value out of range"), "ok");
    const rapidjson::Document refused = JsonRpcCall(m_port, "qdrm_connection_set", SettingsScript(2, 3));
    ASSERT_TRUE(refused.IsObject() && refused.HasMember("result") && refused["result"].IsString())
        << json::ToString(refused, false);
    EXPECT_FALSE(refused.HasMember("error"));
    const std::string result = refused["result"].GetString();
    EXPECT_NE(result.find("Failed to run 'settings_set leaving2 2' : *E402: Value out of range"), std::string::npos)
        << result;
    EXPECT_EQ(Count(result, "Setting updated"), 2u) << result;
}

// Hub 1's port hangs up while it holds the second line of a settings script, the hub
// staying in the USB tree, and opens again later: whether the script came through JSON-RPC
// or the settings route, its answer is an error that tells the lines run, names the one in
// flight as unknown (the hub got it) and counts those not run, which never reach the hub.
TEST_F(LeavingHubs, ASettingsScriptCutByItsPortHangingUpIsAnErrorOnEveryRoute) {
    constexpr std::size_t kSettings = 6;
    for (const bool rest : {false, true}) {
        SCOPED_TRACE(rest ? "the settings route" : "the \"settings\" key");
        ASSERT_EQ(Tell("hub 1 clear-commands"), "ok");
        HttpTestClient client(m_port);
        ASSERT_TRUE(client.Send(rest ? busy::Settings(1, kSettings)
                                     : JsonRpcRequest("qdrm_connection_set", SettingsScript(1, kSettings))));
        ASSERT_TRUE(Eventually([&] { return Count(Commands(1), "settings_set ") >= 2; })) << Log();
        ASSERT_EQ(Tell("close 1"), "ok");
        const auto answer = client.Read(std::chrono::seconds(30));
        ASSERT_TRUE(answer) << Log();
        rapidjson::Document reply;
        ASSERT_TRUE(json::ParseJSONText(reply, answer->body())) << answer->body();
        // The text the answer gives: the result's, or the lines of the route's detail.
        std::string data;
        if (rest) {
            EXPECT_EQ(answer->result_int(), 400) << answer->body();
            ASSERT_TRUE(reply.HasMember("error") && reply["error"].HasMember("detail") &&
                        reply["error"]["detail"].IsArray())
                << answer->body();
            for (const auto& line : reply["error"]["detail"].GetArray()) data.append(line.GetString()).append("\n");
        } else {
            EXPECT_FALSE(reply.HasMember("result")) << answer->body();
            ASSERT_TRUE(reply.HasMember("error") && reply["error"].IsObject()) << answer->body();
            const rapidjson::Value& error = reply["error"];
            EXPECT_EQ(json::ToString(error["code"], false), "-10004");
            EXPECT_EQ(json::ToString(error["message"], false),
                      R"("Error setting value - the hub restarted or its link dropped before every line ran")");
            ASSERT_TRUE(error.HasMember("data") && error["data"].IsString()) << answer->body();
            data = error["data"].GetString();
        }
        const std::size_t run = Count(data, "Setting updated");
        ASSERT_LT(run, kSettings) << data;
        EXPECT_EQ(Count(data, "Unlocked"), 1u) << data;
        const std::string name = rest ? "busy" : "leaving";
        const std::size_t inFlight = rest ? run : run + 1;
        const std::string line = "settings_set " + name + std::to_string(inFlight) + " " + std::to_string(inFlight);
        EXPECT_NE(data.find("Sent '" + line + "' : unknown: the hub's link dropped before it answered"),
                  std::string::npos)
            << data;
        EXPECT_EQ(data.find("Failed"), std::string::npos) << data;
        EXPECT_NE(data.find("Not run, as the hub restarted or its link dropped: the last " +
                            std::to_string(kSettings - run - 1) + " lines"),
                  std::string::npos)
            << data;
        ASSERT_EQ(Tell("open 1").substr(0, 3), "ok ");
        ASSERT_TRUE(Active(1)) << Log();
        // The hub got the lines run and the one in flight, and nothing after.
        EXPECT_EQ(Count(Commands(1), "settings_set "), run + 1);
    }
}

// A request whose reboot line succeeded sends its hub no later line, as it restarts: here
// the hub answers the line and stays in the USB tree.
TEST_F(LeavingHubs, NoLineAfterARebootThatSucceededReachesTheHub) {
    ASSERT_EQ(Tell("hub 2 fault reply reboot = Rebooting"), "ok");
    ASSERT_EQ(Tell("hub 2 clear-commands"), "ok");
    HttpTestClient client(m_port);
    const auto answer = client.RoundTrip(CommandScript(Serial(2), "reboot\nbeep 5\nbeep 5\n"));
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ(answer->body(),
              ">> reboot\nRebooting\n\nNot run, as the hub restarted or its link dropped: the last 2 lines\n");
    EXPECT_EQ(Count(Commands(2), "reboot"), 1u);
    EXPECT_EQ(Count(Commands(2), "beep"), 0u);

    // Through a JSON-RPC batch alike.
    const rapidjson::Document batch = [&] {
        HttpTestClient calls(m_port);
        auto request = JsonRpcRequest("qdrm_connection_cli", "[]");
        request.body() = R"([{"jsonrpc":"2.0","id":1,"method":"qdrm_connection_cli","params":[")" + Serial(2) +
                         R"(","reboot"]},{"jsonrpc":"2.0","id":2,"method":"qdrm_connection_cli","params":[")" +
                         Serial(2) + R"(","beep 5"]}])";
        const auto reply = calls.RoundTrip(request);
        rapidjson::Document document;
        if (!reply || !json::ParseJSONText(document, reply->body())) document.SetNull();
        return document;
    }();
    ASSERT_TRUE(batch.IsArray() && batch.Size() == 2) << json::ToString(batch, false);
    EXPECT_EQ(json::ToString(batch[0]["result"], false), R"(["Rebooting"])");
    EXPECT_EQ(json::ToString(batch[1]["result"], false),
              R"(["The hub restarted or its link dropped while the request ran"])");
    EXPECT_EQ(Count(Commands(2), "reboot"), 2u);
    EXPECT_EQ(Count(Commands(2), "beep"), 0u);
}

// A reboot line succeeds once the hub leaves the USB tree after it, as a rebooting hub
// does: the command route shows the line with no failure, and qdrm_connection_cli
// answers no reply lines rather than false.
TEST_F(LeavingHubs, ARebootLineSucceedsAsTheHubLeavesTheUSBTreeAfterIt) {
    std::size_t from = Log().size();
    HttpTestClient client(m_port);
    const auto answer = client.RoundTrip(CommandScript(Serial(2), "reboot\n"));
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ(answer->body(), ">> reboot\n\n\n");
    // Away for a second, then back.
    ASSERT_TRUE(LogShows("(SIM00002) removed", from)) << Log().substr(from);
    ASSERT_TRUE(LogShows("Marked hub SIM00002 as reconnected", from)) << Log().substr(from);
    ASSERT_TRUE(Active(2)) << Log();

    from = Log().size();
    EXPECT_EQ(JsonRpcResult(m_port, "qdrm_connection_cli", R"([")" + Serial(2) + R"(","reboot"])"), "[]");
    EXPECT_TRUE(LogShows("(SIM00002) removed", from)) << Log().substr(from);
    EXPECT_EQ(Count(Commands(2), "reboot"), 2u);
}

// A hub that restarts where it stands (it stays in the USB tree, its link up) answers its
// reboot line nothing: the line is unknown, not failed, and ends its request as a reboot
// that succeeded does, on the command route and through qdrm_connection_cli alike.
class HubsRebootingInPlace : public LeavingHubs {
protected:
    HubsRebootingInPlace() { m_rackArgs = {"--reboot-absence=0"}; }
};

TEST_F(HubsRebootingInPlace, AnUnansweredRebootIsUnknownAndEndsItsRequest) {
    constexpr const char* kUnknown = "unknown: the hub gave no answer to the reboot, and may be restarting";
    ASSERT_EQ(Tell("hub 2 clear-commands"), "ok");
    HttpTestClient client(m_port);
    const auto answer = client.RoundTrip(CommandScript(Serial(2), "beep 1\nreboot\nbeep 5\nbeep 5\n"));
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ(answer->body().substr(answer->body().find(">> reboot")),
              std::string(">> reboot\n") + kUnknown +
                  "\n\nNot run, as the hub restarted or its link dropped: the last 2 lines\n");
    EXPECT_EQ(Count(Commands(2), "reboot"), 1u);
    EXPECT_EQ(Count(Commands(2), "beep 5"), 0u);
    ASSERT_TRUE(Active(2)) << Log();

    EXPECT_EQ(JsonRpcResult(m_port, "qdrm_connection_cli", R"([")" + Serial(2) + R"(","reboot"])"),
              std::string(R"([")") + kUnknown + R"("])");
    EXPECT_EQ(Count(Commands(2), "reboot"), 2u);
}

// Every line a client gave ran and the hub confirmed it; the hub then leaves the USB
// tree while it answers the service's own read-back of its settings. No line of the
// client's was cut, so neither API may call the script cut: JSON-RPC answers its result,
// the settings route 200.
TEST_F(LeavingHubs, AHubLeavingDuringTheReadBackAfterEveryLineRanCutsNoScript) {
    for (const bool rest : {false, true}) {
        SCOPED_TRACE(rest ? "the settings route" : "the \"settings\" key");
        ASSERT_EQ(Tell("hub 2 fault delay 1800 settings_display"), "ok");
        ASSERT_EQ(Tell("hub 2 clear-commands"), "ok");
        HttpTestClient client(m_port);
        ASSERT_TRUE(client.Send(rest ? busy::Settings(2, 2)
                                     : JsonRpcRequest("qdrm_connection_set", SettingsScript(2, 2))));
        ASSERT_TRUE(Eventually([&] { return Count(Commands(2), "settings_display") >= 1; })) << Log();
        ASSERT_EQ(Tell("unplug 2").substr(0, 2), "ok");
        const auto answer = client.Read(std::chrono::seconds(30));
        ASSERT_TRUE(answer) << Log();
        EXPECT_EQ(Count(Commands(2), "settings_set "), 2u) << "the hub got every setting";
        if (rest) {
            EXPECT_EQ(answer->result_int(), 200) << answer->body();
        } else {
            rapidjson::Document reply;
            ASSERT_TRUE(json::ParseJSONText(reply, answer->body())) << answer->body();
            EXPECT_TRUE(reply.HasMember("result")) << answer->body();
            EXPECT_FALSE(reply.HasMember("error")) << answer->body();
        }
        ASSERT_EQ(Tell("hub 2 fault delay 0 settings_display"), "ok");
        ASSERT_EQ(Tell("plug 2").substr(0, 2), "ok");
        ASSERT_TRUE(Active(2)) << Log();
    }
}

// A port's mode posted to the REST mode route: one the hub refuses with its own error line
// is one it does not support (400); when the hub leaves the USB tree during the line, the
// hub knows the mode, so the answer may not say that it does not: it says the mode was not
// confirmed, and why.
TEST_F(LeavingHubs, AModeLineTheHubLeftDuringIsNotAnsweredAsAModeTheHubLacks) {
    const auto post = [&] {
        auto request = HttpTestClient::Get("/api/v1/hubs/" + Serial(2) + "/ports/1/mode?mode=off");
        request.method(boost::beast::http::verb::post);
        return request;
    };
    ASSERT_EQ(Tell("hub 2 fault reply mode o 1 = *E402: Invalid parameter"), "ok");
    {
        HttpTestClient client(m_port);
        ASSERT_TRUE(client.Send(post()));
        const auto answer = client.Read(std::chrono::seconds(30));
        ASSERT_TRUE(answer) << Log();
        EXPECT_EQ(answer->result_int(), 400) << answer->body();
        EXPECT_NE(answer->body().find("This hub does not support that mode"), std::string::npos) << answer->body();
    }
    ASSERT_EQ(Tell("hub 2 fault reply mode o 1 off"), "ok");
    ASSERT_EQ(Tell("hub 2 fault delay 1500 mode"), "ok");
    ASSERT_EQ(Tell("hub 2 clear-commands"), "ok");
    HttpTestClient client(m_port);
    ASSERT_TRUE(client.Send(post()));
    ASSERT_TRUE(Eventually([&] { return Count(Commands(2), "mode o 1") >= 1; })) << Log();
    ASSERT_EQ(Tell("unplug 2").substr(0, 2), "ok");
    const auto answer = client.Read(std::chrono::seconds(30));
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->body().find("This hub does not support that mode"), std::string::npos) << answer->body();
    EXPECT_EQ(answer->result_int(), 500) << answer->body();
    EXPECT_NE(answer->body().find("unknown: the hub left before it answered"), std::string::npos) << answer->body();
}

}  // namespace
}  // namespace qdrm::test
