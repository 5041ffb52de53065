#include "qdrmrecorder/http/HistoryWork.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::recorderhttp {

namespace {

std::atomic<std::int64_t> g_timeLimit{HistoryWork::kTimeLimit.count()};

// The turns: how many are taken, and their waiters.
struct Turns {
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::size_t m_taken = 0;
};

Turns& TheTurns() {
    static Turns turns;
    return turns;
}

}  // namespace

void HistoryWork::SetTimeLimit(std::chrono::milliseconds limit) { g_timeLimit = limit.count(); }

std::chrono::milliseconds HistoryWork::TimeLimit() { return std::chrono::milliseconds(g_timeLimit.load()); }

HistoryWork::HistoryWork() {
    const auto until = std::chrono::steady_clock::now() + TimeLimit();
    Turns& turns = TheTurns();
    {
        std::unique_lock lock(turns.m_mutex);
        if (turns.m_taken >= kAtOnce) {
            const lib::TaskManager::WaitingScope waiting;
            if (!turns.m_free.wait_until(lock, until, [&turns] { return turns.m_taken < kAtOnce; })) return;
        }
        ++turns.m_taken;
    }
    m_started = true;
    m_deadline.emplace(until);
}

HistoryWork::~HistoryWork() {
    if (!m_started) return;
    m_deadline.reset();
    Turns& turns = TheTurns();
    {
        std::lock_guard lock(turns.m_mutex);
        --turns.m_taken;
    }
    turns.m_free.notify_one();
}

void SendTooLong(http::Response& response, const http::Query& query, const char* narrowing) {
    const std::int64_t limit = HistoryWork::TimeLimit().count();
    std::string text = "The answer would take longer than " +
                       (limit % 1000 == 0 ? std::to_string(limit / 1000) + " s" : std::to_string(limit) + " ms") +
                       " to make: ask for it a page at a time (offset and a small limit)";
    if (narrowing) text.append(", or narrow it (").append(narrowing).append(")");
    response = http::CreateStandardHeader(*query.m_request, std::move(text), boost::beast::http::status::service_unavailable);
}

}  // namespace qdrm::recorderhttp
