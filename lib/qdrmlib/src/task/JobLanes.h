#pragma once
// The lanes of the job pool. The jobs of one lane (the requests that wait on one hub) hold
// at most a few workers at once; the others wait in the lane, in order, without a worker,
// so that one busy lane never holds the whole pool. A waiting job whose client left goes
// at once, to end on a worker without doing its work.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/Job.h"

namespace qdrm::lib {
class TimerHandleBase;
}

namespace qdrm::lib::detail {

class JobLanes : public std::enable_shared_from_this<JobLanes> {
public:
    using LeftFlag = std::shared_ptr<const std::atomic<bool>>;
    // Queues a job on the pool; false when the pool takes no more.
    using PostToPool = std::function<bool(std::shared_ptr<Job>)>;

    JobLanes(std::size_t workersPerLane, PostToPool post);
    ~JobLanes();
    JobLanes(const JobLanes&) = delete;
    JobLanes& operator=(const JobLanes&) = delete;

    // Hands `job` to the pool when its lane holds fewer workers than allowed; otherwise it
    // waits at the lane's end. `left` (may be null) tells that its client left. False, with
    // nothing kept, when the pool takes no more jobs or the lanes were closed.
    bool Post(std::string_view lane, std::shared_ptr<Job> job, LeftFlag left);
    // Drops every waiting job unrun and takes no more: the pool stops. How many it dropped.
    std::size_t Close();
    // Jobs waiting in every lane.
    std::size_t Waiting() const;

private:
    class LaneJob;
    struct Entry {
        std::shared_ptr<Job> job;
        LeftFlag left;
    };
    struct Lane {
        // Jobs of the lane handed to the pool and not yet ended.
        std::size_t running = 0;
        std::deque<Entry> waiting;
    };
    using Lanes = std::map<std::string, Lane, std::less<>>;

    // A job of `lane` ended on the pool (or was dropped there): the next waiting ones go
    // while the lane has a worker to spare, and those of clients that left on the way.
    void Ended(const std::string& lane);
    // Hands every waiting job whose client left to the pool, and looks again later while
    // any job waits.
    void Sweep();
    // Moves the waiting entries of clients that left out of `lane`; under m_mutex.
    static void TakeLeft(Lane& lane, std::vector<Entry>& out);
    // Runs Sweep a little later unless it is planned already; under m_mutex.
    void PlanSweep();
    // Hands jobs that end at once (their client left) to the pool, outside the lock.
    void HandOut(std::vector<Entry>& entries);

    const std::size_t m_workersPerLane;
    const PostToPool m_post;
    mutable std::mutex m_mutex;
    Lanes m_lanes;
    std::size_t m_waiting = 0;
    // Planned while any job waits; without a timer manager a job of a client that left
    // goes when its turn comes.
    std::shared_ptr<TimerHandleBase> m_sweep;
    bool m_closed = false;
};

}  // namespace qdrm::lib::detail
