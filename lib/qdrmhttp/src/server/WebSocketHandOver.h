#pragma once
// The hand-over of an HTTP connection whose request asked for a WebSocket: the stream
// and the connection go to a new WebSocket session, which answers the upgrade request.
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "qdrmhttp/server/Message.h"
#include "qdrmhttp/server/SocketConnection.h"

namespace boost::asio::ssl {
class context;
}

namespace qdrm::http {
class SocketConnectionInterface;
}

namespace qdrm::http::ssl {

void make_websocket_session(boost::beast::tcp_stream&& stream, Request&& request,
                            std::shared_ptr<SocketConnectionInterface> connection, SessionTiming timing);
// `context` outlives the stream that uses it.
void make_websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream,
                            std::shared_ptr<boost::asio::ssl::context> context, Request&& request,
                            std::shared_ptr<SocketConnectionInterface> connection, SessionTiming timing);

}  // namespace qdrm::http::ssl
