#include "qdrmlib/RegexMatch.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gsl/narrow>

#include "qdrmlib/Regex.h"

namespace qdrm::lib::detail {

namespace {

// Callers pass the same few patterns again and again (the battery source several per
// phone and update): each thread compiles each pattern once.
const Regex& CompiledPattern(const char* pattern) {
    thread_local std::unordered_map<std::string, Regex> compiled;
    if (const auto found = compiled.find(pattern); found != compiled.end()) return found->second;
    if (compiled.size() >= 64) compiled.clear();
    Regex expression;
    std::string error;
    // The patterns are the program's own: an invalid one is a fault, and is not kept.
    if (!expression.Compile(pattern, 0, error)) throw std::invalid_argument(std::string(pattern) + ": " + error);
    return compiled.emplace(pattern, std::move(expression)).first->second;
}

}  // namespace

bool RegexMatchedGroup(std::string_view text, const char* regex, std::int32_t group, std::string_view& groupText) {
    const auto index = gsl::narrow<std::size_t>(group);
    const Regex& expression = CompiledPattern(regex);
    std::vector<std::string_view> groups;
    try {
        if (!expression.Search(text, groups)) return false;
    } catch (const std::runtime_error&) {
        return false;  // too costly to search: nothing found
    }
    if (index >= groups.size()) return false;
    groupText = groups[index];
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
