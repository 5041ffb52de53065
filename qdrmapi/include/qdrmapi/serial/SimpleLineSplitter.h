#pragma once
// Cuts the bytes a simple serial device sends into lines: a carriage return or a line
// feed ends a line, a carriage return followed by a line feed counts as one end, empty
// lines are dropped. Text without a line end waits for the next bytes, up to a limit: a
// longer line is dropped whole, however it arrives (Append reports what it dropped).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qdrm::api {

class SimpleLineSplitter {
public:
    explicit SimpleLineSplitter(std::size_t maxLineLength) : m_maxLineLength(maxLineLength) {}

    // Calls `onLine` for every complete non-empty line, and `onDropped` with the size of
    // every line dropped for its length once its end has come, in the order of the
    // lines; the count of bytes dropped for having no line end within the limit (0 normally).
    std::size_t Append(std::string_view bytes, const std::function<void(std::string_view)>& onLine,
                       const std::function<void(std::size_t)>& onDropped = {});
    void Clear() noexcept {
        m_pending.clear();
        m_discarding = false;
        m_discarded = 0;
    }
    // The bytes dropped so far of a line whose end has not come yet.
    std::size_t Discarded() const noexcept { return m_discarded; }
    // Bytes received after the last line end.
    std::string_view Pending() const noexcept { return m_pending; }

private:
    const std::size_t m_maxLineLength;
    std::string m_pending;
    // Dropping the rest of a line that grew too long, and how much of it so far.
    bool m_discarding = false;
    std::size_t m_discarded = 0;
};

}  // namespace qdrm::api
