#include "qdrmhttp/cloud/TokenExchange.h"

#include <array>
#include <utility>

#include <boost/url/parse.hpp>

#include "auth/KeySetCache.h"
#include "auth/OrganisationDocuments.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/StringMember.h"

namespace qdrm::http::cloud {

namespace bhttp = boost::beast::http;

namespace {

using json::StringMember;

std::string Text(const rapidjson::Value& value) { return {value.GetString(), value.GetStringLength()}; }

// The token endpoint's own refusal of the client's credentials, in its own words: a
// 401 whose JSON body names the OAuth error "invalid_client", to a request that carried
// the secret. "unauthorized_client" is the identity provider's policy on the grant, which
// an administrator may switch back on; a proxy's 401 page, a 401 code inside another
// status's body, the document fetch's status or the answer of another host that a
// redirect led to (the secret stayed behind) say nothing of the secret either.
bool RefusesSecret(const HttpResult& answer, const rapidjson::Document& body, bool parsed) {
    if (answer.status != 401 || answer.credentialsDropped || !parsed || !body.IsObject()) return false;
    const rapidjson::Value* error = StringMember(body, "error");
    if (!error) return false;
    return Text(*error) == "invalid_client";
}

// A request of the exchange: to an address that meets the identity documents' rule on
// every redirect, with one try within the request deadline as a whole. A provider that
// does not answer, or whose connection never completes, costs that once; the next token
// asks again.
void WithinOneDeadline(HttpRequest& request) {
    request.m_addressRule = detail::IsTrustedDocumentAddress;
    request.m_deadline = AccessToken::RequestDeadline();
    request.m_attempts = 1;
    request.m_attemptTimeLimit = AccessToken::RequestDeadline();
}

// No answer came: the transport failed or timed out, or the provider said it is unavailable.
bool Unanswered(const HttpResult& answer) { return answer.status == 0 || answer.status == 503; }

// A local test identity service answers on port 7071 for every audience, while the
// APIs behind each audience listen on ports of their own.
constexpr std::string_view kLocalIdentityPort = "7071";
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLocalAudiencePorts = {{
    {CloudConfiguration::AUDIENCE_HARDWARE, "7073"},
    {"b280c9de-5499-4561-8516-f1333aa82e11", "7074"},
    {"3acacadc-ce71-4cf8-ab48-2dfeb75b4eb7", "7072"},
    {"cd7a7706-1657-4680-afad-275d589a5457", "7077"},
}};

}  // namespace

TokenExchange::TokenExchange(std::string_view organisationId, std::string_view audience)
    : m_configuration(organisationId), m_audience(audience) {}

TokenExchange::TokenExchange(OrganizationConfig configuration, std::string_view audience)
    : m_configuration(std::move(configuration)), m_audience(audience) {}

std::string TokenExchange::BaseAddress(std::string_view tokenEndpoint, std::string_view audience) {
    const boost::urls::url_view endpoint = boost::urls::parse_uri(tokenEndpoint).value();
    const std::string host = endpoint.host();
    std::string port = endpoint.has_port() ? std::string(endpoint.port()) : std::string();
    if ((host == "localhost" || host == "127.0.0.1") && port == kLocalIdentityPort)
        for (const auto& [name, local] : kLocalAudiencePorts)
            if (name == audience) port = local;
    std::string base = std::string(endpoint.scheme()) + "://" + host;
    if (endpoint.has_port()) base += ":" + port;
    return base;
}

AccessToken TokenExchange::GetAccessToken(std::string_view scope) const {
    const OrganizationConfig& organisation = m_configuration;
    const std::string& id = organisation.m_id;
    if (id.empty() || organisation.m_secret.empty() || organisation.m_jwksUri.empty())
        return AccessToken(404, id, "No organization config");

    // The secret goes to the endpoint this document names, so neither may come in the clear.
    const std::string& configurationUri = organisation.m_jwksUri;
    // Both addresses are outside text (an administrator's, the provider's): quoted escaped.
    const std::string shownUri = QuotedForLog(configurationUri);
    if (!detail::IsTrustedDocumentAddress(configurationUri))
        return AccessToken(0, id, "%s", detail::UntrustedDocumentAddress(configurationUri).c_str());
    HttpRequest openIdRequest(bhttp::verb::get, configurationUri);
    WithinOneDeadline(openIdRequest);
    const HttpResult openId = openIdRequest.Send();
    const std::string openIdBody = QuotedForLog(openId.body);
    if (!openId.Succeeded()) {
        QDRM_LOG_ERROR("Could not read jwks_uri : %s\n%d %s", shownUri.c_str(), openId.status, openIdBody.c_str());
        AccessToken failed(openId.status, id, "Could not read from jwks_uri : %s : %d : %s", shownUri.c_str(),
                           openId.status, openIdBody.c_str());
        failed.m_unanswered = Unanswered(openId);
        return failed;
    }
    rapidjson::Document openIdDocument;
    if (!json::ParseJSONText(openIdDocument, openId.body)) {
        QDRM_LOG_ERROR("Could not parse open id config : %s", shownUri.c_str());
        return AccessToken(openId.status, id, "Could not parse open id config : %s", shownUri.c_str());
    }
    const rapidjson::Value* endpointValue = StringMember(openIdDocument, "token_endpoint");
    if (!endpointValue) {
        QDRM_LOG_ERROR("Could not find token_endpoint in open id config : %s", shownUri.c_str());
        return AccessToken(openId.status, id, "Could not find token_endpoint in open id config : %s",
                           shownUri.c_str());
    }
    const std::string endpoint = Text(*endpointValue);
    const std::string shownEndpoint = QuotedForLog(endpoint);
    if (!detail::IsTrustedDocumentAddress(endpoint))
        return AccessToken(0, id, "%s", detail::UntrustedDocumentAddress(endpoint).c_str());

    const auto* guids = lib::GUIDManager::Instance();
    rapidjson::Document body(rapidjson::kObjectType);
    auto& allocator = body.GetAllocator();
    const std::string clientId = guids ? guids->GetGUIDString() : std::string();
    body.AddMember("grant_type", "client_credentials", allocator);
    body.AddMember("client_id", rapidjson::Value(clientId.c_str(), allocator), allocator);
    body.AddMember("audience",
                   rapidjson::Value(m_audience.data(), static_cast<rapidjson::SizeType>(m_audience.size()), allocator),
                   allocator);
    body.AddMember("client_secret", rapidjson::Value(organisation.m_secret.c_str(), allocator), allocator);
    body.AddMember("scope", rapidjson::Value(scope.data(), static_cast<rapidjson::SizeType>(scope.size()), allocator),
                   allocator);
    HttpRequest request(bhttp::verb::post, endpoint);
    WithinOneDeadline(request);
    request.m_request.set(bhttp::field::content_type, "application/json");
    request.m_request.body() = json::ToString(body, true);
    // The request holds the secret and the answer the token.
    request.m_quiet = true;
    const HttpResult answer = request.Send();

    rapidjson::Document token;
    const bool parsed = json::ParseJSONText(token, answer.body);
    if (!answer.Succeeded()) {
        int code = answer.status;
        if (parsed && token.IsObject()) {
            const auto error = token.FindMember("error");
            if (error != token.MemberEnd() && error->value.IsObject()) {
                const auto number = error->value.FindMember("code");
                if (number != error->value.MemberEnd() && number->value.IsInt()) code = number->value.GetInt();
            }
        }
        const std::string shown = QuotedForLog(answer.body);
        // An endpoint that moved elsewhere is told apart: its refusals never remove.
        const char* moved = answer.credentialsDropped ? " (from another host, which the secret was not sent to)" : "";
        QDRM_LOG_ERROR("Could not read token : %s\n%d %s%s", shownEndpoint.c_str(), answer.status, shown.c_str(), moved);
        AccessToken failed(code, id, "Could not read token : %s : %d : %s%s", shownEndpoint.c_str(), answer.status,
                           shown.c_str(), moved);
        failed.m_unanswered = Unanswered(answer);
        failed.m_secretRefused = RefusesSecret(answer, token, parsed);
        if (failed.m_secretRefused)
            RemoveOrganization(id, "the identity provider refused its secret : " + AccessToken::Quoted(answer));
        return failed;
    }
    if (!parsed) {
        QDRM_LOG_ERROR("Could not parse token : %s", shownEndpoint.c_str());
        return AccessToken(openId.status, id, "Could not parse token : %s", shownEndpoint.c_str());
    }
    const rapidjson::Value* accessToken = StringMember(token, "access_token");
    if (!accessToken && token.IsObject() && token.HasMember("result"))
        accessToken = StringMember(token["result"], "access_token");
    if (!accessToken) {
        QDRM_LOG_ERROR("Could not find access_token in token : %s", shownEndpoint.c_str());
        return AccessToken(openId.status, id, "Could not find access_token in token : %s", shownEndpoint.c_str());
    }
    return AccessToken(id, BaseAddress(endpoint, m_audience), Text(*accessToken));
}

void TokenExchange::RemoveOrganization(std::string_view organisationId, std::string_view why) {
    const std::string id(organisationId);
    if (OrganizationConfig::RemoveOrganisations({{id, std::string(why)}}).empty()) return;
    // As when an organisation is removed by hand: its tokens and connections end.
    detail::KeySetCache::Clear();
    JsonConnectionCertificate::m_onAuthorizationChanged.Notify(std::string(organisationId), false);
}

}  // namespace qdrm::http::cloud
