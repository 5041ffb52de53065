#pragma once
// The lines a hub sent since its last prompt: the echo of the command, then its reply.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::api {

class ReplyBlock {
public:
    // No reply is longer: a hub that sends more without a prompt is not answering.
    static constexpr std::size_t kMaxLines = 4096;
    static constexpr std::size_t kMaxBytes = 1024 * 1024;

    // Empty lines before the first line are dropped; empty lines inside stay. Past the
    // limits nothing more is kept and the block counts as overflowed.
    void Add(std::string_view line);
    void Clear() noexcept;
    bool Empty() const noexcept { return m_lines.empty(); }
    bool Overflowed() const noexcept { return m_overflowed; }
    const std::vector<std::string>& Lines() const noexcept { return m_lines; }
    // The first line, or an empty text.
    std::string_view First() const noexcept;
    // Drops the first `count` lines (the rest of a reply that was given up).
    void DropFirst(std::size_t count);
    // The lines for a log: each escaped, joined by "\n", cut as every quote of a peer is.
    std::string LogText() const;
    // What a parser gets: the lines after the echo, without empty lines at the end.
    std::vector<std::string> ReplyLines() const;

private:
    std::vector<std::string> m_lines;
    std::size_t m_bytes = 0;
    bool m_overflowed = false;
};

}  // namespace qdrm::api
