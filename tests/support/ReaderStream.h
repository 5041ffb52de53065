#pragma once
// Threads that keep calling a lookup, six for each core the test may use, for tests that
// a writer is not held off by lookups asked from many threads at once. Each ends once
// told, or after a minute: a writer held off for as long as they come then waits that
// long, well past the bound a test sets for it.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace qdrm::test {

class ReaderStream {
public:
    // `read(n)` is called over and over on thread n; the threads are under way on return.
    explicit ReaderStream(const std::function<void(int)>& read) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
        for (int n = 0; n < 6 * cores; ++n)
            m_threads.emplace_back([this, read, n] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (!m_stop.load() && std::chrono::steady_clock::now() < end) read(n);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~ReaderStream() { Stop(); }
    ReaderStream(const ReaderStream&) = delete;
    ReaderStream& operator=(const ReaderStream&) = delete;

    void Stop() {
        m_stop.store(true);
        for (std::thread& thread : m_threads)
            if (thread.joinable()) thread.join();
    }
    std::size_t Size() const { return m_threads.size(); }

    // How long `step` took.
    static std::chrono::milliseconds TimeOf(const std::function<void()>& step) {
        const auto before = std::chrono::steady_clock::now();
        step();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

}  // namespace qdrm::test
