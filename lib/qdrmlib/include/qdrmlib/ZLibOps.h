#pragma once
// Whole-buffer zlib compression and decompression into a growing output container
// (std::string, FixedString, byte vectors). Compression is zlib-wrapped deflate at
// level 1; decompression detects a zlib or a gzip header by itself.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <new>

#include <gsl/narrow>
#include <zlib.h>

namespace qdrm::zip {

// Decompressed output is capped so that a small hostile input cannot exhaust memory.
inline constexpr std::size_t kDefaultMaxDecompressedSize = 64u * 1024 * 1024;

// A zlib stream set up for one direction and ended on every path.
class DeflateStream {
public:
    explicit DeflateStream(int level = 1) {
        if (deflateInit(&m_stream, level) != Z_OK) throw std::bad_alloc();
    }
    ~DeflateStream() { deflateEnd(&m_stream); }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    operator z_stream&() noexcept { return m_stream; }

private:
    z_stream m_stream{};
};

class InflateStream {
public:
    // Window bits 32: zlib or gzip header, window size taken from the header.
    InflateStream() {
        if (inflateInit2(&m_stream, 32) != Z_OK) throw std::bad_alloc();
    }
    ~InflateStream() { inflateEnd(&m_stream); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    operator z_stream&() noexcept { return m_stream; }

private:
    z_stream m_stream{};
};

namespace detail {

template <bool Compress>
struct ZLibOps_ {
    static constexpr std::size_t kDefaultMaxOutput = Compress ? SIZE_MAX : kDefaultMaxDecompressedSize;

    // Runs the whole of `in` through `stream` (reset first, so one stream serves many
    // inputs) into `out`, which grows as needed and ends cut to the bytes produced.
    // True when the stream ended properly. False for an empty input (`out` untouched),
    // damaged or cut-off data, or output that would pass `maxOutput` bytes; `out`
    // then holds what was produced. An input of 4 GiB or more throws gsl::narrowing_error.
    template <typename Out, typename In>
    static bool process(z_stream& stream, Out& out, const In& in, std::size_t maxOutput = kDefaultMaxOutput) {
        const std::size_t n = in.size();
        if (n == 0) return false;
        std::size_t want = Compress ? std::max<std::size_t>(32, n / 4) : std::max<std::size_t>(32, 4 * n);
        want = std::min(want, std::max<std::size_t>(maxOutput, 1));
        if (out.size() < want) out.resize(want);

        if (Compress)
            deflateReset(&stream);
        else
            inflateReset(&stream);
        stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(static_cast<const void*>(in.data())));
        stream.avail_in = gsl::narrow<uInt>(n);

        int result;
        for (;;) {
            const std::size_t produced = stream.total_out;
            // An output that came in larger than the cap is written only up to the cap.
            const std::size_t room = std::min(out.size(), maxOutput) - produced;
            stream.next_out = reinterpret_cast<Bytef*>(static_cast<void*>(out.data())) + produced;
            stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
            result = Compress ? deflate(&stream, Z_FINISH) : inflate(&stream, Z_FINISH);
            // Only a full output window is worth growing for: with room left, a stream
            // that cannot finish has run out of input (cut off) and never will.
            const bool outputFull = stream.avail_out == 0 && (result == Z_OK || result == Z_BUF_ERROR);
            if (!outputFull) break;
            if (out.size() >= maxOutput) break;
            out.resize(std::min(out.size() * 2, maxOutput));
        }
        out.resize(stream.total_out);
        return result == Z_STREAM_END;
    }
};

}  // namespace detail
}  // namespace qdrm::zip
