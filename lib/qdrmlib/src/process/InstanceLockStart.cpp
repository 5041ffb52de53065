/*
 * Takes an instance lock at once or, while another process holds it, keeps trying from the main
 * run loop. Both ways depend on whether this process has checked in as a service: only then is the
 * holder asked to make way, and only then can a wait start. A timer descriptor drives the tries,
 * and a change of holder goes out as a service status. The lock and the service are kept as plain
 * pointers, so both must outlive the wait.
 */
#include "qdrmlib/InstanceLockStart.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmplatform/runloop/RunLoop.h"

namespace qdrm::lib {

namespace {

// Short enough to take over within a second of the holder's end; a try is an open and a
// lock of one small file.
constexpr long kTryEveryNanoseconds = 500'000'000;

// The process's service when the service manager started it.
service::Service* ManagedService() {
    service::Service* service = service::Service::m_apiService.get();
    return service && service->m_checkedIn ? service : nullptr;
}

}  // namespace

bool TakeInstanceLock(InstanceLock& lock, const std::filesystem::path& file, pid_t& holder,
                      boost::system::error_code& ec, std::string_view request, std::chrono::milliseconds makeWay) {
    if (const service::Service* service = ManagedService())
        return lock.AcquireOrAsk(file, holder, ec, service->m_installer.m_options.m_port, request, makeWay);
    return lock.Acquire(file, holder, ec);
}

bool InstanceLockWait::Start(InstanceLock& lock, std::filesystem::path file, pid_t holder, Done done) {
    // A wait already running ends here without its callback being called, so one object waits for
    // one lock at a time.
    Cancel();
    service::Service* service = ManagedService();
    platform::RunLoop* loop = service ? service->GetMainRunLoop() : nullptr;
    if (!loop) return false;
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // The second pair is the first expiry; left at zero it would disarm the timer instead of
    // starting it.
    const itimerspec schedule{{0, kTryEveryNanoseconds}, {0, kTryEveryNanoseconds}};
    if (timer < 0 || ::timerfd_settime(timer, 0, &schedule, nullptr) != 0) {
        std::fprintf(stderr, "\n*** ERROR: Cannot wait for %s: %s\n", file.c_str(), std::strerror(errno));
        if (timer >= 0) ::close(timer);
        return false;
    }
    m_service = service;
    m_loop = loop;
    m_lock = &lock;
    m_file = std::move(file);
    m_holder = holder;
    m_done = std::move(done);
    m_timer = timer;
    m_watch = loop->AddFd(timer, POLLIN, [this](short) {
        std::uint64_t expirations = 0;
        // Reading resets the expiry count; unread, the descriptor would stay readable and the loop
        // would call back without pause.
        [[maybe_unused]] const ssize_t n = ::read(m_timer, &expirations, sizeof expirations);
        Try();
    });
    SayWhoHolds();
    return true;
}

void InstanceLockWait::Cancel() {
    if (m_timer < 0) return;
    m_loop->RemoveFd(m_watch);
    ::close(m_timer);
    m_timer = -1;
}

void InstanceLockWait::SayWhoHolds() const {
    const std::string who = m_holder > 0 ? "process " + std::to_string(m_holder) : std::string("another process");
    m_service->NotifyStatus("Waiting for " + who + " to let go of " + m_file.string());
}

void InstanceLockWait::Try() {
    pid_t holder = 0;
    boost::system::error_code ec;
    // False with no error means that the lock is still held and the timer goes on; success and
    // errors both end the wait.
    if (m_lock->Acquire(m_file, holder, ec) || ec) {
        Cancel();
        if (!ec) m_service->NotifyStatus("");
        // The callback may start anything, this wait again included.
        const Done done = std::move(m_done);
        if (done) done(ec);
        return;
    }
    if (holder == m_holder) return;
    m_holder = holder;
    SayWhoHolds();
}

}  // namespace qdrm::lib
