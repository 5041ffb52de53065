/*
 * Reads single key and value pairs of a health report into a voltage rail or a temperature record.
 * A parser claims a key by the name it starts with, and the ending picks the member to fill. On
 * success it returns true, with `part` telling which member was written. False alone means the
 * pair was not taken; false with `error` set means the key matched but its number could not be
 * read.
 */
#include "qdrmapi/parsers/HealthFieldReaders.h"

#include "qdrmapi/data/health.h"
#include "qdrmapi/parsers/ReplyFields.h"

namespace qdrm::api::parser {

namespace {

// Reads a real value into `field`; an unreadable one stores 0 and sets `error`.
bool StoreReal(bool& error, float& field, std::string_view value) {
    if (ReadReplyReal(value, field)) return true;
    // Zero replaces whatever the field held, so an old reading does not pass for a new one.
    field = 0;
    error = true;
    return false;
}

// The two findings are separate bits, so a text naming both gives 3 and one naming neither gives
// 0.
std::int32_t FlagBits(std::string_view value, std::string_view under, std::string_view over) {
    std::int32_t flags = 0;
    if (value.find(under) != std::string_view::npos) flags += 1;
    if (value.find(over) != std::string_view::npos) flags += 2;
    return flags;
}

}  // namespace

bool ParserVoltages::Parse(bool& error, std::string_view key, std::string_view value, std::uint32_t& part) {
    namespace part_of = data::health_field;
    if (key.size() < 4 || !key.starts_with(m_name)) return false;
    // An empty reading is not claimed and raises no error, whereas empty flags are accepted
    // further down and clear the stored ones.
    if (!value.empty()) {
        const auto store = [&](std::uint32_t which, float& field) {
            part = which;
            return StoreReal(error, field, value);
        };
        if (key.ends_with(" Now")) return store(part_of::Now, m_rail.m_current);
        if (key.ends_with(" Min")) return store(part_of::Min, m_rail.m_min);
        if (key.ends_with(" Max")) return store(part_of::Max, m_rail.m_max);
    }
    if (key.size() >= 6 && key.ends_with(" Flags")) {
        m_rail.m_flags = value.empty() ? 0 : FlagBits(value, "UV", "OV");
        part = part_of::Flags;
        return true;
    }
    return false;
}

bool ParserTemperature::Parse(bool& error, std::string_view key, std::string_view value, std::uint32_t& part) {
    namespace part_of = data::health_field;
    if (!key.starts_with(m_name)) return false;
    if (key.size() >= 8 && !value.empty()) {
        // These endings are eight characters long, hence the size test above. Another ending gives
        // 0 and a null field, which falls through to the flags.
        const std::uint32_t which = key.ends_with(" Now (C)")   ? part_of::Now
                                    : key.ends_with(" Min (C)") ? part_of::Min
                                    : key.ends_with(" Max (C)") ? part_of::Max
                                                                : 0;
        float* field = which == part_of::Now   ? &m_temperature.m_current
                       : which == part_of::Min ? &m_temperature.m_min
                       : which == part_of::Max ? &m_temperature.m_max
                                               : nullptr;
        if (field) {
            part = which;
            // The hub shows readings beyond its sensor's range as ">100" or "<0".
            if (value.front() == '>') {
                *field = 100.0f;
                // Returns before the number is parsed, as the leading sign would make it
                // unreadable; `part` is already set.
                return true;
            }
            if (value.front() == '<') {
                *field = 0.0f;
                return true;
            }
            return StoreReal(error, *field, value);
        }
    }
    if (key.size() >= 6 && key.ends_with(" Flags")) {
        m_temperature.m_flags = value.empty() ? 0 : FlagBits(value, "UT", "OT");
        part = part_of::Flags;
        return true;
    }
    return false;
}

}  // namespace qdrm::api::parser
