#pragma once
// HTTP over plain TCP.
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>

#include "HttpSession.h"

namespace qdrm::http::ssl {

class plain_http_session : public http_session<plain_http_session>,
                           public std::enable_shared_from_this<plain_http_session> {
public:
    plain_http_session(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                       std::shared_ptr<SocketConnectionInterface> connection,
                       const boost::asio::ip::tcp::endpoint& remote, SessionTiming timing);

    const char* GetConnectionType() const override { return "http"; }

    boost::beast::tcp_stream& stream() { return m_stream; }
    // Ends the connection: no more bytes are sent.
    void do_eof();
    // Reads and drops what the client still sends, briefly, before the socket closes.
    void Linger(std::size_t dropped);
    void hand_over(Request&& request, std::shared_ptr<SocketConnectionInterface> connection);

private:
    boost::beast::tcp_stream m_stream;
};

}  // namespace qdrm::http::ssl
