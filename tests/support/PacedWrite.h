#pragma once
// Writes bytes to a server with a deadline on its progress rather than on the whole: a
// large request takes much longer in all on a loaded machine under the sanitizers, and
// that is no fault, while a server that takes nothing for ten seconds is one.
#include <algorithm>
#include <chrono>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace qdrm::test {

// What failed, or nothing.
inline boost::system::error_code WriteWhileTaken(boost::beast::tcp_stream& stream, std::string_view bytes) {
    constexpr std::size_t kPiece = 256 * 1024;
    boost::system::error_code ec;
    for (std::size_t at = 0; at < bytes.size() && !ec; at += kPiece) {
        stream.expires_after(std::chrono::seconds(10));
        boost::asio::write(stream, boost::asio::buffer(bytes.data() + at, std::min(kPiece, bytes.size() - at)), ec);
    }
    return ec;
}

}  // namespace qdrm::test
