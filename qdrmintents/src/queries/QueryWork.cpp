/*
 * Reads integers typed as query values and names the comparators.
 */
#include "queries/QueryWork.h"

#include <charconv>

namespace qdrm::intents::query {

// The whole text must be a number: "-0x10" gives -16, while "12a", "0x" and the empty text give no
// value.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // A negative number may reach 2^63, one more than a positive one.
    if (value > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return std::nullopt;
    // Negating while unsigned keeps the lowest value, -2^63, from overflowing.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace qdrm::intents::query

namespace qdrm::intents {

const char* ComparatorName(Comparator comparator) {
    return comparator == Comparator::EqualTo ? "equal-to" : "contains";
}

}  // namespace qdrm::intents
