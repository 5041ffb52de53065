#pragma once
// What the in-test HTTP servers read of a request and how they answer it.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "LoopbackSocket.h"

namespace qdrm::test {

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    bool silent = false;  // never answer; the connection stays open until the server ends
    std::string location = {};  // sent as the Location field when not empty (with a 301 or 302)
};

// The bytes of one request: its head and, as its Content-Length says, its body.
struct ScriptedRequest {
    std::string text;
    std::size_t headEnd = std::string::npos;  // where "\r\n\r\n" starts

    bool Complete() const { return headEnd != std::string::npos; }
    std::string Target() const {
        const std::size_t start = text.find(' ') + 1;
        return start == 0 ? std::string() : text.substr(start, text.find(' ', start) - start);
    }
    std::string Body() const { return Complete() ? text.substr(headEnd + 4) : std::string(); }
};

// Reads one request from `fd` until its head and body are in, the peer stops, 1 MiB came or
// 5 s passed. `leave` is asked after each read and ends the reading when it says so.
inline ScriptedRequest ReadScriptedRequest(int fd, const std::function<bool(const std::string&)>& leave = {}) {
    ScriptedRequest request;
    std::size_t length = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && request.text.size() < (1u << 20)) {
        if (leave && leave(request.text)) break;
        if (!request.Complete() && (request.headEnd = request.text.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t field = request.text.find("Content-Length: ");
            if (field != std::string::npos && field < request.headEnd)
                length = std::stoul(request.text.substr(field + 16));
        }
        if (request.Complete() && request.text.size() >= request.headEnd + 4 + length) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.text.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

// Writes the answer as `version` ("HTTP/1.0" or "HTTP/1.1", which says it closes).
inline void SendScriptedAnswer(int fd, const ScriptedAnswer& answer, const std::string& version) {
    const std::string close = version == "HTTP/1.1" ? "Connection: close\r\n" : "";
    const std::string location = answer.location.empty() ? "" : "Location: " + answer.location + "\r\n";
    SendAll(fd, version + " " + std::to_string(answer.status) + " X\r\nContent-Type: application/json\r\n" + close +
                    location + "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body);
}

}  // namespace qdrm::test
