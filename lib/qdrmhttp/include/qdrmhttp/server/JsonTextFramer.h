#pragma once
// Cuts the text a stream session receives (raw TCP bytes or WebSocket messages) into the
// JSON texts it holds, one after the other, whatever the pieces it arrives in: a text
// split over reads is taken once its last piece is there, several texts in one piece
// are taken one by one. A text is cut the same way however the stream was split, and
// each byte is looked at once while the text grows (JsonTextScanner); a complete text is
// then parsed once. A text may be at most so long: a peer cannot make it hold more; and
// with a share of a memory budget, the pending text grows only as far as the share covers.
#include <cstddef>
#include <string_view>

#include "qdrmhttp/server/GrowingBuffer.h"
#include "qdrmhttp/server/JsonTextScanner.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http {

class JsonTextFramer {
public:
    enum class Outcome {
        // A complete text was cut off the pending text.
        Text,
        // The pending text is the start of a text, or nothing but white space (dropped).
        NeedMore,
        // The pending text can never become a text; nothing more should be read.
        Broken,
        // The text is longer than the limit; nothing more should be read.
        TooLong,
        // The budget had no room for the pending text to grow; nothing more should be read.
        OverBudget,
    };

    static constexpr std::size_t kMaxTextLength = kMaxJsonTextLength;

    // With `skipByteOrderMark` a UTF-8 byte-order mark before a text is dropped. `share`
    // (if any) covers the buffer of the pending text, and must outlive the framer.
    explicit JsonTextFramer(bool skipByteOrderMark, std::size_t maxTextLength = kMaxTextLength,
                            BudgetShare* share = nullptr) noexcept
        : m_scanner(skipByteOrderMark), m_maxTextLength(maxTextLength), m_share(share) {}

    void Append(std::string_view bytes);
    // Cuts the next complete text (with the white space after it) off the pending text
    // and parses it into `text`, as JSON files are parsed. Once Broken, TooLong or
    // OverBudget, it stays so; after TooLong and OverBudget nothing is kept.
    Outcome Next(rapidjson::Document& text);
    // The text received and not yet cut.
    std::string_view Pending() const noexcept { return m_pending.View().substr(m_taken); }
    // Why the pending text is broken.
    rapidjson::ParseErrorCode Error() const noexcept { return m_error; }
    // Where in the pending text it broke: the offset of the byte that broke it.
    std::size_t ErrorOffset() const noexcept { return m_errorOffset; }
    std::size_t MaxTextLength() const noexcept { return m_maxTextLength; }

private:
    Outcome Stop(Outcome outcome, rapidjson::ParseErrorCode error, std::size_t offset = 0);
    // Empties the buffer once everything in it was cut.
    void DropTaken();
    // Makes room for `more` bytes; false when the budget has none.
    bool Grow(std::size_t more);

    // Grows to exactly the size the budget covers, and without copying once large.
    GrowingBuffer m_pending;
    // Bytes at the front of m_pending already cut; dropped in bulk, so that many texts
    // in one piece cost no copying of the rest each.
    std::size_t m_taken = 0;
    // Bytes at the front of m_pending the scanner has looked at.
    std::size_t m_scanned = 0;
    JsonTextScanner m_scanner;
    const std::size_t m_maxTextLength;
    BudgetShare* const m_share;
    Outcome m_stopped = Outcome::NeedMore;
    rapidjson::ParseErrorCode m_error = rapidjson::kParseErrorNone;
    std::size_t m_errorOffset = 0;
};

}  // namespace qdrm::http
