#pragma once
// The network server in this test program, with connection objects that answer a few
// fixed routes, a factory that can pose every peer as another address, and token and
// certificate checks that the test decides.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "qdrmhttp/server/ConnectionSecurity.h"
#include "qdrmhttp/server/HttpException.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketConnectionFactoryInterface.h"
#include "qdrmlib/Settings.h"

namespace qdrm::test {

namespace beast_http = boost::beast::http;

// Holds the answers to "/wait" and to texts with "wait" until the test lets them go,
// standing for a slow hub.
class WaitGate {
public:
    void Wait() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int Waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

// What deciding where to answer "/held" and texts with "held" takes: counted while it lives.
class TestHold : public http::AnswerHold {
public:
    TestHold() { ++m_live; }
    ~TestHold() override { --m_live; }
    // Whether the answer the calling thread builds has one.
    static bool Current() { return dynamic_cast<TestHold*>(http::AnswerHold::Current()) != nullptr; }
    static inline std::atomic<int> m_live{0};
};

class TestConnection : public http::SocketConnectionInterface {
public:
    using SocketConnectionInterface::SocketConnectionInterface;

    http::AnswerPlace WhereToAnswer(const http::Request& request, const http::TargetJsonRpc&) const override {
        const std::string_view target(request.target().data(), request.target().size());
        http::AnswerPlace place{target.starts_with("/wait") || target == "/held/wait", {}};
        if (target.starts_with("/held")) place.hold = std::make_shared<TestHold>();
        return place;
    }
    http::AnswerPlace WhereToAnswerText(const rapidjson::Value& text) const override {
        http::AnswerPlace place{text.IsObject() && text.HasMember("wait"), {}};
        if (text.IsObject() && text.HasMember("held")) place.hold = std::make_shared<TestHold>();
        return place;
    }

    // "/text/N": N letters; "/json": {}; "/teapot" and "/broken": exceptions; "/wait":
    // "waited" once the gate opens, answered on the job pool; "/held" (at once) and
    // "/held/wait" (on the pool, once the gate opens): whether the hold of their place was
    // the building thread's; anything else is not handled.
    bool OnHttpApiRequest(http::Response& response, const std::shared_ptr<http::Request>& request) override {
        const std::string target(request->target());
        if (target == "/wait") {
            m_gate->Wait();
            response.body() = "waited";
            response.set(beast_http::field::content_type, "text/plain");
            return true;
        }
        if (target.rfind("/held", 0) == 0) {
            if (target == "/held/wait") m_gate->Wait();
            response.body() = TestHold::Current() ? "held" : "not held";
            response.set(beast_http::field::content_type, "text/plain");
            return true;
        }
        if (target.rfind("/text/", 0) == 0) {
            response.body() = std::string(std::stoul(target.substr(6)), 'x');
            response.set(beast_http::field::content_type, "text/plain");
            return true;
        }
        if (target == "/json") {
            response.body() = "{}";
            response.set(beast_http::field::content_type, "application/json");
            return true;
        }
        if (target == "/teapot") throw http::http_exception(418, "short and %s", "stout");
        if (target == "/broken") throw std::runtime_error("broken handler");
        return false;
    }
    // Objects with "handled" are answered {"result": "ok"} (after their "n", and with
    // "held" whether the hold of their place was the building thread's); with
    // "big": N the result is N letters; "quiet" switches the session's time-out off;
    // "subscribe" subscribes the connection to notifications (none come);
    // "throw" throws its text after writing "partial"; "wait" waits for the gate, on the
    // job pool. Everything else is declined.
    bool OnWebSocketRequest(json::DocumentCreatorReference reply, json::ConstValueReference request) override {
        if (!request->IsObject()) return false;
        if (request->HasMember("throw")) {
            reply["partial"] = true;
            throw std::runtime_error(request["throw"]->GetString());
        }
        if (request->HasMember("quiet")) SetTimeoutEnabled(false);
        if (request->HasMember("subscribe")) Subscribed(true);
        if (request->HasMember("wait")) m_gate->Wait();
        if (!request->HasMember("handled")) return false;
        if (request->HasMember("n")) reply["n"] = request["n"];
        if (request->HasMember("held")) reply["held"] = TestHold::Current();
        if (request->HasMember("big"))
            reply["result"] = std::string(request["big"]->GetUint(), 'x');
        else
            reply["result"] = "ok";
        return true;
    }
    bool AreWebSocketsSupported() const override { return m_webSockets; }
    // "/small" takes bodies of 1000 bytes at most.
    std::size_t GetRequestBodyLimit(const http::Request& header) const override {
        return header.target() == "/small" ? 1000 : SocketConnectionInterface::GetRequestBodyLimit(header);
    }
    void OnConnectionClosed() override { ++m_closed; }

    std::atomic<int> m_closed{0};
    // Set by the factory before the session binds the connection.
    bool m_webSockets = false;
    std::shared_ptr<WaitGate> m_gate;
};

class TestFactory : public http::SocketConnectionFactoryInterface {
public:
    std::shared_ptr<http::SocketConnectionInterface> CreateInstance(const boost::asio::ip::tcp::endpoint& remote,
                                                                    bool isSsl) override {
        std::lock_guard lock(m_mutex);
        // Posing peers differ by port, as real ones do: the server keeps one connection per peer.
        const auto peer = m_peer ? boost::asio::ip::tcp::endpoint(
                                       m_peer->address(), static_cast<std::uint16_t>(m_peer->port() + m_created.size()))
                                 : remote;
        auto connection = std::make_shared<TestConnection>(peer, isSsl || m_posingAsTls.load());
        connection->m_webSockets = m_webSockets.load();
        connection->m_gate = m_gate;
        if (m_keep.load()) m_created.push_back(connection);
        return connection;
    }
    // Every connection made so far; kept here, so they outlive their sessions (unless
    // m_keep is off: then each goes with its session, as the service's do).
    std::vector<std::shared_ptr<TestConnection>> Created() {
        std::lock_guard lock(m_mutex);
        return m_created;
    }

    // Every connection seems to come from this address (the port counts up from this one).
    std::optional<boost::asio::ip::tcp::endpoint> m_peer;
    // Every connection counts as TLS, so that remote peers reach the token check. Set by
    // tests while the server's threads read them.
    std::atomic<bool> m_posingAsTls{false};
    std::atomic<bool> m_keep{true};
    // Connections take WebSockets (and so notifications, time-out switches and closes).
    std::atomic<bool> m_webSockets{false};
    // What the answers that wait wait for.
    const std::shared_ptr<WaitGate> m_gate = std::make_shared<WaitGate>();

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<TestConnection>> m_created;
};

class TestSecurity : public http::ConnectionSecurity {
public:
    std::shared_ptr<boost::asio::ssl::context> CreateCertificateContext() override { return m_context; }
    bool HaveJWKSConfig() override { return m_configured; }
    bool ValidateJWT(std::string& error, std::set<http::JWTScopeType>& scopes, std::string_view token) override {
        if (token == "slow") {
            WaitForRelease();
            error = "slow token";
            return false;
        }
        const auto found = m_tokens.find(std::string(token));
        if (found == m_tokens.end()) {
            error = "unknown token";
            return false;
        }
        scopes = found->second;
        return true;
    }
    // Tokens in m_grants carry an organisation and an end; the others only scopes. "slow"
    // is refused and "slow-good" granted as "good" is, each once ReleaseSlow was called.
    bool ValidateToken(std::string& error, http::TokenGrant& grant, std::string_view token) override {
        if (token == "slow-good") {
            WaitForRelease();
            token = "good";
        }
        const auto found = m_grants.find(std::string(token));
        if (found == m_grants.end()) return ValidateJWT(error, grant.scopes, token);
        grant = found->second;
        return true;
    }

    // Stands for an identity provider that keeps the check waiting.
    void WaitForRelease() {
        std::unique_lock lock(m_slowMutex);
        ++m_slowWaiting;
        m_slowChanged.notify_all();
        m_slowChanged.wait(lock, [this] { return m_slowReleased; });
    }
    // Ends every wait of a "slow" token.
    void ReleaseSlow() {
        std::lock_guard lock(m_slowMutex);
        m_slowReleased = true;
        m_slowChanged.notify_all();
    }
    int SlowWaiting() {
        std::lock_guard lock(m_slowMutex);
        return m_slowWaiting;
    }

    bool m_configured = false;
    std::map<std::string, std::set<http::JWTScopeType>> m_tokens;
    std::map<std::string, http::TokenGrant> m_grants;
    std::mutex m_slowMutex;
    std::condition_variable m_slowChanged;
    int m_slowWaiting = 0;
    bool m_slowReleased = false;
    std::shared_ptr<boost::asio::ssl::context> m_context;
};

// A certificate is configured: the server listens on every address, other computers' too.
class ListeningEverywhere : public TestSecurity {
public:
    bool HasCertificateConfiguration() override { return true; }
};

// A server on a port of the system's choosing, with short time limits.
class ServerFixture : public ::testing::Test {
protected:
    void StartServer() {
        http::ConnectionSecurity::Set(m_security);
        http::SessionTiming timing;
        timing.detect = m_detect;
        timing.request = m_request;
        timing.socketWrite = m_socketWrite;
        timing.socketFirstText = m_socketFirstText;
        timing.memoryBudget = m_memoryBudget;
        timing.quietEpisode = m_quietEpisode;
        timing.maxConnections = m_maxConnections;
        http::SocketConnection::Create(m_factory, 0, 2, timing);
        m_port = http::SocketConnection::Instance()->GetListeningPort();
        ASSERT_NE(m_port, 0);
    }
    // The service's own deadlines to tell the protocol and read a request, not the second
    // the other tests give: a loaded machine or a sanitizer may take longer than that to
    // read a body of megabytes, to begin it, or to make a handshake, and either deadline
    // would end the connection as the faults such tests look for do. Set before the
    // server starts (a fixture's constructor), or through the restart below.
    void UseTheServicesDeadlines() {
        m_detect = http::SessionTiming{}.detect;
        m_request = http::SessionTiming{}.request;
    }
    void RestartWithTheServicesDeadlines() {
        http::SocketConnection::Instance()->Shutdown();
        http::SocketConnection::Destroy();
        UseTheServicesDeadlines();
        StartServer();
    }
    void SetUp() override { StartServer(); }
    void TearDown() override {
        if (auto* server = http::SocketConnection::Instance()) server->Shutdown();
        http::SocketConnection::Destroy();
        http::ConnectionSecurity::Set(nullptr);
    }

    std::shared_ptr<TestFactory> m_factory = std::make_shared<TestFactory>();
    std::shared_ptr<TestSecurity> m_security = std::make_shared<TestSecurity>();
    std::uint16_t m_port = 0;
    std::chrono::nanoseconds m_detect = std::chrono::seconds(1);
    std::chrono::nanoseconds m_request = std::chrono::seconds(1);
    std::chrono::nanoseconds m_socketWrite = std::chrono::seconds(60);
    std::chrono::nanoseconds m_socketFirstText = std::chrono::seconds(60);
    std::size_t m_memoryBudget = http::kMemoryBudget;
    std::chrono::nanoseconds m_quietEpisode = http::SessionTiming{}.quietEpisode;
    std::size_t m_maxConnections = 0;
};

}  // namespace qdrm::test
