/*
 * Reads the proxy board's "proxy health" reply line by line into its own record, sharing the PWM
 * and up-time readers with the hub's health parser. Unlike that parser it keeps no account of
 * which readings a reply gave and does not look for restarts; the record is simply completed at
 * the end.
 */
#include "qdrmapi/parsers/Parser_proxy_health.h"

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/HealthFieldReaders.h"
#include "qdrmapi/parsers/Parser_health.h"
#include "qdrmapi/parsers/ReplyFields.h"

namespace qdrm::api::parser {

Parser_proxy_health::Parser_proxy_health(LocalDevice& device)
    : RecordParser(device, device.GetDeviceData().m_proxy_health, "proxy health", "Parser_proxy_health",
                   DataProviderFlags::Poll) {
    MarkOptional();
}

// Matches by prefix, so text after the command in the echoed prompt does not matter.
bool Parser_proxy_health::IsLeadingLine(std::string_view line) const { return line.starts_with(">> proxy health"); }

bool Parser_proxy_health::ParseImpl(std::string_view line) {
    if (line.empty()) return false;
    ReplyFieldList pieces;
    SplitReplyLine(pieces, line, ":");
    if (pieces.empty()) return true;
    const std::string_view key = TrimReplyField(pieces[0]);
    const std::string_view value = pieces.size() > 1 ? TrimReplyField(pieces[1]) : std::string_view();

    IDataAccessorInstance<data::proxy_health> record(m_record);
    bool error = false;
    // The second reader runs only if the first did not take the line.
    if (ParserVoltages("3.3V", record->m_3v3).Parse(error, key, value) ||
        ParserTemperature("Temperature", record->m_temperature).Parse(error, key, value))
        return true;
    // An error raised by either reader fails the line; without one, the key belongs to neither and
    // the checks below go on.
    if (error) return false;
    if (value.empty()) return true;
    if (key == "PWM %") return ReadPulseWidthModulation(value, record->m_pulseWidthModulation);
    if (key == "System up for") return ReadUpSince(value, record->m_upSince);
    return true;
}

void Parser_proxy_health::OnFinishedImpl() { CompleteRecord("SystemHealth after parse"); }

}  // namespace qdrm::api::parser
