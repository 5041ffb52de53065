/*
 * Shared part of the packet protocol: it escapes outgoing bytes, undoes this on input, and runs
 * simple command and reply exchanges. Frame prepares bytes for sending, ParseEscaped hands decoded
 * ones to processByte, and Exchange uses the link for both directions.
 */
#include "firmware_updater/PcpBaseClass.h"

#include "firmware_updater/FirmwareException.h"

namespace qdrm::firmware_updater {

// Returns 0 when the byte was only an escape mark and 1 when `byte` holds a decoded value. The
// mark is remembered between calls, so a pair may be split across two reads.
int PcpBaseClass::deEscapeInput(std::uint8_t& byte) {
    if (byte == kEscape) {
        m_escapePending = true;
        return 0;
    }
    if (!m_escapePending) return 1;
    switch (byte) {
        case 0x65: byte = 0x01; break;
        case 0x67: byte = 0x03; break;
        case 0x74: byte = 0x10; break;
        default: throw firmware_exception("Invalid response from device (unrecognised escape sequence)");
    }
    m_escapePending = false;
    return 1;
}

int PcpBaseClass::ParseEscaped(std::uint8_t byte, ByteString& payload) {
    try {
        if (deEscapeInput(byte) == 0) return kPcpMore;
        return processByte(byte, payload);
    } catch (...) {
        // Resets the parser before passing the error on, so a later reply does not continue from
        // the broken one.
        resetRxParser();
        throw;
    }
}

void PcpBaseClass::CheckPayloadSize(std::size_t size) {
    if (!IsValidPcpPayloadSize(size))
        throw firmware_exception("Illegal payload size for Tx to device: %zu byte(s)", size);
}

std::vector<std::uint8_t> PcpBaseClass::Frame(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> packet;
    // Worst case: every byte is escaped, so a 10-byte body needs 21 bytes with the header.
    packet.reserve(body.size() * 2 + 1);
    packet.push_back(kStartOfHeader);
    for (const std::uint8_t byte : body) {
        if (byte == 0x01 || byte == 0x03 || byte == kEscape) {
            packet.push_back(kEscape);
            // deEscapeInput reverses this: 0x03 travels as the escape mark and 0x67.
            packet.push_back(static_cast<std::uint8_t>(byte + 0x64));
        } else {
            packet.push_back(byte);
        }
    }
    return packet;
}

int PcpBaseClass::Exchange(PcpPacketLink& flasher, std::uint8_t command, std::span<const std::uint8_t> payload) {
    flasher.txPcpPacket(command, payload);
    ByteString reply;
    flasher.rxPcpPacket(reply);
    if (reply.empty()) throw firmware_exception("Wrong reply payload size");
    // The signed cast turns 0xFF into -1, the value WriteFlash and CheckFlash treat as a refusal.
    return static_cast<std::int8_t>(reply[0]);
}

int PcpBaseClass::pcpCheckFlash(PcpPacketLink& flasher, std::span<const std::uint8_t> flashCrc) {
    return Exchange(flasher, kPcpCheckFlash, flashCrc);
}

int PcpBaseClass::pcpWriteFlash(PcpPacketLink& flasher, std::span<const std::uint8_t> block) {
    return Exchange(flasher, kPcpWriteBlock, block);
}

void PcpBaseClass::pcpReboot(PcpPacketLink& flasher) { flasher.txPcpPacket(kPcpReboot, {}); }

}  // namespace qdrm::firmware_updater
