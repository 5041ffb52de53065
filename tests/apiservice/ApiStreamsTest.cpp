// The real program's raw JSON and WebSocket sessions and its service methods, spoken to
// as the recorder and other clients do: raw sockets, python3's websockets, curl.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "CoreShutdownLines.h"
#include "JsonStreamClient.h"
#include "RunningService.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::JsonStreamClient;
using qdrm::test::TempFolder;

std::string Request(int id, const std::string& method, const std::string& params = {}) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"' +
           (params.empty() ? "" : R"(,"params":)" + params) + "}";
}

class ApiStreams : public qdrm::test::ApiPort {
protected:
    // The output of the python script given the port as its argument.
    std::string Python(const std::string& script) const {
        return ChildProcess::OutputOf({"/usr/bin/python3", "-c", script, std::to_string(m_port)}, 60s);
    }
};

TEST_F(ApiStreams, ARawStreamGetsOneReplyPerTextHoweverTheTextsAreSent) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(Request(1, "qdrm_apiversion") + Request(2, "qdrm_apiversion")));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":2,"result":[3,24]})");

    const std::string split = Request(3, "qdrm_apiversion");
    ASSERT_TRUE(client.Send(split.substr(0, 10)));
    EXPECT_FALSE(client.Next(500ms));
    ASSERT_TRUE(client.Send(split.substr(10) + "\n"));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":3,"result":[3,24]})");
    // A line end on its own stops nothing.
    ASSERT_TRUE(client.Send("\n"));
    ASSERT_TRUE(client.Send(Request(4, "qdrm_notifications", R"(["all"])")));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":4,"result":true})");
    ASSERT_TRUE(client.Send(Request(5, "qdrm_notifications", R"(["all"])")));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":5,"result":false})");
}

TEST_F(ApiStreams, AWebSocketWithTheSubprotocolGetsAMessagePerText) {
    const std::string script = R"(
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:" + sys.argv[1] + "/", subprotocols=["jsonrpc"]) as ws:
        print(ws.subprotocol, "permessage-deflate" in ws.response_headers.get("Sec-WebSocket-Extensions", ""))
        await ws.send('{"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"}\n{"jsonrpc":"2.0","id":2,"method":"qdrm_apidetails"}')
        print(await asyncio.wait_for(ws.recv(), 10))
        details = json.loads(await asyncio.wait_for(ws.recv(), 10))
        print(details["id"], ",".join(details["result"].keys()))
        await ws.send('{"jsonrpc":"2.0","id":3,')
        await ws.send('"method":"qdrm_config_get","params":["battery-update-enabled"]}')
        print(await asyncio.wait_for(ws.recv(), 10))
asyncio.run(main())
)";
    const std::string expected =
        "jsonrpc True\n"
        R"({"jsonrpc":"2.0","id":1,"result":[3,24]})"
        "\n2 version,semver,guid,instance,host,commitid,branch,capability,notifications,install,logging,settings,"
        "documentation,cpu,os\n"
        R"({"jsonrpc":"2.0","id":3,"result":true})";
    EXPECT_EQ(Python(script), expected);
}

TEST_F(ApiStreams, AnUpgradeWithAnotherOrNoSubprotocolIsRefused) {
    for (const auto& [protocol, refusal] : {std::pair<std::string, std::string>{"JSONRPC", "Unsupported SubProtocol"},
                                           {"", "Missing SubProtocol"}}) {
        std::vector<std::string> options{"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                         "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
        if (!protocol.empty()) options.insert(options.end(), {"-H", "Sec-WebSocket-Protocol: " + protocol});
        const std::string answer = Curl(options, "/");
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find(qdrm::test::kServer), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), refusal);
    }
}

// A client that sends megabytes of broken JSON is told about in one short line: where the
// text broke and how it begins; the raw stream's and the WebSocket's are one episode.
TEST_F(ApiStreams, ABrokenTextOfMegabytesIsLoggedInAFewHundredBytes) {
    // Four megabytes of a string, then a member without its comma.
    const std::string broken = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(4 * 1024 * 1024, 'x') + R"(" "a":1})";
    const std::string ws = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:" + sys.argv[1] + "/", subprotocols=["jsonrpc"], max_size=None) as ws:
        await ws.send('{"jsonrpc":"2.0","id":1,"method":"' + 'x' * (4 * 1024 * 1024) + '" "a":1}')
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed:
            print("closed")
asyncio.run(main())
)";
    for (const bool webSocket : {false, true}) {
        SCOPED_TRACE(webSocket ? "WebSocket" : "raw stream");
        const std::string before = TempFolder::Read(LogFile());
        if (webSocket) {
            EXPECT_EQ(Python(ws), "closed");
        } else {
            JsonStreamClient client(m_port);
            ASSERT_TRUE(client.Connected());
            ASSERT_TRUE(client.Send(broken));
            EXPECT_TRUE(client.ClosedByPeer(20s));
        }
        // The first names the fault; the second comes within its episode.
        const std::string line = "] at byte " + std::to_string(broken.size() - 6) + " of " +
                                 std::to_string(broken.size()) + ": ";
        ASSERT_TRUE(WaitForLog(line)) << TempFolder::Read(LogFile()).substr(before.size(), 4096);
        const std::string after = TempFolder::Read(LogFile());
        EXPECT_LT(after.size(), before.size() + 64 * 1024);
        if (webSocket) continue;
        EXPECT_NE(after.find("JSON parse error: [", before.size()), std::string::npos);
        EXPECT_NE(after.find(R"({"jsonrpc":"2.0","id":1,"method":"xxxx)", before.size()), std::string::npos);
        EXPECT_NE(after.find("[" + std::to_string(broken.size()) + " bytes in all]", before.size()), std::string::npos);
    }
}

TEST_F(ApiStreams, ServiceMethodsAnswerAsTheServiceStands) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(Request(1, "qdrm_crash_reports") + Request(2, "qdrm_logging_sections", R"(["duration"])") +
                            Request(3, "qdrm_pair_device", R"(["00008030-001A"])") +
                            Request(4, "qdrm_config_set", R"({"battery-update-frequency-seconds": 0})")));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":1,"result":0})");
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":2,"result":0})");
    EXPECT_EQ(client.Next(),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"No device found matching the serial number"}})");
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":)"
                             R"("battery-update-frequency-seconds: Option 'battery-update-frequency-seconds' )"
                             R"(expects a positive integer value"}})");
}

class ApiStreamsExit : public ApiStreams {
protected:
    ApiStreamsExit() { m_logSections = "api.core\n"; }
};

TEST_F(ApiStreamsExit, ExitAnswersThenStopsTheServiceInOrderWithStatusZero) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(Request(1, "qdrm_exit")));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":1,"result":true})");
    const auto answered = std::chrono::steady_clock::now();
    // The stop takes well under a second on an idle machine, but several seconds under a
    // sanitizer or beside a loaded one (up to 19 s at a load of 120 on six cores). The bound
    // is the 20 s a starting instance gives one it asked to exit: a stop past it fails that
    // start. A stop that waited for this client's open connection would not end at all, one
    // that waited out the 30 s granted to running requests would pass the bound.
    const int status = m_service->Wait(60s);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_NE(status, -1) << "the service did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(stopped - answered, 20s);
    m_service.reset();

    const std::string log = TempFolder::Read(LogFile());
    const std::size_t requested = log.find("qdrm_exit requested");
    const std::size_t exiting = log.find("Exiting...");
    EXPECT_NE(requested, std::string::npos);
    EXPECT_NE(exiting, std::string::npos);
    EXPECT_LT(requested, exiting);
    EXPECT_EQ(qdrm::test::CoreLines(log, "Core::Shutdown"), qdrm::test::kCoreShutdownLinesWithServer);
}

}  // namespace
