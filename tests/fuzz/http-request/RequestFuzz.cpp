// Bytes from a client of the API port: the protocol check, the framing of one or more
// pipelined HTTP requests, and each request's way through the header's checks, the body's and the routing to
// the service's connection object; none of it may crash, whatever the bytes.
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/detect_ssl.hpp>

#include "qdrmapi/jsonrpc/DaemonClientConnection.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/RequestAnswer.h"
#include "qdrmhttp/server/RequestParser.h"

namespace {

namespace http = boost::beast::http;

const boost::asio::ip::tcp::endpoint kPeer{boost::asio::ip::make_address("127.0.0.1"), 40000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static_cast<void>(boost::beast::detail::is_tls_client_hello(boost::asio::buffer(data, size)));

    auto connection = std::make_shared<qdrm::api::DaemonClientConnection>(kPeer, false);
    const char* next = reinterpret_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        // The service's own parser, whose body takes from a budget as it arrives.
        qdrm::http::MemoryBudget budget(4 * 1024 * 1024);
        qdrm::http::BudgetShare share(budget);
        qdrm::http::ssl::RequestParser parser(share);
        parser.header_limit(8192);
        parser.body_limit(1024 * 1024);
        boost::system::error_code ec;
        while (left > 0 && !parser.is_done()) {
            const std::size_t used = parser.put(boost::asio::buffer(next, left), ec);
            next += used;
            left -= used;
            if (ec == http::error::need_more) {
                ec = {};
                if (used == 0) break;
            } else if (ec) {
                break;
            }
        }
        if (ec || !parser.is_done()) break;
        using qdrm::http::ssl::HeaderAnswer;
        HeaderAnswer checked = qdrm::http::ssl::CheckRequestHeader(connection, parser.get());
        // No token ever validates here: the checks after a failed validation.
        if (checked.next == HeaderAnswer::Next::ValidateToken)
            checked = qdrm::http::ssl::CheckValidatedToken(connection, parser.get(), 0, checked.loopback, false,
                                                           "not valid", {});
        if (checked.next == HeaderAnswer::Next::Answer) {
            qdrm::http::ssl::CompressResponse(checked.answer.response, "deflate");
            break;
        }
        qdrm::http::Request request = parser.release();
        const qdrm::http::TargetJsonRpc jsonRpc = qdrm::http::ssl::ReadTargetJsonRpc(*connection, request);
        connection->WhereToAnswer(request, jsonRpc);
        qdrm::http::ssl::SessionAnswer answer = qdrm::http::ssl::AnswerRequest(connection, std::move(request), jsonRpc);
        qdrm::http::ssl::CompressResponse(answer.response, "deflate");
        if (answer.final) break;
    }
    return 0;
}
