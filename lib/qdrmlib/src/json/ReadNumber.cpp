/*
 * Turns the syntax-checked text of a JSON number into a NumberValue for the reading filter. Text
 * without a point or exponent is tried as a 64-bit integer first; everything else, and integers
 * too long for that, is read as a double. Only when that read is out of range does the text itself
 * decide between refusal and zero.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "json/Limits.h"

namespace qdrm::json::detail {

namespace {

// Whether a number that no double holds is too large (rather than too small): the decimal
// order of its first significant digit, from the text alone.
bool AboveTheLargestDouble(std::string_view digits) {
    const std::size_t mark = digits.find_first_of("eE");
    const std::string_view mantissa = digits.substr(0, mark);
    std::int64_t exponent = 0;
    if (mark != std::string_view::npos) {
        std::string_view text = digits.substr(mark + 1);
        const bool negative = text.starts_with('-');
        if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
        text.remove_prefix(std::min(text.size(), text.find_first_not_of('0')));
        // An exponent of more than 18 digits outweighs any mantissa a text can hold.
        std::int64_t value = 1'000'000'000'000'000'000;
        if (text.size() <= 18) std::from_chars(text.data(), text.data() + text.size(), value);
        exponent = negative ? -value : value;
    }
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    // JSON has no leading zeros, so this first digit is significant. The number is already known
    // to be out of range, so the sign of its order is enough: 123e400 gives 3 - 1 + 400 = 402,
    // 123e-400 gives -398.
    if (whole != "0") return static_cast<std::int64_t>(whole.size()) - 1 + exponent > 0;
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const std::size_t first = fraction.find_first_not_of('0');
    // Zeros after the point lower the order: 0.05e400 has one, so 400 - 1 - 1 = 398.
    return first != std::string_view::npos && exponent - static_cast<std::int64_t>(first) - 1 > 0;
}

}  // namespace

bool ReadNumber(std::string_view text, NumberValue& value) {
    const bool minus = text.starts_with('-');
    const std::string_view digits = minus ? text.substr(1) : text;
    if (digits.find_first_of(".eE") == std::string_view::npos) {
        std::uint64_t magnitude = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (error == std::errc() && end == digits.data() + digits.size()) {
            // The kinds the library itself would choose.
            if (!minus && magnitude <= std::numeric_limits<std::uint32_t>::max()) {
                value = {NumberValue::Kind::Uint, 0, magnitude, 0};
                return true;
            }
            if (!minus) {
                value = {NumberValue::Kind::Uint64, 0, magnitude, 0};
                return true;
            }
            // Negated as unsigned, because 2^63 has no positive signed form. -2147483648 is still
            // Int, -2147483649 is Int64, and -9223372036854775809 falls through to the double.
            if (magnitude <= std::uint64_t{1} << 31) {
                value = {NumberValue::Kind::Int, static_cast<std::int64_t>(~magnitude + 1), 0, 0};
                return true;
            }
            if (magnitude <= std::uint64_t{1} << 63) {
                value = {NumberValue::Kind::Int64, static_cast<std::int64_t>(~magnitude + 1), 0, 0};
                return true;
            }
        }
        // Beyond 64 bits: a double.
    }
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars reports overflow and underflow with this same error and leaves the number
    // untouched, so the two are told apart by the text; an underflow keeps its sign.
    if (error == std::errc::result_out_of_range) {
        if (AboveTheLargestDouble(digits)) return false;
        number = minus ? -0.0 : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    value = {NumberValue::Kind::Double, 0, 0, number};
    return true;
}

}  // namespace qdrm::json::detail
