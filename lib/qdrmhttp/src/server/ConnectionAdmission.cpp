#include "qdrmhttp/server/ConnectionAdmission.h"

#include <time.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/uri/Loopback.h"

namespace qdrm::http {

namespace {

// A clock read for every request: the coarse one costs next to nothing, and idleness is
// told in seconds.
std::int64_t CoarseNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string GroupName(const boost::asio::ip::address& group) {
    return group.is_v6() ? group.to_string() + "/64" : group.to_string();
}

}  // namespace

AdmissionLimits AdmissionLimits::FromDescriptorLimit(std::size_t descriptors) {
    // The service's own files: serial ports of a large rack, logs, settings, pipes.
    const std::size_t kept = std::max<std::size_t>(64, descriptors / 8);
    return ForConnections(descriptors > 2 * kept ? descriptors - kept : descriptors / 2);
}

AdmissionLimits AdmissionLimits::ForConnections(std::size_t total) {
    AdmissionLimits limits;
    limits.total = total;
    const std::size_t local = std::max<std::size_t>(16, total / 8);
    limits.remote = total > 2 * local ? total - local : total / 2;
    return limits;
}

AdmissionLimits AdmissionLimits::WithinMemory(std::size_t budget) const {
    AdmissionLimits limits = *this;
    const std::size_t taken = kServiceMemory + budget;
    const std::size_t room = kMemoryCeiling > taken ? kMemoryCeiling - taken : 0;
    limits.remote = std::min(limits.remote, std::max<std::size_t>(1, room / kRemoteConnectionMemory));
    return limits;
}

boost::asio::ip::address AddressGroup(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address;
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
}

AdmissionTicket::AdmissionTicket(std::shared_ptr<ConnectionAdmission> admission, boost::asio::ip::address group,
                                 bool loopback)
    : m_admission(std::move(admission)), m_group(std::move(group)), m_loopback(loopback), m_lastActive(CoarseNow()) {}

AdmissionTicket::~AdmissionTicket() { m_admission->Release(*this); }

// Called twice a request: the stamp is written only when the coarse clock moved on.
void AdmissionTicket::Active() noexcept {
    const std::int64_t now = CoarseNow();
    if (m_lastActive.load(std::memory_order_relaxed) != now) m_lastActive.store(now, std::memory_order_relaxed);
}

void AdmissionTicket::Authenticated(bool valid) {
    m_authenticated.store(valid, std::memory_order_relaxed);
    // This computer's clients need no standing; a refused token takes none away, or an
    // outsider on a lab's address could take the lab's.
    if (valid && !m_loopback) m_admission->Known(m_group);
}

void AdmissionTicket::SetEnd(std::function<void()> end) {
    {
        std::lock_guard lock(m_admission->m_mutex);
        if (!m_ended) {
            m_end = std::move(end);
            return;
        }
    }
    if (end) end();
}

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits, std::chrono::steady_clock::duration quietEpisode)
    : m_limits(limits),
      m_refusing(lib::RepeatedFault::CausedFromOutside("Refusing connections: too many open", lib::logger::level::Error,
                                                       quietEpisode)),
      m_makingRoom(lib::RepeatedFault::CausedFromOutside(
          "Ending connections of other computers without a token to make room", lib::logger::level::Warn,
          quietEpisode)) {}

AdmissionTicket* ConnectionAdmission::PickToMakeRoom(const boost::asio::ip::address& newcomer, std::size_t& held,
                                                     bool& own) const {
    // An authenticated or working connection is never ended for a newcomer: a flood of
    // connections without a token would otherwise end a lab's clients and subscribers.
    const std::int64_t now = CoarseNow();
    AdmissionTicket* idlest = nullptr;
    std::int64_t since = 0;
    held = 0;
    own = false;
    AdmissionTicket* ownIdlest = nullptr;
    std::size_t ownHeld = 0;
    for (const auto& [group, tickets] : m_remote) {
        std::size_t unproven = 0;
        // A connection that holds a valid token still makes its address known however long
        // ago the token came: a subscriber's, for hours.
        bool holdsToken = false;
        AdmissionTicket* groupIdlest = nullptr;
        std::int64_t groupSince = 0;
        for (AdmissionTicket* ticket : tickets) {
            if (m_limits.knownAddresses && ticket->m_authenticated.load(std::memory_order_relaxed)) holdsToken = true;
            if (ticket->Proven()) continue;
            ++unproven;
            const std::int64_t active = ticket->m_lastActive.load(std::memory_order_relaxed);
            if (!groupIdlest || active < groupSince) {
                groupIdlest = ticket;
                groupSince = active;
            }
        }
        if (!groupIdlest) continue;
        // Nor, for others, one of a known address in its handshake or header, which is
        // how a lab that opens a connection per request spends most of its time.
        if (unproven <= m_limits.knownUnproven && (holdsToken || IsKnown(group, now))) {
            if (group == newcomer) {
                ownIdlest = groupIdlest;
                ownHeld = unproven;
            }
            continue;
        }
        if (unproven > held || (unproven == held && groupSince < since)) {
            idlest = groupIdlest;
            since = groupSince;
            held = unproven;
        }
    }
    if (idlest || !ownIdlest) return idlest;
    own = true;
    held = ownHeld;
    return ownIdlest;
}

void ConnectionAdmission::Known(const boost::asio::ip::address& group) {
    const std::int64_t now = CoarseNow();
    std::lock_guard lock(m_mutex);
    Remember(group, now);
}

void ConnectionAdmission::Remember(const boost::asio::ip::address& group, std::int64_t now) {
    if (const auto found = m_known.find(group); found != m_known.end()) {
        found->second = now;
        return;
    }
    if (m_limits.knownAddresses == 0) return;
    if (m_known.size() >= m_limits.knownAddresses)
        m_known.erase(std::min_element(m_known.begin(), m_known.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    m_known.emplace(group, now);
}

bool ConnectionAdmission::IsKnown(const boost::asio::ip::address& group, std::int64_t now) const {
    const auto found = m_known.find(group);
    return found != m_known.end() && now - found->second <= m_limits.knownFor.count();
}

std::shared_ptr<AdmissionTicket> ConnectionAdmission::Admit(const boost::asio::ip::address& remote) {
    const bool loopback = IsLoopbackAddress(remote);
    const boost::asio::ip::address group = AddressGroup(remote);
    std::shared_ptr<AdmissionTicket> ticket;
    std::function<void()> end;
    std::string madeRoom;
    std::size_t open = 0;
    {
        std::lock_guard lock(m_mutex);
        open = m_open;
        if (loopback) {
            if (m_open < m_limits.total) {
                ticket = std::make_shared<AdmissionTicket>(shared_from_this(), group, true);
                m_trim.Open(++m_open);
            }
        } else {
            if (m_open >= m_limits.total || m_openRemote >= m_limits.remote) {
                std::size_t held = 0;
                bool own = false;
                if (AdmissionTicket* room = PickToMakeRoom(group, held, own)) {
                    const auto idle = std::chrono::nanoseconds(CoarseNow() - room->m_lastActive.load());
                    madeRoom = GroupName(room->m_group) + " holds " + std::to_string(held) +
                               " connections without a token" +
                               (own ? ", the only ones its newcomer may end" : ", the most") + "; one idle for " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
                               " s ends for a newcomer from " + GroupName(group);
                    end = std::move(room->m_end);
                    Forget(*room);
                    room->m_ended = true;
                }
            }
            if (m_open < m_limits.total && m_openRemote < m_limits.remote) {
                ticket = std::make_shared<AdmissionTicket>(shared_from_this(), group, false);
                m_trim.Open(++m_open);
                ++m_openRemote;
                std::list<AdmissionTicket*>& list = m_remote[group];
                list.push_back(ticket.get());
                ticket->m_place = std::prev(list.end());
            }
        }
    }
    if (!madeRoom.empty()) {
        m_makingRoom.Occurred("%s", madeRoom.c_str());
        if (end) end();
    }
    if (!ticket)
        m_refusing.Occurred("%zu open, at most %zu for %s", open, loopback ? m_limits.total : m_limits.remote,
                            loopback ? "this computer" : "other computers");
    return ticket;
}

std::size_t ConnectionAdmission::Open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

std::size_t ConnectionAdmission::OpenRemote() const {
    std::lock_guard lock(m_mutex);
    return m_openRemote;
}

void ConnectionAdmission::Forget(AdmissionTicket& ticket) {
    m_trim.Open(--m_open);
    if (ticket.m_loopback) return;
    --m_openRemote;
    // Its token was valid up to its end: a subscriber that reconnects after a blip finds
    // its address known.
    if (ticket.m_authenticated.load(std::memory_order_relaxed)) Remember(ticket.m_group, CoarseNow());
    const auto found = m_remote.find(ticket.m_group);
    if (found == m_remote.end()) return;
    found->second.erase(ticket.m_place);
    if (found->second.empty()) m_remote.erase(found);
}

void ConnectionAdmission::Release(AdmissionTicket& ticket) {
    std::lock_guard lock(m_mutex);
    if (!ticket.m_ended) Forget(ticket);
}

}  // namespace qdrm::http
