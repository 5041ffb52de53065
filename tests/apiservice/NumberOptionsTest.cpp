/*
 * Pins down how three number readers treat bad text: ParseTelnetPort returns false and leaves its
 * output alone, ParseConfigurationNumber falls back to 0, and PortNumber makes the option parser
 * throw.
 */
#include <gtest/gtest.h>

#include <boost/program_options.hpp>

#include "qdrmapiservice/NumberOptions.h"

namespace {

using qdrm::ParseConfigurationNumber;
using qdrm::ParseTelnetPort;

TEST(TelnetPortValue, ANumberInItsBaseOrOff) {
    // An expected -1 means refused. Reading stops at the first character that is no digit of the
    // base, so "0b102" gives binary 10, which is 2; a prefix without a digit after it is refused.
    const std::pair<const char*, int> cases[] = {
        {"43427", 43427}, {"0", 0},     {"65535", 65535}, {"0x1F", 31},  {"0x1f", 31},  {"0b101", 5},
        {"12abc", 12},    {"0b102", 2}, {"0x1G", 1},      {"off", 0},    {"007", 7},    {"0X1F", 0},
        {"65536", -1},    {"0x10000", -1}, {"", -1},      {"abc", -1},   {"-1", -1},    {"+1", -1},
        {" 1", -1},       {"0x", -1},   {"0b", -1},       {"0b2", -1},   {"OFF", -1},   {"off ", -1},
        {"99999999999999999999999", -1},
    };
    for (const auto& [text, expected] : cases) {
        // No case expects 1234, so a refused text that still wrote to the port would show.
        std::uint16_t port = 1234;
        EXPECT_EQ(ParseTelnetPort(text, port), expected >= 0) << text;
        EXPECT_EQ(port, expected >= 0 ? expected : 1234) << text;
    }
}

TEST(ConfigurationNumber, ASignedThirtyTwoBitNumberOrZero) {
    // Numbers out of range give 0, not the nearest limit.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"60", 60},       {"0x10", 16},     {"0b11", 3},  {"-5", -5},     {"12s", 12},
        {"2147483647", 2147483647},         {"-2147483648", -2147483648}, {"2147483648", 0},
        {"-2147483649", 0}, {"", 0},        {"x", 0},     {"0x", 0},      {"99999999999999999999", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseConfigurationNumber(text), expected) << text;
}

TEST(PortValue, OnlyAWholeDecimalNumberUpTo65535) {
    namespace po = boost::program_options;
    po::options_description options;
    options.add_options()("port", po::value<qdrm::PortNumber>());
    auto parse = [&](const std::string& value) {
        const char* argv[] = {"program", "--port", value.c_str()};
        po::variables_map values;
        // The conversion happens in store, so a bad value throws here, before the lookup below.
        po::store(po::parse_command_line(3, argv, options), values);
        return values["port"].as<qdrm::PortNumber>().m_value;
    };
    EXPECT_EQ(parse("0"), 0);
    EXPECT_EQ(parse("43424"), 43424);
    EXPECT_EQ(parse("65535"), 65535);
    // Stricter than the telnet port, which takes "0x10" as 16.
    for (const char* bad : {"-1", "65536", "", "1x", "+1", " 1", "0x10", "99999999999999999999"})
        EXPECT_THROW(parse(bad), po::invalid_option_value) << bad;
}

}  // namespace
