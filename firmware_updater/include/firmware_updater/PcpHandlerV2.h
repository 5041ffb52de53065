#pragma once
// Version 2 of the bootloader packet protocol, all numbers little-endian: 0x01, then
// escaped command, device address, length in words (16 bits), status, payload and the
// CRC-32 (as zlib computes it) of everything after the start byte.
#include "firmware_updater/PcpBaseClass.h"

namespace qdrm::firmware_updater {

class PcpHandlerV2 : public PcpBaseClass {
public:
    static constexpr std::uint32_t kDeviceAddress = 0x80000000;
    // The initialisation payload fits 40 bytes: two lengths, the ktvect and at most 28
    // bytes of "@" value.
    static constexpr std::size_t kMaxAtValue = 28;

    enum State { IDLE, READ_CMD, READ_DEV_ADDR, READ_LEN, READ_STATUS, READ_PAYLOAD, READ_CRC };

    std::vector<std::uint8_t> formatTxPcpPacket(std::uint8_t command,
                                                std::span<const std::uint8_t> payload) const override;
    void resetRxParser() override;
    int parseRxPcpPacket(std::uint8_t byte, ByteString& payload) override;
    std::string getRxErrorInfo() const override;

    // Each of the "@" value and the ktvect preceded by its length (32 bits); an "@" value
    // longer than 28 bytes is refused.
    int pcpCryptInit(PcpPacketLink& flasher, std::span<const std::uint8_t> atValue,
                     std::span<const std::uint8_t> ktvect) override;
    // One erase command and one reply, reported as 0, 50 and 100.
    int pcpEraseFlash(PcpPacketLink& flasher, const std::string& firmwareCode, const EraseProgress& progress) override;

private:
    int processByte(std::uint8_t byte, ByteString& payload) override;

    int m_state = IDLE;
    ByteString m_payload;
    ByteString m_field;
    std::uint32_t m_expectedLength = 0;
    std::uint32_t m_status = 0;
};

}  // namespace qdrm::firmware_updater
