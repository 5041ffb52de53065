#pragma once
// Which accepted connections a server keeps, so that no flood of idle connections takes
// the descriptors its clients and its own files need: all connections stay below a cap
// under the descriptor limit, of which the last part is kept for this computer's clients,
// and one address of another computer may hold only so many connections that have not yet
// completed a request (its oldest such connection makes room for a newcomer). This
// computer's clients (a local pool may open a hundred connections at once) are bound by
// the overall cap alone.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmlib/RepeatedFault.h"

namespace qdrm::http {

struct AdmissionLimits {
    // Connections at most; this computer's clients may use all of them.
    std::size_t total = 0;
    // Connections from other computers at most: the rest is kept for this computer.
    std::size_t remote = 0;
    // Connections from one address that have not yet completed a request.
    std::size_t unansweredPerAddress = kMaxUnansweredPerAddress;

    // Below `descriptors` (the process's open-file limit), with room for the service's own
    // files (serial ports, logs, settings) and then for this computer's clients.
    static AdmissionLimits FromDescriptorLimit(std::size_t descriptors);
    // `total` connections at most, with the same share kept for this computer.
    static AdmissionLimits ForConnections(std::size_t total);
};

class ConnectionAdmission;

// One admitted connection, while its ticket lives.
class AdmissionTicket {
public:
    AdmissionTicket(std::shared_ptr<ConnectionAdmission> admission, boost::asio::ip::address address, bool loopback);
    ~AdmissionTicket();
    AdmissionTicket(const AdmissionTicket&) = delete;
    AdmissionTicket& operator=(const AdmissionTicket&) = delete;

    // The connection completed a request: it no longer counts against its address.
    // Called on the connection's strand.
    void Completed();
    // How to end the connection when it must make room; called on any thread.
    void SetEnd(std::function<void()> end);

private:
    friend class ConnectionAdmission;
    const std::shared_ptr<ConnectionAdmission> m_admission;
    const boost::asio::ip::address m_address;
    const bool m_loopback;
    // Completed was called; only the connection's strand touches it.
    bool m_completed = false;
    // The rest is guarded by the admission's mutex.
    // On its address's list of connections without a completed request.
    bool m_unanswered = false;
    std::list<AdmissionTicket*>::iterator m_place;
    std::function<void()> m_end;
};

class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
public:
    explicit ConnectionAdmission(AdmissionLimits limits);

    // The ticket of a connection just accepted from `remote`, or null when it must be
    // closed at once. May end the oldest unanswered connection of the same address.
    std::shared_ptr<AdmissionTicket> Admit(const boost::asio::ip::address& remote);
    std::size_t Open() const;
    const AdmissionLimits& Limits() const noexcept { return m_limits; }

private:
    friend class AdmissionTicket;
    void Release(AdmissionTicket& ticket);
    void Answered(AdmissionTicket& ticket);
    // Takes `ticket` off its address's unanswered list; the caller holds m_mutex.
    void Forget(AdmissionTicket& ticket);

    const AdmissionLimits m_limits;
    mutable std::mutex m_mutex;
    std::size_t m_open = 0;
    std::size_t m_openRemote = 0;
    // Per address, its unanswered connections, oldest first.
    std::map<boost::asio::ip::address, std::list<AdmissionTicket*>> m_unanswered;
    // Addresses whose unanswered connections are at the cap.
    std::size_t m_addressesAtCap = 0;
    lib::RepeatedFault m_refusing{"Refusing connections: too many open"};
    lib::RepeatedFault m_makingRoom{"Ending unanswered connections: too many from one address"};
};

}  // namespace qdrm::http
