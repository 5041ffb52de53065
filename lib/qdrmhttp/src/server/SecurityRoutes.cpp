// The built-in routes of the server's security: the organisations whose tokens are
// accepted (/api/v1/auth) and the server certificate (/api/v1/certificate, /api/v1/certificates).
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/organisation/MaskedSecret.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/server/HttpException.h"
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/Exception.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::http {

namespace http = boost::beast::http;

namespace {

// The API's administration scope.
const JWTScopeType kAdministration{"API.Admin"};

// Assigns a whole new response, so anything set on it earlier is gone. Success and Failure both
// end here, which gives these routes the same standard header.
void Json(Response& response, const Request& request, const rapidjson::Value& value, http::status status) {
    response = CreateStandardHeader(request, value, status);
}

// The plain answer {"result": true} with status 200, for routes that change something and have
// nothing to return.
void Success(Response& response, const Request& request) {
    rapidjson::Document body(rapidjson::kObjectType);
    body.AddMember("result", true, body.GetAllocator());
    Json(response, request, body, http::status::ok);
}

// {"error": {"code": code, "message": message, "detail": detail or null}}
void Failure(Response& response, const Request& request, http::status status, const char* code, const char* message,
             const char* detail) {
    rapidjson::Document body(rapidjson::kObjectType);
    auto& allocator = body.GetAllocator();
    rapidjson::Value error(rapidjson::kObjectType);
    // StringRef keeps only the pointer, so code and message must stay alive while body is in use;
    // the callers here pass string literals. The detail is often an exception's what(), and is
    // copied into the document instead.
    error.AddMember("code", rapidjson::StringRef(code), allocator);
    error.AddMember("message", rapidjson::StringRef(message), allocator);
    rapidjson::Value text;
    // A default-constructed value is JSON null, so a null detail still yields a "detail" member.
    if (detail) text.SetString(detail, allocator);
    error.AddMember("detail", text, allocator);
    body.AddMember("error", error, allocator);
    Json(response, request, body, status);
}

// The body as JSON; null with the parser's complaint when it is not.
rapidjson::ParseResult ParseBody(rapidjson::Document& document, const Request& request) {
    return json::ParseJSONText(document, request.body());
}

// Reads a member without failing on its shape: a body that is no object, a missing name and a
// value of another type all give an empty text. So {"id": 5} reads the same as {}. The explicit
// length keeps texts with embedded zero characters whole.
std::string Text(const rapidjson::Document& body, const char* name) {
    if (!body.IsObject()) return {};
    const auto found = body.FindMember(name);
    return found != body.MemberEnd() && found->value.IsString() ? std::string(found->value.GetString(), found->value.GetStringLength())
                                                                : std::string();
}

}  // namespace

// Gate at the start of each handler below. On refusal it has already written the 403, so the
// caller must return true at once and leave the response alone.
bool SocketConnectionInterface::MayManageSecurity(Response& response, const Request& request) const {
    // The forced check matters: without it HasAuthorisedScope lets a connection pass that carries
    // no accepted token. Loopback connections need no token at all.
    if (m_isLoopback || HasAuthorisedScope(kAdministration, true)) return true;
    Failure(response, request, http::status::forbidden, "not-authorised", "You are not authorised to use this route",
            "requires API.Admin");
    return false;
}

// Picks the handler by method. True means the response is filled in, with an error as much as with
// a result; false means the method is not served here and the response was not touched. PUT and
// POST do the same work.
bool SocketConnectionInterface::OnInternalHttpApiRequest_api_v1_auth(Response& response, const Query& query) {
    switch (query.m_request->method()) {
        case http::verb::post:
        case http::verb::put: return OnInternalHttpApiRequest_POST_api_v1_auth(response, query);
        case http::verb::get: return OnInternalHttpApiRequest_GET_api_v1_auth(response, query);
        case http::verb::delete_: return OnInternalHttpApiRequest_DELETE_api_v1_auth(response, query);
        default: return false;
    }
}

// GET is not served under this path: reading the certificate has its own route, the plural one
// below.
bool SocketConnectionInterface::OnInternalHttpApiRequest_api_v1_certificate(Response& response, const Query& query) {
    switch (query.m_request->method()) {
        case http::verb::post:
        case http::verb::put: return OnInternalHttpApiRequest_POST_api_v1_certificate(response, query);
        case http::verb::delete_: return OnInternalHttpApiRequest_DELETE_api_v1_certificate(response, query);
        default: return false;
    }
}

bool SocketConnectionInterface::OnInternalHttpApiRequest_api_v1_certificates(Response& response, const Query& query) {
    if (query.m_request->method() != http::verb::get) return false;
    return OnInternalHttpApiRequest_GET_api_v1_certificates(response, query);
}

// Stores the organisation described by the body under its id. Only a body that does not parse is
// answered here with a 400; a missing id, or an exception from the store, leaves this method as an
// exception for the caller to handle.
bool SocketConnectionInterface::OnInternalHttpApiRequest_POST_api_v1_auth(Response& response, const Query& query) {
    const Request& request = *query.m_request;
    if (!MayManageSecurity(response, request)) return true;
    rapidjson::Document body;
    if (const rapidjson::ParseResult parsed = ParseBody(body, request); !parsed) {
        Failure(response, request, http::status::bad_request, "authentication-save-failed", "Could not store authentication",
                json::GetRapidJsonParseErrorString(parsed.Code()));
        return true;
    }
    // The id in the body wins over the query argument: {"id": "a"} sent with ?id=b is stored under
    // a. The argument counts only when the body's id is missing, empty or not a string.
    std::string id = Text(body, "id");
    if (id.empty() && !Query::GetArgumentHelper(id, query.m_arguments, "id")) throw qdrm::exception("Unspecified id");
    JsonConnectionCertificate::AddJWKOrganisation(id, body);
    Success(response, request);
    return true;
}

// With an id argument it answers that one organisation, without one the whole organisation file.
// Both branches mask secrets before the answer is handed to Json, and a new branch must do so too.
bool SocketConnectionInterface::OnInternalHttpApiRequest_GET_api_v1_auth(Response& response, const Query& query) {
    const Request& request = *query.m_request;
    if (!MayManageSecurity(response, request)) return true;
    rapidjson::Document answer;
    std::string id;
    if (Query::GetArgumentHelper(id, query.m_arguments, "id")) {
        JsonConnectionCertificate::GetJWKOrganisation(answer, id);
        cloud::MaskSecret(answer, answer.GetAllocator());
    } else {
        boost::system::error_code ec;
        // A file that cannot be loaded, or whose root is no object, is answered as {} with status
        // 200, so a client sees an object either way. It also gives MaskSecrets an object to work
        // on.
        if (!cloud::OrganizationConfig::LoadOrganisationFile(answer, ec) || !answer.IsObject()) answer.SetObject();
        cloud::MaskSecrets(answer);
    }
    Json(response, request, answer, http::status::ok);
    return true;
}

// Takes the id from the query alone; a body is not read. Unlike the POST, it turns failures of the
// store into an answer itself.
bool SocketConnectionInterface::OnInternalHttpApiRequest_DELETE_api_v1_auth(Response& response, const Query& query) {
    const Request& request = *query.m_request;
    if (!MayManageSecurity(response, request)) return true;
    constexpr const char* kCode = "authentication-delete-failed";
    constexpr const char* kMessage = "Could not delete authentication";
    std::string id;
    if (!Query::GetArgumentHelper(id, query.m_arguments, "id")) {
        Failure(response, request, http::status::bad_request, kCode, kMessage, "No id specified");
        return true;
    }
    try {
        // SocketConnection listens for removed organisations and revokes the connections from
        // other machines that rest on their tokens, so a remote caller can lose its own connection
        // by this request.
        JsonConnectionCertificate::RemoveJWKOrganisation(id);
    } catch (const http_exception& e) {
        // Handled ahead of the general case to keep the status the exception carries: one with
        // Status() 404 is answered as 404, while other standard exceptions become 400. Both use
        // the same code and message, so clients tell them apart by status and detail.
        Failure(response, request, static_cast<http::status>(e.Status()), kCode, kMessage, e.what());
        return true;
    } catch (const std::exception& e) {
        Failure(response, request, http::status::bad_request, kCode, kMessage, e.what());
        return true;
    }
    Success(response, request);
    return true;
}

// Takes certificate and key as texts in the body, never as paths. Both must be present and not
// empty; the password may be missing and is then empty.
bool SocketConnectionInterface::OnInternalHttpApiRequest_POST_api_v1_certificate(Response& response, const Query& query) {
    const Request& request = *query.m_request;
    if (!MayManageSecurity(response, request)) return true;
    rapidjson::Document body;
    // The parse result is not needed: a body that is not JSON leaves a null document, Text then
    // gives empty fields, and the check below answers 400 with the expected format.
    ParseBody(body, request);
    CertificateConfiguration configuration;
    configuration.m_certificateContent = Text(body, "certificate");
    configuration.m_privateKeyContent = Text(body, "private-key");
    configuration.m_password = Text(body, "password");
    if (configuration.m_certificateContent.empty() || configuration.m_privateKeyContent.empty()) {
        Failure(response, request, http::status::bad_request, "invalid-request", "Could not store certificate",
                "Expecting JSON with 'private-key' and 'certificate' fields");
        return true;
    }
    try {
        // SocketConnection reacts to a changed certificate by posting the replacement of its
        // listener to a strand, so an answer of success does not mean that the new listener is
        // already up.
        JsonConnectionCertificate::SetCertificateConfiguration(configuration);
    } catch (const std::exception& e) {
        Failure(response, request, http::status::bad_request, "certificate-save-failed", "Could not store certificate",
                e.what());
        return true;
    }
    Success(response, request);
    return true;
}

// Clearing the certificate takes the server back to loopback alone: SocketConnection's handler
// revokes the connections of other machines and then starts a listener on 127.0.0.1. A remote
// caller may therefore lose this connection.
bool SocketConnectionInterface::OnInternalHttpApiRequest_DELETE_api_v1_certificate(Response& response, const Query& query) {
    const Request& request = *query.m_request;
    if (!MayManageSecurity(response, request)) return true;
    try {
        JsonConnectionCertificate::ClearCertificateConfiguration();
    } catch (const std::exception& e) {
        Failure(response, request, http::status::bad_request, "certificate-delete-failed", "Could not delete certificate",
                e.what());
        return true;
    }
    Success(response, request);
    return true;
}

// Answers the stored configuration below "result". The document is sent only after the whole
// configuration was read; if a step throws, the half-built answer is dropped and Failure builds a
// body of its own.
bool SocketConnectionInterface::OnInternalHttpApiRequest_GET_api_v1_certificates(Response& response, const Query& query) {
    const Request& request = *query.m_request;
    json::DocumentCreator answer;
    try {
        CertificateConfiguration configuration;
        JsonConnectionCertificate::LoadCertificateConfiguration(configuration);
        // A reference into answer, not a copy: what is written through it lands in the document
        // sent below.
        json::ValueReference result = json::ValueReference(answer)["result"];
        result["certificate"] = configuration.GetCertificateContent();
        configuration.PopulateConfigurationToJSON(result);
    } catch (const std::exception& e) {
        Failure(response, request, http::status::bad_request, "certificate-load-failed", "Could not load certificate",
                e.what());
        return true;
    }
    Json(response, request, answer.GetDocument(), http::status::ok);
    return true;
}

}  // namespace qdrm::http
