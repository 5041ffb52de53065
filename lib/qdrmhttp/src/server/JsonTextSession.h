#pragma once
// What the raw JSON and the WebSocket sessions share: the received text cut into JSON
// texts (JsonTextFramer), one reply built by the connection for each, and the ordered
// queue that writes replies and notifications one at a time. Every bound lives here:
// reading pauses while replies wait to be written, a write has a deadline, the queue a
// size. A derived session supplies the stream: reading, writing one text, closing.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "PeerWatch.h"
#include "qdrmhttp/server/JsonTextFramer.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmhttp/server/SocketSessionInterface.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::http {
class SocketConnectionInterface;
}

namespace qdrm::http::ssl {

class json_text_session : public socket_session_interface, public std::enable_shared_from_this<json_text_session> {
public:
    // Queues one text; texts leave in the order they were queued. Any thread.
    void Post(const std::string& text) override;
    void Post(std::string&& text) override;
    void Abort() override;
    // Makes room for another connection: the reply being built is written, nothing more is
    // read or answered, and then the session closes (close_to_make_room).
    void Retire() override;

protected:
    // `webSocket`: byte-order marks are dropped and the log lines name the session number.
    // `executor`: the strand of the stream.
    json_text_session(std::shared_ptr<SocketConnectionInterface> connection,
                      const boost::asio::ip::tcp::endpoint& remote, std::uint32_t sessionNumber, bool webSocket,
                      const boost::asio::any_io_executor& executor, SessionTiming timing);

    // Starts the next read; its end hands the bytes to Received.
    virtual void do_read() = 0;
    // Starts writing one whole text; its end calls on_write.
    virtual void start_write(const std::string& text) = 0;
    virtual boost::asio::any_io_executor get_executor() = 0;
    // Closes the socket under every operation; on the strand.
    virtual void close_socket() = 0;
    // The socket below every layer, for looking at the peer.
    virtual int native_socket() = 0;
    // A write must end within the write deadline.
    virtual bool write_deadline_enabled() const { return true; }
    // A complete text was taken.
    virtual void on_text() {}
    // Nothing more is read: the text can never be JSON, is too long, or the memory
    // budget had no room for it (`outcome` says which).
    virtual void on_broken(JsonTextFramer::Outcome outcome) { static_cast<void>(outcome); }
    // Reading ended for good and every text queued is written.
    virtual void on_finished() {}
    // A reply is now built on the job pool; nothing is read meanwhile unless the
    // session reads ahead (and holds what it read until the reply is queued).
    virtual void on_answering() {}
    // Closes once the connection makes room, after what is queued; on the strand.
    virtual void close_to_make_room() { close_socket(); }
    // The connection makes room for another: see Retire.
    bool Retiring() const noexcept { return m_retiring; }

    // Adds received bytes to the counters and to the pending text, then cuts texts.
    void Received(std::string_view bytes);
    void on_write(boost::beast::error_code ec, std::size_t bytes);
    // The peer sent everything it will send: the connection hears of the close once the
    // replies already queued are written.
    void EndWhenWritten();
    // No more is read: the peer ended its side, or sent what is no JSON or too long.
    bool ReadEnded() const noexcept { return m_readEnded; }
    // A reply is being built on the job pool; on the strand.
    bool Answering() const noexcept { return m_answering; }
    // The peer is known to have left: the work of its requests stops.
    void PeerGone() noexcept { m_peerWatch.SetLeft(); }
    // The stream is ready for texts (a WebSocket once its handshake's answer is written):
    // what was queued before goes now. Texts queued before wait, as no write may start
    // while the handshake writes; on the strand.
    void Opened();

    std::shared_ptr<SocketConnectionInterface> m_connection;
    const boost::asio::ip::tcp::endpoint m_remoteEndpoint;
    FixedString<128> m_loggingName;
    const std::uint32_t m_sessionNumber;
    const SessionTiming m_timing;

private:
    // One pass of the framing: the next text is answered, and the pass runs again while
    // texts are pending; otherwise the next read starts.
    void HandleText();
    // The next pending text, or the next read.
    void Continue();
    // The reply to `request`, built with what it holds counted in `memory` and with the
    // hold of its place (AnswerHold.h).
    std::string BuildReply(const rapidjson::Value& request, BudgetShare& memory, AnswerHold* hold);
    // Answers a text that may wait on something slow on the job pool, in `lane`; the next
    // text waits until its reply is queued.
    void AnswerOnPool(rapidjson::Document&& request, bool logTexts, const AnswerPlace& place);
    // While a reply is built on the pool nothing is read, so the peer's close is looked
    // for now and then: a client that left takes its work with it.
    bool PeerLeft();
    // Queues the reply to a text, taking over what it took while it was built (`memory`),
    // and goes on with the next.
    void Answered(std::string&& reply, bool logTexts, BudgetShare* memory);
    // Queues a text, taking over what `built` (if any) took for it: see Post.
    void Queue(std::string&& text, BudgetShare* built);
    void do_write();
    // Waits for the write deadline of the write in progress.
    void WaitForWrite(std::chrono::steady_clock::duration wait);
    std::size_t Unwritten();

    // What the pending text holds past its free part; on the strand.
    BudgetShare m_textShare;
    JsonTextFramer m_framer;
    const bool m_webSocket;
    // Guards the queue, its size, its share, m_current, m_writing, m_writeFailed and
    // m_endWhenWritten.
    std::mutex m_writeMutex;
    std::deque<std::string> m_writeQueue;
    std::size_t m_queuedBytes = 0;
    // What the unwritten texts (queued and being written) hold past their free part.
    BudgetShare m_replyShare;
    // The text being written: kept until its write ends.
    std::string m_current;
    bool m_writing = false;
    bool m_writeFailed = false;
    bool m_endWhenWritten = false;
    // The rest is only touched on the strand.
    // One wait of the write deadline serves many writes: it is set when a write starts
    // and none is waiting, and once due it looks at the write in progress, if any.
    boost::asio::steady_timer m_writeDeadline;
    std::chrono::steady_clock::time_point m_writeStarted;
    bool m_inWrite = false;
    bool m_writeHasDeadline = false;
    bool m_deadlineWaiting = false;
    bool m_readPaused = false;
    // Texts may be written: see Opened.
    bool m_open = false;
    // A reply is being built on the job pool.
    bool m_answering = false;
    PeerWatch m_peerWatch;
    bool m_readEnded = false;
    bool m_retiring = false;
};

}  // namespace qdrm::http::ssl
