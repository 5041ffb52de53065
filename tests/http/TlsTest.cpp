#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ChildProcess.h"
#include "TempFolder.h"
#include "TestServer.h"
#include "WithinTime.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::test::ChildProcess;

// A server whose certificate (made by openssl for "localhost") the test trusts.
class TlsServer : public qdrm::test::ServerFixture {
protected:
    void SetUp() override {
        const std::string key = (m_folder / "key.pem").string(), certificate = (m_folder / "cert.pem").string();
        ChildProcess::OutputOf({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                "-out", certificate, "-days", "1", "-subj", "/CN=localhost", "-addext",
                                "subjectAltName=DNS:localhost"},
                               std::chrono::seconds(60));
        ASSERT_TRUE(std::filesystem::exists(certificate));
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        context->use_certificate_chain_file(certificate);
        context->use_private_key_file(key, boost::asio::ssl::context::pem);
        m_security->m_context = context;
        m_certificate = certificate;
        StartServer();
    }
    // A POST of `length` bytes (see post_whole.py) by python's http.client, which sends
    // the body whole before it reads, with the header fields: the status and the body, or
    // the error.
    std::string PostWhole(const std::string& target, const std::string& length, const std::string& field = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/post_whole.py",
                                      "https://localhost:" + std::to_string(m_port) + target, m_certificate, "-",
                                      length, "Host: hubs"};
        if (!field.empty()) argv.push_back(field);
        return ChildProcess::OutputOf(argv, std::chrono::seconds(90));
    }
    // Every URL in turn on one connection; the bodies and then the last status.
    std::string Curl(const std::vector<std::string>& targets) {
        const std::string port = std::to_string(m_port);
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "20", "--cacert", m_certificate,
                                      "--resolve", "localhost:" + port + ":127.0.0.1", "-w", "%{http_code}"};
        for (const std::string& target : targets) argv.push_back("https://localhost:" + port + target);
        return ChildProcess::OutputOf(argv, std::chrono::seconds(30));
    }

    qdrm::test::TempFolder m_folder;
    std::string m_certificate;
};

TEST_F(TlsServer, ServesHttpInsideTlsOnTheSamePort) {
    EXPECT_EQ(Curl({"/json", "/text/3"}), "{}\n200xxx200");
    const auto connections = m_factory->Created();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0]->m_isSsl);
    EXPECT_GT(qdrm::http::SocketConnection::m_globalTotalRead.Load(), connections[0]->m_totalRead.load());
}

// One step of a client on `io` (a connect, a handshake, a read or a write) within `limit`:
// why it failed, "no answer" when the time ran out (the connection is then closed), or
// nothing.
template <class Stream, class Start>
std::string Step(boost::asio::io_context& io, Stream& stream, const char* what, Start start,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    boost::system::error_code ec;
    bool done = false;
    start([&](boost::system::error_code e, auto&&...) {
        ec = e;
        done = true;
    });
    auto& tcp = boost::beast::get_lowest_layer(stream);
    if (!qdrm::test::FinishWithin(io, done, qdrm::test::StepLimit(limit), [&tcp] {
            boost::system::error_code ignored;
            tcp.socket().close(ignored);
        }))
        return std::string(what) + ": no answer";
    return ec ? std::string(what) + ": " + ec.message() : std::string();
}

TEST_F(TlsServer, CarriesAWebSocketInsideTls) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    m_factory->m_webSockets = true;
    net::io_context io;
    net::ssl::context trust(net::ssl::context::tls_client);
    trust.load_verify_file(m_certificate);
    trust.set_verify_mode(net::ssl::verify_peer);
    websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws(io, trust);
    auto& tcp = boost::beast::get_lowest_layer(ws);
    tcp.expires_never();
    const net::ip::tcp::endpoint server(net::ip::make_address("127.0.0.1"), m_port);
    ASSERT_EQ(Step(io, ws, "connect", [&](auto handler) { tcp.socket().async_connect(server, handler); }), "");
    ws.next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
    ASSERT_EQ(Step(io, ws, "TLS handshake",
                   [&](auto handler) { ws.next_layer().async_handshake(net::ssl::stream_base::client, handler); }),
              "");
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(boost::beast::http::field::sec_websocket_protocol, "jsonrpc");
    }));
    ASSERT_EQ(Step(io, ws, "WebSocket handshake", [&](auto handler) { ws.async_handshake("localhost", "/", handler); }),
              "");
    const std::string texts = R"({"handled":true,"n":1}{"handled":true,"n":2})";
    ASSERT_EQ(Step(io, ws, "write", [&](auto handler) { ws.async_write(net::buffer(texts), handler); }), "");
    boost::beast::flat_buffer first, second;
    ASSERT_EQ(Step(io, ws, "read", [&](auto handler) { ws.async_read(first, handler); }), "");
    ASSERT_EQ(Step(io, ws, "read", [&](auto handler) { ws.async_read(second, handler); }), "");
    EXPECT_EQ(boost::beast::buffers_to_string(first.data()), R"({"n":1,"result":"ok"})");
    EXPECT_EQ(boost::beast::buffers_to_string(second.data()), R"({"n":2,"result":"ok"})");
    const auto connections = m_factory->Created();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_STREQ(connections[0]->GetConnectionType(), "wss");
    EXPECT_EQ(Step(io, ws, "close", [&](auto handler) { ws.async_close(websocket::close_code::normal, handler); }), "");
}

// Opens a WebSocket to 127.0.0.1 (over TLS, trusting the server's certificate, when the
// stream is one) and reads its first message: the text, or why none came.
template <class NextLayer>
std::string FirstMessage(boost::asio::io_context& io, boost::beast::websocket::stream<NextLayer>& ws,
                         std::uint16_t port) {
    namespace net = boost::asio;
    auto& tcp = boost::beast::get_lowest_layer(ws);
    tcp.expires_never();
    const net::ip::tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
    if (auto failed = Step(io, ws, "connect", [&](auto handler) { tcp.socket().async_connect(server, handler); });
        !failed.empty())
        return failed;
    if constexpr (!std::is_same_v<NextLayer, boost::beast::tcp_stream>) {
        ws.next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
        if (auto failed = Step(io, ws, "TLS handshake",
                               [&](auto handler) { ws.next_layer().async_handshake(net::ssl::stream_base::client, handler); });
            !failed.empty())
            return failed;
    }
    ws.set_option(boost::beast::websocket::stream_base::decorator([](boost::beast::websocket::request_type& request) {
        request.set(boost::beast::http::field::sec_websocket_protocol, "jsonrpc");
    }));
    if (auto failed = Step(io, ws, "WebSocket handshake", [&](auto handler) { ws.async_handshake("localhost", "/", handler); });
        !failed.empty())
        return failed;
    boost::beast::flat_buffer message;
    if (auto failed = Step(io, ws, "read", [&](auto handler) { ws.async_read(message, handler); }); !failed.empty())
        return failed;
    return boost::beast::buffers_to_string(message.data());
}

// Notifications posted from another thread while WebSockets shake hands wait for the
// handshake's answer: each client reads the 101 and then a whole frame of the server's,
// plain or over TLS (two writes at once on one stream would send a client's masked frame,
// or garble the TLS records). The handshakes may take their time on a busy machine.
class WebSocketHandshakes : public TlsServer {
protected:
    WebSocketHandshakes() { UseTheServicesDeadlines(); }
};

TEST_F(WebSocketHandshakes, NotificationsWhileTheyAreUnderWayFollowTheirAnswers) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    m_factory->m_webSockets = true;
    const std::string notification = R"({"jsonrpc":"2.0","method":"discover-changed","params":{}})";
    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONText(document, notification));
    // Every connection whose client is still there is posted to, over and over; those
    // before the first such have all ended.
    std::atomic<bool> handshaking{true};
    std::thread notifier([&] {
        std::size_t first = 0;
        while (handshaking.load()) {
            const auto connections = m_factory->Created();
            while (first < connections.size() && connections[first]->m_closed.load() > 0) ++first;
            for (std::size_t n = first; n < connections.size(); ++n)
                if (connections[n]->m_closed.load() == 0) connections[n]->PostNotification(document);
            std::this_thread::yield();
        }
    });
    net::ssl::context trust(net::ssl::context::tls_client);
    trust.load_verify_file(m_certificate);
    trust.set_verify_mode(net::ssl::verify_peer);
    // A hundred handshakes of each kind, four at a time.
    constexpr int kThreads = 4, kEach = 25;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::vector<std::vector<std::string>> firsts(kThreads);
        std::vector<std::thread> clients;
        for (int t = 0; t < kThreads; ++t)
            clients.emplace_back([&, t] {
                for (int n = 0; n < kEach; ++n) {
                    net::io_context io;
                    if (tls) {
                        websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws(io, trust);
                        firsts[t].push_back(FirstMessage(io, ws, m_port));
                    } else {
                        websocket::stream<boost::beast::tcp_stream> ws(io);
                        firsts[t].push_back(FirstMessage(io, ws, m_port));
                    }
                }
            });
        for (auto& client : clients) client.join();
        std::size_t whole = 0;
        std::string wrong;
        for (const auto& texts : firsts)
            for (const std::string& text : texts)
                if (text == notification)
                    ++whole;
                else if (wrong.empty())
                    wrong = text;
        EXPECT_EQ(whole, std::size_t{kThreads * kEach}) << "first otherwise: " << wrong;
    }
    handshaking = false;
    notifier.join();
}

// A client may send its first text in the same write as its upgrade request, before the
// answer: what the HTTP session read past the request is the WebSocket's, plain or in TLS.
TEST_F(TlsServer, AWebSocketsFirstTextSentWithItsUpgradeIsAnswered) {
    m_factory->m_webSockets = true;
    for (const char* scheme : {"ws", "wss"}) {
        const std::string url = std::string(scheme) + "://localhost:" + std::to_string(m_port) + "/";
        EXPECT_EQ(ChildProcess::OutputOf({"/usr/bin/python3",
                                          std::string(QDRM_PYTHON_SUPPORT) + "/websocket_one_write.py", url,
                                          m_certificate, R"({"handled":true,"n":1})"},
                                         std::chrono::seconds(90)),
                  "HTTP/1.1 101 Switching Protocols 0x81 {\"n\":1,\"result\":\"ok\"}")
            << scheme;
    }
}

// Its peers seem to be of another computer; the token "good" is valid. Set before the
// server runs, which reads them on its own threads. Its bodies of megabytes are read
// within the service's deadlines.
class RemoteTlsServer : public TlsServer {
protected:
    RemoteTlsServer() {
        UseTheServicesDeadlines();
        m_security->m_configured = true;
        m_security->m_tokens["good"] = {};
        m_factory->m_peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 4000);
    }
};

// A refusal before the body reaches a client that sends the body whole before it reads:
// the server reads the body away before it ends the TLS connection, where a reset would
// destroy the refusal unread, also a body megabytes past its route's limit. The client has
// a token but for the last request.
TEST_F(RemoteTlsServer, AClientThatSendsARefusedBodyWholeReadsTheRefusal) {
    const std::string token = "Authorization: Bearer good", limit = std::to_string(qdrm::http::kMaxRequestBodyLength);
    auto& budget = qdrm::http::MemoryBudget::Process();
    const std::size_t whole = budget.Limit();
    EXPECT_EQ(PostWhole("/json", std::to_string(qdrm::http::kMaxRequestBodyLength + 1), token),
              "413 The request body is larger than " + limit + " bytes");
    EXPECT_EQ(PostWhole("/json", std::to_string(qdrm::http::kMaxRequestBodyLength + 8 * 1024 * 1024), token),
              "413 The request body is larger than " + limit + " bytes");
    EXPECT_EQ(PostWhole("/small", "chunked:" + std::to_string(512 * 1024), token),
              "413 The request body is larger than 1000 bytes");
    EXPECT_EQ(PostWhole("/json", "chunked:" + std::to_string(qdrm::http::kMaxRequestBodyLength + 8 * 1024 * 1024),
                        token),
              "413 The request body is larger than " + limit + " bytes");
    budget.SetLimit(512 * 1024);
    EXPECT_EQ(PostWhole("/json", "2000000", token), "503 The service has no memory to spare for the request body");
    budget.SetLimit(whole);
    EXPECT_EQ(PostWhole("/json", "2000000"), "401 No authorisation token found");
}

}  // namespace
