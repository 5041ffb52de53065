#pragma once
// Long requests that keep the simulated hubs of a rack (SIM00001 and up) busy, for the
// tests of what the service still answers meanwhile: REST command scripts of beeps, REST
// settings scripts, and JSON-RPC batches of beeps naming several hubs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CommandScript.h"
#include "CurlRequest.h"
#include "HttpTestClient.h"

namespace qdrm::test::busy {

inline constexpr const char* kBeep = "beep 5";

// The serial number of the rack's hub `hub` (from 1).
inline std::string Serial(std::size_t hub) {
    std::string number = std::to_string(hub);
    return "SIM" + std::string(5 - number.size(), '0') + number;
}

// Whether the service on `port` answers the entry of `hub`. A hub is listed before its
// first read ends, and a script sent to it meanwhile may be refused, which a loaded
// machine makes likely: a test sends its scripts once each hub answers.
inline bool EntryAnswers(std::uint16_t port, std::size_t hub) {
    return CurlRequest(port, "GET", "/api/v1/hubs/" + Serial(hub)).status == 200;
}

// A REST command script of `lines` beeps for `hub`.
inline HttpTestClient::Request Script(std::size_t hub, std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += std::string(kBeep) + "\n";
    return CommandScript(Serial(hub), std::move(text));
}

// A REST settings script for `hub`: its stored settings unlocked and reset, then
// `members` of them set, a line each.
inline HttpTestClient::Request Settings(std::size_t hub, std::size_t members) {
    auto post = HttpTestClient::Get("/api/v1/hubs/" + Serial(hub) + "/settings");
    post.method(boost::beast::http::verb::post);
    post.set(boost::beast::http::field::content_type, "application/json");
    post.body() = "{";
    for (std::size_t i = 0; i < members; ++i)
        post.body() += std::string(i == 0 ? "" : ",") + "\"busy" + std::to_string(i) + "\":" + std::to_string(i);
    post.body() += "}";
    post.prepare_payload();
    return post;
}

// A JSON-RPC batch: `calls` beeps for each hub named, in turn.
inline std::string Beeps(const std::vector<std::size_t>& hubs, std::size_t calls) {
    std::string batch = "[";
    for (std::size_t i = 0; i < calls; ++i)
        for (std::size_t hub : hubs)
            batch += std::string(batch.size() > 1 ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                     R"(,"method":"qdrm_connection_cli","params":[")" + Serial(hub) + R"(",")" + kBeep + R"("]})";
    return batch + "]";
}

}  // namespace qdrm::test::busy
