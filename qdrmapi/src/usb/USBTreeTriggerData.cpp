/*
 * Keeps the times of the first and last trigger since the last Consume, with a default TimePoint
 * meaning none. Trigger widens the span, Consume takes it and leaves it empty, and += merges
 * another span in.
 */
#include "qdrmapi/usb/USBTreeTriggerData.h"

#include <algorithm>

namespace qdrm::api {

void USBTreeTriggerData::Trigger() {
    std::lock_guard lock(m_mutex);
    const TimePoint now = std::chrono::steady_clock::now();
    if (m_first == TimePoint{}) m_first = now;
    m_last = now;
}

std::pair<USBTreeTriggerData::TimePoint, USBTreeTriggerData::TimePoint> USBTreeTriggerData::Consume() {
    std::lock_guard lock(m_mutex);
    // Both times go under one lock, so a trigger arriving later starts a new span.
    return {std::exchange(m_first, TimePoint{}), std::exchange(m_last, TimePoint{})};
}

USBTreeTriggerData::operator bool() const {
    std::lock_guard lock(m_mutex);
    return m_first != TimePoint{} || m_last != TimePoint{};
}

USBTreeTriggerData& USBTreeTriggerData::operator+=(const USBTreeTriggerData& other) {
    if (&other == this) return *this;
    std::lock_guard lock(m_mutex);
    // A start already recorded here stays, even if the other's is earlier.
    if (m_first == TimePoint{}) m_first = other.m_first;
    m_last = std::max(m_last, other.m_last);
    return *this;
}

void USBTreeTriggerData::Swap(USBTreeTriggerData& other) {
    std::lock_guard lock(m_mutex);
    std::swap(m_first, other.m_first);
    std::swap(m_last, other.m_last);
}

}  // namespace qdrm::api
