#include "qdrmhttp/server/RequestParser.h"

#include <algorithm>
#include <string>

#include <boost/asio/error.hpp>

namespace qdrm::http::ssl {

const boost::system::error_code RequestParser::kNoMemoryForBody =
    boost::asio::error::make_error_code(boost::asio::error::no_buffer_space);

void RequestParser::on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                                    boost::beast::string_view target, int version, boost::system::error_code&) {
    m_request.target(target);
    if (method != boost::beast::http::verb::unknown)
        m_request.method(method);
    else
        m_request.method_string(methodText);
    m_request.version(version);
}

void RequestParser::on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::system::error_code&) {
    m_request.insert(name, nameText, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) {
    // Nothing is reserved yet: the body takes memory as it comes.
    if (length) m_announced = *length;
    m_share.Cover(0);
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view piece, boost::system::error_code& ec) {
    std::string& body = m_request.body();
    const std::size_t size = body.size() + piece.size();
    if (size > body.capacity()) {
        // Grown in steps, never past what the header announced.
        std::size_t capacity = std::max(size, 2 * body.capacity());
        if (m_announced && capacity > *m_announced) capacity = std::max(size, static_cast<std::size_t>(*m_announced));
        if (!m_share.Cover(capacity)) {
            ec = kNoMemoryForBody;
            return 0;
        }
        // Reserved on the string as it is, the room would round up to twice what it was:
        // the new room is made to measure, as the budget counts it.
        std::string grown;
        grown.reserve(capacity);
        grown.append(body);
        body.swap(grown);
    }
    body.append(piece.data(), piece.size());
    return piece.size();
}

}  // namespace qdrm::http::ssl
