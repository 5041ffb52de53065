#pragma once
// What the raw JSON and the WebSocket sessions share: the received text cut into JSON
// texts (JsonTextFramer), one reply built by the connection for each, and the ordered
// queue that writes replies and notifications one at a time. A derived session supplies
// the stream: reading, writing one text, and its strand.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "qdrmhttp/server/JsonTextFramer.h"
#include "qdrmhttp/server/SocketSessionInterface.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::http {
class SocketConnectionInterface;
}

namespace qdrm::http::ssl {

class json_text_session : public socket_session_interface, public std::enable_shared_from_this<json_text_session> {
public:
    // The most bytes of texts waiting for the peer (the kernel's socket buffers come on top).
    // A peer that stops reading is cut off there: notifications keep coming for it and
    // must neither pile up in the service nor hold up anyone else.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;

    // Queues one text; texts leave in the order they were queued. Any thread.
    void Post(const std::string& text) override;
    void Post(std::string&& text) override;

protected:
    // `webSocket`: byte-order marks are dropped and the log lines name the session number.
    json_text_session(std::shared_ptr<SocketConnectionInterface> connection,
                      const boost::asio::ip::tcp::endpoint& remote, std::uint32_t sessionNumber, bool webSocket);

    // Starts the next read; its end hands the bytes to Received.
    virtual void do_read() = 0;
    // Starts writing one whole text; its end calls on_write.
    virtual void start_write(const std::string& text) = 0;
    virtual boost::asio::any_io_executor get_executor() = 0;
    // Ends the connection at once, without a word to a peer that does not read; the write
    // in progress then fails. On the strand.
    virtual void abort() = 0;
    // The pending text can never become a JSON text: no more is read.
    virtual void on_broken() {}

    // Adds received bytes to the counters and to the pending text, then cuts texts.
    void Received(std::string_view bytes);
    void on_write(boost::beast::error_code ec, std::size_t bytes);
    // The peer sent everything it will send: the connection hears of the close once the
    // replies already queued are written.
    void EndWhenWritten();

    std::shared_ptr<SocketConnectionInterface> m_connection;
    const boost::asio::ip::tcp::endpoint m_remoteEndpoint;
    FixedString<128> m_loggingName;
    const std::uint32_t m_sessionNumber;

private:
    // One pass of the framing: the next text is answered, and the pass runs again while
    // texts are pending; otherwise the next read starts.
    void HandleText();
    std::string BuildReply(const rapidjson::Value& request);
    void do_write();

    JsonTextFramer m_framer;
    const bool m_webSocket;
    // Guards the queue, m_writing and m_endWhenWritten.
    std::mutex m_writeMutex;
    std::deque<std::string> m_writeQueue;
    std::size_t m_queuedBytes = 0;  // in m_writeQueue
    // The text being written: kept until its write ends.
    std::string m_current;
    bool m_writing = false;
    bool m_writeFailed = false;
    bool m_endWhenWritten = false;
};

}  // namespace qdrm::http::ssl
