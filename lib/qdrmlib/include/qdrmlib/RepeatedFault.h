#pragma once
// A fault that may come back many times a second (a peer that refuses every connection,
// a database that fails every write) logged without flooding the log: once when it
// starts, then at most once a period with how often it came since, and once when it
// ends. Thread-safe.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "qdrmlib/LogType.h"

namespace qdrm::lib {

class RepeatedFault {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kPeriod{60};

    // `what` begins every line about the fault; `level` is that of the lines that report
    // it (a wait that is expected for a while is no error).
    explicit RepeatedFault(std::string what, std::chrono::steady_clock::duration period = kPeriod,
                           Clock clock = std::chrono::steady_clock::now,
                           logger::LogType level = logger::level::Error);

    // Each line about the fault goes to `stream` too (the console of a program that cannot
    // serve what it was started for); null for the log alone. Set before the first fault.
    void EchoTo(std::FILE* stream) { m_echo = stream; }

    // The fault came, with its reason (printf-formatted): a line when it starts, and
    // when a period has passed since the last one.
    void Occurred(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The fault is over: one line when it had started.
    void Cleared();
    bool Active() const;
    // Every time it came, over all episodes: a caller tells by it whether its own work met it.
    std::uint64_t Occurrences() const;
    // The reason it last came with, while it lasts; empty once cleared.
    std::string Reason() const;

private:
    // One line about the fault, to the log and to the echo stream if any.
    void Say(logger::LogType level, const std::string& line) const;

    const std::string m_what;
    const std::chrono::steady_clock::duration m_period;
    const Clock m_clock;
    const logger::LogType m_level;
    std::FILE* m_echo = nullptr;
    mutable std::mutex m_mutex;
    bool m_active = false;
    std::chrono::steady_clock::time_point m_lastLine;
    // Since the last line, and since the start.
    std::uint64_t m_unreported = 0;
    std::uint64_t m_occurrences = 0;
    std::uint64_t m_ever = 0;
    std::string m_reason;
};

}  // namespace qdrm::lib
