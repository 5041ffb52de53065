#pragma once
// Marks the calling thread as inside a serial link's callback to a local hub for the
// life of the scope: the serial worker thread, which alone delivers the hub's replies.
// What the callback changed of the hub is told to the waits on the hub's state as the
// scope ends.
#include "qdrmlib/WaitSignal.h"

namespace qdrm::api::detail {

class LinkCallbackScope {
public:
    explicit LinkCallbackScope(const lib::WaitSignal& changed) noexcept : m_changed(changed) { ++m_depth; }
    ~LinkCallbackScope() {
        --m_depth;
        if (!m_quiet) m_changed.Notify();
    }
    // The callback changed nothing a wait on the hub looks at (a reply line joined the
    // block being collected): its end wakes no wait. Every line of every reply of every hub
    // passes here, and a wake-up for each cost more than the line itself.
    void NothingChanged() noexcept { m_quiet = true; }
    LinkCallbackScope(const LinkCallbackScope&) = delete;
    LinkCallbackScope& operator=(const LinkCallbackScope&) = delete;

    static bool Inside() noexcept { return m_depth > 0; }

private:
    const lib::WaitSignal& m_changed;
    bool m_quiet = false;
    static inline thread_local int m_depth = 0;
};

}  // namespace qdrm::api::detail
