/*
 * Carries one HTTP exchange from name lookup to a filled HttpResult, as a chain of asynchronous
 * steps in which one handler starts the next. Pending handlers hold the session alive, and the
 * event loop runs dry once the last has finished. A failed step throws from its handler, so the
 * error comes out of the caller's run of the loop and the chain stops there. The result is filled
 * after the whole response has been read.
 */
#include "ClientSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "beast/TransportStream.h"
#include "qdrmhttp/client/HttpHelpersException.h"
#include "qdrmhttp/client/HttpRequest.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ZLibOps.h"

namespace qdrm::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Type = HttpHelpersException::Type;

constexpr auto kShutdownDeadline = std::chrono::milliseconds(20);
constexpr std::size_t kHeaderLimit = 8192;

[[noreturn]] void Raise(Type type, const beast::error_code& ec) { throw HttpHelpersException(type, ec); }

// Takes the oldest entry off this thread's OpenSSL error queue, so it belongs directly after the
// failed call and removes what it reports.
beast::error_code LastSslError() {
    return {static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()};
}

// Body decoded, status mapped, every field copied; false when the decoded body is
// longer than the request allows.
bool TakeResponse(bhttp::response<bhttp::string_body>&& response, const HttpRequest& request, HttpResult& result) {
    // The coding is compared exactly, and a body with any other coding reaches the result as sent.
    // When inflating reports failure, the length decides: with 1000 bytes allowed, an output of
    // 1000 is kept and one of 1001 refused, which is why the limit handed over is one higher.
    const auto coding = response[bhttp::field::content_encoding];
    if (coding == "deflate" || coding == "gzip") {
        zip::InflateStream stream;
        std::string inflated;
        // Data that stops inflating part-way leaves what came out before; data that
        // inflates past the limit is refused.
        if (!zip::detail::ZLibOps_<false>::process(stream, inflated, response.body(), request.m_maxResponseBytes + 1) &&
            inflated.size() > request.m_maxResponseBytes)
            return false;
        response.body() = std::move(inflated);
    }
    const unsigned code = response.result_int();
    // A code Beast has no name for becomes 0: 404 stays 404, while 299 is reported as 0.
    result.status = bhttp::int_to_status(code) == bhttp::status::unknown ? 0 : static_cast<int>(code);
    result.body = std::move(response.body());
    // Fields are copied as received: after inflating, Content-Length still gives the compressed
    // size. A repeated field keeps its last value.
    for (const auto& field : response)
        result.headers[std::string(field.name_string())] = std::string(field.value());
    if (!request.m_quiet && IsClientDebugEnabled()) {
        // The header only: bodies (tokens among them) stay out of the log.
        std::ostringstream text;
        text << response.base();
        QDRM_LOG_DEBUG(kClientSection, "HttpResult: %s\n%s", RedactSecrets(request.m_url.buffer()).c_str(),
                       QuotedForLog(text.str()).c_str());
    }
    return true;
}

// Over TCP, or TLS when given a context.
class client_session : public std::enable_shared_from_this<client_session> {
public:
    // Request and result are held by reference, so both must outlive the run of the loop.
    client_session(net::any_io_executor executor, std::shared_ptr<net::ssl::context> tls, HttpRequest& request,
                   HttpResult& result)
        : m_resolver(executor),
          m_stream(tls ? TransportStream(beast::tcp_stream(executor), std::move(tls))
                       : TransportStream(beast::tcp_stream(executor))),
          m_request(request),
          m_result(result) {
        m_parser.header_limit(kHeaderLimit);
        // This limit counts the bytes received, before inflating; TakeResponse checks the inflated
        // length against the same number.
        m_parser.body_limit(m_request.m_maxResponseBytes);
    }

    void run(const std::string& host, const std::string& port) {
        // The expected name must be set before the handshake. A failure here throws straight from
        // run, not from the loop.
        if (m_stream.IsTls()) VerifyHost(host);
        m_resolver.async_resolve(host, port, beast::bind_front_handler(&client_session::on_resolve, shared_from_this()));
    }

private:
    // The server name goes out for host names; the certificate must name the host
    // (or the address, for an address), checked by OpenSSL with the chain.
    void VerifyHost(const std::string& host) {
        SSL* ssl = m_stream.NativeHandle();
        beast::error_code ec;
        const auto address = net::ip::make_address(host, ec);
        X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
        ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (ec) {
            if (!::SSL_set_tlsext_host_name(ssl, host.c_str())) Raise(Type::SslSetup, LastSslError());
            if (!::X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())) Raise(Type::SslSetup, LastSslError());
        } else if (!::X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str())) {
            Raise(Type::SslSetup, LastSslError());
        }
    }

    tcp::socket& Socket() { return beast::get_lowest_layer(m_stream).socket(); }
    void Expire(std::chrono::steady_clock::duration after) { beast::get_lowest_layer(m_stream).expires_after(after); }

    void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) Raise(Type::Resolving, ec);
        // One deadline covers trying the resolved addresses and the TLS handshake; the lookup is
        // over before it starts.
        Expire(m_request.m_deadline);
        beast::get_lowest_layer(m_stream).async_connect(
            results, beast::bind_front_handler(&client_session::on_connect, shared_from_this()));
    }

    void on_connect(beast::error_code ec, const tcp::endpoint&) {
        if (ec) Raise(Type::Connecting, ec);
        if (!m_stream.IsTls()) return Write();
        // The handshake shares the connect deadline.
        m_stream.AsyncClientHandshake(beast::bind_front_handler(&client_session::on_handshake, shared_from_this()));
    }

    void on_handshake(beast::error_code ec) {
        if (ec) Raise(Type::Handshake, ec);
        Write();
    }

    void Write() {
        // A fresh deadline for writing and reading together, as on_write does not renew it: with
        // 10 seconds, a write that takes 3 leaves 7 for the response.
        Expire(m_request.m_deadline);
        bhttp::async_write(m_stream, m_request.m_request,
                           beast::bind_front_handler(&client_session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) Raise(Type::Writing, ec);
        bhttp::async_read(m_stream, m_buffer, m_parser,
                          beast::bind_front_handler(&client_session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) Raise(Type::Reading, ec);
        if (!TakeResponse(m_parser.release(), m_request, m_result))
            Raise(Type::Reading, make_error_code(bhttp::error::body_limit));
        // The response is complete: how the connection ends no longer matters.
        if (m_stream.IsTls()) {
            // Replaces what is left of the request's deadline, so a peer that does not answer the
            // shutdown holds the loop for about 20 ms. The captured self keeps the stream alive
            // until then.
            Expire(kShutdownDeadline);
            m_stream.AsyncShutdown([self = shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ignored;
            Socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    tcp::resolver m_resolver;
    TransportStream m_stream;
    beast::flat_buffer m_buffer;
    bhttp::response_parser<bhttp::string_body> m_parser;
    HttpRequest& m_request;
    HttpResult& m_result;
};

}  // namespace

bool IsClientDebugEnabled() {
    auto* logger = lib::logger::default_logger();
    return logger && logger->IsEnabled(lib::logger::level::Debug, kClientSection);
}

void StartAttempt(net::io_context& ioc, std::shared_ptr<net::ssl::context> tls, HttpRequest& request,
                  HttpResult& result, const std::string& host, const std::string& port) {
    // The temporary pointer is gone when this returns; from then on the pending handler owns the
    // session. The strand keeps handlers from overlapping if several threads run the loop.
    std::make_shared<client_session>(net::make_strand(ioc), std::move(tls), request, result)->run(host, port);
}

}  // namespace qdrm::http
