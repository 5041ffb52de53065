#pragma once
// Writes bytes to a server with a deadline on its progress rather than on the whole: a
// large request takes much longer in all on a loaded machine under the sanitizers, and
// that is no fault, while a server that takes nothing for a step's limit is one.
#include <algorithm>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "WithinTime.h"

namespace qdrm::test {

// What failed (timed_out when a piece was not taken in time), or nothing. `io` runs the stream.
inline boost::system::error_code WriteWhileTaken(boost::asio::io_context& io, boost::beast::tcp_stream& stream,
                                                 std::string_view bytes) {
    constexpr std::size_t kPiece = 256 * 1024;
    boost::system::error_code ec;
    stream.expires_never();
    for (std::size_t at = 0; at < bytes.size() && !ec; at += kPiece) {
        bool done = false;
        boost::asio::async_write(stream.socket(),
                                 boost::asio::buffer(bytes.data() + at, std::min(kPiece, bytes.size() - at)),
                                 [&](boost::system::error_code e, std::size_t) {
                                     ec = e;
                                     done = true;
                                 });
        FinishWithin(io, done, StepLimit(), [&] {
            boost::system::error_code ignored;
            stream.socket().cancel(ignored);
        });
        if (ec == boost::asio::error::operation_aborted) ec = boost::asio::error::timed_out;
    }
    return ec;
}

}  // namespace qdrm::test
