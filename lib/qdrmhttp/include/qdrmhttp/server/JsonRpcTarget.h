#pragma once
// Where a request target carries a JSON-RPC text: from the first "{" or "[" of the
// decoded target to its end. On a route path a bracket inside a path segment, or inside
// a named argument other than "jsonrpc", is the route's data instead (a search pattern
// such as "Pix[el]", a serial number with braces), so that such routes can take it.
#include <cstddef>
#include <string>
#include <string_view>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http {

// The target's path: the raw text before its first "?".
std::string_view TargetPath(std::string_view target) noexcept;

// The offset in DecodeURI(target) where the JSON-RPC text starts, or npos when the target
// carries none. `routePath`: the connection serves the target's path as a route (see
// SocketConnectionInterface::IsRoutePath). A path that is "/" followed by a JSON text is
// JSON-RPC on every connection.
// `decoded`, when given, receives DecodeURI(target) whenever a text was found.
std::size_t FindJsonRpcText(std::string_view target, bool routePath, std::string* decoded = nullptr);

// The JSON-RPC text a target carries, read once for every step of answering its request
// that needs it (whether it may wait, and the answer).
struct TargetJsonRpc {
    // Where the text starts in `decoded`; npos when the target carries none.
    std::size_t start = std::string::npos;
    // The decoded target, when it carries a text.
    std::string decoded;
    rapidjson::Document document;
    rapidjson::ParseResult parsed;

    bool Carried() const noexcept { return start != std::string::npos; }
    // The text, when the target carries one that parses; otherwise null.
    const rapidjson::Value* Text() const noexcept { return Carried() && !parsed.IsError() ? &document : nullptr; }
};

// Finds and parses the JSON-RPC text of `target` (FindJsonRpcText).
TargetJsonRpc ReadTargetJsonRpc(std::string_view target, bool routePath);

}  // namespace qdrm::http
