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
//
// A job waiting for its turn keeps its thread. So that a long job can always give its
// turn, the jobs that may (scripts, batches) hold threads only up to kMaxParked at once,
// running or waiting for their turn: past it such a job waits in its lane without a
// thread until one of them ends, while the lanes behind it go on. A job not marked so
// that gives its turn all the same counts among them from then on, when there is room.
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
    // Told (true) before a worker waits off its job's turn, and (false) once it has one again.
    using Parking = std::function<void(bool parked)>;

    // The most jobs that may give their turn holding threads at once, running or waiting
    // for their turn.
    static constexpr std::size_t kMaxParked = 256;

    JobLanes(std::size_t workersPerLane, std::size_t turns, PostToPool post, Parking parking);
    ~JobLanes();
    JobLanes(const JobLanes&) = delete;
    JobLanes& operator=(const JobLanes&) = delete;

    // Hands `job` to the pool when its lane holds fewer workers than allowed and a turn is
    // free; otherwise it waits at the lane's end. `left` (may be null) tells that its
    // client left. False, with nothing kept, when the pool takes no more jobs or the lanes
    // were closed.
    // `mayGiveTurn`: the job may give its turn (GiveTurn) between its steps.
    bool Post(std::string_view lane, std::shared_ptr<Job> job, LeftFlag left, bool mayGiveTurn = false);
    // Called by a job of a lane between two of its steps: while other lanes wait for a
    // turn, the calling worker gives its turn to them and waits until its lane's turn
    // comes again (or its client leaves, or the lanes close). False at once, with the turn
    // kept, when nobody else waits, the calling thread runs no job of a lane, or a job
    // not marked as one that may give its turn finds no room among them.
    static bool GiveTurn();
    // Called by a job of a lane before it waits for something another job may hold while
    // that one waits for its turn: the turn goes to others at once. False, with nothing
    // done, on a thread that runs no job of a lane or when it holds no turn.
    static bool LeaveTurn();
    // After LeaveTurn: waits until the job's lane gives it a turn again (or its client
    // leaves, or the lanes close).
    static void ReturnToTurn();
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
        bool mayGiveTurn = false;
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
        // Whether the lane is in m_heldBack.
        bool heldBack = false;
    };
    using Lanes = std::map<std::string, Lane, std::less<>>;

    bool GiveTurn(LaneJob& job);
    bool LeaveTurn(LaneJob& job);
    void ReturnToTurn(LaneJob& job);
    // Gives the calling job's turn on, counted as parked from then on: the jobs to start
    // go to `starting`, those whose client left to `left`; under m_mutex.
    void GiveUpTurn(std::vector<std::shared_ptr<LaneJob>>& starting, std::vector<Entry>& left);
    // Waits until `parked` is given a turn (or its client leaves, or the lanes close); the
    // job holds one from then on and is no longer counted as parked.
    void WaitForTurn(const LaneJob& job, ParkedJob& parked);
    // A job of `lane` ended on the pool (or was dropped there): its turn and its place in
    // the lane go on.
    void Ended(const LaneJob& job);
    // Whether the lane's next waiting job may start on a thread.
    bool MayStart(const Lane& lane) const;
    // Whether the lane has a job that may take a turn.
    bool WantsTurn(const Lane& lane) const;
    // Puts the lane at the end of the rotation if it wants a turn and is not there, or
    // with those held back by kMaxParked; under m_mutex.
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
    // Jobs that may give their turn holding threads, running or parked (kMaxParked).
    std::size_t m_giving = 0;
    // Lanes whose next job waits for one of those to end, in the order they came.
    std::deque<std::string> m_heldBack;
    // Planned while any job waits; without a timer manager a job of a client that left
    // goes when its turn comes.
    std::shared_ptr<TimerHandleBase> m_sweep;
    bool m_closed = false;
};

}  // namespace qdrm::lib::detail
