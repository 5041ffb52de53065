// Bytes from an RFID reader: cut into lines in reads of any size (the same lines as in
// one read, none empty, holding a line end or longer than the limit) and read as the reader's
// protocol, whose events make sense: a card goes only after it came, by its number.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/rfid/RFIDeasProtocol.h"
#include "qdrmapi/serial/SimpleLineSplitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qdrm::api::RFIDCardStatus;
    if (size == 0) return 0;
    constexpr std::size_t kLimit = 64;
    // The first byte sets the size of the reads.
    const std::size_t step = data[0] % 7 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string> whole, pieces;
    // Each line dropped for its length is told once, whole, however it arrived.
    std::vector<std::size_t> wholeDropped, piecesDropped;
    qdrm::api::SimpleLineSplitter one(kLimit), many(kLimit);
    const std::size_t oneDropped = one.Append(
        stream, [&](std::string_view line) { whole.emplace_back(line); },
        [&](std::size_t bytes) { wholeDropped.push_back(bytes); });
    std::size_t manyDropped = 0;
    for (std::size_t at = 0; at < stream.size(); at += step)
        manyDropped += many.Append(
            stream.substr(at, step), [&](std::string_view line) { pieces.emplace_back(line); },
            [&](std::size_t bytes) { piecesDropped.push_back(bytes); });
    for (const std::string& line : pieces)
        if (line.empty() || line.size() > kLimit || line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    if (whole != pieces || one.Pending() != many.Pending() || one.Pending().size() > kLimit) __builtin_trap();
    if (wholeDropped != piecesDropped || one.Discarded() != many.Discarded() || oneDropped != manyDropped)
        __builtin_trap();
    std::size_t told = one.Discarded();
    for (const std::size_t bytes : wholeDropped) {
        if (bytes <= kLimit) __builtin_trap();
        told += bytes;
    }
    if (told != oneDropped) __builtin_trap();

    qdrm::api::RFIDeasProtocol protocol;
    std::uint64_t present = 0;
    bool onReader = false;
    for (const std::string& line : pieces) {
        const auto outcome = protocol.OnLine(line);
        if (outcome.m_event == RFIDCardStatus::Present) {
            present = protocol.GetCardID();
            onReader = true;
        } else if (outcome.m_event == RFIDCardStatus::Removed) {
            if (!onReader || outcome.m_card != std::to_string(present)) __builtin_trap();
            onReader = false;
        }
        // Only a card that lies on the reader is asked about.
        if (outcome.m_queryAgain && protocol.GetCardStatus() != RFIDCardStatus::Present) __builtin_trap();
    }
    return 0;
}
