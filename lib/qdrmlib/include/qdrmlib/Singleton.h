#pragma once
// Base of every process-wide object: one instance per class, created once under a
// lock and destroyed explicitly in the service's shutdown order.
#include <atomic>
#include <mutex>
#include <utility>

namespace qdrm::lib {

namespace detail {
// Logs "Trying to create more than once instance of Singleton" at ASSERT and ends the process.
[[noreturn]] void SingletonCreatedTwice();
}  // namespace detail

template <typename T>
class Singleton {
public:
    // The instance, or null. Published with release ordering, so a reader on any
    // thread that sees the pointer also sees the finished object.
    static T* Instance() noexcept { return m_singletonInstance.load(std::memory_order_acquire); }

    // Returns the existing instance, or creates it with `args` (ignored when one exists).
    template <typename... Args>
    static T& CreateOnce(Args&&... args) {
        if (T* existing = Instance()) return *existing;
        std::lock_guard lock(m_singletonMutex);
        if (T* existing = m_singletonInstance.load(std::memory_order_relaxed)) return *existing;
        return Install(std::forward<Args>(args)...);
    }

    // Creates the instance; over an existing one the process ends.
    template <typename... Args>
    static T& Create(Args&&... args) {
        std::lock_guard lock(m_singletonMutex);
        return Install(std::forward<Args>(args)...);
    }

    // Destroys the instance if there is one; the class may be created again afterwards.
    static void Destroy() {
        if (!Instance()) return;
        std::lock_guard lock(m_singletonMutex);
        T* instance = m_singletonInstance.exchange(nullptr, std::memory_order_acq_rel);
        delete instance;
    }

    // Gives the instance up without destroying it, for an object that threads still use
    // while the process ends; the class may be created again afterwards.
    static T* Release() {
        std::lock_guard lock(m_singletonMutex);
        return m_singletonInstance.exchange(nullptr, std::memory_order_acq_rel);
    }

    // Guards creation and destruction of the instance.
    static inline std::mutex m_singletonMutex;

protected:
    Singleton() {
        if (Instance()) detail::SingletonCreatedTwice();
    }
    virtual ~Singleton() = default;
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

private:
    template <typename... Args>
    static T& Install(Args&&... args) {
        static_cast<void>(&m_atExit);  // instantiates the exit guard for this class
        T* created = new T(std::forward<Args>(args)...);
        m_singletonInstance.store(created, std::memory_order_release);
        return *created;
    }

    // Destroys an instance still present when the process exits.
    struct AtExit {
        ~AtExit() { delete m_singletonInstance.exchange(nullptr); }
    };

    static inline std::atomic<T*> m_singletonInstance{nullptr};
    static inline AtExit m_atExit{};
};

}  // namespace qdrm::lib
