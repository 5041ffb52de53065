#include "qdrmrecorder/service/DatabaseLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qdrm {

namespace {

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

// The process id written in the file, 0 when it holds none.
pid_t ReadHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && end != text ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

std::filesystem::path DatabaseLock::For(const std::filesystem::path& database) {
    return database.string() + ".lock";
}

DatabaseLock::~DatabaseLock() {
    // Closing the file lets the lock go; the file stays for the next holder.
    if (m_fd >= 0) ::close(m_fd);
}

bool DatabaseLock::Acquire(const std::filesystem::path& file, pid_t& holder, boost::system::error_code& ec) {
    ec.clear();
    holder = 0;
    if (m_fd >= 0) return true;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        ec = LastError();
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            holder = ReadHolder(fd);
        else
            ec = LastError();
        ::close(fd);
        return false;
    }
    // The lock is this process's from here on, whether or not its id can be written.
    m_fd = fd;
    const std::string pid = std::to_string(::getpid()) + "\n";
    m_pidNotWritten.clear();
    if (::ftruncate(fd, 0) != 0) {
        m_pidNotWritten = LastError();
    } else if (const ssize_t wrote = ::pwrite(fd, pid.data(), pid.size(), 0); wrote != static_cast<ssize_t>(pid.size())) {
        m_pidNotWritten = wrote < 0 ? LastError() : boost::system::error_code(ENOSPC, boost::system::system_category());
    }
    return true;
}

}  // namespace qdrm
