/*
 * Builds and reads packets with a command, address, length, status field, payload and CRC-32, and
 * runs the crypt-init and erase exchanges with them. A start byte moves the parser out of IDLE,
 * and processByte then steps through one state per field, collecting multi-byte numbers in
 * m_field. That buffer is shared, so it must be empty whenever a state is left. A completed packet
 * resets the parser; an error status or an exception leaves the state in place for getRxErrorInfo.
 */
#include "firmware_updater/PcpHandlerV2.h"

#include <zlib.h>

#include <cstdio>

#include "firmware_updater/FirmwareException.h"

namespace qdrm::firmware_updater {

namespace {

// Command 1, address 4, length 2 and status field 4 bytes.
constexpr std::size_t kHeaderSize = 11;

// Writes the low byte first and drops whatever does not fit: 0x1234 in 2 bytes becomes 34 12.
void AppendLittleEndian(ByteString& out, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t LittleEndian(const ByteString& bytes) {
    std::uint32_t value = 0;
    // Runs from the last byte to the first, so 34 12 gives 0x1234. Empty input gives 0, and more
    // than four bytes would push the last ones out of the value.
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

const char* StateName(int state) {
    // Indexed by the state's number, so the names must keep the order of the states, with READ_CRC
    // last.
    static constexpr const char* kNames[] = {"IDLE",        "READ_CMD",     "READ_DEV_ADDR", "READ_LEN",
                                             "READ_STATUS", "READ_PAYLOAD", "READ_CRC"};
    return state >= 0 && state <= PcpHandlerV2::READ_CRC ? kNames[state] : "Invalid";
}

}  // namespace

std::vector<std::uint8_t> PcpHandlerV2::formatTxPcpPacket(std::uint8_t command,
                                                          std::span<const std::uint8_t> payload) const {
    CheckPayloadSize(payload.size());
    ByteString body;
    body.reserve(kHeaderSize + payload.size() + 4);
    body.push_back(command);
    AppendLittleEndian(body, kDeviceAddress, 4);
    AppendLittleEndian(body, static_cast<std::uint32_t>(payload.size() / 4), 2);
    // Zeros fill the place where a reply carries its status.
    AppendLittleEndian(body, 0, 4);
    body.insert(body.end(), payload.begin(), payload.end());
    // The CRC covers everything from the command to the end of the payload and is taken before
    // Frame wraps the body.
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), body.data(), static_cast<uInt>(body.size()));
    AppendLittleEndian(body, static_cast<std::uint32_t>(crc), 4);
    return Frame(body);
}

void PcpHandlerV2::resetRxParser() {
    resetInput();
    m_state = IDLE;
    m_payload.clear();
    m_field.clear();
    m_expectedLength = 0;
    m_status = 0;
}

int PcpHandlerV2::parseRxPcpPacket(std::uint8_t byte, ByteString& payload) {
    if (byte == kStartOfHeader) {
        resetRxParser();
        m_state = READ_CMD;
        return kPcpMore;
    }
    // Before a start byte an invalid escape still fails.
    return ParseEscaped(byte, payload);
}

int PcpHandlerV2::processByte(std::uint8_t byte, ByteString& payload) {
    switch (m_state) {
        case IDLE: return kPcpIgnored;
        // The command and the address are stepped over without being compared with anything.
        case READ_CMD: m_state = READ_DEV_ADDR; return kPcpMore;
        case READ_DEV_ADDR:
            m_field.push_back(byte);
            if (m_field.size() == 4) {
                m_field.clear();
                m_state = READ_LEN;
            }
            return kPcpMore;
        case READ_LEN:
            m_field.push_back(byte);
            if (m_field.size() == 2) {
                // The field counts units of four bytes: 02 00 means 8. Its largest value, 65535,
                // gives 262140, so the product cannot overflow before the limit check.
                m_expectedLength = 4 * LittleEndian(m_field);
                m_field.clear();
                if (m_expectedLength > kMaxPayload)
                    throw firmware_exception("Invalid response from device (payload of %u bytes is too long)",
                                             m_expectedLength);
                m_state = READ_STATUS;
            }
            return kPcpMore;
        case READ_STATUS:
            m_field.push_back(byte);
            if (m_field.size() == 4) {
                m_status = LittleEndian(m_field);
                m_field.clear();
                // An empty payload must skip READ_PAYLOAD: that state stores a byte before
                // comparing sizes, so it would never match a length of 0.
                m_state = m_expectedLength == 0 ? READ_CRC : READ_PAYLOAD;
            }
            return kPcpMore;
        case READ_PAYLOAD:
            m_payload.push_back(byte);
            if (m_payload.size() == m_expectedLength) m_state = READ_CRC;
            return kPcpMore;
        case READ_CRC:
            m_field.push_back(byte);
            if (m_field.size() < 4) return kPcpMore;
            m_field.clear();
            // The reply's CRC is not checked. An error status leaves the parser as it is,
            // for the error text.
            if ((m_status & 0xFF) != 0) return kPcpErrorStatus;
            // Without a payload the status itself is handed out, so the result is not empty:
            // 0x00000500 gives 00 05 00 00. The first byte is 0 here, since a nonzero low byte has
            // already returned above.
            if (m_expectedLength == 0) {
                payload.clear();
                AppendLittleEndian(payload, m_status, 4);
            } else {
                payload = std::move(m_payload);
            }
            // Reset only after the payload and the status have been taken, since it clears both.
            resetRxParser();
            return kPcpComplete;
        default: throw firmware_exception("Unknown state %d in PCP packet handling", m_state);
    }
}

std::string PcpHandlerV2::getRxErrorInfo() const {
    char counts[64];
    std::snprintf(counts, sizeof counts, " (%zu bytes received of %u)", m_payload.size(), m_expectedLength);
    return std::string("State: ") + StateName(m_state) + counts;
}

int PcpHandlerV2::pcpCryptInit(PcpPacketLink& flasher, std::span<const std::uint8_t> atValue,
                               std::span<const std::uint8_t> ktvect) {
    if (atValue.size() > kMaxAtValue)
        throw firmware_exception("The firmware's initialisation value of %zu bytes is longer than %zu bytes",
                                 atValue.size(), kMaxAtValue);
    // Each value is preceded by its size in four bytes, so the two can be separated again: a
    // 16-byte first value begins with 10 00 00 00.
    ByteString payload;
    AppendLittleEndian(payload, static_cast<std::uint32_t>(atValue.size()), 4);
    payload.insert(payload.end(), atValue.begin(), atValue.end());
    AppendLittleEndian(payload, static_cast<std::uint32_t>(ktvect.size()), 4);
    payload.insert(payload.end(), ktvect.begin(), ktvect.end());
    return Exchange(flasher, kPcpCryptInit, payload);
}

int PcpHandlerV2::pcpEraseFlash(PcpPacketLink& flasher, const std::string& /*firmwareCode*/,
                                const EraseProgress& progress) {
    if (progress) progress(0);
    // One command and one reply cover the whole erase; there is no progress polling, so the
    // callback sees only 0, 50 and 100.
    flasher.txPcpPacket(kPcpErase, {});
    if (progress) progress(50);
    ByteString reply;
    flasher.rxPcpPacket(reply);
    if (reply.empty()) throw firmware_exception("Wrong reply payload size");
    if (progress) progress(100);
    // The first reply byte is the result, read as signed: 0xFF returns -1. The empty check above
    // guards this access.
    return static_cast<std::int8_t>(reply[0]);
}

}  // namespace qdrm::firmware_updater
