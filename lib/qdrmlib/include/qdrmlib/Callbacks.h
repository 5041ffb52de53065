#pragma once
// A typed set of subscriber callbacks. A subscriber keeps the handle that Register
// returns; the subscription lasts exactly as long as some owner holds it. Notify
// calls every callback in registration order on the calling thread, under the set's
// lock: callbacks of one set never overlap, and once a handle has been dropped (on
// another thread) its callback is not running and will not run again.
//
// The lock is held while callbacks run and is not recursive: a callback must not
// Register on, or Notify, its own set. Dropping a handle of that set (its own
// included) or calling UnregisterAll there is logged and takes effect at the end of
// the round; destroying the set from inside its own callback ends the process.
// Removed callables are destroyed after the lock is released, so one may own handles
// of its own set.
#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qdrm::lib {

// What subscribers hold; handles of sets of different signatures fit one container.
class CallbackHandleImplBase {
public:
    virtual ~CallbackHandleImplBase() = default;
};

namespace detail {
// Logs that a callback removed a subscription of the set that is calling it.
void ReportUnregisterDuringNotify();
// Logs that a set is being destroyed by one of its own callbacks, and ends the process.
[[noreturn]] void ReportDestroyedDuringNotify();
}  // namespace detail

template <typename F>
class Callbacks;

template <typename F>
class CallbackHandleImpl final : public CallbackHandleImplBase {
public:
    CallbackHandleImpl(std::uint64_t id, Callbacks<F>* owner) : m_id(id), m_owner(owner) {}
    ~CallbackHandleImpl() override {
        if (m_owner) m_owner->Unregister(*this);
    }
    CallbackHandleImpl(const CallbackHandleImpl&) = delete;
    CallbackHandleImpl& operator=(const CallbackHandleImpl&) = delete;

    std::uint64_t Id() const noexcept { return m_id; }

private:
    friend class Callbacks<F>;
    std::uint64_t m_id;
    // Null once the set has let go of the handle; its destruction then does nothing.
    Callbacks<F>* m_owner;
};

template <typename F>
class Callbacks {
public:
    struct CallbackEntry {
        std::weak_ptr<CallbackHandleImplBase> handle;
        F callback;
        // Removed by its own set's callback while Notify ran; erased when Notify ends.
        bool removed = false;
    };

    Callbacks() = default;
    Callbacks(const Callbacks&) = delete;
    Callbacks& operator=(const Callbacks&) = delete;
    ~Callbacks() {
        if (m_notifyThread.load(std::memory_order_acquire) == std::this_thread::get_id())
            detail::ReportDestroyedDuringNotify();
        UnregisterAll();
    }

    std::shared_ptr<CallbackHandleImplBase> Register(const F& callback) {
        const std::uint64_t id = m_nextCallbackID.fetch_add(1, std::memory_order_relaxed);
        auto handle = std::make_shared<CallbackHandleImpl<F>>(id, this);
        std::lock_guard lock(m_mutex);
        CallbackEntry& entry = m_callbacks[id];
        entry.callback = callback;
        entry.handle = handle;
        m_count.store(m_callbacks.size(), std::memory_order_relaxed);
        return handle;
    }

    void Unregister(const CallbackHandleImpl<F>& handle) {
        if (OnNotifyingThread()) {
            // The lock is ours already (held by Notify further up this stack): taking it
            // again would deadlock, and erasing now could destroy the running callable.
            detail::ReportUnregisterDuringNotify();
            auto found = m_callbacks.find(handle.m_id);
            if (found != m_callbacks.end()) MarkRemoved(found->second);
            return;
        }
        // Declared before the lock, so the callable goes after the lock is released.
        typename Map::node_type removed;
        std::lock_guard lock(m_mutex);
        removed = m_callbacks.extract(handle.m_id);
        m_count.store(m_callbacks.size(), std::memory_order_relaxed);
    }

    void UnregisterAll() {
        const bool deferred = OnNotifyingThread();
        if (deferred) detail::ReportUnregisterDuringNotify();
        Map removed;
        std::unique_lock lock(m_mutex, std::defer_lock);
        if (!deferred) lock.lock();
        for (auto& [id, entry] : m_callbacks) {
            if (auto strong = entry.handle.lock()) static_cast<CallbackHandleImpl<F>&>(*strong).m_owner = nullptr;
            if (deferred) MarkRemoved(entry);
        }
        if (!deferred) {
            removed.swap(m_callbacks);
            m_count.store(0, std::memory_order_relaxed);
        }
    }

    template <typename... Args>
    void Notify(Args&&... args) const {
        Map removed;  // entries removed during the round; destroyed after unlocking
        std::lock_guard lock(m_mutex);
        if (m_callbacks.empty()) return;
        m_notifyThread.store(std::this_thread::get_id(), std::memory_order_release);
        struct EndOfNotify {
            const Callbacks& set;
            Map& removed;
            ~EndOfNotify() {
                set.m_notifyThread.store(std::thread::id(), std::memory_order_release);
                set.TakeRemoved(removed);
            }
        } end{*this, removed};
        for (auto& [id, entry] : m_callbacks) {
            // Arguments are passed as lvalues, so each callback copies by-value
            // parameters afresh and none sees another's changes.
            if (!entry.removed) entry.callback(args...);
        }
    }

    std::uint64_t Count() const noexcept { return m_count.load(std::memory_order_relaxed); }

private:
    bool OnNotifyingThread() const noexcept {
        return m_notifyThread.load(std::memory_order_acquire) == std::this_thread::get_id();
    }
    void MarkRemoved(CallbackEntry& entry) const {
        entry.removed = true;
        m_hasRemoved = true;
    }
    using Map = std::map<std::uint64_t, CallbackEntry>;

    // Called with the lock held, after the last callback of a Notify has returned: moves
    // the entries removed meanwhile into `removed`, for the caller to destroy unlocked.
    void TakeRemoved(Map& removed) const noexcept {
        if (!m_hasRemoved) return;
        m_hasRemoved = false;
        for (auto it = m_callbacks.begin(); it != m_callbacks.end();) {
            const auto next = std::next(it);
            if (it->second.removed) removed.insert(m_callbacks.extract(it));
            it = next;
        }
        m_count.store(m_callbacks.size(), std::memory_order_relaxed);
    }

    // Mutable so that the const Notify can finish removals asked for by its callbacks.
    mutable Map m_callbacks;
    mutable std::mutex m_mutex;
    mutable std::atomic<std::thread::id> m_notifyThread{};
    mutable std::atomic<std::uint64_t> m_count{0};
    mutable bool m_hasRemoved = false;

    // Ids are unique per signature across all sets and never reused; the first is 1.
    static inline std::atomic<std::uint64_t> m_nextCallbackID{1};
};

}  // namespace qdrm::lib
