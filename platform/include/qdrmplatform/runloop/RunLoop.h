#pragma once
// The main thread's event loop: runs posted work and file-descriptor watches on the
// thread that calls Run, until Stop. Signals can be forwarded into it, so that their
// work runs on that thread and never inside a signal handler.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qdrm::platform {

class RunLoop {
public:
    using Work = std::function<void()>;
    using FdCallback = std::function<void(short revents)>;
    using SignalCallback = std::function<void(int signal)>;
    using WatchId = std::uint64_t;

    // Throws boost::system::system_error when the system has no descriptor left for it.
    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Runs on the calling thread until Stop; work posted before the Stop runs first. A
    // Stop that arrived while the loop was not running ends the next Run the same way.
    void Run();
    // Ends Run. Any thread; also safe inside a signal handler.
    void Stop() noexcept;
    bool IsRunning() const { return m_running.load(); }
    // True on the thread inside Run.
    bool IsLoopThread() const { return m_running.load() && m_loopThread.load() == std::this_thread::get_id(); }

    // Runs `work` on the loop's thread, in the order posted. Any thread.
    void Post(Work work);

    // Calls `callback` on the loop's thread whenever poll reports `events` (or an error
    // or hang-up) on `fd`. The caller keeps the descriptor open until RemoveFd. Any thread.
    WatchId AddFd(int fd, short events, FdCallback callback);
    // After it returns on the loop's thread, the callback is not called again.
    void RemoveFd(WatchId id);

    // Forwards the signals to `onSignal`, called on the loop's thread. The signals are
    // blocked in the calling thread (threads it starts later inherit that) and taken only
    // while the loop waits, so that they reach the loop's thread whenever the process
    // blocks them everywhere else, as a program does by blocking them at its start. One
    // loop of the process forwards signals at a time; the earlier handlers and mask come
    // back with StopForwardingSignals or the loop's end.
    bool ForwardSignals(std::initializer_list<int> signals, SignalCallback onSignal, boost::system::error_code& ec);
    void StopForwardingSignals();

private:
    struct Watch {
        int m_fd;
        short m_events;
        std::shared_ptr<FdCallback> m_callback;
    };

    void Wake() noexcept;
    void RunPosted();
    void DrainWake();
    void DeliverSignals();
    std::shared_ptr<FdCallback> FindWatch(WatchId id);

    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_running{false};
    std::atomic<std::thread::id> m_loopThread{};

    std::mutex m_mutex;
    std::deque<Work> m_posted;
    std::map<WatchId, Watch> m_watches;
    WatchId m_nextWatchId = 1;

    int m_signalRead = -1;
    int m_signalWrite = -1;
    SignalCallback m_onSignal;
    std::vector<std::pair<int, struct sigaction>> m_previousActions;
    sigset_t m_forwardedSignals{};
    // The forwarded signals that the calling thread had not blocked before.
    sigset_t m_unblockWhenDone{};
};

}  // namespace qdrm::platform
