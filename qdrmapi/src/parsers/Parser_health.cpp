#include "qdrmapi/parsers/Parser_health.h"

#include <charconv>

#include "qdrmapi/data/MonotonicClock.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/HealthFieldReaders.h"
#include "qdrmapi/parsers/ReplyFields.h"

namespace qdrm::api::parser {

namespace {
constexpr std::int64_t kRebootShift = 5'000'000'000;
}  // namespace

bool ReadPulseWidthModulation(std::string_view value, float& percent) {
    if (ReadReplyReal(value, percent)) return true;
    percent = 0;
    if (value.size() >= 2 && value[0] >= ':' && value[1] >= '0' && value[1] <= '9') {
        percent = 100.0f;
        return true;
    }
    return false;
}

bool ReadUpSince(std::string_view value, std::int64_t& upSince) {
    const std::size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    value.remove_prefix(start);
    std::uint32_t seconds = 0;
    // The number is what counts; the word "seconds" after it is not checked.
    if (std::from_chars(value.data(), value.data() + value.size(), seconds).ec != std::errc()) return false;
    upSince = data::MonotonicNanoseconds() - static_cast<std::int64_t>(seconds) * 1'000'000'000;
    return true;
}

Parser_health::Parser_health(LocalDevice& device)
    : RecordParser(device, device.GetDeviceData().m_health, "health", "Parser_health", DataProviderFlags::Poll) {
    MarkOptional();
}

bool Parser_health::ParseImpl(std::string_view line) {
    if (line.empty()) return false;
    ReplyFieldList pieces;
    SplitReplyLine(pieces, line, ":");
    if (pieces.empty()) return true;
    const std::string_view key = TrimReplyField(pieces[0]);
    const std::string_view value = pieces.size() > 1 ? TrimReplyField(pieces[1]) : std::string_view();

    IDataAccessorInstance<data::health> record(m_record);
    bool error = false;
    bool taken = false;
    if (key.starts_with("5V Rail 2")) {
        taken = ParserVoltages("5V Rail 2", record->m_5vTwo).Parse(error, key, value);
    } else {
        // Hubs that call their input rail "Input" fill the 12 V rail.
        taken = ParserVoltages("5V", record->m_5vOne).Parse(error, key, value) ||
                ParserVoltages("12V", record->m_12v).Parse(error, key, value) ||
                ParserVoltages("Input", record->m_12v).Parse(error, key, value) ||
                ParserTemperature("Temperature", record->m_temperature).Parse(error, key, value);
    }
    if (taken) return true;
    if (error) return false;
    if (key == "Rebooted flag") {
        record->m_rebooted = value.starts_with("R");
        return true;
    }
    if (value.empty()) return true;
    if (key == "PWM %") return ReadPulseWidthModulation(value, record->m_pulseWidthModulation);
    if (key == "System up for") return ReadUpSince(value, record->m_upSince);
    return true;
}

void Parser_health::OnStartImpl() {
    IDataAccessorInstance<const data::health> record(m_record);
    m_upSinceBefore = record->IsValid() ? record->m_upSince : 0;
    m_rebootedBefore = record->m_rebooted;
}

void Parser_health::OnFinishedImpl() {
    CompleteRecord("SystemHealth after parse");
    bool rebooted = false;
    {
        IDataAccessorInstance<const data::health> record(m_record);
        // The up-time is read in whole seconds, so its start moves by a second or so.
        rebooted = m_upSinceBefore != 0 && record->IsValid() &&
                   (record->m_upSince - m_upSinceBefore > kRebootShift || (record->m_rebooted && !m_rebootedBefore));
    }
    if (rebooted) m_device.AskAgainWhatWasRefused();
}

void Parser_health::OnWithdrawn() {
    IDataAccessorInstance<data::health> record(m_record);
    const bool commandError = record->m_commandError;
    *record = data::health();
    record->m_commandError = commandError;
}

}  // namespace qdrm::api::parser
