/*
 * Parses a whole decimal text as a 16-bit port number, leaving the caller's variable untouched on
 * refusal.
 */
#include "qdrmcommon/PortNumber.h"

#include <charconv>
#include <limits>

namespace qdrm::common {

bool ParsePortNumber(std::string_view text, std::uint16_t& port) {
    std::uint64_t number = 0;
    // The wider type lets "70000" parse and then fail the range check; "80x" fails because end
    // stops at the x.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        number > std::numeric_limits<std::uint16_t>::max())
        return false;
    port = static_cast<std::uint16_t>(number);
    return true;
}

}  // namespace qdrm::common
