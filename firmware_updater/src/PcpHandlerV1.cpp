#include "firmware_updater/PcpHandlerV1.h"

#include "firmware_updater/FirmwareException.h"

namespace qdrm::firmware_updater {

namespace {

// Inside a packet 0x01, 0x03 and 0x10 are sent as 0x10 and the byte plus 0x64.
void AppendEscaped(std::vector<std::uint8_t>& out, std::uint8_t byte) {
    if (byte == 0x01 || byte == 0x03 || byte == 0x10) {
        out.push_back(0x10);
        out.push_back(static_cast<std::uint8_t>(byte + 0x64));
    } else {
        out.push_back(byte);
    }
}

}  // namespace

std::vector<std::uint8_t> PcpHandlerV1::formatTxPcpPacket(std::uint8_t command,
                                                          std::span<const std::uint8_t> payload) const {
    if (payload.size() > kMaxPayload || payload.size() % 4 != 0)
        throw firmware_exception("Illegal payload size for Tx to device: %zu byte(s)", payload.size());
    std::vector<std::uint8_t> body;
    body.reserve(payload.size() + 3);
    body.push_back(command);
    body.push_back(static_cast<std::uint8_t>(payload.size() / 4));
    body.insert(body.end(), payload.begin(), payload.end());
    std::uint8_t sum = 0;
    for (const std::uint8_t byte : body) sum = static_cast<std::uint8_t>(sum + byte);
    body.push_back(static_cast<std::uint8_t>(-sum));

    std::vector<std::uint8_t> packet;
    packet.reserve(body.size() * 2 + 1);
    packet.push_back(kStartOfHeader);
    for (const std::uint8_t byte : body) AppendEscaped(packet, byte);
    return packet;
}

}  // namespace qdrm::firmware_updater
