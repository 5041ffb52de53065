#pragma once
// The events the recorder lost, by kind: each kind is its own episode in the log (a line
// when it starts, at most one a minute with a count, one when a quiet minute ended it),
// and the stop gives the totals of every kind since the start, by event name. Counts and
// names alone: the events' devices and cards stay out of the log. Thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qdrmlib/RepeatedFault.h"

namespace qdrm::recorderdb {

enum class Loss {
    // The queue of events waiting to be written held its cap: its oldest is dropped.
    QueueCap,
    // As many attaches waited for a collection to find their devices on a port as may.
    UnplacedCap,
    // The database refused the event for a reason that waiting does not mend (an I/O
    // error, a read-only file system, a damaged file).
    FailedForGood,
    // A detach whose attach was lost: stored alone it would end a stay that never began.
    DetachWithoutAttach,
    // Still waiting when the stop's one wait ended.
    LeftAtStop,
    // An attach no collection found on a hub's port by the stop.
    NeverPlaced,
};

class EventLosses {
public:
    // `cap` is the queue's and the kept attaches' cap, named in the lines.
    explicit EventLosses(std::size_t cap);

    // One event lost; `detail` says which (its name and time), for the episode's line.
    void Lost(Loss kind, std::string_view eventName, const std::string& detail);
    // Every event lost since the start; 0 when none was.
    std::uint64_t Total() const;
    // One line with the totals of every kind, by event name, when any was lost.
    void LogTotals() const;

private:
    static constexpr std::size_t kKinds = 6;
    const std::size_t m_cap;
    mutable std::mutex m_mutex;
    std::array<std::map<std::string, std::uint64_t, std::less<>>, kKinds> m_counts;
    // The episodes of the kinds that happen while the recorder runs (not those of the stop).
    std::array<std::unique_ptr<lib::RepeatedFault>, kKinds> m_episodes;
};

}  // namespace qdrm::recorderdb
