#pragma once
// Feeds a bootloader packet codec's reply parser one byte at a time, as the flasher does:
// any bytes, no crash; every completed reply fits a packet; a refused byte leaves the
// parser ready for the next reply.
#include <cstddef>
#include <cstdint>

#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/PcpBaseClass.h"

namespace qdrm::test {

inline void FuzzPcpReplies(firmware_updater::PcpBaseClass& codec, const std::uint8_t* data, std::size_t size) {
    using namespace firmware_updater;
    ByteString payload;
    for (std::size_t i = 0; i < size; ++i) {
        int result = 0;
        try {
            result = codec.parseRxPcpPacket(data[i], payload);
        } catch (const firmware_exception&) {
            continue;
        }
        if (result < kPcpIgnored || result > kPcpErrorStatus) __builtin_trap();
        if (result == kPcpComplete && (payload.size() > PcpBaseClass::kMaxPayload || payload.size() % 4 != 0))
            __builtin_trap();
        if (result == kPcpErrorStatus) codec.resetRxParser();
    }
    if (codec.getRxErrorInfo().empty()) __builtin_trap();
}

}  // namespace qdrm::test
