/*
 * Works out how long to hold off after a failed accept, with the pause doubling up to a ceiling
 * while failures go on, and reports them through a RepeatedFault.
 */
#include "qdrmlib/AcceptPause.h"

#include <algorithm>

namespace qdrm::lib {

AcceptPause::AcceptPause(std::string who, std::chrono::milliseconds first, std::chrono::milliseconds longest,
                         std::chrono::steady_clock::duration quiet)
    : m_first(std::clamp(first, std::chrono::milliseconds(1), longest)),
      m_longest(longest),
      m_fault(RepeatedFault::CausedFromOutside(std::move(who) + ": accept failed with error", logger::level::Error,
                                               quiet)) {}

std::chrono::milliseconds AcceptPause::Failed(const std::string& reason) {
    // With a first pause of 100 ms and a longest of 500 ms, successive failures give 100, 200,
    // 400, 500, 500.
    m_pause = Failing() ? std::min(m_pause * 2, m_longest) : m_first;
    m_fault.Occurred("%s; accepting again after a pause", reason.c_str());
    return m_pause;
}

void AcceptPause::Ended() {
    if (!Failing()) return;
    m_pause = std::chrono::milliseconds(0);
    // The fault ends by quiet period, so its log episode stays open here: a failure soon after is
    // counted, not logged as new.
    m_fault.Cleared();
}

}  // namespace qdrm::lib
