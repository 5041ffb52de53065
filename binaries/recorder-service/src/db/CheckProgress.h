#pragma once
// A long check at the start is not ended by the service manager for taking long: while the
// check's connection reads on (CountedReads), the service manager is asked for more time,
// each ask well within the time the one before granted, with a line saying what is checked
// and how far it got. A check that reads nothing (one that waits for another program's lock,
// or hangs on a failing disk) asks for nothing, so that such a start still ends at the
// service manager's time-out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "CountedReads.h"

namespace qdrm::recorderdb {

class CheckProgress {
public:
    // Asks for `grant` more time from now (none when it is 0), saying what the start does.
    using AskForTime = std::function<void(std::chrono::microseconds grant, const std::string& status)>;
    // What each ask grants, and how often the reads are looked at.
    static constexpr std::chrono::seconds kGrant{30};
    static constexpr std::chrono::milliseconds kLook{250};

    // Looks at `reads` on a thread of its own until it goes; `what` begins the line.
    CheckProgress(const CountedReads& reads, AskForTime ask, std::string what);
    ~CheckProgress();
    // The reads so far ask for no more time: what follows them (a wait for another
    // program's lock) is not extended for them. The time asked for while they went on
    // covers their last moments, well within what it granted; an ask under way is sent first.
    void Settle();
    CheckProgress(const CheckProgress&) = delete;
    CheckProgress& operator=(const CheckProgress&) = delete;

private:
    void Run();

    const CountedReads& m_reads;
    const AskForTime m_ask;
    const std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_end = false;
    // The reads last asked for, or settled; and whether an ask is being sent.
    std::uint64_t m_seen = 0;
    bool m_asking = false;
    std::condition_variable m_asked;
    std::thread m_thread;
};

}  // namespace qdrm::recorderdb
