/*
 * Runs a poll loop: Run waits in ppoll on a wake pipe, a signal pipe while signals are forwarded,
 * and the watched descriptors, and runs posted work and callbacks on the thread that called it.
 * Post, AddFd, RemoveFd and Stop change shared state first and then write to the wake pipe, so a
 * waiting loop takes up the change at once. A signal handler turns forwarded signals into bytes in
 * the signal pipe, so their callback runs as ordinary code in the loop. Work and callbacks run
 * with the mutex released and may call back into the loop.
 */
#include "qdrmplatform/runloop/RunLoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <utility>

#include "qdrmplatform/ErrnoCode.h"

namespace qdrm::platform {

namespace {

// The write end of the forwarding loop's signal pipe; the handler does nothing but
// write the signal's number there.
std::atomic<int> s_signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

// Runs in signal context, so it keeps to an atomic load and write, which are allowed there. A
// descriptor of -1 means no loop is forwarding, and the signal is dropped.
void ForwardSignal(int signal) {
    // write may change errno while the interrupted code is about to read it.
    const int savedErrno = errno;
    const int fd = s_signalPipe.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // A full pipe already holds enough wake-ups; the byte may go.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void MakePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    // Non-blocking ends let Drain stop at an empty pipe and keep the signal handler from hanging
    // on a full one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw boost::system::system_error(ErrnoCode(errno), "RunLoop pipe");
    readEnd = fds[0];
    writeEnd = fds[1];
}

void Drain(int fd) {
    unsigned char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

RunLoop::RunLoop() {
    sigemptyset(&m_forwardedSignals);
    sigemptyset(&m_unblockWhenDone);
    MakePipe(m_wakeRead, m_wakeWrite);
}

RunLoop::~RunLoop() {
    // Puts the old handlers back and closes the signal pipe while the wake pipe is still open,
    // since stopping also writes to it.
    StopForwardingSignals();
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
}

void RunLoop::Wake() noexcept {
    const unsigned char byte = 1;
    // If the pipe is full the write fails harmlessly: the bytes already in it make the next ppoll
    // return.
    [[maybe_unused]] const ssize_t n = ::write(m_wakeWrite, &byte, 1);
}

void RunLoop::Stop() noexcept {
    // The flag must be set before the wake-up, or the loop could use up the byte, see no request
    // and wait again.
    m_stopRequested.store(true);
    Wake();
}

void RunLoop::Post(Work work) {
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(work));
    }
    Wake();
}

RunLoop::WatchId RunLoop::AddFd(int fd, short events, FdCallback callback) {
    WatchId id;
    {
        std::lock_guard lock(m_mutex);
        // Run marks its own pipes with id 0, so a watch must not get that id.
        id = m_nextWatchId++;
        // The callback is shared so that it outlives its map entry when it removes its own watch
        // while running.
        m_watches.emplace(id, Watch{fd, events, std::make_shared<FdCallback>(std::move(callback))});
    }
    Wake();
    return id;
}

// A callback that has not begun is no longer called after this, but one already running is not
// waited for.
void RunLoop::RemoveFd(WatchId id) {
    {
        std::lock_guard lock(m_mutex);
        m_watches.erase(id);
    }
    Wake();
}

std::shared_ptr<RunLoop::FdCallback> RunLoop::FindWatch(WatchId id) {
    std::lock_guard lock(m_mutex);
    const auto it = m_watches.find(id);
    return it == m_watches.end() ? nullptr : it->second.m_callback;
}

void RunLoop::RunPosted() {
    // Only what was posted before this round; work posted by work runs next round.
    std::deque<Work> round;
    {
        std::lock_guard lock(m_mutex);
        round.swap(m_posted);
    }
    // The mutex is free here, so work may call Post without a deadlock.
    for (Work& work : round) work();
}

void RunLoop::DrainWake() { Drain(m_wakeRead); }

void RunLoop::DeliverSignals() {
    unsigned char signals[64];
    ssize_t n;
    while ((n = ::read(m_signalRead, signals, sizeof signals)) > 0) {
        SignalCallback onSignal;
        {
            std::lock_guard lock(m_mutex);
            onSignal = m_onSignal;
        }
        for (ssize_t i = 0; i < n; ++i)
            if (onSignal) onSignal(signals[i]);
    }
}

void RunLoop::Run() {
    m_loopThread.store(std::this_thread::get_id());
    m_running.store(true);
    std::vector<pollfd> fds;
    std::vector<WatchId> ids;
    for (;;) {
        // Work posted before a Stop still runs in this run.
        const bool stop = m_stopRequested.exchange(false);
        // The flag was read before this call, so a Stop made by posted work ends the loop one
        // round later; its wake byte keeps that round from blocking.
        RunPosted();
        if (stop) break;

        // fds and ids run in parallel and are rebuilt each round; id 0 marks the loop's own pipes.
        fds.assign(1, pollfd{m_wakeRead, POLLIN, 0});
        ids.assign(1, 0);
        {
            std::lock_guard lock(m_mutex);
            if (m_signalRead >= 0) {
                fds.push_back(pollfd{m_signalRead, POLLIN, 0});
                ids.push_back(0);
            }
            for (const auto& [id, watch] : m_watches) {
                fds.push_back(pollfd{watch.m_fd, watch.m_events, 0});
                ids.push_back(id);
            }
        }
        // The forwarded signals are let in only while waiting here.
        sigset_t waitMask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
        {
            std::lock_guard lock(m_mutex);
            // Only this copy of the thread's mask is changed. ppoll installs it and starts waiting
            // in one atomic step, so a signal that arrives just before the wait still interrupts
            // it.
            for (int signal = 1; signal < NSIG; ++signal)
                if (sigismember(&m_forwardedSignals, signal) == 1) sigdelset(&waitMask, signal);
        }
        if (::ppoll(fds.data(), fds.size(), nullptr, &waitMask) < 0) continue;  // EINTR: a signal came

        // Each watch is looked up again by id, so one removed by an earlier callback of this round
        // is skipped.
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == m_wakeRead && ids[i] == 0) {
                DrainWake();
            } else if (ids[i] == 0) {
                DeliverSignals();
            } else if (auto callback = FindWatch(ids[i])) {
                (*callback)(fds[i].revents);
            }
        }
    }
    m_running.store(false);
}

bool RunLoop::ForwardSignals(std::initializer_list<int> signals, SignalCallback onSignal,
                             boost::system::error_code& ec) {
    StopForwardingSignals();
    int readEnd = -1, writeEnd = -1;
    try {
        MakePipe(readEnd, writeEnd);
    } catch (const boost::system::system_error& e) {
        ec = e.code();
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        m_signalRead = readEnd;
        m_signalWrite = writeEnd;
        m_onSignal = std::move(onSignal);
    }
    // The pipe is in place before the handlers are installed, so the first signal already has
    // somewhere to go.
    s_signalPipe.store(writeEnd);

    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    sigset_t previousMask;
    ::pthread_sigmask(SIG_BLOCK, &set, &previousMask);
    {
        std::lock_guard lock(m_mutex);
        m_forwardedSignals = set;
        // Only signals that were open before are noted for unblocking. If SIGTERM was already
        // blocked and SIGINT was not, only SIGINT is opened again later.
        sigemptyset(&m_unblockWhenDone);
        for (const int signal : signals)
            if (sigismember(&previousMask, signal) == 0) sigaddset(&m_unblockWhenDone, signal);
    }

    struct sigaction action {};
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : signals) {
        struct sigaction previous {};
        if (::sigaction(signal, &action, &previous) != 0) {
            ec = ErrnoCode(errno);
            // Puts back the actions recorded so far; the failed signal was not recorded and has
            // nothing to undo.
            StopForwardingSignals();
            return false;
        }
        m_previousActions.emplace_back(signal, previous);
    }
    Wake();
    return true;
}

// Restores in reverse order, so a signal listed twice ends with the action saved first, the one
// from before forwarding. The actions are restored before the signals are unblocked, so one still
// pending goes to the old action.
void RunLoop::StopForwardingSignals() {
    for (auto it = m_previousActions.rbegin(); it != m_previousActions.rend(); ++it)
        ::sigaction(it->first, &it->second, nullptr);
    m_previousActions.clear();
    int readEnd, writeEnd;
    sigset_t unblock;
    {
        std::lock_guard lock(m_mutex);
        unblock = m_unblockWhenDone;
        sigemptyset(&m_unblockWhenDone);
        sigemptyset(&m_forwardedSignals);
        readEnd = std::exchange(m_signalRead, -1);
        writeEnd = std::exchange(m_signalWrite, -1);
        m_onSignal = nullptr;
    }
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    if (writeEnd < 0) return;
    int expected = writeEnd;
    // Clears the descriptor only if it is still this loop's; another loop may have stored its own
    // since.
    s_signalPipe.compare_exchange_strong(expected, -1);
    ::close(readEnd);
    ::close(writeEnd);
    Wake();
}

}  // namespace qdrm::platform
