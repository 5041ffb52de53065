/*
 * Receives bootloader packets byte by byte, checks them and acts out a flash on a record kept for
 * each board. OnByte removes the escapes and finds the packet's end from its length field, then
 * OnPacket carries out the command and builds the framed reply. A flash runs as init, erase,
 * write, check and reboot; the later steps rely on what the earlier ones stored, and the model's
 * firmware changes at the reboot only if the check passed. A version-1 erase runs on between
 * packets and advances with each progress request. Configured faults can replace, damage or
 * suppress answers along the way.
 */
#include "SimulatedBootloader.h"

#include <algorithm>
#include <cstdlib>

#include "hubsim/SimulatedFirmware.h"

namespace qdrm::hubsim {

namespace {

constexpr unsigned char kStart = 0x01;
constexpr unsigned char kEscape = 0x10;
constexpr std::string_view kEraseConfirmation = "EEEE";
// The status low byte of a failed version-2 reply.
constexpr unsigned char kErrorStatus = 5;

BootBoard BoardOf(PromptMode mode) {
    if (mode == PromptMode::Display) return BootBoard::Display;
    if (mode == PromptMode::Proxy) return BootBoard::Proxy;
    return BootBoard::Main;
}

std::string BoardCode(BootBoard board, const HubModel& model) {
    if (board == BootBoard::Display) return "db";
    if (board == BootBoard::Proxy) return "mc";
    return model.m_formFactor;
}

// The main board's bootloader speaks the protocol its "pv" names; the others speak version 1.
int VersionOf(BootBoard board, const HubModel& model) {
    // Text that is not a number converts to 0 and so selects version 1.
    return board == BootBoard::Main && std::atoi(model.m_pv.c_str()) == 2 ? 2 : 1;
}

// Bootloaders of these codes report erase progress as two 16-bit numbers.
bool WideProgress(const std::string& code) { return code == "pd" || code == "mc" || code == "st"; }

// For example, 0x0102 in two bytes is appended as 02 01.
void AppendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

std::uint32_t LittleEndian(std::string_view bytes) {
    std::uint32_t value = 0;
    // Walks from the last byte to the first, so the first ends up lowest: 02 01 gives 0x0102, and
    // an empty view gives 0.
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The three control bytes are sent as the escape byte and the value plus 0x64, so 0x03 becomes
// 0x10 0x67. A bare start byte therefore can only mean a new packet, and a bare Ctrl-C only a
// break.
std::string Framed(const std::string& body) {
    std::string packet(1, static_cast<char>(kStart));
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == kStart || byte == kCtrlC || byte == kEscape) {
            packet += static_cast<char>(kEscape);
            packet += static_cast<char>(byte + 0x64);
        } else {
            packet += c;
        }
    }
    return packet;
}

// The length field counts 32-bit words, so payloads must be multiples of four bytes. A version-1
// reply leaves out the command and signals failure through its checksum; a version-2 reply repeats
// the command and has a status field.
std::string Reply(int version, char command, const std::string& payload, bool failed) {
    std::string body;
    if (version == 1) {
        body += static_cast<char>(payload.size() / 4);
        body += payload;
        unsigned char sum = 0;
        for (const char c : body) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
        // All bytes of a good reply add up to 0 modulo 256, those of a failed one to 1. For the
        // payload 02 00 00 00 the body sums to 3, so the checksum is 0xFD, or 0xFE on failure.
        body += static_cast<char>(static_cast<unsigned char>(-sum + (failed ? 1 : 0)));
        return Framed(body);
    }
    body += command;
    AppendLittleEndian(body, 0, 4);
    AppendLittleEndian(body, static_cast<std::uint32_t>(payload.size() / 4), 2);
    AppendLittleEndian(body, failed ? kErrorStatus : 0, 4);
    body += payload;
    AppendLittleEndian(body, SimulatedCrc(body), 4);
    return Framed(body);
}

std::string Result(int code) {
    std::string result(4, '\0');
    result[0] = static_cast<char>(code);
    return result;
}

// The first matching fault in the list wins, and a negative block number in a fault matches every
// block.
const BootFault* FindFault(const std::vector<BootFault>& faults, BootStep step, int block) {
    for (const BootFault& fault : faults)
        if (fault.m_step == step && (fault.m_block < 0 || fault.m_block == block)) return &fault;
    return nullptr;
}

std::string* FirmwareOf(BootBoard board, HubModel& model) {
    if (board == BootBoard::Display) return &model.m_displayFirmware;
    if (board == BootBoard::Proxy) return &model.m_proxyFirmware;
    return &model.m_firmware;
}

}  // namespace

bool SimulatedBootloader::Takes(unsigned char byte, PromptMode mode) const {
    if (mode == PromptMode::Normal) return false;
    if (mode == PromptMode::Packet) return byte != kCtrlC;
    // A zero byte counts as a progress request only at the prompt of the board being erased; at
    // another board's prompt it is left to the command line.
    return m_inPacket || byte == kStart || (m_erasing && byte == 0x00 && m_erasingBoard == BoardOf(mode));
}

// The per-board record survives, and the stale packet bytes are dropped when the next start byte
// arrives.
void SimulatedBootloader::Leave() {
    m_inPacket = false;
    m_escape = false;
    m_erasing = false;
}

SimulatedBootloader::Action SimulatedBootloader::OnByte(unsigned char byte, PromptMode mode, HubModel& model,
                                                        const std::vector<BootFault>& faults) {
    // A start byte always begins afresh, even in the middle of a packet, which is how the line
    // recovers after lost bytes. Board and version are fixed here for the whole packet.
    if (byte == kStart) {
        m_inPacket = true;
        m_escape = false;
        m_packet.clear();
        m_board = BoardOf(mode);
        m_version = VersionOf(m_board, model);
        return {};
    }
    if (!m_inPacket) return m_erasing && byte == 0x00 ? OnEraseProgress(model, faults) : Action{};
    if (byte == kEscape) {
        m_escape = true;
        return {};
    }
    if (m_escape) {
        // Undoes the framing: 0x10 0x67 gives back 0x03.
        byte = static_cast<unsigned char>(byte - 0x64);
        m_escape = false;
    }
    m_packet += static_cast<char>(byte);
    // Version 1: command, length, payload, checksum. Version 2: command, address,
    // length (16 bits), status, payload, CRC.
    const std::size_t header = m_version == 1 ? 2 : 7;
    if (m_packet.size() < header) return {};
    const std::size_t words = m_version == 1 ? static_cast<unsigned char>(m_packet[1])
                                             : LittleEndian(std::string_view(m_packet).substr(5, 2));
    // The fixed parts take 3 bytes in version 1 and 15 in version 2. A version-1 packet with
    // length 2 is thus complete at 3 + 8 = 11 bytes.
    const std::size_t total = (m_version == 1 ? 3 : 15) + 4 * words;
    if (m_packet.size() < total) return {};
    m_inPacket = false;
    Action action = OnPacket(m_board, m_version, model, faults);
    // Set even if the packet was damaged and gets no answer, so the hub logs its arrival either
    // way.
    action.m_packet = true;
    return action;
}

SimulatedBootloader::Action SimulatedBootloader::OnPacket(BootBoard board, int version, HubModel& model,
                                                          const std::vector<BootFault>& faults) {
    ++m_record.m_packets;
    const char command = m_packet[0];
    std::string payload;
    if (version == 1) {
        unsigned char sum = 0;
        for (const char c : m_packet) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
        // The sender picks the checksum so that the whole packet, checksum included, adds up to 0
        // modulo 256.
        if (sum != 0) return {};  // a damaged packet is not answered
        payload = m_packet.substr(2, m_packet.size() - 3);
    } else {
        const std::string_view body = std::string_view(m_packet).substr(0, m_packet.size() - 4);
        if (SimulatedCrc(body) != LittleEndian(std::string_view(m_packet).substr(m_packet.size() - 4))) return {};
        // Skips command, address, length and status: 1 + 4 + 2 + 4 bytes.
        payload = std::string(body.substr(11));
    }

    BootImage& image = m_record.m_boards[board];
    const auto reply = [&](int code) { return Action{Reply(version, command, Result(code), false)}; };
    BootStep step{};
    switch (command) {
        case 'i': step = BootStep::Init; break;
        case 'e': step = BootStep::Erase; break;
        case 'f': step = BootStep::Write; break;
        case 'g': step = BootStep::Check; break;
        default: break;
    }
    // Guards the lookup for commands that have no step, as `step` then holds just its default
    // value. The version-1 erase is left out because its faults show in the progress answers.
    const bool hasStep = command == 'i' || command == 'f' || command == 'g' || (command == 'e' && version == 2);
    // The block is the number of writes accepted so far, so a fault set for block 2 hits the third
    // write. A refused write does not advance the count, and a retry meets the same fault again.
    const BootFault* fault = hasStep ? FindFault(faults, step, static_cast<int>(image.m_blocks)) : nullptr;
    // A stall holds back the progress of an erase, not the answers to packets.
    if (fault != nullptr && fault->m_kind == BootFault::Kind::Stall) fault = nullptr;
    // A corrupting fault passes on to the normal handling, where the write command applies it.
    if (fault != nullptr && fault->m_kind != BootFault::Kind::Corrupt) {
        switch (fault->m_kind) {
            case BootFault::Kind::Silent: return {};
            case BootFault::Kind::Drop: return {{}, After::HangUp};
            case BootFault::Kind::ErrorReply: return {Reply(version, command, Result(0), true)};
            default: return reply(fault->m_code);
        }
    }

    switch (command) {
        case 'd': return {Reply(version, command, payload, false)};
        case 'i': {
            std::string at, ktvect;
            // Version 1 has no inner sizes: the last four bytes are the ktvect and all before them
            // is the at-value.
            if (version == 1) {
                if (payload.size() <= 4) return reply(1);
                at = payload.substr(0, payload.size() - 4);
                ktvect = payload.substr(payload.size() - 4);
            } else {
                // Version 2 puts a four-byte size before each part, so a 24-byte at-value and a
                // 4-byte ktvect make 36 bytes.
                const std::string_view view(payload);
                if (view.size() < 8) return reply(1);
                const std::size_t atSize = LittleEndian(view.substr(0, 4));
                // This bound keeps the second size field inside the payload before it is read; the
                // subtraction cannot wrap, as at least 8 bytes are present.
                if (atSize > view.size() - 8) return reply(1);
                const std::size_t ktSize = LittleEndian(view.substr(4 + atSize, 4));
                if (8 + atSize + ktSize != view.size()) return reply(1);
                at = payload.substr(4, atSize);
                ktvect = payload.substr(8 + atSize);
            }
            image.m_atValue = at;
            image.m_ktvect = ktvect;
            // Hardware 0 in the at-value fits any hardware. Otherwise it is compared with the low
            // byte of the model's id, so 0x12 fits a model with 0x0112.
            std::string code, next;
            std::uint8_t hardware = 0;
            // A simulated image names the board and hardware it fits; another kind of
            // value is taken, and its blocks then fail to decipher.
            if (ReadSimulatedAtValue(at, code, hardware, next) &&
                (code != BoardCode(board, model) || (hardware != 0 && hardware != (model.m_hardwareId & 0xFF))))
                return reply(2);
            return reply(0);
        }
        case 'e':
            image.m_image.clear();
            image.m_erased = true;
            image.m_verified = false;
            image.m_blocks = 0;
            ++image.m_erases;
            if (version == 2) return reply(0);
            // Version 1 erases in the background and answers progress requests.
            m_erasing = true;
            // One more than the number of blocks marks an erase without the confirmation text;
            // OnEraseProgress then ends it and answers with zeros.
            m_erased = payload == kEraseConfirmation ? 0 : kEraseBlocks + 1;
            m_erasingBoard = board;
            return {};
        case 'f': {
            std::string code, next;
            std::uint8_t hardware = 0;
            // The order of refusals matters to a client: 4 for a missing erase, 1 for an at-value
            // that cannot be read, 2 for a write past the end of the flash. None of them changes
            // the image.
            if (!image.m_erased) return reply(4);
            if (!ReadSimulatedAtValue(image.m_atValue, code, hardware, next)) return reply(1);
            if (image.m_image.size() + payload.size() > kFlashSize) return reply(2);
            // Flips one bit yet still answers 0, so the damage comes to light only when the CRC is
            // checked.
            if (fault != nullptr && !payload.empty()) payload[0] = static_cast<char>(payload[0] ^ 0x01);
            image.m_image += payload;
            ++image.m_blocks;
            return reply(0);
        }
        case 'g': {
            ++image.m_checks;
            if (payload.size() != 4) return reply(2);
            const std::uint32_t crc = SimulatedCrc(image.m_image);
            // The CRC to check against arrives with its high byte first, unlike the packet's own
            // fields: 0x12345678 is sent as 12 34 56 78.
            const std::uint32_t sent = static_cast<std::uint32_t>(static_cast<unsigned char>(payload[0])) << 24 |
                                       static_cast<unsigned char>(payload[1]) << 16 |
                                       static_cast<unsigned char>(payload[2]) << 8 | static_cast<unsigned char>(payload[3]);
            // An image that was never written cannot pass, whatever CRC is sent.
            image.m_verified = image.m_erased && !image.m_image.empty() && crc == sent;
            return reply(image.m_verified ? 0 : 1);
        }
        case 'h': {
            ++image.m_reboots;
            std::string code, running;
            std::uint8_t hardware = 0;
            // The new version takes effect only for a verified image, but the restart happens in
            // either case.
            if (image.m_verified && ReadSimulatedAtValue(image.m_atValue, code, hardware, running))
                *FirmwareOf(board, model) = running;
            Leave();
            return {{}, board == BootBoard::Main ? After::RebootHub : After::RebootBoard};
        }
        default: return reply(-1);
    }
}

SimulatedBootloader::Action SimulatedBootloader::OnEraseProgress(HubModel& model,
                                                                 const std::vector<BootFault>& faults) {
    ++m_record.m_progressRequests;
    const bool wide = WideProgress(BoardCode(m_erasingBoard, model));
    std::string progress;
    // Fills one four-byte word. For 4 of 16 blocks the wide form is 04 00 10 00 and the narrow one
    // 04 10 00 00.
    const auto numbers = [&](unsigned erased, unsigned total) {
        if (wide) {
            AppendLittleEndian(progress, erased, 2);
            AppendLittleEndian(progress, total, 2);
        } else {
            progress = {static_cast<char>(erased), static_cast<char>(total), '\0', '\0'};
        }
    };
    // Progress belongs to no block, so passing -1 finds only the faults that are not tied to one.
    const BootFault* fault = FindFault(faults, BootStep::Erase, -1);
    if (fault != nullptr && fault->m_kind == BootFault::Kind::Stall && m_erased <= kEraseBlocks) {
        // The erase goes on answering, at the block it had reached.
        numbers(m_erased, kEraseBlocks);
        return {Reply(1, 'e', progress, false)};
    }
    if (fault != nullptr && fault->m_kind != BootFault::Kind::Stall) {
        switch (fault->m_kind) {
            case BootFault::Kind::Silent: return {};
            case BootFault::Kind::Drop: return {{}, After::HangUp};
            case BootFault::Kind::ErrorReply: return {Reply(1, 'e', std::string(4, '\0'), true)};
            default:
                // A failed erase: 0xFFFF blocks erased and the error as total where the
                // numbers are 16 bits wide, more erased than there are otherwise.
                m_erasing = false;
                if (wide) numbers(0xFFFF, static_cast<unsigned>(fault->m_code));
                else numbers(kEraseBlocks + 1, kEraseBlocks);
                return {Reply(1, 'e', progress, false)};
        }
    }
    if (m_erased > kEraseBlocks) {
        // The erase was not confirmed: nothing to erase.
        m_erasing = false;
        return {Reply(1, 'e', std::string(4, '\0'), false)};
    }
    // Each request adds 4 blocks, so the answers run 4, 8, 12, 16 and the fourth one ends the
    // erase.
    m_erased = std::min(kEraseBlocks, m_erased + kEraseBlocks / 4);
    numbers(m_erased, kEraseBlocks);
    // From here on a zero byte is no longer taken as bootloader traffic.
    if (m_erased == kEraseBlocks) m_erasing = false;
    return {Reply(1, 'e', progress, false)};
}

}  // namespace qdrm::hubsim
