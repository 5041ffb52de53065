#pragma once
// The process-wide current instance of a lookup interface that hub state reads
// (the USB tree, the battery monitor). The owning subsystem registers itself and
// removes itself again; until then readers find none.
#include <memory>
#include <mutex>
#include <utility>

namespace qdrm::api {

template <typename T>
class RegisteredLookup {
public:
    // Callers keep the returned pointer for the duration of one search, so a
    // lookup replaced meanwhile stays alive.
    static std::shared_ptr<const T> Get() {
        std::lock_guard lock(m_mutex);
        return m_current;
    }

    static void Set(std::shared_ptr<const T> lookup) {
        std::shared_ptr<const T> previous;
        {
            std::lock_guard lock(m_mutex);
            previous = std::exchange(m_current, std::move(lookup));
        }
        // The previous lookup, if this held its last reference, goes outside the lock.
    }

private:
    static inline std::mutex m_mutex;
    static inline std::shared_ptr<const T> m_current;
};

}  // namespace qdrm::api
