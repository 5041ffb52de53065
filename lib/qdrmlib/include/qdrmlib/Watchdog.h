#pragma once
// Notices a stalled job queue: the pool arms a deadline whenever it queues or starts
// a job, and when a deadline passes unrenewed the pool is kicked. The pool starts the
// watchdog's thread when it is made and stops it before it goes, so that the thread
// neither kicks nor logs while the pool, or the logger after it, is torn down.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "qdrmlib/Singleton.h"
#include "qdrmlib/ThreadBits.h"

namespace qdrm::lib {

class Watchdog : public Singleton<Watchdog> {
public:
    static constexpr std::chrono::nanoseconds DEFAULT_KICK_DELAY = std::chrono::milliseconds(200);

    explicit Watchdog(std::chrono::nanoseconds kickDelay = DEFAULT_KICK_DELAY);
    ~Watchdog() override;

    // Set: the deadline becomes now + the kick delay. Clear: disarmed.
    void StartManagerJobKickTimer(bool arm);
    // Starts the thread unless it runs; it runs from construction.
    void Start();
    // Ends the thread and waits for it; the object stays usable and kicks nothing.
    void Stop();

    ThreadBits m_thread{"Watchdog"};
    // Steady-clock nanoseconds of the deadline; 0 when disarmed. Atomic, because the
    // pool renews it on every queued and started job.
    std::atomic<std::int64_t> m_kickDeadline{0};

private:
    void Loop();

    std::mutex m_startStopMutex;
    const std::chrono::nanoseconds m_kickDelay;
};

}  // namespace qdrm::lib
