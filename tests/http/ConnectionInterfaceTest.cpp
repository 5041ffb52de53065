/*
 * Checks how a server connection passes calls on to its session, how the registry of connections
 * tracks peers, and which scopes a connection is granted. Init() ties a connection to a session,
 * and from then on notifications, time-out switches and closes go through the connection and are
 * recorded by the session. The registry is shared by the whole process, so its expected counts
 * hold only while no connection from elsewhere is registered. The log is shared too, which is why
 * it is cleared before the calls whose messages are counted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturingAppender.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketSessionInterface.h"
#include "qdrmlib/json/JsonFile.h"

namespace {

using namespace qdrm::http;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using qdrm::test::CapturingAppender;

class Connection : public SocketConnectionInterface {
public:
    // The base is constructed before m_ws is set, so AreWebSocketsSupported() has a valid answer
    // only once construction is over; Init() comes after that.
    Connection(const tcp::endpoint& remote, bool webSockets) : SocketConnectionInterface(remote, false), m_ws(webSockets) {}
    bool OnHttpApiRequest(Response&, const std::shared_ptr<Request>&) override { return false; }
    bool AreWebSocketsSupported() const override { return m_ws; }

private:
    bool m_ws;
};

class RecordingSession : public ssl::socket_session_interface {
public:
    // Both overloads fill the same list, so the tests do not depend on which one the connection
    // picks.
    void Post(const std::string& text) override { posted.push_back(text); }
    void Post(std::string&& text) override { posted.push_back(std::move(text)); }
    void SetTimeoutEnabled(bool enabled) override { timeouts.push_back(enabled); }
    void CloseConnection() override { ++closes; }
    const char* GetConnectionType() const override { return "ws"; }

    std::vector<std::string> posted;
    std::vector<bool> timeouts;
    int closes = 0;
};

const tcp::endpoint kPeer{make_address("127.0.0.1"), 5000};

TEST(ConnectionInterface, ReachesItsSessionOnlyWhileTheSessionExists) {
    auto connection = std::make_shared<Connection>(kPeer, true);
    auto session = std::make_shared<RecordingSession>();
    connection->Init(connection, session);
    EXPECT_STREQ(connection->GetConnectionType(), "ws");

    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONFileText(document, R"({ "method" : "usb-changed" })"));
    connection->PostNotification(document);
    connection->SetTimeoutEnabled(false);
    connection->CloseConnection();
    // The source text has spaces and the posted one has none: the document is written out anew,
    // compactly.
    EXPECT_EQ(session->posted, std::vector<std::string>{R"({"method":"usb-changed"})"});
    EXPECT_EQ(session->timeouts, std::vector<bool>{false});
    EXPECT_EQ(session->closes, 1);

    CapturingAppender::Instance().Clear();
    // This is the last owning reference, as Init() left the connection none. The calls below find
    // the session gone and must stay silent, unlike a connection that never had handlers.
    session.reset();
    connection->PostNotification(document);
    connection->CloseConnection();
    EXPECT_TRUE(CapturingAppender::Instance().Matching("handler set").empty());
}

TEST(ConnectionInterface, WithoutWebSocketsItHasNoBindingsAndSaysSo) {
    auto connection = std::make_shared<Connection>(kPeer, false);
    auto session = std::make_shared<RecordingSession>();
    connection->Init(connection, session);
    EXPECT_EQ(connection->GetConnectionType(), nullptr);
    CapturingAppender::Instance().Clear();
    connection->PostNotification(rapidjson::Value(rapidjson::kObjectType));
    connection->CloseConnection();
    connection->SetTimeoutEnabled(true);
    // The session is still alive here, so nothing arrives because nothing was bound, not because
    // the session went away.
    EXPECT_TRUE(session->posted.empty());
    EXPECT_EQ(session->closes, 0);
    EXPECT_EQ(CapturingAppender::Instance().Matching("[127.0.0.1:5000] PostNotification() - No notification handler set").size(), 1u);
    EXPECT_EQ(CapturingAppender::Instance().Matching("CloseConnection() - No shutdown handler set").size(), 1u);
    EXPECT_EQ(CapturingAppender::Instance().Matching("SetTimeoutEnabled() - No timeout enabled handler set").size(), 1u);
}

TEST(ConnectionInterface, TheRegistryKeepsTheNewestConnectionOfAPeerAndForgetsTheGone) {
    auto session = std::make_shared<RecordingSession>();
    auto first = std::make_shared<Connection>(kPeer, false);
    auto second = std::make_shared<Connection>(kPeer, false);
    auto other = std::make_shared<Connection>(tcp::endpoint(make_address("::1"), 6000), false);
    first->Init(first, session);
    second->Init(second, session);
    other->Init(other, session);
    auto all = SocketConnectionInterface::GetAllConnections();
    // Three connections but two entries: the map is keyed by endpoint, and the second Init() for
    // kPeer replaced the first.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(kPeer).lock(), second);
    EXPECT_STREQ(other->GetLoggingName(), "::1:6000");

    // The entries are weak, so this destroys the connection. The older one for kPeer still lives
    // but does not come back, which leaves only the entry for port 6000.
    second.reset();
    EXPECT_EQ(SocketConnectionInterface::GetAllConnections().size(), 1u);
    // Unlike the case above, this connection is still alive when its entry is removed.
    SocketConnection::RemoveConnection(other.get());
    EXPECT_TRUE(SocketConnectionInterface::GetAllConnections().empty());
}

TEST(ConnectionInterface, EnforcesScopesOnlyOnceATokenWasValidated) {
    const tcp::endpoint remote{make_address("10.1.2.3"), 7000};
    const JWTScopeType none, read{"API.Read"}, write{"API.Write"};

    Connection loopback(kPeer, false);
    EXPECT_TRUE(loopback.m_isLoopback);
    EXPECT_TRUE(loopback.HasAuthorisedScope(none, true));
    EXPECT_TRUE(loopback.HasAuthorisedScope(read, false));
    // Without a validated token, the second argument decides: false lets a named scope pass, true
    // refuses it. An empty scope passes even with true.
    EXPECT_FALSE(loopback.HasAuthorisedScope(read, true));

    Connection tokened(remote, false);
    EXPECT_FALSE(tokened.m_isLoopback);
    tokened.SetAuthorisedConnection({write}, true);
    EXPECT_TRUE(tokened.HasAuthorisedScope(none, false));
    EXPECT_TRUE(tokened.HasAuthorisedScope(write, false));
    // Scopes are matched by themselves: holding "API.Write" does not imply "API.Read".
    EXPECT_FALSE(tokened.HasAuthorisedScope(read, false));
    // The next token's grant replaces the last one's.
    tokened.SetAuthorisedConnection({read}, true);
    EXPECT_TRUE(tokened.HasAuthorisedScope(read, false));
    EXPECT_FALSE(tokened.HasAuthorisedScope(write, false));

    // The whole 127.x.x.x range counts, and an IPv4 address mapped into IPv6 is judged by the IPv4
    // address inside it.
    for (const char* address : {"127.9.9.9", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(Connection(tcp::endpoint(make_address(address), 1), false).m_isLoopback) << address;
    for (const char* address : {"10.0.0.1", "::2", "::ffff:10.0.0.1"})
        EXPECT_FALSE(Connection(tcp::endpoint(make_address(address), 1), false).m_isLoopback) << address;
}

}  // namespace
