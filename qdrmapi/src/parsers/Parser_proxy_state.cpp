/*
 * Reads the "proxy state" reply, one comma-separated line per gate, into a map of gates that
 * persists from one reply to the next. Each line is built in a local gate and stored only once its
 * required fields are readable, so a bad line leaves the earlier entry in place. Because old
 * entries stay, m_gatesInReply records which gates this reply listed, and while the parser is
 * enabled a reply that misses one is rejected.
 */
#include "qdrmapi/parsers/Parser_proxy_state.h"

#include <cmath>
#include <limits>

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ReplyFields.h"
#include "qdrmlib/Log.h"

namespace qdrm::api::parser {

Parser_proxy_state::Parser_proxy_state(LocalDevice& device)
    : RecordParser(device, device.GetDeviceData().m_proxy_state, "proxy state", "Parser_proxy_state",
                   DataProviderFlags::Poll) {
    MarkOptional();
}

bool Parser_proxy_state::IsLeadingLine(std::string_view line) const { return line.starts_with(">> proxy state"); }

// The letters stand together without separators: "CS" gives state 'C' and marks the gate stalled.
// If several state letters appear, the last one wins. An unknown letter is logged, shown as '?'
// when unprintable, and does not fail the line.
void Parser_proxy_state::ParseSlotFlags(data::GateData& gate, std::string_view field) {
    for (const char letter : field) {
        switch (letter) {
            case 'C':
            case 'O':
            case 'U':
            case 'c':
            case 'o': gate.m_state = letter; break;
            case 'S': gate.m_stalled = true; break;
            case 'X': gate.m_disabled = true; break;
            case 'T': gate.m_timeout = true; break;
            default:
                QDRM_LOG_WARN("Unhandled character in gate flags '%c'",
                              letter >= 0x20 && letter < 0x7F ? letter : '?');
                break;
        }
    }
}

// A stored count of 0 means not yet known, so the board record is asked again on each call until
// it has ports.
std::size_t Parser_proxy_state::ExpectedGates() {
    IDataAccessorInstance<data::proxy_state> record(m_record);
    if (record->m_expectedGates == 0) {
        IDataAccessorInstance<const data::bd> board(m_device.GetDeviceData().m_bd);
        record->m_expectedGates = board->m_portCount;
    }
    return record->m_expectedGates;
}

bool Parser_proxy_state::ParseImpl(std::string_view line) {
    // Called for its effect on the record: it fills in the expected gate count.
    ExpectedGates();
    if (line.starts_with("state ") || line == "OK") return true;
    ReplyFieldList fields;
    SplitReplyLine(fields, line, ",");
    for (std::string_view& field : fields) field = TrimReplyField(field);
    if (fields.size() < 3) return false;

    data::GateData gate;
    // A port number below 0 names no port.
    if (!ReadReplyInteger(fields[0], gate.m_index) || gate.m_index < 0) return false;
    bool parsed = ReadReplyInteger(fields[1], gate.m_milliAmps);
    ParseSlotFlags(gate, fields[2]);
    if (fields.size() > 3) {
        float seconds = 0;
        // A duration beyond what the record holds counts as unreadable.
        const double milliseconds = ReadReplyReal(fields[3], seconds) ? std::trunc(seconds * 1000.0) : NAN;
        if (std::fabs(milliseconds) <= std::numeric_limits<std::int32_t>::max()) {
            gate.m_transitionMilliseconds = static_cast<std::int32_t>(milliseconds);
            gate.m_hasTransition = true;
        }
    }
    if (fields.size() > 4) {
        // Unlike the duration before it, an unreadable transition current fails the line.
        if (ReadReplyInteger(fields[4], gate.m_transitionMilliAmps))
            gate.m_hasTransition = true;
        else
            parsed = false;
    }
    if (!parsed) return false;
    IDataAccessorInstance<data::proxy_state> record(m_record);
    record->m_gates[static_cast<std::size_t>(gate.m_index)] = gate;
    m_gatesInReply.insert(static_cast<std::size_t>(gate.m_index));
    return true;
}

// Without this, gates listed by an earlier reply would count as listed in this one.
void Parser_proxy_state::OnStartImpl() { m_gatesInReply.clear(); }

void Parser_proxy_state::OnFinishedImpl() {
    if (m_enabled.load()) {
        // The map keeps every gate of earlier replies: those this one left out were not
        // read. Without a board of ports no reply can refresh them.
        const std::size_t gates = ExpectedGates();
        bool listedAll = gates != 0;
        // Gates are counted from 1. With 4 gates and lines for 1, 2 and 4, the search stops at 3
        // and the reply is rejected.
        for (std::size_t gate = 1; listedAll && gate <= gates; ++gate) listedAll = m_gatesInReply.count(gate) != 0;
        if (!listedAll) {
            RejectReply("The proxy state reply lacks gates of the hub");
            return;
        }
    }
    CompleteRecord("proxy_state invalid after parse");
}

// The expected gate count is part of the record and is reset with it.
void Parser_proxy_state::OnWithdrawn() {
    IDataAccessorInstance<data::proxy_state> record(m_record);
    *record = data::proxy_state();
}

}  // namespace qdrm::api::parser
