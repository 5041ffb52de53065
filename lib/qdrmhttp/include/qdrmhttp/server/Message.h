#pragma once
// The HTTP request and response of the service's own handlers: Beast messages with a
// text body. Include it only where requests are answered.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qdrm::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

}  // namespace qdrm::http
