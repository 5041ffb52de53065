#pragma once
// One connection attempt of the client: resolve, connect, (TLS handshake,) write the
// request, read the whole response into the result. Stages that fail throw
// HttpHelpersException out of the event loop's run.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace boost::asio::ssl {
class context;
}

namespace qdrm::http {

class HttpRequest;
struct HttpResult;

// The log section of the client's lines.
inline constexpr const char* kClientSection = "lib.http";

// The client's debug lines are wanted (kClientSection at debug level).
bool IsClientDebugEnabled();

// Starts the attempt on `ioc`; TLS when `tls` is given. The caller runs `ioc`.
void StartAttempt(boost::asio::io_context& ioc, std::shared_ptr<boost::asio::ssl::context> tls,
                  HttpRequest& request, HttpResult& result, const std::string& host, const std::string& port);

}  // namespace qdrm::http
