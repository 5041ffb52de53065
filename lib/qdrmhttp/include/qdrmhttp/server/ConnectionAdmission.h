#pragma once
// Which accepted connections a server keeps, so that no flood of connections takes the
// descriptors and the memory its clients and its own files need: all connections stay
// below a cap, of which the last part is kept for this computer's clients, which the cap
// alone binds. Other computers share the rest: while it has room every newcomer gets in (a
// test farm behind one address reconnecting at once). Once it is full, a newcomer makes
// room at the cost of the first connection of another computer that one of these steps
// finds, each a function of ConnectionAdmission.cpp, in this order (an IPv6 /64 counts as
// one address):
//  1. SilentOfAnUnknownAddress: one of an address that is not known (below) that sent no
//     byte in the moment a client takes to begin, the one silent longest.
//  2. UnprovenPastItsStanding: one that spoke but holds no valid token and has no answer
//     being made, past the few its address's standing keeps (below), of the address that
//     holds the most such: the idlest of those stalled on their way to a request, else
//     the one accepted last.
//  3. JustAcceptedOfAnUnknownAddress: one of an address that is not known, just accepted,
//     that sent nothing yet, the one waiting longest.
//  4. SilentPastItsStanding: one of a known address that sent nothing in its moment, past
//     what its standing keeps, of the address that holds the most such, the one silent
//     longest.
//  5. IdlePastItsFairPart: for a newcomer of a known address, an idle connection with a
//     valid token (nothing under way, no subscription) of another address that holds more
//     than its fair part of the share and more than the newcomer's would, of the address
//     that holds the most the one active last (the least likely to be sending as it
//     closes) of those that may close at once, else of all; ended gently.
//  6. SilentKeptByItsStanding: one of a known address that sent nothing in its moment that
//     its standing keeps (a lab's client late on a loaded computer), of the address that
//     holds the most such, the one silent longest; for a newcomer within its fair part, and
//     not when that address is its own.
//  7. JustAcceptedOfAKnownAddress: likewise one of a known address just accepted.
//  8. AtWorkPastItsFairPart: for a newcomer of a known address within its fair part, a
//     connection at work (a request under way or being answered, then a subscription) of
//     another address past its fair part, where an address's fair part for what is at work
//     has a floor, and more than the newcomer's would hold; ended gently.
// When no step finds one, the newcomer is refused; while newcomers are refused,
// ClosingIdleWhileRefusing ends the idle connections with a token of addresses past their
// fair part (the addresses refused lately counted as present) that have been idle for a
// few seconds, so that a lab the service does not know yet (after a restart, none is)
// gets in at the holder's next idle gap. A connection ended gently (Ending.h) makes room at
// once, and may stay open a moment to answer: such connections have a cap of their own. The
// fair part of an address is the share divided among the addresses with connections that
// spoke and the newcomer's (a flood of silent connections makes no one's part smaller).
// No step ends a connection with a token or at work, or one its standing keeps, for a
// newcomer of its own address.
// An address is known while one of its connections holds a valid token, and for a while
// after one presented one; its standing keeps a few of its connections on their way to a
// request, all standings together at most half the share.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "qdrmhttp/server/Ending.h"
#include "qdrmhttp/server/MemoryTrim.h"
#include "qdrmlib/RepeatedFault.h"

namespace qdrm::http {

struct AdmissionLimits {
    // Connections at most; this computer's clients may use all of them.
    std::size_t total = 0;
    // Connections from other computers at most: the rest is kept for this computer.
    std::size_t remote = 0;
    // How long a client has to send its first bytes: a connection that sent nothing for as
    // long is silent, and one that did not yet is just arriving.
    std::chrono::nanoseconds firstBytes = std::chrono::milliseconds(250);
    // How long a connection that spoke has to reach its first request (its TLS handshake,
    // its header) before it counts as stalled: of those on their way that must make room,
    // the stalled go first, the idlest first, and then the one accepted last.
    std::chrono::nanoseconds onItsWay = std::chrono::seconds(10);
    // How long an address stays known after one of its connections presented a valid
    // token; never past the end of that token.
    std::chrono::nanoseconds knownFor = std::chrono::minutes(5);
    // The connections on their way to a request (they spoke, hold no valid token and have
    // no request being answered) that the standing of a known address keeps at most: a
    // lab's clients in their handshakes at once. What is left of them keeps its connections
    // late with their first bytes until those with a token of an address past its fair part
    // are gone. All known addresses together keep at most half of `remote` so.
    std::size_t knownUnproven = 32;
    // Known addresses remembered at most; the one whose standing ends first is forgotten
    // first. None is known with 0.
    std::size_t knownAddresses = 1024;
    // How long a request counts as under way once its first bytes came: as long as a
    // request may take. A client that keeps a next request begun counts as idle past it.
    std::chrono::nanoseconds underWay = std::chrono::seconds(30);
    // Connections ended gently that may still be open, answering what they had begun, at
    // most; past it no connection is ended gently until one has gone. Beside `remote`.
    std::size_t leaving = 1;
    // What of an address's connections at work its fair part keeps at least, where the
    // share divided among many addresses is less: the floors of all addresses together
    // keep at most half the share. Idle connections have no floor.
    std::size_t fairPartFloor = 32;
    // How long an idle connection with a token has been idle before it is ended while
    // newcomers are refused: a few seconds, as a client meets at the idle limit. A lab's
    // keep-alive clients that ask every second or two keep theirs.
    std::chrono::nanoseconds idleGap = std::chrono::seconds(3);
    // How long an address whose newcomer was refused counts as present.
    std::chrono::nanoseconds refusedFor = std::chrono::seconds(10);
    // Refused addresses remembered at most.
    std::size_t refusedAddresses = 256;

    // Below `descriptors` (the process's open-file limit), with room for the service's own
    // files (serial ports, logs, settings) and then for this computer's clients.
    static AdmissionLimits FromDescriptorLimit(std::size_t descriptors);
    // `total` connections at most, with the same share kept for this computer.
    static AdmissionLimits ForConnections(std::size_t total);
    // As many connections of other computers at most, those leaving included, as the
    // memory left beside the service's own and `budget` (MemoryBudget) holds, at what each
    // can hold beyond the budget (SessionLimits.h).
    AdmissionLimits WithinMemory(std::size_t budget) const;
};

// The address a connection counts under: an IPv4 address (also one mapped into IPv6) as
// it is, an IPv6 address by its /64, which one subscriber holds whole.
boost::asio::ip::address AddressGroup(const boost::asio::ip::address& address);

class ConnectionAdmission;

// One admitted connection, while its ticket lives. Its calls come from any thread.
class AdmissionTicket {
public:
    AdmissionTicket(std::shared_ptr<ConnectionAdmission> admission, boost::asio::ip::address group, bool loopback,
                    int socket, std::uint64_t sequence);
    ~AdmissionTicket();
    AdmissionTicket(const AdmissionTicket&) = delete;
    AdmissionTicket& operator=(const AdmissionTicket&) = delete;

    // The connection's first bytes came: it is no longer silent.
    void Spoke() noexcept;
    // The connection completed a request or wrote an answer: it is not idle.
    void Active() noexcept;
    // The connection waits for its next request with nothing under way (true), or a
    // request of it is under way (false); either way it is not idle now.
    void Waiting(bool waiting) noexcept;
    // The first bytes of the connection's next request or message came (or were read
    // ahead): a request is under way from now.
    void Began() noexcept;
    // The connection presented a valid token (true), issued by `organisation` and accepted
    // up to the second `validUntil` since the epoch (0: no end known), which makes its
    // address known; or its last token was refused (false).
    void Authenticated(bool valid, const std::string& organisation = {}, std::int64_t validUntil = 0);
    // A request of the connection is being answered (true) or was (false).
    void Working(bool working) noexcept { m_working.fetch_add(working ? 1 : -1, std::memory_order_relaxed); }
    // The connection's client subscribed to notifications (true), or no longer is (false).
    void Subscribed(bool subscribed) noexcept { m_subscribed.store(subscribed, std::memory_order_relaxed); }
    // How to end the connection when it must make room, at once or gently. Called at once
    // when the connection was picked to make room before it was set.
    void SetEnd(std::function<void(Ending)> end);

private:
    friend class ConnectionAdmission;
    const std::shared_ptr<ConnectionAdmission> m_admission;
    const boost::asio::ip::address m_group;
    const bool m_loopback;
    // The connection's socket (-1: not known): what it holds unread or unsent shows a
    // connection at work that its session has not marked yet. It may close before the
    // ticket goes, so it is only ever asked, never used.
    const int m_socket;
    // The order of admission: the silent connection that came first has been silent longest.
    const std::uint64_t m_sequence;
    // When the connection was last active, on the coarse monotonic clock, in nanoseconds.
    std::atomic<std::int64_t> m_lastActive;
    std::atomic<bool> m_spoke{false};
    std::atomic<bool> m_waiting{false};
    // When the request under way began, on the coarse monotonic clock (0: when admitted).
    std::atomic<std::int64_t> m_began{0};
    std::atomic<bool> m_subscribed{false};
    std::atomic<int> m_working{0};
    // The rest is guarded by the admission's mutex.
    bool m_authenticated = false;
    // The end of its token on the coarse monotonic clock, and who issued it.
    std::int64_t m_tokenUntil = 0;
    std::string m_organisation;
    // Ended to make room: it no longer counts (but among those leaving, when gently).
    bool m_ended = false;
    Ending m_ending = Ending::AtOnce;
    // Its place on its address's list (connections from other computers).
    std::list<AdmissionTicket*>::iterator m_place;
    std::function<void(Ending)> m_end;
};

class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
public:
    // `quietEpisode`: how long refusals must stay away before the log says they ended.
    explicit ConnectionAdmission(AdmissionLimits limits,
                                 std::chrono::steady_clock::duration quietEpisode = lib::RepeatedFault::kPeriod);
    ~ConnectionAdmission();

    // The ticket of a connection just accepted from `remote` on `socket` (-1: not known),
    // or null when it must be closed at once. May end another connection from another
    // computer to make room.
    std::shared_ptr<AdmissionTicket> Admit(const boost::asio::ip::address& remote, int socket = -1);
    // The tokens `organisation` issued are worth nothing from now on: no address stays
    // known for one, and no connection counts as holding one.
    void Withdraw(const std::string& organisation);
    // Connections counted (those leaving included), those from other computers among them
    // (not those leaving), and those ended gently that have not gone yet.
    std::size_t Open() const;
    std::size_t OpenRemote() const;
    std::size_t Leaving() const;
    const AdmissionLimits& Limits() const noexcept { return m_limits; }

    // What one step of the pick found (ConnectionAdmission.cpp).
    struct Room;
    class Census;

private:
    friend class AdmissionTicket;
    // How long an address stays known, for the tokens of each issuer: when one issuer's
    // tokens are withdrawn, another's still count.
    using Standing = std::map<std::string, std::int64_t>;
    // What the log's line of making room says: per address, how many of its connections
    // ended, of which kind, and for whom, since the last line.
    struct Ended;
    void Release(AdmissionTicket& ticket);
    void Authenticate(AdmissionTicket& ticket, bool valid, const std::string& organisation, std::int64_t tokenUntil);
    // The connections that end for a newcomer from `newcomer` (AddressGroup), as the
    // header says: the one that makes room, or, when there is none and it is refused, the
    // idle ones that close while newcomers are refused. The caller holds m_mutex.
    std::vector<Room> PickToMakeRoom(const boost::asio::ip::address& newcomer, std::int64_t now, std::string& holder);
    // Takes `room` out of the count (those ended gently among those leaving); the caller
    // holds m_mutex. Its end, to be called once the mutex is released.
    std::function<void()> TakeOut(const Room& room);
    // Adds what ended to the log's line; outside m_mutex.
    void Report(const std::vector<Room>& ended, const boost::asio::ip::address& newcomer);
    // Counts `group` as present for a while, its newcomer refused; the caller holds m_mutex.
    void RememberRefused(const boost::asio::ip::address& group, std::int64_t now);
    // Counts `group` known up to `until` at least, for a token of `organisation`; the
    // caller holds m_mutex.
    void Remember(const boost::asio::ip::address& group, std::int64_t until, const std::string& organisation);
    // Whether `group` is known at `now`; the caller holds m_mutex.
    bool IsKnown(const boost::asio::ip::address& group, std::int64_t now) const;
    // No longer counts `ticket`; the caller holds m_mutex.
    void Forget(AdmissionTicket& ticket);
    // Takes a ticket of another computer out of the share (not out of those open); the
    // caller holds m_mutex.
    void LeaveTheShare(AdmissionTicket& ticket);

    const AdmissionLimits m_limits;
    mutable std::mutex m_mutex;
    std::size_t m_open = 0;
    std::size_t m_openRemote = 0;
    std::size_t m_leaving = 0;
    // Addresses whose newcomers were refused, and when last.
    std::map<boost::asio::ip::address, std::int64_t> m_refused;
    std::uint64_t m_admitted = 0;
    // Per address of another computer (AddressGroup), its connections in the order they came.
    std::map<boost::asio::ip::address, std::list<AdmissionTicket*>> m_remote;
    // Per known address, its standing; at most m_limits.knownAddresses of them.
    std::map<boost::asio::ip::address, Standing> m_known;
    MemoryTrim m_trim;
    lib::RepeatedFault m_refusing;
    lib::RepeatedFault m_makingRoom;
    // Guards m_ended, the tally since the last line of m_makingRoom.
    std::mutex m_reportMutex;
    std::unique_ptr<Ended> m_ended;
};

}  // namespace qdrm::http
