/*
 * Shows the load of the task pool: a bar of running jobs against threads in the header, then
 * current and peak counters, lane figures and the running jobs. The values are read one after
 * another from atomics while the pool works, so the lines of one pass need not add up.
 */
#include <vector>

#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

void CoreStatusConsoleItemTasks::UpdateContent() {
    const lib::TaskManager* pool = lib::TaskManager::Instance();
    // The count of job objects does not come from the pool, so it is shown even when there is none
    // and the bar stays empty.
    const int jobs = static_cast<int>(lib::InstanceTracker<lib::Job>::m_instances.load());
    FixedString<64> bar;
    if (pool) AppendBar(bar, pool->m_numRunningJobs.load(), pool->m_numRunningThreads.load());
    AddHeader("          Tasks: \033[92m%s\033[39m (%d instances)", bar.c_str(), jobs);
    if (!m_expanded || !pool) return;
    // The counters are passed by reference and loaded only when their line is drawn. The casts to
    // size_t match the two %zu fields that a format given here must have, current value first and
    // peak second.
    const auto counter = [this](const char* format, const std::atomic<std::uint64_t>& now,
                                const std::atomic<std::uint64_t>& peak) {
        AddLine({}, format, static_cast<std::size_t>(now.load()), static_cast<std::size_t>(peak.load()));
    };
    counter("Running: \033[92m%3zu\033[39m (max: \033[92m%3zu\033[39m)", pool->m_numRunningJobs, pool->m_maxRunningJobs);
    counter("Pending: \033[92m%3zu\033[39m (max: \033[92m%3zu\033[39m)", pool->m_numPendingJobs, pool->m_maxPendingJobs);
    counter("Threads: \033[92m%3zu\033[39m (max: \033[92m%3zu\033[39m)", pool->m_numRunningThreads,
            pool->m_maxRunningThreads);
    counter("Waiting: \033[92m%3zu\033[39m (max: \033[92m%3zu\033[39m)", pool->m_numWaitingThreads,
            pool->m_maxWaitingThreads);
    counter("   Temp: \033[92m%3zu\033[39m (max: \033[92m%3zu\033[39m)", pool->m_numTempThreads, pool->m_maxTempThreads);
    // Requests that wait in their hub's queue without a thread, and those that wait for
    // their turn to come again on one.
    AddLine({}, "  Lanes: \033[92m%3zu\033[39m waiting, \033[92m%3zu\033[39m waiting for turns", pool->WaitingInLanes(),
            pool->WaitingForTurns());
    // An idle pool is not asked for its list. A job may still end after this check, in which case
    // the list is merely shorter.
    if (pool->m_numRunningJobs.load() == 0) return;
    std::vector<lib::TaskManager::RunningJobInfo> running;
    pool->GetRunningTaskInfo(running);
    // Taken once, so that the run times of the listed jobs are measured to the same moment.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& job : running) {
        const auto runtime = now - job.startTime;
        FixedString<32> time;
        chrono::PrettyDuration(time, runtime);
        // A job's name may quote a device (a cloud post names it) or a client.
        AddLine({}, "%5zu [Thr %zu]: %s (runtime %s%s\033[39m)", static_cast<std::size_t>(job.jobID),
                static_cast<std::size_t>(job.workerNumber), PrintableText(job.name).c_str(), RunTimeColour(runtime),
                time.c_str());
    }
}

}  // namespace qdrm::api
