#pragma once
// Numbers written on the command line and on the configuration page: "0b" starts base
// 2, "0x" base 16, anything else is base 10, and reading stops at the first character
// that is no digit of the base.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/any.hpp>

namespace qdrm {

// The telnet port: a number up to 65535 (0 turns the console off) or "off". False for
// anything else.
bool ParseTelnetPort(std::string_view text, std::uint16_t& port);
// A number of the configuration page: 0 when no digit was read or the value does not
// fit a signed 32-bit integer.
std::int32_t ParseConfigurationNumber(std::string_view text);

// The value of "--port": a whole decimal number from 0 to 65535 and nothing else.
struct PortNumber {
    std::uint16_t m_value = 0;
};
// Boost.Program_options' hook for PortNumber; throws its invalid_option_value.
void validate(boost::any& value, const std::vector<std::string>& texts, PortNumber*, int);

}  // namespace qdrm
