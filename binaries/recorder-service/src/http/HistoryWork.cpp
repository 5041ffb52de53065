/*
 * Runs the making of history answers in two lanes, one for small pages and one for long windows,
 * so that the two kinds wait for their turns separately. KindOf sorts a query into its kind; Run
 * then takes hold of the shared lanes, waits for a turn and does the work under a read deadline.
 * The time limit and the turn wait are process-wide and can be changed while requests run.
 * SendTooLong and SendBusy word the 503 replies from those same two values. Stop is final: from
 * then on Run returns false without doing the work.
 */
#include "qdrmrecorder/http/HistoryWork.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RecorderRequest.h"
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/http/HistoryLanes.h"

namespace qdrm::recorderhttp {

namespace {

// Both values are in milliseconds, and atomic because the setters may run while other threads
// start work or word a reply.
std::atomic<std::int64_t> g_timeLimit{HistoryWork::kTimeLimit.count()};
std::atomic<std::int64_t> g_turnWait{HistoryWork::kTurnWait.count()};

// The lanes of the process, made at the first answer and ended by Stop. Whoever runs work
// holds them, so that a stop meanwhile ends them only after that work.
struct Lanes {
    // Guards both m_lanes and m_stopped.
    std::mutex m_mutex;
    std::shared_ptr<HistoryLanes> m_lanes;
    // Tells lanes not made yet from lanes already ended, as m_lanes is null in both cases; without
    // it the next request after Stop would make new ones.
    bool m_stopped = false;
};

Lanes& TheLanes() {
    static Lanes lanes;
    return lanes;
}

// Returns null once Stop has run. The lock keeps two first requests from each making their own
// lanes.
std::shared_ptr<HistoryLanes> HoldLanes() {
    Lanes& lanes = TheLanes();
    std::lock_guard lock(lanes.m_mutex);
    // The order of the list is the lane number that Run passes: 0 for long windows, 1 for small
    // pages.
    if (!lanes.m_lanes && !lanes.m_stopped)
        lanes.m_lanes = std::make_shared<HistoryLanes>("History", std::vector<std::size_t>{HistoryWork::kAtOnce, 1});
    return lanes.m_lanes;
}

// Whole seconds are shown as such: 30000 gives "30 s", while 1500 gives "1500 ms".
std::string Duration(std::int64_t milliseconds) {
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s" : std::to_string(milliseconds) + " ms";
}

}  // namespace

void HistoryWork::SetTimeLimit(std::chrono::milliseconds limit) { g_timeLimit = limit.count(); }

std::chrono::milliseconds HistoryWork::TimeLimit() { return std::chrono::milliseconds(g_timeLimit.load()); }

void HistoryWork::SetTurnWait(std::chrono::milliseconds wait) { g_turnWait = wait.count(); }

std::chrono::milliseconds HistoryWork::TurnWait() { return std::chrono::milliseconds(g_turnWait.load()); }

// A query without paging asks for its whole window and so counts as long. A page is small if its
// limit is from 1 to kSmallPage and it also ends within kSmallReach, so a short page far into the
// history is long too.
HistoryWork::Kind HistoryWork::KindOf(const http::Query& query) {
    if (!WantsPaging(query)) return Kind::LongWindow;
    const auto page = ReadPage(query);
    const std::int64_t limit = page.m_limit;
    const std::int64_t offset = page.m_offset;
    return limit > 0 && limit <= kSmallPage && offset >= 0 && offset + limit <= kSmallReach ? Kind::SmallPage
                                                                                            : Kind::LongWindow;
}

// Returns false after Stop, and otherwise what the lane reports.
bool HistoryWork::Run(Kind kind, const std::function<void()>& work) {
    const std::shared_ptr<HistoryLanes> lanes = HoldLanes();
    if (!lanes) return false;
    return lanes->Run(
        kind == Kind::SmallPage ? 1 : 0, TurnWait(),
        [&work, kind] {
            // The limit counts the work's own time, from its start here.
            const RecorderDB::ReadDeadline deadline(std::chrono::steady_clock::now() + TimeLimit());
            // Declared outside the condition so that, once set for a small page, it lasts until
            // work has returned, as the deadline does.
            std::optional<RecorderDB::SmallReads> small;
            if (kind == Kind::SmallPage) small.emplace();
            work();
        },
        // A client that left while its answer waited for a turn takes it with it.
        &lib::ClientWork::Abandoned);
}

void HistoryWork::Stop() {
    std::shared_ptr<HistoryLanes> lanes;
    {
        Lanes& all = TheLanes();
        std::lock_guard lock(all.m_mutex);
        all.m_stopped = true;
        // Taken out under the lock but released after it, so that ending the lanes does not hold
        // up callers of HoldLanes. A second Stop finds a null pointer and changes nothing.
        lanes = std::move(all.m_lanes);
    }
    // Ends here, or with the last work that holds them.
    lanes.reset();
}

// Replaces the whole response. A null narrowing leaves out the closing advice, for queries that
// cannot be narrowed.
void SendTooLong(http::Response& response, const http::Query& query, const char* narrowing) {
    std::string text = "The answer would take longer than " + Duration(HistoryWork::TimeLimit().count()) +
                       " to make: ask for it a page at a time (offset and a small limit)";
    if (narrowing) text.append(", or narrow it (").append(narrowing).append(")");
    response = http::CreateStandardHeader(*query.m_request, std::move(text), boost::beast::http::status::service_unavailable);
}

void SendBusy(http::Response& response, const http::Query& query) {
    const std::int64_t wait = HistoryWork::TurnWait().count();
    response = http::CreateStandardHeader(*query.m_request,
                                          "The recorder is busy answering other histories: no turn came within " +
                                              Duration(wait) + "; ask again later",
                                          boost::beast::http::status::service_unavailable);
    // Retry-After is in whole seconds, so the wait is rounded up: 1500 ms gives 2499 / 1000 = 2.
    // The lower bound turns a wait of 0 into 1.
    response.set(boost::beast::http::field::retry_after, std::to_string(std::max<std::int64_t>(1, (wait + 999) / 1000)));
}

}  // namespace qdrm::recorderhttp
