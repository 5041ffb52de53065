#pragma once
// Whether a session's peer left while the session reads nothing from it (a request is
// answered on the job pool): the socket is looked at now and then. The flag it sets is
// what the work of the peer's requests reads (lib::ClientWork), so that a client that
// left takes its work with it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qdrmlib/WaitSignal.h"

namespace qdrm::http::ssl {

class PeerWatch {
public:
    // What a FIN from the peer tells.
    enum class Fin {
        // The peer left: its protocol has no half-close (HTTP, WebSocket).
        Left,
        // Maybe no more than that it sends nothing more: a raw JSON stream's peer may shut
        // its sending side and still read the replies. It left once it can receive no more.
        MayStillRead,
    };

    PeerWatch(const boost::asio::any_io_executor& executor, Fin fin) : m_timer(executor), m_fin(fin) {}

    // Set once the peer is known to have left; the work of its requests reads it.
    const std::shared_ptr<std::atomic<bool>>& LeftFlag() const noexcept { return m_left; }
    bool Left() const noexcept { return m_left->load(); }
    // A wait of the client's work looks again (ClientWork::Abandoned) once it is set.
    void SetLeft() noexcept {
        if (!m_left->exchange(true)) lib::WaitSignal::NotifyAll();
    }

    // Whether the peer of `socket` left, looking now. `mayWrite`: no write is in progress,
    // so that a byte may go out (Fin::MayStillRead, see the source).
    bool Look(int socket, bool mayWrite);

    // Calls `look` every so often on the executor, while `owner` lives, until Stop or
    // until `look` finds the peer gone: then the flag is set and the log says so.
    void Start(std::weak_ptr<const void> owner, std::string name, std::function<bool()> look);
    void Stop();

private:
    void Wait();

    const std::shared_ptr<std::atomic<bool>> m_left = std::make_shared<std::atomic<bool>>(false);
    boost::asio::steady_timer m_timer;
    const Fin m_fin;
    // The rest is only touched on the executor.
    std::weak_ptr<const void> m_owner;
    std::string m_name;
    std::function<bool()> m_look;
    bool m_watching = false;
    // The byte that tells a half-close from a close went out during this watch.
    bool m_probed = false;
};

}  // namespace qdrm::http::ssl
