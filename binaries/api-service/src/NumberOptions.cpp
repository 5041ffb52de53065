/*
 * Turns the text of number options into integers. The telnet port and the configuration number
 * share a reader for decimal, "0b" binary and "0x" hexadecimal digits, then each applies its own
 * range; the PortNumber option leaves parsing to ParsePortNumber and reports bad text by throwing.
 */
#include "qdrmapiservice/NumberOptions.h"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <charconv>
#include <limits>

#include "qdrmcommon/PortNumber.h"

namespace qdrm {

namespace {

// False when no digit was read or the value does not fit T.
template <typename T>
bool ReadPrefixedNumber(std::string_view text, T& value) {
    int base = 10;
    if (text.starts_with("0b")) {
        base = 2;
        text.remove_prefix(2);
    } else if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    }
    return std::from_chars(text.data(), text.data() + text.size(), value, base).ec == std::errc();
}

}  // namespace

bool ParseTelnetPort(std::string_view text, std::uint16_t& port) {
    std::uint64_t value = 0;
    // The 64-bit value lets the range be checked before the cast: "0x1F90" gives 8080, while 70000
    // is refused instead of wrapping.
    if (ReadPrefixedNumber(text, value) && value <= std::numeric_limits<std::uint16_t>::max()) {
        port = static_cast<std::uint16_t>(value);
        return true;
    }
    // "off" has no decimal digit, so the reader has already refused it; it gives port 0, just as
    // "0" does.
    if (text == "off") {
        port = 0;
        return true;
    }
    return false;
}

// Unreadable and out-of-range text both give 0, which a caller cannot tell from a real 0.
std::int32_t ParseConfigurationNumber(std::string_view text) {
    std::int64_t value = 0;
    if (!ReadPrefixedNumber(text, value) || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(value);
}

void validate(boost::any& value, const std::vector<std::string>& texts, PortNumber*, int) {
    namespace po = boost::program_options;
    // Throws if the option already has a value, so a repeat cannot replace the first.
    po::validators::check_first_occurrence(value);
    const std::string& text = po::validators::get_single_string(texts);
    std::uint16_t number = 0;
    if (!common::ParsePortNumber(text, number)) throw po::invalid_option_value(text);
    value = PortNumber{number};
}

}  // namespace qdrm
