#include "NotificationTarget.h"

#include <utility>
#include <vector>

namespace qdrm::api {

namespace {

// Every connection's queued notifications, and the job that runs them: at most one is
// queued or running at a time.
struct Queue {
    std::mutex mutex;
    std::vector<std::function<void()>> pending;
    // The ticket of the job queued or running; 0 when there is none.
    std::uint64_t job = 0;
    std::uint64_t lastTicket = 0;
};

Queue& TheQueue() {
    // Never destroyed: connections may post until the process ends.
    static Queue* queue = new Queue;
    return *queue;
}

// Held by the job's function: a job the pool drops unrun lets the next Post queue another.
class Ticket {
public:
    explicit Ticket(std::uint64_t number) : m_number(number) {}
    ~Ticket() {
        Queue& queue = TheQueue();
        std::lock_guard lock(queue.mutex);
        if (queue.job == m_number) queue.job = 0;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    std::uint64_t Number() const { return m_number; }

private:
    const std::uint64_t m_number;
};

void RunQueued(const Ticket& ticket) {
    Queue& queue = TheQueue();
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.pending.empty() || queue.job != ticket.Number()) {
                if (queue.job == ticket.Number()) queue.job = 0;
                return;
            }
            batch.swap(queue.pending);
        }
        for (const auto& each : batch) each();
    }
}

}  // namespace

void JsonRpcApi::NotificationTarget::Post(const std::shared_ptr<NotificationTarget>& target, const char* what,
                                          Work work) {
    Queue& queue = TheQueue();
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard lock(queue.mutex);
        queue.pending.push_back([target, work = std::move(work)] { target->Run(work); });
        if (queue.job != 0) return;
        queue.job = ++queue.lastTicket;
        ticket = std::make_shared<Ticket>(queue.job);
    }
    const bool queued = lib::TaskManager::Post(std::make_shared<lib::JobWrapper>(
        [ticket] { RunQueued(*ticket); }, (std::string("DCC Notify ") + what).c_str()));
    if (queued) return;
    // No pool (the process stops): what waits is dropped, as its jobs would have been.
    std::lock_guard lock(queue.mutex);
    queue.pending.clear();
}

}  // namespace qdrm::api
