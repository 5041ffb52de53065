#pragma once
// Which accepted connections a server keeps, so that no flood of connections takes the
// descriptors and the memory its clients and its own files need: all connections stay
// below a cap, of which the last part is kept for this computer's clients. Other
// computers share the rest: while it has room every newcomer gets in (a test farm behind
// one address reconnecting at once). Once it is full, a newcomer makes room at the cost of
// the first of these there is, the unproven before the proven but for the few a known
// address's standing keeps:
// - one of an address that is not known (below) that has sent no byte in the moment a
//   client takes to begin, the one silent longest;
// - one that spoke but holds no valid token and has no request being answered, of the
//   address that holds the most such (an IPv6 /64 counting as one address) the longest
//   idle of those stalled on their way to a request, else the one accepted last. An
//   address one of whose connections presented a valid token lately, or
//   holds one still, is known: its standing keeps a lab's few such connections (its
//   clients in their handshakes at once), and the standings of all known addresses
//   together keep at most half the share;
// - one just accepted that has sent nothing yet of an address that is not known, the one
//   waiting longest;
// - one of a known address that has sent no byte in that moment, past the few its standing
//   keeps (what is left of them beside its connections that spoke, all standings together
//   still at most half the share), of the address that holds the most such, the one
//   silent longest;
// - for a newcomer of a known address alone, a connection of the address that holds the
//   most connections, once it holds more than its fair part of the share (the share
//   divided among the addresses present with connections that spoke): past that part
//   an address keeps only its connections whose answer is being made. Its idle
//   keep-alive connections with a valid token go first, then those whose next request or
//   message has begun, then its subscriptions, each the longest idle first;
// - one of a known address that has sent no byte in that moment that its standing keeps
//   (a lab's client late with its first bytes on a loaded computer), then one just
//   accepted of a known address, each of the address that holds the most such, the one
//   waiting longest: a lab's connection in its first moment goes last.
// A connection whose answer is being made is never ended, nor, within its address's fair
// part, one with a request under way (its bytes began to come, for as long as a request
// may take) or a subscription; when nothing may be ended, the newcomer is refused. This
// computer's clients are bound by the overall cap alone.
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

#include <boost/asio/ip/address.hpp>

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

    // Below `descriptors` (the process's open-file limit), with room for the service's own
    // files (serial ports, logs, settings) and then for this computer's clients.
    static AdmissionLimits FromDescriptorLimit(std::size_t descriptors);
    // `total` connections at most, with the same share kept for this computer.
    static AdmissionLimits ForConnections(std::size_t total);
    // As many connections of other computers at most as the memory left beside the
    // service's own and `budget` (MemoryBudget) holds, at what each can hold beyond the
    // budget (SessionLimits.h).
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
    // How to end the connection when it must make room. Called at once when the
    // connection was picked to make room before it was set.
    void SetEnd(std::function<void()> end);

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
    // Ended to make room: it no longer counts.
    bool m_ended = false;
    // Its place on its address's list (connections from other computers).
    std::list<AdmissionTicket*>::iterator m_place;
    std::function<void()> m_end;
};

class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
public:
    // `quietEpisode`: how long refusals must stay away before the log says they ended.
    explicit ConnectionAdmission(AdmissionLimits limits,
                                 std::chrono::steady_clock::duration quietEpisode = lib::RepeatedFault::kPeriod);

    // The ticket of a connection just accepted from `remote` on `socket` (-1: not known),
    // or null when it must be closed at once. May end another connection from another
    // computer to make room.
    std::shared_ptr<AdmissionTicket> Admit(const boost::asio::ip::address& remote, int socket = -1);
    // The tokens `organisation` issued are worth nothing from now on: no address stays
    // known for one, and no connection counts as holding one.
    void Withdraw(const std::string& organisation);
    // Connections counted, and those from other computers among them.
    std::size_t Open() const;
    std::size_t OpenRemote() const;
    const AdmissionLimits& Limits() const noexcept { return m_limits; }

private:
    friend class AdmissionTicket;
    // The connection that makes room for a newcomer, and what the log says of it.
    struct Room {
        AdmissionTicket* ticket = nullptr;
        std::string why;
    };
    // How long an address stays known, for the tokens of each issuer: when one issuer's
    // tokens are withdrawn, another's still count.
    using Standing = std::map<std::string, std::int64_t>;
    void Release(AdmissionTicket& ticket);
    void Authenticate(AdmissionTicket& ticket, bool valid, const std::string& organisation, std::int64_t tokenUntil);
    // The connection that makes room for a newcomer from `newcomer` (AddressGroup), as
    // the header says; when there is none, `why` names the address that holds the most.
    // The caller holds m_mutex.
    Room PickToMakeRoom(const boost::asio::ip::address& newcomer, std::int64_t now);
    // Counts `group` known up to `until` at least, for a token of `organisation`; the
    // caller holds m_mutex.
    void Remember(const boost::asio::ip::address& group, std::int64_t until, const std::string& organisation);
    // Whether `group` is known at `now`; the caller holds m_mutex.
    bool IsKnown(const boost::asio::ip::address& group, std::int64_t now) const;
    // No longer counts `ticket`; the caller holds m_mutex.
    void Forget(AdmissionTicket& ticket);

    const AdmissionLimits m_limits;
    mutable std::mutex m_mutex;
    std::size_t m_open = 0;
    std::size_t m_openRemote = 0;
    std::uint64_t m_admitted = 0;
    // Per address of another computer (AddressGroup), its connections in the order they came.
    std::map<boost::asio::ip::address, std::list<AdmissionTicket*>> m_remote;
    // Per known address, its standing; at most m_limits.knownAddresses of them.
    std::map<boost::asio::ip::address, Standing> m_known;
    MemoryTrim m_trim;
    lib::RepeatedFault m_refusing;
    lib::RepeatedFault m_makingRoom;
};

}  // namespace qdrm::http
