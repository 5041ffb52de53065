#pragma once
// The start of every HTTP response of the services (the Server field, the CORS fields
// and no caching) and the common answers built on it.
#include <exception>
#include <string>
#include <string_view>

#include "qdrmhttp/server/Message.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http {

using Status = boost::beast::http::status;

// HTTP/1.1 with the standard fields, keep-alive off.
Response CreateStandardHeader(Status status);
// The request's version and keep-alive, and Access-Control-Allow-Origin: the request's
// Origin when it is one of the service's own origins, "*" without an Origin, and no
// such field for any other origin.
Response CreateStandardHeader(const Request& request, Status status);
// With Content-Type "application/json" and the value printed with indentation.
Response CreateStandardHeader(const Request& request, const rapidjson::Value& value, Status status);
// With Content-Type "application/json" and a text already written as JSON.
Response CreateStandardHeaderJson(const Request& request, std::string&& json, Status status);
// With Content-Type "text/plain" and the text.
Response CreateStandardHeader(const Request& request, std::string&& text, Status status);
Response CreateStandardHeader(const Request& request, std::string_view text, Status status);
Response CreateStandardHeader(const Request& request, const char* text, Status status);

Response ResponseBadRequest(const Request& request, std::string_view text);
Response ResponseBadRequest(const Request& request, const rapidjson::Value& document);
Response ResponseForbidden(const Request& request, std::string_view text);
Response ResponseForbidden(const Request& request, const rapidjson::Value& document);
// "The resource '<text>' was not found."
Response ResponseNotFound(const Request& request, std::string_view text);
Response ResponseNotFound(const Request& request, const rapidjson::Value& document);
// "An error occurred: '<text>'"
Response ResponseServerError(const Request& request, std::string_view text);
Response ResponseServerError(const Request& request, const std::exception& exception);
Response ResponseServerError(const Request& request, const rapidjson::Value& document);

// The page for plain HTTP from another machine: status 400, text/html.
Response InvalidExternalRequest(const Request& request);

// "<agent name> <semantic version>", the value of the Server field.
std::string GetServerFieldValue();

}  // namespace qdrm::http
