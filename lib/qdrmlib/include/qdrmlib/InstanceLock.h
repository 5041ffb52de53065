#pragma once
// One program per folder or database: an exclusive lock on a file there, held for the
// process's life whatever port the program listens on. The file holds the id of the
// process that holds it, for the message of a start that is refused.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <boost/system/error_code.hpp>

namespace qdrm::lib {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this process holds the lock now. False when another one does (`holder`
    // is its id, 0 when the file does not say), or with `ec` set when the file cannot be
    // opened or locked: a lock that cannot be taken is an error, not another instance.
    // Writing the id is best effort; the lock alone decides.
    bool Acquire(const std::filesystem::path& file, pid_t& holder, boost::system::error_code& ec);
    // As Acquire; while another process holds the lock and `askToGo` is given, asks it
    // once to go and waits up to `wait` for the lock to come free.
    bool AcquireOrAsk(const std::filesystem::path& file, pid_t& holder, boost::system::error_code& ec,
                      const std::function<void()>& askToGo, std::chrono::milliseconds wait);
    bool Held() const { return m_fd >= 0; }
    // Why the process id could not be written into the held file; clear when it was.
    const boost::system::error_code& PidNotWritten() const { return m_pidNotWritten; }

private:
    int m_fd = -1;
    boost::system::error_code m_pidNotWritten;
};

}  // namespace qdrm::lib
