/*
 * Keeps one log throttle for each organisation and hub that devices wait for: Waiting creates and
 * feeds it during a pass, and PassEnded closes those the pass did not meet.
 */
#include "CloudHubWaits.h"

#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api::cloudsync {

void CloudHubWaits::Waiting(const std::string& organisation, const std::string& hubSerial,
                            const std::string& deviceSerial) {
    std::lock_guard lock(m_mutex);
    auto& wait = m_waits[{organisation, hubSerial}];
    if (!wait)
        wait = std::make_unique<lib::RepeatedFault>(
            "[" + http::QuotedForLog(organisation) + "] Hub not yet posted : " + PrintableText(hubSerial), lib::RepeatedFault::kPeriod,
            std::chrono::steady_clock::now, lib::logger::level::Info);
    wait->Occurred("device %s waits for it", PrintableText(deviceSerial).c_str());
}

void CloudHubWaits::PassEnded(const std::string& organisation, const std::set<std::string>& hubsWaitedFor) {
    std::lock_guard lock(m_mutex);
    // Keys sort by organisation first, so an empty serial finds the organisation's first entry and
    // the loop ends at the next organisation's.
    for (auto it = m_waits.lower_bound({organisation, std::string()});
         it != m_waits.end() && it->first.first == organisation;) {
        if (hubsWaitedFor.count(it->first.second)) {
            ++it;
            continue;
        }
        // Cleared must come first, since erasing destroys the fault.
        it->second->Cleared();
        it = m_waits.erase(it);
    }
}

}  // namespace qdrm::api::cloudsync
