#pragma once
// The lines a hub sent since its last prompt: the echo of the command, then its reply.
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::api {

class ReplyBlock {
public:
    // Empty lines before the first line are dropped; empty lines inside stay.
    void Add(std::string_view line);
    void Clear() noexcept { m_lines.clear(); }
    bool Empty() const noexcept { return m_lines.empty(); }
    const std::vector<std::string>& Lines() const noexcept { return m_lines; }
    // The first line, or an empty text.
    std::string_view First() const noexcept;
    // The lines for a log: each escaped, joined by "\n".
    std::string LogText() const;
    // What a parser gets: the lines after the echo, without empty lines at the end.
    std::vector<std::string> ReplyLines() const;

private:
    std::vector<std::string> m_lines;
};

}  // namespace qdrm::api
