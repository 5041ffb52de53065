/*
 * Wraps Boost regular expressions and, separately, caps the length of lines in a text. Compile
 * replaces the held expression, which both forms of Search then use; while none is held they find
 * nothing. The groups a search hands out are views into the searched text, so that text must
 * outlive them.
 */
#include "qdrmlib/Regex.h"

#include <algorithm>

#include <boost/regex.hpp>

namespace qdrm::lib {

struct Regex::Compiled {
    boost::regex m_expression;
};

Regex::Regex() = default;
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::Compile(std::string_view pattern, unsigned options, std::string& error) {
    // Dropped first, so that after a failed compile no search runs with the former pattern.
    m_compiled.reset();
    // Boost's Perl defaults let "." cross line ends and "^" and "$" meet every line.
    boost::regex::flag_type flags = boost::regex::ECMAScript | boost::regex::no_mod_s | boost::regex::no_mod_m;
    if ((options & kIgnoreCase) != 0) flags |= boost::regex::icase;
    if ((options & kNoGroups) != 0) flags |= boost::regex::nosubs;
    try {
        m_compiled = std::make_unique<const Compiled>(Compiled{boost::regex(pattern.begin(), pattern.end(), flags)});
    } catch (const boost::regex_error& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool Regex::Search(std::string_view text) const {
    return m_compiled && boost::regex_search(text.begin(), text.end(), m_compiled->m_expression);
}

bool Regex::Search(std::string_view text, std::vector<std::string_view>& groups) const {
    groups.clear();
    if (!m_compiled) return false;
    boost::match_results<std::string_view::const_iterator> match;
    if (!boost::regex_search(text.begin(), text.end(), match, m_compiled->m_expression)) return false;
    groups.reserve(match.size());
    // Group 0 is the whole match. A group that took no part still gets an empty view, which keeps
    // the indexes in step with the pattern's.
    for (const auto& group : match)
        groups.push_back(group.matched ? text.substr(static_cast<std::size_t>(group.first - text.begin()),
                                                     static_cast<std::size_t>(group.length()))
                                       : std::string_view());
    return true;
}

// Cuts by bytes and keeps the line ends: "abcdef\nxy" with maxLine 4 becomes "abcd\nxy".
std::string CapLineLengths(std::string_view text, std::size_t maxLine) {
    std::string capped;
    capped.reserve(text.size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end;
        capped.append(text.substr(0, std::min(length, maxLine)));
        if (end == std::string_view::npos) break;
        capped.push_back('\n');
        text.remove_prefix(end + 1);
    }
    return capped;
}

}  // namespace qdrm::lib
