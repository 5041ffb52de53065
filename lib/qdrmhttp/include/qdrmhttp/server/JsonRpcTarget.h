#pragma once
// Where a request target carries a JSON-RPC text: from the first "{" or "[" of the
// decoded target to its end. On a route path a bracket inside a path segment, or inside
// a named argument other than "jsonrpc", is the route's data instead (a search pattern
// such as "Pix[el]", a serial number with braces), so that such routes can take it.
#include <cstddef>
#include <string_view>

namespace qdrm::http {

// The target's path: the raw text before its first "?".
std::string_view TargetPath(std::string_view target) noexcept;

// The offset in DecodeURI(target) where the JSON-RPC text starts, or npos when the target
// carries none. `routePath`: the connection serves the target's path as a route (see
// SocketConnectionInterface::IsRoutePath). A path that is "/" followed by a JSON text is
// JSON-RPC on every connection.
std::size_t FindJsonRpcText(std::string_view target, bool routePath);

}  // namespace qdrm::http
