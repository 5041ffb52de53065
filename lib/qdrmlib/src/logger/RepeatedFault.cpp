#include "qdrmlib/RepeatedFault.h"

#include <cstdarg>
#include <mutex>

#include "qdrmlib/FormatText.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::lib {

struct RepeatedFault::State {
    State(std::string what, std::chrono::steady_clock::duration period, Clock clock, logger::LogType level, Ending ending)
        : m_what(std::move(what)), m_period(period), m_clock(std::move(clock)), m_level(level), m_ending(ending) {}

    // One line about the fault, to the log and to the echo stream if any.
    void Say(logger::LogType level, const std::string& line) const {
        QDRM_LOG(level, "%s", line.c_str());
        if (m_echo) std::fprintf(m_echo, "%s\n", line.c_str());
    }
    // Ends the episode in the log; the caller holds m_mutex.
    void EndEpisode() {
        if (!m_episode) return;
        Say(logger::level::Info, m_what + ": over, after " + std::to_string(m_occurrences) + " times");
        m_episode = false;
        m_unreported = 0;
        m_occurrences = 0;
    }
    // How long the episode has been quiet; the caller holds m_mutex.
    std::chrono::steady_clock::duration Quiet(std::chrono::steady_clock::time_point now) const {
        return now - m_lastOccurred;
    }

    const std::string m_what;
    const std::chrono::steady_clock::duration m_period;
    const Clock m_clock;
    const logger::LogType m_level;
    const Ending m_ending;
    std::FILE* m_echo = nullptr;
    std::mutex m_mutex;
    // An episode was told of and its end not yet.
    bool m_episode = false;
    // The fault came and was not cleared since.
    bool m_failing = false;
    std::chrono::steady_clock::time_point m_lastLine;
    std::chrono::steady_clock::time_point m_lastOccurred;
    // Since the last line, and in the episode.
    std::uint64_t m_unreported = 0;
    std::uint64_t m_occurrences = 0;
    std::uint64_t m_ever = 0;
    std::string m_reason;
    // The wait for the end of a quiet period; held while it is pending.
    TimerHandle m_endTimer;
};

RepeatedFault::RepeatedFault(std::string what, std::chrono::steady_clock::duration period, Clock clock,
                             logger::LogType level, Ending ending)
    : m_state(std::make_shared<State>(std::move(what), period, std::move(clock), level, ending)) {}

RepeatedFault RepeatedFault::CausedFromOutside(std::string what, logger::LogType level,
                                               std::chrono::steady_clock::duration period, Clock clock) {
    return RepeatedFault(std::move(what), period, std::move(clock), level, Ending::AfterQuietPeriod);
}

RepeatedFault::~RepeatedFault() {
    // A pending wait holds only a weak reference: it ends with the state.
    TimerHandle timer;
    std::lock_guard lock(m_state->m_mutex);
    timer = std::move(m_state->m_endTimer);
}

void RepeatedFault::EchoTo(std::FILE* stream) { m_state->m_echo = stream; }

void RepeatedFault::EndWhenQuiet(const std::weak_ptr<State>& weak) {
    const auto state = weak.lock();
    if (!state) return;
    std::chrono::steady_clock::duration left{};
    {
        std::lock_guard lock(state->m_mutex);
        state->m_endTimer.reset();
        if (!state->m_episode) return;
        const auto quiet = state->Quiet(state->m_clock());
        if (quiet >= state->m_period) return state->EndEpisode();
        left = state->m_period - quiet;
    }
    // The fault came again meanwhile: the wait starts over from its last time.
    TimerHandle timer = TimerManager::AddQuiet(left, [weak] { EndWhenQuiet(weak); }, "Fault episode end");
    std::lock_guard lock(state->m_mutex);
    if (state->m_episode && !state->m_endTimer) state->m_endTimer = std::move(timer);
}

void RepeatedFault::Occurred(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string reason = FormatText(format, arguments);
    va_end(arguments);
    Record(&reason, nullptr);
}

bool RepeatedFault::Occurred(const std::function<std::string()>& reason) { return Record(nullptr, &reason); }

bool RepeatedFault::Record(const std::string* reason, const std::function<std::string()>* make) {
    State& state = *m_state;
    bool wait = false;
    {
        const auto now = state.m_clock();
        std::lock_guard lock(state.m_mutex);
        // A quiet period passed, and no timer ended the episode: it ends before the next starts.
        if (state.m_ending != Ending::WhenCleared && state.m_episode && state.Quiet(now) >= state.m_period)
            state.EndEpisode();
        ++state.m_occurrences;
        ++state.m_ever;
        state.m_failing = true;
        state.m_lastOccurred = now;
        if (reason) state.m_reason = *reason;
        if (state.m_episode && now - state.m_lastLine < state.m_period) {
            ++state.m_unreported;
            return false;
        }
        if (!reason) state.m_reason = (*make)();
        std::string line = state.m_what + ": " + state.m_reason;
        if (state.m_episode) line += " (" + std::to_string(state.m_unreported) + " more times since the last report)";
        state.Say(state.m_level, line);
        wait = !state.m_episode && state.m_ending != Ending::WhenCleared && !state.m_endTimer;
        state.m_episode = true;
        state.m_lastLine = now;
        state.m_unreported = 0;
    }
    if (!wait) return true;
    // Outside the lock: the timer manager takes locks of its own.
    TimerHandle timer = TimerManager::AddQuiet(state.m_period, [weak = std::weak_ptr<State>(m_state)] { EndWhenQuiet(weak); },
                                               "Fault episode end");
    std::lock_guard lock(state.m_mutex);
    if (state.m_episode && !state.m_endTimer) state.m_endTimer = std::move(timer);
    return true;
}

void RepeatedFault::Cleared() {
    State& state = *m_state;
    std::lock_guard lock(state.m_mutex);
    state.m_failing = false;
    state.m_reason.clear();
    if (state.m_ending != Ending::AfterQuietPeriod) state.EndEpisode();
}

bool RepeatedFault::Active() const {
    std::lock_guard lock(m_state->m_mutex);
    return m_state->m_failing;
}

bool RepeatedFault::InEpisode() const {
    const State& state = *m_state;
    const auto now = state.m_clock();
    std::lock_guard lock(m_state->m_mutex);
    return state.m_episode && (state.m_ending == Ending::WhenCleared || state.Quiet(now) < state.m_period);
}

std::string RepeatedFault::Reason() const {
    std::lock_guard lock(m_state->m_mutex);
    return m_state->m_reason;
}

std::uint64_t RepeatedFault::Occurrences() const {
    std::lock_guard lock(m_state->m_mutex);
    return m_state->m_ever;
}

}  // namespace qdrm::lib
