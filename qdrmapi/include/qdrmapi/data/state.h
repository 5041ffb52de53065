#pragma once
// The hub's ports, one record per port, from the reply to "state".
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "qdrmapi/data/IDataInterface.h"
#include "qdrmapi/data/SlotConnectionState.h"

namespace qdrm::api::data {

// The port map has its own lock beside the block's: changes and single-port
// lookups hold the block's lock and then this one; whole-map copies take this
// one alone. Never take a block lock while holding it.
class state : public IDataInterface {
public:
    using SlotMap = std::map<std::size_t, std::shared_ptr<const SlotConnectionState>>;

    state() = default;
    state(const state& other);
    // Shares the other's records; both port-map locks are taken together.
    state& operator=(const state& other);

    // Exactly one entry per numbered port, plus optionally port 0.
    bool IsValid() const override;

    // Sets the expected port count, gives every port 1..count without an entry an
    // empty one and drops entries above the count; port 0 stays.
    void InitialiseSlots(std::size_t count);
    // Enters a port's record for this poll, replacing the previous one.
    void SetSlotState(std::size_t port, std::shared_ptr<const SlotConnectionState> record);
    // Replaces the record of a port that has an entry; false, entering nothing,
    // when the port has none.
    bool ReplaceSlotState(std::size_t port, std::shared_ptr<const SlotConnectionState> record);
    // Gives the port's record a new error breakdown by replacing it with an
    // updated copy; false when the port has no record.
    bool SetPortErrorDetail(std::size_t port, std::uint8_t errorDetail);
    // The port's record, or empty.
    std::shared_ptr<const SlotConnectionState> GetSlotState(std::size_t port) const;
    // A copy of the map under the port-map lock alone: same ports, same records.
    SlotMap GetSlotStates() const;
    // True when both maps hold the same ports with the same record instances;
    // compares in place under both port-map locks.
    bool HasSameSlotStates(const state& other) const;

    std::size_t m_expectedSlots = 0;

private:
    SlotMap m_slots;
    mutable std::mutex m_slotsMutex;
};

}  // namespace qdrm::api::data
