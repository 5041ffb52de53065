/*
 * Gathers the lines of one reply within a line and a byte limit, skipping blank lines before the
 * first. The first line is reachable on its own, and ReplyLines returns what follows it.
 */
#include "qdrmapi/device/ReplyBlock.h"

#include <algorithm>

#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

void ReplyBlock::Add(std::string_view line) {
    if (line.empty() && m_lines.empty()) return;
    // Overflow sticks until Clear, so a shorter line that would still fit is refused too and the
    // kept lines have no gap.
    if (m_overflowed || m_lines.size() == kMaxLines || m_bytes + line.size() > kMaxBytes) {
        m_overflowed = true;
        return;
    }
    m_lines.emplace_back(line);
    m_bytes += line.size();
}

void ReplyBlock::Clear() noexcept {
    m_lines.clear();
    m_bytes = 0;
    m_overflowed = false;
}

std::string_view ReplyBlock::First() const noexcept {
    return m_lines.empty() ? std::string_view() : std::string_view(m_lines.front());
}

void ReplyBlock::DropFirst(std::size_t count) {
    count = std::min(count, m_lines.size());
    for (std::size_t index = 0; index < count; ++index) m_bytes -= m_lines[index].size();
    m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(count));
}

std::string ReplyBlock::LogText() const {
    std::string text;
    for (std::size_t index = 0; index < m_lines.size(); ++index) {
        if (index != 0) text += '\n';
        text += PrintableText(m_lines[index]);
    }
    return lib::LogQuote(text);
}

// Only blank lines at the end are trimmed: "x", "a", "", "b", "" gives "a", "", "b".
std::vector<std::string> ReplyBlock::ReplyLines() const {
    if (m_lines.empty()) return {};
    auto end = m_lines.end();
    while (end != m_lines.begin() + 1 && (end - 1)->empty()) --end;
    return std::vector<std::string>(m_lines.begin() + 1, end);
}

}  // namespace qdrm::api
