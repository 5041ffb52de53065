/*
 * One thread serves the registered simulators in passes. Under m_mutex it lets each core do its
 * due work and collects the descriptors to watch, then sleeps in poll without the lock until
 * something is ready or due. Poll results go back to the cores by id, and the opens and closes
 * that inotify reported are delivered after them. Register also writes to an eventfd, which cuts
 * the sleep short.
 */
#include "SimulatorLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <vector>

#include "SimulatorCore.h"

namespace qdrm::hubsim {

SimulatorLoop& SimulatorLoop::Instance() {
    static SimulatorLoop loop;
    return loop;
}

SimulatorLoop::SimulatorLoop() {
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The thread starts last because Run polls both descriptors from its first pass.
    m_thread = std::thread([this] { Run(); });
}

SimulatorLoop::~SimulatorLoop() {
    // The flag is set before the wake: the other way round, the loop could wake, see no stop and
    // sleep again, perhaps without a timeout, and the join would hang.
    m_stop.store(true);
    Wake();
    if (m_thread.joinable()) m_thread.join();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    if (m_inotifyFd >= 0) ::close(m_inotifyFd);
}

void SimulatorLoop::Register(const std::shared_ptr<SimulatorCore>& core) {
    {
        std::lock_guard lock(m_mutex);
        m_cores[core->m_id] = core;
    }
    // A loop already asleep polls the set it built before, so only a wake makes it take in the new
    // core at once.
    Wake();
}

void SimulatorLoop::Unregister(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_cores.erase(id);
}

int SimulatorLoop::AddWatch(const std::string& path, std::uint64_t id) {
    if (m_inotifyFd < 0) return -1;
    // Held over both steps, so an event that comes at once waits in ReadWatchEvents until its
    // watch has an owner in the map.
    std::lock_guard lock(m_watchMutex);
    const int watch = ::inotify_add_watch(m_inotifyFd, path.c_str(), IN_OPEN | IN_CLOSE);
    if (watch >= 0) m_watches[watch] = id;
    return watch;
}

void SimulatorLoop::RemoveWatch(int watch) {
    if (watch < 0) return;
    std::lock_guard lock(m_watchMutex);
    ::inotify_rm_watch(m_inotifyFd, watch);
    m_watches.erase(watch);
}

void SimulatorLoop::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void SimulatorLoop::ReadWatchEvents() {
    alignas(inotify_event) char buffer[4096];
    // In the order they happened: which terminal, and whether it was opened or closed.
    std::vector<std::pair<std::uint64_t, bool>> events;
    while (true) {
        const ssize_t n = ::read(m_inotifyFd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(m_watchMutex);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_OPEN | IN_CLOSE)) {
                const auto found = m_watches.find(event->wd);
                if (found != m_watches.end()) events.emplace_back(found->second, (event->mask & IN_OPEN) != 0);
            }
            if (event->mask & IN_IGNORED) m_watches.erase(event->wd);
            // Records vary in length: len counts the name bytes that follow the fixed header.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    // The events were copied out so that the cores are called with m_watchMutex already released.
    std::lock_guard lock(m_mutex);
    for (const auto& [id, opened] : events) {
        const auto core = m_cores.find(id);
        if (core == m_cores.end()) continue;
        if (opened)
            core->second->OnSlaveOpened();
        else
            core->second->OnSlaveClosed();
    }
}

void SimulatorLoop::Run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> owners;
    while (!m_stop.load()) {
        auto next = SimulatorCore::Clock::time_point::max();
        fds.assign({pollfd{m_wakeFd, POLLIN, 0}, pollfd{m_inotifyFd, POLLIN, 0}});
        // Runs parallel to fds; the first two places belong to the loop's own descriptors and name
        // no core.
        owners.assign(2, 0);
        {
            std::lock_guard lock(m_mutex);
            const auto now = SimulatorCore::Clock::now();
            for (auto& [id, core] : m_cores) {
                next = std::min(next, core->Service(now));
                short events = 0;
                const int fd = core->PollFd(events);
                if (fd < 0) continue;
                fds.push_back(pollfd{fd, events, 0});
                owners.push_back(id);
            }
        }
        int timeout = -1;
        if (next != SimulatorCore::Clock::time_point::max()) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin
            // until the time came.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - SimulatorCore::Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(wait.count(), 60000)));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
        // The read sets the counter back to zero, however many wakes were added; left unread, it
        // would make every later poll return at once.
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        }
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                // The lock was free during the poll, so the core may have been unregistered since;
                // the id finds out, where a kept pointer would not.
                const auto core = m_cores.find(owners[i]);
                if (core == m_cores.end()) continue;
                if (fds[i].revents & POLLOUT) core->second->OnWritable(fds[i].fd);
                // Input goes before the hang-up, as poll can report both together while the last
                // bytes still wait.
                if (fds[i].revents & POLLIN) core->second->OnReadable(fds[i].fd);
                if (fds[i].revents & (POLLHUP | POLLERR)) core->second->OnHangUp(fds[i].fd);
            }
        }
        // The opens and closes are read after the terminals' bytes, whatever the poll saw:
        // a client that closed before another one opened and wrote is then always heard of
        // before the hub answers that one's bytes, so the close clears nothing of its answer.
        // Read before, a close that came after the poll stayed queued while the bytes
        // written after it were read, and cleared their answer at the next pass.
        ReadWatchEvents();
    }
}

}  // namespace qdrm::hubsim
