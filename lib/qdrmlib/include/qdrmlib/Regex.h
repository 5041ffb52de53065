#pragma once
// The one engine for regular expressions on outside text (what a phone prints, the
// names a client searches): Boost.Regex with the ECMAScript grammar, "." stopping at a
// line end and "^" and "$" meeting only the ends of the text, as std::regex has them.
// It keeps its backtracking on the heap instead of recursing once per character, and
// gives up on a match that visits too many states: Search then throws
// std::runtime_error. Cut the lines of outside text before matching (CapLineLengths).
// A compiled expression may be searched from several threads at once.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::lib {

class Regex {
public:
    enum Option : unsigned {
        kIgnoreCase = 1u << 0,
        // Keeps no capture groups, for callers that only ask whether it matches.
        kNoGroups = 1u << 1,
    };

    Regex();
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // False with the compiler's reason in `error`; the expression then matches nothing.
    bool Compile(std::string_view pattern, unsigned options, std::string& error);
    bool IsCompiled() const noexcept { return m_compiled != nullptr; }

    // Whether the expression occurs anywhere in `text`.
    bool Search(std::string_view text) const;
    // The same, and on a match the text of each group, the whole match first; a group
    // that took no part is empty.
    bool Search(std::string_view text, std::vector<std::string_view>& groups) const;

private:
    struct Compiled;
    std::unique_ptr<const Compiled> m_compiled;
};

// `text` with every line longer than `maxLine` bytes cut to its first `maxLine` bytes;
// the line ends stay.
std::string CapLineLengths(std::string_view text, std::size_t maxLine);

}  // namespace qdrm::lib
