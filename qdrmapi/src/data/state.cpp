/*
 * Guards the map from port number to connection record with a mutex. The records are shared and
 * constant, so a reader can keep one after the lock is gone, and a change means putting a new
 * record in its place. InitialiseSlots sets the expected number of ports, against which validity
 * is then judged.
 */
#include "qdrmapi/data/state.h"

#include <utility>

namespace qdrm::api::data {

state::state(const state& other) : IDataInterface(other) {
    std::lock_guard lock(other.m_slotsMutex);
    m_slots = other.m_slots;
    m_expectedSlots = other.m_expectedSlots;
}

state& state::operator=(const state& other) {
    // Without this check, self-assignment would lock the same mutex twice.
    if (this == &other) return *this;
    IDataInterface::operator=(other);
    // Taking both locks together avoids a deadlock when two threads assign in opposite directions.
    std::scoped_lock lock(m_slotsMutex, other.m_slotsMutex);
    m_slots = other.m_slots;
    m_expectedSlots = other.m_expectedSlots;
    return *this;
}

bool state::IsValid() const {
    if (!m_valid) return false;
    std::lock_guard lock(m_slotsMutex);
    const std::size_t entries = m_slots.size();
    if (m_expectedSlots != 0 && entries == m_expectedSlots) return true;
    // Port 0 is allowed as one extra entry beside the numbered ports.
    return !m_slots.empty() && entries - 1 == m_expectedSlots && m_slots.begin()->first == 0;
}

void state::InitialiseSlots(std::size_t count) {
    std::lock_guard lock(m_slotsMutex);
    m_expectedSlots = count;
    // Ports above the count (a board that shrank) would keep the record invalid.
    m_slots.erase(m_slots.upper_bound(count), m_slots.end());
    // Ports already present keep their records; new ones start with a null record.
    for (std::size_t port = 1; port <= count; ++port) m_slots.try_emplace(port);
}

void state::SetSlotState(std::size_t port, std::shared_ptr<const SlotConnectionState> record) {
    std::shared_ptr<const SlotConnectionState> previous;  // released after the lock
    std::lock_guard lock(m_slotsMutex);
    previous = std::exchange(m_slots[port], std::move(record));
}

bool state::ReplaceSlotState(std::size_t port, std::shared_ptr<const SlotConnectionState> record) {
    std::lock_guard lock(m_slotsMutex);
    const auto found = m_slots.find(port);
    if (found == m_slots.end()) return false;
    found->second.swap(record);  // the replaced record goes with `record`, after the lock
    return true;
}

bool state::SetPortErrorDetail(std::size_t port, std::uint8_t errorDetail) {
    std::lock_guard lock(m_slotsMutex);
    const auto found = m_slots.find(port);
    if (found == m_slots.end() || !found->second) return false;
    // Readers may still hold the current record, so a changed copy takes its place.
    auto updated = std::make_shared<SlotConnectionState>(*found->second);
    updated->m_errorDetail = errorDetail;
    found->second = std::move(updated);
    return true;
}

std::shared_ptr<const SlotConnectionState> state::GetSlotState(std::size_t port) const {
    std::lock_guard lock(m_slotsMutex);
    const auto found = m_slots.find(port);
    // Null means either an unknown port or one that has no record yet.
    return found != m_slots.end() ? found->second : nullptr;
}

state::SlotMap state::GetSlotStates() const {
    std::lock_guard lock(m_slotsMutex);
    return m_slots;
}

bool state::HasSameSlotStates(const state& other) const {
    if (this == &other) return true;
    std::scoped_lock lock(m_slotsMutex, other.m_slotsMutex);
    // Records are compared by pointer: two separate records with equal contents count as
    // different.
    return m_slots == other.m_slots;
}

}  // namespace qdrm::api::data
