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
// `cancel` ends what is under way (a cancel or a close of the socket), and the context runs
// until it has ended, so that nothing the operation refers to is used after this returns.
template <class Cancel>
bool FinishWithin(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::duration limit,
                  Cancel&& cancel) {
    io.restart();
    io.run_for(limit);
    if (done) return true;
    cancel();
    io.restart();
    io.run();
    return false;
}

// The cap on a step no caller times (a connect, a request written, a piece of a body):
// only a peer that makes no progress reaches it, and a sanitizer makes the peer slower.
inline std::chrono::milliseconds StepLimit(std::chrono::seconds base = std::chrono::seconds(10)) {
    return SanitizerScaled(base);
}

}  // namespace qdrm::test
