/*
 * Splits a request target into a path and named arguments and reads typed values from them. The
 * pieces are cut from the target while it is still escaped, so an escaped "&" or "=" inside a
 * value does not split it; number and text readers decode a value when it is asked for.
 * ConsumePath uses up its own copy of the path, and the full path stays for rebuilding the query.
 */
#include "qdrmhttp/server/Query.h"

#include <charconv>

#include <boost/container/small_vector.hpp>

#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/TextEscapes.h"

namespace qdrm::http {

Query::Query(std::shared_ptr<Request> request) : m_request(std::move(request)) {
    if (m_request) Parse(std::string_view(m_request->target().data(), m_request->target().size()));
}

bool Query::Parse(std::string_view target) {
    std::string decoded;
    // A target that cannot be decoded is refused before any member changes.
    if (!ConvertHttpRequestEscapeCodes(decoded, target.begin(), target.end())) return false;
    m_decoded = std::move(decoded);
    m_fullPath.clear();
    m_path.clear();
    m_arguments.clear();

    boost::container::small_vector<std::string_view, 4> pieces;
    tokenise(pieces, target, "?");
    if (!pieces.empty()) {
        // A leading run of slashes leaves its last one.
        std::string_view path = pieces[0];
        while (path.size() >= 2 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
        m_path = path;
        m_fullPath = path;
    }
    if (pieces.size() >= 2) {
        boost::container::small_vector<std::string_view, 8> arguments;
        tokenise(arguments, pieces[1], "&");
        for (const std::string_view argument : arguments) {
            boost::container::small_vector<std::string_view, 2> parts;
            tokenise(parts, argument, "=");
            if (parts.empty()) continue;
            std::string name(parts[0]);
            // Names are folded before they are stored, so "?A=1&a=2" is one argument and the last
            // value, 2, wins.
            for (char& c : name) c = static_cast<char>(FoldAsciiCase(c));
            // "?a" and "?a=" hold the empty text; the flag form reads it as true.
            std::string value = parts.size() == 1 ? std::string() : std::string(parts[1]);
            m_arguments.insert_or_assign(std::move(name), std::move(value));
        }
    }
    return !m_path.empty() || !m_arguments.empty();
}

// Takes the next segment: "/a/b" gives "a", then "b", then empty text. An empty result does not
// prove the end, since "/a//b" gives one in the middle.
std::string Query::ConsumePath() {
    if (m_path.empty()) return {};
    if (m_path.front() == '/') m_path.erase(0, 1);
    const std::size_t slash = m_path.find('/');
    if (slash == std::string::npos) return std::exchange(m_path, std::string());
    std::string segment = m_path.substr(0, slash);
    m_path.erase(0, slash);
    return segment;
}

// New arguments come first, then the old ones they do not replace: "/p?a=1&b=2" with b=3 becomes
// "/p?b=3&a=1". Values are added as they stand, so the caller escapes new ones. An empty map gives
// the path alone, without the old arguments.
std::string Query::ReformQueryWithNewArguments(const std::map<std::string, std::string>& arguments) const {
    std::string result = m_fullPath;
    if (arguments.empty()) return result;
    result += '?';
    bool first = true;
    for (const auto& [name, value] : arguments) {
        if (!first) result += '&';
        first = false;
        result.append(name).append("=").append(value);
    }
    for (const auto& [name, value] : m_arguments) {
        if (arguments.count(name) != 0) continue;
        result.append("&").append(name).append("=").append(value);
    }
    return result;
}

// `out` is 0 unless a number was read, so only the result tells a real 0 from a missing argument.
// Digits that overflow 64 bits count as NotANumber, as does a value outside `min` to `max`.
Query::Number Query::ReadNumber(std::int64_t& out, const Arguments& arguments, std::string_view name,
                                std::int64_t min, std::int64_t max) {
    out = 0;
    const auto found = arguments.find(name);
    if (found == arguments.end()) return Number::Absent;
    const std::string value = DecodeURI(found->second);
    std::int64_t number = 0;
    // Only a leading run of digits (after a "-") counts; what follows it is ignored.
    if (std::from_chars(value.data(), value.data() + value.size(), number, 10).ec != std::errc() || number < min ||
        number > max)
        return Number::NotANumber;
    out = number;
    return Number::Read;
}

// The result says whether a flag was read, `out` what it holds: "false" returns true with `out`
// false. Other text, such as "1" or "TRUE", returns false just as a missing argument does.
bool Query::GetArgumentHelper(bool& out, const Arguments& arguments, std::string_view name) {
    out = false;
    const auto found = arguments.find(name);
    if (found == arguments.end()) return false;
    const std::string& value = found->second;
    if (value.empty() || value == "true") {
        out = true;
        return true;
    }
    return value == "false";
}

bool Query::GetArgumentHelper(std::string& out, const Arguments& arguments, std::string_view name) {
    const auto found = arguments.find(name);
    if (found == arguments.end()) {
        out.clear();
        return false;
    }
    // An argument without a value succeeds with empty text, which the result tells apart from a
    // missing one.
    out = DecodeURI(found->second);
    return true;
}

}  // namespace qdrm::http
