/*
 * Compiles an expression once, in the constructor, and runs every query against that one
 * std::regex. Queries that return a match pass the std::smatch through Taken, which copies the
 * groups and suffix into strings: a smatch only points into the searched text, so the copies may
 * outlive it.
 */
#include "TextPattern.h"

#include <regex>

namespace qdrm::test {

struct TextPattern::Compiled {
    std::regex expression;
};

namespace {

TextPattern::Match Taken(const std::smatch& found) {
    TextPattern::Match match;
    for (const auto& group : found) match.groups.push_back(group.str());
    match.suffix = found.suffix().str();
    return match;
}

}  // namespace

TextPattern::TextPattern(const std::string& expression) : m_compiled(new Compiled{std::regex(expression)}) {}
// Defaulted here, where Compiled is complete: the unique_ptr cannot delete an incomplete type.
TextPattern::~TextPattern() = default;
TextPattern::TextPattern(TextPattern&&) noexcept = default;
TextPattern& TextPattern::operator=(TextPattern&&) noexcept = default;

bool TextPattern::Matches(const std::string& text) const { return std::regex_match(text, m_compiled->expression); }

std::optional<TextPattern::Match> TextPattern::MatchWhole(const std::string& text) const {
    std::smatch found;
    if (!std::regex_match(text, found, m_compiled->expression)) return std::nullopt;
    return Taken(found);
}

bool TextPattern::Occurs(const std::string& text) const { return std::regex_search(text, m_compiled->expression); }

std::optional<TextPattern::Match> TextPattern::Search(const std::string& text, bool atStart) const {
    std::smatch found;
    // match_continuous accepts a match only at the first character: for the pattern b, the text
    // "ab" gives a match by default and nothing with atStart.
    const auto flags = atStart ? std::regex_constants::match_continuous : std::regex_constants::match_default;
    if (!std::regex_search(text, found, m_compiled->expression, flags)) return std::nullopt;
    return Taken(found);
}

std::vector<TextPattern::Match> TextPattern::FindAll(const std::string& text) const {
    std::vector<Match> matches;
    for (std::sregex_iterator at(text.begin(), text.end(), m_compiled->expression), end; at != end; ++at)
        matches.push_back(Taken(*at));
    return matches;
}

std::string TextPattern::Replace(const std::string& text, const std::string& with) const {
    return std::regex_replace(text, m_compiled->expression, with);
}

}  // namespace qdrm::test
