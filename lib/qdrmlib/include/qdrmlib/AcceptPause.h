#pragma once
// What a listener does when accepting fails (the process is out of descriptors, the
// system out of memory): it leaves the listener alone for a pause, which doubles while
// accepts keep failing, instead of failing again at once; and the failures are one
// episode in the log: when they start, at most once a minute with a count, and when
// they end. Used by one thread (or strand) at a time.
#include <chrono>
#include <string>

#include "qdrmlib/RepeatedFault.h"

namespace qdrm::lib {

class AcceptPause {
public:
    // `who` begins every line; the first pause of an episode is `first`, and no pause
    // is longer than `longest`. The log's episode ends after `quiet` without failures.
    AcceptPause(std::string who, std::chrono::milliseconds first,
                std::chrono::milliseconds longest = std::chrono::seconds(1),
                std::chrono::steady_clock::duration quiet = RepeatedFault::kPeriod);

    // An accept failed for `reason`: how long to leave the listener alone.
    std::chrono::milliseconds Failed(const std::string& reason);
    // An accept succeeded, or nothing waits to be accepted: an episode is over.
    void Ended();
    bool Failing() const noexcept { return m_pause.count() != 0; }

private:
    const std::chrono::milliseconds m_first;
    const std::chrono::milliseconds m_longest;
    std::chrono::milliseconds m_pause{0};
    RepeatedFault m_fault;
};

}  // namespace qdrm::lib
