#include <gtest/gtest.h>

#include <malloc.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "HttpTestClient.h"
#include "JsonStreamClient.h"
#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "TestServer.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/server/TrustedOrigins.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::HttpTestClient;
using qdrm::test::JsonStreamClient;
namespace http = boost::beast::http;

std::string Field(const HttpTestClient::Response& response, std::string_view name) {
    const auto found = response.find(name);
    return found == response.end() ? std::string("<none>") : std::string(found->value());
}

// The body as compact JSON text, to compare whole.
std::string Json(const std::string& body) {
    rapidjson::Document document;
    if (!qdrm::json::ParseJSONFileText(document, body)) return "<not JSON: " + body + ">";
    return qdrm::json::ToString(document, false);
}

std::string Inflate(const std::string& data) {
    std::string out(1 << 20, '\0');
    uLongf length = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                   data.size()) != Z_OK)
        return "<not zlib>";
    out.resize(length);
    return out;
}

std::string JsonRpcTarget(const std::string& text) { return "/?jsonrpc=" + qdrm::http::EncodeURI(text, false); }

// A chunked body of at least `size` bytes, in chunks of 64 KiB, with its last chunk.
std::string Chunked(std::size_t size) {
    std::string body;
    for (std::size_t at = 0; at < size; at += 0x10000) body += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    return body + "0\r\n\r\n";
}

// What the heap holds in all, in the arenas and in blocks of their own.
std::size_t HeapInUse() {
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

class Server : public qdrm::test::ServerFixture {
protected:
    std::optional<HttpTestClient::Response> Get(const std::string& target) {
        HttpTestClient client(m_port);
        return client.RoundTrip(HttpTestClient::Get(target));
    }
};

TEST_F(Server, AnswersPipelinedRequestsInTheirOrder) {
    HttpTestClient client(m_port);
    ASSERT_TRUE(client.Connected());
    const std::string one = "GET /text/300000 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string two = "GET /json HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string three = "GET /text/5 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_TRUE(client.SendRaw(one + two + three));
    auto first = client.Read();
    auto second = client.Read();
    auto third = client.Read();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body().size(), 300000u);
    // A JSON body always ends with a line feed.
    EXPECT_EQ(second->body(), "{}\n");
    EXPECT_EQ(third->body(), "xxxxx");
    EXPECT_EQ(Field(*third, "Vary"), "Origin");

    // The counters saw every byte each way.
    const auto connections = m_factory->Created();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]->m_totalRead.load(), one.size() + two.size() + three.size());
    EXPECT_GT(connections[0]->m_totalWrote.load(), 300000u);
}

TEST_F(Server, ClosesWithoutAWordOnOversizedHeadersAndSilentOrSlowClients) {
    HttpTestClient big(m_port);
    ASSERT_TRUE(big.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"));
    std::string received;
    EXPECT_TRUE(big.ClosedByPeer(5s, &received));
    EXPECT_EQ(received, "");

    HttpTestClient silent(m_port);
    EXPECT_TRUE(silent.ClosedByPeer(5s, &received));
    HttpTestClient slow(m_port);
    ASSERT_TRUE(slow.SendRaw("GET /json HT"));
    EXPECT_TRUE(slow.ClosedByPeer(5s, &received));
    EXPECT_EQ(received, "");
}

// Whatever makes the server close a connection, its log says why, naming the peer.
TEST_F(Server, SaysInItsLogWhyItClosesAConnection) {
    qdrm::test::CapturingAppender::Instance().Clear();
    const qdrm::test::ScopedLogSection socketLog("lib.socket");
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {"nothing sent", "", "its first bytes did not come (The socket was closed due to a timeout)"},
        {"a header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         "no request read (header limit exceeded)"},
        {"a request cut short", "GET /json HT", "no request read (The socket was closed due to a timeout)"},
        {"TLS without a certificate", std::string("\x16\x03\x01\x00\x30\x01\x00\x00\x2c", 9),
         "TLS, and no certificate to answer it with"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(m_port);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(client.SendRaw(c.bytes));
        }
        EXPECT_TRUE(client.ClosedByPeer(10s));
        const std::string line =
            "[127.0.0.1:" + std::to_string(client.LocalPort()) + "] Closing the connection: " + c.why;
        EXPECT_TRUE(qdrm::test::Eventually(
            [&] { return !qdrm::test::CapturingAppender::Instance().Matching(line).empty(); }))
            << line;
    }
}

TEST_F(Server, DropsTlsWithoutACertificate) {
    HttpTestClient client(m_port);
    // The start of a TLS record holding a ClientHello.
    ASSERT_TRUE(client.SendRaw(std::string("\x16\x03\x01\x00\x30\x01\x00\x00\x2c", 9)));
    std::string received;
    EXPECT_TRUE(client.ClosedByPeer(5s, &received));
    EXPECT_EQ(received, "");
    EXPECT_TRUE(m_factory->Created().empty());
}

TEST_F(Server, AnswersPreflightAndUpgradeRequestsAndThenCloses) {
    HttpTestClient client(m_port);
    auto request = HttpTestClient::Get("/anything");
    request.method(http::verb::options);
    auto answer = client.RoundTrip(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::ok);
    EXPECT_EQ(Field(*answer, "Content-Type"), "text/plain");
    EXPECT_EQ(answer->body(), "");
    EXPECT_FALSE(answer->keep_alive());
    EXPECT_TRUE(client.ClosedByPeer(5s));

    HttpTestClient upgrade(m_port);
    auto websocket = HttpTestClient::Get("/");
    websocket.set(http::field::connection, "Upgrade");
    websocket.set(http::field::upgrade, "websocket");
    websocket.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    websocket.set(http::field::sec_websocket_version, "13");
    answer = upgrade.RoundTrip(websocket);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::not_implemented);
    EXPECT_EQ(answer->body(), "WebSockets are not supported");
    EXPECT_TRUE(upgrade.ClosedByPeer(5s));
}

TEST_F(Server, RoutesTargetsAndTurnsHandlerFailuresIntoAnswers) {
    struct Case {
        http::verb method;
        const char* target;
        http::status status;
        const char* body;
    };
    for (const Case& c : {
             Case{http::verb::get, "/a/../b", http::status::bad_request, "Illegal request-target"},
             Case{http::verb::get, "/a/..", http::status::not_found, "The resource '/a/..' was not found."},
             Case{http::verb::delete_, "/declined", http::status::not_found, "The resource '/declined' was not found."},
             Case{http::verb::post, "/declined", http::status::bad_request, "/declined"},
             Case{http::verb::get, "/teapot", static_cast<http::status>(418),
                  R"({"error":{"code":418,"message":"short and stout"}})"},
             Case{http::verb::get, "/broken", http::status::internal_server_error,
                  R"({"error":{"code":500,"message":"broken handler"}})"},
         }) {
        SCOPED_TRACE(c.target);
        HttpTestClient client(m_port);
        auto request = HttpTestClient::Get(c.target);
        request.method(c.method);
        const auto answer = client.RoundTrip(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result_int(), static_cast<unsigned>(c.status));
        if (c.body[0] == '{')
            EXPECT_EQ(Json(answer->body()), c.body);
        else
            EXPECT_EQ(answer->body(), c.body);
    }
}

TEST_F(Server, PassesJsonRpcInTheTargetToTheConnection) {
    auto answer = Get(JsonRpcTarget(R"({"handled": true, "id": 7})"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::ok);
    EXPECT_EQ(Json(answer->body()), R"({"result":"ok"})");

    struct Case {
        std::string target;
        const char* reply;
    };
    for (const Case& c : {
             Case{JsonRpcTarget(R"({"id": [5], "method": "x"})"),
                  R"({"jsonrpc":"2.0","id":[5],"error":{"code":-32600,"message":"Unhandled request"}})"},
             // Without an "id", or not an object at all, the id is null.
             Case{JsonRpcTarget(R"({"method": "x"})"),
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Unhandled request"}})"},
             Case{JsonRpcTarget("[1, 2]"),
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Unhandled request"}})"},
         }) {
        SCOPED_TRACE(c.target);
        answer = Get(c.target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), http::status::bad_request);
        EXPECT_EQ(Json(answer->body()), c.reply);
    }

    // The JSON text runs to the end of the target, so an argument after it spoils it.
    answer = Get(JsonRpcTarget(R"({"handled": true})") + "&x=1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::bad_request);
    rapidjson::Document reply;
    ASSERT_TRUE(qdrm::json::ParseJSONFileText(reply, answer->body()));
    EXPECT_STREQ(reply["id"].GetString(), "Could not parse id");
    EXPECT_EQ(reply["error"]["code"].GetInt(), -32600);
    EXPECT_EQ(std::string(reply["error"]["message"].GetString()),
              "Invalid JSON : The document root must not follow by other values @ offset 17 of "
              "/?jsonrpc={\"handled\": true}&x=1");

    // A text nested too deeply is a bad request like any other that does not parse.
    answer = Get(JsonRpcTarget(std::string(qdrm::json::kMaxDepth + 1, '[') + std::string(qdrm::json::kMaxDepth + 1, ']')));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::bad_request);
    ASSERT_TRUE(qdrm::json::ParseJSONFileText(reply, answer->body()));
    EXPECT_EQ(reply["error"]["code"].GetInt(), -32600);
}

TEST_F(Server, CompressesLargeAnswersForClientsThatAcceptDeflate) {
    struct Case {
        const char* target;
        const char* acceptEncoding;
        bool compressed;
    };
    for (const Case& c : {Case{"/text/256", "deflate", false}, Case{"/text/257", "deflate", true},
                          Case{"/text/5000", "gzip, deflate;q=0", true}, Case{"/text/5000", "gzip", false},
                          Case{"/text/5000", "Deflate, x", false}, Case{"/text/5000", nullptr, false}}) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.acceptEncoding ? c.acceptEncoding : "-"));
        HttpTestClient client(m_port);
        auto request = HttpTestClient::Get(c.target);
        if (c.acceptEncoding) request.set(http::field::accept_encoding, c.acceptEncoding);
        const auto answer = client.RoundTrip(request);
        ASSERT_TRUE(answer);
        const std::size_t length = std::stoul(std::string(c.target).substr(6));
        if (c.compressed) {
            EXPECT_EQ(Field(*answer, "Content-Encoding"), "deflate");
            EXPECT_EQ(Inflate(answer->body()), std::string(length, 'x'));
        } else {
            EXPECT_EQ(Field(*answer, "Content-Encoding"), "<none>");
            EXPECT_EQ(answer->body().size(), length);
        }
    }
}

TEST_F(Server, AnswersHeadWithTheLengthOfTheBodyItWouldSend) {
    HttpTestClient client(m_port);
    auto request = HttpTestClient::Get("/text/300");
    request.method(http::verb::head);
    ASSERT_TRUE(client.Send(request));
    const auto answer = client.ReadHead();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::ok);
    EXPECT_EQ(Field(*answer, "Content-Length"), "300");
    EXPECT_EQ(Field(*answer, "Content-Type"), "text/html");
    // The connection goes on with the next request, so nothing followed the header.
    const auto next = client.RoundTrip(HttpTestClient::Get("/text/3"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "xxx");
}

TEST_F(Server, RefusesABodyOverTheLimitWithoutReadingIt) {
    // The declared length decides before a byte of the body came.
    for (const auto& [target, length] : {std::pair<std::string, std::size_t>{"/small", 1001},
                                         {"/json", qdrm::http::kMaxRequestBodyLength + 1}}) {
        SCOPED_TRACE(target);
        HttpTestClient client(m_port);
        ASSERT_TRUE(client.SendRaw("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                   std::to_string(length) + "\r\n\r\n"));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), http::status::payload_too_large);
        EXPECT_EQ(answer->body(), "The request body is larger than " +
                                      std::to_string(target == "/small" ? 1000 : qdrm::http::kMaxRequestBodyLength) +
                                      " bytes");
        EXPECT_FALSE(answer->keep_alive());
        EXPECT_TRUE(client.ClosedByPeer(5s));
    }
    // A chunked body is stopped where it passes the limit; the answer still arrives.
    HttpTestClient chunked(m_port);
    const std::string chunk = "200\r\n" + std::string(0x200, 'c') + "\r\n";
    ASSERT_TRUE(chunked.SendRaw("POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                chunk + chunk + chunk + "0\r\n\r\n"));
    const auto answer = chunked.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::payload_too_large);
    // Within the limit all is well.
    HttpTestClient fits(m_port);
    auto request = HttpTestClient::Get("/small");
    request.method(http::verb::post);
    request.body() = std::string(1000, 'b');
    const auto small = fits.RoundTrip(request);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->result(), http::status::bad_request);
    EXPECT_EQ(small->body(), "/small");
}

TEST_F(Server, RefusesARemoteRequestBeforeItsBody) {
    m_security->m_configured = true;
    m_factory->m_peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 4000);
    m_factory->m_posingAsTls = true;
    HttpTestClient client(m_port);
    // The body never comes: the refusal does not wait for it.
    ASSERT_TRUE(client.SendRaw("POST /json HTTP/1.1\r\nHost: hubs\r\nContent-Length: 100000\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::unauthorized);
    EXPECT_EQ(answer->body(), "No authorisation token found");
}

// A client that sends its body whole before it reads, as most do, reads the refusal that
// came before the body: the server reads the body away before it closes, up to what the
// header announced (at most the route's limit), as a reset would destroy the refusal
// unread. A request pipelined behind the body is not answered. The clients are of another
// computer, with a token but for the first. Each request is put together after its client
// connected, megabytes that a sanitizer or a loaded machine may take longer to copy than
// the fixture's second to tell the protocol: the service's own deadlines apply.
TEST_F(Server, AClientThatSendsARefusedBodyWholeReadsTheRefusal) {
    RestartWithTheServicesDeadlines();
    constexpr std::size_t kLimit = qdrm::http::kMaxRequestBodyLength;
    const std::string token = "Authorization: Bearer good\r\n";
    struct Case {
        const char* name;
        // The memory budget, when it is to have no room for the body.
        std::size_t budget;
        std::string request;
        http::status status;
        std::string says;
    };
    const Case cases[] = {
        {"no token", 0,
         "POST /json HTTP/1.1\r\nHost: hubs\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'b'),
         http::status::unauthorized, "No authorisation token found"},
        {"announced past the limit", 0,
         "POST /json HTTP/1.1\r\nHost: hubs\r\n" + token + "Content-Length: " + std::to_string(kLimit + 1) +
             "\r\n\r\n" + std::string(kLimit + 1, 'b'),
         http::status::payload_too_large, "The request body is larger than 4194304 bytes"},
        {"chunked past the limit", 0,
         "POST /small HTTP/1.1\r\nHost: hubs\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(512 * 1024),
         http::status::payload_too_large, "The request body is larger than 1000 bytes"},
        {"no memory for the body", 512 * 1024,
         "POST /json HTTP/1.1\r\nHost: hubs\r\n" + token + "Content-Length: 2000000\r\n\r\n" +
             std::string(2000000, 'b'),
         http::status::service_unavailable, "The service has no memory to spare for the request body"},
    };
    m_security->m_configured = true;
    m_security->m_tokens["good"] = {};
    m_factory->m_posingAsTls = true;
    m_factory->m_peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 4000);
    auto& budget = qdrm::http::MemoryBudget::Process();
    const std::size_t limit = budget.Limit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        budget.SetLimit(c.budget ? c.budget : limit);
        HttpTestClient client(m_port);
        EXPECT_TRUE(client.SendRaw(c.request + "GET /json HTTP/1.1\r\nHost: hubs\r\n" + token + "\r\n"));
        const auto answer = client.Read();
        budget.SetLimit(limit);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), c.status);
        EXPECT_EQ(answer->body(), c.says);
        EXPECT_FALSE(answer->keep_alive());
        std::string more;
        EXPECT_TRUE(client.ClosedByPeer(5s, &more));
        EXPECT_EQ(more, "");
    }
}

// What was read of a refused body goes with its refusal, not with the connection, which
// reads the rest away for a moment: the budget has it back, and the memory is free, while
// refused clients still hold their connections.
TEST_F(Server, ARefusedBodyGivesItsMemoryBackWithItsRefusal) {
    RestartWithTheServicesDeadlines();
    // Refused for the memory their bodies would take, the bodies are no longer counted:
    // they must no longer be held either.
    auto& budget = qdrm::http::MemoryBudget::Process();
    const std::size_t limit = budget.Limit();
    budget.SetLimit(512 * 1024);
    std::vector<std::unique_ptr<HttpTestClient>> refused;
    const std::size_t before = HeapInUse();
    for (int i = 0; i < 6; ++i) {
        refused.push_back(std::make_unique<HttpTestClient>(m_port));
        ASSERT_TRUE(refused.back()->SendRaw("POST /json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n" +
                                            std::string(2000000, 'b')));
        const auto answer = refused.back()->Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), http::status::service_unavailable);
    }
    const std::size_t after = HeapInUse();
    budget.SetLimit(limit);
    EXPECT_LT(after, before + 1024 * 1024) << "the six refused bodies are still held";

    // Refused for its length, a chunked body was counted as it came. The refused clients
    // go first: a client that stays is read for as long as it may still send its body.
    refused.clear();
    const std::size_t taken = budget.Taken();
    HttpTestClient chunked(m_port);
    chunked.SendRaw("POST /json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    Chunked(qdrm::http::kMaxRequestBodyLength + 0x10000));
    const auto tooLarge = chunked.Read();
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->result(), http::status::payload_too_large);
    EXPECT_LT(budget.Taken(), taken + 64 * 1024) << "the refused body is still counted";
}

// A refused client that sends its whole body before it reads, however slowly a loaded machine
// lets it, reads its refusal: what it sends is read away while it goes on sending, also
// past the moment a client that sends nothing is given, and none of it is reset.
TEST_F(Server, ARefusedClientThatSendsItsBodySlowlyReadsItsRefusal) {
    constexpr std::size_t kPieces = 20, kPiece = 15000;
    struct Case {
        const char* name;
        const char* framing;
        bool chunked;
    };
    const Case cases[] = {
        {"announced", "Content-Length: 300000\r\n", false},
        {"chunked", "Transfer-Encoding: chunked\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(m_port);
        ASSERT_TRUE(client.SendRaw(std::string("POST /small HTTP/1.1\r\nHost: localhost\r\n") + c.framing + "\r\n"));
        // A piece every fifth of a second: four seconds in all.
        std::size_t taken = 0;
        for (std::size_t i = 0; i < kPieces; ++i) {
            std::string piece(kPiece, 'b');
            if (c.chunked) piece = "3a98\r\n" + piece + "\r\n" + (i + 1 == kPieces ? "0\r\n\r\n" : "");
            if (!client.SendRaw(piece)) break;
            ++taken;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(taken, kPieces) << "the connection was reset while the body was sent";
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), http::status::payload_too_large);
        EXPECT_TRUE(client.ClosedByPeer(5s));
    }
}

// A file larger than its route takes, sent whole before its client reads (as an upload
// tool does), is refused and the client reads why: the body is read away while it
// arrives, though it is megabytes past the route's limit, whether its header announced
// its length or it comes in chunks.
TEST_F(Server, AClientThatSendsABodyFarPastTheLimitWholeReadsTheRefusal) {
    RestartWithTheServicesDeadlines();
    const std::size_t length = qdrm::http::kMaxRequestBodyLength + 8 * 1024 * 1024;
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"announced", "POST /json HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
                          "\r\n\r\n" + std::string(length, 'b')},
        {"chunked", "POST /json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(length)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestClient client(m_port);
        EXPECT_TRUE(client.SendRaw(c.request)) << "the connection was reset while the body was sent";
        const auto answer = client.Read();
        ASSERT_TRUE(answer) << "the refusal was lost";
        EXPECT_EQ(answer->result(), http::status::payload_too_large);
    }
}

// What a refused client sends after its refusal is read for a moment only, however long a
// body it announced: one that sends as fast as it can is reset long before its announced
// length (or a gigabyte of chunks), two that go on sending slowly, and one that sent a
// little and keeps its connection open without sending more, are let go within seconds; a
// stop meanwhile ends the connection as any other.
TEST_F(Server, TheReadingAfterARefusalEndsByItsDeadline) {
    const std::string refused = "POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000000\r\n\r\n";
    const auto refuse = [&](HttpTestClient& client, const std::string& request) {
        ASSERT_TRUE(client.SendRaw(request));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), http::status::payload_too_large);
    };
    // A mebibyte of chunks, without the last chunk that would end the body.
    std::string chunks = Chunked(1024 * 1024);
    chunks.resize(chunks.size() - 5);
    const struct {
        const char* name;
        std::string request, piece;
    } fastOnes[] = {
        {"announced", refused, std::string(1024 * 1024, 'b')},
        {"chunked", "POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, chunks},
    };
    for (const auto& c : fastOnes) {
        SCOPED_TRACE(c.name);
        HttpTestClient fast(m_port);
        refuse(fast, c.request);
        std::size_t sent = 0;
        while (sent < 1024 * 1024 * 1024 && fast.SendRaw(c.piece)) sent += c.piece.size();
        EXPECT_LT(sent, 1024 * 1024 * 1024) << "a gigabyte was read away";
    }
    HttpTestClient slow(m_port), slower(m_port), silent(m_port);
    for (HttpTestClient* client : {&slow, &slower, &silent}) refuse(*client, refused);
    ASSERT_TRUE(silent.SendRaw(std::string(1000, 'b')));
    // A kilobyte every tenth of a second from each: far less than announced by the deadline.
    bool sending[] = {true, true};
    for (int i = 0; (sending[0] || sending[1]) && i < 200; ++i) {
        if (sending[0]) sending[0] = slow.SendRaw(std::string(1000, 'b'));
        if (sending[1]) sending[1] = slower.SendRaw(std::string(1000, 'b'));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(sending[0] || sending[1]) << "still read after 20 s";
    const auto connections = m_factory->Created();
    ASSERT_EQ(connections.size(), 5u);
    for (const auto& connection : connections)
        EXPECT_TRUE(qdrm::test::Eventually([&] { return connection->m_closed.load() == 1; }));

    HttpTestClient stopped(m_port);
    ASSERT_TRUE(stopped.SendRaw(refused));
    ASSERT_TRUE(stopped.Read());
    qdrm::http::SocketConnection::Instance()->Shutdown();
    qdrm::http::SocketConnection::Destroy();
    EXPECT_TRUE(stopped.ClosedByPeer(5s));
    EXPECT_EQ(m_factory->Created().back()->m_closed.load(), 1);
}

// A client that waits to be asked for its body (Expect: 100-continue) is asked once its
// header passed the checks, after the answers to the requests before it; a refused one
// gets its refusal instead, and an HTTP/1.0 client, which knows no interim answer, is
// never asked.
TEST_F(Server, AsksForABodyOnceItsHeaderPassedTheChecks) {
    HttpTestClient client(m_port);
    ASSERT_TRUE(client.SendRaw("GET /text/300000 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                               "POST /json HTTP/1.1\r\nHost: localhost\r\nExpect: 100-Continue\r\n"
                               "Content-Length: 5\r\n\r\n"));
    const auto before = client.Read();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->body().size(), 300000u);
    const auto asked = client.Read();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->result(), http::status::continue_);
    ASSERT_TRUE(client.SendRaw("hello"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::ok);
    EXPECT_EQ(answer->body(), "{}\n");

    // The first answer the others read is their last: no interim one came before it.
    const std::pair<std::string, http::status> unasked[] = {
        {"POST /json HTTP/1.0\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
         http::status::ok},
        {"POST /small HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n",
         http::status::payload_too_large},
    };
    for (const auto& [request, status] : unasked) {
        SCOPED_TRACE(request);
        HttpTestClient other(m_port);
        ASSERT_TRUE(other.SendRaw(request));
        const auto first = other.Read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->result(), status);
    }
}

TEST_F(Server, RefusesABodyFramedTwoWaysAndCloses) {
    // Whichever comes first, and whether the header's parse or the checks after it find it.
    const std::pair<const char*, const char*> cases[] = {
        {"Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n", "Invalid Transfer-Encoding"},
        {"Transfer-Encoding: identity\r\n", "Invalid Transfer-Encoding"},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "Invalid Transfer-Encoding"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "Invalid Content-Length"},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", "Invalid Content-Length"},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", "Invalid Content-Length"},
        {"Content-Length: 5, 5\r\n", "Invalid Content-Length"},
    };
    for (const auto& [framing, refusal] : cases) {
        SCOPED_TRACE(framing);
        HttpTestClient client(m_port);
        ASSERT_TRUE(client.SendRaw(std::string("POST /json HTTP/1.1\r\nHost: localhost\r\n") + framing +
                                   "\r\nhello"));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), http::status::bad_request);
        EXPECT_EQ(answer->body(), refusal);
        EXPECT_FALSE(answer->keep_alive());
        EXPECT_TRUE(client.ClosedByPeer(5s));
    }
}

TEST_F(Server, ChecksTokensAwayFromTheNetworkThreads) {
    // Two network threads; more requests than that wait for a slow identity provider.
    qdrm::test::ScopedJobPool pool(8);
    m_security->m_configured = true;
    std::vector<std::unique_ptr<HttpTestClient>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<HttpTestClient>(m_port));
        auto request = HttpTestClient::Get("/json");
        request.set(http::field::authorization, "Bearer slow");
        ASSERT_TRUE(waiting.back()->Send(request));
    }
    ASSERT_TRUE(qdrm::test::Eventually([&] { return m_security->SlowWaiting() == 4; }));
    // Everyone else is served meanwhile.
    const auto answer = Get("/json");
    m_security->ReleaseSlow();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::ok);
    // The waiting ones go on once their check ends (from this machine, despite the failure).
    for (auto& client : waiting) {
        const auto late = client->Read();
        ASSERT_TRUE(late);
        EXPECT_EQ(late->result(), http::status::ok);
    }
}

TEST_F(Server, AnswersThatWaitHoldNoNetworkThreadAndKeepTheirOrder) {
    qdrm::test::ScopedJobPool pool(8);
    const auto gate = m_factory->m_gate;
    // Whatever fails, nothing is left waiting when the server stops.
    const std::shared_ptr<void> opened(nullptr, [gate](void*) { gate->Open(); });
    // Three times as many waiting answers as there are network threads, over HTTP and
    // raw streams; one HTTP client has a quick request after its waiting one.
    std::vector<std::unique_ptr<HttpTestClient>> http;
    for (int i = 0; i < 4; ++i) {
        http.push_back(std::make_unique<HttpTestClient>(m_port));
        ASSERT_TRUE(http.back()->SendRaw(std::string("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n") +
                                         (i == 0 ? "GET /text/3 HTTP/1.1\r\nHost: localhost\r\n\r\n" : "")));
    }
    std::vector<std::unique_ptr<JsonStreamClient>> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(std::make_unique<JsonStreamClient>(m_port));
        ASSERT_TRUE(streams.back()->Send(R"({"handled":true,"wait":true,"n":1} {"handled":true,"n":2})"));
    }
    ASSERT_TRUE(qdrm::test::Eventually([&] { return gate->Waiting() == 6; })) << gate->Waiting();

    // Everyone else is answered while they wait.
    const auto answer = Get("/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "{}\n");
    JsonStreamClient quick(m_port);
    ASSERT_TRUE(quick.Send(R"({"handled":true,"n":3})"));
    EXPECT_EQ(quick.Next(), R"({"n":3,"result":"ok"})");
    EXPECT_EQ(gate->Waiting(), 6);

    // Once they end, each client has its answers in the order of its requests.
    gate->Open();
    for (auto& client : http) {
        const auto waited = client->Read();
        ASSERT_TRUE(waited);
        EXPECT_EQ(waited->body(), "waited");
    }
    const auto after = http.front()->Read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body(), "xxx");
    for (auto& stream : streams) {
        EXPECT_EQ(stream->Next(), R"({"n":1,"result":"ok"})");
        EXPECT_EQ(stream->Next(), R"({"n":2,"result":"ok"})");
    }
}

// What deciding where to answer a request took is the building thread's while the
// answer is built, and stays until the answer is on its way: at once and on the job pool,
// over HTTP and raw streams.
TEST_F(Server, KeepsWhatDecidingWhereToAnswerTookUntilTheAnswerIsSent) {
    using qdrm::test::TestHold;
    qdrm::test::ScopedJobPool pool(2);
    const auto gate = m_factory->m_gate;
    const std::shared_ptr<void> opened(nullptr, [gate](void*) { gate->Open(); });
    const auto answer = Get("/held");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "held");
    JsonStreamClient quick(m_port);
    ASSERT_TRUE(quick.Send(R"({"handled":true,"held":true})"));
    EXPECT_EQ(quick.Next(), R"({"held":true,"result":"ok"})");
    EXPECT_TRUE(qdrm::test::Eventually([] { return TestHold::m_live.load() == 0; })) << TestHold::m_live.load();

    HttpTestClient slow(m_port);
    ASSERT_TRUE(slow.Send(HttpTestClient::Get("/held/wait")));
    JsonStreamClient stream(m_port);
    ASSERT_TRUE(stream.Send(R"({"handled":true,"held":true,"wait":true})"));
    ASSERT_TRUE(qdrm::test::Eventually([&] { return gate->Waiting() == 2; })) << gate->Waiting();
    EXPECT_EQ(TestHold::m_live.load(), 2);
    gate->Open();
    const auto waited = slow.Read();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->body(), "held");
    EXPECT_EQ(stream.Next(), R"({"held":true,"result":"ok"})");
    EXPECT_TRUE(qdrm::test::Eventually([] { return TestHold::m_live.load() == 0; })) << TestHold::m_live.load();
}

TEST_F(Server, GivesPlainHttpFromAnotherMachineOnlyThePageAboutHttps) {
    m_factory->m_peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 4000);
    HttpTestClient client(m_port);
    auto answer = client.RoundTrip(HttpTestClient::Get("/json"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::bad_request);
    EXPECT_EQ(Field(*answer, "Content-Type"), "text/html");
    EXPECT_NE(answer->body().find("requires HTTPS protocol"), std::string::npos);
    EXPECT_TRUE(client.ClosedByPeer(5s));

    HttpTestClient preflight(m_port);
    auto options = HttpTestClient::Get("/json");
    options.method(http::verb::options);
    answer = preflight.RoundTrip(options);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::ok);
}

struct TokenCase {
    const char* name;
    bool remote;
    bool configured;
    const char* authorization;  // the Authorization field, or null
    const char* target;
    unsigned status;
    const char* body;  // the refusal's text, or null when the request went on
    bool validated;
    bool warned;
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class TokenCheck : public Server, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenCheck, DecidesByTokenPeerAndConfiguration) {
    const TokenCase& c = GetParam();
    m_security->m_configured = c.configured;
    m_security->m_tokens["good"] = {qdrm::http::JWTScopeType("API.Read")};
    if (c.remote) {
        m_factory->m_peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 4000);
        m_factory->m_posingAsTls = true;
    }
    qdrm::test::CapturingAppender::Instance().Clear();
    HttpTestClient client(m_port);
    auto request = HttpTestClient::Get(c.target);
    if (c.authorization) request.set(http::field::authorization, c.authorization);
    const auto answer = client.RoundTrip(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(static_cast<unsigned>(answer->result()), c.status);
    if (c.body) {
        EXPECT_EQ(answer->body(), c.body);
        EXPECT_EQ(Field(*answer, "Content-Type"), "text/plain");
        EXPECT_TRUE(client.ClosedByPeer(5s));
    }
    const auto connections = m_factory->Created();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]->m_jwtAuthorised.load(), c.validated);
    if (c.validated) {
        EXPECT_TRUE(connections[0]->HasAuthorisedScope(qdrm::http::JWTScopeType("API.Read"), true));
        EXPECT_FALSE(connections[0]->HasAuthorisedScope(qdrm::http::JWTScopeType("API.Write"), true));
    }
    EXPECT_EQ(qdrm::test::CapturingAppender::Instance()
                  .Matching("JWT validation failed; the loopback connection continues: validate[0] unknown token")
                  .size(),
              c.warned ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Server, TokenCheck,
    ::testing::Values(
        TokenCase{"RemoteNothing", true, false, nullptr, "/json", 401,
                  "No authorisation token given and no JWKS configuration found", false, false},
        TokenCase{"RemoteNoToken", true, true, nullptr, "/json", 401, "No authorisation token found", false, false},
        TokenCase{"RemoteUnconfigured", true, false, "Bearer good", "/json", 401, "No JWKS configuration found", false,
                  false},
        TokenCase{"RemoteGood", true, true, "Bearer good", "/json", 200, nullptr, true, false},
        TokenCase{"RemoteGoodInQuery", true, true, nullptr, "/json?AUTHORIZATION=go%6Fd", 404, nullptr, true, false},
        TokenCase{"RemoteBad", true, true, "Bearer bad", "/json", 401, "unknown token", false, false},
        TokenCase{"RemoteLowerCaseBearer", true, true, "bearer good", "/json", 401, "No authorisation token found", false,
                  false},
        TokenCase{"RemoteEmptyBearer", true, true, "Bearer ", "/json", 401, "No authorisation token found", false, false},
        TokenCase{"LoopbackNothing", false, false, nullptr, "/json", 200, nullptr, false, false},
        TokenCase{"LoopbackUnconfigured", false, false, "Bearer bad", "/json", 200, nullptr, false, false},
        TokenCase{"LoopbackBad", false, true, "Bearer bad", "/json", 200, nullptr, false, true},
        TokenCase{"LoopbackGood", false, true, "Bearer good", "/json", 200, nullptr, true, false},
        // A target that is no query is refused before anything else is looked at.
        TokenCase{"BrokenEscape", false, false, nullptr, "/json?x=%zz", 400, "Invalid query", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Server, TrustsALoopbackPeerOnlyWhenItsHostIsThisMachine) {
    for (const char* host : {"localhost:1234", "127.0.0.1", "[::1]:80"}) {
        HttpTestClient client(m_port);
        auto request = HttpTestClient::Get("/json");
        request.set(http::field::host, host);
        const auto answer = client.RoundTrip(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), http::status::ok) << host;
    }
    // A web page whose name was rebound to 127.0.0.1 still sends its own name.
    HttpTestClient client(m_port);
    auto request = HttpTestClient::Get(JsonRpcTarget(R"({"handled": true})"));
    request.set(http::field::host, "rebound.attacker.example:43424");
    const auto answer = client.RoundTrip(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::unauthorized);
    EXPECT_EQ(answer->body(), "No authorisation token given and no JWKS configuration found");
}

// A server started with the settings of a lab that reaches its machine by name.
class NamedServer : public qdrm::test::ServerFixture {
protected:
    void SetUp() override {
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        m_folder.Write("ut-http.cfg", R"({"trusted-host-names": ["hubs.lab.example", 5]})");
        qdrm::lib::Settings::CreateOnce();
        StartServer();
    }
    void TearDown() override {
        ServerFixture::TearDown();
        qdrm::lib::Settings::Destroy();
        qdrm::lib::Settings::m_settingsPath.clear();
        qdrm::http::SetTrustedHostNames({});
    }
    qdrm::test::TempFolder m_folder;
};

TEST_F(NamedServer, TrustsTheHostNamesOfItsSettings) {
    for (const char* host : {"HUBS.lab.example:8080", "localhost"}) {
        HttpTestClient client(m_port);
        auto request = HttpTestClient::Get("/json");
        request.set(http::field::host, host);
        const auto answer = client.RoundTrip(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), http::status::ok) << host;
    }
    HttpTestClient client(m_port);
    auto request = HttpTestClient::Get("/json");
    request.set(http::field::host, "other.lab.example");
    const auto answer = client.RoundTrip(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::unauthorized);
}

TEST_F(Server, RefusesActionsFromPagesOfOtherOriginsWithoutAToken) {
    const std::string own = "http://localhost:" + std::to_string(m_port);
    struct Case {
        http::verb method;
        std::string target;
        std::string field;
        std::string value;
        http::status status;
        std::string allowOrigin;
    };
    const std::string jsonRpc = JsonRpcTarget(R"({"handled": true})");
    for (const Case& c : {
             Case{http::verb::post, "/json", "Origin", "http://attacker.example", http::status::forbidden, "<none>"},
             Case{http::verb::get, jsonRpc, "Origin", "http://attacker.example", http::status::forbidden, "<none>"},
             Case{http::verb::get, jsonRpc, "Sec-Fetch-Site", "cross-site", http::status::forbidden, "*"},
             Case{http::verb::delete_, "/json", "Sec-Fetch-Site", "same-site", http::status::forbidden, "*"},
             // Reading is no action, and the browser keeps the answer from the page.
             Case{http::verb::get, "/json", "Origin", "http://attacker.example", http::status::ok, "<none>"},
             Case{http::verb::post, "/json", "Origin", own, http::status::ok, own},
             Case{http::verb::get, jsonRpc, "Sec-Fetch-Site", "same-origin", http::status::ok, "*"},
         }) {
        SCOPED_TRACE(c.target + " " + c.value);
        HttpTestClient client(m_port);
        auto request = HttpTestClient::Get(c.target);
        request.method(c.method);
        request.set(c.field, c.value);
        const auto answer = client.RoundTrip(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), c.status);
        EXPECT_EQ(Field(*answer, "Access-Control-Allow-Origin"), c.allowOrigin);
        if (c.status == http::status::forbidden) {
            EXPECT_EQ(answer->body(), "Requests from other origins need a valid token");
        }
    }

    // A valid token makes the request the token holder's own.
    m_security->m_configured = true;
    m_security->m_tokens["good"] = {};
    HttpTestClient client(m_port);
    auto request = HttpTestClient::Get(jsonRpc);
    request.set(http::field::origin, "http://attacker.example");
    request.set(http::field::authorization, "Bearer good");
    const auto answer = client.RoundTrip(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), http::status::ok);
}

TEST_F(Server, ShutdownEndsEveryConnectionAndThread) {
    HttpTestClient first(m_port), second(m_port);
    ASSERT_TRUE(first.RoundTrip(HttpTestClient::Get("/json")));
    ASSERT_TRUE(second.RoundTrip(HttpTestClient::Get("/json")));
    ASSERT_EQ(m_factory->Created().size(), 2u);
    EXPECT_EQ(qdrm::http::SocketConnectionInterface::GetAllConnections().size(), 2u);

    const auto connections = m_factory->Created();
    qdrm::http::SocketConnection::Instance()->Shutdown();
    qdrm::http::SocketConnection::Destroy();
    EXPECT_TRUE(first.ClosedByPeer(5s));
    EXPECT_TRUE(second.ClosedByPeer(5s));
    for (const auto& connection : connections) EXPECT_EQ(connection->m_closed.load(), 1);
    EXPECT_TRUE(qdrm::http::SocketConnectionInterface::GetAllConnections().empty());
}

// A connection that waited idle for its next request reads it however its bytes come:
// split anywhere, longer than the first read, with its body or more requests behind it.
TEST_F(Server, AnIdleConnectionReadsItsNextRequestHoweverItComes) {
    HttpTestClient client(m_port);
    ASSERT_TRUE(client.RoundTrip(HttpTestClient::Get("/json")));
    const std::string get = "GET /text/3 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (std::size_t at = 1; at < get.size(); ++at) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(client.SendRaw(get.substr(0, at)));
        std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(client.SendRaw(get.substr(at)));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), "xxx");
    }
    const std::string padded = "GET /text/4 HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
    const std::string posted = "POST /json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello";
    const std::string chunked = "POST /json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n0\r\n\r\n";
    const std::string cases[] = {padded, posted, chunked, posted + get + chunked + padded};
    for (const std::string& bytes : cases) {
        ASSERT_TRUE(client.SendRaw(bytes));
    }
    const char* bodies[] = {"xxxx", "{}\n", "{}\n", "{}\n", "xxx", "{}\n", "xxxx"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), body);
    }
    ASSERT_TRUE(client.SendRaw("POST /json HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    const auto asked = client.Read();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->result(), http::status::continue_);
    ASSERT_TRUE(client.SendRaw("hello"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "{}\n");

    // What ends it: a header past the limit, garbage, a framing refused, a close mid-header.
    struct End {
        std::string bytes;
        bool halfClose;
        const char* refusal;
    };
    const End ends[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", false, nullptr},
        {std::string("\x00\x01\x02 garbage\r\n\r\n", 15), false, nullptr},
        {"POST /json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", false,
         "Invalid Content-Length"},
        {"GET /json HTT", true, nullptr},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.bytes.substr(0, 40));
        HttpTestClient other(m_port);
        ASSERT_TRUE(other.RoundTrip(HttpTestClient::Get("/json")));
        ASSERT_TRUE(other.SendRaw(end.bytes));
        if (end.halfClose) other.EndSending();
        if (end.refusal) {
            const auto refused = other.Read();
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->body(), end.refusal);
        }
        std::string more;
        EXPECT_TRUE(other.ClosedByPeer(5s, &more));
        EXPECT_EQ(more, "");
    }
}

}  // namespace
