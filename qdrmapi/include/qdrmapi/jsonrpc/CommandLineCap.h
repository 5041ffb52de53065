#pragma once
// The one cap on the hub command lines a client's request runs, whatever its route: REST
// command lines and settings, JSON-RPC settings scripts and command calls, and the calls
// of a batch together (http::kMaxCommandLines).
#include <cstddef>
#include <string>

namespace qdrm::api {

// Counts `count` lines to the calling client's request before they run; false, with
// nothing counted, when the request would run more than the cap.
bool TakeRequestCommandLines(std::size_t count);
// Why such a request is refused, naming the cap.
std::string TooManyCommandLines();

}  // namespace qdrm::api
