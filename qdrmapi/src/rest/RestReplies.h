#pragma once
// The replies every REST route writes: a JSON body (usually {"result": value}), a plain
// text, and the error envelope {"error": {"code": status, "message": text, ...}}.
#include <string>
#include <string_view>

#include "qdrmapi/rest/RestApiV1.h"
#include "qdrmlib/json/DocumentCreator.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api::rest {

// The body as JSON, with the service's standard fields.
void ReplyJson(http::Response& reply, const DCCQuery& query, const rapidjson::Value& body, unsigned status = 200);
void ReplyText(http::Response& reply, const DCCQuery& query, std::string text, unsigned status = 200);
// {"result": true}.
void ReplyTrue(http::Response& reply, const DCCQuery& query);

// Starts the error envelope in the document's root and returns its "error" object, for
// a route that adds members.
json::ValueReference ErrorObject(json::DocumentCreator& document, unsigned code, std::string_view message);
// The whole error reply, its HTTP status the code; "detail" only when given.
void ReplyError(http::Response& reply, const DCCQuery& query, unsigned code, std::string_view message);
void ReplyError(http::Response& reply, const DCCQuery& query, unsigned code, std::string_view message,
                std::string_view detail);

}  // namespace qdrm::api::rest
