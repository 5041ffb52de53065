#include "qdrmlib/RegexMatch.h"

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>

#include <gsl/narrow>

namespace qdrm::lib::detail {

namespace {

// Callers pass the same few patterns again and again (the battery source several per
// phone and update): each thread compiles each pattern once.
const std::regex& Compiled(const char* regex) {
    thread_local std::unordered_map<std::string, std::regex> compiled;
    if (const auto found = compiled.find(regex); found != compiled.end()) return found->second;
    if (compiled.size() >= 64) compiled.clear();
    std::regex expression(regex, std::regex::ECMAScript);  // an invalid pattern throws, and is not kept
    return compiled.emplace(regex, std::move(expression)).first->second;
}

}  // namespace

bool RegexMatchedGroup(std::string_view text, const char* regex, std::int32_t group, std::string_view& groupText) {
    const std::regex& expression = Compiled(regex);
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, expression)) return false;
    const auto index = gsl::narrow<std::size_t>(group);
    if (index >= match.size()) return false;
    const auto& sub = match[index];
    groupText = sub.matched ? text.substr(static_cast<std::size_t>(sub.first - text.begin()), static_cast<std::size_t>(sub.length()))
                            : std::string_view();
    return true;
}

bool ParseSignedNumber(std::string_view text, std::int64_t& value) {
    const std::string copy(text);  // strtoll needs a terminated text
    const char* start = copy.c_str();
    int base = 10;
    if (copy.size() >= 2 && start[0] == '0' && start[1] == 'x') {
        base = 16;
        start += 2;
    } else if (copy.size() >= 2 && start[0] == '0' && start[1] == 'b') {
        base = 2;
        start += 2;
    }
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(start, &end, base);
    if (end == start || errno == ERANGE) return false;
    value = parsed;
    return true;
}

}  // namespace qdrm::lib::detail
