#include "qdrmapi/serial/SimpleLineSplitter.h"

#include <utility>

namespace qdrm::api {

std::size_t SimpleLineSplitter::Append(std::string_view bytes, const std::function<void(std::string_view)>& onLine,
                                       const std::function<void(std::size_t)>& onDropped) {
    std::size_t dropped = 0;
    // The rest of a line already cut for being too long goes up to its end.
    if (m_discarding) {
        const std::size_t end = bytes.find_first_of("\r\n");
        const std::size_t rest = end == std::string_view::npos ? bytes.size() : end;
        dropped += rest;
        m_discarded += rest;
        if (end == std::string_view::npos) return dropped;
        m_discarding = false;
        if (onDropped) onDropped(std::exchange(m_discarded, 0));
        bytes.remove_prefix(end);
    }
    m_pending.append(bytes);
    std::size_t start = 0;
    // Lines are taken off the front once all are delivered, even when a listener throws.
    struct Consume {
        std::string& pending;
        std::size_t& start;
        ~Consume() { pending.erase(0, start); }
    } consume{m_pending, start};
    // Only the new bytes can hold a line end: earlier ones were searched before.
    std::size_t from = m_pending.size() - bytes.size();
    for (;;) {
        const std::size_t end = m_pending.find_first_of("\r\n", from);
        if (end == std::string::npos) break;
        const std::size_t lineStart = start;
        start = end + 1;
        if (m_pending[end] == '\r' && start < m_pending.size() && m_pending[start] == '\n') ++start;
        from = start;
        const std::size_t length = end - lineStart;
        if (length > m_maxLineLength) {
            dropped += length;
            if (onDropped) onDropped(length);
        } else if (length > 0) {
            onLine(std::string_view(m_pending).substr(lineStart, length));
        }
    }
    if (m_pending.size() - start > m_maxLineLength) {
        // A device that never ends its line cannot make the link hold more than the limit.
        dropped += m_pending.size() - start;
        m_discarded = m_pending.size() - start;
        start = m_pending.size();
        m_discarding = true;
    }
    return dropped;
}

}  // namespace qdrm::api
