#pragma once
// The one outgoing HTTP and HTTPS client of both services. Send blocks its caller: it
// runs a private event loop for each connection attempt, retries failed attempts (five
// in all, unless set otherwise; a request other than GET or HEAD only when it failed
// before it went out), follows 301 and 302 redirects (ten at most, never from https to
// http, the location's path and query sent as written) and never throws for transport
// failures. Answers are read up to a limit. Every call opens its own connections;
// nothing is kept between calls.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>

#include "qdrmhttp/client/HttpCancellation.h"
#include "qdrmhttp/client/HttpResult.h"

namespace boost::asio::ssl {
class context;
class verify_context;
}  // namespace boost::asio::ssl

namespace qdrm::http {

class HttpRequest {
public:
    using Message = boost::beast::http::request<boost::beast::http::string_body>;

    // A request of `verb` for `url` with the standard header fields; the target is the
    // URL's path and query as written (percent escapes kept). Throws for a URL that does
    // not parse and for the verb "unknown".
    HttpRequest(boost::beast::http::verb verb, std::string_view url);
    // As above, with the target made of the URL's decoded path and the variables,
    // each key and value encoded, in key order (the URL's own query is dropped).
    HttpRequest(boost::beast::http::verb verb, std::string_view url,
                const std::map<std::string, std::string>& variables);

    // Performs the request; see HttpResult. Throws only when the TLS context cannot be set up.
    HttpResult Send();

    // Creates the process's TLS client context once: TLS 1.2, the peer verified against
    // the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
    static void SetupContext();
    // The context's verification callback: accepts what OpenSSL accepted, host name included.
    static bool verify_server_certificates(bool preverified, boost::asio::ssl::verify_context& context);

    // The request message; callers may set fields and the body before Send.
    Message m_request;
    // The address of the request; a followed redirect replaces it.
    boost::urls::url m_url;
    // While set, neither the request nor the result is written to the debug log.
    bool m_quiet = false;
    // Cleared by a caller that logs its failures itself (once for a fault that repeats).
    bool m_logsFailures = true;
    // The longest answer body read, after decoding; a longer one fails the call (503).
    std::size_t m_maxResponseBytes = kDefaultMaxResponseBytes;
    // How long connecting (with the TLS handshake) may take, and then writing the request
    // and reading the whole response.
    std::chrono::steady_clock::duration m_deadline = std::chrono::seconds(10);
    // Attempts of one call, the first included; failures that cannot heal end it earlier,
    // and so does a failure of a request other than GET or HEAD once it may have gone out.
    int m_attempts = 5;
    // The time one attempt may take from resolving the host to the answer's last byte;
    // zero leaves it the stages' deadlines alone.
    std::chrono::milliseconds m_attemptTimeLimit{0};
    // When set, each address the call goes to, the first and every redirect's, must
    // pass it; a redirect it refuses is not followed (its answer is the result).
    std::function<bool(std::string_view url)> m_addressRule;
    // When set, cancelling it ends the call at once with a failure (status 0).
    std::shared_ptr<HttpCancellation> m_cancellation;

    static constexpr std::size_t kDefaultMaxResponseBytes = 32 * 1024 * 1024;

    static inline std::shared_ptr<boost::asio::ssl::context> m_sslContext;
    static inline std::mutex m_mutexContext;

private:
    // Adopts the location of a redirect; false when it is empty. Throws for a location
    // that does not parse. A location on another host or port drops the credentials.
    bool FollowRedirect(const std::string& location);
    // The redirect may not be followed: from https to http, or to an address the rule refuses.
    bool RefusesRedirect(const std::string& location) const;

    // A redirect to another host dropped the Authorization field and the body.
    bool m_credentialsDropped = false;
};

}  // namespace qdrm::http
