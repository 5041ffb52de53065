#pragma once
// Readable thread names: a process-wide registry that every log line prints,
// mirrored into the kernel's thread name with the prefix "qdrm:".
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

using ThreadName = FixedString<64>;

class ThreadNames {
public:
    // The registry, or null before it has been created (during early static initialisation).
    static ThreadNames* Instance() noexcept;

    void AddThreadName(pthread_t thread, std::string_view name);
    void RemoveThreadName(pthread_t thread);
    // A copy of the registered name, taken under the lock; false when there is none.
    bool Lookup(pthread_t thread, ThreadName& out) const;

private:
    // One entry per thread with its own lock: a thread renames itself often (pool
    // workers for every job), and only the first registration takes the map's lock.
    struct Entry {
        mutable std::mutex mutex;
        std::string name;
    };
    std::shared_ptr<Entry> FindOrAdd(pthread_t thread);

    mutable std::mutex m_mutex;
    std::map<pthread_t, std::shared_ptr<Entry>> m_names;
};

// Sets the calling thread's kernel name to "qdrm:" + name (cut to the kernel's limit).
// The process's initial thread keeps its kernel name, which is the process name.
void SetThreadName(pthread_t thread, std::string_view name);

// The registered name of `thread`, copied. Without one: the handle in "%p" form
// when `fallback` is set, else empty.
ThreadName GetThreadName(pthread_t thread, bool fallback);

// Renames the calling thread for the length of a scope.
class ThreadNameScope {
public:
    explicit ThreadNameScope(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~ThreadNameScope();
    ThreadNameScope(const ThreadNameScope&) = delete;
    ThreadNameScope& operator=(const ThreadNameScope&) = delete;

    static void SetName(std::string_view name);
    // Fork hook of the registry; nothing to do here.
    static void Forked(bool /*parent*/) {}

    static inline pthread_t s_mainThreadID{};

private:
    std::string m_previousName;
};

}  // namespace qdrm::lib
