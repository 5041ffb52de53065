// The JSON-RPC client against a scripted HTTP server and against nothing at all: the
// request it sends, the checks of each reply, the wrappers' results and log lines.
#include <gtest/gtest.h>

#include <mutex>

#include "HeldPort.h"
#include "ScriptedApi.h"

namespace qdrm::intents {
namespace {

using test::RequestIn;
using test::ScriptedApi;
using namespace std::chrono_literals;

// A hub list with H1 as its single hub. The find test depends on that: a device on H1 is kept and
// one on H9 has no hub to go to.
constexpr const char* kHubs = R"({"jsonrpc": "2.0", "id": 1, "result": {"H1": {"Status": "active",
  "Manufacturer": "quendarium", "Firmware": "1.79", "Bootloader": "0.12", "SerialNumber": "H1", "Group": "-",
  "FormFactor": "un", "PanelID": 0, "Hardware": "HUB-A", "HostSerialPort": "/dev/pts/3", "USBVersion": 2.1,
  "LocationID": 1, "HostPortLocationID": 2, "RootLocationIDs": [1], "nrOfPorts": 8, "ExtPSU": false,
  "Uptime_sec": 9, "Rebooted": false, "HardwareFlags": "SLET", "Devices": {}}}})";

// Gives one complete device record with its closing brace; the caller closes the objects around
// it. The LocationID 3 is what the subtitle later shows as 00000003.
std::string Device(const char* serial) {
    return std::string(R"({"VID": 1, "PID": 2, "SerialNumber": ")") + serial +
           R"(", "Description": "Pixel", "LocationID": 3, "USBVersion": 2})";
}

// Holds the scripted service and collects what the client reports through its three callbacks. A
// test calls Serve or ServeMethods before Make, unless it gives a port of its own, because Make
// reads the port from the service. The callbacks point back into the fixture, so a client must not
// be used after its test has ended.
class Client : public ::testing::Test {
protected:
    // A client of `port`, or of the scripted service.
    JsonRpcClient Make(std::uint16_t port = 0, std::chrono::milliseconds timeout = 10s) {
        ClientOptions options;
        // Port 0 means the scripted service. Without one, `m_api` is null, so the tests that run
        // with no service must pass a port.
        options.port = port != 0 ? port : m_api->Port();
        options.timeout = timeout;
        options.log = [this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_log.push_back(line);
        };
        options.unreachable = [this](const std::string& address, const std::string& reason) {
            std::lock_guard lock(m_mutex);
            m_unreachable.push_back(address + " " + reason);
        };
        options.errorAnswer = [this](const IntentsError& error) {
            std::lock_guard lock(m_mutex);
            m_errorAnswers.push_back(error);
        };
        return JsonRpcClient(options);
    }
    // Answers every request with `status` and `body`.
    void Serve(int status, std::string body, bool silent = false) {
        // A second call replaces the service and starts with an empty request list. A client made
        // earlier keeps the port it was given, so call Make again after each Serve.
        m_api = std::make_unique<ScriptedApi>(
            std::vector<ScriptedApi::Answer>{{"", {status, std::move(body), silent}}});
    }
    // Answers by method.
    void ServeMethods(const std::vector<std::pair<std::string, std::string>>& answers) {
        // A method that is not listed gets no scripted answer; the find test uses this to go
        // without a hub list.
        std::vector<ScriptedApi::Answer> script;
        for (const auto& [method, body] : answers) script.push_back({method, {200, body}});
        m_api = std::make_unique<ScriptedApi>(std::move(script));
    }
    bool Logged(const std::string& line) {
        std::lock_guard lock(m_mutex);
        return std::find(m_log.begin(), m_log.end(), line) != m_log.end();
    }
    // For lines whose end depends on the system or the JSON reader; Logged wants the whole line.
    bool LoggedStart(const std::string& start) {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_log.begin(), m_log.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    }

    std::unique_ptr<ScriptedApi> m_api;
    // Guards the three lists below, which the client's callbacks fill.
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    // "<address> <reason>" of each call that got no answer.
    std::vector<std::string> m_unreachable;
    // The errors of replies that did arrive but could not be used. Calls with no reply at all go
    // to `m_unreachable` instead, so a test can tell the two apart.
    std::vector<IntentsError> m_errorAnswers;
};

// Covers both ways a failure reaches the caller. makeRequest and qdrm_cli return the error itself,
// while the list, version and set wrappers return an empty or false value and leave the reason in
// the log.
TEST_F(Client, WithNothingListeningEveryCallEndsWithTheNotRunningError) {
    const qdrm::test::HeldPort closed;
    const std::uint16_t port = closed.Port();
    const JsonRpcClient client = Make(port);
    const Result<std::string> body = client.makeRequest("qdrm_discover", std::vector<ParamValue>{std::string("all")});
    ASSERT_FALSE(body);
    // The caller learns where the service was asked, and why nothing answered.
    ASSERT_EQ(m_unreachable.size(), 1u);
    // The space at the end is the one the fixture puts between address and reason, so the match
    // also proves that the address ends right after the slash.
    const std::string address = "http://localhost:" + std::to_string(port) + "/ ";
    EXPECT_EQ(m_unreachable[0].rfind(address, 0), 0u) << m_unreachable[0];
    // The rest of the reason is the system's own wording, so only this word is looked for.
    EXPECT_NE(m_unreachable[0].find("refused"), std::string::npos) << m_unreachable[0];
    EXPECT_EQ(body.error().domain, "com.quendarium.intents");
    EXPECT_EQ(body.error().code, 1);
    EXPECT_EQ(body.error().description, "The Quendarium API is not running");
    // The failure reason carries the name of the method that was asked, which tells apart calls
    // that share one description.
    EXPECT_EQ(body.error().failureReason, "qdrm_discover");
    EXPECT_EQ(body.error().recoverySuggestion, "Please install or start the Quendarium API");

    EXPECT_TRUE(client.qdrm_find(".*").empty());
    EXPECT_TRUE(LoggedStart("Error running qdrm_find : Error Domain=com.quendarium.intents Code=1 "
                            "\"The Quendarium API is not running\""));
    EXPECT_TRUE(client.qdrm_discover().empty());
    EXPECT_TRUE(LoggedStart("Error running qdrm_discover : "));
    // This wrapper logs under the name qdrm_version, although the function is qdrm_apiversion and
    // the request it sends is for qdrm_apidetails. Search the log for the first of these.
    EXPECT_EQ(client.qdrm_apiversion(), "");
    EXPECT_TRUE(LoggedStart("Error running qdrm_version : "));
    EXPECT_FALSE(client.qdrm_hub_set("H1", "Mode", "s"));
    EXPECT_TRUE(LoggedStart("Error running qdrm_hub_set : "));
    // Unlike the wrappers above, this one hands its error to the caller, and the method it names
    // is the one on the wire, qdrm_connection_cli.
    const Result<bool> cli = client.qdrm_cli("H1", "led 3 red");
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().description, "The Quendarium API is not running");
    EXPECT_EQ(cli.error().failureReason, "qdrm_connection_cli");
    EXPECT_TRUE(m_errorAnswers.empty()) << "no answer is no error answer";
}

// An answer that says the service could not serve a list or the version (or that cannot
// be read) is told to the caller, whose empty list would otherwise read as "nothing
// there"; so is one that says an action's own call was not served at all. The service's
// refusal of an action's key or value is not: its false is the answer.
TEST_F(Client, ErrorAnswersToTheListsAndTheVersionAreToldToTheCaller) {
    struct Case {
        int status;
        const char* body;
        const char* description;
        bool actionTold;  // whether the action's own call is told too
    };
    // The last two rows are the refusals of a key or value: the lists and the version still report
    // them, the two set calls do not. In the other rows the call itself was not served, so the set
    // calls report them as well.
    for (const Case& c : {
             Case{503, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "No memory"}})",
                  "Response code 503", true},
             Case{401, R"({"error": "token"})", "Response code 401", true},
             Case{200, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32603, "message": "Internal error"}})",
                  "Error: -32603 - Internal error", true},
             Case{200, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "No memory"}})",
                  "Error: -32000 - No memory", true},
             Case{200, "<html>", "The data is not valid JSON: ", true},
             Case{200, R"({"jsonrpc": "2.0", "id": 1, "result": [1]})", "could not be read: typeMismatch at result",
                  true},
             Case{200, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32602, "message": "Invalid port specified"}})",
                  "Error: -32602 - Invalid port specified", false},
             Case{200, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -10003, "message": "Key not found"}})",
                  "Error: -10003 - Key not found", false},
         }) {
        SCOPED_TRACE(c.body);
        Serve(c.status, c.body);
        // All rows share one fixture, so errors left from the row before would spoil the count
        // below.
        m_errorAnswers.clear();
        const JsonRpcClient client = Make();
        EXPECT_TRUE(client.qdrm_discover().empty());
        EXPECT_TRUE(client.qdrm_find(".*").empty());
        EXPECT_EQ(client.qdrm_apiversion(), "");
        EXPECT_FALSE(client.qdrm_hub_set("H1", "Port.0.Mode", "o"));
        EXPECT_FALSE(client.qdrm_hub_set("H1", "RemoteControl", true));
        // Discover, find and version give three reports, and the two set calls bring it to five.
        // Find adds just one, although it can also ask for the hub list.
        ASSERT_EQ(m_errorAnswers.size(), c.actionTold ? 5u : 3u);
        for (const IntentsError& error : m_errorAnswers)
            EXPECT_NE(error.description.find(c.description), std::string::npos) << error.description;
        // Even a 503 or a body that is not JSON came from a service that was reached.
        EXPECT_TRUE(m_unreachable.empty());
    }
}

TEST_F(Client, SendsOneGetWithTheRequestInTheQuery) {
    Serve(200, R"({"jsonrpc": "2.0", "id": 1, "result": true})");
    const JsonRpcClient client = Make();
    EXPECT_TRUE(client.qdrm_hub_set("H1", "RemoteControl", true));
    EXPECT_TRUE(client.qdrm_hub_set("H1", "Port.2.Mode", "s"));
    // The scripted true is a valid reply but has the wrong type for this call, so the version is
    // empty. The request was still sent and is the third one below.
    EXPECT_EQ(client.qdrm_apiversion(), "");  // a boolean is no details record
    // The integer must arrive as the bare number 255, not as a string or a boolean.
    ASSERT_TRUE(client.makeRequest("qdrm_connection_set",
                                   std::vector<ParamValue>{std::string("H1"), std::string("Port.2.LED1"), std::int64_t{255}}));
    const std::vector<std::string> requests = m_api->Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], R"({"jsonrpc":"2.0","id":1,"method":"qdrm_hub_set","params":["H1","RemoteControl",true]})");
    EXPECT_EQ(requests[1], R"({"jsonrpc":"2.0","id":1,"method":"qdrm_hub_set","params":["H1","Port.2.Mode","s"]})");
    // With nothing to pass, `params` is an empty string and not an empty array.
    EXPECT_EQ(requests[2], R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apidetails","params":""})");
    EXPECT_EQ(requests[3], R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_set","params":["H1","Port.2.LED1",255]})");
    // Every byte that could end or split the query item is escaped.
    const std::string target = m_api->Targets().at(0);
    EXPECT_EQ(target.find_first_of("{}\"[]&+ ="), target.find('='));

    EXPECT_TRUE(Logged("qdrm_hub_set H1 RemoteControl true"));
    EXPECT_TRUE(Logged("qdrm_hub_set H1 Port.2.Mode s"));
    EXPECT_TRUE(Logged(R"(Request: {"jsonrpc":"2.0","id":1,"method":"qdrm_apidetails","params":""})"));
    // The response is logged as received, with the spaces of the service, while the request line
    // above has the client's compact form.
    EXPECT_TRUE(Logged(R"(Response: {"jsonrpc": "2.0", "id": 1, "result": true})"));
    EXPECT_TRUE(LoggedStart("Error running qdrm_version : typeMismatch at result"));
}

// The status is looked at first, so a 404 fails even with a good result in its body. An error
// record comes next, and last the presence of a result: null counts as one. The reply's id is not
// compared with the request's, as the row with id 9 shows.
TEST_F(Client, ChecksTheStatusTheErrorObjectAndTheResultOfEachReply) {
    struct Case {
        int status;
        const char* body;
        const char* failure;  // null: the body comes back
    };
    for (const Case& c : {
             Case{404, R"({"jsonrpc": "2.0", "id": 1, "result": true})", "Response code 404"},
             Case{200, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "Method not found"}})",
                  "Error: -32601 - Method not found"},
             Case{200, R"({"jsonrpc": "2.0", "id": 1, "result": null})", nullptr},
             Case{200, R"({"jsonrpc": "2.0", "id": 9, "result": {}})", nullptr},
             // An error object that is no JSON-RPC error record is only a reply without a result.
             Case{200, R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "x"}})",
                  "No result for request of qdrm_discover"},
             Case{200, R"({"jsonrpc": "2.0", "id": 1})", "No result for request of qdrm_discover"},
             Case{200, R"([{"result": true}])", "No result for request of qdrm_discover"},
         }) {
        SCOPED_TRACE(c.body);
        Serve(c.status, c.body);
        const Result<std::string> body = Make().makeRequest("qdrm_discover", std::vector<ParamValue>{std::string("all")});
        if (!c.failure) {
            ASSERT_TRUE(body) << body.error().Describe();
            // On success the caller gets the whole reply text, not just its result part.
            EXPECT_EQ(body.value(), c.body);
            continue;
        }
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().domain, "com.quendarium.intents");
        EXPECT_EQ(body.error().code, 1);
        EXPECT_EQ(body.error().description, c.failure);
        // Only the error for a service that cannot be reached names the method here; these replies
        // did arrive, so the field stays empty.
        EXPECT_FALSE(body.error().failureReason);
    }
    // A body that is no JSON at all fails with the reader's own error.
    Serve(200, "<html>");
    // This body is not JSON, so the error keeps the domain "json" instead of being turned into one
    // of the client's own.
    const Result<std::string> body = Make().makeRequest("qdrm_discover", std::string());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().domain, "json");
    EXPECT_EQ(body.error().description.rfind("The data is not valid JSON: ", 0), 0u) << body.error().description;
}

// Of the replies without an error line, only a plain false gives false: an empty object, an empty
// list and a text all count as true. A list with text in it is a failure described by its first
// line, and the "x" after it is dropped. The code comes from the "*E" mark, 400 here, or is -1
// when the line has none, as with "1, 0, B D".
TEST_F(Client, HubCommandLinesGiveTheServicesBooleanOrACommandError) {
    struct Case {
        const char* result;
        std::optional<bool> value;
        long long code = 0;
        const char* description = "";
    };
    for (const Case& c : {
             Case{"true", true}, Case{"false", false}, Case{"{}", true}, Case{"[]", true}, Case{"\"text\"", true},
             Case{R"(["*E400: Command 'led' not recognised. Try 'help'", "x"])", std::nullopt, 400,
                  "Quendarium Command Error: *E400: Command 'led' not recognised. Try 'help'"},
             Case{R"(["1, 0, B D"])", std::nullopt, -1, "Quendarium Command Error: 1, 0, B D"},
         }) {
        SCOPED_TRACE(c.result);
        Serve(200, std::string(R"({"jsonrpc": "2.0", "id": 1, "result": )") + c.result + "}");
        const Result<bool> answer = Make().qdrm_cli("H1", "led 3 cyan");
        // This asks whether a value is expected at all, not whether it is true, so the row that
        // expects false is checked here as well.
        if (c.value) {
            ASSERT_TRUE(answer) << answer.error().Describe();
            EXPECT_EQ(answer.value(), *c.value);
            continue;
        }
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().domain, "com.quendarium.intents");
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(answer.error().description, c.description);
        // The command line that failed is kept in this field, so the caller can show which command
        // it was.
        EXPECT_EQ(answer.error().failedURL, "led 3 cyan");
        // Serve made a new service for this row, so the first request is the one of this row.
        EXPECT_EQ(m_api->Requests().at(0),
                  R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_cli","params":["H1","led 3 cyan"]})");
    }
}

// Tells two kinds of failure apart. A line that does not start with exactly "*E" gives -1, so a
// leading space or a small e is enough. A line that has the mark but no readable number gives 0:
// nothing after it, letters mixed in as in "*E12ab", or a number too large to hold. A sign is
// accepted, so "*E-5" gives -5 and "*E+7" gives 7.
TEST(CliErrorCode, ReadsTheNumberAfterTheErrorMark) {
    struct Case {
        const char* line;
        long long code;
    };
    for (const Case& c : {Case{"*E400: Command not recognised", 400}, Case{"*E900", 900}, Case{"*E-5: x", -5},
                          Case{"*E+7", 7}, Case{"*E: no number", 0}, Case{"*E", 0}, Case{"*E12ab: x", 0},
                          Case{"*E99999999999999999999: x", 0}, Case{"", -1}, Case{"*", -1}, Case{"E400", -1},
                          Case{" *E400", -1}, Case{"*e400", -1}}) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(getErrorCodeFromCLIError(c.line), c.code);
    }
}

TEST_F(Client, FindAttachesEachDeviceToItsHubAndAsksForHubsEvenWhenNothingIsFound) {
    ServeMethods({{"qdrm_find", R"({"jsonrpc": "2.0", "id": 1, "result": {}})"}, {"qdrm_discover", kHubs}});
    EXPECT_TRUE(Make().qdrm_find(".*").empty());
    // The hub list is fetched after the find reply even when that reply is empty, so one find
    // costs two requests, in this order.
    ASSERT_EQ(m_api->Requests().size(), 2u);
    EXPECT_EQ(m_api->Requests()[0], R"({"jsonrpc":"2.0","id":1,"method":"qdrm_find","params":[".*"]})");
    EXPECT_EQ(m_api->Requests()[1], R"({"jsonrpc":"2.0","id":1,"method":"qdrm_discover","params":["all"]})");
    EXPECT_TRUE(Logged("qdrm_find .*"));
    EXPECT_TRUE(Logged("qdrm_discover"));

    // A device whose hub the hub list lacks is left out; the others stay.
    ServeMethods({{"qdrm_find", R"({"jsonrpc": "2.0", "id": 1, "result": {
        "P1": {"HostPort": 3, "HostDevice": "H1", "HostSerial": "/dev/pts/3", "HostDescription": "HUB-A", "Device": )" +
                                    Device("P1") + R"(},
        "P2": {"HostPort": 4, "HostDevice": "H9", "HostSerial": "/dev/pts/9", "HostDescription": null, "Device": )" +
                                    Device("P2") + "}}}"},
                  {"qdrm_discover", kHubs}});
    const std::vector<USBDeviceEntity> devices = Make().qdrm_find(".*");
    // P1 names H1, which is in the list, and stays. P2 names H9, which is not, and is dropped
    // without failing the call.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "P1");
    EXPECT_EQ(devices[0].portNumber.value, 3);
    EXPECT_EQ(devices[0].hub.value.id, "H1");
    // Description, serial, location padded to eight digits, port, then the hub's name and id.
    EXPECT_EQ(devices[0].displayRepresentation().subtitle, "Pixel (P1) @ 00000003 on port 3 of HUB-A (H1)");
    // The log line is the only trace of a dropped device, since the returned list does not show
    // that one is missing.
    EXPECT_TRUE(Logged("qdrm_find: no hub H9 for device P2"));

    // Without hubs no device has one.
    ServeMethods({{"qdrm_find", R"({"jsonrpc": "2.0", "id": 1, "result": {"P1": {"HostPort": 3, "HostDevice": "H1",
        "HostSerial": "/dev/pts/3", "HostDescription": "HUB-A", "Device": )" + Device("P1") + "}}}"}});
    // The hub request has no scripted answer this time, so P1 is dropped although its own record
    // is complete.
    EXPECT_TRUE(Make().qdrm_find(".*").empty());
}

// A service that takes the request and never answers is reported just like one that is not
// running. The caller cannot tell them apart by the description, only by the reason passed to
// `unreachable`.
TEST_F(Client, WaitsForASilentServiceOnlyUntilItsTimeOutAndTriesOnce) {
    Serve(200, "", true);
    const auto start = std::chrono::steady_clock::now();
    // Port 0 picks the scripted service; the short limit replaces the default of 10 seconds so
    // that the test ends soon.
    const Result<std::string> body = Make(0, 300ms).makeRequest("qdrm_discover", std::string());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().description, "The Quendarium API is not running");
    // Only the lower bound is checked: the client must not give up early, and a slow machine may
    // take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // One request after the time-out means there was no second try, which could have carried out a
    // command twice.
    EXPECT_EQ(m_api->Requests().size(), 1u);
    ASSERT_EQ(m_unreachable.size(), 1u);
    EXPECT_EQ(m_unreachable[0].rfind("http://localhost:" + std::to_string(m_api->Port()) + "/ ", 0), 0u);

    // A service that answers, even with an error, was reached.
    Serve(500, "broken");
    // Drops the entry of the time-out above, so that the check below speaks of the 500 alone.
    m_unreachable.clear();
    EXPECT_FALSE(Make().makeRequest("qdrm_discover", std::string()));
    EXPECT_TRUE(m_unreachable.empty());
}

}  // namespace
}  // namespace qdrm::intents
