#pragma once
// SIGTERM and SIGINT while the start opens the database. The main loop, which takes them,
// runs only once the start is done, and the start may check a whole file first (one that a
// stop which was not clean left: minutes for a large one), longer than a service manager
// waits for a stop. A signal taken here asks the start to stop through the token; it is
// raised again when the watch ends, for the main loop to take as any stop.
#include <atomic>
#include <stop_token>
#include <thread>

namespace qdrm {

class StopSignalsAtStart {
public:
    // The signals are blocked in every thread (the program blocks them first thing).
    StopSignalsAtStart();
    ~StopSignalsAtStart();
    StopSignalsAtStart(const StopSignalsAtStart&) = delete;
    StopSignalsAtStart& operator=(const StopSignalsAtStart&) = delete;

    std::stop_token Token() const { return m_stop.get_token(); }
    // A stop signal came during the start.
    bool Taken() const { return m_taken.load() != 0; }

private:
    std::stop_source m_stop;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_taken{0};
    std::thread m_thread;
};

}  // namespace qdrm
