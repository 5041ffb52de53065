#pragma once
// The lanes of the job pool. The jobs of one lane (the requests that wait on one hub) hold
// at most a few workers at once; the others wait in the lane, in order, without a worker,
// so that one busy lane never holds the whole pool. A waiting job whose client left goes
// at once, to end on a worker without doing its work.
//
// All lanes together run at most so many jobs at once (their turns), fewer than the pool
// has workers, so that a job of no lane always finds one. Lanes that wait for a turn take
// them in rotation, one job each in turn; a long job gives its turn on between two of its
// steps while others wait (GiveTurn), and goes on once its lane's turn comes again, ahead
// of the rest of its lane and still holding its lane's place.
#include <atomic>
#include <condition_variable>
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
    // Told (true) before a worker waits for its job's turn to come again, and (false) after.
    using Parking = std::function<void(bool parked)>;

    // The most jobs that wait for their turn to come again at once; past it, a job keeps its turn.
    static constexpr std::size_t kMaxParked = 256;

    JobLanes(std::size_t workersPerLane, std::size_t turns, PostToPool post, Parking parking);
    ~JobLanes();
    JobLanes(const JobLanes&) = delete;
    JobLanes& operator=(const JobLanes&) = delete;

    // Hands `job` to the pool when its lane holds fewer workers than allowed and a turn is
    // free; otherwise it waits at the lane's end. `left` (may be null) tells that its
    // client left. False, with nothing kept, when the pool takes no more jobs or the lanes
    // were closed.
    bool Post(std::string_view lane, std::shared_ptr<Job> job, LeftFlag left);
    // Called by a job of a lane between two of its steps: while other lanes wait for a
    // turn, the calling worker gives its turn to them and waits until its lane's turn
    // comes again (or its client leaves, or the lanes close). False at once, with the turn
    // kept, when nobody else waits or the calling thread runs no job of a lane.
    static bool GiveTurn();
    // Drops every waiting job unrun and takes no more: the pool stops. How many it dropped.
    std::size_t Close();
    // Jobs waiting in every lane.
    std::size_t Waiting() const;
    // Jobs of lanes that wait for their turn to come again.
    std::size_t Parked() const;

private:
    class LaneJob;
    struct Entry {
        std::shared_ptr<Job> job;
        LeftFlag left;
    };
    // A job that gave its turn and waits for it on its own worker.
    struct ParkedJob {
        std::condition_variable condition;
        bool given = false;
    };
    struct Lane {
        // Jobs of the lane handed to the pool and not yet ended, parked ones too.
        std::size_t holding = 0;
        std::deque<Entry> waiting;
        // Jobs of the lane waiting for their turn to come again, in the order they gave it.
        std::deque<ParkedJob*> parked;
        // Whether the lane is in m_rotation.
        bool inRotation = false;
    };
    using Lanes = std::map<std::string, Lane, std::less<>>;

    bool GiveTurn(const std::string& lane, const LeftFlag& left);
    // A job of `lane` ended on the pool (or was dropped there): its turn and its place in
    // the lane go on.
    void Ended(const std::string& lane);
    // Whether the lane has a job that may take a turn.
    bool WantsTurn(const Lane& lane) const;
    // Puts the lane at the end of the rotation if it wants a turn and is not there; under m_mutex.
    void Enrol(const std::string& name, Lane& lane);
    // Removes a lane that holds and keeps nothing any more; under m_mutex.
    void Forget(Lanes::iterator lane);
    // Gives the free turns to the lanes in rotation, one job of a lane at a time: a parked
    // job first, else the lane's next waiting one. Jobs to start go to `starting`, those
    // of clients that left to `left`; under m_mutex.
    void GiveFreeTurns(std::vector<std::shared_ptr<LaneJob>>& starting, std::vector<Entry>& left);
    // Hands the jobs that were given a turn to the pool, and those whose client left;
    // outside the lock.
    void Start(std::vector<std::shared_ptr<LaneJob>>& starting, std::vector<Entry>& left);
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
    const std::size_t m_turns;
    const PostToPool m_post;
    const Parking m_parking;
    mutable std::mutex m_mutex;
    Lanes m_lanes;
    // Lanes waiting for a turn, in the order they take the next ones; a name whose lane
    // no longer wants one is passed over.
    std::deque<std::string> m_rotation;
    // Jobs of lanes holding a turn: handed to the pool and neither parked nor ended.
    std::size_t m_active = 0;
    std::size_t m_waiting = 0;
    std::size_t m_parked = 0;
    // Planned while any job waits; without a timer manager a job of a client that left
    // goes when its turn comes.
    std::shared_ptr<TimerHandleBase> m_sweep;
    bool m_closed = false;
};

}  // namespace qdrm::lib::detail
