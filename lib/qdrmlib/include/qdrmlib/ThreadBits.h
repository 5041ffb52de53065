#pragma once
// The owner of one named background thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qdrm::lib {

class ThreadBits {
public:
    // Names longer than this are cut when formatted.
    static constexpr std::size_t MAX_NAME = 255;

    explicit ThreadBits(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual ~ThreadBits();
    ThreadBits(const ThreadBits&) = delete;
    ThreadBits& operator=(const ThreadBits&) = delete;

    // Asks the body to end (m_stop), nudges it until it has and joins it.
    virtual void Stop();
    // Runs `body` on a new thread named after this holder. False when no thread could be
    // made (or one runs already): then nothing runs, and a later Start may try again.
    virtual bool Start(std::function<void()> body);

    const std::string& Name() const { return m_name; }
    bool IsRunning() const { return m_running.load(); }

    // The body's view: end when m_stop is set; sleep on m_condition.
    std::string m_name;
    std::atomic<bool> m_stop{false};
    std::mutex m_startStopMutex;
    std::mutex m_conditionMutex;
    std::condition_variable m_condition;
    std::thread m_thread;
    std::atomic<bool> m_running{false};

private:
    void ThreadEntry(const std::function<void()>& body);
    void RunBody(const std::function<void()>& body);
    void DetachSelf();
};

}  // namespace qdrm::lib
