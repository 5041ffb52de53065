#pragma once
// Version 1 of the bootloader's binary packet protocol (PCP): framing of packets sent
// to the hub. A packet is the start byte 0x01 and the escaped body: command, payload
// length in 4-byte words, payload, and a checksum that makes the body sum to 0.
#include <cstdint>
#include <span>
#include <vector>

namespace qdrm::firmware_updater {

class PcpHandlerV1 {
public:
    static constexpr std::uint8_t kStartOfHeader = 0x01;
    static constexpr std::size_t kMaxPayload = 768;

    // The wire bytes of one packet. Throws firmware_exception when the payload is longer
    // than 768 bytes or not a multiple of 4. Needs no receive state.
    std::vector<std::uint8_t> formatTxPcpPacket(std::uint8_t command, std::span<const std::uint8_t> payload) const;
};

}  // namespace qdrm::firmware_updater
