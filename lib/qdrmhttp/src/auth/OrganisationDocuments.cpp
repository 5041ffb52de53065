#include "OrganisationDocuments.h"

#include <cstdio>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/uri/Loopback.h"
#include "qdrmhttp/client/HttpRequest.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::http::detail {

namespace {

constexpr const char* kSection = "lib.jwt";

[[noreturn]] void Fail(std::string text) {
    QDRM_LOG_DEBUG(kSection, "%s", text.c_str());
    throw jwt_exception(std::move(text));
}

bool IsLoopbackHost(const boost::urls::url_view& url) {
    const std::string host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.host_address()) : url.host();
    if (host == "localhost") return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    return !ec && IsLoopbackAddress(address);
}

}  // namespace

bool IsTrustedDocumentAddress(std::string_view uri) {
    const auto parsed = boost::urls::parse_uri(uri);
    return parsed && (parsed->scheme() == "https" || (parsed->scheme() == "http" && IsLoopbackHost(*parsed)));
}

void CheckDocumentAddress(std::string_view uri) {
    if (IsTrustedDocumentAddress(uri)) return;
    Fail("Only https addresses are accepted for identity documents: " + std::string(uri));
}

std::string FetchDocument(rapidjson::Document& document, std::string_view uri, const FetchTexts& texts) {
    CheckDocumentAddress(uri);
    HttpRequest request(boost::beast::http::verb::get, uri);
    // A redirect meets the same rule as the first address; one short try, and no
    // document larger than an identity provider's ever is.
    request.m_addressRule = IsTrustedDocumentAddress;
    request.m_maxAttempts = 1;
    request.m_attemptTimeLimit = kFetchTimeLimit;
    request.m_maxResponseBytes = kMaxDocumentBytes;
    HttpResult result = request.Send();
    if (result.status < 200 || result.status > 299) {
        char text[128];
        std::snprintf(text, sizeof text, texts.badStatus, result.status);
        Fail(text);
    }
    if (result.body.empty()) Fail(texts.empty);
    if (!json::ParseJSONText(document, result.body)) Fail(texts.notJson);
    return std::move(result.body);
}

}  // namespace qdrm::http::detail
