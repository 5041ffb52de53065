#pragma once
// The process-wide current instance of an interface that hub code asks (the USB tree,
// the battery monitor, hub discovery, the service core; a const T for read-only ones).
// The owning subsystem registers itself and removes itself again; until then callers
// find none.
#include <memory>
#include <mutex>
#include <utility>

namespace qdrm::api {

template <typename T>
class RegisteredLookup {
public:
    // Callers keep the returned pointer for the duration of one search, so a
    // lookup replaced meanwhile stays alive. The lock is held only to copy the pointer:
    // every port of every hub asks on each discovery, from many threads at once, and a
    // lock they shared would let them hold a replacement off for as long as they came.
    static std::shared_ptr<T> Get() {
        std::lock_guard lock(m_mutex);
        return m_current;
    }

    static void Set(std::shared_ptr<T> lookup) {
        std::shared_ptr<T> previous;
        {
            std::lock_guard lock(m_mutex);
            previous = std::exchange(m_current, std::move(lookup));
        }
        // The previous lookup, if this held its last reference, goes outside the lock.
    }

private:
    static inline std::mutex m_mutex;
    static inline std::shared_ptr<T> m_current;
};

}  // namespace qdrm::api
