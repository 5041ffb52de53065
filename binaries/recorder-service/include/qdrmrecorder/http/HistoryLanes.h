#pragma once
// A fixed set of threads for the work of the histories and lists, in lanes: a lane's
// threads take its work in the order it came. The caller waits for its work's end; work
// that no thread of its lane took within the caller's wait is withdrawn unrun. Fixed
// threads rather than the job pool's temporary workers: what a long history allocates
// stays in the few arenas of these threads, where the next one finds it again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qdrm::recorderhttp {

class HistoryLanes {
public:
    // One lane of `threads[i]` threads for each entry, each thread named after `name`.
    HistoryLanes(const char* name, std::vector<std::size_t> threads);
    // Withdraws the work still waiting and joins the threads once their work has ended.
    ~HistoryLanes();
    HistoryLanes(const HistoryLanes&) = delete;
    HistoryLanes& operator=(const HistoryLanes&) = delete;

    // Runs `work` on a thread of `lane` and returns once it has ended, with what it threw
    // thrown again; false when no thread took it within `wait`, when `abandoned` (asked on
    // the calling thread while it waits, every kLook) said its caller left, or when the
    // lanes are ending: it then never runs.
    bool Run(std::size_t lane, std::chrono::milliseconds wait, const std::function<void()>& work,
             const std::function<bool()>& abandoned);

    static constexpr std::chrono::milliseconds kLook{100};

private:
    struct Ticket {
        const std::function<void()>* m_work;
        enum class State { Queued, Running, Done } m_state = State::Queued;
        std::exception_ptr m_error;
    };
    struct Lane {
        std::deque<std::shared_ptr<Ticket>> m_queue;
        std::condition_variable m_work;
        // Its threads, and those running work: a ticket among the first of the others is
        // taken however long they take to start or wake.
        std::size_t m_threads = 0;
        std::size_t m_busy = 0;
    };

    void Serve(std::size_t lane);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Lane> m_lanes;
    bool m_ending = false;
    std::vector<std::thread> m_threads;
};

}  // namespace qdrm::recorderhttp
