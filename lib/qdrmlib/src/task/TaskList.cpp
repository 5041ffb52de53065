/*
 * Launches a set of child jobs on the shared pool and tracks each until it ends. RunAll returns
 * once they are queued, RunAndWaitForAll also waits, and RunSequentially lets only a limited
 * number run at a time. A launch raises the run number, and Report counts a finished or dropped
 * child only for the run that launched it, then wakes the waiting thread when needed. m_runMutex
 * keeps the runs that wait, and clear, apart from each other; m_waitMutex is held while reports
 * and abort change counts and states.
 */
#include "qdrmlib/TaskList.h"

#include <boost/container/small_vector.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "LogSections.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::lib {

namespace {

constexpr const char* kListSeparator = "\n    ";
using Texts = boost::container::small_vector<std::string, 16>;
using Clock = std::chrono::steady_clock;

std::string JoinTexts(const Texts& texts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) joined.append(separator);
        joined.append(texts[i]);
    }
    return joined;
}

std::string TextOf(const Job& job) {
    JobText text;
    return job.ToString(text);
}

// Asked before a job's text is built, so that the text costs nothing while debug lines are off.
bool TaskDebugEnabled() {
    auto* logger = logger::default_logger();
    return logger && logger->IsEnabled(logger::level::Debug, kTaskSection);
}

}  // namespace

TaskList::~TaskList() {
    std::scoped_lock lock(m_runMutex, m_waitMutex);
    m_childSequence.clear();
    m_childTasks.clear();
}

void TaskList::Add(std::function<void()> function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    auto job = std::make_shared<JobWrapper>(std::move(function), format, args);
    va_end(args);
    Add(job);
}

// A job that is already a child is not added twice: its state is reset so that it can be launched
// again under the number it has.
void TaskList::Add(const std::shared_ptr<Job>& job) {
    if (TaskDebugEnabled()) QDRM_LOG_DEBUG(kTaskSection, "TaskList::Add : %s", TextOf(*job).c_str());
    job->m_taskList = shared_from_this();  // std::bad_weak_ptr when the list is not shared
    std::lock_guard lock(m_waitMutex);
    if (auto found = m_childSequence.find(job.get()); found != m_childSequence.end()) {
        State& state = m_childTasks.at(found->second).state;
        state.startTime = {};
        state.aborted = false;
        state.completed = false;
        return;
    }
    const std::uint64_t sequence = m_nextSequence++;
    Child& child = m_childTasks[sequence];
    child.job = job;
    m_childSequence.emplace(job.get(), sequence);
}

// Starts a new run of all children without waiting for them. The states and counts are reset
// before the first child is queued, since a child may finish while the others are still being
// queued; with the full number launched set up front, such an early end cannot look like the end
// of the run.
void TaskList::Launch() {
    {
        // A list launched again waits for its new launch, not for the counts of the last one.
        std::lock_guard lock(m_waitMutex);
        // Reports for children still marked with an earlier number no longer count from here on.
        ++m_run;
        m_aborted = false;
        m_numCompleted = 0;
        m_numLaunched = m_childTasks.size();
        for (auto& entry : m_childTasks) {
            State& state = entry.second.state;
            state.startTime = {};
            state.aborted = false;
            state.completed = false;
        }
    }
    for (auto& entry : m_childTasks) {
        if (TaskManager::m_shuttingDown) break;
        QueueChild(entry.second);
    }
}

// Puts the child in the pool for the current run, unless it is still there from an earlier one.
// One that still waits in the pool serves this run as it is; one that a worker already runs is
// marked to go again, and Report posts it once more when it ends.
void TaskList::QueueChild(Child& child) {
    {
        std::lock_guard lock(m_waitMutex);
        child.run = m_run;
        // An abort of an earlier run must not make the pool drop this launch.
        child.job->m_aborted = false;
        if (child.inPool) {
            child.again = child.job->m_runningWorker.load() > 0;
            return;
        }
        // Set before Post, outside the lock, because the job may run and report before Post
        // returns, and Report clears the mark.
        child.inPool = true;
    }
    if (TaskManager::Post(child.job)) return;
    std::lock_guard lock(m_waitMutex);
    child.inPool = false;
}

void TaskList::RunAll() { Launch(); }

void TaskList::RunAndWaitForAll() {
    // Held until the wait ends, so that clear or another waiting run cannot change the children or
    // the counts meanwhile.
    std::lock_guard run(m_runMutex);
    const std::size_t children = m_childTasks.size();
    QDRM_LOG_DEBUG(kTaskSection, "TaskList: Launching %zu child Jobs", children);
    Launch();
    QDRM_LOG_DEBUG(kTaskSection, "TaskList: Waiting for %zu child Jobs", children);
    WaitForAll();
    QDRM_LOG_DEBUG(kTaskSection, "TaskList: Completed %zu child Jobs", children);
}

// Waits until done holds, the pool shuts down or m_waitDeadline passes, so a return does not prove
// that done holds. The poll limit on each wait is needed because a shutdown or the deadline does
// not notify m_condition.
template <typename Done>
void TaskList::WaitUntil(Done done) {
    // A pool worker waiting here counts as blocked, so the pool can add workers.
    TaskManager::WaitingScope waiting;
    std::unique_lock lock(m_waitMutex);
    while (!done() && !TaskManager::IsShuttingDown() && Clock::now() < m_waitDeadline.load())
        m_condition.wait_for(lock, m_timeLimits.poll);
}

void TaskList::WaitForAll() {
    // At least, not equal: abort sets the completed count to all children, which in a queued run
    // may exceed those launched, such as 10 against 4.
    WaitUntil([this] { return m_numCompleted.load() >= m_numLaunched.load(); });
}

void TaskList::WaitForAvailableWorker() {
    // An abort ends this wait too, since it leaves m_numRunning as it is.
    WaitUntil([this] { return m_numRunning.load() < m_maxWorkers || m_aborted.load(); });
}

void TaskList::NotifyComplete(const std::shared_ptr<Job>& job) { Report(job, true); }

void TaskList::NotifyDropped(const std::shared_ptr<Job>& job) { Report(job, false); }

// Takes in the end of a job, run or dropped, in three steps: post it again if this run still needs
// it, leave it uncounted if its run is over, else mark it completed and wake whoever waits.
void TaskList::Report(const std::shared_ptr<Job>& job, bool ran) {
    std::lock_guard lock(m_waitMutex);
    const auto found = m_childSequence.find(job.get());
    if (found == m_childSequence.end()) {
        if (TaskDebugEnabled())
            QDRM_LOG_DEBUG(kTaskSection, "TaskList: %s finished, but it is no longer a child", TextOf(*job).c_str());
        return;
    }
    Child& child = m_childTasks.at(found->second);
    State& state = child.state;
    // Each child counts once per run, and only for the run that launched it: a late
    // report from an earlier, aborted run must not finish or free a place in this one.
    const bool current = child.run == m_run && !state.completed;
    // Launched again while it ran, or after the worker had found it aborted: back to the pool.
    const bool again = std::exchange(child.again, false) || !ran;
    // A job dropped for an earlier abort has had its flag cleared by QueueChild and gets another
    // try here. With the flag set again, or when the pool refuses it, it goes on below and is
    // counted as ended, so that no wait hangs on it.
    if (current && again && !job->m_aborted.load()) {
        if (TaskManager::Post(job)) return;
    }
    child.inPool = false;
    if (!current) {
        if (TaskDebugEnabled())
            QDRM_LOG_DEBUG(kTaskSection, "TaskList: %s finished after its run was aborted",
                           TextOf(*job).c_str());
        return;
    }
    if (!ran) state.aborted = true;
    state.completed = true;
    // Only a queued run counts running children.
    if (m_queued) {
        std::uint64_t running = m_numRunning.load();
        // Lowers the count by one but never below zero, where the unsigned value would wrap. A
        // failed exchange loads the present value into running, and the loop tries again with
        // that.
        while (running != 0 && !m_numRunning.compare_exchange_weak(running, running - 1)) {
        }
    }
    const std::uint64_t completed = ++m_numCompleted;
    const std::uint64_t launched = m_numLaunched.load();
    if (m_queued)
        QDRM_LOG_DEBUG(kTaskSection, "Finished %zu/%zu of Queued TaskList (%zu running)", static_cast<std::size_t>(completed),
                       m_childTasks.size(), static_cast<std::size_t>(m_numRunning.load()));
    else
        QDRM_LOG_DEBUG(kTaskSection, "Finished %zu/%zu of TaskList", static_cast<std::size_t>(completed),
                       static_cast<std::size_t>(launched));
    // Both comparisons are needed as a queued run launches bit by bit: with 4 of 10 children
    // launched and all 4 ended, the counts match but the list is not complete.
    if (completed == launched && launched == m_childTasks.size()) {
        QDRM_LOG_DEBUG(kTaskSection, "TaskList: Complete, notifying");
        m_condition.notify_all();
    } else if (m_queued) {
        // A place came free: the queued run starts the next child now, not at its next poll.
        m_condition.notify_all();
    }
}

// Marks every unfinished child as ended and asks its job to stop, without waiting for jobs that
// are already running. Their later reports find the child completed and change no count.
void TaskList::abort() {
    {
        std::lock_guard lock(m_waitMutex);
        m_aborted = true;
        QDRM_LOG_DEBUG(kTaskSection, "Aborting TaskList (%zu/%zu completed)",
                       static_cast<std::size_t>(m_numCompleted.load()), static_cast<std::size_t>(m_numLaunched.load()));
        for (auto& entry : m_childTasks) {
            State& state = entry.second.state;
            if (state.completed) continue;
            state.aborted = true;
            state.completed = true;
            entry.second.job->abort();
        }
        // Lets WaitForAll and the loop of RunSequentially end at once.
        m_numCompleted = m_childTasks.size();
    }
    m_condition.notify_all();
}

// Equal counts alone are not enough: in a queued run they also match while children still wait to
// be launched, so each child's state is checked too. An empty list counts as finished.
bool TaskList::IsFinished() const {
    if (m_numCompleted.load() < m_numLaunched.load()) return false;
    for (const auto& entry : m_childTasks)
        if (!entry.second.state.completed && !entry.second.state.aborted) return false;
    return true;
}

// Waits for a run that holds m_runMutex to end. Jobs still in the pool after a plain Launch report
// later and are then found to be no child any more.
void TaskList::clear() {
    std::scoped_lock lock(m_runMutex, m_waitMutex);
    m_childSequence.clear();
    m_childTasks.clear();
    m_numLaunched = 0;
    m_numCompleted = 0;
}

// Runs the children through a limited number of places, each pass of the loop filling the free
// ones and then waiting. With 5 children and a limit of 2, the first pass starts two and waits for
// a place; once the fifth has started, nothing is pending and it waits for all.
void TaskList::RunSequentially(std::size_t maxWorkers) {
    std::uint64_t idle = 0;
    if (const TaskManager::Hold pool; pool) {
        const std::uint64_t threads = pool->m_numRunningThreads, jobs = pool->m_numRunningJobs;
        idle = threads > jobs ? threads - jobs : 0;
    }
    // Two idle threads are left to other work: 10 threads with 5 jobs give 5 idle and 3 spare, so
    // a maxWorkers of 4 becomes 3. With nothing spare, or no pool, the limit is still one, so that
    // the list moves on.
    const std::uint64_t spare = idle >= 2 ? idle - 2 : 0;
    std::uint64_t limit = maxWorkers;
    if (spare < limit) limit = spare;
    if (limit == 0) limit = 1;

    std::unique_lock run(m_runMutex);
    if (m_childTasks.empty()) return;

    const std::size_t total = m_childTasks.size();
    {
        std::lock_guard lock(m_waitMutex);
        ++m_run;
        m_aborted = false;
        m_numCompleted = 0;
        // Counted up as children start, unlike in Launch, which sets the full number at once.
        m_numLaunched = 0;
        m_numRunning = 0;
        m_queued = true;
        m_maxWorkers = limit;
    }
    Texts all;
    // Taken once for the whole run, as the messages below list every child, finished ones
    // included.
    for (const auto& entry : m_childTasks) all.push_back(TextOf(*entry.second.job));
    if (TaskDebugEnabled())
        QDRM_LOG_DEBUG(kTaskSection, "Running TaskList of %zu items as Queue on %zu workers - START\n    %s", total,
                       static_cast<std::size_t>(limit), JoinTexts(all, kListSeparator).c_str());

    const Clock::time_point start = Clock::now();
    const Clock::time_point reportTime = start + m_timeLimits.report;
    const Clock::time_point abortTime = start + m_timeLimits.abort;
    bool reported = false;
    std::size_t started = 0;

    // Texts of the children still waiting for a place; built only when a report or a
    // debug line shows them, since a pass happens for every child that finishes.
    const auto pendingTexts = [this] {
        Texts texts;
        for (const auto& entry : m_childTasks) {
            const State& state = entry.second.state;
            if (state.startTime == Clock::time_point{} && !state.aborted && !state.completed)
                texts.push_back(TextOf(*entry.second.job));
        }
        return texts;
    };

    while (m_numCompleted < total && !TaskManager::IsShuttingDown()) {
        QDRM_ASSERT(total == m_childTasks.size());
        std::size_t pendingCount = 0;
        std::size_t running = 0;
        bool startedThisPass = false;
        for (auto& entry : m_childTasks) {
            State& state = entry.second.state;
            const bool finished = state.aborted || state.completed;
            if (state.startTime == Clock::time_point{} && !finished) {
                if (m_numRunning < limit) {
                    // Raised before the child is queued, because its report may lower the count
                    // before QueueChild returns.
                    ++m_numRunning;
                    ++m_numLaunched;
                    ++started;
                    startedThisPass = true;
                    ++running;
                    QDRM_LOG_DEBUG(kTaskSection, "Starting Queued task (%zu/%zu) %zu/%zu running", started, total,
                                   static_cast<std::size_t>(m_numRunning.load()), static_cast<std::size_t>(limit));
                    // Marks the child as started: a later pass takes one with an empty start time,
                    // neither aborted nor completed, as still waiting for a place.
                    state.startTime = Clock::now();
                    if (!TaskManager::m_shuttingDown) QueueChild(entry.second);
                } else {
                    ++pendingCount;
                }
            } else if (!finished) {
                ++running;
            }
        }
        // Every child has ended, though the loop's condition was read before the last of them did.
        if (running == 0 && pendingCount == 0) break;

        const Clock::time_point now = Clock::now();
        if (!reported && now >= reportTime) {
            reported = true;
            const Texts pending = pendingTexts();
            Texts runningTexts;
            for (const auto& entry : m_childTasks) {
                const State& state = entry.second.state;
                if (state.startTime == Clock::time_point{} || state.aborted || state.completed) continue;
                std::string text = TextOf(*entry.second.job);
                FixedString<32> duration;
                text.append(" - Running for ");
                text.append(chrono::PrettyDuration(duration, Clock::now() - state.startTime));
                runningTexts.push_back(std::move(text));
            }
            if (runningTexts.empty() && pending.empty()) {
                QDRM_LOG_ERROR("TaskList running for more than 30 seconds, but no tasks running or waiting\n"
                               "All tasks were:\n    %s",
                               JoinTexts(all, kListSeparator).c_str());
                break;
            }
            if (pending.empty())
                QDRM_LOG_WARN("TaskList running for more than 30 seconds\nAll:\n    %s\nRunning:\n    %s",
                              JoinTexts(all, kListSeparator).c_str(), JoinTexts(runningTexts, kListSeparator).c_str());
            else
                QDRM_LOG_WARN("TaskList running for more than 30 seconds\nAll:\n    %s\nPending:\n    %s\n  Running:\n    %s",
                              JoinTexts(all, kListSeparator).c_str(), JoinTexts(pending, kListSeparator).c_str(),
                              JoinTexts(runningTexts, kListSeparator).c_str());
        }
        if (now >= abortTime) {
            QDRM_LOG_ERROR("TaskList running for more than 60 seconds, aborting remaining jobs\nAll tasks were:\n    %s",
                           JoinTexts(all, kListSeparator).c_str());
            // Marks the rest as ended, so the run can be left although a hanging job may still
            // occupy its worker.
            abort();
            break;
        }

        // The waits return at the next limit even while a child hangs.
        m_waitDeadline = reported ? abortTime : reportTime;
        if (started < total && pendingCount != 0) {
            if (startedThisPass && TaskDebugEnabled())
                QDRM_LOG_DEBUG(kTaskSection, "Waiting for a worker to come free - Pending tasks: %s",
                               JoinTexts(pendingTexts(), ", ").c_str());
            // Returns when a place is free, but also at the deadline or on an abort; the next pass
            // looks at the states afresh, so each case is handled there.
            WaitForAvailableWorker();
        } else if (m_numRunning != 0) {
            QDRM_LOG_DEBUG(kTaskSection, "All tasks started, waiting for completion");
            WaitForAll();
        }
    }
    // Takes the limit away again, or a later RunAndWaitForAll would stop waiting at this run's
    // deadline.
    m_waitDeadline = Clock::time_point::max();
    QDRM_LOG_DEBUG(kTaskSection, "Running TaskList of %zu items as Queue on %zu workers - END", total,
                   static_cast<std::size_t>(limit));
    // From here on reports leave m_numRunning alone, as a plain Launch does not count running
    // children.
    m_queued = false;
}

}  // namespace qdrm::lib
