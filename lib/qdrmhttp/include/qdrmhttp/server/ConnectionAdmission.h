#pragma once
// Which accepted connections a server keeps, so that no flood of connections takes the
// descriptors and the memory its clients and its own files need: all connections stay
// below a cap, of which the last part is kept for this computer's clients. Other
// computers share the rest: while it has room every newcomer gets in (a test farm behind
// one address reconnecting at once). Once it is full, a newcomer makes room only at the
// cost of a connection that has not proved itself (no valid token yet, no request being
// answered): the longest idle of the address that holds the most such (an IPv6 /64
// counting as one address). A connection that has proved itself is never ended for a
// newcomer; when every one has, the newcomer is refused. An address one of whose
// connections presented a valid token lately, or holds one still (a connection that held
// one to its end presented it then), is known: a newcomer of an address that is not ends
// none of its connections, at whatever stage, while it holds no more than a lab's few at
// once that have not proved themselves (a lab opening a connection per request); a
// newcomer of a known address makes room from addresses that are not, or else from its
// own. This computer's clients are bound by the overall cap alone.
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
    // How long an address stays known after one of its connections presented a valid token.
    std::chrono::nanoseconds knownFor = std::chrono::minutes(5);
    // The connections without proof a known address holds at most and still keeps them
    // all: a lab's clients in their handshakes at once. Past that they make room as any
    // other address's, so an outsider behind the lab's address cannot use its standing
    // to fill the share.
    std::size_t knownUnproven = 32;
    // Known addresses remembered at most; the one whose token came longest ago is
    // forgotten first. None is known with 0.
    std::size_t knownAddresses = 1024;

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

// One admitted connection, while its ticket lives.
class AdmissionTicket {
public:
    AdmissionTicket(std::shared_ptr<ConnectionAdmission> admission, boost::asio::ip::address group, bool loopback);
    ~AdmissionTicket();
    AdmissionTicket(const AdmissionTicket&) = delete;
    AdmissionTicket& operator=(const AdmissionTicket&) = delete;

    // The connection completed a request or wrote an answer: it is not idle. Any thread.
    void Active() noexcept;
    // The connection presented a valid token (true), which makes its address known, or
    // its last token was refused (false). Any thread.
    void Authenticated(bool valid);
    // A request of the connection is being answered (true) or was (false). Any thread.
    void Working(bool working) noexcept { m_working.fetch_add(working ? 1 : -1, std::memory_order_relaxed); }
    // Whether the connection proved itself: authenticated, or working on a request. Such
    // a connection is never ended to make room.
    bool Proven() const noexcept {
        return m_authenticated.load(std::memory_order_relaxed) || m_working.load(std::memory_order_relaxed) > 0;
    }
    // How to end the connection when it must make room; called on any thread. Called at
    // once when the connection was picked to make room before it was set.
    void SetEnd(std::function<void()> end);

private:
    friend class ConnectionAdmission;
    const std::shared_ptr<ConnectionAdmission> m_admission;
    const boost::asio::ip::address m_group;
    const bool m_loopback;
    // When the connection was last active, on the coarse monotonic clock, in nanoseconds.
    std::atomic<std::int64_t> m_lastActive;
    std::atomic<bool> m_authenticated{false};
    std::atomic<int> m_working{0};
    // The rest is guarded by the admission's mutex.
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

    // The ticket of a connection just accepted from `remote`, or null when it must be
    // closed at once. May end another connection from another computer to make room.
    std::shared_ptr<AdmissionTicket> Admit(const boost::asio::ip::address& remote);
    // Connections counted, and those from other computers among them.
    std::size_t Open() const;
    std::size_t OpenRemote() const;
    const AdmissionLimits& Limits() const noexcept { return m_limits; }

private:
    friend class AdmissionTicket;
    void Release(AdmissionTicket& ticket);
    // The connection that makes room for a newcomer of `newcomer` (AddressGroup): of the
    // connections from other computers that have not proved themselves, the longest idle
    // of the address that holds the most such, among the addresses that are not known or
    // hold more such than a known one keeps; else, for a newcomer of a known address, the
    // longest idle of its own; null when there is none. `held`: how many such its address
    // holds; `own`: it is the newcomer's own address, spared otherwise. The caller holds
    // m_mutex.
    AdmissionTicket* PickToMakeRoom(const boost::asio::ip::address& newcomer, std::size_t& held, bool& own) const;
    // One of the connections of `group` presented a valid token now.
    void Known(const boost::asio::ip::address& group);
    // Counts `group` known from `now` on; the caller holds m_mutex.
    void Remember(const boost::asio::ip::address& group, std::int64_t now);
    // Whether `group` presented a valid token within knownFor of `now`; the caller holds m_mutex.
    bool IsKnown(const boost::asio::ip::address& group, std::int64_t now) const;
    // No longer counts `ticket`; the caller holds m_mutex.
    void Forget(AdmissionTicket& ticket);

    const AdmissionLimits m_limits;
    mutable std::mutex m_mutex;
    std::size_t m_open = 0;
    std::size_t m_openRemote = 0;
    // Per address of another computer (AddressGroup), its connections in the order they came.
    std::map<boost::asio::ip::address, std::list<AdmissionTicket*>> m_remote;
    // Per known address, when one of its connections last presented a valid token, on the
    // coarse monotonic clock; at most m_limits.knownAddresses of them.
    std::map<boost::asio::ip::address, std::int64_t> m_known;
    MemoryTrim m_trim;
    lib::RepeatedFault m_refusing;
    lib::RepeatedFault m_makingRoom;
};

}  // namespace qdrm::http
