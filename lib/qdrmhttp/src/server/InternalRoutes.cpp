// The routes every service answers itself, and the frame of its HTML pages.
#include <cstdio>

#include "qdrmhttp/page/HtmlPageStyles.h"
#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"
#include "qdrmhttp/swagger/SwaggerFile.h"
#include "qdrmlib/ApplicationVersion.h"

namespace qdrm::http {

namespace http = boost::beast::http;

namespace {

// The product logo, drawn in place so that the pages need nothing from elsewhere.
constexpr const char* kLogo =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 600 140'%3E"
    "%3Crect x='4' y='20' width='100' height='100' rx='22' fill='%23ffd51c'/%3E"
    "%3Ctext x='54' y='96' font-size='76' text-anchor='middle' font-family='Arial' fill='%23252b67'%3EQ%3C/text%3E"
    "%3Ctext x='124' y='96' font-size='64' font-family='Arial' fill='white'%3EQuendarium%3C/text%3E%3C/svg%3E";

}  // namespace

// Returns false when nothing here answers the target; on its own false paths it has not touched
// the response. The stylesheet is compared with the whole target, query included, so
// "/styles.css?v=2" does not match here and goes on to the lookups below.
bool SocketConnectionInterface::OnInternalHttpApiRequest(Response& response, const std::shared_ptr<Request>& request) {
    const std::string_view target(request->target().data(), request->target().size());
    if (target == "/styles.css") return OnInternalHttpApiRequest_styles_css(response, *request);

    Query query(request);
    if (!query.Parse(target)) return false;
    // "/auth" is "/api/v1/auth", and so on; the configuration page is "/config" alone.
    const std::string first = query.ConsumePath();
    // An empty route matches none of the tests below and falls through to the file lookup.
    // "/api/v2/auth" leaves it empty, and "/api/v1/config" fills it with "config", which the list
    // of allowed names then clears.
    std::string route;
    if (first == "api") {
        if (query.ConsumePath() == "v1") route = query.ConsumePath();
        if (route != "auth" && route != "certificate" && route != "certificates") route.clear();
    } else {
        route = first;
    }
    if (route == "auth") return OnInternalHttpApiRequest_api_v1_auth(response, query);
    if (route == "certificate") return OnInternalHttpApiRequest_api_v1_certificate(response, query);
    if (route == "certificates") return OnInternalHttpApiRequest_api_v1_certificates(response, query);
    if (route == "config") return OnInternalHttpApiRequest_config(response, query);

    swagger::SwaggerFile document;
    if (!document.Load(query.m_fullPath)) return false;
    response.result(http::status::ok);
    // The text is moved out, not copied, so GetType on the next line must not depend on m_content.
    response.body() = std::move(document.m_content);
    response.set(http::field::content_type, document.GetType());
    response.set(http::field::cache_control, "no-cache, no-store");
    return true;
}

bool SocketConnectionInterface::OnInternalHttpApiRequest_styles_css(Response& response, const Request&) {
    response.result(http::status::ok);
    response.body() = std::string(GetHtmlPageStyles());
    response.set(http::field::content_type, "text/css");
    response.set(http::field::cache_control, "no-cache, no-store");
    return true;
}

// Opens the body and the content div that GetHtmlFooter closes, so a page is this header, its own
// markup and then the footer.
std::string SocketConnectionInterface::GetHtmlHeader() {
    const std::string name(GetProgramAgentName());
    const std::string_view semantic = lib::version::ApplicationVersion::m_semanticVersion;
    // A string_view need not end in a NUL byte, which "%s" relies on, hence the copy into a
    // string.
    const std::string version = semantic.empty() ? std::string("Not configured") : std::string(semantic);
    char text[8192];
    // The four "%s" take name, logo, name and version in that order. The logo has to stay an
    // argument: its "%3C" escapes would be read as conversions in the format itself. Output past
    // 8191 characters is cut off, which would lose the end of the markup.
    std::snprintf(text, sizeof text,
                  "<HTML>\n<head>\n<title>%s</title>\n<meta charset=\"UTF-8\">\n"
                  "<link rel=\"stylesheet\" href=\"/styles.css\">\n</head>\n<body>\n<div class=\"content\">\n"
                  "<img class=\"logo\" src=\"%s\" alt=\"Quendarium\">"
                  "\n<h1>%s</h1>\n<div class=\"api-version\">%s</div>\n",
                  name.c_str(), kLogo, name.c_str(), version.c_str());
    std::string header;
    // The header takes 8191 bytes at most, so at least as much room again is left for what the
    // caller appends.
    header.reserve(16384);
    header = text;
    return header;
}

std::string SocketConnectionInterface::GetHtmlFooter() { return "</div></body>"; }

}  // namespace qdrm::http
