#include "qdrmhttp/server/ConnectionAdmission.h"

#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/uri/Loopback.h"

namespace qdrm::http {

namespace {

using Address = boost::asio::ip::address;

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

std::string GroupName(const Address& group) { return group.is_v6() ? group.to_string() + "/64" : group.to_string(); }

// Whether `socket` holds bytes its peer sent that were not read yet or, with `unsent`,
// bytes written that the peer has not taken yet.
bool SocketHolds(int socket, bool unsent) noexcept {
    if (socket < 0) return false;
    int bytes = 0;
    if (::ioctl(socket, FIONREAD, &bytes) == 0 && bytes > 0) return true;
    return unsent && ::ioctl(socket, TIOCOUTQ, &bytes) == 0 && bytes > 0;
}

// What a connection picked to make room was doing, as the log tells it (Room::Doing).
constexpr std::array<const char*, 5> kDoing{"that sent nothing", "without a token", "idle", "at work", "subscribed"};

// The largest level up to `most` at which `sum(level)` stays within `cap`.
template <class Sum>
std::size_t LevelWithin(std::size_t most, std::size_t cap, Sum sum) {
    std::size_t level = most;
    while (level > 0 && sum(level) > cap) --level;
    return level;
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
    limits.leaving = std::max<std::size_t>(1, limits.remote / 16);
    return limits;
}

AdmissionLimits AdmissionLimits::WithinMemory(std::size_t budget) const {
    AdmissionLimits limits = *this;
    const std::size_t taken = kServiceMemory + budget;
    const std::size_t room = kMemoryCeiling > taken ? kMemoryCeiling - taken : 0;
    // Those leaving hold what the others do: they take a seventeenth of what fits.
    const std::size_t fit = std::max<std::size_t>(2, room / kRemoteConnectionMemory);
    limits.remote = std::min(limits.remote, fit - std::max<std::size_t>(1, fit / 17));
    limits.leaving = std::max<std::size_t>(1, std::min(limits.remote / 16, fit - limits.remote));
    return limits;
}

Address AddressGroup(const Address& address) {
    if (address.is_v4()) return address;
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
}

AdmissionTicket::AdmissionTicket(std::shared_ptr<ConnectionAdmission> admission, Address group, bool loopback,
                                 int socket, std::uint64_t sequence)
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

void AdmissionTicket::SetEnd(std::function<void(Ending)> end) {
    Ending how;
    {
        std::lock_guard lock(m_admission->m_mutex);
        if (!m_ended) {
            m_end = std::move(end);
            return;
        }
        how = m_ending;
    }
    if (end) end(how);
}

// What one step of the pick found: the connection, how it ends, and what the log says of it.
struct ConnectionAdmission::Room {
    enum class Doing : std::uint8_t { Silent, Unproven, Idle, AtWork, Subscribed };
    AdmissionTicket* ticket = nullptr;
    Ending how = Ending::AtOnce;
    Doing doing = Doing::Silent;
    Address group;
    // The connections its address held.
    std::size_t holding = 0;
};

// The connections of other computers as one pick sees them, taken once: what each address
// holds, sorted by what its connections are doing, its standing and the parts of the
// share. Each step of the pick is one function of it, in the order of the header.
class ConnectionAdmission::Census {
public:
    Census(const ConnectionAdmission& admission, const Address& newcomer, std::int64_t now, bool gentleMakesRoom);

    Room SilentOfAnUnknownAddress() const { return SilentLongest(Turn::Late); }
    Room UnprovenPastItsStanding() const;
    Room JustAcceptedOfAnUnknownAddress() const { return SilentLongest(Turn::JustAccepted); }
    Room SilentPastItsStanding() const { return SilentLongest(Turn::KnownLatePastStanding); }
    Room IdlePastItsFairPart() const;
    Room SilentKeptByItsStanding() const { return SilentLongest(Turn::KnownLate); }
    Room JustAcceptedOfAKnownAddress() const { return SilentLongest(Turn::KnownJustAccepted); }
    Room AtWorkPastItsFairPart() const;
    std::vector<Room> ClosingIdleWhileRefusing() const;

    // The address that holds the most, for the refusal's line.
    std::string Holder() const;

private:
    struct Holding {
        const Address* group = nullptr;
        bool known = false;
        // The newcomer's address.
        bool own = false;
        std::size_t connections = 0;
        // Sent nothing; of those, had the moment a client takes to begin.
        std::size_t silent = 0;
        std::size_t late = 0;
        // Spoke, hold no valid token and have no answer being made: the idlest of the ones
        // stalled on their way to a request, and the one accepted last.
        std::size_t unproven = 0;
        AdmissionTicket* stalledUnproven = nullptr;
        AdmissionTicket* newestUnproven = nullptr;
        // With a valid token: nothing under way; a request under way or being answered;
        // subscribed (whatever the token).
        std::vector<AdmissionTicket*> idle, atWork, subscribed;

        std::size_t Spoken() const { return unproven + idle.size() + atWork.size() + subscribed.size(); }
        std::size_t AtWork() const { return atWork.size() + subscribed.size(); }
        // Of those on their way, the one that goes first: the idlest stalled one, else the one
        // accepted last, which has done the least of its way. Ending the oldest for each
        // newcomer that needs as long would let none through a wave of them on a loaded
        // computer.
        AdmissionTicket* FirstUnproven() const { return stalledUnproven ? stalledUnproven : newestUnproven; }
    };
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

    static bool Idler(const AdmissionTicket* a, const AdmissionTicket* b);
    static AdmissionTicket* Idlest(const std::vector<AdmissionTicket*>& tickets);
    Room Found(AdmissionTicket* ticket, Ending how, Room::Doing doing, const Holding& holding) const;
    Room SilentLongest(Turn turn) const;
    // The standing of a known address keeps its few on their way to a request: first those
    // that spoke (`m_level` at most), then, in what is left of its few, those late with their
    // first bytes (all of them `m_lateLevel` at most), all standings together at most half
    // the share.
    void Stand();
    // What the newcomer's address holds of connections that spoke.
    std::size_t NewcomerHolds() const { return m_own ? m_own->Spoken() : 0; }
    // The part of the share of an address's connections at work: its fair part, or the
    // floor where that is more.
    std::size_t PartAtWork() const { return std::max(m_fair, m_floor); }
    // The address other than the newcomer's that holds the most of those that spoke,
    // more than `part` and more than the newcomer's would, among those that `has` one of
    // the connections sought.
    const Holding* PastItsPart(std::size_t part, bool (*has)(const Holding&)) const;

    const AdmissionLimits& m_limits;
    const std::int64_t m_now;
    std::vector<Holding> m_holdings;
    std::vector<Silent> m_sentNothing;
    const Holding* m_own = nullptr;
    bool m_newcomerKnown = false;
    // Gentle ends still allowed now.
    std::size_t m_gentle = 0;
    std::size_t m_level = 0;
    std::size_t m_lateLevel = 0;
    // The share divided among the addresses present, and among those and the ones refused
    // lately; the floor of what is at work.
    std::size_t m_fair = 0;
    std::size_t m_fairWhileRefusing = 0;
    std::size_t m_floor = 0;
};

ConnectionAdmission::Census::Census(const ConnectionAdmission& admission, const Address& newcomer, std::int64_t now,
                                    bool gentleMakesRoom)
    : m_limits(admission.m_limits), m_now(now) {
    if (gentleMakesRoom && m_limits.leaving > admission.m_leaving) m_gentle = m_limits.leaving - admission.m_leaving;
    const auto holdsToken = [now](const AdmissionTicket* ticket) {
        return ticket->m_authenticated && now <= ticket->m_tokenUntil;
    };
    // A request begun counts as under way for as long as a request may take; bytes unread
    // or unsent on its socket show one its session has not marked yet.
    const auto underWay = [&](const AdmissionTicket* ticket) {
        return (!ticket->m_waiting.load(std::memory_order_relaxed) &&
                now - ticket->m_began.load(std::memory_order_relaxed) < m_limits.underWay.count()) ||
               SocketHolds(ticket->m_socket, true);
    };
    // Whether a connection spoke, decided here alone and once for each pick: one whose first
    // bytes came before its session read them spoke, and is marked so.
    const auto spoke = [](AdmissionTicket* ticket) {
        if (ticket->m_spoke.load(std::memory_order_relaxed)) return true;
        if (!SocketHolds(ticket->m_socket, false)) return false;
        ticket->Spoke();
        return true;
    };
    // Reserved whole: the silent ones point into it.
    m_holdings.reserve(admission.m_remote.size());
    for (const auto& [group, tickets] : admission.m_remote) {
        Holding& holding = m_holdings.emplace_back();
        holding.group = &group;
        holding.connections = tickets.size();
        holding.known = admission.IsKnown(group, now);
        holding.own = group == newcomer;
        if (holding.own) m_own = &holding;
        // A connection that holds a valid token makes its address known however long ago
        // the token came: a subscriber's, for hours.
        if (m_limits.knownAddresses)
            for (const AdmissionTicket* ticket : tickets)
                if (holdsToken(ticket)) holding.known = true;
        for (AdmissionTicket* ticket : tickets) {
            const bool token = holdsToken(ticket);
            if (ticket->m_subscribed.load(std::memory_order_relaxed)) {
                holding.subscribed.push_back(ticket);
            } else if (ticket->m_working.load(std::memory_order_relaxed) > 0) {
                holding.atWork.push_back(ticket);
            } else if (token) {
                (underWay(ticket) ? holding.atWork : holding.idle).push_back(ticket);
            } else if (holding.known && ticket->m_waiting.load(std::memory_order_relaxed) &&
                       SocketHolds(ticket->m_socket, false)) {
                // A known lab's new connection whose session waits for its request (its TLS
                // handshake done) and whose request, on a loaded computer, waits unread is at
                // work past its standing too: its client sent it, and would lose it to an end
                // at once. First bytes unread (a handshake's) are still on their way, however
                // often they were seen.
                holding.atWork.push_back(ticket);
            } else if (!spoke(ticket)) {
                ++holding.silent;
                const bool hadTime =
                    now - ticket->m_lastActive.load(std::memory_order_relaxed) >= m_limits.firstBytes.count();
                if (hadTime) ++holding.late;
                m_sentNothing.push_back({ticket, &holding, hadTime});
            } else {
                ++holding.unproven;
                if (now - ticket->m_lastActive.load(std::memory_order_relaxed) >= m_limits.onItsWay.count()) {
                    if (!holding.stalledUnproven || Idler(ticket, holding.stalledUnproven))
                        holding.stalledUnproven = ticket;
                } else if (!holding.newestUnproven || ticket->m_sequence > holding.newestUnproven->m_sequence) {
                    holding.newestUnproven = ticket;
                }
            }
        }
    }
    m_newcomerKnown = admission.IsKnown(newcomer, now) || (m_own && m_own->known);
    Stand();

    // Present are the addresses with connections that spoke (a flood of silent ones makes
    // no one's part smaller) and the newcomer's; while newcomers are refused, those refused
    // lately too.
    std::set<Address> present;
    for (const Holding& holding : m_holdings)
        if (holding.Spoken() > 0) present.insert(*holding.group);
    present.insert(newcomer);
    m_fair = m_limits.remote / present.size();
    for (const auto& [group, when] : admission.m_refused)
        if (now - when < m_limits.refusedFor.count()) present.insert(group);
    m_fairWhileRefusing = m_limits.remote / present.size();
    m_floor = LevelWithin(m_limits.fairPartFloor, m_limits.remote / 2, [this](std::size_t level) {
        std::size_t sum = 0;
        for (const Holding& holding : m_holdings) sum += std::min(holding.AtWork(), level);
        return sum;
    });
}

void ConnectionAdmission::Census::Stand() {
    const std::size_t kept = m_limits.remote / 2;
    const auto keptAt = [this](std::size_t spokeLevel, bool late, std::size_t allLevel) {
        std::size_t sum = 0;
        for (const Holding& holding : m_holdings) {
            if (!holding.known) continue;
            const std::size_t spoke = std::min(holding.unproven, spokeLevel);
            sum += spoke;
            if (late && allLevel > spoke) sum += std::min(holding.late, allLevel - spoke);
        }
        return sum;
    };
    m_level = LevelWithin(m_limits.knownUnproven, kept, [&](std::size_t level) { return keptAt(level, false, 0); });
    m_lateLevel = LevelWithin(m_level, kept, [&](std::size_t level) { return keptAt(m_level, true, level); });
    // Those late past what the standing keeps go first, the longest silent first: the
    // holding's connections come in the order they came.
    std::map<const Holding*, std::size_t> latePastStanding;
    for (const Holding& holding : m_holdings) {
        if (!holding.known) continue;
        const std::size_t spoke = std::min(holding.unproven, m_level);
        const std::size_t lateKept = m_lateLevel > spoke ? std::min(holding.late, m_lateLevel - spoke) : 0;
        latePastStanding[&holding] = holding.late - lateKept;
    }
    for (Silent& candidate : m_sentNothing) {
        if (!candidate.holding->known)
            candidate.turn = candidate.hadTime ? Turn::Late : Turn::JustAccepted;
        else if (!candidate.hadTime)
            candidate.turn = Turn::KnownJustAccepted;
        else if (std::size_t& past = latePastStanding[candidate.holding]; past > 0) {
            candidate.turn = Turn::KnownLatePastStanding;
            --past;
        } else
            candidate.turn = Turn::KnownLate;
    }
}

bool ConnectionAdmission::Census::Idler(const AdmissionTicket* a, const AdmissionTicket* b) {
    const std::int64_t aActive = a->m_lastActive.load(std::memory_order_relaxed);
    const std::int64_t bActive = b->m_lastActive.load(std::memory_order_relaxed);
    return aActive != bActive ? aActive < bActive : a->m_sequence < b->m_sequence;
}

AdmissionTicket* ConnectionAdmission::Census::Idlest(const std::vector<AdmissionTicket*>& tickets) {
    return tickets.empty() ? nullptr : *std::min_element(tickets.begin(), tickets.end(), Idler);
}

ConnectionAdmission::Room ConnectionAdmission::Census::Found(AdmissionTicket* ticket, Ending how, Room::Doing doing,
                                                             const Holding& holding) const {
    return {ticket, how, doing, *holding.group, holding.connections};
}

// Of the connections that sent nothing waiting at `turn`, the one silent longest. Of known
// addresses, the address that holds the most such goes first: a flood from an address
// known for a token goes before a lab's few, however many of the lab's clients are just
// beginning beside them.
ConnectionAdmission::Room ConnectionAdmission::Census::SilentLongest(Turn turn) const {
    const bool known = turn != Turn::Late && turn != Turn::JustAccepted;
    std::map<const Holding*, std::size_t> such;
    for (const Silent& candidate : m_sentNothing)
        if (candidate.turn == turn) ++such[candidate.holding];
    const Silent* first = nullptr;
    for (const Silent& candidate : m_sentNothing) {
        if (candidate.turn != turn) continue;
        if (!first) {
            first = &candidate;
            continue;
        }
        const std::size_t mine = such.at(candidate.holding), theirs = such.at(first->holding);
        if (known && mine != theirs ? mine > theirs : candidate.ticket->m_sequence < first->ticket->m_sequence)
            first = &candidate;
    }
    if (!first) return {};
    // What a standing keeps (a lab's clients late or arriving) goes for a newcomer of another
    // address within its fair part only: never for the lab's own newcomers, nor for a
    // holder past its part, which would grow at the cost of a lab's arriving clients.
    const bool kept = turn == Turn::KnownLate || turn == Turn::KnownJustAccepted;
    if (kept && (first->holding->own || NewcomerHolds() > m_fair)) return {};
    return Found(first->ticket, Ending::AtOnce, Room::Doing::Silent, *first->holding);
}

ConnectionAdmission::Room ConnectionAdmission::Census::UnprovenPastItsStanding() const {
    const Holding* most = nullptr;
    std::size_t mostPast = 0;
    for (const Holding& holding : m_holdings) {
        const std::size_t past = holding.unproven - (holding.known ? std::min(holding.unproven, m_level) : 0);
        if (past == 0) continue;
        if (!most || past > mostPast || (past == mostPast && Idler(holding.FirstUnproven(), most->FirstUnproven()))) {
            most = &holding;
            mostPast = past;
        }
    }
    if (!most) return {};
    return Found(most->FirstUnproven(), Ending::AtOnce, Room::Doing::Unproven, *most);
}

const ConnectionAdmission::Census::Holding* ConnectionAdmission::Census::PastItsPart(
    std::size_t part, bool (*has)(const Holding&)) const {
    const Holding* most = nullptr;
    for (const Holding& holding : m_holdings) {
        // Never for a newcomer of the same address, nor towards a newcomer's address that
        // would then hold more: every move of a connection goes from the address that holds
        // more to the one that holds less, so that two labs settle.
        if (holding.own || !has(holding) || holding.Spoken() <= part || holding.Spoken() <= NewcomerHolds() + 1)
            continue;
        if (!most || holding.Spoken() > most->Spoken()) most = &holding;
    }
    return most;
}

ConnectionAdmission::Room ConnectionAdmission::Census::IdlePastItsFairPart() const {
    if (!m_newcomerKnown || m_gentle == 0) return {};
    const Holding* most = PastItsPart(m_fair, [](const Holding& holding) { return !holding.idle.empty(); });
    if (!most) return {};
    // Of those idle long enough to close at once (kIdleBeforeClose), else of all, the one
    // active last: its client is the least likely to be sending its next request as the
    // connection closes, and none waits long to go.
    const auto closesAtOnce = [this](const AdmissionTicket* ticket) {
        return m_now - ticket->m_lastActive.load(std::memory_order_relaxed) >=
               std::chrono::nanoseconds(kIdleBeforeClose).count();
    };
    const auto later = [&](const AdmissionTicket* a, const AdmissionTicket* b) {
        return closesAtOnce(a) != closesAtOnce(b) ? closesAtOnce(b) : Idler(a, b);
    };
    return Found(*std::max_element(most->idle.begin(), most->idle.end(), later), Ending::Gently, Room::Doing::Idle,
                 *most);
}

ConnectionAdmission::Room ConnectionAdmission::Census::AtWorkPastItsFairPart() const {
    if (!m_newcomerKnown || m_gentle == 0 || NewcomerHolds() > PartAtWork()) return {};
    const Holding* most = PastItsPart(PartAtWork(), [](const Holding& holding) { return holding.AtWork() > 0; });
    if (!most) return {};
    // A request is answered or refused and the connection closes; a subscriber is told to
    // come back, which costs it the notifications meanwhile.
    if (!most->atWork.empty()) return Found(Idlest(most->atWork), Ending::Gently, Room::Doing::AtWork, *most);
    return Found(Idlest(most->subscribed), Ending::Gently, Room::Doing::Subscribed, *most);
}

std::vector<ConnectionAdmission::Room> ConnectionAdmission::Census::ClosingIdleWhileRefusing() const {
    // Of each address past its part, the connections idle past the gap, the one active last
    // first: a client that asks at a steady pace is then the furthest from its next request
    // as its connection closes. The address the most past its part gives one first.
    struct Past {
        const Holding* holding;
        std::size_t past;
        std::vector<AdmissionTicket*> idle;
    };
    std::vector<Past> pasts;
    for (const Holding& holding : m_holdings) {
        if (holding.own || holding.Spoken() <= m_fairWhileRefusing) continue;
        Past entry{&holding, holding.Spoken() - m_fairWhileRefusing, {}};
        for (AdmissionTicket* ticket : holding.idle)
            if (m_now - ticket->m_lastActive.load(std::memory_order_relaxed) >= m_limits.idleGap.count())
                entry.idle.push_back(ticket);
        std::sort(entry.idle.begin(), entry.idle.end(), [](auto* a, auto* b) { return Idler(b, a); });
        if (!entry.idle.empty()) pasts.push_back(std::move(entry));
    }
    std::vector<Room> closing;
    for (std::size_t gentle = m_gentle; gentle > 0; --gentle) {
        Past* most = nullptr;
        for (Past& entry : pasts)
            if (entry.past > 0 && !entry.idle.empty() && (!most || entry.past > most->past))
                most = &entry;
        if (!most) break;
        closing.push_back(Found(most->idle.front(), Ending::Gently, Room::Doing::Idle, *most->holding));
        most->idle.erase(most->idle.begin());
        --most->past;
    }
    return closing;
}

std::string ConnectionAdmission::Census::Holder() const {
    const Holding* holder = nullptr;
    for (const Holding& holding : m_holdings)
        if (!holder || holding.connections > holder->connections) holder = &holding;
    if (!holder) return {};
    return GroupName(*holder->group) + " holds the most, " + std::to_string(holder->connections);
}

// Per address, how many of its connections ended since the log's last line, what they were
// doing and for whom; a flood of addresses takes a bounded tally.
struct ConnectionAdmission::Ended {
    static constexpr std::size_t kAddresses = 64;
    static constexpr std::size_t kForWhom = 8;
    static constexpr std::size_t kNamed = 6;
    struct Of {
        // The most it held when one ended.
        std::size_t holding = 0;
        std::size_t count = 0;
        std::array<std::size_t, kDoing.size()> doing{};
        std::map<Address, std::size_t> forWhom;
        std::size_t forOthers = 0;
    };
    std::map<Address, Of> of;
    std::size_t ofOthers = 0;

    void Add(const Room& room, const Address& newcomer) {
        auto found = of.find(room.group);
        if (found == of.end()) {
            if (of.size() >= kAddresses) {
                ++ofOthers;
                return;
            }
            found = of.emplace(room.group, Of{}).first;
        }
        Of& ended = found->second;
        ended.holding = std::max(ended.holding, room.holding);
        ++ended.count;
        ++ended.doing[static_cast<std::size_t>(room.doing)];
        if (ended.forWhom.size() < kForWhom || ended.forWhom.count(newcomer))
            ++ended.forWhom[newcomer];
        else
            ++ended.forOthers;
    }
    // "A, holding H, lost N (K idle, ...) for B (M), C (L); ...", those that lost the most first.
    std::string Line() const {
        std::vector<const std::pair<const Address, Of>*> order;
        for (const auto& entry : of) order.push_back(&entry);
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.count > b->second.count; });
        std::string line;
        std::size_t unnamed = ofOthers;
        for (std::size_t n = 0; n < order.size(); ++n) {
            const Of& ended = order[n]->second;
            if (n >= kNamed) {
                unnamed += ended.count;
                continue;
            }
            if (!line.empty()) line += "; ";
            line += GroupName(order[n]->first) + ", holding " + std::to_string(ended.holding) + ", lost " +
                    std::to_string(ended.count) + " (";
            bool first = true;
            for (std::size_t kind = 0; kind < kDoing.size(); ++kind)
                if (ended.doing[kind]) {
                    line += (first ? "" : ", ") + std::to_string(ended.doing[kind]) + " " + kDoing[kind];
                    first = false;
                }
            line += ") for";
            std::vector<std::pair<Address, std::size_t>> whom(ended.forWhom.begin(), ended.forWhom.end());
            std::stable_sort(whom.begin(), whom.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
            std::size_t others = ended.forOthers;
            for (std::size_t w = 0; w < whom.size(); ++w) {
                if (w >= 3) {
                    others += whom[w].second;
                    continue;
                }
                line += (w ? ", " : " ") + GroupName(whom[w].first) + " (" + std::to_string(whom[w].second) + ")";
            }
            if (others) line += ", others (" + std::to_string(others) + ")";
        }
        if (unnamed) line += (line.empty() ? "" : "; ") + std::string("other addresses lost ") + std::to_string(unnamed);
        return line;
    }
};

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits, std::chrono::steady_clock::duration quietEpisode)
    : m_limits(limits),
      m_refusing(lib::RepeatedFault::CausedFromOutside("Refusing connections: too many open", lib::logger::level::Error,
                                                       quietEpisode)),
      m_makingRoom(lib::RepeatedFault::CausedFromOutside("Ending connections of other computers to make room",
                                                         lib::logger::level::Warn, quietEpisode)),
      m_ended(std::make_unique<Ended>()) {}

ConnectionAdmission::~ConnectionAdmission() = default;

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

std::vector<ConnectionAdmission::Room> ConnectionAdmission::PickToMakeRoom(const Address& newcomer, std::int64_t now,
                                                                           std::string& holder) {
    // A connection ended gently leaves the share at once but stays among those open until it
    // goes: it makes room only where the overall cap is not what is full.
    const Census census(*this, newcomer, now, m_open < m_limits.total);
    for (const auto step : {&Census::SilentOfAnUnknownAddress, &Census::UnprovenPastItsStanding,
                            &Census::JustAcceptedOfAnUnknownAddress, &Census::SilentPastItsStanding,
                            &Census::IdlePastItsFairPart, &Census::SilentKeptByItsStanding,
                            &Census::JustAcceptedOfAKnownAddress, &Census::AtWorkPastItsFairPart})
        if (Room room = (census.*step)(); room.ticket) return {room};
    holder = census.Holder();
    return census.ClosingIdleWhileRefusing();
}

namespace {

// The end of a standing: that of the issuer whose tokens keep it longest.
std::int64_t StandingEnd(const std::map<std::string, std::int64_t>& standing) {
    std::int64_t until = std::numeric_limits<std::int64_t>::min();
    for (const auto& [organisation, end] : standing) until = std::max(until, end);
    return until;
}

}  // namespace

void ConnectionAdmission::Remember(const Address& group, std::int64_t until, const std::string& organisation) {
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

bool ConnectionAdmission::IsKnown(const Address& group, std::int64_t now) const {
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

std::function<void()> ConnectionAdmission::TakeOut(const Room& room) {
    AdmissionTicket& ticket = *room.ticket;
    ticket.m_ended = true;
    ticket.m_ending = room.how;
    if (room.how == Ending::AtOnce) {
        Forget(ticket);
    } else {
        // It leaves the share now, and the count of those open when it has gone.
        LeaveTheShare(ticket);
        ++m_leaving;
    }
    return [end = std::move(ticket.m_end), how = room.how] {
        if (end) end(how);
    };
}

std::shared_ptr<AdmissionTicket> ConnectionAdmission::Admit(const Address& remote, int socket) {
    const bool loopback = IsLoopbackAddress(remote);
    const Address group = AddressGroup(remote);
    std::shared_ptr<AdmissionTicket> ticket;
    std::vector<Room> ended;
    std::vector<std::function<void()>> ends;
    std::string holder;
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
            bool room = m_open < m_limits.total && m_openRemote < m_limits.remote;
            if (!room) {
                const std::int64_t now = CoarseNow();
                ended = PickToMakeRoom(group, now, holder);
                for (const Room& taken : ended) ends.push_back(TakeOut(taken));
                // Only a connection picked for it makes room for this newcomer: those that close
                // while newcomers are refused make it for the next.
                room = holder.empty() && m_open < m_limits.total && m_openRemote < m_limits.remote;
                if (!room) RememberRefused(group, now);
            }
            if (room) {
                ticket = std::make_shared<AdmissionTicket>(shared_from_this(), group, false, socket, ++m_admitted);
                m_trim.Open(++m_open);
                ++m_openRemote;
                std::list<AdmissionTicket*>& list = m_remote[group];
                list.push_back(ticket.get());
                ticket->m_place = std::prev(list.end());
            }
        }
    }
    for (const auto& end : ends) end();
    if (!ended.empty()) Report(ended, group);
    if (!ticket)
        m_refusing.Occurred("%zu open, at most %zu for %s%s%s", open, loopback ? m_limits.total : m_limits.remote,
                            loopback ? "this computer" : "other computers", holder.empty() ? "" : "; ",
                            holder.c_str());
    return ticket;
}

void ConnectionAdmission::RememberRefused(const Address& group, std::int64_t now) {
    for (auto entry = m_refused.begin(); entry != m_refused.end();)
        entry = now - entry->second >= m_limits.refusedFor.count() ? m_refused.erase(entry) : std::next(entry);
    if (!m_refused.count(group) && m_refused.size() >= m_limits.refusedAddresses && !m_refused.empty())
        m_refused.erase(std::min_element(m_refused.begin(), m_refused.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
    if (m_limits.refusedAddresses) m_refused[group] = now;
}

void ConnectionAdmission::Report(const std::vector<Room>& ended, const Address& newcomer) {
    std::lock_guard lock(m_reportMutex);
    for (const Room& room : ended) m_ended->Add(room, newcomer);
    if (m_makingRoom.Occurred([this] { return m_ended->Line(); })) *m_ended = Ended{};
}

std::size_t ConnectionAdmission::Open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

std::size_t ConnectionAdmission::OpenRemote() const {
    std::lock_guard lock(m_mutex);
    return m_openRemote;
}

std::size_t ConnectionAdmission::Leaving() const {
    std::lock_guard lock(m_mutex);
    return m_leaving;
}

void ConnectionAdmission::LeaveTheShare(AdmissionTicket& ticket) {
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

void ConnectionAdmission::Forget(AdmissionTicket& ticket) {
    m_trim.Open(--m_open);
    if (!ticket.m_loopback) LeaveTheShare(ticket);
}

void ConnectionAdmission::Release(AdmissionTicket& ticket) {
    std::lock_guard lock(m_mutex);
    if (!ticket.m_ended) return Forget(ticket);
    // Ended gently, it was among those leaving until now.
    if (ticket.m_ending == Ending::Gently) {
        --m_leaving;
        m_trim.Open(--m_open);
    }
}

}  // namespace qdrm::http
