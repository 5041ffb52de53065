#include "client/LocalHttpGet.h"

#include <boost/url/parse.hpp>

#include "qdrmhttp/client/HttpRequest.h"

namespace qdrm::intents {

LocalReply GetFromLocalhost(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout) {
    const std::string authority = "localhost:" + std::to_string(port);
    http::HttpRequest request(boost::beast::http::verb::get, "http://" + authority + "/");
    // The client names 127.0.0.1 for localhost; the system's URL loader tries every
    // address of the name (::1 as well), and so do we.
    request.m_url = boost::urls::url(boost::urls::parse_uri("http://" + authority + "/").value());
    request.m_request.target(target);
    request.m_request.set(boost::beast::http::field::host, authority);
    request.m_deadline = timeout;
    request.m_attempts = 1;
    const http::HttpResult result = request.Send();
    return {!result.failed, result.status, result.body};
}

}  // namespace qdrm::intents
