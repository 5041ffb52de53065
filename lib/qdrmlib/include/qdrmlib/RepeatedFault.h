#pragma once
// A fault that may come back many times a second (a peer that refuses every connection,
// a database that fails every write) logged without flooding the log: once when it
// starts, then at most once a period with how often it came since, and once when it
// ends. Thread-safe.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "qdrmlib/LogType.h"

namespace qdrm::lib {

class RepeatedFault {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kPeriod{60};

    // When an episode ends in the log.
    enum class Ending {
        // When the fault is cleared: a fault of the program's own state (a port taken, a
        // database that fails), which no one outside can make come and go at will.
        WhenCleared,
        // Once a period passed without the fault: what a client, an outsider or a peer can
        // cause comes and goes as fast as they like, and one that flaps stays one episode.
        // Clearing says that the fault is over for now (Active), not that the episode is.
        AfterQuietPeriod,
        // When the fault is cleared, or once a period passed without it: a fault that an
        // outcome disproves at once (a reply that reads) but that may also just stop
        // coming (a peer no longer asked).
        WhenClearedOrQuiet,
    };

    // `what` begins every line about the fault; `level` is that of the lines that report
    // it (a wait that is expected for a while is no error).
    explicit RepeatedFault(std::string what, std::chrono::steady_clock::duration period = kPeriod,
                           Clock clock = std::chrono::steady_clock::now,
                           logger::LogType level = logger::level::Error, Ending ending = Ending::WhenCleared);
    // A fault that an outsider can cause: its episodes end after a quiet period.
    static RepeatedFault CausedFromOutside(std::string what, logger::LogType level,
                                           std::chrono::steady_clock::duration period = kPeriod,
                                           Clock clock = std::chrono::steady_clock::now);
    ~RepeatedFault();
    RepeatedFault(const RepeatedFault&) = delete;
    RepeatedFault& operator=(const RepeatedFault&) = delete;

    // Each line about the fault goes to `stream` too (the console of a program that cannot
    // serve what it was started for); null for the log alone. Set before the first fault.
    void EchoTo(std::FILE* stream);

    // The fault came, with its reason (printf-formatted): a line when it starts, and
    // when a period has passed since the last one.
    void Occurred(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // As above, with a reason made only when a line is due (a summary that costs to make);
    // true when a line was written.
    bool Occurred(const std::function<std::string()>& reason);
    // The fault is over: one line when it had started (Ending::WhenCleared); otherwise the
    // line comes once a period passed since the fault last came.
    void Cleared();
    // The fault came and was not cleared since.
    bool Active() const;
    // Its start was told and its end not yet, nor has a period passed without it where
    // that ends it: what the fault comes with may be left out of the log.
    bool InEpisode() const;
    // Every time it came, over all episodes: a caller tells by it whether its own work met it.
    std::uint64_t Occurrences() const;
    // The reason it last came with, while it lasts; empty once cleared.
    std::string Reason() const;

private:
    struct State;
    // Counts the fault and writes its line when one is due, with `reason` or else what
    // `make` makes; true when it did.
    bool Record(const std::string* reason, const std::function<std::string()>* make);
    // Ends the episode once it has been quiet for a period: from the job pool's timers
    // while a timer thread runs; otherwise when the fault next comes.
    static void EndWhenQuiet(const std::weak_ptr<State>& weak);

    std::shared_ptr<State> m_state;
};

}  // namespace qdrm::lib
