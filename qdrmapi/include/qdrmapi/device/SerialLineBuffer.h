#pragma once
// Cuts the bytes received from a hub into lines. CR or LF ends a line, CR LF counts as
// one end (LF CR as two, with an empty line between). A line end that is the last byte
// received waits for the next byte, which may make it a CR LF; text without any line
// end (such as the bare prompt) waits to become the start of the next line.
//
// Each byte is looked at once, however the line arrives. A line longer than the limit
// is dropped whole, up to its line end, and counted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qdrm::api {

class SerialLineBuffer {
public:
    static constexpr std::size_t kDefaultLimit = 64 * 1024;

    explicit SerialLineBuffer(std::size_t limit = kDefaultLimit) : m_limit(limit) {}

    // Appends `bytes` and calls `onLine` (std::string_view) for every complete line.
    // A line is consumed before it is delivered: when `onLine` throws, the lines
    // before and including that one are not delivered again.
    template <typename OnLine>
    void Append(std::string_view bytes, OnLine&& onLine) {
        if (m_dropping) bytes = SkipDroppedLine(bytes);
        // Where the pending text may hold a line end; from the start again should a
        // receiver throw.
        std::size_t search = std::exchange(m_searchFrom, 0);
        m_buffer.append(bytes);
        std::size_t position = 0;
        struct Consume {
            std::string& buffer;
            std::size_t& position;
            ~Consume() { buffer.erase(0, position); }
        } consume{m_buffer, position};
        while (true) {
            const std::size_t end = m_buffer.find_first_of("\r\n", search);
            if (end == std::string::npos || end + 1 == m_buffer.size()) break;
            const std::size_t terminator = (m_buffer[end] == '\r' && m_buffer[end + 1] == '\n') ? 2 : 1;
            const std::size_t start = position;
            position = search = end + terminator;
            if (std::exchange(m_afterDropped, false) && start == end) continue;  // the end of a dropped line
            if (end - start > m_limit) {
                ++m_droppedLines;
                continue;
            }
            onLine(std::string_view(m_buffer).substr(start, end - start));
            if (position == m_buffer.size()) break;
        }
        // A line end held back as the last byte is no part of the line.
        const bool ended = position < m_buffer.size() && (m_buffer.back() == '\r' || m_buffer.back() == '\n');
        if (m_buffer.size() - position - (ended ? 1 : 0) > m_limit) {
            // Too long to be a reply line: dropped up to its line end, which may have come.
            position = m_buffer.size() - (ended ? 1 : 0);
            (ended ? m_afterDropped : m_dropping) = true;
            ++m_droppedLines;
        }
        // What stays holds no line end, except perhaps its last byte.
        const std::size_t pending = m_buffer.size() - position;
        m_searchFrom = pending == 0 ? 0 : pending - 1;
    }

    void Clear() noexcept {
        m_buffer.clear();
        m_searchFrom = 0;
        m_dropping = m_afterDropped = false;
    }
    // Bytes received and not yet delivered as a line.
    std::string_view Pending() const noexcept { return m_buffer; }
    // Lines dropped for their length since this buffer was made.
    std::uint64_t DroppedLines() const noexcept { return m_droppedLines; }

private:
    // The rest of a dropped line, up to (not including) its line end.
    std::string_view SkipDroppedLine(std::string_view bytes) {
        const std::size_t end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) return {};
        m_dropping = false;
        m_afterDropped = true;
        return bytes.substr(end);
    }

    std::string m_buffer;
    std::size_t m_searchFrom = 0;
    const std::size_t m_limit;
    bool m_dropping = false;      // inside a line that is too long
    bool m_afterDropped = false;  // the next line end closes a dropped line
    std::uint64_t m_droppedLines = 0;
};

}  // namespace qdrm::api
