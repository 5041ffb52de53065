// WebSocket over plain TCP ("ws").
#include <boost/beast/websocket/stream.hpp>

#include "WebSocketHandOver.h"
#include "WebSocketSessionImpl.h"

namespace qdrm::http::ssl {

// Supplies the stream that the shared session code in websocket_session reaches through ws().
class plain_websocket_session final : public websocket_session<plain_websocket_session> {
public:
    // The base is built before m_ws, so the executor is read while `stream` still holds its
    // socket.
    plain_websocket_session(boost::beast::tcp_stream&& stream, std::shared_ptr<SocketConnectionInterface> connection,
                            const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing)
        : websocket_session(std::move(connection), remote, stream.get_executor(), timing), m_ws(std::move(stream)) {}

    const char* GetConnectionType() const override { return "ws"; }
    websocket::stream<boost::beast::tcp_stream>& ws() { return m_ws; }

private:
    websocket::stream<boost::beast::tcp_stream> m_ws;
};

template class websocket_session<plain_websocket_session>;

// Takes over a connection whose HTTP session has already read the upgrade request, which is why
// the request is passed on to do_accept.
void make_websocket_session(boost::beast::tcp_stream&& stream, Request&& request,
                            std::shared_ptr<SocketConnectionInterface> connection, SessionTiming timing) {
    boost::system::error_code ec;
    stream.socket().set_option(boost::asio::socket_base::keep_alive(true), ec);
    // A deadline left from the HTTP session would otherwise still run and cut off the WebSocket.
    stream.expires_never();
    auto session = std::make_shared<plain_websocket_session>(std::move(stream), connection,
                                                             connection->GetRemoteEndpoint(), timing);
    // Connection and session are joined before the handshake starts, so no handler of the session
    // runs ahead of Init.
    connection->Init(connection, session);
    session->do_accept(std::move(request));
}

}  // namespace qdrm::http::ssl
