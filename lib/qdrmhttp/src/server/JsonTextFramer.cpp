#include "qdrmhttp/server/JsonTextFramer.h"

#include <algorithm>

#include "qdrmlib/json/JsonFile.h"

namespace qdrm::http {

namespace {

// A buffer that once held a large text gives its memory back when it empties.
constexpr std::size_t kKeptCapacity = 1024 * 1024;
// Room past the longest text for the bytes of one read that make it too long.
constexpr std::size_t kGrowthPastLimit = 64 * 1024;

}  // namespace

void JsonTextFramer::Append(std::string_view bytes) {
    if (m_stopped != Outcome::NeedMore) return;
    if (m_taken != 0 && m_taken * 2 >= m_pending.Size()) {
        m_pending.EraseFront(m_taken);
        m_scanned -= m_taken;
        m_taken = 0;
    }
    if (!Grow(bytes.size())) {
        Stop(Outcome::OverBudget, rapidjson::kParseErrorNone);
        return;
    }
    m_pending.Append(bytes);
}

bool JsonTextFramer::Grow(std::size_t more) {
    const std::size_t needed = m_pending.Size() + more;
    if (needed <= m_pending.Capacity()) return true;
    // Doubling past the limit would reserve twice the longest text: the buffer grows to
    // the limit (and a read more) at most, then as much as it takes.
    // Short of budget for that, it grows by an eighth (so that a text growing in small
    // reads is not copied at each), and at last by what it needs only.
    const std::size_t doubled = std::max(needed, std::min(2 * m_pending.Capacity(), m_maxTextLength + kGrowthPastLimit));
    for (const std::size_t capacity : {doubled, std::min(doubled, needed + needed / 8), needed}) {
        if (m_share && !m_share->Cover(capacity)) continue;
        m_pending.Reserve(capacity);
        return true;
    }
    return false;
}

void JsonTextFramer::DropTaken() {
    if (m_taken != m_pending.Size()) return;
    m_pending.Clear();
    // A buffer that holds budget gives it back at once: it is for the texts of others.
    if (m_pending.Capacity() > kKeptCapacity || (m_share && m_share->Taken() > 0)) {
        m_pending.Release();
        if (m_share) m_share->Cover(0);
    }
    m_taken = m_scanned = 0;
}

JsonTextFramer::Outcome JsonTextFramer::Stop(Outcome outcome, rapidjson::ParseErrorCode error, std::size_t offset) {
    m_stopped = outcome;
    // What can never be a text goes at once; a broken one stays, to be told about.
    if (outcome != Outcome::Broken) {
        m_pending.Release();
        m_taken = m_scanned = 0;
        if (m_share) m_share->Cover(0);
    }
    m_error = error;
    m_errorOffset = offset;
    return outcome;
}

JsonTextFramer::Outcome JsonTextFramer::Next(rapidjson::Document& text) {
    text.SetNull();
    if (m_stopped != Outcome::NeedMore) return m_stopped;
    const std::string_view pending = m_pending.View();
    // The scanner looks no further than one byte past the limit, so that a text is too
    // long at the same byte however the stream was split.
    JsonTextScanner::Event event;
    do {
        const std::size_t bound = m_scanned + (m_maxTextLength - std::min(m_maxTextLength, m_scanner.Length())) + 1;
        event = m_scanner.Scan(pending.substr(0, std::min(bound, pending.size())), m_scanned);
    } while (event == JsonTextScanner::Event::NeedMore && m_scanned < pending.size() &&
             m_scanner.Length() <= m_maxTextLength);
    if (event == JsonTextScanner::Event::Invalid) {
        // The parse of the text up to the byte that breaks it says why.
        const std::size_t start = m_scanned - m_scanner.Length();
        const rapidjson::ParseResult parsed = json::ParseJSONText(text, pending.substr(start, m_scanned + 1 - start));
        text.SetNull();
        return Stop(Outcome::Broken, parsed.IsError() ? parsed.Code() : rapidjson::kParseErrorValueInvalid,
                    m_scanned - m_taken);
    }
    // A number at the top ends with the bytes so far: nothing tells whether more digits
    // are still to come.
    if (event == JsonTextScanner::Event::NeedMore && !m_scanner.NumberMayEnd()) {
        if (m_scanner.Length() > m_maxTextLength) return Stop(Outcome::TooLong, rapidjson::kParseErrorNone);
        // What stands before the text (or the comment still open) is white space and
        // finished comments: it goes.
        m_taken = m_scanner.Idle() ? m_scanned : m_scanned - m_scanner.Length();
        DropTaken();
        return Outcome::NeedMore;
    }

    const std::size_t length = m_scanner.Length();
    if (length > m_maxTextLength) return Stop(Outcome::TooLong, rapidjson::kParseErrorNone);
    const rapidjson::ParseResult parsed = json::ParseJSONText(text, pending.substr(m_scanned - length, length));
    if (parsed.IsError()) return Stop(Outcome::Broken, parsed.Code(), m_scanned - length + parsed.Offset() - m_taken);
    m_scanner.Reset();
    // The line end after a text goes with it.
    while (m_scanned < pending.size() &&
           (pending[m_scanned] == ' ' || pending[m_scanned] == '\t' || pending[m_scanned] == '\r' ||
            pending[m_scanned] == '\n'))
        ++m_scanned;
    m_taken = m_scanned;
    DropTaken();
    return Outcome::Text;
}

}  // namespace qdrm::http
