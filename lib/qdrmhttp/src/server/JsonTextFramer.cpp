#include "qdrmhttp/server/JsonTextFramer.h"

#include "qdrmlib/json/JsonFile.h"

namespace qdrm::http {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void JsonTextFramer::Append(std::string_view bytes) {
    if (m_taken != 0 && m_taken * 2 >= m_pending.size()) {
        m_pending.erase(0, m_taken);
        m_taken = 0;
    }
    m_pending.append(bytes);
}

void JsonTextFramer::Take(std::size_t length) {
    m_taken += length;
    if (m_taken == m_pending.size()) {
        m_pending.clear();
        m_taken = 0;
    }
}

JsonTextFramer::Outcome JsonTextFramer::Next(rapidjson::Document& text) {
    text.SetNull();
    if (m_skipByteOrderMark) {
        while (Pending().starts_with(kByteOrderMark)) Take(kByteOrderMark.size());
        // A mark split over two pieces is still a mark.
        if (!Pending().empty() && kByteOrderMark.starts_with(Pending())) return Outcome::NeedMore;
    }
    const std::string_view pending = Pending();
    std::size_t length = 0;
    bool reachedEnd = false;
    const rapidjson::ParseResult parsed = json::ParseFirstJSONText(text, pending, length, reachedEnd);
    if (!parsed.IsError()) {
        Take(length);
        return Outcome::Text;
    }
    if (reachedEnd) {
        // Only the end is missing. White space and comments alone (a line end after the
        // last text) start nothing: they go, so that they neither pile up nor stop the
        // reading.
        if (parsed.Code() == rapidjson::kParseErrorDocumentEmpty) Take(length);
        return Outcome::NeedMore;
    }
    m_error = parsed.Code();
    return Outcome::Broken;
}

}  // namespace qdrm::http
