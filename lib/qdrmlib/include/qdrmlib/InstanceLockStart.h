#pragma once
// How a service's start takes its instance lock. Under the service manager the holder is
// asked to make way when it listens on this service's port, and a start that still finds
// the lock held does not idle for ever: it tries the lock again on the main loop every so
// often, tells the service manager what it waits for, and goes on with the start as soon
// as the holder lets go. From the console the lock is only tried.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "qdrmlib/InstanceLock.h"

namespace qdrm::platform {
class RunLoop;
}
namespace qdrm::service {
class Service;
}

namespace qdrm::lib {

// Acquire, or under the service manager AcquireOrAsk with `request` on the service's port.
bool TakeInstanceLock(InstanceLock& lock, const std::filesystem::path& file, pid_t& holder,
                      boost::system::error_code& ec, std::string_view request, std::chrono::milliseconds makeWay);

class InstanceLockWait {
public:
    // Told once on the main loop: this process holds the lock (code clear), or the lock
    // cannot be taken (code set).
    using Done = std::function<void(const boost::system::error_code& ec)>;

    InstanceLockWait() = default;
    // Stops trying; on the main loop's thread, or once the loop has ended.
    ~InstanceLockWait() { Cancel(); }
    InstanceLockWait(const InstanceLockWait&) = delete;
    InstanceLockWait& operator=(const InstanceLockWait&) = delete;

    // Tries `lock` on `file` every half second on the main loop while `holder` (or whoever
    // follows it) holds it. Only a program that the service manager started waits: false
    // otherwise, and false with the reason on standard error when the wait cannot be set up.
    bool Start(InstanceLock& lock, std::filesystem::path file, pid_t holder, Done done);
    void Cancel();

private:
    void Try();
    // "STATUS=Waiting for process N to let go of <file>".
    void SayWhoHolds() const;

    service::Service* m_service = nullptr;
    platform::RunLoop* m_loop = nullptr;
    InstanceLock* m_lock = nullptr;
    std::filesystem::path m_file;
    pid_t m_holder = 0;
    Done m_done;
    int m_timer = -1;
    std::uint64_t m_watch = 0;  // the loop's watch of the timer
};

}  // namespace qdrm::lib
