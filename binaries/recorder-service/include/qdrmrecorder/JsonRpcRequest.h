#pragma once
// The JSON-RPC 2.0 requests the recorder sends the hub API service, over HTTP (the
// collector) and over its raw JSON connection (the notification watcher).
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "qdrmlib/json/RapidJsonFwd.h"

namespace qdrm {

// One argument of a request: a text, or true or false.
using JsonRpcArgument = std::variant<std::string_view, bool>;

// {"jsonrpc": "2.0", "id": id, "method": method, "params": [the arguments in order]}.
void MakeJsonRpcRequest(rapidjson::Document& request, std::uint32_t id, std::string_view method,
                        std::initializer_list<JsonRpcArgument> params);

}  // namespace qdrm
