#pragma once
// Requests for a rescan of the USB tree not yet served: the times of the earliest and
// the latest of them on the monotonic clock (zero: none). All operations take one
// process-wide lock.
#include <chrono>
#include <mutex>
#include <utility>

namespace qdrm::api {

class USBTreeTriggerData {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Records a request now.
    void Trigger();
    // The pending requests' first and last time; none are pending afterwards.
    std::pair<TimePoint, TimePoint> Consume();
    // Requests are pending.
    explicit operator bool() const;
    // Takes over the other's requests: its first time when this has none, the later last time.
    USBTreeTriggerData& operator+=(const USBTreeTriggerData& other);
    // Exchanges the requests of the two.
    void Swap(USBTreeTriggerData& other);

private:
    static inline std::mutex m_mutex;
    TimePoint m_first{};
    TimePoint m_last{};
};

}  // namespace qdrm::api
