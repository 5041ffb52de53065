/*
 * Talks to a device's text command line over a serial port: opens the port for exclusive use,
 * sends a command and gathers the answer until a known prompt ends it. Received bytes go from
 * _read through ReadUntil into m_buffer, where SendCommandGetReply finds the prompt and strips the
 * echo and status from the reply. The port must be open before anything is sent or read. An error
 * while reading, writing or draining closes it and throws, so the caller has to open it again.
 * _read and _write can also be used directly, for binary packets, and then bypass m_buffer.
 */
#include "firmware_updater/FirmwareSerialClass.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/FirmwareText.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::firmware_updater {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCtrlC = 0x03;
constexpr std::size_t kReadSize = 255;
constexpr auto kBetweenAttempts = std::chrono::microseconds(100);

// Drops the prompts at the front of `text` that earlier line ends brought (a display
// board's bootloader answers the extra one late): they come before the command's echo.
void DropEarlierPrompts(std::string& text) {
    // Repeats until a whole pass drops nothing, since several prompts of different kinds may be
    // queued in any order. A buffer holding just a late prompt ends up empty, so gotPrompt then
    // reports 0 and the caller keeps waiting for the real one.
    for (bool dropped = true; dropped;) {
        dropped = false;
        for (const std::string_view prompt : {TERMINAL_CMD_PROMPT, BOOT_CMD_PROMPT, BOOTD_CMD_PROMPT, BOOTP_CMD_PROMPT}) {
            // The line end is tested first because compare throws if its start position lies past
            // the end of the text.
            if (!text.starts_with(CRLF) || text.compare(CRLF.size(), prompt.size(), prompt) != 0) continue;
            text.erase(0, CRLF.size() + prompt.size());
            dropped = true;
        }
    }
}

}  // namespace

// Returns how many characters the caller must cut off the end, line end plus prompt, or 0 when the
// text does not end in a prompt. Prompt text in the middle of a reply, or not directly after a
// line end, does not count.
std::size_t gotPrompt(std::string_view text) {
    for (const std::string_view prompt : {TERMINAL_CMD_PROMPT, BOOT_CMD_PROMPT, BOOTD_CMD_PROMPT, BOOTP_CMD_PROMPT}) {
        const std::size_t length = CRLF.size() + prompt.size();
        if (text.size() >= length && text.ends_with(prompt) && text.substr(text.size() - length, CRLF.size()) == CRLF)
            return length;
    }
    return 0;
}

// Sets processName only when it returns true; an error code from the look-up is dropped and not
// reported.
bool AnyProcessUsingFile(std::string& processName, const std::string& filePath) {
    lib::ProcessUsingFileInfo holder;
    boost::system::error_code ec;
    if (!lib::GetProcessUsingFile(filePath, holder, ec)) return false;
    processName = holder.m_name;
    return true;
}

FirmwareSerialClass::~FirmwareSerialClass() {
    close();
    m_portName.clear();
}

// Can be called repeatedly: a negative m_fd means closed. The saved settings have to go back
// before the descriptor is released.
void FirmwareSerialClass::close() {
    if (m_fd < 0) return;
    ::tcsetattr(m_fd, TCSANOW, &m_savedSettings);
    boost::system::error_code ignored;
    platform::serial::CloseDevice(m_fd, ignored);
    m_fd = -1;
}

// Returns true or throws. m_fd is set only after every step has succeeded, so a failed open leaves
// the object closed.
bool FirmwareSerialClass::open(const std::string& portName) {
    close();
    m_portName = portName;
    std::string holder;
    if (AnyProcessUsingFile(holder, portName))
        throw firmware_exception("The process '%s' already has %s open", holder.c_str(), portName.c_str());

    boost::system::error_code ec;
    const int fd = platform::serial::OpenDevice(portName.c_str(), ec);
    if (fd < 0) {
        lib::ProcessUsingFileInfo user;
        boost::system::error_code ignored;
        if (ec == boost::system::errc::device_or_resource_busy && lib::GetProcessUsingFile(portName, user, ignored))
            throw firmware_exception("Failed to open serial port : It is being used by %s (pid=%d)",
                                     user.m_name.c_str(), user.m_pid);
        throw firmware_exception("Failed to open serial port : %s", ec.message().c_str());
    }
    // Until m_fd is set, close() would not release this descriptor, so each later failure has to
    // come through here. The error number is passed by value, so closing the device cannot change
    // what is reported.
    const auto fail = [fd](const char* format, int error) {
        boost::system::error_code ignored;
        platform::serial::CloseDevice(fd, ignored);
        throw firmware_exception(format, std::strerror(error));
    };
    if (!platform::serial::TakeExclusiveUse(fd, ec) || !platform::serial::LockExclusive(fd, ec))
        fail("Failed to set exclusive access : %s", ec.value());
    // Must run before the new attributes are applied: close() puts these settings back.
    if (::tcgetattr(fd, &m_savedSettings) != 0) fail("Failed to set port settings : %s", errno);

    // Raw 8 data bits, parity errors ignored, modem lines ignored, no echo. The port is
    // non-blocking: a read returns at once with what is waiting, and with one byte as
    // its minimum an empty port reports "try again", so that reading 0 bytes always
    // means the port hung up.
    m_settings = termios{};
    m_settings.c_iflag = IGNPAR;
    m_settings.c_cflag = CS8 | CREAD | CLOCAL;
    m_settings.c_cc[VMIN] = 1;
    if (::cfsetispeed(&m_settings, B115200) != 0 || ::cfsetospeed(&m_settings, B115200) != 0)
        fail("Failed to set speed : %s", errno);
    if (::tcflush(fd, TCIOFLUSH) != 0) fail("Failed to flush : %s", errno);
    if (::tcsetattr(fd, TCSANOW, &m_settings) != 0) fail("Failed to set attributes : %s", errno);
    m_fd = fd;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
}

// The error comes in as an argument because close() may overwrite errno before the message is
// built.
void FirmwareSerialClass::FailIo(const char* what, int error) {
    close();
    throw firmware_exception("%s : %s", what, std::strerror(error));
}

// Returns a positive byte count or -1 when the read yielded nothing, so callers only test for n >
// 0. Real errors do not return.
ssize_t FirmwareSerialClass::_read(void* buffer, std::size_t count) {
    boost::system::error_code ec;
    const std::ptrdiff_t n = platform::serial::ReadSome(m_fd, buffer, count, ec);
    if (n < 0) FailIo("Error reading serial device", ec.value());
    return n == 0 ? -1 : n;
}

// Loops because one write may take only part of the bytes. The deadline is set once for the whole
// call and does not move when a part gets through.
void FirmwareSerialClass::_write(const void* bytes, std::size_t count) {
    const char* next = static_cast<const char*>(bytes);
    const auto deadline = Clock::now() + m_timing.promptWindow;
    while (count > 0) {
        boost::system::error_code ec;
        const std::ptrdiff_t n = platform::serial::WriteSome(m_fd, std::string_view(next, count), ec);
        if (n > 0) {
            next += n;
            count -= static_cast<std::size_t>(n);
            continue;
        }
        // The port's buffer is full: wait a little for room, never past the window.
        const int error = n < 0 ? ec.value() : EAGAIN;
        if (error != EAGAIN || Clock::now() >= deadline) FailIo("Error writing to serial device", error);
        // Each wait is at most 10 ms, so the deadline is checked again even if no room appears.
        pollfd writable{m_fd, POLLOUT, 0};
        ::poll(&writable, 1, 10);
    }
}

void FirmwareSerialClass::_tcdrain() {
    if (::tcdrain(m_fd) != 0) FailIo("Error draining serial device", errno);
}

bool FirmwareSerialClass::WaitReadable(std::chrono::milliseconds limit) {
    if (m_fd < 0) return false;
    return platform::serial::WaitReadable(m_fd, std::max(limit, std::chrono::milliseconds(0)));
}

void FirmwareSerialClass::Append(const char* bytes, std::size_t count) {
    m_buffer.append(bytes, count);
    // Keeps the newest bytes, since the prompt is looked for at the end. An overlong reply loses
    // its front, and with it the echo.
    if (m_buffer.size() > kMaxBuffer) m_buffer.erase(0, m_buffer.size() - kMaxBuffer);
}

// Returns true after each piece, so callers can test the buffer as it grows. It reads before it
// looks at the clock, so waiting bytes are taken even when the time has already passed.
bool FirmwareSerialClass::ReadUntil(Clock::time_point until) {
    char bytes[kReadSize];
    while (true) {
        const ssize_t n = _read(bytes, sizeof bytes);
        if (n > 0) {
            Append(bytes, static_cast<std::size_t>(n));
            return true;
        }
        const auto now = Clock::now();
        if (now >= until) return false;
        // Rounded up: with 0.4 ms left, rounding down would give a zero wait and a busy loop.
        WaitReadable(std::chrono::ceil<std::chrono::milliseconds>(until - now));
    }
}

// Sends Ctrl-C until a prompt ends the buffer, or throws after the last attempt. The buffer is not
// cleared between attempts, so a late answer to an earlier Ctrl-C still counts.
bool FirmwareSerialClass::GetPrompt() {
    char discard[kReadSize];
    _read(discard, sizeof discard);
    m_buffer.clear();
    for (int attempt = 0; attempt < m_timing.attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kBetweenAttempts);
        _write(&kCtrlC, 1);
        _tcdrain();
        const auto until = Clock::now() + m_timing.promptWindow;
        while (ReadUntil(until)) {
            if (gotPrompt(m_buffer) > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                return true;
            }
        }
    }
    throw firmware_exception("Device is not responding");
}

// With skipPrompt the command goes out without first asking for a prompt. A missing prompt or echo
// leads to another attempt, while port errors and a failed GetPrompt leave at once.
void FirmwareSerialClass::SendCommandGetReply(const std::string& command, std::string& reply, bool skipPrompt) {
    bool echoMissing = false;
    std::string received;
    for (int attempt = 0; attempt < m_timing.attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kBetweenAttempts);
        m_buffer.clear();
        if (attempt == 0 && !skipPrompt) GetPrompt();
        m_buffer.clear();

        _write(command.data(), command.size());
        _tcdrain();
        _write("\r", 1);
        _tcdrain();
        std::this_thread::sleep_for(m_timing.afterCommand);
        if (command == "displayupdate") {
            // The display board's bootloader wants one more line end.
            _write("\r", 1);
            _tcdrain();
            std::this_thread::sleep_for(m_timing.afterDisplayUpdate);
        }

        // The window starts again with every piece, within an overall limit.
        const auto limit = Clock::now() + m_timing.replyLimit;
        std::size_t promptLength = 0;
        while (promptLength == 0 && ReadUntil(std::min(limit, Clock::now() + m_timing.promptWindow))) {
            DropEarlierPrompts(m_buffer);
            promptLength = gotPrompt(m_buffer);
        }
        if (promptLength == 0) {
            // The last attempt decides which error is thrown: silence here cancels an echo
            // mismatch seen earlier.
            echoMissing = false;
            continue;
        }
        reply = m_buffer.substr(0, m_buffer.size() - promptLength);
        if (!startsWith(reply, command)) {
            echoMissing = true;
            received = m_buffer;
            reply.clear();
            continue;
        }

        // The reading stopped at the prompt: nothing followed it.
        m_buffer.clear();
        reply.erase(0, command.size());
        trim(reply);
        // A forwarded command may be echoed twice. For "proxy id" the first echo is already gone,
        // and the six characters of "proxy " are skipped to find and remove the second, "id".
        if (startsWith(command, "proxy ")) {
            const std::string forwarded = command.substr(6);
            if (startsWith(reply, forwarded)) reply.erase(0, forwarded.size());
        }
        // Works only because the reply was trimmed above; the second trim removes the line end
        // that stood before "OK".
        if (endsWith(reply, "OK")) reply.resize(reply.size() - 2);
        trim(reply);
        return;
    }
    if (!echoMissing) throw firmware_exception("Device is not responding");
    const std::string firstLine = received.substr(0, received.find_first_of("\r\n"));
    throw firmware_exception("Corrupt data expected '%s' but received '%s' from '%s'", command.c_str(),
                             PrintableText(firstLine).c_str(), PrintableText(received).c_str());
}

}  // namespace qdrm::firmware_updater
