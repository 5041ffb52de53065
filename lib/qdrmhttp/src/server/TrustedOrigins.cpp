/*
 * Decides from the Host, Origin and Sec-Fetch-Site fields whether a request belongs to the
 * service's own pages. Host and origin checks share one splitter and one name test, which accepts
 * loopback names and the list set by SetTrustedHostNames. A host may carry any valid port, while
 * an origin must name the API port.
 */
#include "qdrmhttp/server/TrustedOrigins.h"

#include <charconv>

#include "qdrmhttp/uri/Loopback.h"
#include "qdrmlib/IgnoringCase.h"
#include "qdrmlib/Settings.h"

namespace qdrm::http {

namespace {

std::vector<std::string> g_trustedHostNames;

bool IsTrustedHostName(std::string_view name) {
    if (IsLoopbackHostName(name)) return true;
    for (const std::string& trusted : g_trustedHostNames)
        if (EqualIgnoringCase(name, trusted)) return true;
    return false;
}

// Splits "name[:port]" (the name may be a bracketed IPv6 literal). False when the text
// is malformed or the port is no number.
bool SplitHostAndPort(std::string_view text, std::string_view& name, std::string_view& port) {
    std::size_t nameEnd;
    if (!text.empty() && text.front() == '[') {
        nameEnd = text.find(']');
        if (nameEnd == std::string_view::npos) return false;
        ++nameEnd;
    } else {
        nameEnd = text.find(':');
        if (nameEnd == std::string_view::npos) nameEnd = text.size();
    }
    name = text.substr(0, nameEnd);
    port = {};
    // "localhost" ends here with an empty port and is valid; "localhost:" goes on and fails, as
    // from_chars finds no digit.
    if (nameEnd == text.size()) return !name.empty();
    if (text[nameEnd] != ':') return false;
    port = text.substr(nameEnd + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must fill the whole rest: "80a" stops early and "70000" exceeds the range.
    return !name.empty() && error == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

void SetTrustedHostNames(std::vector<std::string> names) { g_trustedHostNames = std::move(names); }

bool IsTrustedHostField(std::string_view host) {
    std::string_view name, port;
    return SplitHostAndPort(host, name, port) && IsTrustedHostName(name);
}

bool IsTrustedLoopbackRequest(bool loopbackPeer, const Request& request) {
    if (!loopbackPeer) return false;
    const auto host = request.find(boost::beast::http::field::host);
    return host == request.end() || IsTrustedHostField(std::string_view(host->value().data(), host->value().size()));
}

bool IsOwnOrigin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("http://"))
        rest = origin.substr(7);
    else if (origin.starts_with("https://"))
        rest = origin.substr(8);
    else
        return false;
    std::string_view name, port;
    if (!SplitHostAndPort(rest, name, port) || !IsTrustedHostName(name)) return false;
    return !port.empty() && port == std::to_string(lib::Settings::m_apiPort);
}

bool IsCrossOriginRequest(const Request& request) {
    // The origin decides when the browser names it: the service's pages at 127.0.0.1 and
    // at localhost are other sites to a browser, yet both are the service's own.
    const auto origin = request.find(boost::beast::http::field::origin);
    if (origin != request.end() && !origin->value().empty())
        return !IsOwnOrigin(std::string_view(origin->value().data(), origin->value().size()));
    const auto site = request.find("Sec-Fetch-Site");
    // A client that sends neither field counts as not cross-origin.
    if (site == request.end()) return false;
    const std::string_view value(site->value().data(), site->value().size());
    return EqualIgnoringCase(value, "cross-site") || EqualIgnoringCase(value, "same-site");
}

}  // namespace qdrm::http
