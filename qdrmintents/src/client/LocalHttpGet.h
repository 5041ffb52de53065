#pragma once
// The HTTP exchange of one client call, kept apart so that the client's other sources
// stay free of the transport's headers.
#include <chrono>
#include <cstdint>
#include <string>

namespace qdrm::intents {

struct LocalReply {
    bool delivered = false;  // false: no response (no listener, time-out, broken connection)
    int status = 0;
    std::string body;
};

// GET `target` from "localhost" on `port`, trying every address the name has; one attempt.
LocalReply GetFromLocalhost(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout);

}  // namespace qdrm::intents
