#pragma once
// Regular expressions for tests: std::regex's ECMAScript grammar, compiled in the support
// library, since the engine's templates took seconds in every test unit that used them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qdrm::test {

class TextPattern {
public:
    // A match: the text of each group, the whole match first (a group that took no part
    // is empty), and the text after the match.
    struct Match {
        std::vector<std::string> groups;
        std::string suffix;
    };

    // Throws std::regex_error when `expression` is no regular expression.
    explicit TextPattern(const std::string& expression);
    ~TextPattern();
    TextPattern(TextPattern&&) noexcept;
    TextPattern& operator=(TextPattern&&) noexcept;

    // Whether the whole of `text` matches.
    bool Matches(const std::string& text) const;
    // The match of the whole of `text`.
    std::optional<Match> MatchWhole(const std::string& text) const;
    // Whether it occurs anywhere in `text`.
    bool Occurs(const std::string& text) const;
    // The first match in `text`; with `atStart`, only one that begins where `text` does.
    std::optional<Match> Search(const std::string& text, bool atStart = false) const;
    // Every match in `text` that overlaps no earlier one, in order.
    std::vector<Match> FindAll(const std::string& text) const;
    // `text` with every match replaced by `with` (in which $1 stands for the first group).
    std::string Replace(const std::string& text, const std::string& with) const;

private:
    struct Compiled;
    std::unique_ptr<const Compiled> m_compiled;
};

}  // namespace qdrm::test
