#include "qdrmhttp/client/HttpRequest.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "ClientSession.h"
#include "qdrmhttp/client/HttpHelpersException.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmhttp/uri/ReadURI.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/Log.h"

namespace qdrm::http {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using Type = HttpHelpersException::Type;

// Redirects one call follows before it gives up.
constexpr int kMaxRedirects = 10;

boost::urls::url ParseUrl(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) throw boost::system::system_error(parsed.error(), "Invalid URL");
    return boost::urls::url(*parsed);
}

// The host to connect to: an IPv6 address without its brackets.
std::string ConnectHost(const boost::urls::url& url) {
    if (url.host_type() == boost::urls::host_type::ipv6) return std::string(url.host_address());
    return url.host();
}

std::string EffectivePort(const boost::urls::url& url) {
    if (url.has_port() && !url.port().empty()) return std::string(url.port());
    return url.scheme() == "https" ? "443" : "80";
}

// A location as servers send it, made fit to parse: bytes that may not stand in a URI
// (blanks, controls, non-ASCII, a "%" that starts no escape) are percent-encoded, while
// escapes, "/", "?" and "&" stay as written; the fragment is not sent.
std::string PrepareLocation(std::string_view location) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    location = location.substr(0, location.find('#'));
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    out.reserve(location.size());
    for (std::size_t i = 0; i < location.size(); ++i) {
        const auto byte = static_cast<unsigned char>(location[i]);
        const bool escape = byte == '%' && i + 2 < location.size() && isHex(location[i + 1]) && isHex(location[i + 2]);
        const bool allowed = byte > 0x20 && byte < 0x7F && std::strchr("\"<>\\^`{|}", byte) == nullptr;
        if (allowed && (byte != '%' || escape)) {
            out.push_back(static_cast<char>(byte));
            continue;
        }
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
    return out;
}

constexpr const char* kCancelled = "The request was cancelled";

HttpResult Failure(int status, std::string body) {
    HttpResult result;
    result.status = status;
    result.body = std::move(body);
    result.failed = true;
    return result;
}

}  // namespace

const char* HttpHelpersException::StageText(Type type) noexcept {
    switch (type) {
        case Type::SslSetup: return "ssl setup";
        case Type::Resolving: return "resolving";
        case Type::Connecting: return "connecting";
        case Type::Handshake: return "handshake";
        case Type::Writing: return "writing";
        case Type::Reading: return "reading";
        case Type::Shutdown: return "shutdown";
    }
    return "";
}

HttpHelpersException::HttpHelpersException(Type type, const boost::system::error_code& ec) : m_type(type), m_code(ec) {
    m_message = StageText(type);
    m_message += " (";
    m_message += ec.message();
    m_message += ")";
}

HttpRequest::HttpRequest(bhttp::verb verb, std::string_view url) {
    if (verb == bhttp::verb::unknown) throw boost::system::system_error(bhttp::error::bad_method);
    std::string text(url);
    // localhost with a port is asked on 127.0.0.1: no resolver, and no IPv6 surprise.
    if (text.size() > 10)
        if (const auto at = text.find("/localhost:"); at != std::string::npos) text.replace(at, 11, "/127.0.0.1:");
    m_url = ParseUrl(text);

    // The path goes out as written: decoding it would turn an encoded "/" or "?" in a
    // segment into a different resource.
    std::string target(m_url.encoded_path());
    if (target.empty()) target = "/";
    if (!m_url.encoded_query().empty()) {
        target += '?';
        target += m_url.encoded_query();
    }
    std::string host = m_url.host();
    if (m_url.has_port() && !m_url.port().empty()) {
        host += ':';
        host += m_url.port();
    }
    m_request.method(verb);
    m_request.target(target);
    m_request.version(10);
    m_request.set(bhttp::field::access_control_allow_origin, "*");
    m_request.set(bhttp::field::accept, "*/*");
    m_request.set(bhttp::field::host, host);
    m_request.set(bhttp::field::referer, "strict-origin-when-cross-origin");
    m_request.set(bhttp::field::accept_encoding, "gzip, deflate");
    m_request.set(bhttp::field::cache_control, "no-cache");
    m_request.set(bhttp::field::user_agent, GetServerFieldValue());
}

HttpRequest::HttpRequest(bhttp::verb verb, std::string_view url, const std::map<std::string, std::string>& variables)
    : HttpRequest(verb, url) {
    std::string target = m_url.path();
    if (target.empty()) target = "/";
    if (!variables.empty()) {
        target += '?';
        bool first = true;
        for (const auto& [key, value] : variables) {
            if (!first) target += '&';
            first = false;
            target += EncodeURI(key, false);
            target += '=';
            target += EncodeURI(value, false);
        }
    }
    m_request.target(target);
}

void HttpRequest::SetupContext() {
    std::lock_guard lock(m_mutexContext);
    if (m_sslContext) return;
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    ::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    ::SSL_CTX_set_max_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(net::ssl::context::no_compression);
    context->set_verify_mode(net::ssl::verify_peer | net::ssl::verify_fail_if_no_peer_cert);
    context->set_default_verify_paths();
    context->set_verify_callback(&HttpRequest::verify_server_certificates);
    m_sslContext = std::move(context);
}

bool HttpRequest::verify_server_certificates(bool preverified, net::ssl::verify_context& context) {
    if (!preverified) {
        const int error = ::X509_STORE_CTX_get_error(context.native_handle());
        QDRM_LOG_DEBUG(kClientSection, "Server certificate refused: %s", ::X509_verify_cert_error_string(error));
    }
    return preverified;
}

bool HttpRequest::RefusesRedirect(const std::string& location) const {
    const auto next = boost::urls::parse_uri(location);
    // A relative or broken location is FollowRedirect's to refuse.
    if (!next) return false;
    if (m_url.scheme() == "https" && next->scheme() != "https") return true;
    return m_addressRule && !m_addressRule(location);
}

bool HttpRequest::FollowRedirect(const std::string& location) {
    if (location.empty()) return false;
    boost::urls::url next = ParseUrl(PrepareLocation(location));

    // Credentials stay with the host they were meant for.
    const bool otherHost = !EqualIgnoringCase(ConnectHost(next), ConnectHost(m_url)) || EffectivePort(next) != EffectivePort(m_url);
    if (otherHost) {
        m_request.erase(bhttp::field::authorization);
        m_request.body().clear();
        m_credentialsDropped = true;
    }
    m_request.set(bhttp::field::host, next.host());
    // Path and query go out as the server wrote them: a list asked with "?limit=50" is
    // asked so at the new address too.
    std::string target(next.encoded_path());
    if (target.empty()) target = "/";
    if (!next.encoded_query().empty()) {
        target += '?';
        target += next.encoded_query();
    }
    m_request.target(target);
    m_url = std::move(next);
    return true;
}

namespace {

// The server's certificate was refused: trying again meets the same certificate.
bool IsCertificateRefusal(const boost::system::error_code& ec) {
    return ec.category() == net::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// Stages that end before the first byte of the request goes out: the peer cannot have
// acted on it.
bool BeforeSending(Type stage) {
    return stage == Type::SslSetup || stage == Type::Resolving || stage == Type::Connecting || stage == Type::Handshake;
}

// Requests that only ask may go again whatever became of an attempt; any other is sent
// again only when it failed before it went out.
bool IsRepeatable(bhttp::verb verb) { return verb == bhttp::verb::get || verb == bhttp::verb::head; }

}  // namespace

HttpResult HttpRequest::Send() {
    if (m_addressRule && !m_addressRule(m_url.buffer())) {
        const std::string first = RedactSecrets(m_url.buffer());
        QDRM_LOG_WARN("Refused to send to %s: the address is not allowed here", first.c_str());
        return Failure(0, "The address is not allowed: " + first);
    }
    const bool repeatable = IsRepeatable(m_request.method());
    int attempt = 0;
    int redirects = 0;
    // A failure that ends the call; `arrived` when the peer may have had the request.
    const auto giveUp = [&](int status, const char* text, bool arrived) {
        HttpResult result = Failure(status, text);
        result.mayHaveArrived = arrived;
        result.redirects = redirects;
        result.credentialsDropped = m_credentialsDropped;
        return result;
    };
    for (;;) {
        // Arguments such as access_token stay out of the log lines, and a long address (a
        // cloud record's id in its path) is cut.
        const std::string url = QuotedForLog(m_url.buffer());
        const std::string method(m_request.method_string());
        const bool last = attempt + 1 >= m_attempts;
        const bool tls = m_url.scheme() == "https";
        // Loading the trust store takes tens of milliseconds: plain requests skip it.
        if (tls) SetupContext();
        try {
            const std::string host = ConnectHost(m_url);
            const std::string port = EffectivePort(m_url);
            m_request.prepare_payload();
            if (!m_quiet && IsClientDebugEnabled()) {
                std::ostringstream text;
                text << m_request;
                QDRM_LOG_DEBUG(kClientSection, "HttpRequest: %s\n%s", url.c_str(), QuotedForLog(text.str()).c_str());
            }
            HttpResult result;
            net::io_context ioc;
            if (m_cancellation && !m_cancellation->Attach(ioc)) return Failure(0, kCancelled);
            // The loop is known to the cancellation only while it exists.
            const std::unique_ptr<HttpCancellation, std::function<void(HttpCancellation*)>> attached(
                m_cancellation.get(), [&ioc](HttpCancellation* cancellation) { cancellation->Detach(ioc); });
            StartAttempt(ioc, tls ? m_sslContext : nullptr, *this, result, host, port);
            if (m_attemptTimeLimit.count() > 0)
                ioc.run_for(m_attemptTimeLimit);
            else
                ioc.run();
            if (m_cancellation && m_cancellation->Cancelled()) return Failure(0, kCancelled);
            if (m_attemptTimeLimit.count() > 0 && !ioc.stopped())
                throw HttpHelpersException(Type::Reading, make_error_code(boost::beast::error::timeout));
            result.redirects = redirects;
            result.credentialsDropped = m_credentialsDropped;
            if (result.status != 301 && result.status != 302) return result;
            const auto location = result.headers.find("Location");
            const std::string target = location == result.headers.end() ? std::string() : location->second;
            if (RefusesRedirect(target)) {
                QDRM_LOG_WARN("Did not follow the redirect of %s to %s", url.c_str(),
                              QuotedForLog(target).c_str());
                return result;
            }
            if (++redirects > kMaxRedirects || !FollowRedirect(target)) return giveUp(500, "Too many redirects", true);
        } catch (const HttpHelpersException& e) {
            if (m_logsFailures)
                QDRM_LOG_WARN("Failed to %s %s: %s (attempt %d)", method.c_str(), url.c_str(), e.what(), attempt + 1);
            const Type stage = e.GetType();
            const bool refused = stage == Type::Connecting && std::strstr(e.what(), "refuse") != nullptr;
            // Some failures come back the same however often they are tried.
            const bool final = stage == Type::Resolving || stage == Type::Shutdown || refused ||
                               e.GetCode() == bhttp::error::body_limit || IsCertificateRefusal(e.GetCode());
            const bool arrived = !BeforeSending(stage);
            if (arrived && !repeatable && !last && !final)
                QDRM_LOG_WARN("Not sending %s %s again: it may have reached the server", method.c_str(), url.c_str());
            if (last || final || (arrived && !repeatable)) return giveUp(503, e.what(), arrived);
            ++attempt;
        } catch (const std::exception& e) {
            if (m_logsFailures)
                QDRM_LOG_WARN("Failed to %s %s: %s (attempt %d)", method.c_str(), url.c_str(), e.what(), attempt + 1);
            // Where the attempt stood is not known: the request may have gone out.
            if (last || !repeatable) return giveUp(0, e.what(), true);
            ++attempt;
        }
    }
}

// The cancellation's side of the loops of requests under way.
void HttpCancellation::Cancel() {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    for (boost::asio::io_context* loop : m_loops) loop->stop();
}

bool HttpCancellation::Cancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool HttpCancellation::Attach(boost::asio::io_context& loop) {
    std::lock_guard lock(m_mutex);
    if (m_cancelled) return false;
    m_loops.insert(&loop);
    return true;
}

void HttpCancellation::Detach(boost::asio::io_context& loop) {
    std::lock_guard lock(m_mutex);
    m_loops.erase(&loop);
}

HttpResult ReadURI(std::string_view url) { return HttpRequest(bhttp::verb::get, url).Send(); }

}  // namespace qdrm::http
