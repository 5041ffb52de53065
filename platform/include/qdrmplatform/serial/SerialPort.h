#pragma once
// The terminal calls behind a hub's serial port: exclusive opening, raw 8N1 set-up,
// non-blocking reads and writes. Failures report errno in the generic category.
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace qdrm::platform::serial {

// O_RDWR | O_NONBLOCK | O_EXCL | O_NOCTTY (and close-on-exec); -1 on failure.
int OpenDevice(const char* path, boost::system::error_code& ec);
// TIOCEXCL: further opens of the terminal are refused while this one is open.
bool TakeExclusiveUse(int fd, boost::system::error_code& ec);
// An exclusive, non-waiting advisory lock on the descriptor.
bool LockExclusive(int fd, boost::system::error_code& ec);
// Non-blocking, both directions flushed, `baud` in and out, 8 data bits, no parity,
// one stop bit, modem lines ignored, raw. Only the standard rates are known.
bool ConfigureRaw(int fd, unsigned baud, boost::system::error_code& ec);
void FlushBoth(int fd);
bool CloseDevice(int fd, boost::system::error_code& ec);

// Up to `size` bytes: the count, 0 when nothing is waiting, -1 on error. A terminal
// that reads end of file has hung up (the device is gone): that is the error EIO.
std::ptrdiff_t ReadSome(int fd, void* buffer, std::size_t size, boost::system::error_code& ec);
// One write call: the count written, or -1 with the error.
std::ptrdiff_t WriteSome(int fd, std::string_view bytes, boost::system::error_code& ec);
// Waits up to `limit` until a read would not block (bytes, hang-up or an error).
bool WaitReadable(int fd, std::chrono::milliseconds limit);

// A handle that ends a wait of WaitReadable early, for a thread that sleeps on its port
// while others hand it work; -1 when none could be made.
int OpenWakeHandle();
void CloseWakeHandle(int wake);
// Ends the current or next wait on the handle.
void Wake(int wake);
// As WaitReadable, also ending (and taking the signal) when the handle is woken.
bool WaitReadable(int fd, int wake, std::chrono::milliseconds limit);

}  // namespace qdrm::platform::serial
