/*
 * Turns the "health" reply, a list of "key: value" lines, into the health record and notices when
 * the hub has restarted. Each line that yields a reading sets a bit in m_inReply, and the end of
 * the reply compares those bits with m_given, the readings seen so far in the session. The start
 * time and reboot flag are saved before the first line is parsed, because parsing overwrites them
 * and the restart check needs both values.
 */
#include "qdrmapi/parsers/Parser_health.h"

#include <charconv>

#include "qdrmapi/data/MonotonicClock.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/HealthFieldReaders.h"
#include "qdrmapi/parsers/ReplyFields.h"

namespace qdrm::api::parser {

namespace {
// In nanoseconds, so 5 seconds: a start time that moves forward by no more than this is not taken
// for a restart.
constexpr std::int64_t kRebootShift = 5'000'000'000;
}  // namespace

// In ASCII the character after '9' is ':', so a tens digit of ten shows up as ":0", which is read
// as 100. Text that fits neither form leaves percent at 0 and fails.
bool ReadPulseWidthModulation(std::string_view value, float& percent) {
    if (ReadReplyReal(value, percent)) return true;
    percent = 0;
    if (value.size() >= 2 && value[0] >= ':' && value[1] >= '0' && value[1] <= '9') {
        percent = 100.0f;
        return true;
    }
    return false;
}

// Stores a start time, not a duration: "120 seconds" gives the current time minus 120,000,000,000
// ns. A minus sign or a number above 4294967295 fails, and upSince then keeps its old value.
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

    namespace field = data::health_field;
    IDataAccessorInstance<data::health> record(m_record);
    bool error = false;
    std::uint32_t part = 0;
    unsigned place = 0;
    bool taken = false;
    // Decided before the chain below, so that a key of the second rail is never offered to the
    // "5V" reader.
    if (key.starts_with("5V Rail 2")) {
        place = field::kFiveVoltTwo;
        taken = ParserVoltages("5V Rail 2", record->m_5vTwo).Parse(error, key, value, part);
    } else {
        // Hubs that call their input rail "Input" fill the 12 V rail.
        const auto read = [&](unsigned at, auto reader) {
            place = at;
            return reader.Parse(error, key, value, part);
        };
        // The chain stops at the first reader that takes the line, so place still names that
        // reader's field when the bit is set.
        taken = read(field::kFiveVolt, ParserVoltages("5V", record->m_5vOne)) ||
                read(field::kInput, ParserVoltages("12V", record->m_12v)) ||
                read(field::kInput, ParserVoltages("Input", record->m_12v)) ||
                read(field::kTemperature, ParserTemperature("Temperature", record->m_temperature));
    }
    if (taken) {
        m_inReply |= field::Of(place, part);
        return true;
    }
    if (error) return false;
    if (key == "Rebooted flag") {
        record->m_rebooted = value.starts_with("R");
        m_inReply |= field::kRebootedFlag;
        return true;
    }
    // A key without a value passes but sets no bit, so the reading can still count as lacking when
    // the reply ends.
    if (value.empty()) return true;
    if (key == "PWM %")
        return Took(field::kPulseWidthModulation, ReadPulseWidthModulation(value, record->m_pulseWidthModulation));
    if (key == "System up for") return Took(field::kUpTime, ReadUpSince(value, record->m_upSince));
    return true;
}

bool Parser_health::Took(std::uint32_t reading, bool read) {
    if (read) m_inReply |= reading;
    return read;
}

// An invalid record has no start time to compare with; the 0 stored for it switches the restart
// check off for this reply.
void Parser_health::OnStartImpl() {
    m_inReply = 0;
    IDataAccessorInstance<const data::health> record(m_record);
    m_upSinceBefore = record->IsValid() ? record->m_upSince : 0;
    m_rebootedBefore = record->m_rebooted;
}

void Parser_health::OnFinishedImpl() {
    CompleteRecord("SystemHealth after parse");
    std::uint32_t lacking = 0;
    {
        // What any whole reply of this session gave, each reply gives: one that lacks a
        // reading refreshed only part of them (a line cut on its way), and counts as missed.
        IDataAccessorInstance<data::health> record(m_record);
        // With m_given at 0b111 and m_inReply at 0b101, lacking is 0b010. New bits are added to
        // m_given even if the reply is then rejected.
        lacking = record->m_given & ~m_inReply;
        record->m_given |= m_inReply;
    }
    if (lacking != 0 && m_enabled.load()) RejectReply("The health reply lacks readings the hub gave in this session");
    bool rebooted = false;
    {
        // A start that moves from 400 s to 590 s counts as a restart; one that moves by 1 s does
        // not, unless the reboot flag has just turned on.
        IDataAccessorInstance<const data::health> record(m_record);
        // The up-time is read in whole seconds, so its start moves by a second or so.
        rebooted = m_upSinceBefore != 0 && record->IsValid() &&
                   (record->m_upSince - m_upSinceBefore > kRebootShift || (record->m_rebooted && !m_rebootedBefore));
    }
    if (rebooted) m_device.AskAgainWhatWasRefused();
}

void Parser_health::OnSessionStart() {
    IDataAccessorInstance<data::health> record(m_record);
    record->m_given = 0;
}

// The command error survives the reset; the rest of the record, m_given included, returns to its
// defaults.
void Parser_health::OnWithdrawn() {
    IDataAccessorInstance<data::health> record(m_record);
    const bool commandError = record->m_commandError;
    *record = data::health();
    record->m_commandError = commandError;
}

}  // namespace qdrm::api::parser
