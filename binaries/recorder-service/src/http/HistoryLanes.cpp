/*
 * Runs callers' work on threads divided into lanes, each with a queue of its own, so that a
 * crowded lane does not hold up the others. Run queues a ticket and blocks until a Serve thread
 * has finished it, or withdraws it and returns false. One mutex guards the queues, busy counts and
 * ticket states, but is released while the work itself runs.
 */
#include "qdrmrecorder/http/HistoryLanes.h"

#include <algorithm>
#include <system_error>

#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/ThreadNames.h"

namespace qdrm::recorderhttp {

HistoryLanes::HistoryLanes(const char* name, std::vector<std::size_t> threads) : m_lanes(threads.size()) {
    for (std::size_t lane = 0; lane < threads.size(); ++lane) {
        for (std::size_t i = 0; i < threads[lane]; ++i) {
            try {
                m_threads.emplace_back([this, lane, name, i] {
                    const lib::ThreadNameScope named("%s:%zu:%zu", name, lane, i);
                    lib::CrashHandler::InitThread();
                    Serve(lane);
                });
            } catch (const std::system_error& e) {
                // Fewer threads; a lane without any answers busy.
                QDRM_LOG_WARN("%s: no thread for lane %zu : %s", name, lane, e.what());
                break;
            }
            // Threads started earlier may already be reading the lanes. Only threads that did
            // start are counted, as Run relies on the number.
            std::lock_guard lock(m_mutex);
            ++m_lanes[lane].m_threads;
        }
    }
}

HistoryLanes::~HistoryLanes() {
    {
        // Queued tickets are dropped, while work already running is finished before the joins
        // return.
        std::lock_guard lock(m_mutex);
        m_ending = true;
        for (Lane& lane : m_lanes) {
            lane.m_queue.clear();
            lane.m_work.notify_all();
        }
    }
    m_changed.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

bool HistoryLanes::Run(std::size_t lane, std::chrono::milliseconds wait, const std::function<void()>& work,
                       const std::function<bool()>& abandoned) {
    const auto ticket = std::make_shared<Ticket>();
    // A bare pointer to the caller's function is enough, since Run does not return while a thread
    // is using it.
    ticket->m_work = &work;
    std::unique_lock lock(m_mutex);
    if (m_ending || lane >= m_lanes.size()) return false;
    Lane& queue = m_lanes[lane];
    queue.m_queue.push_back(ticket);
    queue.m_work.notify_one();
    // The pool runs its other jobs on workers of its own meanwhile.
    const lib::TaskManager::WaitingScope waiting;
    const auto taken = [&ticket] { return ticket->m_state != Ticket::State::Queued; };
    const auto until = std::chrono::steady_clock::now() + wait;
    bool left = false;
    while (!taken() && !m_ending && !left && std::chrono::steady_clock::now() < until) {
        // Waking at least every kLook lets abandoned() be asked even when no ticket changes. It is
        // called with the mutex held, so it must be quick and must not call Run.
        m_changed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + kLook));
        left = !taken() && abandoned();
    }
    if (!taken()) {
        const auto found = std::find(queue.m_queue.begin(), queue.m_queue.end(), ticket);
        const auto ahead = static_cast<std::size_t>(found - queue.m_queue.begin());
        // Still queued behind busy threads, for a caller that left, or dropped by the end:
        // it never runs.
        if (m_ending || left || ahead >= queue.m_threads - queue.m_busy) {
            if (found != queue.m_queue.end()) queue.m_queue.erase(found);
            return false;
        }
    }
    // A ticket the end dropped before a thread took it never runs.
    m_changed.wait(lock, [&] { return ticket->m_state == Ticket::State::Done || (m_ending && !taken()); });
    if (!taken()) return false;
    if (ticket->m_error) std::rethrow_exception(ticket->m_error);
    return true;
}

void HistoryLanes::Serve(std::size_t lane) {
    Lane& queue = m_lanes[lane];
    std::unique_lock lock(m_mutex);
    for (;;) {
        queue.m_work.wait(lock, [&] { return m_ending || !queue.m_queue.empty(); });
        if (m_ending) return;
        const std::shared_ptr<Ticket> ticket = queue.m_queue.front();
        queue.m_queue.pop_front();
        ++queue.m_busy;
        // Changed under the same lock as the pop, so Run never sees a ticket that is out of the
        // queue but still Queued, except at the end.
        ticket->m_state = Ticket::State::Running;
        m_changed.notify_all();
        lock.unlock();
        try {
            (*ticket->m_work)();
        } catch (...) {
            // Kept for Run to rethrow in the caller's thread; escaping here it would end the
            // process.
            ticket->m_error = std::current_exception();
        }
        lock.lock();
        --queue.m_busy;
        ticket->m_state = Ticket::State::Done;
        m_changed.notify_all();
    }
}

}  // namespace qdrm::recorderhttp
