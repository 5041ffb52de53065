#include "qdrmhttp/server/ConnectionAdmission.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <utility>

#include "qdrmhttp/uri/Loopback.h"

namespace qdrm::http {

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

AdmissionTicket::AdmissionTicket(std::shared_ptr<ConnectionAdmission> admission, boost::asio::ip::address address,
                                    bool loopback)
    : m_admission(std::move(admission)), m_address(std::move(address)), m_loopback(loopback) {}

AdmissionTicket::~AdmissionTicket() { m_admission->Release(*this); }

void AdmissionTicket::Completed() {
    if (m_completed) return;
    m_completed = true;
    m_admission->Answered(*this);
}

void AdmissionTicket::SetEnd(std::function<void()> end) {
    std::lock_guard lock(m_admission->m_mutex);
    m_end = std::move(end);
}

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits) : m_limits(limits) {}

std::shared_ptr<AdmissionTicket> ConnectionAdmission::Admit(const boost::asio::ip::address& remote) {
    const bool loopback = IsLoopbackAddress(remote);
    std::shared_ptr<AdmissionTicket> ticket;
    std::function<void()> end;
    bool madeRoom = false;
    std::size_t open = 0;
    {
        std::lock_guard lock(m_mutex);
        open = m_open;
        if (m_open < m_limits.total && (loopback || m_openRemote < m_limits.remote)) {
            ticket = std::make_shared<AdmissionTicket>(shared_from_this(), remote, loopback);
            ++m_open;
            if (!loopback) {
                ++m_openRemote;
                std::list<AdmissionTicket*>& waiting = m_unanswered[remote];
                if (m_limits.unansweredPerAddress > 0 && waiting.size() >= m_limits.unansweredPerAddress) {
                    AdmissionTicket* oldest = waiting.front();
                    end = std::move(oldest->m_end);
                    Forget(*oldest);
                    madeRoom = true;
                }
                // Forget may have dropped the address's list.
                std::list<AdmissionTicket*>& list = m_unanswered[remote];
                list.push_back(ticket.get());
                ticket->m_place = std::prev(list.end());
                ticket->m_unanswered = true;
                if (list.size() == m_limits.unansweredPerAddress) ++m_addressesAtCap;
            }
        }
    }
    if (!ticket) {
        m_refusing.Occurred("%zu open, at most %zu for %s", open, loopback ? m_limits.total : m_limits.remote,
                            loopback ? "this computer" : "other computers");
        return nullptr;
    }
    if (madeRoom) {
        const std::string address = remote.to_string();
        m_makingRoom.Occurred("%s opened more than %zu connections without completing a request; the oldest ends",
                              address.c_str(), m_limits.unansweredPerAddress);
        if (end) end();
    }
    return ticket;
}

std::size_t ConnectionAdmission::Open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void ConnectionAdmission::Forget(AdmissionTicket& ticket) {
    if (!ticket.m_unanswered) return;
    ticket.m_unanswered = false;
    const auto found = m_unanswered.find(ticket.m_address);
    if (found == m_unanswered.end()) return;
    const bool wasAtCap = found->second.size() == m_limits.unansweredPerAddress;
    found->second.erase(ticket.m_place);
    if (wasAtCap) --m_addressesAtCap;
    if (found->second.empty()) m_unanswered.erase(found);
}

void ConnectionAdmission::Answered(AdmissionTicket& ticket) {
    bool over = false;
    {
        std::lock_guard lock(m_mutex);
        if (!ticket.m_unanswered) return;
        Forget(ticket);
        over = m_addressesAtCap == 0;
    }
    if (over) m_makingRoom.Cleared();
}

void ConnectionAdmission::Release(AdmissionTicket& ticket) {
    bool roomAgain = false;
    bool noneAtCap = false;
    {
        std::lock_guard lock(m_mutex);
        --m_open;
        if (!ticket.m_loopback) --m_openRemote;
        Forget(ticket);
        // An episode of refusals ends once a tenth of the room is free again, so that a
        // flood that holds the cap is not told about at every connection that comes and goes.
        roomAgain = m_openRemote * 10 <= m_limits.remote * 9 && m_open * 10 <= m_limits.total * 9;
        noneAtCap = m_addressesAtCap == 0;
    }
    if (roomAgain) m_refusing.Cleared();
    if (noneAtCap) m_makingRoom.Cleared();
}

}  // namespace qdrm::http
