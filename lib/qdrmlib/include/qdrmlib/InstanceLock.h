#pragma once
// One program per folder or database: an exclusive lock on a file there, held for the
// process's life whatever port the program listens on. The file holds the id of the
// process that holds it, for the message of a start that is refused and to know whom a
// start under the service manager may ask to make way.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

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
    // As Acquire; while another process holds the lock and is the one that listens on
    // 127.0.0.1 at `port`, sends it `request` once and waits up to `wait` for the lock to
    // come free. Asks nobody when the holder is not known or something else listens there.
    bool AcquireOrAsk(const std::filesystem::path& file, pid_t& holder, boost::system::error_code& ec,
                      std::uint16_t port, std::string_view request, std::chrono::milliseconds wait);
    // Sends `request` to 127.0.0.1 at `port` when process `holder` holds `file` open and
    // alone listens there: a program asks another to go only when that process holds the
    // lock it needs. False, having asked nobody, otherwise (a holder of 0 is not known).
    // The connection closes once the holder answered or closed it, or kAnswerWait passed.
    static constexpr std::chrono::milliseconds kAnswerWait{5000};
    static bool AskHolder(pid_t holder, const std::filesystem::path& file, std::uint16_t port,
                          std::string_view request);
    bool Held() const { return m_fd >= 0; }
    // Why the process id could not be written into the held file; clear when it was.
    const boost::system::error_code& PidNotWritten() const { return m_pidNotWritten; }

private:
    int m_fd = -1;
    boost::system::error_code m_pidNotWritten;
};

}  // namespace qdrm::lib
