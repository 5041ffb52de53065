#pragma once
// What one packet of either bootloader protocol carries: at most 768 bytes, a whole
// number of 4-byte words. A firmware file's program blocks are held to the same rule
// when the file is read, so that no update erases a board for a block it cannot send.
#include <cstddef>

namespace qdrm::firmware_updater {

inline constexpr std::size_t kMaxPcpPayload = 768;

constexpr bool IsValidPcpPayloadSize(std::size_t size) { return size <= kMaxPcpPayload && size % 4 == 0; }

}  // namespace qdrm::firmware_updater
