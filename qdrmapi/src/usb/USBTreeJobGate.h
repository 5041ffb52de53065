#pragma once
// Lets jobs and timer jobs of the USB tree run only while the tree exists: a job
// enters the gate before it touches the tree, and the tree's destructor closes the
// gate and waits for the jobs inside. Jobs queued earlier find it closed and end.
//
// Every lookup of the hub state passes the gate, from many threads at once, so
// entering and leaving are one atomic step each on a count that carries the closed
// bit; only a leave that empties a closed gate wakes the closing thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace qdrm::api {

class USBTreeJobGate {
public:
    // Runs `work` unless the gate is closed.
    template <typename Work>
    static void Run(const std::shared_ptr<USBTreeJobGate>& gate, Work&& work) {
        if (!gate->Enter()) return;
        struct Leave {
            USBTreeJobGate& gate;
            ~Leave() { gate.Leave(); }
        } leave{*gate};
        work();
    }

    // A job that runs `work` through the gate.
    static std::function<void()> Wrap(std::shared_ptr<USBTreeJobGate> gate, std::function<void()> work) {
        return [gate = std::move(gate), work = std::move(work)] { Run(gate, work); };
    }

    // No job enters from now on; waits until the jobs inside have left.
    void Close() {
        std::uint32_t state = m_state.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
        while (state != kClosed) {
            m_state.wait(state, std::memory_order_acquire);
            state = m_state.load(std::memory_order_acquire);
        }
    }

private:
    static constexpr std::uint32_t kClosed = 0x8000'0000u;

    // Counted in first, so that a Close that began earlier is seen; a job that finds
    // the gate closed counts itself out again.
    bool Enter() {
        if ((m_state.fetch_add(1, std::memory_order_acquire) & kClosed) == 0) return true;
        Leave();
        return false;
    }

    void Leave() {
        // The last to leave a closed gate may be what Close waits for.
        if (m_state.fetch_sub(1, std::memory_order_acq_rel) == (kClosed | 1)) m_state.notify_all();
    }

    // The jobs inside (and, for a moment, those turned away), with kClosed once closed.
    std::atomic<std::uint32_t> m_state{0};
};

}  // namespace qdrm::api
