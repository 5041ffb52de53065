#pragma once
// Notices a stalled job queue: the pool arms a deadline whenever it queues or starts
// a job, and when a deadline passes unrenewed the pool is kicked.
#include <atomic>
#include <chrono>
#include <cstdint>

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

    ThreadBits m_thread{"Watchdog"};
    // Steady-clock nanoseconds of the deadline; 0 when disarmed. Atomic, because the
    // pool renews it on every queued and started job.
    std::atomic<std::int64_t> m_kickDeadline{0};

private:
    void Loop();

    const std::chrono::nanoseconds m_kickDelay;
};

}  // namespace qdrm::lib
