/*
 * Wraps the Linux calls for a serial port: open, claim, set to raw mode, read, write, wait and
 * close, plus an eventfd that lets another thread end a wait. The functions keep no state between
 * calls; the caller holds the descriptors and passes them in. Those that take an ec clear it first
 * and put the errno value there on failure.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::platform::serial {

namespace {

boost::system::error_code LastError() { return {errno, boost::system::generic_category()}; }

// termios takes speed constants, not plain numbers, so a rate outside this list, such as 250000,
// makes ConfigureRaw fail with EINVAL.
bool SpeedOf(unsigned baud, speed_t& speed) {
    switch (baud) {
        case 9600: speed = B9600; return true;
        case 19200: speed = B19200; return true;
        case 38400: speed = B38400; return true;
        case 57600: speed = B57600; return true;
        case 115200: speed = B115200; return true;
        case 230400: speed = B230400; return true;
        default: return false;
    }
}

}  // namespace

int OpenDevice(const char* path, boost::system::error_code& ec) {
    ec.clear();
    // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the port from becoming
    // the process's controlling terminal.
    const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_EXCL | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) ec = LastError();
    return fd;
}

bool TakeExclusiveUse(int fd, boost::system::error_code& ec) {
    ec.clear();
    if (::ioctl(fd, TIOCEXCL) == 0) return true;
    ec = LastError();
    return false;
}

// This lock is advisory: it stops only programs that also call flock. With LOCK_NB a lock held
// elsewhere fails at once instead of waiting.
bool LockExclusive(int fd, boost::system::error_code& ec) {
    ec.clear();
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    ec = LastError();
    return false;
}

bool ConfigureRaw(int fd, unsigned baud, boost::system::error_code& ec) {
    ec.clear();
    speed_t speed{};
    if (!SpeedOf(baud, speed)) {
        ec = {EINVAL, boost::system::generic_category()};
        return false;
    }
    termios settings{};
    // The flush drops bytes left in both directions, so an earlier user's data is not taken for a
    // reply.
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || ::tcflush(fd, TCIOFLUSH) != 0 || ::tcgetattr(fd, &settings) != 0 ||
        ::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0) {
        ec = LastError();
        return false;
    }
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CLOCAL);
    // Eight data bits, with parity and the second stop bit cleared above; CLOCAL ignores the modem
    // control lines.
    settings.c_cflag |= CS8 | CLOCAL;
    settings.c_lflag = 0;
    ::cfmakeraw(&settings);
    // A read with nothing waiting then reports EAGAIN, so a read of 0 bytes always
    // means the terminal hung up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        ec = LastError();
        return false;
    }
    return true;
}

void FlushBoth(int fd) { ::tcflush(fd, TCIOFLUSH); }

bool CloseDevice(int fd, boost::system::error_code& ec) {
    ec.clear();
    if (::close(fd) == 0) return true;
    ec = LastError();
    return false;
}

// Returns the byte count, 0 when nothing is waiting, or -1 with ec set. A hang-up is turned into
// EIO so that it cannot be mistaken for a quiet line.
std::ptrdiff_t ReadSome(int fd, void* buffer, std::size_t size, boost::system::error_code& ec) {
    ec.clear();
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return n;
    if (n == 0) {
        ec = {EIO, boost::system::generic_category()};
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    ec = LastError();
    return -1;
}

// May write fewer bytes than given. Unlike in ReadSome, a full output buffer comes back as -1 with
// EAGAIN in ec.
std::ptrdiff_t WriteSome(int fd, std::string_view bytes, boost::system::error_code& ec) {
    ec.clear();
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) ec = LastError();
    return n;
}

bool WaitReadable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or error also counts as ready, so the following read can report it.
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

int OpenWakeHandle() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void CloseWakeHandle(int wake) {
    if (wake >= 0) ::close(wake);
}

void Wake(int wake) {
    if (wake < 0) return;
    const std::uint64_t one = 1;
    // A full counter already wakes the next wait.
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
}

bool WaitReadable(int fd, int wake, std::chrono::milliseconds limit) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // With no wake handle only the first entry is polled.
    const int ready = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(limit.count()));
    if (ready > 0 && wake >= 0 && (p[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // Reading resets the counter to 0, so several Wake calls before this point end one wait,
        // not several.
        [[maybe_unused]] const ssize_t read = ::read(wake, &count, sizeof count);
    }
    return ready > 0 && p[0].revents != 0;
}

}  // namespace qdrm::platform::serial
