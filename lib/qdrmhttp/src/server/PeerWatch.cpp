#include "PeerWatch.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <utility>

#include <boost/system/error_code.hpp>

#include "qdrmlib/Log.h"

namespace qdrm::http::ssl {

namespace {

// How often a session whose answer is built on the pool looks whether its peer left.
constexpr auto kPeerWatch = std::chrono::milliseconds(200);

}  // namespace

bool PeerWatch::Look(int socket, bool mayWrite) {
    if (Left()) return true;
    // The session closed the socket itself: nothing reaches the peer any more. (poll
    // would skip a negative descriptor and report nothing.)
    if (socket < 0) return true;
    // The peer's FIN shows even behind what it sent and the session has not read.
    pollfd probe{socket, POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) <= 0) return false;
    // Reset, or closed both ways: nothing reaches the peer any more.
    if ((probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((probe.revents & POLLRDHUP) == 0) return false;
    if (m_fin == Fin::Left) return true;
    // A FIN reads the same whether the peer only shut its sending side or closed for good.
    // Once, a line break goes out, which a stream of JSON texts ignores between texts: a
    // peer that closed for good answers it with a reset, seen at the next look.
    if (!m_probed && mayWrite) m_probed = ::send(socket, "\n", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
    return false;
}

void PeerWatch::Start(std::weak_ptr<const void> owner, std::string name, std::function<bool()> look) {
    m_owner = std::move(owner);
    m_name = std::move(name);
    m_look = std::move(look);
    m_watching = true;
    // A peer that half-closed during an earlier answer and read it may have closed for good
    // since: each answer's watch asks again.
    m_probed = false;
    Wait();
}

void PeerWatch::Stop() {
    m_watching = false;
    m_look = nullptr;
    m_timer.cancel();
}

void PeerWatch::Wait() {
    m_timer.expires_after(kPeerWatch);
    // The wait does not keep the session: one that ends sooner goes at once.
    m_timer.async_wait([this, owner = m_owner](boost::system::error_code ec) {
        const auto held = owner.lock();
        if (ec || !held || !m_watching) return;
        if (!m_look()) return Wait();
        m_watching = false;
        QDRM_LOG_DEBUG("lib.socket", "[%s] The client left: its request stops", m_name.c_str());
        SetLeft();
    });
}

}  // namespace qdrm::http::ssl
