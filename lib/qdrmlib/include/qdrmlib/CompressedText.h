#pragma once
// Bytes as text that fits a JSON string: zlib-compressed (level 1), then Base64
// with the standard alphabet and padding. Carries hub snapshots and firmware files.
#include <cstddef>
#include <string>

#include "qdrmlib/Base64.h"
#include "qdrmlib/ZLibOps.h"

namespace qdrm::base64 {

namespace detail {
// The compressed bytes between the two steps. Kept per thread, so that a caller
// encoding every few seconds does not allocate (and fault in) fresh memory each
// time; a buffer grown past 1 MiB (a firmware file) is given back afterwards.
class ScratchBuffer {
public:
    ScratchBuffer() : m_buffer(Buffer()) { m_buffer.clear(); }
    ~ScratchBuffer() {
        m_buffer.clear();
        if (m_buffer.capacity() > kKeep) std::string().swap(m_buffer);
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    std::string& operator*() noexcept { return m_buffer; }

private:
    static constexpr std::size_t kKeep = 1024 * 1024;
    static std::string& Buffer() {
        thread_local std::string buffer;
        return buffer;
    }
    std::string& m_buffer;
};
}  // namespace detail

// True when the whole input was compressed; `out` then holds the text alone. False
// (empty input) leaves `out` unchanged.
template <typename Out, typename In>
bool CompressAndEncode(Out& out, const In& in) {
    zip::DeflateStream stream(1);
    detail::ScratchBuffer compressed;
    if (!zip::detail::ZLibOps_<true>::process(stream, *compressed, in)) return false;
    Encode(out, *compressed);
    return true;
}

// True when the decoded bytes held one complete zlib or gzip stream whose content
// fits `maxOutput`; `out` then holds the content alone. Bad Base64 throws a
// parse_error before any decompression.
template <typename Out, typename In>
bool DecodeAndDecompress(Out& out, const In& in, std::size_t maxOutput = zip::kDefaultMaxDecompressedSize) {
    detail::ScratchBuffer decoded;
    Decode(*decoded, in);
    zip::InflateStream stream;
    return zip::detail::ZLibOps_<false>::process(stream, out, *decoded, maxOutput);
}

}  // namespace qdrm::base64
