#pragma once
// An HTTP request parser whose body counts against the memory budget as its bytes arrive:
// a header that announces a large body takes nothing until the body comes, and a body the
// budget has no room for ends the read with kNoMemoryForBody. (Beast's own parser
// reserves the whole announced length at the body's first byte.)
#include <cstdint>
#include <optional>

#include <boost/beast/http/basic_parser.hpp>

#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/Message.h"

namespace qdrm::http::ssl {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    // The error a read ends with when the budget has no room for more of the body.
    static const boost::system::error_code kNoMemoryForBody;

    // `share` covers what the body holds past its free part; it outlives the parser.
    explicit RequestParser(BudgetShare& share) : m_share(share) {}

    Request& get() noexcept { return m_request; }
    const Request& get() const noexcept { return m_request; }
    Request release() { return std::move(m_request); }

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version, boost::system::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view piece, boost::system::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece,
                                   boost::system::error_code& ec) override {
        return on_body_impl(piece, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}

    Request m_request;
    BudgetShare& m_share;
    // The length the header announced, if any: the body never grows past it.
    std::optional<std::uint64_t> m_announced;
};

}  // namespace qdrm::http::ssl
