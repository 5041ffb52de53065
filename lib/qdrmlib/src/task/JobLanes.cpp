#include "JobLanes.h"

#include <chrono>
#include <utility>

#include "qdrmlib/TimerManager.h"

namespace qdrm::lib::detail {

namespace {

// How often the waiting jobs are looked at for clients that left: as often as a session
// looks at its peer while its answer is built.
constexpr auto kSweepPeriod = std::chrono::milliseconds(200);

bool HasLeft(const JobLanes::LeftFlag& left) { return left && left->load(); }

}  // namespace

// A job of a lane on the pool. It tells the lanes when it ended, also when the pool
// dropped it unrun, so that a worker of the lane is never lost.
class JobLanes::LaneJob : public Job {
public:
    LaneJob(std::weak_ptr<JobLanes> lanes, std::string lane, std::shared_ptr<Job> job)
        : m_lanes(std::move(lanes)), m_lane(std::move(lane)), m_job(std::move(job)) {}
    ~LaneJob() override { End(); }
    LaneJob(const LaneJob&) = delete;
    LaneJob& operator=(const LaneJob&) = delete;

    void run() override {
        m_job->run();
        End();
    }
    void abort() override {
        Job::abort();
        m_job->abort();
    }
    const char* ToString(JobText& out) const override { return m_job->ToString(out); }

private:
    void End() {
        if (m_ended.exchange(true)) return;
        if (const std::shared_ptr<JobLanes> lanes = m_lanes.lock()) lanes->Ended(m_lane);
    }

    const std::weak_ptr<JobLanes> m_lanes;
    const std::string m_lane;
    const std::shared_ptr<Job> m_job;
    std::atomic<bool> m_ended{false};
};

JobLanes::JobLanes(std::size_t workersPerLane, PostToPool post)
    : m_workersPerLane(workersPerLane), m_post(std::move(post)) {}

JobLanes::~JobLanes() = default;

bool JobLanes::Post(std::string_view lane, std::shared_ptr<Job> job, LeftFlag left) {
    std::shared_ptr<LaneJob> start;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        auto found = m_lanes.find(lane);
        if (found == m_lanes.end()) found = m_lanes.emplace(std::string(lane), Lane{}).first;
        Lane& queue = found->second;
        if (queue.running >= m_workersPerLane) {
            queue.waiting.push_back({std::move(job), std::move(left)});
            ++m_waiting;
            PlanSweep();
            return true;
        }
        ++queue.running;
        start = std::make_shared<LaneJob>(weak_from_this(), found->first, std::move(job));
    }
    // A copy stays here: a refused job ends, and gives its worker on, only once the lanes
    // are closed.
    if (m_post(start)) return true;
    // The pool stops: what waits would never run.
    Close();
    return false;
}

void JobLanes::Ended(const std::string& lane) {
    std::vector<Entry> left;
    std::vector<std::shared_ptr<LaneJob>> starting;
    {
        // The worker is given on in the same step, so that a newcomer never passes those
        // that wait.
        std::lock_guard lock(m_mutex);
        const auto found = m_lanes.find(lane);
        if (found == m_lanes.end()) return;
        Lane& queue = found->second;
        --queue.running;
        while (!m_closed && queue.running < m_workersPerLane && !queue.waiting.empty()) {
            Entry next = std::move(queue.waiting.front());
            queue.waiting.pop_front();
            --m_waiting;
            if (HasLeft(next.left)) {
                left.push_back(std::move(next));
                continue;
            }
            ++queue.running;
            starting.push_back(std::make_shared<LaneJob>(weak_from_this(), lane, std::move(next.job)));
        }
        if (queue.running == 0 && queue.waiting.empty()) m_lanes.erase(found);
    }
    HandOut(left);
    for (const std::shared_ptr<LaneJob>& job : starting) {
        if (m_post(job)) continue;
        // Closed before the refused job ends (with `starting`) and gives its worker on.
        Close();
        return;
    }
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
            TakeLeft(it->second, left);
            m_waiting -= left.size() - before;
            if (it->second.running == 0 && it->second.waiting.empty())
                it = m_lanes.erase(it);
            else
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
        dropped.swap(m_lanes);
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

}  // namespace qdrm::lib::detail
