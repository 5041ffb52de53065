/*
 * Reads the "limits" reply, one "key: number" pair per line, into the minimum and maximum values
 * of the limits record. Values are stored as the lines arrive, and the record is marked valid when
 * the reply ends.
 */
#include "qdrmapi/parsers/Parser_limits.h"

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ReplyFields.h"

namespace qdrm::api::parser {

Parser_limits::Parser_limits(LocalDevice& device)
    : RecordParser(device, device.GetDeviceData().m_limits, "limits", "Parser_limits", DataProviderFlags::None) {
    MarkOptional();
}

bool Parser_limits::ParseImpl(std::string_view line) {
    std::string_view key;
    std::string_view text;
    // A line that does not split into key and value, such as a heading, is skipped without an
    // error.
    if (!SplitKeyValue(line, key, text)) return true;
    // The number is read before the key is looked at: any key with a word fails.
    float value = 0;
    if (!ReadReplyReal(text, value)) return false;
    IDataAccessorInstance<data::limits> record(m_record);
    if (key == "5V Min") {
        record->m_5v.SetMin(value);
    } else if (key == "5V Max") {
        // "12V" and "Input" are two names for the same rail, so both write to m_12v; if a reply
        // had both, the later line would win.
        record->m_5v.SetMax(value);
    } else if (key == "12V Min" || key == "Input Min") {
        record->m_12v.SetMin(value);
    } else if (key == "12V Max" || key == "Input Max") {
        record->m_12v.SetMax(value);
    } else if (key == "Temperature (C)") {
        // The reply gives only an upper temperature limit, so the lower one is fixed at 0.
        record->m_temperature.m_min = 0;
        record->m_temperature.m_max = value;
    }
    return true;
}

void Parser_limits::OnFinishedImpl() {
    IDataAccessorInstance<data::limits> record(m_record);
    record->m_valid = true;
}

}  // namespace qdrm::api::parser
