#pragma once
// One JSON-RPC request to the service over HTTP, as clients send it.
#include <cstdint>
#include <string>

#include "HttpTestClient.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {

// The request: a GET of "/" with the call in its body.
inline HttpTestClient::Request JsonRpcRequest(const std::string& method, const std::string& params) {
    auto request = HttpTestClient::Get("/");
    request.set(boost::beast::http::field::content_type, "application/json");
    request.body() = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    return request;
}

// The reply as a document; null when there was none or it was no JSON.
inline rapidjson::Document JsonRpcCall(std::uint16_t port, const std::string& method, const std::string& params) {
    HttpTestClient client(port);
    const auto answer = client.RoundTrip(JsonRpcRequest(method, params));
    rapidjson::Document document;
    if (!answer || !json::ParseJSONFileText(document, answer->body())) document.SetNull();
    return document;
}

// The reply's "result" (or its "error") alone, as compact text.
inline std::string JsonRpcResult(std::uint16_t port, const std::string& method, const std::string& params) {
    const rapidjson::Document reply = JsonRpcCall(port, method, params);
    if (!reply.IsObject()) return "<no answer>";
    if (reply.HasMember("error")) return json::ToString(reply["error"], false);
    return reply.HasMember("result") ? json::ToString(reply["result"], false) : json::ToString(reply, false);
}

}  // namespace qdrm::test
