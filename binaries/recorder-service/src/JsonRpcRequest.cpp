/*
 * Fills a JSON document with a JSON-RPC 2.0 request whose parameters are an array, in the order
 * given.
 */
#include "qdrmrecorder/JsonRpcRequest.h"

#include "qdrmlib/json/RapidJson.h"

namespace qdrm {

void MakeJsonRpcRequest(rapidjson::Document& request, std::uint32_t id, std::string_view method,
                        std::initializer_list<JsonRpcArgument> params) {
    auto& allocator = request.GetAllocator();
    // Copies the characters into the document's allocator, so the views may end before the
    // document does.
    const auto text = [&allocator](std::string_view value) {
        return rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    };
    request.SetObject();
    request.AddMember("jsonrpc", "2.0", allocator);
    request.AddMember("id", id, allocator);
    request.AddMember("method", text(method), allocator);
    rapidjson::Value arguments(rapidjson::kArrayType);
    for (const JsonRpcArgument& param : params) {
        // An argument that is not text must be a bool: std::get throws for anything else.
        if (const auto* value = std::get_if<std::string_view>(&param))
            arguments.PushBack(text(*value), allocator);
        else
            arguments.PushBack(rapidjson::Value(std::get<bool>(param)), allocator);
    }
    request.AddMember("params", arguments, allocator);
}

}  // namespace qdrm
