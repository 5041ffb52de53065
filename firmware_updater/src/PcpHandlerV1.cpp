/*
 * Builds and reads packets whose length byte counts units of four bytes, and runs the crypt-init
 * and erase exchanges on top of them. Received bytes enter one at a time through parseRxPcpPacket,
 * which waits for a start byte; processByte then takes length, payload and checksum in that order.
 * The parser's fields carry a packet from call to call. A start byte or a completed packet clears
 * them but an exception does not, so getRxErrorInfo can still describe the packet that failed.
 */
#include "firmware_updater/PcpHandlerV1.h"

#include <cstdio>

#include "firmware_updater/FirmwareException.h"

namespace qdrm::firmware_updater {

namespace {

constexpr std::uint16_t kEraseFailed = 0xFFFF;

// Codes whose bootloaders always report erase progress as two 16-bit numbers.
bool WideEraseProgress(const std::string& code) { return code == "pd" || code == "mc" || code == "st"; }

}  // namespace

std::vector<std::uint8_t> PcpHandlerV1::formatTxPcpPacket(std::uint8_t command,
                                                          std::span<const std::uint8_t> payload) const {
    CheckPayloadSize(payload.size());
    std::vector<std::uint8_t> body;
    body.reserve(payload.size() + 3);
    body.push_back(command);
    // The length goes out in units of four, so 8 bytes are sent as 2; a remainder would be lost,
    // so the size must be a multiple of 4.
    body.push_back(static_cast<std::uint8_t>(payload.size() / 4));
    body.insert(body.end(), payload.begin(), payload.end());
    std::uint8_t sum = 0;
    for (const std::uint8_t byte : body) sum = static_cast<std::uint8_t>(sum + byte);
    // The negated sum makes all body bytes add up to 0 modulo 256: a sum of 0x1F gives 0xE1.
    body.push_back(static_cast<std::uint8_t>(-sum));
    return Frame(body);
}

void PcpHandlerV1::resetRxParser() {
    resetInput();
    m_sohReceived = false;
    m_lengthReceived = false;
    m_payload.clear();
    m_checksum = 0;
    m_expectedLength = 0;
}

int PcpHandlerV1::parseRxPcpPacket(std::uint8_t byte, ByteString& payload) {
    // A start byte begins a new packet even in the middle of another, whose collected bytes are
    // dropped.
    if (byte == kStartOfHeader) {
        resetRxParser();
        m_sohReceived = true;
        return kPcpMore;
    }
    if (!m_sohReceived) return kPcpIgnored;
    return ParseEscaped(byte, payload);
}

int PcpHandlerV1::processByte(std::uint8_t byte, ByteString& payload) {
    // The checksum byte is added too, so a good packet ends at 0: 01 0A 14 00 00 E1 adds up to
    // 0x100. Replies carry no command byte; the length comes first.
    m_checksum = static_cast<std::uint8_t>(m_checksum + byte);
    if (!m_lengthReceived) {
        m_lengthReceived = true;
        m_expectedLength = 4 * byte;
        if (static_cast<std::size_t>(m_expectedLength) > kMaxPayload)
            throw firmware_exception("Invalid response from device (payload of %d bytes is too long)", m_expectedLength);
        return kPcpMore;
    }
    if (m_payload.size() < static_cast<std::size_t>(m_expectedLength)) {
        m_payload.push_back(byte);
        return kPcpMore;
    }
    if (m_checksum != 0) throw firmware_exception("Invalid response from device (packet checksum error)");
    // Move the payload out before the reset, which clears m_payload.
    payload = std::move(m_payload);
    resetRxParser();
    return kPcpComplete;
}

std::string PcpHandlerV1::getRxErrorInfo() const {
    std::string info = "\r\n\r\nSOH: ";
    info += m_sohReceived ? "Received" : "Missing";
    info += "\r\nLEN: ";
    info += m_lengthReceived ? "Received" : "Missing";
    info += "\r\nIn escape sequence: ";
    info += m_escapePending ? "Yes" : "No";
    info += "\r\nPayload bytes received: ";
    if (m_lengthReceived) {
        char count[64];
        std::snprintf(count, sizeof count, "%zu of %d", m_payload.size(), m_expectedLength);
        info += count;
    } else {
        info += "0";
    }
    return info;
}

int PcpHandlerV1::pcpCryptInit(PcpPacketLink& flasher, std::span<const std::uint8_t> atValue,
                               std::span<const std::uint8_t> ktvect) {
    // The two values are joined without lengths, so the packet itself does not show where the
    // first one ends.
    ByteString payload(atValue.begin(), atValue.end());
    payload.insert(payload.end(), ktvect.begin(), ktvect.end());
    return Exchange(flasher, kPcpCryptInit, payload);
}

int PcpHandlerV1::pcpEraseFlash(PcpPacketLink& flasher, const std::string& firmwareCode,
                                const EraseProgress& progress) {
    const std::uint8_t confirmation[4] = {kEraseConfirmation, kEraseConfirmation, kEraseConfirmation,
                                          kEraseConfirmation};
    flasher.txPcpPacket(kPcpErase, confirmation);
    const bool wide = WideEraseProgress(firmwareCode);
    unsigned lastErased = 0;
    // The stall clock starts once the erase command is out, so a device that stays at block 0 also
    // runs into the limit.
    auto lastChange = std::chrono::steady_clock::now();
    while (true) {
        flasher.RequestFirmwareEraseProgress();
        ByteString reply;
        flasher.rxPcpPacket(reply);
        if (reply.size() < 4) throw firmware_exception("Wrong reply payload size");
        unsigned erased = 0, total = 0;
        // Two reply forms are told apart here. Outside the wide codes, a nonzero first or second
        // byte means one-byte counts: 10 40 is block 10 of 40. Otherwise both counts are 16-bit,
        // low byte first: 00 00 2C 01 is block 0 of 300.
        if (!wide && (reply[0] != 0 || reply[1] != 0)) {
            erased = reply[0];
            total = reply[1];
        } else {
            erased = static_cast<unsigned>(reply[0] | reply[1] << 8);
            total = static_cast<unsigned>(reply[2] | reply[3] << 8);
        }
        if (erased > total) {
            // The failure marker shows up as an erased count above the total, with the error
            // number in the total's place. Only the 16-bit form can hold it, as a one-byte count
            // ends at 255.
            if (erased == kEraseFailed) throw firmware_exception("Hub failed to erase the old firmware : error %u", total);
            throw firmware_exception("Invalid response from device : blocks_erased > blocks_total");
        }
        if (total == 0) throw firmware_exception("Invalid response from device : blocks_total = 0");
        // Erasing is reported on a scale of 0 to 20: block 10 of 40 gives 5. The zero check above
        // must stay ahead of this division.
        if (progress) progress(static_cast<int>(erased * 20 / total));
        if (erased == total) break;
        // A bootloader that answers forever without erasing more is stuck.
        const auto now = std::chrono::steady_clock::now();
        if (erased != lastErased) {
            lastErased = erased;
            lastChange = now;
        } else if (now - lastChange > m_eraseStallLimit) {
            throw firmware_exception("Hub failed to erase the old firmware : no progress at block %u of %u", erased,
                                     total);
        }
    }
    if (progress) progress(20);
    return 0;
}

}  // namespace qdrm::firmware_updater
