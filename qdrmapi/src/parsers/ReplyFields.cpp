/*
 * Turns raw reply text into trimmed fields, numbers and key/value pairs. Both number readers skip
 * leading white space, ignore what follows the number and leave the caller's value untouched when
 * they return false. SplitKeyValue builds on SplitReplyLine and TrimReplyField. Nothing is kept
 * between calls.
 */
#include "qdrmapi/parsers/ReplyFields.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "qdrmlib/StringHelpers.h"

namespace qdrm::api::parser {

namespace {
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
// The largest finite float, as the hub's values are checked against it.
constexpr long double kLargestFloat = 3.4028235e38L;
}  // namespace

std::string_view TrimReplyField(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    // Blank text has to leave here, as substr throws for a start past the end.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool ReadReplyInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& value) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return false;
    text.remove_prefix(first);
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    int base = 10;
    // "0x1F" reads as 31 and "0b101" as 5. A bare "0x" is too short for a prefix and reads as the
    // decimal 0 before the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'b')) {
        base = text[1] == 'x' ? 16 : 2;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc() || end == text.data()) return false;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
        // Negating in two steps reaches the lowest value without overflow: 2^63 becomes -(2^63 -
        // 1) - 1. Zero is kept apart because magnitude - 1 would wrap.
        const std::int64_t signedValue = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
        if (signedValue < minimum) return false;
        value = signedValue;
        return true;
    }
    if (magnitude > static_cast<std::uint64_t>(maximum) || static_cast<std::int64_t>(magnitude) < minimum) return false;
    value = static_cast<std::int64_t>(magnitude);
    return true;
}

bool ReadReplyReal(std::string_view text, float& value) {
    // strtold needs a terminated text; hub values are short.
    char buffer[64];
    std::string longer;
    const char* start = buffer;
    // Up to 63 characters fit beside the terminator; longer text goes through the string.
    if (text.size() < sizeof buffer) {
        text.copy(buffer, text.size());
        buffer[text.size()] = '\0';
    } else {
        longer.assign(text);
        start = longer.c_str();
    }
    char* end = nullptr;
    const long double read = std::strtold(start, &end);
    // The negated comparison also refuses NaN, which compares false with everything.
    if (end == start || !(std::fabs(read) <= kLargestFloat)) return false;
    value = static_cast<float>(read);
    return true;
}

void SplitReplyLine(ReplyFieldList& fields, std::string_view line, const char* separators) {
    tokenise(fields, line, separators);
}

bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
    ReplyFieldList pieces;
    SplitReplyLine(pieces, line, ":");
    key = pieces.empty() ? std::string_view() : TrimReplyField(pieces[0]);
    value = pieces.size() < 2 ? std::string_view() : TrimReplyField(pieces[1]);
    return pieces.size() >= 2;
}

}  // namespace qdrm::api::parser
