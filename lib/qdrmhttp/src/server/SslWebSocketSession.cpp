// WebSocket over TLS ("wss"); the TLS handshake was made by the HTTP session.
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "WebSocketHandOver.h"
#include "WebSocketSessionImpl.h"

namespace qdrm::http::ssl {

class ssl_websocket_session final : public websocket_session<ssl_websocket_session> {
public:
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    // The base is initialised before the members, so the executor is read from the stream before
    // m_ws takes it over.
    ssl_websocket_session(Stream&& stream, std::shared_ptr<boost::asio::ssl::context> context,
                          std::shared_ptr<SocketConnectionInterface> connection,
                          const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing)
        : websocket_session(std::move(connection), remote, stream.get_executor(), timing),
          m_context(std::move(context)),
          m_ws(std::move(stream)) {}

    const char* GetConnectionType() const override { return "wss"; }
    websocket::stream<Stream>& ws() { return m_ws; }

private:
    // Declared before m_ws and therefore destroyed after it.
    std::shared_ptr<boost::asio::ssl::context> m_context;
    websocket::stream<Stream> m_ws;
};

template class websocket_session<ssl_websocket_session>;

void make_websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream,
                            std::shared_ptr<boost::asio::ssl::context> context, Request&& request,
                            std::shared_ptr<SocketConnectionInterface> connection, SessionTiming timing) {
    boost::system::error_code ec;
    // This refers into `stream`, so the socket must be set up before the stream is moved below.
    auto& tcp = boost::beast::get_lowest_layer(stream);
    tcp.socket().set_option(boost::asio::socket_base::keep_alive(true), ec);
    // The expiry armed by the HTTP session would otherwise still run and could end the WebSocket's
    // connection.
    tcp.expires_never();
    // `connection` is copied, not moved, because GetRemoteEndpoint and Init still need it.
    auto session =
        std::make_shared<ssl_websocket_session>(std::move(stream), std::move(context), connection,
                                                connection->GetRemoteEndpoint(), timing);
    // The connection gets its session before do_accept starts the upgrade, whose handlers work
    // with both.
    connection->Init(connection, session);
    session->do_accept(std::move(request));
}

}  // namespace qdrm::http::ssl
