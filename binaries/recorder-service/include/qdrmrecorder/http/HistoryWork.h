#pragma once
// The answers that read histories and lists: a year of samples takes seconds to read, so
// they run on the job pool (never on a network thread) and only a few at once, each
// within a time limit counted from its start. One that would pass the limit, waiting
// for its turn or reading, is answered 503 with a text that says how to narrow it.
#include <chrono>
#include <cstddef>
#include <optional>

#include "qdrmhttp/server/Message.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm::http {
class Query;
}

namespace qdrm::recorderhttp {

class HistoryWork {
public:
    static constexpr std::size_t kAtOnce = 2;
    static constexpr std::chrono::milliseconds kTimeLimit{15000};
    // Milliseconds in place of kTimeLimit (for tests).
    static constexpr const char* kTimeLimitVariable = "QUENDARIUM_RECORDER_HISTORY_LIMIT";

    static void SetTimeLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds TimeLimit();

    // Waits for a turn until the time limit, counted as a waiting pool worker meanwhile
    // (the pool then runs its other jobs on workers of its own). While the turn is held,
    // the reads of this thread stop at the limit.
    HistoryWork();
    ~HistoryWork();
    HistoryWork(const HistoryWork&) = delete;
    HistoryWork& operator=(const HistoryWork&) = delete;

    // False: no turn came within the limit.
    bool Started() const { return m_started; }

private:
    bool m_started = false;
    std::optional<RecorderDB::ReadDeadline> m_deadline;
};

// 503: the answer would take longer than the time limit; `narrowing` says what narrows
// it (null when nothing does).
void SendTooLong(http::Response& response, const http::Query& query, const char* narrowing);

}  // namespace qdrm::recorderhttp
