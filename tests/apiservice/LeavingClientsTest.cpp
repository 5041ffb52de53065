// What clients leave behind, through the real service and a simulated rack: a client that
// closes takes its requests with it and frees the hub's polling at once, a stop ends the
// requests that wait on hubs before the hubs go, one busy hub holds up no other, and a
// request runs so many command lines.
#include <sys/socket.h>

#include <signal.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CommandScript.h"
#include "CurlRequest.h"
#include "HttpTestClient.h"
#include "JsonStreamClient.h"
#include "ProcessUsage.h"
#include "RackService.h"
#include "WebSocketTestClient.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace leaving {

// Each beep holds the hub's command line for a second, so a batch of them lasts.
constexpr const char* kSlowBeeps = "hub 1 fault delay 1000 beep";
constexpr const char* kBeep = "beep 5";
constexpr const char* kSlowSettings = "hub 1 fault delay 1000 settings_set";
constexpr const char* kSetting = "settings_set n 1";

// A REST command request of `lines` beeps for hub 1.
HttpTestClient::Request CommandBatch(std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += std::string(kBeep) + "\n";
    return CommandScript("SIM00001", std::move(text));
}

// A JSON-RPC batch of `calls` beeps for hub 1 (a command line each).
std::string JsonRpcBeeps(std::size_t calls, const char* beep = kBeep) {
    std::string batch = "[";
    for (std::size_t i = 0; i < calls; ++i)
        batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"qdrm_connection_cli","params":["SIM00001",")" + beep + R"("]})";
    return batch + "]";
}

// A JSON-RPC text sent over HTTP.
HttpTestClient::Request OverHttp(std::string text) {
    auto get = HttpTestClient::Get("/");
    get.set(boost::beast::http::field::content_type, "application/json");
    get.body() = std::move(text);
    get.prepare_payload();
    return get;
}

// A settings script of `lines` lines for hub 1, as a JSON-RPC request.
std::string SettingsScriptText(std::size_t lines) {
    std::string script;
    for (std::size_t i = 0; i < lines; ++i) script += std::string(kSetting) + "\\n";
    return R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_set","params":["SIM00001","settings",")" + script +
           R"("]})";
}

class LeavingClients : public RackService {
protected:
    LeavingClients() {
        m_hubs = 2;
        m_portsPerHub = 4;
        // Connections coming and going.
        m_logSections += "api.client\napi.core\n";
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Eventually([&] {
            rapidjson::Document hubs;
            return json::ParseJSONText(hubs, CurlRequest(m_port, "GET", "/api/v1/hubs").body) &&
                   hubs.HasMember("result") && hubs["result"].Size() == m_hubs;
        })) << Log();
    }
    // How many times hub 1 received `line` so far.
    std::size_t Received(const std::string& line) { return Count(TellAll("hub 1 commands"), line + "\n"); }
    std::size_t Beeps() { return Received(kBeep); }
    // Whether the service reports a device on port `port` of hub 1.
    bool Attached(int port) {
        rapidjson::Document answer;
        const CurlReply reply = CurlRequest(m_port, "GET", "/api/v1/hubs/SIM00001/ports/" + std::to_string(port));
        return json::ParseJSONText(answer, reply.body) && answer.HasMember("result") &&
               answer["result"]["state"]["attached"].IsTrue();
    }
    // Hub 1 answers "beep 7" with `lines` lines of `length` letters each.
    void LongBeeps(int lines, std::size_t length) {
        std::string reply;
        for (int i = 0; i < lines; ++i)
            reply += std::string(i ? " | " : "") + std::string(length, static_cast<char>('a' + i % 26));
        ASSERT_EQ(Tell("hub 1 fault reply beep 7 = " + reply), "ok");
    }
    // Clients that read none of their answers, four stored firmware files of 8 MiB, hold
    // the memory the connections share but for their free parts, less their fields: some
    // 60 KiB. An answer far larger than the system's socket buffers is never written whole
    // while its client reads nothing, so all of it stays held; and the service has it at
    // once, also under the sanitizers, where it reads a request body at a megabyte a second.
    void SpendTheMemory(std::vector<std::unique_ptr<HttpTestClient>>& holders) {
        constexpr std::size_t kHolders = 4, kFile = http::kMemoryBudget / kHolders;
        const std::string format = "*format enfir\n";
        for (std::size_t i = 0; i < kHolders; ++i) {
            const std::string name = "held" + std::to_string(i);
            m_folder.Write(Bin() / "firmware" / (name + ".enfir"), format + std::string(kFile - format.size(), 'x'));
            holders.push_back(std::make_unique<HttpTestClient>(m_port, "127.0.0.1", 4096));
            ASSERT_TRUE(
                holders.back()->SendRaw("GET /api/v1/firmware/files/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            // Its answer is being written, and held whole.
            ASSERT_TRUE(Eventually([&] { return holders.back()->Available() > 0; })) << Log();
        }
        ASSERT_EQ(Log().find("no memory to spare"), std::string::npos) << Log();
    }
    // Each beep and each setting of hub 1 holds its command line for a second.
    void SlowTheHub() {
        ASSERT_EQ(Tell(kSlowBeeps), "ok");
        ASSERT_EQ(Tell(kSlowSettings), "ok");
    }
    // After a client left during its long batch of `line`s (counted from `before`): the
    // hub's polling, paused for the batch, sees a drive attached on `port` of hub 1 at
    // once; the connection ended with its work, most of the batch never sent.
    void ExpectItsWorkStopped(int port, const std::string& line, std::size_t before) {
        ASSERT_EQ(Tell("attach 1 " + std::to_string(port) + " drive 0781 5581 DRIVE" + std::to_string(port) + " Cruzer"),
                  "ok");
        EXPECT_TRUE(Eventually([&] { return Attached(port); }, std::chrono::seconds(60))) << Log();
        EXPECT_TRUE(Eventually([&] { return NoConnectionLeft(); })) << Log();
        EXPECT_LT(Received(line) - before, 50u);
    }
    // How many connections the service took have not ended.
    std::size_t OpenConnections() {
        const std::string log = Log();
        return Count(log, "Created DaemonClientConnection from") - Count(log, "Destroy DaemonClientConnection from");
    }
    bool NoConnectionLeft() { return OpenConnections() == 0; }
};

// A client that closes while its long batch runs stops it between two command lines: the
// hub's polling, paused for the batch, sees a drive attached meanwhile at once. HTTP has
// no half-close: a client that only ends its sending side is taken as gone too.
TEST_F(LeavingClients, AClientThatClosesDuringALongBatchFreesTheHubsPollingAtOnce) {
    struct Case {
        const char* name;
        HttpTestClient::Request request;
        const char* line;  // what the hub receives for each of its steps
        bool halfClose = false;
    };
    // Each would hold the hub for minutes: 1000 beeps, 100 calls of a beep, 200 settings.
    const Case cases[] = {{"REST command lines", CommandBatch(1000), kBeep},
                          {"JSON-RPC batch", OverHttp(JsonRpcBeeps(100)), kBeep},
                          {"settings script", OverHttp(SettingsScriptText(200)), kSetting},
                          {"REST command lines, sending side ended", CommandBatch(1000), kBeep, true}};
    ASSERT_NO_FATAL_FAILURE(SlowTheHub());
    int port = 1;
    for (const Case& leaving : cases) {
        SCOPED_TRACE(leaving.name);
        const std::size_t before = Received(leaving.line);
        {
            HttpTestClient client(m_port);
            ASSERT_TRUE(client.Send(leaving.request));
            ASSERT_TRUE(Eventually([&] { return Received(leaving.line) >= before + 2; })) << Log();
            if (leaving.halfClose) {
                client.EndSending();
                // No answer comes: the connection ends without one.
                std::string received;
                EXPECT_TRUE(client.ClosedByPeer(std::chrono::seconds(30), &received)) << received;
            }
        }
        ExpectItsWorkStopped(port++, leaving.line, before);
    }
}

// The same over the streams of JSON texts: a raw JSON client that closes, a WebSocket
// client that closes its socket or only sends its close frame.
TEST_F(LeavingClients, AStreamClientThatLeavesDuringALongBatchFreesTheHubsPollingAtOnce) {
    enum class Stream { Raw, WebSocket, WebSocketCloseFrame };
    struct Case {
        const char* name;
        Stream stream;
        std::string text;
        const char* line;  // what the hub receives for each of its steps
    };
    const Case cases[] = {{"raw JSON batch", Stream::Raw, JsonRpcBeeps(100), kBeep},
                          {"raw JSON settings script", Stream::Raw, SettingsScriptText(200), kSetting},
                          {"WebSocket batch", Stream::WebSocket, JsonRpcBeeps(100), kBeep},
                          {"WebSocket settings script, close frame", Stream::WebSocketCloseFrame,
                           SettingsScriptText(200), kSetting}};
    ASSERT_NO_FATAL_FAILURE(SlowTheHub());
    int port = 1;
    for (const Case& leaving : cases) {
        SCOPED_TRACE(leaving.name);
        const std::size_t before = Received(leaving.line);
        std::unique_ptr<JsonStreamClient> raw;
        std::unique_ptr<WebSocketTestClient> webSocket;
        if (leaving.stream == Stream::Raw) {
            raw = std::make_unique<JsonStreamClient>(m_port);
            ASSERT_TRUE(raw->Send(leaving.text));
        } else {
            webSocket = std::make_unique<WebSocketTestClient>(m_port, "jsonrpc");
            ASSERT_TRUE(webSocket->Open());
            ASSERT_TRUE(webSocket->Send(leaving.text));
        }
        ASSERT_TRUE(Eventually([&] { return Received(leaving.line) >= before + 2; })) << Log();
        // A close frame alone ends it while the socket stays open.
        if (leaving.stream == Stream::WebSocketCloseFrame) {
            ASSERT_TRUE(webSocket->SendCloseFrame());
        } else {
            raw.reset();
            webSocket.reset();
        }
        ExpectItsWorkStopped(port++, leaving.line, before);
    }
}

// A raw JSON client that ends its sending side after its texts still reads the replies:
// its FIN tells that it sends nothing more, not that it left.
TEST_F(LeavingClients, ARawClientThatOnlyEndsItsSendingSideGetsEveryReply) {
    ASSERT_EQ(Tell(kSlowBeeps), "ok");
    const std::size_t before = Beeps();
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(JsonRpcBeeps(3) + JsonRpcBeeps(2)));
    client.EndSending();
    for (const std::size_t calls : {3u, 2u}) {
        const auto reply = client.Next(std::chrono::seconds(60));
        ASSERT_TRUE(reply) << Log();
        rapidjson::Document batch;
        ASSERT_TRUE(json::ParseJSONText(batch, *reply)) << *reply;
        ASSERT_TRUE(batch.IsArray()) << *reply;
        ASSERT_EQ(batch.Size(), calls) << *reply;
        for (const auto& answer : batch.GetArray()) EXPECT_TRUE(answer.HasMember("result")) << *reply;
    }
    EXPECT_EQ(Beeps() - before, 5u);
    bool reset = true;
    EXPECT_TRUE(client.ClosedByPeer(std::chrono::seconds(10), &reset));
    EXPECT_FALSE(reset);
}

// One that ends its sending side, reads its first reply and then closes for good is noticed
// while its next request runs: that request stops as for any client that left.
TEST_F(LeavingClients, ARawClientThatClosesForGoodAfterEndingItsSendingSideStopsItsNextRequest) {
    ASSERT_EQ(Tell(kSlowBeeps), "ok");
    const std::size_t before = Beeps();
    {
        JsonStreamClient client(m_port);
        ASSERT_TRUE(client.Send(JsonRpcBeeps(2) + JsonRpcBeeps(100)));
        client.EndSending();
        const auto reply = client.Next(std::chrono::seconds(60));
        ASSERT_TRUE(reply) << Log();
        ASSERT_EQ(reply->rfind(R"([{"jsonrpc":"2.0","id":0,"result")", 0), 0u) << *reply;
        ASSERT_TRUE(Eventually([&] { return Beeps() >= before + 3; })) << Log();
    }
    ExpectItsWorkStopped(1, kBeep, before);
}

// Requests a client pipelined before it closed are not run, and the one running stops.
TEST_F(LeavingClients, RequestsPipelinedByAClientThatClosedAreNotRun) {
    ASSERT_EQ(Tell(kSlowBeeps), "ok");
    constexpr std::size_t kRequests = 12, kLines = 100;
    {
        HttpTestClient client(m_port);
        std::string pipelined;
        for (std::size_t i = 0; i < kRequests; ++i) {
            const auto request = CommandBatch(kLines);
            pipelined += "POST /api/v1/hubs/SIM00001/command HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: text/plain\r\nContent-Length: " +
                         std::to_string(request.body().size()) + "\r\n\r\n" + request.body();
        }
        ASSERT_TRUE(client.SendRaw(pipelined));
        ASSERT_TRUE(Eventually([&] { return Beeps() >= 2; })) << Log();
    }
    // Its connection ends once the running request stopped: everything it sent is done.
    ASSERT_TRUE(Eventually([&] { return NoConnectionLeft(); }, std::chrono::seconds(60))) << Log();
    EXPECT_LT(Beeps(), kLines);
}

// A stop while a hundred requests wait on a hub, over HTTP and raw JSON-RPC, some of
// their clients gone: the requests end before the hubs go, and the service ends cleanly.
TEST_F(LeavingClients, AStopWhileAHundredHubRequestsWaitEndsCleanly) {
    ASSERT_EQ(Tell(kSlowBeeps), "ok");
    constexpr int kRequests = 100;
    std::vector<std::unique_ptr<HttpTestClient>> rest;
    std::vector<std::unique_ptr<JsonStreamClient>> rpc;
    for (int i = 0; i < kRequests; ++i) {
        if (i % 2) {
            rpc.push_back(std::make_unique<JsonStreamClient>(m_port));
            ASSERT_TRUE(rpc.back()->Send(JsonRpcBeeps(100)));
        } else {
            rest.push_back(std::make_unique<HttpTestClient>(m_port));
            ASSERT_TRUE(rest.back()->Send(CommandBatch(1000)));
        }
    }
    ASSERT_TRUE(Eventually([&] { return Beeps() >= 2; })) << Log();
    // A quarter of the clients left.
    rest.resize(rest.size() / 2);

    m_service->Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    EXPECT_TRUE(Log().ends_with("QuendariumApiService stopped (exit status 0)\n")) << Log();
    m_service.reset();
}

// Many clients flood one hub with long batches, over REST and raw JSON-RPC: its requests
// hold a few of the service's workers and wait their turn without one, so that another
// hub's requests are answered meanwhile; those whose clients leave while they wait go at
// once, never run.
TEST_F(LeavingClients, OneHubFloodedByManyClientsHoldsUpNoOtherHub) {
    ASSERT_NO_FATAL_FAILURE(SlowTheHub());
    // More clients than the service has workers, each with a batch of a minute or so.
    constexpr std::size_t kClients = 60, kLines = 50;
    std::vector<std::unique_ptr<HttpTestClient>> rest;
    std::vector<std::unique_ptr<JsonStreamClient>> rpc;
    for (std::size_t i = 0; i < kClients / 2; ++i) {
        rest.push_back(std::make_unique<HttpTestClient>(m_port));
        ASSERT_TRUE(rest.back()->Send(CommandBatch(kLines)));
        rpc.push_back(std::make_unique<JsonStreamClient>(m_port));
        ASSERT_TRUE(rpc.back()->Send(JsonRpcBeeps(kLines)));
    }
    ASSERT_TRUE(Eventually([&] { return Beeps() >= 2; })) << Log();
    ASSERT_TRUE(Eventually([&] { return Count(Log(), "Created DaemonClientConnection from") >= kClients; })) << Log();

    // Hub 2 answers a read, a command line over REST and one over JSON-RPC.
    const CurlReply hub = CurlRequest(m_port, "GET", "/api/v1/hubs/SIM00002");
    EXPECT_EQ(hub.status, 200) << hub.body;
    EXPECT_NE(hub.body.find("SIM00002"), std::string::npos) << hub.body;
    const CurlReply command =
        CurlRequest(m_port, "POST", "/api/v1/hubs/SIM00002/command", "beep 5\n", {"Content-Type: text/plain"});
    EXPECT_EQ(command.status, 200) << command.body;
    EXPECT_EQ(command.body, ">> beep 5\n\n\n");
    const CurlReply call = CurlRequest(m_port, "GET", "/",
                                       R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_cli",)"
                                       R"("params":["SIM00002","beep 5"]})",
                                       {"Content-Type: application/json"});
    rapidjson::Document answer;
    ASSERT_TRUE(json::ParseJSONText(answer, call.body)) << call.body;
    EXPECT_EQ(json::ToString(answer, false), R"({"jsonrpc":"2.0","id":1,"result":[]})");
    EXPECT_EQ(Count(TellAll("hub 2 commands"), "beep 5\n"), 2u);

    // The later half of the clients leave while their requests wait: their connections
    // end long before hub 1 could have come to them.
    const std::size_t open = OpenConnections();
    rest.resize(rest.size() / 2);
    rpc.resize(rpc.size() / 2);
    EXPECT_TRUE(Eventually([&] { return OpenConnections() <= open - kClients / 2; })) << Log();
}

// A command request holds so many lines; one with more is refused whole, with the limit.
TEST_F(LeavingClients, ACommandRequestHoldsAtMostAThousandLines) {
    const std::size_t before = Beeps();
    const auto Lines = [](std::size_t lines) {
        std::string body;
        for (std::size_t i = 0; i < lines; ++i) body += std::string(kBeep) + "\n";
        return body;
    };
    const CurlReply refused =
        CurlRequest(m_port, "POST", "/api/v1/hubs/SIM00001/command", Lines(1001), {"Content-Type: text/plain"});
    EXPECT_EQ(refused.status, 413);
    rapidjson::Document error;
    ASSERT_TRUE(json::ParseJSONText(error, refused.body)) << refused.body;
    EXPECT_EQ(json::ToString(error, false),
              R"({"error":{"code":413,"message":"Too many command lines","detail":"A request holds at most 1000 command lines"}})");
    EXPECT_EQ(Beeps(), before);

    const CurlReply ran =
        CurlRequest(m_port, "POST", "/api/v1/hubs/SIM00001/command", Lines(1000), {"Content-Type: text/plain"});
    EXPECT_EQ(ran.status, 200);
    EXPECT_EQ(Count(ran.body, std::string(">> ") + kBeep + "\n"), 1000u);
    EXPECT_EQ(Beeps(), before + 1000);
}

// Every route that runs command lines keeps to the same cap, counted for the whole request
// (the calls of a batch together): a request, or a call of a batch, that would pass it is
// refused with the cap named, and none of its lines reaches the hub.
TEST_F(LeavingClients, EveryRouteThatRunsCommandLinesKeepsToTheOneCap) {
    // A script of `lines` lines that the hub takes whole.
    const auto script = [](std::size_t lines) {
        std::string text = "settings_unlock";
        for (std::size_t i = 1; i < lines; ++i) text += std::string("\\n") + kSetting;
        return text;
    };
    const auto call = [&](int id, const char* method, std::size_t lines) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
               R"(","params":["SIM00001","settings",")" + script(lines) + R"("]})";
    };
    const auto answers = [&](const std::string& text) {
        HttpTestClient client(m_port);
        const auto reply = client.Send(OverHttp(text)) ? client.Read(std::chrono::seconds(60)) : std::nullopt;
        rapidjson::Document answer;
        if (!reply || !json::ParseJSONText(answer, reply->body())) return std::string("no answer");
        return json::ToString(answer, false);
    };
    const std::string capped = R"("error":{"code":-32602,"message":"A request holds at most 1000 command lines"})";
    const std::size_t before = Received(kSetting);

    for (const char* method : {"qdrm_connection_set", "qdrm_hub_set"})
        EXPECT_EQ(answers(call(1, method, 1001)), R"({"jsonrpc":"2.0","id":1,)" + capped + "}") << method;
    std::string members;
    for (int i = 0; i < 999; ++i) members += (i ? ",\"n" : "{\"n") + std::to_string(i) + "\":1";
    const CurlReply rest = CurlRequest(m_port, "POST", "/api/v1/hubs/SIM00001/settings", members + "}");
    EXPECT_EQ(rest.status, 413);
    EXPECT_NE(rest.body.find("A request holds at most 1000 command lines"), std::string::npos) << rest.body;
    EXPECT_EQ(Received(kSetting), before);

    // In a batch the second script would pass the cap; the call after it still fits.
    const std::string batch = "[" + call(1, "qdrm_connection_set", 600) + "," + call(2, "qdrm_hub_set", 600) +
                              R"(,{"jsonrpc":"2.0","id":3,"method":"qdrm_connection_cli",)"
                              R"("params":["SIM00001","beep 5"]}])";
    const std::string replies = answers(batch);
    EXPECT_NE(replies.find(R"({"jsonrpc":"2.0","id":1,"result":")"), std::string::npos) << replies;
    EXPECT_NE(replies.find(R"({"jsonrpc":"2.0","id":2,)" + capped + "}"), std::string::npos) << replies;
    EXPECT_NE(replies.find(R"({"jsonrpc":"2.0","id":3,"result":[]})"), std::string::npos) << replies;
    EXPECT_EQ(Received(kSetting), before + 599);

    // The cap itself runs.
    EXPECT_NE(answers(call(1, "qdrm_connection_set", 1000)).find(R"("result":")"), std::string::npos);
    EXPECT_EQ(Received(kSetting), before + 599 + 999);
}

// The output a command request builds counts against the memory the connections share:
// once that is spent, the lines left are not run and the answer says so. It is no 503:
// that would tell the client that nothing ran, and a retry would run the first lines again.
TEST_F(LeavingClients, ACommandRequestStopsWhenItsOutputFindsNoMemoryToSpare) {
    // Each beep answers about a kilobyte.
    ASSERT_NO_FATAL_FAILURE(LongBeeps(8, 120));
    std::vector<std::unique_ptr<HttpTestClient>> holders;
    ASSERT_NO_FATAL_FAILURE(SpendTheMemory(holders));

    const std::size_t before = Count(TellAll("hub 1 commands"), "beep 7\n");
    constexpr std::size_t kLines = 300;
    std::string body;
    for (std::size_t i = 0; i < kLines; ++i) body += "beep 7\n";
    const CurlReply stopped =
        CurlRequest(m_port, "POST", "/api/v1/hubs/SIM00001/command", body, {"Content-Type: text/plain"});
    EXPECT_EQ(stopped.status, 200);
    const std::size_t ran = Count(stopped.body, ">> beep 7\n");
    EXPECT_GT(ran, 0u);
    EXPECT_LT(ran, kLines);
    EXPECT_TRUE(stopped.body.ends_with("Not run, as the service has no memory to spare for their output: the last " +
                                       std::to_string(kLines - ran) + " lines\n"))
        << stopped.body.substr(stopped.body.size() - std::min<std::size_t>(stopped.body.size(), 300));
    EXPECT_EQ(Count(TellAll("hub 1 commands"), "beep 7\n") - before, ran);
}

// So do the replies a JSON-RPC batch builds: once the memory is spent, the requests left
// are not run and each says why; once the memory is back, the whole batch runs.
TEST_F(LeavingClients, ABatchStopsWhenItsRepliesFindNoMemoryToSpare) {
    // Each beep answers about four kilobytes: a batch of a hundred, the most a batch may
    // hold, passes what the holders leave.
    constexpr std::size_t kCalls = 100;
    ASSERT_NO_FATAL_FAILURE(LongBeeps(16, 240));
    std::vector<std::unique_ptr<HttpTestClient>> holders;
    ASSERT_NO_FATAL_FAILURE(SpendTheMemory(holders));

    const auto ran = [&](JsonStreamClient& client) -> std::size_t {
        const std::size_t before = Count(TellAll("hub 1 commands"), "beep 7\n");
        EXPECT_TRUE(client.Send(JsonRpcBeeps(kCalls, "beep 7")));
        const auto reply = client.Next(std::chrono::seconds(60));
        rapidjson::Document batch;
        if (!reply || !json::ParseJSONText(batch, *reply) || !batch.IsArray()) {
            ADD_FAILURE() << (reply ? *reply : Log());
            return 0;
        }
        EXPECT_EQ(batch.Size(), kCalls);
        std::size_t results = 0;
        while (results < batch.Size() && batch[results].HasMember("result")) ++results;
        for (std::size_t i = results; i < batch.Size(); ++i)
            EXPECT_EQ(json::ToString(batch[i], false),
                      R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                          R"(,"error":{"code":-32000,"message":"Not run, as the service has no memory to spare )"
                          R"(for the replies of the batch"}})");
        EXPECT_EQ(Count(TellAll("hub 1 commands"), "beep 7\n") - before, results);
        return results;
    };
    JsonStreamClient client(m_port);
    const std::size_t stopped = ran(client);
    EXPECT_GT(stopped, 0u);
    EXPECT_LT(stopped, kCalls);
    holders.clear();
    // The holders' connections end, and give back what they held.
    EXPECT_TRUE(Eventually([&] { return OpenConnections() == 1; })) << Log();
    EXPECT_EQ(ran(client), kCalls);
}


// Clients that read none of their answers ask, sixty at once, for a stored firmware file of
// 16 MiB that does not compress, deflated: the file is read, and its compressed form made,
// only while the memory the connections share has room for them (the others are told to
// try again, or get the file as it is), where the network threads reading it at once took
// the service past 300 MB.
TEST_F(LeavingClients, ClientsAskingForAStoredFileAtOnceKeepTheServiceWithinItsMemory) {
    if (kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
    std::string file = "*format enfir\n";
    std::mt19937 random(7);
    while (file.size() < 16 * 1024 * 1024) file.push_back(static_cast<char>(random()));
    m_folder.Write(Bin() / "firmware" / "large.enfir", file);
    std::string requests;
    for (int i = 0; i < 5; ++i)
        requests += "GET /api/v1/firmware/files/large HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: deflate\r\n\r\n";
    const pid_t pid = m_service->Pid();
    ResetPeakResident(pid);
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(m_port, "127.0.0.1", 4096));
        ASSERT_TRUE(clients.back()->SendRaw(requests));
    }
    // Each has its first answer, the file or a refusal.
    for (const auto& client : clients)
        ASSERT_TRUE(Eventually([&] { return client->Available() > 0; }, std::chrono::seconds(60))) << Log();
    EXPECT_LT(PeakResidentMiB(pid), 100.0);
}
}  // namespace leaving
}  // namespace qdrm::test
