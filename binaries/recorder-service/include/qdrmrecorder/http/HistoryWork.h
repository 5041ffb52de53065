#pragma once
// The answers that read histories and lists: a year of samples takes seconds to read, so
// they run off the network threads, on a few threads of their own (HistoryLanes.h), each
// within a time limit counted from its start. Long windows take turns on kAtOnce threads;
// a small page (a limit of at most kSmallPage that ends within the first kSmallReach
// entries) has a thread and a reading connection of its own, so that it never waits behind
// them. A page deep into a long list or history is long work however few entries it holds
// (what lies before its offset is counted or stepped over): it takes turns with the long
// windows. A turn that does not come within the wait
// for a turn is answered 503, busy; an answer that would pass the time limit is answered
// 503 with a text that says how to narrow it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "qdrmhttp/server/Message.h"

namespace qdrm::http {
class Query;
}

namespace qdrm::recorderhttp {

class HistoryWork {
public:
    static constexpr std::size_t kAtOnce = 2;
    static constexpr std::chrono::milliseconds kTimeLimit{15000};
    static constexpr std::chrono::milliseconds kTurnWait{5000};
    static constexpr std::int64_t kSmallPage = 100;
    static constexpr std::int64_t kSmallReach = 1000;
    // Milliseconds in place of kTimeLimit and kTurnWait (for tests).
    static constexpr const char* kTimeLimitVariable = "QUENDARIUM_RECORDER_HISTORY_LIMIT";
    static constexpr const char* kTurnWaitVariable = "QUENDARIUM_RECORDER_HISTORY_WAIT";

    static void SetTimeLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds TimeLimit();
    static void SetTurnWait(std::chrono::milliseconds wait);
    static std::chrono::milliseconds TurnWait();

    enum class Kind { LongWindow, SmallPage };
    // The kind of a request's answer: a small page when it asks for a page of at most
    // kSmallPage entries that ends within the first kSmallReach.
    static Kind KindOf(const http::Query& query);

    // Runs `work` on a thread of its kind, with the reads of that thread stopping at the
    // time limit counted from the work's start, and waits for its end. False when no turn
    // came within the wait for a turn: the work never ran.
    static bool Run(Kind kind, const std::function<void()>& work);
    // Ends the threads once their work has ended; later work finds no turn.
    static void Stop();
};

// 503: the answer would take longer than the time limit; `narrowing` says what narrows
// it (null when nothing does).
void SendTooLong(http::Response& response, const http::Query& query, const char* narrowing);
// 503 with Retry-After: every turn was taken for longer than the wait for one.
void SendBusy(http::Response& response, const http::Query& query);

}  // namespace qdrm::recorderhttp
