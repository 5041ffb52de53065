#pragma once
// A test's round of load and reads, judged only when the machine kept pace with it. A
// round that failed while the machine held the test's own reader past the end of a pause
// by more than a bound says nothing of the service, whose timed work was held as well: it
// is played again, a few times at most. A round that held is judged however slowly it ran.
#include <chrono>

namespace qdrm::test {

// `play(n)` plays the n-th round (from 1) and returns it; a round has `Held()` (nothing
// failed) and `stalled` (the longest the machine held its reader past a pause). Returns
// the round that is judged: the first that held or that the machine kept pace with, else
// the last.
template <typename Play>
auto PlayUntilJudged(Play play, std::chrono::steady_clock::duration overtaken, int rounds = 5) {
    auto round = play(1);
    for (int played = 2; played <= rounds && !round.Held() && round.stalled > overtaken; ++played)
        round = play(played);
    return round;
}

}  // namespace qdrm::test
