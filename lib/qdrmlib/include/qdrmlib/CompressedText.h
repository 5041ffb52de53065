#pragma once
// Bytes as text that fits a JSON string: zlib-compressed (level 1), then Base64
// with the standard alphabet and padding. Carries hub snapshots and firmware files.
#include <cstddef>

#include "qdrmlib/Base64.h"
#include "qdrmlib/ZLibOps.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::base64 {

// True when the whole input was compressed; `out` then holds the text alone. False
// (empty input) leaves `out` unchanged.
template <typename Out, typename In>
bool CompressAndEncode(Out& out, const In& in) {
    zip::DeflateStream stream(1);
    FixedString<1024> compressed;
    if (!zip::detail::ZLibOps_<true>::process(stream, compressed, in)) return false;
    Encode(out, compressed);
    return true;
}

// True when the decoded bytes held one complete zlib or gzip stream whose content
// fits `maxOutput`; `out` then holds the content alone. Bad Base64 throws a
// parse_error before any decompression.
template <typename Out, typename In>
bool DecodeAndDecompress(Out& out, const In& in, std::size_t maxOutput = zip::kDefaultMaxDecompressedSize) {
    FixedString<1024> decoded;
    Decode(decoded, in);
    zip::InflateStream stream;
    return zip::detail::ZLibOps_<false>::process(stream, out, decoded, maxOutput);
}

}  // namespace qdrm::base64
