/*
 * Reads the "state" reply, one line of seven comma-separated fields per port, into slot objects
 * held by the state record. Two layouts exist, and the parser starts with the older one and
 * switches to the PD3 one when a number stands where flags should be. At the end of a reply it
 * checks that every port was listed, then hashes which ports report an error. When that hash
 * changes, it sends a "detail" command whose reply arrives later and supplies the error bits.
 * m_portErrorDetails keeps those bits between replies, since each state line builds a new slot.
 */
#include "qdrmapi/parsers/Parser_state.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ParserCustomCommand.h"

namespace qdrm::api::parser {

namespace {

using data::SanitisedPortMode;
using data::SetPortMode;
using data::SlotConnectionState;

// The error bits of "detail", by the key that reports them.
constexpr std::pair<std::string_view, std::uint8_t> kErrorKeys[] = {
    {"err:", data::PortErrorGeneral},          {"min_keep_out:", data::PortErrorMinKeepOut},
    {"over_temp:", data::PortErrorOverTemperature}, {"discharge:", data::PortErrorDischarge},
    {"over_volt:", data::PortErrorOverVoltage}, {"back_volt:", data::PortErrorBackVoltage},
    {"over_current:", data::PortErrorOverCurrent},
};

// A decimal number after optional spaces; 0 when none can be read.
int DecimalAfterSpaces(std::string_view text) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    // from_chars leaves value alone when it fails, so this 0 is also the result for unreadable
    // text.
    int value = 0;
    std::from_chars(text.data() + start, text.data() + text.size(), value);
    return value;
}

bool ParseMilliamps(SlotConnectionState& slot, std::string_view field) {
    return ReadReplyInteger(field, slot.m_milliAmps);
}

bool ParseVoltage(SlotConnectionState& slot, std::string_view field) {
    if (!ReadReplyInteger(field, slot.m_voltage10mv)) return false;
    // Set only after a successful read, which tells a measured voltage from a layout that has no
    // voltage column.
    slot.m_voltagePresent = true;
    return true;
}

bool ParseProfileID(SlotConnectionState& slot, std::string_view field) {
    return ReadReplyInteger(field, slot.m_profileId);
}

bool ParseTimeCharging(SlotConnectionState& slot, std::string_view field) {
    std::int32_t seconds = 0;
    if (!ReadReplyInteger(field, seconds)) return false;
    slot.m_timeCharging = seconds;
    return true;
}

// "x": the port has not finished charging.
bool ParseTimeCharged(SlotConnectionState& slot, std::string_view field) {
    if (field.starts_with("x")) {
        slot.m_timeCharged = 0;
        return true;
    }
    std::int32_t seconds = 0;
    if (!ReadReplyInteger(field, seconds)) return false;
    slot.m_timeCharged = seconds;
    return true;
}

bool ParseEnergyUsedWh(SlotConnectionState& slot, std::string_view field) {
    return ReadReplyReal(field, slot.m_energyUsedWattHours);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Parser_state::Parser_state(LocalDevice& device)
    : RecordParser(device, device.GetDeviceData().m_state, "state", "Parser_state", DataProviderFlags::Poll) {}

bool Parser_state::IsLeadingLine(std::string_view line) const { return line.starts_with(">> state"); }

// Also ties the slot to its device by address, so the device must outlive any use of m_owner.
bool Parser_state::ParseSlotIndex(SlotConnectionState& slot, std::string_view field) {
    // A port number below 0 names no port.
    if (!ReadReplyInteger(field, slot.m_port) || slot.m_port < 0) return false;
    slot.m_owner = &m_device;
    return true;
}

// Field order is port, current, flags, profile, time charging, time charged, energy. The PD3
// layout has seven fields as well, so the count cannot tell the two apart; the content of the
// third field does.
Parser_state::SlotResult Parser_state::ParseSlot(SlotConnectionState& slot, const ReplyFieldList& fields) {
    if (fields.size() != 7 || !ParseSlotIndex(slot, fields[0])) return SlotResult::Failed;
    bool parsed = ParseMilliamps(slot, fields[1]);
    if (!ParseSlotFlagsNonPD(slot, fields[2])) {
        // In a PD3 line the third field is the current, for example "0900", whereas flags start
        // with a letter. The switch is remembered in m_isPD3, so later lines go straight to
        // ParseSlotPD3.
        if (fields[2].size() >= 2 && IsDigit(fields[2].front())) {
            m_isPD3.store(true);
            IDataAccessorInstance<data::bd> board(m_device.GetDeviceData().m_bd);
            board->m_powerDeliveryVersion = 2;
            return SlotResult::RetryAsPD3;
        }
        // Reached when a number stands later among the flags, as in "O 12": that is a damaged line
        // and not the other layout.
        parsed = false;
    }
    // Every field is read, so that one bad field does not hide another.
    parsed &= ParseProfileID(slot, fields[3]);
    parsed &= ParseTimeCharging(slot, fields[4]);
    parsed &= ParseTimeCharged(slot, fields[5]);
    parsed &= ParseEnergyUsedWh(slot, fields[6]);
    return parsed ? SlotResult::Parsed : SlotResult::Failed;
}

// Field order is port, voltage, current, flags, time charging, time charged, energy. There is no
// profile column, and the flags cannot fail the line.
bool Parser_state::ParseSlotPD3(SlotConnectionState& slot, const ReplyFieldList& fields) {
    if (fields.size() != 7 || !ParseSlotIndex(slot, fields[0])) return false;
    bool parsed = ParseVoltage(slot, fields[1]);
    parsed &= ParseMilliamps(slot, fields[2]);
    ParseSlotFlagsPD3(slot, fields[3]);
    parsed &= ParseTimeCharging(slot, fields[4]);
    parsed &= ParseTimeCharged(slot, fields[5]);
    parsed &= ParseEnergyUsedWh(slot, fields[6]);
    return parsed;
}

// Tokens are known by their letter, not their place: "A R C" gives connection 'A', state 'R' and
// charge mode 'C'. Unknown letters are ignored; only a token of two or more characters that starts
// with a digit fails. Taking the first character relies on the split yielding no empty tokens.
bool Parser_state::ParseSlotFlagsNonPD(SlotConnectionState& slot, std::string_view field) {
    slot.m_originalFlags.assign(field);
    ReplyFieldList tokens;
    SplitReplyLine(tokens, field, " ");
    for (const std::string_view token : tokens) {
        if (token.size() >= 2 && IsDigit(token.front())) return false;
        switch (const char letter = token.front()) {
            case 'O':
                slot.m_mode = letter;
                slot.m_setPortMode = SetPortMode::Off;
                slot.m_sanitisedMode = SanitisedPortMode::Off;
                break;
            case 'S':
                slot.m_mode = letter;
                slot.m_setPortMode = SetPortMode::Sync;
                slot.m_sanitisedMode = SanitisedPortMode::Sync;
                break;
            case 'B':
                slot.m_mode = letter;
                slot.m_setPortMode = SetPortMode::Biased;
                slot.m_sanitisedMode = SanitisedPortMode::Biased;
                break;
            case 'C':  // charging
            case 'F':  // charged
            case 'I':
            case 'P':
                slot.m_mode = letter;
                slot.m_setPortMode = SetPortMode::Charge;
                slot.m_sanitisedMode = SanitisedPortMode::Charge;
                break;
            case 'A':
            case 'D': slot.m_connection = letter; break;
            case 'R':
            case 'T':
            case 'r': slot.m_state = letter; break;
            case 'e': {
                slot.m_hasError = true;
                // The record itself is not read here. Each use of m_portErrorDetails in these
                // methods happens while an accessor on the record is open, and new code should
                // keep to that.
                IDataAccessorInstance<data::state> record(m_record);
                // Puts the bits of the last "detail" reply into the new slot, which would
                // otherwise show an error without its cause. Port 1 is at index 0.
                if (slot.m_port >= 1 && static_cast<std::size_t>(slot.m_port) <= m_portErrorDetails.size())
                    slot.m_errorDetail = m_portErrorDetails[static_cast<std::size_t>(slot.m_port) - 1];
                break;
            }
            default: break;
        }
    }
    return true;
}

// Here the place of a token decides its meaning: connection, then mode, then quick charge. 'C'
// means attached in the first place and charging in the second. For "P C +" the slot gets
// connection 'A' with a contract, mode 'C' and quick charge '+'.
void Parser_state::ParseSlotFlagsPD3(SlotConnectionState& slot, std::string_view field) {
    slot.m_originalFlags.assign(field);
    ReplyFieldList tokens;
    SplitReplyLine(tokens, field, " ");
    // A leading "r" is skipped and the places are counted from the token after it, so "r P C"
    // reads like "P C".
    std::size_t first = !tokens.empty() && tokens.front() == "r" ? 1 : 0;
    for (std::size_t i = first; i < tokens.size(); ++i) {
        const std::size_t position = i - first + 1;
        const char letter = tokens[i].front();
        slot.m_profileId = 0;
        if (position == 1) {
            switch (letter) {
                case 'A':
                    slot.m_connection = 'A';
                    slot.m_pdContract = false;
                    slot.m_sanitisedMode = SanitisedPortMode::On;
                    break;
                case 'C':
                    slot.m_connection = 'A';
                    slot.m_sanitisedMode = SanitisedPortMode::On;
                    slot.m_profileId = 1;
                    break;
                case 'D':
                    slot.m_connection = 'D';
                    slot.m_pdContract = false;
                    break;
                case 'P':
                    slot.m_connection = 'A';
                    slot.m_sanitisedMode = SanitisedPortMode::On;
                    slot.m_pdContract = true;
                    break;
                default: break;
            }
        } else if (position == 2) {
            // The mode overrides what the connection set: "A O" first gives On and ends as Off.
            switch (letter) {
                case 'C':
                case 'F':
                case 'I':
                    slot.m_mode = letter;
                    slot.m_setPortMode = SetPortMode::Charge;
                    slot.m_sanitisedMode = SanitisedPortMode::On;
                    break;
                case 'c':
                    // Lower-case 'c' is stored as 'P', the letter the older layout uses for one of
                    // its charge modes.
                    slot.m_mode = 'P';
                    slot.m_setPortMode = SetPortMode::Charge;
                    slot.m_sanitisedMode = SanitisedPortMode::On;
                    break;
                case 'O':
                    slot.m_mode = 'O';
                    slot.m_setPortMode = SetPortMode::Off;
                    slot.m_sanitisedMode = SanitisedPortMode::Off;
                    break;
                case 'u':
                    slot.m_mode = 0;
                    slot.m_setPortMode = SetPortMode::None;
                    slot.m_sanitisedMode = SanitisedPortMode::None;
                    break;
                default: break;
            }
        } else if (position == 3) {
            if (letter == '+' || letter == '-' || letter == 'Q' || letter == 'q') slot.m_quickChargeState = letter;
        }
    }
}

// The caller must hold an accessor on the record it passes in. A count of 0 is looked up again on
// each call, and the error details are sized along with it.
std::size_t Parser_state::ExpectedPorts(data::state& record) {
    if (record.m_expectedSlots == 0) {
        IDataAccessorInstance<const data::bd> board(m_device.GetDeviceData().m_bd);
        record.m_expectedSlots = board->m_portCount;
        m_portErrorDetails.resize(board->m_portCount, 0);
    }
    return record.m_expectedSlots;
}

bool Parser_state::ParseImpl(std::string_view line) {
    std::size_t ports = 0;
    {
        IDataAccessorInstance<data::state> record(m_record);
        ports = ExpectedPorts(*record);
    }
    ReplyFieldList fields;
    SplitReplyLine(fields, line, ",");
    for (std::string_view& field : fields) field = TrimReplyField(field);

    auto slot = std::make_shared<SlotConnectionState>();
    bool parsed = false;
    if (m_isPD3.load()) {
        parsed = ParseSlotPD3(*slot, fields);
    } else {
        const SlotResult result = ParseSlot(*slot, fields);
        if (result == SlotResult::RetryAsPD3) {
            // The first attempt has already written fields under the wrong layout, such as the
            // voltage as a current, so the retry starts from an empty slot.
            slot = std::make_shared<SlotConnectionState>();
            parsed = ParseSlotPD3(*slot, fields);
        } else {
            parsed = result == SlotResult::Parsed;
        }
    }
    if (!parsed) return false;
    // Copied out now because the slot is moved into the record below.
    const auto port = static_cast<std::size_t>(slot->m_port);
    // A port the hub does not have (port 0 is the hub's own) would make the record
    // invalid for good.
    if (ports != 0 && port > ports) return false;
    if (port >= 1 && port <= ports) {
        // Index 0 stays unused so that a port number is its own index: 8 ports need 9 entries.
        // With an unknown port count nothing is marked here, though the slot is still stored.
        if (m_portsInReply.size() <= port) m_portsInReply.resize(ports + 1, false);
        m_portsInReply[port] = true;
    }
    IDataAccessorInstance<data::state> record(m_record);
    record->SetSlotState(port, std::move(slot));
    return true;
}

bool Parser_state::ListedEveryPort(std::size_t ports) const {
    // Also covers the state before any port was marked, when the vector is still empty and the
    // range below would reach past its end.
    if (m_portsInReply.size() <= ports) return false;
    const auto end = m_portsInReply.begin() + static_cast<std::ptrdiff_t>(ports) + 1;
    return std::all_of(m_portsInReply.begin() + 1, end, [](bool listed) { return listed; });
}

// Clears the marks but keeps the size, so ports listed by the previous reply do not count for this
// one.
void Parser_state::OnStartImpl() { m_portsInReply.assign(m_portsInReply.size(), false); }

void Parser_state::OnFinishedImpl() {
    bool fetch = false;
    {
        IDataAccessorInstance<data::state> record(m_record);
        // The map keeps every port from earlier replies: a reply that lacks one (an empty
        // one included) refreshed only part of the ports, and the record keeps the readiness
        // it had. Without a board of ports no reply can refresh them.
        const std::size_t ports = ExpectedPorts(*record);
        if (m_enabled.load() && (ports == 0 || !ListedEveryPort(ports))) {
            RejectReply("The state reply lacks ports of the hub");
            return;
        }
        // Set before the check so that IsValid judges the record as a finished one; it is taken
        // back if the check fails.
        record->m_valid = true;
        if (m_enabled.load() && !record->IsValid()) {
            record->m_valid = false;
            LogInvalidRecord("SlotStates invalid after parse");
            return;
        }
        std::uint64_t hash = 0;
        bool anyError = false;
        for (const auto& [port, slot] : record->GetSlotStates()) {
            const std::uint64_t flagged = slot && slot->m_hasError ? 1 : 0;
            anyError = anyError || flagged != 0;
            // The shifts make the result depend on order, so an error moving from port 1 to port 2
            // normally changes the hash. Only the error flags go in, not the kind of error, and a
            // missing slot counts as having none.
            hash ^= flagged + 2654435769u + (hash << 6) + (hash >> 2);
        }
        // A hash of 0 stands for no known errors. Once the last error is gone, the stored bits are
        // dropped, so the next error triggers a fresh fetch.
        if (!anyError) {
            if (m_errorDetailHash != 0) {
                m_errorDetailHash = 0;
                m_portErrorDetails.clear();
            }
        } else if (hash != m_errorDetailHash) {
            m_errorDetailHash = hash;
            if (hash != 0) {
                // Bits already known stay until the reply to "detail" replaces them; new entries
                // start at 0.
                m_portErrorDetails.resize(record->m_expectedSlots, 0);
                fetch = true;
            } else {
                m_portErrorDetails.clear();
            }
        }
    }
    // Sent after the block above, so the record accessor is not held while the command goes out.
    if (fetch) FetchPortErrorDetail();
}

void Parser_state::FetchPortErrorDetail() {
    // Sent as a priority command: the breakdown is read from the reply when it arrives,
    // on the serial worker thread, which must never wait for the hub.
    const std::weak_ptr<IDataProvider> weak = weak_from_this();
    auto detail = std::make_shared<ParserCustomCommand>(m_device, "detail");
    // The callback is stored inside the command, so capturing the shared pointer would make the
    // command own itself and never be freed.
    ParserCustomCommand* command = detail.get();
    detail->m_onFinished = [weak, command](const std::vector<std::string>& lines) {
        const auto self = weak.lock();
        if (!self || command->m_commandFailed.load() || lines.empty()) return;
        static_cast<Parser_state&>(*self).ApplyPortErrorDetail(lines);
    };
    m_device.SendCommand(detail, true);
}

// Works as a small state machine over blocks that open with "Port: " and close with "instant_ma".
// For the lines "Port: 3", "err: 0", "over_temp: 1", "instant_ma: 0", port 3 ends with only the
// over-temperature bit, stored in the record and at index 2 of m_portErrorDetails.
void Parser_state::ApplyPortErrorDetail(const std::vector<std::string>& lines) {
    bool havePort = false;
    int port = 0;
    std::uint8_t bits = 0;
    for (const std::string& raw : lines) {
        const std::string_view line = raw;
        if (line.starts_with("Port: ")) {
            port = DecimalAfterSpaces(line.substr(6));
            havePort = true;
            continue;
        }
        // Anything before the first "Port: " line belongs to no port.
        if (!havePort) continue;
        const std::string_view text = TrimReplyField(line);
        if (text.starts_with("instant_ma")) {
            IDataAccessorInstance<data::state> record(m_record);
            // Port 0 is written to the record but has no place in the vector, which starts at port
            // 1.
            if (port >= 0) record->SetPortErrorDetail(static_cast<std::size_t>(port), bits);
            if (port >= 1 && static_cast<std::size_t>(port) <= m_portErrorDetails.size())
                m_portErrorDetails[static_cast<std::size_t>(port) - 1] = bits;
            bits = 0;
            continue;
        }
        for (const auto& [key, bit] : kErrorKeys) {
            if (!text.starts_with(key)) continue;
            // A nonzero count sets the bit and zero clears it, so the last line for a key decides.
            // Unreadable text counts as zero.
            if (DecimalAfterSpaces(text.substr(key.size())) != 0)
                bits |= bit;
            else
                bits &= static_cast<std::uint8_t>(~bit);
            break;
        }
    }
}

}  // namespace qdrm::api::parser
