#pragma once
// How far one queued firmware update of a hub got, for the client that asked for it:
// the update's task marks it, the client waits on it and answers from it rather than
// from whatever the hub shows when it happens to look.
#include <atomic>

#include "qdrmlib/WaitSignal.h"

namespace qdrm::api {

class FirmwareUpdateStart {
public:
    // The hub was handed to the updater: the update ran, whatever came of it.
    void SetBegan() noexcept {
        m_began.store(true, std::memory_order_release);
        m_changed.Notify();
    }
    // The update is over; its error text, if any, was written before.
    void SetEnded() noexcept {
        m_ended.store(true, std::memory_order_release);
        m_changed.Notify();
    }
    // Notified after each of the two marks.
    const lib::WaitSignal& Changed() const noexcept { return m_changed; }
    bool Began() const noexcept { return m_began.load(std::memory_order_acquire); }
    bool Ended() const noexcept { return m_ended.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_began{false};
    std::atomic<bool> m_ended{false};
    lib::WaitSignal m_changed;
};

}  // namespace qdrm::api
