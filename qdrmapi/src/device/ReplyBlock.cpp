#include "qdrmapi/device/ReplyBlock.h"

#include "qdrmlib/TextEscapes.h"

namespace qdrm::api {

void ReplyBlock::Add(std::string_view line) {
    if (line.empty() && m_lines.empty()) return;
    m_lines.emplace_back(line);
}

std::string_view ReplyBlock::First() const noexcept {
    return m_lines.empty() ? std::string_view() : std::string_view(m_lines.front());
}

std::string ReplyBlock::LogText() const {
    std::string text;
    for (std::size_t index = 0; index < m_lines.size(); ++index) {
        if (index != 0) text += '\n';
        text += EscapedString(m_lines[index]);
    }
    return text;
}

std::vector<std::string> ReplyBlock::ReplyLines() const {
    if (m_lines.empty()) return {};
    auto end = m_lines.end();
    while (end != m_lines.begin() + 1 && (end - 1)->empty()) --end;
    return std::vector<std::string>(m_lines.begin() + 1, end);
}

}  // namespace qdrm::api
