/*
 * Keeps, per organisation and serial number, when a failed post may go again and whether an
 * unanswered one waits for a reconcile. The two are independent: Unsettled leaves the pause as it
 * was, so a sender has to ask both Wait and IsUnsettled. One mutex guards the entries, and pauses
 * run on the steady clock, so setting the system time does not shift them.
 */
#include "CloudRetries.h"

#include <algorithm>

namespace qdrm::api::cloudsync {

// A longest pause below the first one is raised to it, so the first pause is never cut short.
CloudRetries::CloudRetries(std::chrono::milliseconds firstPause, std::chrono::milliseconds longestPause)
    : m_firstPause(firstPause), m_longestPause(std::max(firstPause, longestPause)) {}

std::chrono::milliseconds CloudRetries::Failed(const std::string& organisation, const std::string& serialNumber) {
    std::lock_guard lock(m_mutex);
    Entry& entry = m_entries[{organisation, serialNumber}];
    entry.unsettled = false;
    // With a first pause of 1 s and a longest of 5 s, failures in a row give 1, 2, 4, 5 and 5 s.
    // The loop stops at the limit, so a high count cannot overflow the pause.
    auto pause = m_firstPause;
    // Doubled once per earlier failure, stopping at the longest pause.
    for (int i = 0; i < entry.failures && pause < m_longestPause; ++i) pause *= 2;
    pause = std::min(pause, m_longestPause);
    ++entry.failures;
    entry.notBefore = Clock::now() + pause;
    return pause;
}

void CloudRetries::Unsettled(const std::string& organisation, const std::string& serialNumber) {
    std::lock_guard lock(m_mutex);
    // The failure count stays, so a later Failed goes on doubling from there.
    m_entries[{organisation, serialNumber}].unsettled = true;
}

void CloudRetries::Forget(const std::string& organisation, const std::string& serialNumber) {
    std::lock_guard lock(m_mutex);
    m_entries.erase({organisation, serialNumber});
}

std::chrono::milliseconds CloudRetries::Wait(const std::string& organisation, const std::string& serialNumber) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find({organisation, serialNumber});
    if (found == m_entries.end()) return {};
    const auto left = found->second.notBefore - Clock::now();
    if (left <= Clock::duration::zero()) return {};
    // Rounded up: a pass a little early would find the item still waiting.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool CloudRetries::IsUnsettled(const std::string& organisation, const std::string& serialNumber) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find({organisation, serialNumber});
    return found != m_entries.end() && found->second.unsettled;
}

std::vector<std::string> CloudRetries::UnsettledOf(const std::string& organisation) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> serials;
    // Keys sort by organisation, then serial number, and the empty serial sorts first, so this
    // starts at the organisation's first entry.
    for (auto it = m_entries.lower_bound({organisation, std::string()});
         it != m_entries.end() && it->first.first == organisation; ++it)
        if (it->second.unsettled) serials.push_back(it->first.second);
    return serials;
}

}  // namespace qdrm::api::cloudsync
