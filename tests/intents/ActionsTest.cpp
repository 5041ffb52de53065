// The actions against a scripted service: the keys, values and value types each sends,
// the order of the legacy LED requests, and how results and errors come back.
#include <gtest/gtest.h>

#include "HeldPort.h"
#include "ScriptedApi.h"
#include "qdrmintents/actions/Actions.h"

namespace qdrm::intents {
namespace {

using test::Reply;
using test::ScriptedApi;

// Only the serial and the hardware name are filled in. The serial is what an action sends as its
// first parameter, so Hub("S") gives requests that begin with ["S", ...].
USBHubEntity Hub(const std::string& serial) {
    JSON_Hub record;
    record.SerialNumber = serial;
    record.Hardware = "HUB-A";
    return USBHubEntity(record);
}

// The tests compare requests as whole strings, so key order, spacing and the fixed id 1 all count.
// `params` goes in as raw JSON: the caller writes its own quotes and brackets.
std::string Request(const char* method, const std::string& params) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":)" + params + "}";
}

TEST(Actions, EachSendsItsKeyAndValueAndReturnsTheServicesAnswer) {
    // The empty method name answers every request, so hub settings and hub command lines both get
    // true.
    ScriptedApi api({{"", {200, Reply("true")}}});
    const JsonRpcClient client = api.Client();
    const USBHubEntity hub = Hub("S");
    // Each action is held as a closure, so its request goes out inside the loop and can be matched
    // to its own row.
    struct Case {
        std::function<Result<bool>()> perform;
        std::string request;
    };
    // The rows fix the JSON type as well as the value: On and Off of the LED control go out as
    // booleans, but Auto as the string "auto". Port -1 is sent as given, as "Port.-1.Mode", with
    // no range check on this side. Colours travel as a hub command line instead of a key.
    const std::vector<Case> cases = {
        {[&] { return QAPI_Get_Port_Control{hub, 2, PortMode::Sync}.perform(client); },
         Request("qdrm_hub_set", R"(["S","Port.2.Mode","s"])")},
        {[&] { return QAPI_Get_Port_Control{hub, 2, PortMode::Off}.perform(client); },
         Request("qdrm_hub_set", R"(["S","Port.2.Mode","o"])")},
        {[&] { return QAPI_Get_Port_Control{hub, -1, PortMode::Charge}.perform(client); },
         Request("qdrm_hub_set", R"(["S","Port.-1.Mode","c"])")},
        {[&] { return QAPI_Get_Port_Control_All{hub, PortMode::Biased}.perform(client); },
         Request("qdrm_hub_set", R"(["S","Mode","b"])")},
        {[&] { return QAPI_Get_LED_Control_Enable{hub, LEDControlMode::On}.perform(client); },
         Request("qdrm_hub_set", R"(["S","RemoteControl",true])")},
        {[&] { return QAPI_Get_LED_Control_Enable{hub, LEDControlMode::Off}.perform(client); },
         Request("qdrm_hub_set", R"(["S","RemoteControl",false])")},
        {[&] { return QAPI_Get_LED_Control_Enable{hub, LEDControlMode::Auto}.perform(client); },
         Request("qdrm_hub_set", R"(["S","RemoteControl","auto"])")},
        {[&] { return QAPI_Get_LED_Control_RGB{hub, 3, LEDColourRGB::Cyan}.perform(client); },
         Request("qdrm_connection_cli", R"(["S","led 3 cyan"])")},
        {[&] { return QAPI_Get_LED_Control_RGB{hub, 3, LEDColourRGB::Off}.perform(client); },
         Request("qdrm_connection_cli", R"(["S","led 3 off"])")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].request);
        const Result<bool> result = cases[i].perform();
        ASSERT_TRUE(result);
        EXPECT_TRUE(result.value());
        // The request list grows through the whole test, so i + 1 entries after row i mean that
        // each action sent exactly one request.
        ASSERT_EQ(api.Requests().size(), i + 1);
        EXPECT_EQ(api.Requests().back(), cases[i].request);
    }
}

// A refused key comes back as a successful result holding false, not as a failure. A plain false
// from the command line does the same, and a missing service makes the version an empty string,
// again without a failure.
TEST(Actions, RefusalsAreFalseAndTheVersionIsEmptyWithoutTheService) {
    ScriptedApi api({{"qdrm_hub_set", {200, R"({"jsonrpc": "2.0", "id": 1,
                                                "error": {"code": -10003, "message": "Key not found - Port.0.Mode"}})"}},
                     {"qdrm_connection_cli", {200, Reply("false")}}});
    const JsonRpcClient client = api.Client();
    const Result<bool> port = QAPI_Get_Port_Control{Hub("S"), 0, PortMode::Sync}.perform(client);
    ASSERT_TRUE(port);
    EXPECT_FALSE(port.value());
    const Result<bool> led = QAPI_Get_LED_Control_RGB{Hub("S"), 3, LEDColourRGB::Red}.perform(client);
    ASSERT_TRUE(led);
    EXPECT_FALSE(led.value());

    const qdrm::test::HeldPort closed;
    ClientOptions nowhere;
    nowhere.port = closed.Port();
    const Result<std::string> version = QAPI_Get_Api_Version{}.perform(JsonRpcClient(nowhere));
    ASSERT_TRUE(version);
    EXPECT_EQ(version.value(), "");
}

// The outer error always has code 1 and a fixed first sentence, then a blank line and the
// description of the cause. The cause itself is kept in `underlying` with its own code, here the
// 400 read from "*E400".
TEST(Actions, SetLedWrapsEveryFailureWithItsCause) {
    ScriptedApi api({{"", {200, Reply(R"(["*E400: Command 'led' not recognised"])")}}});
    const Result<bool> led = QAPI_Get_LED_Control_RGB{Hub("S"), 3, LEDColourRGB::Cyan}.perform(api.Client());
    ASSERT_FALSE(led);
    EXPECT_EQ(led.error().domain, "com.quendarium.intents");
    EXPECT_EQ(led.error().code, 1);
    EXPECT_EQ(led.error().description,
              "Could not set LED colour\n\nQuendarium Command Error: *E400: Command 'led' not recognised");
    ASSERT_TRUE(led.error().underlying);
    EXPECT_EQ(led.error().underlying->code, 400);

    const qdrm::test::HeldPort closed;
    ClientOptions nowhere;
    nowhere.port = closed.Port();
    const Result<bool> stopped = QAPI_Get_LED_Control_RGB{Hub("S"), 3, LEDColourRGB::Cyan}.perform(JsonRpcClient(nowhere));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().description, "Could not set LED colour\n\nThe Quendarium API is not running");
    // The cause names the method that got no answer, which the joined description leaves out.
    EXPECT_EQ(stopped.error().underlying->failureReason, "qdrm_connection_cli");
}

TEST(Actions, LegacyLedsAreSetGreenYellowRedAndTheFirstFailureEndsThem) {
    ScriptedApi all({{"", {200, Reply("false")}}});
    const Result<bool> done = QAPI_Get_LED_Control_Simple{Hub("S"), 2, true, false, true}.perform(all.Client());
    ASSERT_TRUE(done);
    EXPECT_TRUE(done.value());  // a false result still counts as done
    // The order on the wire is LED1, LED3, LED2, and the flags become 255 or 0: true, false, true
    // gives 255, 0, 255.
    EXPECT_EQ(all.Requests(), (std::vector<std::string>{
                                  Request("qdrm_connection_set", R"(["S","Port.2.LED1",255])"),
                                  Request("qdrm_connection_set", R"(["S","Port.2.LED3",0])"),
                                  Request("qdrm_connection_set", R"(["S","Port.2.LED2",255])"),
                              }));

    // The narrower entry comes first and fails the LED3 request alone; LED1 falls through to the
    // entry that answers everything.
    ScriptedApi failing({{"qdrm_connection_set", {500, "{}"}, "Port.2.LED3"}, {"", {200, Reply("true")}}});
    const Result<bool> failed = QAPI_Get_LED_Control_Simple{Hub("S"), 2, true, true, true}.perform(failing.Client());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "Response code 500");
    // LED1 was set and LED3 failed, so LED2 was never sent. The error is the client's own, without
    // the "Could not set LED colour" text that the RGB action puts in front.
    EXPECT_EQ(failing.Requests().size(), 2u);
}

// Raw values match by exact case, and a title is no raw value: "on" finds nothing although Sync is
// shown as "On".
TEST(Actions, ChoiceListsTakeExactlyTheirRawValues) {
    EXPECT_EQ(FromRawValue<PortMode>("s"), PortMode::Sync);
    EXPECT_FALSE(FromRawValue<PortMode>("S"));
    EXPECT_FALSE(FromRawValue<PortMode>("on"));
    EXPECT_EQ(FromRawValue<LEDColourRGB>("red"), LEDColourRGB::Red);
    EXPECT_FALSE(FromRawValue<LEDColourRGB>("Red"));
    EXPECT_EQ(FromRawValue<LEDControlMode>("auto"), LEDControlMode::Auto);
    // Joining the titles checks their wording and their order in one comparison, so a case added,
    // moved or renamed shows up here.
    std::string titles;
    for (const EnumCase& c : EnumTraits<PortMode>::cases) titles += std::string(c.title) + ";";
    EXPECT_EQ(titles, "Off;On;Charge Only (Legacy);Biased (Legacy);");
    titles.clear();
    for (const EnumCase& c : EnumTraits<LEDControlMode>::cases) titles += std::string(c.title) + ";";
    EXPECT_EQ(titles, "Off;On;Auto;");
}

}  // namespace
}  // namespace qdrm::intents
