// Bytes from a hub cut into lines: any bytes, in reads of any size, give the same lines
// (lines over the limit dropped alike) and leave the same text waiting as when they
// arrive in one read. A small limit lets short inputs reach it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/device/SerialLineBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the reads.
    const std::size_t step = data[0] % 7 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    constexpr std::size_t kLimit = 48;
    std::vector<std::string> whole, pieces;
    qdrm::api::SerialLineBuffer one(kLimit), many(kLimit);
    one.Append(stream, [&](std::string_view line) { whole.emplace_back(line); });
    for (std::size_t at = 0; at < stream.size(); at += step)
        many.Append(stream.substr(at, step), [&](std::string_view line) { pieces.emplace_back(line); });

    std::size_t delivered = 0;
    for (const std::string& line : whole) {
        if (line.find_first_of("\r\n") != std::string::npos || line.size() > kLimit) __builtin_trap();
        delivered += line.size();
    }
    if (whole != pieces || one.Pending() != many.Pending() || one.DroppedLines() != many.DroppedLines() ||
        delivered + one.Pending().size() > stream.size())
        __builtin_trap();
    return 0;
}
