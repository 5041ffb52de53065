#include "qdrmhttp/server/ConnectionAdmission.h"

#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/uri/Loopback.h"

namespace qdrm::http {

namespace {

constexpr std::int64_t kNanoseconds = 1'000'000'000;

// A clock read for every request: the coarse one costs next to nothing, and idleness is
// told in seconds.
std::int64_t CoarseNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanoseconds + now.tv_nsec;
}

// The end of a token accepted up to the second `validUntil` since the epoch, on the coarse
// monotonic clock; with no end known, never.
std::int64_t TokenEnd(std::int64_t validUntil, std::int64_t now) {
    if (validUntil <= 0) return std::numeric_limits<std::int64_t>::max();
    const std::int64_t left = validUntil + 1 - static_cast<std::int64_t>(std::time(nullptr));
    if (left <= 0) return now - 1;
    return now + std::min<std::int64_t>(left, 100LL * 365 * 24 * 3600) * kNanoseconds;
}

std::string GroupName(const boost::asio::ip::address& group) {
    return group.is_v6() ? group.to_string() + "/64" : group.to_string();
}

std::string SecondsSince(std::int64_t then, std::int64_t now) {
    return std::to_string(std::max<std::int64_t>(0, now - then) / kNanoseconds);
}

// Whether `socket` holds bytes its peer sent that were not read yet or, with `unsent`,
// bytes written that the peer has not taken yet.
bool SocketHolds(int socket, bool unsent) noexcept {
    if (socket < 0) return false;
    int bytes = 0;
    if (::ioctl(socket, FIONREAD, &bytes) == 0 && bytes > 0) return true;
    return unsent && ::ioctl(socket, TIOCOUTQ, &bytes) == 0 && bytes > 0;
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
                                 bool loopback, int socket, std::uint64_t sequence)
    : m_admission(std::move(admission)),
      m_group(std::move(group)),
      m_loopback(loopback),
      m_socket(socket),
      m_sequence(sequence),
      m_lastActive(CoarseNow()),
      m_began(m_lastActive.load(std::memory_order_relaxed)) {}

AdmissionTicket::~AdmissionTicket() { m_admission->Release(*this); }

void AdmissionTicket::Spoke() noexcept {
    m_spoke.store(true, std::memory_order_relaxed);
    Active();
}

// Called a few times a request: the stamp is written only when the coarse clock moved on,
// and not at all for this computer's clients, which never make room.
void AdmissionTicket::Active() noexcept {
    if (m_loopback) return;
    const std::int64_t now = CoarseNow();
    if (m_lastActive.load(std::memory_order_relaxed) != now) m_lastActive.store(now, std::memory_order_relaxed);
}

void AdmissionTicket::Waiting(bool waiting) noexcept {
    if (m_loopback) return;
    if (m_waiting.load(std::memory_order_relaxed) != waiting) {
        // A request that comes to a waiting connection is under way from now.
        if (!waiting) m_began.store(CoarseNow(), std::memory_order_relaxed);
        m_waiting.store(waiting, std::memory_order_relaxed);
    }
    Active();
}

void AdmissionTicket::Began() noexcept {
    if (m_loopback) return;
    m_began.store(CoarseNow(), std::memory_order_relaxed);
    if (m_waiting.load(std::memory_order_relaxed)) m_waiting.store(false, std::memory_order_relaxed);
    Active();
}

void AdmissionTicket::Authenticated(bool valid, const std::string& organisation, std::int64_t validUntil) {
    // This computer's clients are never ended to make room: their tokens count for nothing here.
    if (m_loopback) return;
    m_admission->Authenticate(*this, valid, organisation, validUntil);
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
      m_makingRoom(lib::RepeatedFault::CausedFromOutside("Ending connections of other computers to make room",
                                                         lib::logger::level::Warn, quietEpisode)) {}

void ConnectionAdmission::Authenticate(AdmissionTicket& ticket, bool valid, const std::string& organisation,
                                       std::int64_t validUntil) {
    const std::int64_t now = CoarseNow();
    const std::int64_t until = TokenEnd(validUntil, now);
    std::lock_guard lock(m_mutex);
    ticket.m_authenticated = valid;
    // A refused token takes no standing away, or an outsider on a lab's address could
    // take the lab's.
    if (!valid) return;
    ticket.m_tokenUntil = until;
    ticket.m_organisation = organisation;
    Remember(ticket.m_group, std::min(now + m_limits.knownFor.count(), until), organisation);
}

ConnectionAdmission::Room ConnectionAdmission::PickToMakeRoom(const boost::asio::ip::address& newcomer,
                                                              std::int64_t now) {
    // Which of two connections has been idle longer.
    const auto idler = [](const AdmissionTicket* a, const AdmissionTicket* b) {
        const std::int64_t aActive = a->m_lastActive.load(std::memory_order_relaxed);
        const std::int64_t bActive = b->m_lastActive.load(std::memory_order_relaxed);
        return aActive != bActive ? aActive < bActive : a->m_sequence < b->m_sequence;
    };
    const auto holdsToken = [now](const AdmissionTicket* ticket) {
        return ticket->m_authenticated && now <= ticket->m_tokenUntil;
    };
    // Whether a connection spoke, decided here alone and once for each pick: one whose first
    // bytes came before its session read them spoke, and is marked so. Every step below
    // sees the connections as this sorts them.
    const auto spoke = [](AdmissionTicket* ticket) {
        if (ticket->m_spoke.load(std::memory_order_relaxed)) return true;
        if (!SocketHolds(ticket->m_socket, false)) return false;
        ticket->Spoke();
        return true;
    };
    // What each address holds: connections at work (a request being answered, a
    // subscription) count only among those that spoke.
    struct Holding {
        const boost::asio::ip::address* group = nullptr;
        std::size_t connections = 0;
        std::size_t silent = 0;
        // Those that spoke, at work or not, in the order they came.
        std::vector<AdmissionTicket*> spoken;
        std::size_t Spoken() const { return spoken.size(); }
        // Spoke, hold no valid token and have no request being answered.
        std::size_t unproven = 0;
        // Of those, the idlest of the ones stalled on their way to a request, and the one
        // accepted last.
        AdmissionTicket* stalledUnproven = nullptr;
        AdmissionTicket* newestUnproven = nullptr;
        // The one that goes first: the idlest stalled one, else the one accepted last, which
        // has done the least of its way. Ending the oldest for each newcomer that needs as
        // long would let none through a wave of them on a loaded computer.
        AdmissionTicket* FirstUnproven() const { return stalledUnproven ? stalledUnproven : newestUnproven; }
        // Sent nothing in the moment a client takes to begin.
        std::size_t late = 0;
        bool known = false;
    };
    std::vector<Holding> holdings;
    // Reserved whole: the silent ones point into it.
    holdings.reserve(m_remote.size());
    // Where a connection that sent nothing waits its turn to make room: by whether its
    // address is known, whether it had the moment a client takes to begin, and whether its
    // address's standing keeps it.
    enum class Turn { Late, JustAccepted, KnownLatePastStanding, KnownLate, KnownJustAccepted };
    struct Silent {
        AdmissionTicket* ticket;
        const Holding* holding;
        bool hadTime;
        Turn turn = Turn::Late;
    };
    std::vector<Silent> sentNothing;
    const Holding* ownHolding = nullptr;
    for (const auto& [group, tickets] : m_remote) {
        Holding& holding = holdings.emplace_back();
        holding.group = &group;
        holding.connections = tickets.size();
        holding.known = IsKnown(group, now);
        if (group == newcomer) ownHolding = &holding;
        for (AdmissionTicket* ticket : tickets) {
            const bool token = holdsToken(ticket);
            // A connection that holds a valid token makes its address known however long
            // ago the token came: a subscriber's, for hours.
            if (token && m_limits.knownAddresses) holding.known = true;
            // At work or with a token, it spoke whatever its session marked.
            if (ticket->m_working.load(std::memory_order_relaxed) > 0 ||
                ticket->m_subscribed.load(std::memory_order_relaxed) || token) {
                holding.spoken.push_back(ticket);
                continue;
            }
            if (!spoke(ticket)) {
                ++holding.silent;
                const bool hadTime =
                    now - ticket->m_lastActive.load(std::memory_order_relaxed) >= m_limits.firstBytes.count();
                if (hadTime) ++holding.late;
                sentNothing.push_back({ticket, &holding, hadTime});
                continue;
            }
            holding.spoken.push_back(ticket);
            ++holding.unproven;
            if (now - ticket->m_lastActive.load(std::memory_order_relaxed) >= m_limits.onItsWay.count()) {
                if (!holding.stalledUnproven || idler(ticket, holding.stalledUnproven))
                    holding.stalledUnproven = ticket;
            } else if (!holding.newestUnproven || ticket->m_sequence > holding.newestUnproven->m_sequence) {
                holding.newestUnproven = ticket;
            }
        }
    }
    const bool newcomerKnown = IsKnown(newcomer, now) || (ownHolding && ownHolding->known);

    // The standing of a known address keeps its few on their way to a request: first those
    // that spoke, then, in what is left of its few, those late with their first bytes (a
    // lab's clients on a loaded computer). When all known addresses together would keep
    // more than half the share, those that hold the most keep less: those that spoke at
    // `level` at most, and all of them at `lateLevel` at most.
    const std::size_t kept = m_limits.remote / 2;
    const auto keptAt = [&holdings](std::size_t spokeLevel, bool late, std::size_t allLevel) {
        std::size_t sum = 0;
        for (const Holding& holding : holdings) {
            if (!holding.known) continue;
            const std::size_t spoke = std::min(holding.unproven, spokeLevel);
            sum += spoke;
            if (late && allLevel > spoke) sum += std::min(holding.late, allLevel - spoke);
        }
        return sum;
    };
    std::size_t level = m_limits.knownUnproven;
    while (level > 0 && keptAt(level, false, 0) > kept) --level;
    std::size_t lateLevel = level;
    while (lateLevel > 0 && keptAt(level, true, lateLevel) > kept) --lateLevel;
    // Those late past what the standing keeps go first, the longest silent first.
    std::map<const Holding*, std::size_t> latePastStanding;
    for (const Holding& holding : holdings) {
        if (!holding.known) continue;
        const std::size_t spoke = std::min(holding.unproven, level);
        const std::size_t lateKept = lateLevel > spoke ? std::min(holding.late, lateLevel - spoke) : 0;
        latePastStanding[&holding] = holding.late - lateKept;
    }
    for (Silent& candidate : sentNothing) {
        if (!candidate.holding->known)
            candidate.turn = candidate.hadTime ? Turn::Late : Turn::JustAccepted;
        else if (!candidate.hadTime)
            candidate.turn = Turn::KnownJustAccepted;
        else if (std::size_t& past = latePastStanding[candidate.holding]; past > 0) {
            // The holding's connections come in the order they came: the first are the oldest.
            candidate.turn = Turn::KnownLatePastStanding;
            --past;
        } else
            candidate.turn = Turn::KnownLate;
    }

    // Of the connections that sent nothing waiting at `turn`, the one silent longest. Of
    // known addresses, the address that holds the most such goes first: a flood from an
    // address known for a token goes before a lab's few, however many of the lab's clients
    // are just beginning beside them.
    const auto silentLongest = [&](Turn turn) -> Room {
        std::vector<const Silent*> candidates;
        std::map<const Holding*, std::size_t> such;
        for (const Silent& candidate : sentNothing)
            if (candidate.turn == turn) {
                candidates.push_back(&candidate);
                ++such[candidate.holding];
            }
        const bool known = turn != Turn::Late && turn != Turn::JustAccepted;
        std::sort(candidates.begin(), candidates.end(), [&](const Silent* a, const Silent* b) {
            if (known && such.at(a->holding) != such.at(b->holding)) return such.at(a->holding) > such.at(b->holding);
            return a->ticket->m_sequence < b->ticket->m_sequence;
        });
        if (candidates.empty()) return {};
        const Silent* candidate = candidates.front();
        AdmissionTicket* ticket = candidate->ticket;
        return {ticket, GroupName(*candidate->holding->group) + " holds " + std::to_string(candidate->holding->silent) +
                            " connections that sent nothing; one silent for " +
                            std::to_string((now - ticket->m_lastActive.load(std::memory_order_relaxed)) / 1'000'000) +
                            " ms ends for a newcomer from " + GroupName(newcomer)};
    };

    // One on its way to a request that no standing keeps.
    const auto unprovenPastStanding = [&]() -> Room {
        const Holding* most = nullptr;
        std::size_t mostPast = 0;
        for (const Holding& holding : holdings) {
            const std::size_t past = holding.unproven - (holding.known ? std::min(holding.unproven, level) : 0);
            if (past == 0) continue;
            if (!most || past > mostPast ||
                (past == mostPast && idler(holding.FirstUnproven(), most->FirstUnproven()))) {
                most = &holding;
                mostPast = past;
            }
        }
        if (!most) return {};
        return {most->FirstUnproven(),
                GroupName(*most->group) + " holds " + std::to_string(most->unproven) +
                    " connections without a token, " + std::to_string(mostPast) +
                    " of them past what its standing keeps, the most; one idle for " +
                    SecondsSince(most->FirstUnproven()->m_lastActive.load(std::memory_order_relaxed), now) +
                    " s ends for a newcomer from " + GroupName(newcomer)};
    };

    // For a newcomer of a known address, a connection of the address that holds the most,
    // past its fair part of the share: past it, an address keeps only connections whose
    // answer is being made. An address is present by the connections that spoke: a flood
    // of silent ones makes no one's part smaller.
    const auto pastFairPart = [&]() -> Room {
        if (!newcomerKnown) return {};
        std::vector<const Holding*> bySpoken;
        for (const Holding& holding : holdings)
            if (holding.Spoken() > 0) bySpoken.push_back(&holding);
        const bool newcomerPresent = ownHolding && ownHolding->Spoken() > 0;
        const std::size_t fair = m_limits.remote / (bySpoken.size() + (newcomerPresent ? 0 : 1));
        std::stable_sort(bySpoken.begin(), bySpoken.end(),
                         [](const Holding* a, const Holding* b) { return a->Spoken() > b->Spoken(); });
        // What each such connection is doing, in the order they go: idle with a token, with a
        // request begun (read, or waiting unread on its socket, or an answer the peer has not
        // taken yet), subscribed.
        static constexpr const char* kDoing[] = {"idle with a token for", "with a request under way, idle for",
                                                 "subscribed, idle for"};
        const auto underWay = [&](const AdmissionTicket* ticket) {
            return !ticket->m_waiting.load(std::memory_order_relaxed) &&
                   now - ticket->m_began.load(std::memory_order_relaxed) < m_limits.underWay.count();
        };
        for (const Holding* holding : bySpoken) {
            if (holding->Spoken() <= fair) break;
            std::vector<std::pair<int, AdmissionTicket*>> endable;
            for (AdmissionTicket* ticket : holding->spoken) {
                if (ticket->m_working.load(std::memory_order_relaxed) > 0) continue;
                const bool subscribed = ticket->m_subscribed.load(std::memory_order_relaxed);
                // One without a token is on its way to a request: its standing keeps it or not.
                if (!subscribed && !holdsToken(ticket)) continue;
                const int doing = subscribed ? 2 : underWay(ticket) || SocketHolds(ticket->m_socket, true) ? 1 : 0;
                endable.emplace_back(doing, ticket);
            }
            if (endable.empty()) continue;
            const auto [doing, ticket] =
                *std::min_element(endable.begin(), endable.end(), [&](const auto& a, const auto& b) {
                    return a.first != b.first ? a.first < b.first : idler(a.second, b.second);
                });
            return {ticket, GroupName(*holding->group) + " holds " + std::to_string(holding->Spoken()) +
                                " connections, more than its fair part of " + std::to_string(fair) + "; one " +
                                kDoing[doing] + " " +
                                SecondsSince(ticket->m_lastActive.load(std::memory_order_relaxed), now) +
                                " s ends for a newcomer from " + GroupName(newcomer)};
        }
        return {};
    };

    // The order in which connections make room, each step tried once those before found
    // none: the unproven first, those that had their moment to speak before those just
    // accepted; then what the proven hold past their fair part; last what the standing of a
    // known address keeps: a lab's few late with their first bytes on a loaded computer,
    // then those in their first moment.
    if (Room room = silentLongest(Turn::Late); room.ticket) return room;
    if (Room room = unprovenPastStanding(); room.ticket) return room;
    if (Room room = silentLongest(Turn::JustAccepted); room.ticket) return room;
    if (Room room = silentLongest(Turn::KnownLatePastStanding); room.ticket) return room;
    if (Room room = pastFairPart(); room.ticket) return room;
    if (Room room = silentLongest(Turn::KnownLate); room.ticket) return room;
    if (Room room = silentLongest(Turn::KnownJustAccepted); room.ticket) return room;

    const Holding* holder = nullptr;
    for (const Holding& holding : holdings)
        if (!holder || holding.connections > holder->connections) holder = &holding;
    if (!holder) return {};
    return {nullptr, GroupName(*holder->group) + " holds the most, " + std::to_string(holder->connections)};
}

namespace {

// The end of a standing: that of the issuer whose tokens keep it longest.
std::int64_t StandingEnd(const std::map<std::string, std::int64_t>& standing) {
    std::int64_t until = std::numeric_limits<std::int64_t>::min();
    for (const auto& [organisation, end] : standing) until = std::max(until, end);
    return until;
}

}  // namespace

void ConnectionAdmission::Remember(const boost::asio::ip::address& group, std::int64_t until,
                                   const std::string& organisation) {
    if (m_limits.knownAddresses == 0) return;
    if (const auto found = m_known.find(group); found != m_known.end()) {
        // Each issuer's tokens keep it known apart: a withdrawal takes only that issuer's part.
        std::int64_t& end = found->second[organisation];
        end = std::max(end, until);
        return;
    }
    if (m_known.size() >= m_limits.knownAddresses)
        m_known.erase(std::min_element(m_known.begin(), m_known.end(), [](const auto& a, const auto& b) {
            return StandingEnd(a.second) < StandingEnd(b.second);
        }));
    m_known.emplace(group, Standing{{organisation, until}});
}

bool ConnectionAdmission::IsKnown(const boost::asio::ip::address& group, std::int64_t now) const {
    const auto found = m_known.find(group);
    return found != m_known.end() && now <= StandingEnd(found->second);
}

void ConnectionAdmission::Withdraw(const std::string& organisation) {
    std::lock_guard lock(m_mutex);
    for (auto standing = m_known.begin(); standing != m_known.end();) {
        standing->second.erase(organisation);
        if (standing->second.empty())
            standing = m_known.erase(standing);
        else
            ++standing;
    }
    for (const auto& [group, tickets] : m_remote)
        for (AdmissionTicket* ticket : tickets)
            if (ticket->m_authenticated && ticket->m_organisation == organisation) ticket->m_authenticated = false;
}

std::shared_ptr<AdmissionTicket> ConnectionAdmission::Admit(const boost::asio::ip::address& remote, int socket) {
    const bool loopback = IsLoopbackAddress(remote);
    const boost::asio::ip::address group = AddressGroup(remote);
    std::shared_ptr<AdmissionTicket> ticket;
    std::function<void()> end;
    std::string madeRoom, holder;
    std::size_t open = 0;
    {
        std::lock_guard lock(m_mutex);
        open = m_open;
        if (loopback) {
            if (m_open < m_limits.total) {
                ticket = std::make_shared<AdmissionTicket>(shared_from_this(), group, true, socket, ++m_admitted);
                m_trim.Open(++m_open);
            }
        } else {
            if (m_open >= m_limits.total || m_openRemote >= m_limits.remote) {
                Room room = PickToMakeRoom(group, CoarseNow());
                if (room.ticket) {
                    madeRoom = std::move(room.why);
                    end = std::move(room.ticket->m_end);
                    Forget(*room.ticket);
                    room.ticket->m_ended = true;
                } else {
                    holder = std::move(room.why);
                }
            }
            if (m_open < m_limits.total && m_openRemote < m_limits.remote) {
                ticket = std::make_shared<AdmissionTicket>(shared_from_this(), group, false, socket, ++m_admitted);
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
        m_refusing.Occurred("%zu open, at most %zu for %s%s%s", open, loopback ? m_limits.total : m_limits.remote,
                            loopback ? "this computer" : "other computers", holder.empty() ? "" : "; ",
                            holder.c_str());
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
    // its address known, for no longer than its token lasts.
    if (ticket.m_authenticated) {
        const std::int64_t now = CoarseNow();
        if (now <= ticket.m_tokenUntil)
            Remember(ticket.m_group, std::min(now + m_limits.knownFor.count(), ticket.m_tokenUntil),
                     ticket.m_organisation);
    }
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
