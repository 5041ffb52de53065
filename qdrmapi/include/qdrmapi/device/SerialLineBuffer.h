#pragma once
// Cuts the bytes received from a hub into lines. CR or LF ends a line, CR LF counts as
// one end (LF CR as two, with an empty line between). A line end that is the last byte
// received waits for the next byte, which may make it a CR LF; text without any line
// end (such as the bare prompt) waits to become the start of the next line.
#include <string>
#include <string_view>

namespace qdrm::api {

class SerialLineBuffer {
public:
    // Appends `bytes` and calls `onLine` (std::string_view) for every complete line.
    // A line is consumed before it is delivered: when `onLine` throws, the lines
    // before and including that one are not delivered again.
    template <typename OnLine>
    void Append(std::string_view bytes, OnLine&& onLine) {
        m_buffer.append(bytes);
        std::size_t position = 0;
        struct Consume {
            std::string& buffer;
            std::size_t& position;
            ~Consume() { buffer.erase(0, position); }
        } consume{m_buffer, position};
        while (true) {
            const std::size_t end = m_buffer.find_first_of("\r\n", position);
            if (end == std::string::npos || end + 1 == m_buffer.size()) break;
            const std::size_t terminator = (m_buffer[end] == '\r' && m_buffer[end + 1] == '\n') ? 2 : 1;
            const std::size_t start = position;
            position = end + terminator;
            onLine(std::string_view(m_buffer).substr(start, end - start));
            if (position == m_buffer.size()) break;
        }
    }

    void Clear() noexcept { m_buffer.clear(); }
    // Bytes received and not yet delivered as a line.
    std::string_view Pending() const noexcept { return m_buffer; }

private:
    std::string m_buffer;
};

}  // namespace qdrm::api
