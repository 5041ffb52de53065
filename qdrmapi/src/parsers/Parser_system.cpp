/*
 * Fills the device's system record from its reply, one line at a time. A line without a colon is
 * taken as the full name; the others go through SplitKeyValue and the key picks the field. Unknown
 * keys are skipped, and a group of the wrong length is the one thing that fails a line.
 * OnFinishedImpl then completes the record if the parser is enabled.
 */
#include "qdrmapi/parsers/Parser_system.h"

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ReplyFields.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api::parser {

Parser_system::Parser_system(LocalDevice& device)
    : RecordParser(device, device.GetDeviceData().m_system, "system", "Parser_system", DataProviderFlags::None) {
    MarkOptional();
}

bool Parser_system::ParseImpl(std::string_view line) {
    IDataAccessorInstance<data::system> record(m_record);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        record->m_fullName.assign(line);
        return true;
    }
    std::string_view key;
    std::string_view value;
    // A line that gives no key and value pair is passed over and still counts as parsed.
    if (!SplitKeyValue(line, key, value)) return true;
    if (key == "Hardware") {
        record->m_name.assign(value);
    } else if (key == "Local Name") {
        record->m_localName.assign(value == "-" ? std::string_view() : value);
    } else if (key == "Firmware") {
        record->m_firmware.assign(value);
    } else if (key == "Compiled") {
        // The time after the date keeps its colons.
        const std::string_view rest = line.substr(colon + 1);
        // SplitKeyValue would cut "Jan 02 2020 10:11:12" to "Jan 02 2020 10", so the text is taken
        // again from the first colon on.
        const std::size_t start = rest.find_first_not_of(' ');
        record->m_compiled.assign(start == std::string_view::npos ? std::string_view() : rest.substr(start));
    } else if (key == "Group") {
        if (value.size() != 1) {
            QDRM_LOG_ERROR("Unexpected size string for SystemInformation::Group '%s'",
                           PrintableText(lib::LogQuote(value)).c_str());
            return false;
        }
        record->m_group = value.front();
    } else if (key == "Panel ID") {
        // -1 marks a panel ID that could not be read.
        if (!ReadReplyInteger(value, record->m_panelID)) record->m_panelID = -1;
    } else if (key == "LCD") {
        record->m_lcdSupported = value == "Present";
    } else if (key == "I2C board") {
        if (value == "Proxy") record->m_hasProxyBoard = true;
    }
    return true;
}

void Parser_system::OnFinishedImpl() {
    if (m_enabled.load()) CompleteRecord("SystemParameters invalid after parse");
}

}  // namespace qdrm::api::parser
