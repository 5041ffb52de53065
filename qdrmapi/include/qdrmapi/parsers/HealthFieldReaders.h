#pragma once
// The readers of one supply rail or one temperature in a health reply. Each knows the
// keys that begin with its name ("5V Now", "5V Flags", "Temperature Max (C)") and fills
// its record from them.
#include <cstdint>
#include <string_view>

#include "qdrmapi/data/Temperature.h"
#include "qdrmapi/data/VoltageRail.h"

namespace qdrm::api::parser {

class ParserVoltages {
public:
    ParserVoltages(std::string_view name, data::VoltageRail& rail) : m_name(name), m_rail(rail) {}
    // True when the key was this rail's and was stored, with the reading it was in
    // `part` (a data::health_field part: Now, Min, Max or Flags); false for another key,
    // or for a value that cannot be read, which also sets `error`.
    bool Parse(bool& error, std::string_view key, std::string_view value, std::uint32_t& part);
    bool Parse(bool& error, std::string_view key, std::string_view value) {
        std::uint32_t part = 0;
        return Parse(error, key, value, part);
    }

private:
    std::string_view m_name;
    data::VoltageRail& m_rail;
};

class ParserTemperature {
public:
    ParserTemperature(std::string_view name, data::Temperature& temperature)
        : m_name(name), m_temperature(temperature) {}
    // As ParserVoltages; "Now (C)" readings may be ">..." (100) or "<..." (0).
    bool Parse(bool& error, std::string_view key, std::string_view value, std::uint32_t& part);
    bool Parse(bool& error, std::string_view key, std::string_view value) {
        std::uint32_t part = 0;
        return Parse(error, key, value, part);
    }

private:
    std::string_view m_name;
    data::Temperature& m_temperature;
};

}  // namespace qdrm::api::parser
