#pragma once
// A deadline for a test client's socket operations. Blocking calls take none (Beast's
// expiry and Asio's timers apply to asynchronous operations only, and a blocking read
// waits on for as long as the peer keeps the connection): a client begins its operation
// asynchronously and runs its context for the time it gives it.
#include <chrono>

#include <boost/asio/io_context.hpp>

#include "ProcessUsage.h"

namespace qdrm::test {

// Runs `io` until `done` is set or `limit` has passed; true when done in time. Otherwise
// `cancel` ends what is under way (a cancel or a close of the socket), again for whatever
// a composed operation begins in its stead (a read of the rest of a message whose first
// bytes came at the limit), until the operation's handler has run: nothing it refers to is
// used after this returns, and no wait outlasts the limit by more than its handlers. A
// caller that cancels rather than closes tells a time-out by its handler's
// operation_aborted: an operation that ended at the limit may have ended whole.
template <class Cancel>
bool FinishWithin(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::duration limit,
                  Cancel&& cancel) {
    io.restart();
    io.run_for(limit);
    if (done) return true;
    while (!done) {
        cancel();
        io.restart();
        if (io.run_one() == 0) break;
    }
    return false;
}

// The cap on a step no caller times (a connect, a request written, a piece of a body):
// only a peer that makes no progress reaches it, and a sanitizer makes the peer slower.
inline std::chrono::milliseconds StepLimit(std::chrono::seconds base = std::chrono::seconds(30)) {
    return SanitizerScaled(base);
}

}  // namespace qdrm::test
