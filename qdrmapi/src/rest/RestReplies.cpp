/*
 * Turns a route's result into an HTTP response. The replies all end in http::CreateStandardHeader,
 * which is given the request, the body and the status. The fixed replies build a local document
 * and pass it through ReplyJson, so a change there reaches JSON successes and errors alike.
 */
#include "RestReplies.h"

#include "qdrmhttp/server/StandardResponses.h"

namespace qdrm::api::rest {

void ReplyJson(http::Response& reply, const DCCQuery& query, const rapidjson::Value& body, unsigned status) {
    reply = http::CreateStandardHeader(query.GetRequest(), body, static_cast<http::Status>(status));
}

void ReplyText(http::Response& reply, const DCCQuery& query, std::string text, unsigned status) {
    reply = http::CreateStandardHeader(query.GetRequest(), std::move(text), static_cast<http::Status>(status));
}

void ReplyTrue(http::Response& reply, const DCCQuery& query) {
    json::DocumentCreator document;
    json::ValueReference{document}["result"] = true;
    ReplyJson(reply, query, document.GetDocument());
}

// The returned reference points into the document, so the document must outlive it. Callers add
// their own members through it before replying.
json::ValueReference ErrorObject(json::DocumentCreator& document, unsigned code, std::string_view message) {
    json::ValueReference error = json::ValueReference(document)["error"];
    error["code"] = code;
    error["message"] = message;
    return error;
}

void ReplyError(http::Response& reply, const DCCQuery& query, unsigned code, std::string_view message) {
    json::DocumentCreator document;
    ErrorObject(document, code, message);
    ReplyJson(reply, query, document.GetDocument(), code);
}

void ReplyError(http::Response& reply, const DCCQuery& query, unsigned code, std::string_view message,
                std::string_view detail) {
    json::DocumentCreator document;
    ErrorObject(document, code, message)["detail"] = detail;
    ReplyJson(reply, query, document.GetDocument(), code);
}

}  // namespace qdrm::api::rest
