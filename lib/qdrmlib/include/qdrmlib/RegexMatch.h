#pragma once
// One capture group of the first match of a regular expression (ECMAScript grammar,
// searched anywhere in the text, with the engine of Regex.h), as a text or as a number.
// Each thread compiles a pattern once and keeps it for the next calls; an invalid
// pattern throws std::invalid_argument. A match that grows too costly finds nothing.
#include <cstdint>
#include <limits>
#include <string_view>

#include "qdrmlib/StringHelpers.h"

namespace qdrm::lib {

namespace detail {
// Finds the first match of `regex` in `text` and gives the text of capture group
// `group` (empty when the group took no part). False when nothing matched or the
// expression has no such group; a negative group throws gsl::narrowing_error.
bool RegexMatchedGroup(std::string_view text, const char* regex, std::int32_t group, std::string_view& groupText);
// ParseMatchedNumber's rule, into 64 bits.
bool ParseSignedNumber(std::string_view text, std::int64_t& value);
}  // namespace detail

// The number a text begins with: decimal, "0x" hexadecimal or "0b" binary, leading
// blanks and a sign accepted, text after the digits ignored. False, with `out` 0, when
// no digit was read or the value does not fit `out`.
template <typename Int>
bool ParseMatchedNumber(Int& out, std::string_view text) {
    std::int64_t value = 0;
    if (!detail::ParseSignedNumber(text, value) || value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (value > 0 && static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
        out = 0;
        return false;
    }
    out = static_cast<Int>(value);
    return true;
}

// The group as a number (ParseMatchedNumber). On failure (no match, no such group, no
// digits, or a value that does not fit `out`) the result is false; `out` is then
// unchanged when nothing matched and 0 when the group's text was not a fitting number.
template <typename Int, typename Text>
bool GetRegexMatchedNumber(Int& out, const Text& text, const char* regex, std::int32_t group) {
    std::string_view found;
    if (!detail::RegexMatchedGroup(qdrm::detail::AsView(text), regex, group, found)) return false;
    return ParseMatchedNumber(out, found);
}

// The group as a text; `out` is unchanged when the result is false.
template <typename Out, typename Text>
bool GetRegexMatchedString(Out& out, const Text& text, const char* regex, std::int32_t group) {
    std::string_view found;
    if (!detail::RegexMatchedGroup(qdrm::detail::AsView(text), regex, group, found)) return false;
    out.clear();
    if (!found.empty()) out.append(found.data(), found.size());  // an empty group may have no data pointer
    return true;
}

}  // namespace qdrm::lib
