#pragma once
// A TCP port written on a service's command line.
#include <cstdint>
#include <string_view>

namespace qdrm::common {

// A whole decimal number from 0 to 65535 and nothing else (no sign, blank or prefix).
bool ParsePortNumber(std::string_view text, std::uint16_t& port);

}  // namespace qdrm::common
