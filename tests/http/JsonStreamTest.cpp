// The raw JSON and the WebSocket sessions of the server, with real clients on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "ChildProcess.h"
#include "HttpTestClient.h"
#include "JsonStreamClient.h"
#include "ProcessUsage.h"
#include "TestServer.h"
#include "WebSocketTestClient.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/server/JsonTextFramer.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/json/JsonFile.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::Eventually;
using qdrm::test::HttpTestClient;
using qdrm::test::JsonStreamClient;
using qdrm::test::WebSocketTestClient;
namespace http = boost::beast::http;

class JsonStream : public qdrm::test::ServerFixture {
protected:
    // The limits of one client alone: room for more than its own queue may hold (the
    // shared budget has tests of its own).
    JsonStream() { m_memoryBudget = 2 * qdrm::http::kMaxQueuedBytes; }
    void SetUp() override {
        m_factory->m_webSockets = true;
        qdrm::http::SetProgramAgentName("Stream Test");
        ServerFixture::SetUp();
        qdrm::test::CapturingAppender::Instance().Clear();
    }
    void TearDown() override {
        ServerFixture::TearDown();
        qdrm::http::SetProgramAgentName("");
    }
    // The connection of the only client so far.
    std::shared_ptr<qdrm::test::TestConnection> Connection() {
        EXPECT_TRUE(Eventually([&] { return m_factory->Created().size() == 1; }));
        const auto created = m_factory->Created();
        return created.empty() ? nullptr : created.front();
    }
    // A WebSocket upgrade request as a browser or client sends it.
    static HttpTestClient::Request Upgrade() {
        auto request = HttpTestClient::Get("/");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        return request;
    }
    static std::string Request(int n) { return R"({"handled":true,"n":)" + std::to_string(n) + "}"; }
    static std::string Reply(int n) { return R"({"n":)" + std::to_string(n) + R"(,"result":"ok"})"; }
};

TEST_F(JsonStream, CutsTheTextsOfARawStreamHoweverTheyArrive) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Connected());
    // Two requests in one send: two replies, in order.
    ASSERT_TRUE(client.Send(Request(1) + Request(2)));
    EXPECT_EQ(client.Next(), Reply(1));
    EXPECT_EQ(client.Next(), Reply(2));

    // One request over two sends, cut inside a number: one reply, after the second.
    const std::string three = Request(3);
    ASSERT_TRUE(client.Send(three.substr(0, three.size() - 2)));
    EXPECT_FALSE(client.Next(300ms));
    ASSERT_TRUE(client.Send(three.substr(three.size() - 2)));
    EXPECT_EQ(client.Next(), Reply(3));

    // A line end in a send of its own starts nothing and stops nothing; a request with
    // the start of the next is answered at once, the next when it is complete.
    ASSERT_TRUE(client.Send("\n"));
    ASSERT_TRUE(client.Send(Request(4) + "\r\n" + R"({"handled":true,")"));
    EXPECT_EQ(client.Next(), Reply(4));
    ASSERT_TRUE(client.Send(R"(n":5})"));
    EXPECT_EQ(client.Next(), Reply(5));

    const auto connection = Connection();
    ASSERT_TRUE(connection);
    EXPECT_STREQ(connection->GetConnectionType(), "socket");
    EXPECT_EQ(connection->m_totalRead.load(), (Request(1) + Request(2) + three + "\n" + Request(4) + "\r\n" +
                                               R"({"handled":true,"n":5})")
                                                  .size());
    // The count follows the write's end, which the client may see first.
    const std::size_t replies = (Reply(1) + Reply(2) + Reply(3) + Reply(4) + Reply(5)).size();
    EXPECT_TRUE(Eventually([&] { return connection->m_totalWrote.load() == replies; }));
}

TEST_F(JsonStream, AnswersTextsTheConnectionDeclinesOrFailsOn) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(R"({"id":"a"} [1,2] {"throw":"no luck","id":7})"));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Message not handled"}})");
    // A text that is no object has no "id" to copy.
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Message not handled"}})");
    // What the connection wrote before it failed stays.
    EXPECT_EQ(client.Next(),
              R"({"partial":true,"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"no luck"}})");
}

TEST_F(JsonStream, ARawStreamThatCanNeverBeJsonEndsInOrderAfterTheRepliesBeforeIt) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(Request(1) + R"( {"a" 1})" + Request(2)));
    EXPECT_EQ(client.Next(), Reply(1));
    bool reset = true;
    EXPECT_TRUE(client.ClosedByPeer(5s, &reset));
    EXPECT_FALSE(reset);
    // Where the text broke, why, and how it begins.
    EXPECT_EQ(qdrm::test::CapturingAppender::Instance()
                  .Matching("] at byte 5 of " + std::to_string(7 + Request(2).size()) +
                            ": Missing a colon after a name of object member: {\"a\" 1")
                  .size(),
              1u);
    const auto connection = Connection();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(Eventually([&] { return connection->m_closed.load() > 0; }));
}

TEST_F(JsonStream, ARawTextNestedTooDeeplyIsToldSoBeforeTheClose) {
    JsonStreamClient client(m_port);
    // The text ends never: the byte past the depth limit ends it.
    ASSERT_TRUE(client.Send(Request(1) + std::string(qdrm::json::kMaxDepth + 1, '[')));
    EXPECT_EQ(client.Next(), Reply(1));
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"The request is nested )"
                             R"(deeper than 512 levels"}})");
    bool reset = true;
    EXPECT_TRUE(client.ClosedByPeer(5s, &reset));
    EXPECT_FALSE(reset);
}

TEST_F(JsonStream, APeerThatEndsItsSideStillGetsItsRepliesAndLeavesTheRegistry) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(R"({"handled":true,"big":100000})"));
    client.EndSending();
    const auto reply = client.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 100000u + std::string(R"({"result":""})").size());
    bool reset = true;
    EXPECT_TRUE(client.ClosedByPeer(5s, &reset));
    EXPECT_FALSE(reset);
    const auto connection = Connection();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(Eventually([&] { return connection->m_closed.load() > 0; }));
    EXPECT_TRUE(Eventually([] { return qdrm::http::SocketConnectionInterface::GetAllConnections().empty(); }));
}

TEST_F(JsonStream, FramesAMegabyteTextOnARawStreamAtOnce) {
    // The stream is read in pieces of a few hundred bytes: each piece is looked at once.
    // The text is made first: a client silent for long after it connects is closed.
    const std::string text = R"({"handled":true,"n":1,"pad":")" + std::string(1024 * 1024, 'p') + "\"}";
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(text));
    EXPECT_EQ(client.Next(30s), Reply(1));
}

// The bounds of a stream whose peer sends too much or reads nothing.
class StreamBounds : public JsonStream {
protected:
    void SetUp() override {
        m_socketWrite = 500ms;
        m_socketFirstText = 500ms;
        JsonStream::SetUp();
    }
};

TEST_F(StreamBounds, ARawStreamMustSendACompleteTextInTime) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(R"({"handled":true,"n":")"));
    EXPECT_TRUE(client.ClosedByPeer(10s));

    // Once a text came, a client may take its time.
    JsonStreamClient patient(m_port);
    ASSERT_TRUE(patient.Send(Request(1)));
    EXPECT_EQ(patient.Next(), Reply(1));
    EXPECT_FALSE(patient.ClosedByPeer(1500ms));
    ASSERT_TRUE(patient.Send(Request(2)));
    EXPECT_EQ(patient.Next(), Reply(2));
}

// A wait for a 16 MB text to be made and sent: a minute in the ordinary build, longer
// under a sanitizer beside other tests (minutes under ThreadSanitizer), and below what the
// test may take in all, so that a text that never comes fails with its message.
const std::chrono::milliseconds kBigTextWait = std::min<std::chrono::milliseconds>(qdrm::test::SanitizerScaled(60s), 4min);
// How long a write that waits on a client may take past its 500 ms deadline to be cut: a
// loaded machine or a sanitizer, not the minute of the default deadline.
const std::chrono::milliseconds kCutWait = std::min<std::chrono::milliseconds>(qdrm::test::SanitizerScaled(10s), 30s);

// A client that stops reading is cut off once a write has waited too long, unless it
// switched time-outs off (a client waiting for notifications); then nothing cuts it.
TEST_F(StreamBounds, CutsARawClientThatStopsReadingUnlessItSwitchedTimeOutsOff) {
    // More than the socket buffers hold.
    const std::string big = R"({"handled":true,"big":16000000})";
    {
        JsonStreamClient client(m_port, "127.0.0.1", 4096);
        ASSERT_TRUE(client.Send(big));
        const auto connection = Connection();
        ASSERT_TRUE(connection);
        // The 16 MB answer is made before its write begins, which a sanitizer build beside
        // other tests takes minutes to: the deadline counts from the write.
        ASSERT_TRUE(Eventually([&] { return client.Available() > 0; }, kBigTextWait));
        EXPECT_TRUE(Eventually([&] { return connection->m_closed.load() > 0; }, kCutWait));
    }
    JsonStreamClient quiet(m_port, "127.0.0.1", 4096);
    ASSERT_TRUE(quiet.Send(R"({"quiet":true})"));
    ASSERT_TRUE(quiet.Next());
    ASSERT_TRUE(quiet.Send(big));
    // Its write waits on the quiet client well past the deadline before a byte is read.
    ASSERT_TRUE(Eventually([&] { return quiet.Available() > 0; }, kBigTextWait));
    std::this_thread::sleep_for(1500ms);
    // 16 MB through a loopback socket: a loaded machine takes its time, a sanitizer
    // build beside other tests minutes.
    const auto reply = quiet.Next(kBigTextWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 16000000u + std::string(R"({"result":""})").size());
    EXPECT_EQ(m_factory->Created().back()->m_closed.load(), 0);
}

TEST_F(StreamBounds, AWebSocketClientThatReadsNothingIsReadNoMoreAndCutOff) {
    // No compression and a small receive buffer: the replies soon stop leaving.
    WebSocketTestClient client(m_port, "jsonrpc", nullptr, false, 4096);
    ASSERT_TRUE(client.Open());
    const std::string request = R"({"handled":true,"big":100000})";
    int sent = 0;
    for (; sent < 400; ++sent)
        if (!client.Send(request, 2s)) break;
    const auto connection = Connection();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(Eventually([&] { return connection->m_closed.load() > 0; }));
    // Reading stopped while the replies waited: far from every request was read.
    EXPECT_LT(connection->m_totalRead.load(), 200 * request.size()) << sent << " sent";
}

TEST_F(JsonStream, AWebSocketTextOverTheLimitEndsTheConnectionWithAnError) {
    // Each message inflates a thousandfold; together they would make a text without end.
    WebSocketTestClient client(m_port, "jsonrpc");
    ASSERT_TRUE(client.Open());
    // The error may come, and the WebSocket close, before the text is all sent.
    std::vector<std::string> pieces{R"({"handled":true,"pad":")"};
    pieces.resize(21, std::string(1024 * 1024, 'x'));
    // Deflating, inflating and framing the megabytes takes a sanitizer build beside other
    // tests longer than the half minute a reply is waited for by default: the wait only
    // ends a server that never answers.
    const auto error = client.SendWhileReading(pieces, kBigTextWait);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request is longer than )" +
                          std::to_string(qdrm::http::JsonTextFramer::kMaxTextLength) + R"( bytes"}})");
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.LastError(), boost::beast::websocket::error::closed);
    EXPECT_EQ(client.CloseReason().code, boost::beast::websocket::close_code::too_big);
    EXPECT_EQ(qdrm::test::CapturingAppender::Instance().Matching("a JSON text longer than the limit: ").size(), 1u);
}

TEST_F(JsonStream, NotificationsPileUpOnlySoFarForAClientThatReadsNone) {
    JsonStreamClient client(m_port, "127.0.0.1", 4096);
    ASSERT_TRUE(client.Send(R"({"quiet":true})"));
    ASSERT_TRUE(client.Next());
    const auto connection = Connection();
    ASSERT_TRUE(connection);
    rapidjson::Document notification;
    ASSERT_TRUE(qdrm::json::ParseJSONText(
        notification, R"({"jsonrpc":"2.0","method":"big","params":")" + std::string(1024 * 1024, 'n') + "\"}"));
    // Beyond what the socket buffers take in besides.
    const std::size_t enough = qdrm::http::kMaxQueuedBytes / (1024 * 1024) + 16;
    for (std::size_t i = 0; i < enough; ++i) connection->PostNotification(notification);
    EXPECT_TRUE(Eventually([&] { return connection->m_closed.load() > 0; }));
    EXPECT_EQ(qdrm::test::CapturingAppender::Instance().Matching("wait for a peer that does not read them").size(), 1u);
}

TEST_F(JsonStream, NotificationsFromOtherThreadsAndTheConnectionsCloseReachTheRawClient) {
    JsonStreamClient client(m_port);
    ASSERT_TRUE(client.Send(Request(1)));
    ASSERT_EQ(client.Next(), Reply(1));
    const auto connection = Connection();
    ASSERT_TRUE(connection);
    rapidjson::Document notification;
    ASSERT_TRUE(qdrm::json::ParseJSONText(notification, R"({"jsonrpc":"2.0","method":"usb-changed"})"));
    std::thread([&] { connection->PostNotification(notification); }).join();
    EXPECT_EQ(client.Next(), R"({"jsonrpc":"2.0","method":"usb-changed"})");
    connection->CloseConnection();
    bool reset = false;
    EXPECT_TRUE(client.ClosedByPeer(5s, &reset));
    EXPECT_TRUE(reset);
}

// A client of either kind that never reads is cut off, with one warning, once the texts
// waiting for it pass the limit; a client that reads gets every notification meanwhile.
// Writes may wait as long as they like here: on a slow machine (the sanitizers) the
// minute of the write time-out could otherwise cut the client before its queue is full.
class QueueLimit : public JsonStream {
protected:
    // Likewise the quiet time that ends an episode of cut clients: both cuts are one.
    QueueLimit() {
        m_socketWrite = std::chrono::minutes(30);
        m_quietEpisode = std::chrono::hours(1);
    }
};

TEST_F(QueueLimit, AClientThatNeverReadsIsCutOffWhileOthersKeepUp) {
    // Notifications of 16 KB that deflate cannot shrink much: the socket's buffers fill soon
    // and the queue reaches its limit after a few thousand. Eight different texts in turn,
    // each 128 KB after its last use, beyond deflate's window.
    std::uint32_t seed = 1;
    std::vector<std::string> noises(8);
    for (auto& noise : noises)
        for (int i = 0; i < 16000; ++i) noise += "0123456789abcdef"[(seed = seed * 1103515245u + 12345u) >> 28];
    std::size_t next = 0;
    auto noisy = [&] {
        rapidjson::Document text;
        text.SetObject();
        text.AddMember("jsonrpc", "2.0", text.GetAllocator());
        text.AddMember("method", "usb-changed", text.GetAllocator());
        text.AddMember("params", rapidjson::Value(noises[next++ % noises.size()].c_str(), text.GetAllocator()),
                       text.GetAllocator());
        return text;
    };
    rapidjson::Document readerText, lastText;
    ASSERT_TRUE(qdrm::json::ParseJSONText(readerText, R"({"jsonrpc":"2.0","method":"usb-changed"})"));
    ASSERT_TRUE(qdrm::json::ParseJSONText(lastText, R"({"jsonrpc":"2.0","method":"discover-changed","params":{}})"));

    // The second client's cut comes within the episode of the first one's: one line for both.
    qdrm::test::CapturingAppender::Instance().Clear();
    for (const bool webSocket : {false, true}) {
        SCOPED_TRACE(webSocket ? "WebSocket" : "raw");
        const std::size_t before = m_factory->Created().size();
        std::unique_ptr<WebSocketTestClient> stuckWs;
        std::unique_ptr<JsonStreamClient> stuckRaw;
        if (webSocket) {
            stuckWs = std::make_unique<WebSocketTestClient>(m_port, "jsonrpc", nullptr, true, 4096);
            ASSERT_TRUE(stuckWs->Open());
        } else {
            stuckRaw = std::make_unique<JsonStreamClient>(m_port, "127.0.0.1", 4096);
            ASSERT_TRUE(stuckRaw->Send(Request(1)));
        }
        // Sessions are made on the pool, so the reader connects only once the stuck client's
        // session exists: the order of the factory's sessions tells them apart.
        ASSERT_TRUE(Eventually([&] { return m_factory->Created().size() == before + 1; }));
        JsonStreamClient reader(m_port);
        ASSERT_TRUE(reader.Send(Request(2)));
        ASSERT_EQ(reader.Next(), Reply(2));
        ASSERT_TRUE(Eventually([&] { return m_factory->Created().size() == before + 2; }));
        const auto stuck = m_factory->Created()[before];
        const auto readerConnection = m_factory->Created()[before + 1];

        // The reader reads on a thread of its own until the last notification.
        int readerGot = 0;
        std::thread readerThread([&] {
            while (auto text = reader.Next(20s)) {
                if (*text == R"({"jsonrpc":"2.0","method":"discover-changed","params":{}})") return;
                ++readerGot;
            }
        });
        auto warned = [] {
            return qdrm::test::CapturingAppender::Instance().Matching("wait for a peer that does not read them").size();
        };
        // 256 MB would go out were the stuck client's texts never cut.
        int posted = 0, readerPosted = 0;
        for (; posted < 16000 && (posted % 100 != 0 || stuck->m_closed.load() == 0); ++posted) {
            stuck->PostNotification(noisy());
            if (posted % 100 == 0) {
                readerConnection->PostNotification(readerText);
                ++readerPosted;
            }
        }
        readerConnection->PostNotification(lastText);
        readerThread.join();
        EXPECT_EQ(readerGot, readerPosted);
        EXPECT_LT(posted, 16000);
        EXPECT_TRUE(Eventually([&] { return stuck->m_closed.load() > 0; }));
        EXPECT_EQ(readerConnection->m_closed.load(), 0);
        // Posting on is harmless and says nothing more.
        stuck->PostNotification(noisy());
        EXPECT_EQ(warned(), 1u);
    }
}

// What all connections hold together stays within one budget: a client whose text or
// body it has no room for is refused with an error and closed (one warning for all), small
// requests are answered meanwhile, and what a client held is given back when it goes.
class SharedBudget : public JsonStream {
protected:
    static constexpr std::size_t kMiB = 1024 * 1024;
    // A body sent a piece at a time takes longer than a second under the sanitizers.
    SharedBudget() {
        m_memoryBudget = 6 * kMiB;
        UseTheServicesDeadlines();
    }
    // The start of a text that never ends, `size` bytes in all; the bytes sent before the
    // server ended the connection.
    static std::size_t SendEndless(JsonStreamClient& client, std::size_t size) {
        std::string piece = R"({"handled":true,"pad":")";
        piece.resize(256 * 1024, 'p');
        std::size_t sent = 0;
        while (sent < size && client.Send(piece)) {
            sent += piece.size();
            piece.assign(piece.size(), 'p');
        }
        return sent;
    }
    static std::string Refusal() {
        return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"The service has no memory to spare for the request"}})";
    }
    static std::size_t Warnings() {
        return qdrm::test::CapturingAppender::Instance().Matching("no memory to spare").size();
    }
    static std::string LogTexts(std::string_view text) {
        std::string texts;
        for (const auto& entry : qdrm::test::CapturingAppender::Instance().Matching(text)) texts += entry.line + "\n";
        return texts;
    }
    static std::string WarningTexts() { return LogTexts("no memory to spare"); }
};

TEST_F(SharedBudget, ClientsWithoutRoomAreRefusedWhileSmallRequestsPassAndWhatWasHeldIsGivenBack) {
    const auto& budget = qdrm::http::MemoryBudget::Process();
    ASSERT_EQ(budget.Limit(), 6 * kMiB);
    // Four texts of 3 MiB: at most two fit in the budget beside their free parts.
    std::vector<std::unique_ptr<JsonStreamClient>> texts;
    std::vector<std::size_t> sent;
    for (std::size_t i = 0; i < 4; ++i) {
        texts.push_back(std::make_unique<JsonStreamClient>(m_port));
        sent.push_back(SendEndless(*texts.back(), 3 * kMiB));
        ASSERT_TRUE(Eventually([&] { return m_factory->Created().size() == i + 1; }));
    }
    const auto connections = m_factory->Created();
    // Each client is either refused (one warning for all) or has all it sent read and held.
    // A client's last bytes are read before the budget is asked for room for them, so
    // the two clients that may fit can still lose their race a moment later: the counts
    // must hold still for half a second.
    std::string last;
    auto stableSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] {
        std::size_t open = 0;
        std::string state;
        for (std::size_t i = 0; i < 4; ++i) {
            if (connections[i]->m_closed.load() != 0) {
                state += 'c';
                continue;
            }
            if (connections[i]->m_totalRead.load() < sent[i]) return false;
            ++open;
            state += 'o';
        }
        if (Warnings() != (open < 4 ? 1u : 0u) || budget.Taken() < open * (3 * kMiB - qdrm::http::kFreeBufferBytes))
            return false;
        state += std::to_string(budget.Taken());
        const auto now = std::chrono::steady_clock::now();
        if (state != last) {
            last = state;
            stableSince = now;
        }
        return now - stableSince >= std::chrono::milliseconds(500);
    }));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (connections[i]->m_closed.load() == 0) {
            ++kept;
            EXPECT_EQ(sent[i], 3 * kMiB);
            continue;
        }
        EXPECT_EQ(texts[i]->Next(), Refusal());
        EXPECT_TRUE(texts[i]->ClosedByPeer(10s));
    }
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, 2u);
    EXPECT_GE(budget.Taken(), kept * (3 * kMiB - qdrm::http::kFreeBufferBytes));
    EXPECT_LE(budget.Taken(), budget.Limit());
    EXPECT_EQ(Warnings(), 1u);

    // Small requests of every kind (within a buffer's free part) still pass.
    const std::size_t smallSize = qdrm::http::kFreeBufferBytes - 1024;
    JsonStreamClient small(m_port);
    ASSERT_TRUE(small.Send(R"({"handled":true,"n":5,"pad":")" + std::string(smallSize, 's') + "\"}"));
    EXPECT_EQ(small.Next(), Reply(5));
    HttpTestClient smallBody(m_port);
    auto post = HttpTestClient::Get("/json");
    post.method(http::verb::post);
    post.body() = std::string(smallSize, 'b');
    post.prepare_payload();
    const auto answered = smallBody.RoundTrip(post);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->result(), http::status::ok);

    // A body counts as it arrives: one the budget has no room for is refused once what
    // came passes the room left.
    HttpTestClient largeBody(m_port);
    ASSERT_TRUE(largeBody.SendRaw("POST /json HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                  std::to_string(qdrm::http::kMaxRequestBodyLength) + "\r\n\r\n"));
    // Nothing is taken for what was only announced.
    const std::size_t takenBefore = budget.Taken();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(budget.Taken(), takenBefore);
    const std::size_t room = budget.Limit() - budget.Taken() + 2 * qdrm::http::kFreeBufferBytes;
    ASSERT_LT(room, qdrm::http::kMaxRequestBodyLength);
    // Sent as an HTTP client sends a body: a piece at a time, stopping once the answer
    // came. The server reads away only so much of a refused body before it closes, and a
    // close with bytes unread resets the connection, answer and all.
    const std::string piece(4 * qdrm::http::kFreeBufferBytes, 'b');
    for (std::size_t bodySent = 0; bodySent < room && largeBody.Available() == 0;) {
        if (!largeBody.SendRaw(piece)) break;
        bodySent += piece.size();
        // The next piece goes once the server took this one in: the body's buffer then
        // covers at least what was sent, less its free part.
        Eventually([&] {
            return largeBody.Available() > 0 || budget.Taken() + qdrm::http::kFreeBufferBytes >= takenBefore + bodySent;
        }, 2s);
    }
    const auto refusedBody = largeBody.Read();
    ASSERT_TRUE(refusedBody);
    EXPECT_EQ(refusedBody->result(), http::status::service_unavailable);
    EXPECT_EQ(refusedBody->body(), "The service has no memory to spare for the request body");
    EXPECT_EQ((*refusedBody)[http::field::retry_after], "1");
    EXPECT_FALSE(refusedBody->keep_alive());

    // A WebSocket text is refused with the error and the close code that says "later".
    WebSocketTestClient webSocket(m_port, "jsonrpc");
    ASSERT_TRUE(webSocket.Open());
    // The refusal may come, and the WebSocket close, before the text is all sent.
    std::vector<std::string> pieces{R"({"handled":true,"pad":")"};
    pieces.resize(5, std::string(kMiB, 'w'));
    EXPECT_EQ(webSocket.SendWhileReading(pieces), Refusal());
    EXPECT_FALSE(webSocket.Read());
    EXPECT_EQ(webSocket.CloseReason().code, boost::beast::websocket::close_code::try_again_later);
    // One episode of each kind of refusal: the texts', which the WebSocket's joined, and the body's.
    EXPECT_EQ(Warnings(), 2u) << WarningTexts();
    EXPECT_FALSE(LogTexts("no memory to spare for a body").empty()) << WarningTexts();

    // Once the clients that held the budget are gone, a large text is answered again.
    texts.clear();
    EXPECT_TRUE(Eventually([&] { return budget.Taken() == 0; }));
    // Should the server end the connection, its log says why.
    const qdrm::test::ScopedLogSection socketLog("lib.socket");
    // The text is made before the client connects: a client that sends nothing for a
    // while (making megabytes under the sanitizers) is taken for a silent one and closed.
    const std::string largeText = R"({"handled":true,"n":6,"pad":")" + std::string(5 * kMiB, 'l') + "\"}";
    JsonStreamClient large(m_port);
    ASSERT_TRUE(large.Send(largeText))
        << large.SendError().message() << ", taken: " << budget.Taken() << ", refusals:\n" << WarningTexts()
        << "connections:\n" << LogTexts("Closing the connection");
    const auto reply = large.Next(30s);
    EXPECT_EQ(reply, Reply(6)) << large.LastError().message() << "; the server read "
                               << m_factory->Created().back()->m_totalRead.load() << " of " << largeText.size()
                               << " bytes; connections:\n" << LogTexts("Closing the connection");
}

// Replies a client does not read count too: a reply whose text finds no room beside them
// is not made, its client told so, and the one that holds the budget gets its whole reply
// once it reads. The budget's count never passes its limit meanwhile.
TEST_F(SharedBudget, AReplyWithoutRoomIsRefusedWithAnError) {
    const auto& budget = qdrm::http::MemoryBudget::Process();
    JsonStreamClient holder(m_port, "127.0.0.1", 4096);
    ASSERT_TRUE(holder.Send(R"({"handled":true,"n":1,"big":5000000})"));
    ASSERT_TRUE(Eventually([&] { return budget.Taken() >= 5000000 - qdrm::http::kFreeBufferBytes; }));
    for (const bool webSocket : {false, true}) {
        SCOPED_TRACE(webSocket ? "WebSocket" : "raw");
        const std::string request = R"({"jsonrpc":"2.0","id":2,"handled":true,"big":3000000})";
        const std::string refusal =
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"The service has no memory to spare for the answer"}})";
        if (webSocket) {
            WebSocketTestClient late(m_port, "jsonrpc");
            ASSERT_TRUE(late.Open());
            ASSERT_TRUE(late.Send(request));
            EXPECT_EQ(late.Read(), refusal);
        } else {
            JsonStreamClient late(m_port);
            ASSERT_TRUE(late.Send(request));
            EXPECT_EQ(late.Next(), refusal);
        }
        EXPECT_LE(budget.Taken(), budget.Limit());
    }
    EXPECT_EQ(qdrm::test::CapturingAppender::Instance().Matching("no memory to spare beside unwritten answers").size(), 1u)
        << WarningTexts();

    const auto reply = holder.Next(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 5000000u + std::string(R"({"n":1,"result":""})").size());
    EXPECT_TRUE(Eventually([&] { return budget.Taken() == 0; }));
}

// HTTP answers a client leaves unread count too: with the budget spent, an answer is
// refused with a 503 in its place, unless its request changed something; once the
// clients go, all they held is given back.
class HttpAnswerBudget : public SharedBudget {
protected:
    // The unread answers wait as long as the test needs.
    HttpAnswerBudget() { m_request = std::chrono::seconds(60); }
};

TEST_F(HttpAnswerBudget, AnAnswerWithoutRoomIsRefusedUnlessItsRequestChangedSomething) {
    const auto& budget = qdrm::http::MemoryBudget::Process();
    std::string pipelined;
    for (int i = 0; i < 16; ++i) pipelined += "GET /text/1000000 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // One client alone leaves more unread than the budget holds: it is refused at last.
    HttpTestClient holder(m_port, "127.0.0.1", 4096);
    ASSERT_TRUE(holder.SendRaw(pipelined));
    ASSERT_TRUE(Eventually([&] { return Warnings() == 1; }));
    EXPECT_GE(budget.Taken(), 4 * kMiB);
    EXPECT_LE(budget.Taken(), budget.Limit());

    // A small answer passes; a large one is refused in full, not cut off.
    EXPECT_EQ(HttpTestClient(m_port).RoundTrip(HttpTestClient::Get("/text/3"))->body(), "xxx");
    const auto refused = HttpTestClient(m_port).RoundTrip(HttpTestClient::Get("/text/1000000"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result(), http::status::service_unavailable);
    EXPECT_EQ((*refused)[http::field::retry_after], "1");
    EXPECT_EQ(refused->body(), "The service has no memory to spare for the answer");
    // The answer to what changed something is sent whatever the budget says.
    auto post = HttpTestClient::Get("/text/1000000");
    post.method(http::verb::post);
    const auto changed = HttpTestClient(m_port).RoundTrip(post);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->result(), http::status::ok);
    EXPECT_EQ(changed->body().size(), 1000000u);
    // The second refusal comes within the episode of the first.
    EXPECT_EQ(Warnings(), 1u) << WarningTexts();

    // The holder reads what it was answered: every answer whole, then the refusal.
    std::size_t whole = 0;
    std::optional<HttpTestClient::Response> answer;
    while ((answer = holder.Read()) && answer->result() == http::status::ok && answer->body().size() == 1000000) ++whole;
    EXPECT_GE(whole, 4u);
    EXPECT_LT(whole, 16u);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::service_unavailable);
    EXPECT_TRUE(holder.ClosedByPeer(5s));
    EXPECT_TRUE(Eventually([&] { return budget.Taken() == 0; })) << budget.Taken();
}

// An answer that a route made without asking for room (its own text) and that finds none
// beside what the others hold goes at once, a 503 in its place: counted past the limit
// until its refusal, it would hold what the others are refused. The answer to a request
// that changed something is counted whatever the budget says.
TEST_F(HttpAnswerBudget, AnAnswerIsNeverCountedPastTheLimitUnlessItsRequestChangedSomething) {
    auto& budget = qdrm::http::MemoryBudget::Process();
    qdrm::http::BudgetShare others(budget, 0);
    ASSERT_TRUE(others.Cover(budget.Limit() - 500000));
    const auto connection =
        m_factory->CreateInstance({boost::asio::ip::make_address("127.0.0.1"), 40000}, false);
    auto answer = [&](http::verb method) {
        auto request = HttpTestClient::Get("/text/1000000");
        request.method(method);
        return qdrm::http::ssl::AnswerRequest(connection, std::move(request), {});
    };
    {
        const auto refused = answer(http::verb::get);
        EXPECT_LE(budget.Taken(), budget.Limit());
        EXPECT_TRUE(refused.noMemory);
        EXPECT_EQ(refused.response.result(), http::status::service_unavailable);
        EXPECT_EQ(refused.response.body(), "The service has no memory to spare for the answer");
        EXPECT_FALSE(refused.response.keep_alive());
    }
    const auto changed = answer(http::verb::post);
    EXPECT_FALSE(changed.noMemory);
    EXPECT_EQ(changed.response.body().size(), 1000000u);
    EXPECT_GT(budget.Taken(), budget.Limit());
    others.Cover(0);
}

TEST_F(JsonStream, AWebSocketWithTheSubprotocolGetsOneMessagePerText) {
    WebSocketTestClient client(m_port, "jsonrpc");
    ASSERT_TRUE(client.Open());
    const auto& handshake = client.Handshake();
    EXPECT_EQ(handshake[http::field::sec_websocket_protocol], "jsonrpc");
    EXPECT_NE(handshake[http::field::sec_websocket_extensions].find("permessage-deflate"), std::string::npos);
    EXPECT_EQ(handshake[http::field::server], qdrm::http::GetServerFieldValue());

    ASSERT_TRUE(client.Send(Request(1) + "\n" + Request(2)));
    EXPECT_EQ(client.Read(), Reply(1));
    EXPECT_EQ(client.Read(), Reply(2));
    // A text over two messages: one reply, after the second. An empty message is dropped.
    ASSERT_TRUE(client.Send("\xEF\xBB\xBF" R"({"handled":true,)"));
    ASSERT_TRUE(client.Send(""));
    ASSERT_TRUE(client.Send(R"("n":3})"));
    EXPECT_EQ(client.Read(), Reply(3));
    ASSERT_TRUE(client.Send(" "));
    ASSERT_TRUE(client.Send(Request(4)));
    EXPECT_EQ(client.Read(), Reply(4));

    const auto connection = Connection();
    ASSERT_TRUE(connection);
    EXPECT_STREQ(connection->GetConnectionType(), "ws");
    rapidjson::Document notification;
    ASSERT_TRUE(qdrm::json::ParseJSONText(notification, R"({"jsonrpc":"2.0","method":"discover-changed","params":{}})"));
    std::thread([&] { connection->PostNotification(notification); }).join();
    EXPECT_EQ(client.Read(), R"({"jsonrpc":"2.0","method":"discover-changed","params":{}})");

    connection->CloseConnection();
    EXPECT_FALSE(client.Read());
    EXPECT_EQ(client.LastError(), boost::beast::websocket::error::closed);
    EXPECT_EQ(client.CloseReason().code, boost::beast::websocket::close_code::normal);
}

// Access that was withdrawn ends the connections that had it, whatever their session.
class Revocation : public JsonStream {
protected:
    void SetUp() override {
        JsonStream::SetUp();
        m_security->m_configured = true;
        const std::int64_t hour = std::time(nullptr) + 3600;
        m_security->m_grants["org-a"] = {{}, "org-a", hour};
        m_security->m_grants["org-b"] = {{}, "org-b", hour};
        // Expiry is in whole seconds: a second ahead may be a few milliseconds, too short
        // for a first request on a loaded machine under the sanitizers.
        m_security->m_grants["short"] = {{}, "org-a", std::time(nullptr) + 4};
    }
    // A WebSocket opened with the token.
    std::unique_ptr<WebSocketTestClient> Open(const char* token) {
        return std::make_unique<WebSocketTestClient>(m_port, "jsonrpc", nullptr, true, 0, token);
    }
    // The connections from now on seem to come from another machine, over TLS.
    void PoseAsRemote() {
        m_factory->m_peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 4000);
        m_factory->m_posingAsTls = true;
    }
};

TEST_F(Revocation, ARemovedOrganisationsConnectionsEnd) {
    PoseAsRemote();
    auto a = Open("org-a");
    auto b = Open("org-b");
    ASSERT_TRUE(a->Open() && b->Open());
    ASSERT_TRUE(a->Send(Request(1)));
    ASSERT_EQ(a->Read(), Reply(1));
    qdrm::http::JsonConnectionCertificate::m_onAuthorizationChanged.Notify(std::string("org-a"), false);
    EXPECT_FALSE(a->Read());
    EXPECT_TRUE(a->LastError());
    ASSERT_TRUE(b->Send(Request(2)));
    EXPECT_EQ(b->Read(), Reply(2));
}

TEST_F(Revocation, ClearingTheCertificateEndsOnlyOtherMachinesConnections) {
    auto local = Open("org-a");
    PoseAsRemote();
    auto remote = Open("org-a");
    HttpTestClient remoteHttp(m_port);
    auto request = HttpTestClient::Get("/json");
    request.set(http::field::authorization, "Bearer org-b");
    ASSERT_TRUE(remoteHttp.RoundTrip(request));
    ASSERT_TRUE(local->Open() && remote->Open());
    qdrm::http::JsonConnectionCertificate::m_onCertificateChanged.Notify(false);
    EXPECT_FALSE(remote->Read());
    EXPECT_TRUE(remote->LastError());
    EXPECT_TRUE(remoteHttp.ClosedByPeer(5s));
    ASSERT_TRUE(local->Send(Request(1)));
    EXPECT_EQ(local->Read(), Reply(1));
}

TEST_F(Revocation, AWebSocketEndsWhenItsTokenExpires) {
    auto client = Open("short");
    ASSERT_TRUE(client->Open());
    ASSERT_TRUE(client->Send(Request(1)));
    ASSERT_EQ(client->Read(), Reply(1));
    EXPECT_FALSE(client->Read(15s));
    EXPECT_EQ(client->LastError(), boost::beast::websocket::error::closed);
    EXPECT_EQ(client->CloseReason().code, boost::beast::websocket::close_code::policy_error);
}

TEST_F(JsonStream, AnUpgradeNeedsTheExactSubprotocolOrTheJsonRpcAcceptField) {
    struct Case {
        const char* protocol;
        const char* accept;
        const char* refusal;  // null when the handshake succeeds
    };
    for (const Case& c : {Case{"JSONRPC", nullptr, "Unsupported SubProtocol"},
                          Case{"jsonrpc, chat", nullptr, "Unsupported SubProtocol"},
                          Case{nullptr, nullptr, "Missing SubProtocol"},
                          Case{nullptr, "application/json", "Missing SubProtocol"},
                          Case{nullptr, "application/json-rpc", nullptr}}) {
        SCOPED_TRACE(std::string(c.protocol ? c.protocol : "-") + " / " + (c.accept ? c.accept : "-"));
        HttpTestClient client(m_port);
        auto request = Upgrade();
        if (c.protocol) request.set(http::field::sec_websocket_protocol, c.protocol);
        if (c.accept) request.set(http::field::accept, c.accept);
        const auto answer = client.RoundTrip(request);
        ASSERT_TRUE(answer);
        if (c.refusal) {
            EXPECT_EQ(answer->result(), http::status::bad_request);
            EXPECT_EQ(answer->body(), c.refusal);
            EXPECT_EQ((*answer)[http::field::server], qdrm::http::GetServerFieldValue());
            EXPECT_TRUE(client.ClosedByPeer(5s));
        } else {
            EXPECT_EQ(answer->result(), http::status::switching_protocols);
            EXPECT_EQ(answer->at(http::field::sec_websocket_protocol), "jsonrpc");
        }
    }
}

TEST_F(JsonStream, APageOfAnotherOriginOpensNoWebSocketWithoutAToken) {
    HttpTestClient client(m_port);
    auto request = Upgrade();
    request.set(http::field::sec_websocket_protocol, "jsonrpc");
    request.set(http::field::origin, "http://attacker.example");
    const auto answer = client.RoundTrip(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::forbidden);
}

// Nothing on a raw stream can carry a token, so another machine gets none: it must use a
// WebSocket over TLS. Checked for real from another address, in a network namespace.
TEST(RawJsonFromAnotherMachine, IsRefusedWhileThisMachineIsAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root (CAP_SYS_ADMIN)";
    qdrm::test::ChildProcess probe({QDRM_NETNS_RAWJSON_PROBE_PATH});
    const int status = probe.Wait(60s);
    const std::string& output = probe.Output();
    if (const auto skip = output.find("SKIP: "); skip != std::string::npos)
        GTEST_SKIP() << output.substr(skip, output.find('\n', skip) - skip);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("REMOTE closed\n"), std::string::npos) << output;
    EXPECT_NE(output.find(R"(LOCAL {"result":"answered"})"), std::string::npos) << output;
    // The refused stream never got a connection object.
    EXPECT_NE(output.find("CONNECTIONS 1\n"), std::string::npos) << output;
}

}  // namespace
