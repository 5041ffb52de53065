#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/PcpHandlerV1.h"

using qdrm::firmware_updater::firmware_exception;
using qdrm::firmware_updater::PcpHandlerV1;
using Bytes = std::vector<std::uint8_t>;

TEST(PcpHandlerV1, FramesEscapesAndChecksums) {
    const PcpHandlerV1 handler;
    // The echo request a serial link probes with; the length and the 0x01/0x03 bytes are escaped.
    EXPECT_EQ(handler.formatTxPcpPacket(0x64, Bytes{0x01, 0x03, 0x03, 0x07}),
              (Bytes{0x01, 0x64, 0x10, 0x65, 0x10, 0x65, 0x10, 0x67, 0x10, 0x67, 0x07, 0x8D}));
    // 0x10 itself is escaped as well.
    EXPECT_EQ(handler.formatTxPcpPacket(0x64, Bytes{0x10, 0x20, 0x03, 0x04}),
              (Bytes{0x01, 0x64, 0x10, 0x65, 0x10, 0x74, 0x20, 0x10, 0x67, 0x04, 0x64}));
    // An empty payload: command, length 0 and the checksum.
    EXPECT_EQ(handler.formatTxPcpPacket(0x68, Bytes{}), (Bytes{0x01, 0x68, 0x00, 0x98}));
}

TEST(PcpHandlerV1, RefusesPayloadsOfIllegalSize) {
    const PcpHandlerV1 handler;
    for (const std::size_t size : {std::size_t{6}, std::size_t{769}, std::size_t{772}}) {
        try {
            handler.formatTxPcpPacket(0x66, Bytes(size, 0));
            FAIL() << size;
        } catch (const firmware_exception& e) {
            EXPECT_EQ(std::string(e.what()), "Illegal payload size for Tx to device: " + std::to_string(size) + " byte(s)");
        }
    }
    EXPECT_EQ(handler.formatTxPcpPacket(0x66, Bytes(768, 0x41)).size(), 1u + 1 + 1 + 768 + 1);
}

TEST(FirmwareException, ChainsItsCauseAndDropsTrailingLineFeeds) {
    const firmware_exception cause("Error reading serial device : %s\n\n", "Input/output error");
    EXPECT_STREQ(cause.what(), "Error reading serial device : Input/output error");
    const firmware_exception chained(cause, "Update of %s failed", "/dev/ttyUSB0");
    EXPECT_STREQ(chained.what(), "Update of /dev/ttyUSB0 failed\ncaused by Error reading serial device : Input/output error");
}
