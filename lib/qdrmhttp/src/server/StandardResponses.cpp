/*
 * Builds the service's HTTP answers. The CreateStandardHeader overload that takes only a status
 * sets the fields common to all of them, and the one that adds the request fits version,
 * keep-alive and allowed origin to the caller. The answers with a body go through WithBody, which
 * adds content type, body and length; the JSON and text helpers and the error answers differ just
 * in the status and text they pass to it.
 */
#include "qdrmhttp/server/StandardResponses.h"

#include <cstdio>

#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmhttp/server/TrustedOrigins.h"
#include "qdrmlib/ApplicationVersion.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::http {

namespace http = boost::beast::http;

namespace {

// prepare_payload derives the length field from the body, so it must come after the body is set; a
// body changed later would no longer match its declared length.
Response WithBody(const Request& request, Status status, std::string_view contentType, std::string&& body) {
    Response response = CreateStandardHeader(request, status);
    response.set(http::field::content_type, contentType);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// The text is made only while the answer being built has room for it (AnswerText).
Response WithJson(const Request& request, const rapidjson::Value& value, Status status) {
    return WithBody(request, status, "application/json", AnswerText(value, true));
}

Response WithText(const Request& request, std::string_view text, Status status) {
    return WithBody(request, status, "text/plain", std::string(text));
}

}  // namespace

// The name and version are joined by a space: name "Agent" and version "1.2.0" give "Agent 1.2.0",
// and an empty version gives "Agent Not configured".
std::string GetServerFieldValue() {
    const std::string_view version = lib::version::ApplicationVersion::m_semanticVersion;
    std::string value(GetProgramAgentName());
    value += ' ';
    value += version.empty() ? std::string_view("Not configured") : version;
    return value;
}

namespace {

// The Server field of every answer, made again only when the name or version changed.
const std::string& ServerFieldValue() {
    // Each thread keeps its own copy, so the cached strings need no lock. The returned reference
    // stays valid for the thread's lifetime, but a later call on the same thread may change the
    // text behind it.
    thread_local std::string name, version, value;
    const std::string_view currentName = GetProgramAgentName();
    const std::string_view currentVersion = lib::version::ApplicationVersion::m_semanticVersion;
    // An empty value marks the first call on this thread.
    if (value.empty() || name != currentName || version != currentVersion) {
        name = currentName;
        version = currentVersion;
        value = GetServerFieldValue();
    }
    return value;
}

}  // namespace

Response CreateStandardHeader(Status status) {
    // 11 stands for HTTP/1.1. This version and the keep_alive(false) below hold when no request is
    // at hand; the overload that takes a request replaces both.
    Response response{status, 11};
    response.set(http::field::server, ServerFieldValue());
    response.set(http::field::access_control_allow_methods, "OPTIONS,GET,PUT,POST,PATCH,DELETE");
    response.set(http::field::access_control_allow_headers,
                 "authorization,Content-Type,Access-Control-Allow-Methods,Access-Control-Allow-Headers,"
                 "Access-Control-Allow-Origin");
    response.set(http::field::access_control_max_age, "30");
    // The allowed origin depends on the request's Origin field, so a cache must not give one
    // origin's answer to another.
    response.set(http::field::vary, "Origin");
    response.set(http::field::cache_control, "no-cache,no-store");
    response.set(http::field::access_control_allow_credentials, "true");
    response.keep_alive(false);
    return response;
}

Response CreateStandardHeader(const Request& request, Status status) {
    Response response = CreateStandardHeader(status);
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    // Credentials are allowed, so only the service's own pages may read the answer.
    const auto origin = request.find(http::field::origin);
    // Three cases: no Origin or an empty one gets "*", an own origin is echoed back, and a foreign
    // origin gets no allow-origin field, so its browser keeps the answer from the page.
    if (origin == request.end() || origin->value().empty())
        response.set(http::field::access_control_allow_origin, "*");
    else if (IsOwnOrigin(std::string_view(origin->value().data(), origin->value().size())))
        response.set(http::field::access_control_allow_origin, origin->value());
    return response;
}

Response CreateStandardHeader(const Request& request, const rapidjson::Value& value, Status status) {
    return WithJson(request, value, status);
}

// The text is sent as it stands, without a check that it is valid JSON.
Response CreateStandardHeaderJson(const Request& request, std::string&& json, Status status) {
    return WithBody(request, status, "application/json", std::move(json));
}

Response CreateStandardHeader(const Request& request, std::string&& text, Status status) {
    return WithBody(request, status, "text/plain", std::move(text));
}

Response CreateStandardHeader(const Request& request, std::string_view text, Status status) {
    return WithText(request, text, status);
}

// A null pointer gives an empty body. Without this overload a string literal would convert equally
// well to std::string and std::string_view, and the call would be ambiguous.
Response CreateStandardHeader(const Request& request, const char* text, Status status) {
    return WithText(request, text ? std::string_view(text) : std::string_view(), status);
}

Response ResponseBadRequest(const Request& request, std::string_view text) {
    return WithText(request, text, Status::bad_request);
}

Response ResponseBadRequest(const Request& request, const rapidjson::Value& document) {
    return WithJson(request, document, Status::bad_request);
}

Response ResponseForbidden(const Request& request, std::string_view text) {
    return WithText(request, text, Status::forbidden);
}

Response ResponseForbidden(const Request& request, const rapidjson::Value& document) {
    return WithJson(request, document, Status::forbidden);
}

// The text goes between the quotes: "abc" gives "The resource 'abc' was not found."
Response ResponseNotFound(const Request& request, std::string_view text) {
    std::string body = "The resource '";
    body.append(text).append("' was not found.");
    return WithBody(request, Status::not_found, "text/plain", std::move(body));
}

Response ResponseNotFound(const Request& request, const rapidjson::Value& document) {
    return WithJson(request, document, Status::not_found);
}

Response ResponseServerError(const Request& request, std::string_view text) {
    std::string body = "An error occurred: '";
    body.append(text).append("'");
    return WithBody(request, Status::internal_server_error, "text/plain", std::move(body));
}

Response ResponseServerError(const Request& request, const std::exception& exception) {
    return ResponseServerError(request, std::string_view(exception.what()));
}

Response ResponseServerError(const Request& request, const rapidjson::Value& document) {
    return WithJson(request, document, Status::internal_server_error);
}

// The page is a printf format: %s takes the agent name and %% yields a single percent sign, so any
// percent sign added to the page must be doubled.
Response InvalidExternalRequest(const Request& request) {
    static constexpr const char* kPage =
        "<body style=\"background-color:#0a88cb;color:white;text-align:center;"
        "font-family:Arial, Helvetica, sans-serif;max-width:70%%;margin:auto\">"
        "<img src=\"https://quendarium.example/images/quendarium-logo.svg\" alt=\"Quendarium\">"
        "<div style=\"font-weight:bold;font-size:1.5em\">External connections to the %s requires HTTPS protocol, "
        "an appropriate certificate supplied via the /api/v1/certificate endpoint and a valid JWKS configuration "
        "supplied via the /api/v1/auth endpoint.</div>"
        "<p><a style=\"color:#ffd51c\" target=\"_blank\" href=\"https://quendarium.example/support/manuals\">"
        "Please see the reference for guidance</a></p></body>";
    const std::string agent(GetProgramAgentName());
    std::string page(1024, '\0');
    int length = std::snprintf(page.data(), page.size(), kPage, agent.c_str());
    // snprintf returns the full length without the terminating zero, even when it cut the text
    // short. A result of 1024 therefore no longer fits in 1024 bytes; the page then grows to 1025
    // and is printed again.
    if (length >= static_cast<int>(page.size())) {
        page.resize(static_cast<std::size_t>(length) + 1);
        length = std::snprintf(page.data(), page.size(), kPage, agent.c_str());
    }
    // Cuts off the terminating zero and the unused rest, which would otherwise be sent as part of
    // the body; a failed print leaves an empty page.
    page.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return WithBody(request, Status::bad_request, "text/html", std::move(page));
}

}  // namespace qdrm::http
