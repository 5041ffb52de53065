#pragma once
// What the packet codecs' bootloader operations need of the line to a board: send one
// command packet, read one reply, ask for erase progress. The flasher provides it.
#include <cstdint>
#include <span>

#include "firmware_updater/FirmwareText.h"

namespace qdrm::firmware_updater {

class PcpPacketLink {
public:
    virtual ~PcpPacketLink() = default;
    // Frames the command with the current codec and writes it.
    virtual void txPcpPacket(std::uint8_t command, std::span<const std::uint8_t> payload) = 0;
    // Reads until one reply with exactly four payload bytes has been parsed, or throws.
    virtual void rxPcpPacket(ByteString& payload) = 0;
    // Writes the single byte that asks a version-1 bootloader how far its erase got.
    virtual void RequestFirmwareEraseProgress() = 0;
};

}  // namespace qdrm::firmware_updater
