#pragma once
// A codec of the bootloaders' binary packet protocol (PCP): frames command packets,
// parses replies byte by byte and runs the bootloader operations over a packet link.
// Both versions escape 0x01, 0x03 and 0x10 inside a packet as 0x10 and the byte plus
// 0x64; a raw 0x01 always starts a packet.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "firmware_updater/FirmwareText.h"
#include "firmware_updater/PcpPacketLink.h"
#include "firmware_updater/PcpPayloadSize.h"

namespace qdrm::firmware_updater {

enum PcpCommand : std::uint8_t {
    kPcpEcho = 'd',
    kPcpErase = 'e',
    kPcpWriteBlock = 'f',
    kPcpCheckFlash = 'g',
    kPcpReboot = 'h',
    kPcpCryptInit = 'i',
};

// What parseRxPcpPacket made of a byte.
enum PcpParseResult : int {
    kPcpIgnored = 0,     // no packet has started
    kPcpMore = 1,        // more bytes needed
    kPcpComplete = 2,    // a reply is complete; its payload is handed out
    kPcpErrorStatus = 3, // a version-2 reply is complete and its status marks an error
};

class PcpBaseClass {
public:
    static constexpr std::uint8_t kStartOfHeader = 0x01;
    static constexpr std::uint8_t kEscape = 0x10;
    // The longest payload a packet carries, either way; longer replies are refused.
    static constexpr std::size_t kMaxPayload = kMaxPcpPayload;
    // A version-1 erase that reports no progress for this long has failed.
    static constexpr std::chrono::seconds kDefaultEraseStallLimit{60};

    using EraseProgress = std::function<void(int)>;

    virtual ~PcpBaseClass() = default;

    // The wire bytes of one command packet. Throws firmware_exception when the payload
    // is longer than 768 bytes or not a multiple of 4. Needs no receive state.
    virtual std::vector<std::uint8_t> formatTxPcpPacket(std::uint8_t command,
                                                        std::span<const std::uint8_t> payload) const = 0;
    // Forgets any partial reply.
    virtual void resetRxParser() = 0;
    // One received byte; a PcpParseResult. Throws firmware_exception on an invalid escape,
    // a wrong checksum or a reply longer than 768 bytes.
    virtual int parseRxPcpPacket(std::uint8_t byte, ByteString& payload) = 0;
    // How far the parser got, for error messages.
    virtual std::string getRxErrorInfo() const = 0;

    // The bootloader operations: each sends its command and returns the first byte of
    // the reply's payload as a signed number (0xFF is -1).
    virtual int pcpCheckFlash(PcpPacketLink& flasher, std::span<const std::uint8_t> flashCrc);
    virtual int pcpCryptInit(PcpPacketLink& flasher, std::span<const std::uint8_t> atValue,
                             std::span<const std::uint8_t> ktvect) = 0;
    // Calls `progress` with values from 0 to the end of the erase (20 for version 1,
    // 100 for version 2).
    virtual int pcpEraseFlash(PcpPacketLink& flasher, const std::string& firmwareCode, const EraseProgress& progress) = 0;
    virtual int pcpWriteFlash(PcpPacketLink& flasher, std::span<const std::uint8_t> block);
    // Sends the reboot command; no reply is read.
    virtual void pcpReboot(PcpPacketLink& flasher);

    // 0 when the byte was an escape prefix to drop; 1 when it (possibly replaced) is data.
    int deEscapeInput(std::uint8_t& byte);
    void resetInput() { m_escapePending = false; }

    void SetEraseStallLimit(std::chrono::milliseconds limit) { m_eraseStallLimit = limit; }

protected:
    // One byte of a started packet: escapes undone, then the version's own step. A
    // refused byte leaves the parser waiting for the next start byte.
    int ParseEscaped(std::uint8_t byte, ByteString& payload);
    virtual int processByte(std::uint8_t byte, ByteString& payload) = 0;
    // Sends a command and reads its reply's result byte.
    static int Exchange(PcpPacketLink& flasher, std::uint8_t command, std::span<const std::uint8_t> payload);
    // 0x01 and the escaped body.
    static std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> body);
    static void CheckPayloadSize(std::size_t size);

    bool m_escapePending = false;
    std::chrono::milliseconds m_eraseStallLimit = kDefaultEraseStallLimit;
};

}  // namespace qdrm::firmware_updater
