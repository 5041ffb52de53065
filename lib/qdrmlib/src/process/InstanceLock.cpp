#include "qdrmlib/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "qdrmlib/Process.h"
#include "qdrmlib/network/LoopbackConnection.h"

namespace qdrm::lib {

namespace {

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

InstanceLock::~InstanceLock() {
    // Closing the file lets the lock go; the file stays for the next holder.
    if (m_fd >= 0) ::close(m_fd);
}

bool InstanceLock::Acquire(const std::filesystem::path& file, pid_t& holder, boost::system::error_code& ec) {
    ec.clear();
    holder = 0;
    if (m_fd >= 0) return true;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        ec = {errno, boost::system::system_category()};
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            holder = ReadHolder(fd);
        else
            ec = {errno, boost::system::system_category()};
        ::close(fd);
        return false;
    }
    // A full disk or a read-only file keeps the id out of the file, not the lock from
    // this process.
    const std::string pid = std::to_string(::getpid()) + "\n";
    m_pidNotWritten.clear();
    if (::ftruncate(fd, 0) != 0) {
        m_pidNotWritten = {errno, boost::system::system_category()};
    } else if (const ssize_t wrote = ::pwrite(fd, pid.data(), pid.size(), 0); wrote != static_cast<ssize_t>(pid.size())) {
        m_pidNotWritten = {wrote < 0 ? errno : ENOSPC, boost::system::system_category()};
    }
    m_fd = fd;
    return true;
}

bool InstanceLock::AcquireOrAsk(const std::filesystem::path& file, pid_t& holder, boost::system::error_code& ec,
                                std::uint16_t port, std::string_view request, std::chrono::milliseconds wait) {
    if (Acquire(file, holder, ec)) return true;
    if (ec || !AskHolder(holder, file, port, request)) return false;
    constexpr std::chrono::milliseconds kRetry{100};
    // The holder is another process, which tells this one nothing when it lets go.
    for (auto waited = kRetry; waited <= wait; waited += kRetry) {
        std::this_thread::sleep_for(kRetry);
        if (Acquire(file, holder, ec)) return true;
        if (ec) return false;
    }
    return false;
}

bool InstanceLock::AskHolder(pid_t holder, const std::filesystem::path& file, std::uint16_t port,
                             std::string_view request) {
    // The file names its last holder: it is the holder still only while it has the file
    // open, and the one to ask only when the port is its own.
    const auto holds = [&] { return ProcessHasFileOpen(holder, file) && ProcessListensOnLoopbackPort(holder, port); };
    if (holder <= 0 || !holds()) return false;
    LoopbackConnection connection(port);
    // Looked at again once connected: had another process taken the port meanwhile, the
    // connection would be that one's, and it is told nothing.
    if (!connection.Connected() || !holds() || !connection.Send(request)) return false;
    // The connection stays open until the holder answers: a server drops the requests of
    // a client that closes before they ran, and a busy holder may take its time to run it.
    connection.Receive(kAnswerWait, 1);
    return true;
}

}  // namespace qdrm::lib
