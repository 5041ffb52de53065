#pragma once
// A bearer token of one organisation for one cloud API, with the address that API is
// reached at; or the reason why there is none.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "qdrmhttp/client/HttpRequest.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http::cloud {

class AccessToken {
public:
    // A valid token.
    AccessToken(std::string organisationId, std::string baseAddress, std::string accessToken);
    // A failed one: `code` is an HTTP status or the identity provider's own code, the
    // error text printf-formatted.
    AccessToken(int code, std::string organisationId, const char* format, ...) __attribute__((format(printf, 4, 5)));

    bool IsValid() const noexcept { return !m_accessToken.empty(); }

    // A request for the base address followed by `path`, with the token as bearer
    // credentials; "Content-Type" only with a body, "Accept" always `contentType`.
    HttpRequest PrepareRequest(boost::beast::http::verb verb, std::string_view path, std::string_view contentType,
                               std::string body) const;
    // Sends the document; a failure is logged, and the cloud's answer that it does not
    // know the organisation removes the organisation from the organisation file.
    HttpResult SendRequest(boost::beast::http::verb verb, std::string_view path, const rapidjson::Value& document) const;
    // Sends the text as JSON; nothing is logged, whatever the answer.
    HttpResult SendRequest(boost::beast::http::verb verb, std::string_view path, std::string body) const;

    // The cloud's explicit answer that the organisation does not exist. Only that answer
    // removes an organisation: a bare 404 may come from a proxy or a moved route.
    static bool SaysOrganisationUnknown(const HttpResult& answer);
    // "<status> : <body>" of an answer, the body cut and its secrets redacted, for a log line.
    static std::string Quoted(const HttpResult& answer);

    // How long every request of a token may take to connect, and then to be written and
    // answered: the client's 10 s unless the cloud service sets its own.
    static void SetRequestDeadline(std::chrono::milliseconds deadline);
    static std::chrono::milliseconds RequestDeadline();

    std::string m_organisationId;
    // Scheme, host and port of the organisation's token endpoint (remapped for a local
    // test identity service); empty after a failure.
    std::string m_baseAddress;
    std::string m_accessToken;
    std::string m_error;
    int m_code = 0;
    // The token endpoint itself refused the organisation's secret: it answered 401 with
    // the OAuth error "invalid_client" in JSON to a request that carried the secret. No
    // other failure (the provider's policy "unauthorized_client", a proxy's page, another
    // request's status, a code inside a body, the answer of a host a redirect led to)
    // says so.
    bool m_secretRefused = false;
    // The identity provider gave no answer: its document or token request failed in
    // transport or timed out (status 0 or 503), or it said it is unavailable (503).
    bool m_unanswered = false;
    // Keeps text-body requests out of the debug log.
    bool m_quiet = false;
};

}  // namespace qdrm::http::cloud
