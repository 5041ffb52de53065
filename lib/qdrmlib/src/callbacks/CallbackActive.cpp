/*
 * Polls the count of running callbacks until it reaches zero or the time is up, and tells by the
 * result whether it got there. A timeout of zero or less only looks, without sleeping.
 */
#include "qdrmlib/CallbackActive.h"

#include <chrono>
#include <thread>

#include "qdrmlib/Log.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

bool CallbackActive::Wait(std::int64_t timeoutMs) {
    using namespace std::chrono;
    if (m_active.load() > 0) {
        FixedString<32> timeout;
        chrono::PrettyDuration(timeout, duration_cast<nanoseconds>(milliseconds(timeoutMs)));
        QDRM_LOG_INFO("%s - Waiting %s for active callbacks to complete...", m_name.c_str(), timeout.c_str());
        const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
        if (timeoutMs > 0) {
            while (m_active.load() > 0) {
                // The deadline is tested after each sleep of 100 ms, so a timeout of 250 ms gives
                // up at about 300.
                std::this_thread::sleep_for(milliseconds(100));
                if (m_active.load() == 0) return true;
                if (steady_clock::now() >= deadline) break;
            }
        }
    }
    if (m_active.load() > 0) QDRM_LOG_WARN("%s - Timeout waiting for active callbacks to complete", m_name.c_str());
    return m_active.load() == 0;
}

}  // namespace qdrm::lib
