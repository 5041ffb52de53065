#pragma once
// The hub's serial port as a firmware update uses it: a command line (send a command,
// wait for the prompt, return the reply) to identify the hub and start its bootloader,
// and a raw byte channel for the bootloader's packets. Blocking; one update thread owns
// it. Every failure is a firmware_exception.
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "firmware_updater/FirmwareUpdateTiming.h"

namespace qdrm::firmware_updater {

inline constexpr std::string_view CRLF = "\r\n";
inline constexpr std::string_view TERMINAL_CMD_PROMPT = ">> ";
inline constexpr std::string_view BOOT_CMD_PROMPT = "boot>> ";
inline constexpr std::string_view BOOTD_CMD_PROMPT = "bootd>> ";
inline constexpr std::string_view BOOTP_CMD_PROMPT = "bootp>> ";

// The length of the line break and prompt that end `text`, or 0.
std::size_t gotPrompt(std::string_view text);

// True with the short name of a process that has the file open. Looks through /proc;
// runs no command.
bool AnyProcessUsingFile(std::string& processName, const std::string& filePath);

class FirmwareSerialClass {
public:
    // Received text kept per command; older bytes are dropped beyond it.
    static constexpr std::size_t kMaxBuffer = 64 * 1024;

    explicit FirmwareSerialClass(FirmwareUpdateTiming timing = {}) : m_timing(timing) {}
    virtual ~FirmwareSerialClass();
    FirmwareSerialClass(const FirmwareSerialClass&) = delete;
    FirmwareSerialClass& operator=(const FirmwareSerialClass&) = delete;

    // Opens the port for this process alone, raw at 115200 baud. Refuses a port that
    // another process holds, naming it.
    bool open(const std::string& portName);
    // Restores the port's earlier settings and closes it; nothing when it is closed.
    void close();

    // Ctrl-C until the hub shows a prompt; true, or throws "Device is not responding".
    bool GetPrompt();
    // The command's reply without its echo, the prompt and a trailing "OK".
    void SendCommandGetReply(const std::string& command, std::string& reply, bool skipPrompt);

    // At most `count` bytes; negative when nothing is waiting.
    ssize_t _read(void* buffer, std::size_t count);
    // Every byte, or throws.
    void _write(const void* bytes, std::size_t count);
    void _tcdrain();
    // Waits until bytes (or a hang-up) can be read, for at most `limit`.
    bool WaitReadable(std::chrono::milliseconds limit);

    // -1 while closed, also after an I/O error.
    int Descriptor() const { return m_fd; }
    const std::string& Buffer() const { return m_buffer; }
    const FirmwareUpdateTiming& Timing() const { return m_timing; }

private:
    // After a read, write or drain error: the descriptor is closed at once, so that the
    // port's lock goes with it and the hub's own link can open the port again.
    [[noreturn]] void FailIo(const char* what, int error);
    void Append(const char* bytes, std::size_t count);
    // Reads what waits and appends it; false when nothing came before `until`.
    bool ReadUntil(std::chrono::steady_clock::time_point until);

    int m_fd = -1;
    termios m_savedSettings{};
    termios m_settings{};
    std::string m_portName;
    std::string m_buffer;
    FirmwareUpdateTiming m_timing;
};

}  // namespace qdrm::firmware_updater
