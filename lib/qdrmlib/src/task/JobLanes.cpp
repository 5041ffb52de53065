#include "JobLanes.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "qdrmlib/TimerManager.h"

namespace qdrm::lib::detail {

namespace {

// How often the waiting jobs are looked at for clients that left: as often as a session
// looks at its peer while its answer is built.
constexpr auto kSweepPeriod = std::chrono::milliseconds(200);

bool HasLeft(const JobLanes::LeftFlag& left) { return left && left->load(); }

// The job of a lane the calling worker runs, for GiveTurn and LeaveTurn.
struct RunningLaneJob {
    JobLanes* lanes = nullptr;
    void* job = nullptr;
};
thread_local RunningLaneJob tls_running;

// The calling worker runs a job of a lane for the life of the scope, however the job ends.
class RunningScope {
public:
    explicit RunningScope(RunningLaneJob running) : m_outer(std::exchange(tls_running, running)) {}
    ~RunningScope() { tls_running = m_outer; }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    const RunningLaneJob m_outer;
};

}  // namespace

// A job of a lane on the pool. It tells the lanes when it ended, also when the pool
// dropped it unrun, so that neither its turn nor its lane's worker is ever lost.
class JobLanes::LaneJob : public Job {
public:
    LaneJob(std::weak_ptr<JobLanes> lanes, std::string lane, Entry entry)
        : m_lanes(std::move(lanes)),
          m_lane(std::move(lane)),
          m_job(std::move(entry.job)),
          m_left(std::move(entry.left)),
          m_giving(entry.mayGiveTurn) {}
    ~LaneJob() override { End(); }
    LaneJob(const LaneJob&) = delete;
    LaneJob& operator=(const LaneJob&) = delete;

    void run() override {
        {
            const std::shared_ptr<JobLanes> lanes = m_lanes.lock();
            const RunningScope running({lanes.get(), this});
            m_job->run();
        }
        End();
    }
    void abort() override {
        Job::abort();
        m_job->abort();
    }
    const char* ToString(JobText& out) const override { return m_job->ToString(out); }

private:
    friend class JobLanes;

    void End() {
        if (m_ended.exchange(true)) return;
        if (const std::shared_ptr<JobLanes> lanes = m_lanes.lock()) lanes->Ended(*this);
    }

    const std::weak_ptr<JobLanes> m_lanes;
    const std::string m_lane;
    const std::shared_ptr<Job> m_job;
    const LeftFlag m_left;
    // Counted in m_giving; under the lanes' mutex.
    bool m_giving;
    // Off its turn after LeaveTurn; only its own thread reads it.
    bool m_aside = false;
    std::atomic<bool> m_ended{false};
};

JobLanes::JobLanes(std::size_t workersPerLane, std::size_t turns, PostToPool post, Parking parking)
    : m_workersPerLane(workersPerLane),
      m_turns(std::max<std::size_t>(turns, 1)),
      m_post(std::move(post)),
      m_parking(std::move(parking)) {}

JobLanes::~JobLanes() = default;

bool JobLanes::Post(std::string_view lane, std::shared_ptr<Job> job, LeftFlag left, bool mayGiveTurn) {
    std::shared_ptr<LaneJob> start;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        auto found = m_lanes.find(lane);
        if (found == m_lanes.end()) found = m_lanes.emplace(std::string(lane), Lane{}).first;
        Lane& queue = found->second;
        queue.waiting.push_back({std::move(job), std::move(left), mayGiveTurn});
        // Lanes that wait for a turn are in rotation, and only while every turn is taken.
        if (queue.holding >= m_workersPerLane || m_active >= m_turns || queue.waiting.size() > 1 || !MayStart(queue)) {
            ++m_waiting;
            Enrol(found->first, queue);
            PlanSweep();
            return true;
        }
        Entry entry = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        ++queue.holding;
        ++m_active;
        m_giving += entry.mayGiveTurn ? 1 : 0;
        start = std::make_shared<LaneJob>(weak_from_this(), found->first, std::move(entry));
    }
    // A copy stays here: a refused job ends, and gives its worker on, only once the lanes
    // are closed.
    if (m_post(start)) return true;
    // The pool stops: what waits would never run.
    Close();
    return false;
}

bool JobLanes::GiveTurn() {
    const RunningLaneJob running = tls_running;
    return running.lanes && running.lanes->GiveTurn(*static_cast<LaneJob*>(running.job));
}

bool JobLanes::LeaveTurn() {
    const RunningLaneJob running = tls_running;
    return running.lanes && running.lanes->LeaveTurn(*static_cast<LaneJob*>(running.job));
}

void JobLanes::ReturnToTurn() {
    const RunningLaneJob running = tls_running;
    if (running.lanes) running.lanes->ReturnToTurn(*static_cast<LaneJob*>(running.job));
}

bool JobLanes::MayStart(const Lane& lane) const {
    return lane.waiting.empty() || !lane.waiting.front().mayGiveTurn || m_giving < kMaxParked;
}

bool JobLanes::WantsTurn(const Lane& lane) const {
    return !lane.parked.empty() || (lane.holding < m_workersPerLane && !lane.waiting.empty());
}

void JobLanes::Enrol(const std::string& name, Lane& lane) {
    if (lane.inRotation || !WantsTurn(lane)) return;
    // A lane whose next job finds no room waits apart, until a job that may give its turn
    // ends; one of its jobs waiting for its turn again takes it into the rotation.
    if (lane.parked.empty() && !MayStart(lane)) {
        if (!std::exchange(lane.heldBack, true)) m_heldBack.push_back(name);
        return;
    }
    if (std::exchange(lane.heldBack, false)) m_heldBack.erase(std::find(m_heldBack.begin(), m_heldBack.end(), name));
    lane.inRotation = true;
    m_rotation.push_back(name);
}

void JobLanes::Forget(Lanes::iterator lane) {
    for (auto [listed, list] : {std::pair{lane->second.inRotation, &m_rotation}, std::pair{lane->second.heldBack, &m_heldBack}})
        if (listed)
            if (const auto named = std::find(list->begin(), list->end(), lane->first); named != list->end())
                list->erase(named);
    m_lanes.erase(lane);
}

void JobLanes::GiveFreeTurns(std::vector<std::shared_ptr<LaneJob>>& starting, std::vector<Entry>& left) {
    while (!m_closed && m_active < m_turns && !m_rotation.empty()) {
        const std::string name = std::move(m_rotation.front());
        m_rotation.pop_front();
        const auto found = m_lanes.find(name);
        if (found == m_lanes.end()) continue;
        Lane& lane = found->second;
        lane.inRotation = false;
        if (!lane.parked.empty()) {
            ParkedJob* next = lane.parked.front();
            lane.parked.pop_front();
            next->given = true;
            ++m_active;
            next->condition.notify_one();
        } else {
            while (lane.holding < m_workersPerLane && !lane.waiting.empty()) {
                if (HasLeft(lane.waiting.front().left)) {
                    left.push_back(std::move(lane.waiting.front()));
                    lane.waiting.pop_front();
                    --m_waiting;
                    continue;
                }
                // Passed over, with no turn taken, until there is room for it.
                if (!MayStart(lane)) break;
                Entry next = std::move(lane.waiting.front());
                lane.waiting.pop_front();
                --m_waiting;
                ++lane.holding;
                ++m_active;
                m_giving += next.mayGiveTurn ? 1 : 0;
                starting.push_back(std::make_shared<LaneJob>(weak_from_this(), name, std::move(next)));
                break;
            }
        }
        Enrol(name, lane);
        if (lane.holding == 0 && lane.waiting.empty()) Forget(found);
    }
}

void JobLanes::Start(std::vector<std::shared_ptr<LaneJob>>& starting, std::vector<Entry>& left) {
    HandOut(left);
    for (const std::shared_ptr<LaneJob>& job : starting) {
        if (m_post(job)) continue;
        // Closed before the refused job ends (with `starting`) and gives its turn on.
        Close();
        break;
    }
    starting.clear();
}

void JobLanes::Ended(const LaneJob& job) {
    std::vector<Entry> left;
    std::vector<std::shared_ptr<LaneJob>> starting;
    {
        // The turn and the lane's place are given on in the same step, so that a newcomer
        // never passes those that wait.
        std::lock_guard lock(m_mutex);
        if (job.m_giving && m_giving-- == kMaxParked) {
            // Room for one more: the lanes held back take their places in the rotation again.
            for (std::string& name : std::exchange(m_heldBack, {}))
                if (const auto held = m_lanes.find(name); held != m_lanes.end()) {
                    held->second.heldBack = false;
                    Enrol(held->first, held->second);
                }
        }
        const auto found = m_lanes.find(job.m_lane);
        if (found == m_lanes.end()) return;
        Lane& queue = found->second;
        --queue.holding;
        --m_active;
        Enrol(found->first, queue);
        if (queue.holding == 0 && queue.waiting.empty()) Forget(found);
        GiveFreeTurns(starting, left);
    }
    Start(starting, left);
}

void JobLanes::GiveUpTurn(std::vector<std::shared_ptr<LaneJob>>& starting, std::vector<Entry>& left) {
    ++m_parked;
    --m_active;
    GiveFreeTurns(starting, left);
}

bool JobLanes::GiveTurn(LaneJob& job) {
    ParkedJob parked;
    std::vector<Entry> leaving;
    std::vector<std::shared_ptr<LaneJob>> starting;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_lanes.find(job.m_lane);
        if (m_closed || found == m_lanes.end() || job.m_aside) return false;
        Lane& own = found->second;
        // Only the lane's own jobs wait: this job goes first among them anyway.
        if (m_rotation.size() <= (own.inRotation ? 1u : 0u)) return false;
        // A job not marked as one that may give its turn becomes one if there is room.
        if (!job.m_giving) {
            if (m_giving >= kMaxParked) return false;
            ++m_giving;
            job.m_giving = true;
        }
        own.parked.push_back(&parked);
        // Behind every other lane that waits, its own place in the rotation included.
        if (own.inRotation) {
            const auto named = std::find(m_rotation.begin(), m_rotation.end(), found->first);
            if (named != m_rotation.end()) m_rotation.erase(named);
            own.inRotation = false;
        }
        Enrol(found->first, own);
        GiveUpTurn(starting, leaving);
    }
    Start(starting, leaving);
    // The worker waits here, the job's hub and its place in the lane held meanwhile.
    m_parking(true);
    WaitForTurn(job, parked);
    m_parking(false);
    return true;
}

bool JobLanes::LeaveTurn(LaneJob& job) {
    std::vector<Entry> leaving;
    std::vector<std::shared_ptr<LaneJob>> starting;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_lanes.find(job.m_lane);
        if (m_closed || found == m_lanes.end() || job.m_aside) return false;
        job.m_aside = true;
        GiveUpTurn(starting, leaving);
    }
    Start(starting, leaving);
    m_parking(true);
    return true;
}

void JobLanes::ReturnToTurn(LaneJob& job) {
    if (!job.m_aside) return;
    job.m_aside = false;
    ParkedJob parked;
    std::vector<Entry> leaving;
    std::vector<std::shared_ptr<LaneJob>> starting;
    {
        std::lock_guard lock(m_mutex);
        // Ahead of the rest of its lane; its lane keeps its place in the rotation.
        if (const auto found = m_lanes.find(job.m_lane); !m_closed && found != m_lanes.end()) {
            found->second.parked.push_back(&parked);
            Enrol(found->first, found->second);
            GiveFreeTurns(starting, leaving);
        }
    }
    Start(starting, leaving);
    WaitForTurn(job, parked);
    m_parking(false);
}

void JobLanes::WaitForTurn(const LaneJob& job, ParkedJob& parked) {
    std::unique_lock lock(m_mutex);
    while (!parked.given && !m_closed && !HasLeft(job.m_left)) parked.condition.wait_for(lock, kSweepPeriod);
    if (!parked.given) {
        // Its client left, or the pool stops: it goes on at once, beyond the turns, to end
        // at its next step.
        if (const auto found = m_lanes.find(job.m_lane); found != m_lanes.end()) {
            auto& queue = found->second.parked;
            queue.erase(std::remove(queue.begin(), queue.end(), &parked), queue.end());
        }
        ++m_active;
    }
    --m_parked;
}

void JobLanes::TakeLeft(Lane& lane, std::vector<Entry>& out) {
    for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {
        if (!HasLeft(it->left)) {
            ++it;
            continue;
        }
        out.push_back(std::move(*it));
        it = lane.waiting.erase(it);
    }
}

void JobLanes::Sweep() {
    std::vector<Entry> left;
    std::shared_ptr<TimerHandleBase> fired;
    {
        std::lock_guard lock(m_mutex);
        fired = std::move(m_sweep);
        if (m_closed) return;
        for (auto it = m_lanes.begin(); it != m_lanes.end();) {
            const std::size_t before = left.size();
            Lane& lane = it->second;
            TakeLeft(lane, left);
            m_waiting -= left.size() - before;
            if (lane.holding == 0 && lane.waiting.empty()) {
                Forget(it++);
                continue;
            }
            // A held-back job whose client left may have been all that kept its lane apart.
            if (lane.heldBack) Enrol(it->first, lane);
            ++it;
        }
        if (m_waiting != 0) PlanSweep();
    }
    HandOut(left);
}

void JobLanes::PlanSweep() {
    if (m_sweep) return;
    m_sweep = TimerManager::AddQuiet(
        kSweepPeriod,
        [weak = weak_from_this()] {
            if (const std::shared_ptr<JobLanes> lanes = weak.lock()) lanes->Sweep();
        },
        "Lanes: clients that left");
}

void JobLanes::HandOut(std::vector<Entry>& entries) {
    // Each ends at once on its worker, as its client left; one the pool refuses goes here.
    for (Entry& entry : entries) m_post(std::move(entry.job));
    entries.clear();
}

std::size_t JobLanes::Close() {
    Lanes dropped;
    std::shared_ptr<TimerHandleBase> sweep;
    std::size_t count;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // Parked jobs go on, to end at their next step.
        for (auto& [name, lane] : m_lanes)
            for (ParkedJob* parked : lane.parked) parked->condition.notify_one();
        dropped.swap(m_lanes);
        m_rotation.clear();
        m_heldBack.clear();
        count = std::exchange(m_waiting, 0);
        sweep = std::move(m_sweep);
    }
    // The jobs let go of what they hold (their clients' sessions) outside the lock.
    return count;
}

std::size_t JobLanes::Waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

std::size_t JobLanes::Parked() const {
    std::lock_guard lock(m_mutex);
    return m_parked;
}

}  // namespace qdrm::lib::detail
