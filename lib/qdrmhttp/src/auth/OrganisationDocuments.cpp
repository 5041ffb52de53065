/*
 * Fetches one identity document over HTTP, limited by address, time and size, and turns every
 * failure it detects into a logged jwt_exception. FetchDocument checks the address first, then the
 * status, the body and the JSON, so a caller gets either a parsed document with its text or an
 * exception.
 */
#include "OrganisationDocuments.h"

#include <cstdio>

#include <boost/url/parse.hpp>

#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/uri/Loopback.h"
#include "qdrmhttp/client/HttpRequest.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::http::detail {

namespace {

constexpr const char* kSection = "lib.jwt";

[[noreturn]] void Fail(std::string text) {
    QDRM_LOG_DEBUG(kSection, "%s", text.c_str());
    throw jwt_exception(std::move(text));
}

}  // namespace

bool IsTrustedDocumentAddress(std::string_view uri) {
    const auto parsed = boost::urls::parse_uri(uri);
    // Text that does not parse as an absolute URI is untrusted: the parse result is tested before
    // its scheme and host are read.
    return parsed && (parsed->scheme() == "https" || (parsed->scheme() == "http" && IsLoopbackHostName(parsed->host())));
}

std::string UntrustedDocumentAddress(std::string_view uri) {
    return "Only https addresses are accepted for identity documents: " + QuotedForLog(uri);
}

void CheckDocumentAddress(std::string_view uri) {
    if (IsTrustedDocumentAddress(uri)) return;
    Fail(UntrustedDocumentAddress(uri));
}

std::string FetchDocument(rapidjson::Document& document, std::string_view uri, const FetchTexts& texts) {
    CheckDocumentAddress(uri);
    HttpRequest request(boost::beast::http::verb::get, uri);
    // A redirect meets the same rule as the first address; one short try, and no
    // document larger than an identity provider's ever is.
    request.m_addressRule = IsTrustedDocumentAddress;
    request.m_attempts = 1;
    request.m_attemptTimeLimit = kFetchTimeLimit;
    request.m_maxResponseBytes = kMaxDocumentBytes;
    HttpResult result = request.Send();
    if (result.status < 200 || result.status > 299) {
        char text[128];
        // The text serves as the format, so it must hold one "%d" and no other conversion;
        // anything past 127 characters is cut.
        std::snprintf(text, sizeof text, texts.badStatus, result.status);
        Fail(text);
    }
    if (result.body.empty()) Fail(texts.empty);
    if (!json::ParseJSONText(document, result.body)) Fail(texts.notJson);
    // A member of a local is not moved implicitly, so without the move the body would be copied.
    return std::move(result.body);
}

}  // namespace qdrm::http::detail
