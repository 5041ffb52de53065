/*
 * Sends requests to the cloud for one organisation, with its bearer token in the header, and
 * reacts when the cloud says it does not know that organisation. Both SendRequest overloads build
 * through PrepareRequest; the one taking a JSON document also logs failures and may remove the
 * organisation, while the one taking text leaves the answer to its caller. An object can also
 * carry a code and an error text in place of a token.
 */
#include "qdrmhttp/cloud/AccessToken.h"

#include <atomic>
#include <cstdarg>

#include "qdrmhttp/cloud/TokenExchange.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/FormatText.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::http::cloud {

namespace bhttp = boost::beast::http;

namespace {
// Shared by the whole process, in milliseconds. PrepareRequest copies it into the request, so a
// change leaves requests already built as they are.
std::atomic<std::chrono::milliseconds::rep> accessTokenDeadline{10000};
}  // namespace

void AccessToken::SetRequestDeadline(std::chrono::milliseconds deadline) { accessTokenDeadline.store(deadline.count()); }

std::chrono::milliseconds AccessToken::RequestDeadline() { return std::chrono::milliseconds(accessTokenDeadline.load()); }

AccessToken::AccessToken(std::string organisationId, std::string baseAddress, std::string accessToken)
    : m_organisationId(std::move(organisationId)),
      m_baseAddress(std::move(baseAddress)),
      m_accessToken(std::move(accessToken)) {}

AccessToken::AccessToken(int code, std::string organisationId, const char* format, ...)
    : m_organisationId(std::move(organisationId)), m_code(code) {
    va_list arguments;
    va_start(arguments, format);
    m_error = lib::FormatText(format, arguments);
    va_end(arguments);
}

HttpRequest AccessToken::PrepareRequest(bhttp::verb verb, std::string_view path, std::string_view contentType,
                                        std::string body) const {
    // Address and path are joined as they stand, so the slash between them must come from one of
    // the two.
    HttpRequest request(verb, m_baseAddress + std::string(path));
    request.m_deadline = RequestDeadline();
    request.m_request.set(bhttp::field::authorization, "Bearer " + m_accessToken);
    if (!body.empty()) request.m_request.set(bhttp::field::content_type, contentType);
    request.m_request.set(bhttp::field::accept, contentType);
    request.m_request.body() = std::move(body);
    request.m_request.prepare_payload();
    return request;
}

HttpResult AccessToken::SendRequest(bhttp::verb verb, std::string_view path, const rapidjson::Value& document) const {
    HttpRequest request = PrepareRequest(verb, path, "application/json", json::ToString(document, true));
    HttpResult result = request.Send();
    if (!result.Succeeded()) {
        QDRM_LOG_ERROR("SendRequest: Error sending request : %d\n%s", result.status, QuotedForLog(result.body).c_str());
        if (SaysOrganisationUnknown(result))
            TokenExchange::RemoveOrganization(m_organisationId, "the cloud does not know it : " + Quoted(result));
    }
    return result;
}

// The conditions must hold together: a 404 with another text, such as one for an unknown path,
// leaves the organisation in place.
bool AccessToken::SaysOrganisationUnknown(const HttpResult& answer) {
    // A request moved to another host went there without its token: that host's answer is
    // not the cloud's word on the organisation.
    return answer.status == 404 && !answer.credentialsDropped &&
           answer.body.find("Organizations item not found in database") != std::string::npos;
}

std::string AccessToken::Quoted(const HttpResult& answer) {
    return std::to_string(answer.status) + " : " + QuotedForLog(answer.body);
}

HttpResult AccessToken::SendRequest(bhttp::verb verb, std::string_view path, std::string body) const {
    HttpRequest request = PrepareRequest(verb, path, "application/json", std::move(body));
    // When set, keeps the debug dumps of request and response out of the log.
    request.m_quiet = m_quiet;
    return request.Send();
}

}  // namespace qdrm::http::cloud
