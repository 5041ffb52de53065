#pragma once
// Lets jobs and timer jobs of the USB tree run only while the tree exists: a job
// enters the gate before it touches the tree, and the tree's destructor closes the
// gate and waits for the jobs inside. Jobs queued earlier find it closed and end.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qdrm::api {

class USBTreeJobGate {
public:
    // Runs `work` unless the gate is closed.
    template <typename Work>
    static void Run(const std::shared_ptr<USBTreeJobGate>& gate, Work&& work) {
        {
            std::lock_guard lock(gate->m_mutex);
            if (gate->m_closed) return;
            ++gate->m_inside;
        }
        struct Leave {
            USBTreeJobGate& gate;
            ~Leave() {
                std::lock_guard lock(gate.m_mutex);
                if (--gate.m_inside == 0) gate.m_empty.notify_all();
            }
        } leave{*gate};
        work();
    }

    // A job that runs `work` through the gate.
    static std::function<void()> Wrap(std::shared_ptr<USBTreeJobGate> gate, std::function<void()> work) {
        return [gate = std::move(gate), work = std::move(work)] { Run(gate, work); };
    }

    // No job enters from now on; waits until the jobs inside have left.
    void Close() {
        std::unique_lock lock(m_mutex);
        m_closed = true;
        m_empty.wait(lock, [this] { return m_inside == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_empty;
    bool m_closed = false;
    int m_inside = 0;
};

}  // namespace qdrm::api
