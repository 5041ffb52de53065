#pragma once
// Version 1 of the bootloader packet protocol. A command packet is 0x01 and the escaped
// body: command, payload length in 4-byte words, payload, and a checksum that makes the
// body sum to 0. A reply is the same without the command byte.
#include "firmware_updater/PcpBaseClass.h"

namespace qdrm::firmware_updater {

class PcpHandlerV1 : public PcpBaseClass {
public:
    // The four equal bytes a version-1 bootloader wants with the erase command.
    static constexpr std::uint8_t kEraseConfirmation = 'E';

    std::vector<std::uint8_t> formatTxPcpPacket(std::uint8_t command,
                                                std::span<const std::uint8_t> payload) const override;
    void resetRxParser() override;
    int parseRxPcpPacket(std::uint8_t byte, ByteString& payload) override;
    std::string getRxErrorInfo() const override;

    // The "@" value followed by the ktvect.
    int pcpCryptInit(PcpPacketLink& flasher, std::span<const std::uint8_t> atValue,
                     std::span<const std::uint8_t> ktvect) override;
    // Asks for progress (one 0x00 byte) until the reply says every block is erased.
    int pcpEraseFlash(PcpPacketLink& flasher, const std::string& firmwareCode, const EraseProgress& progress) override;

private:
    int processByte(std::uint8_t byte, ByteString& payload) override;

    bool m_sohReceived = false;
    bool m_lengthReceived = false;
    ByteString m_payload;
    std::uint8_t m_checksum = 0;
    int m_expectedLength = 0;
};

}  // namespace qdrm::firmware_updater
