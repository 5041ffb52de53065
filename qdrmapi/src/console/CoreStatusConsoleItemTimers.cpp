/*
 * Draws the timer part of the status console: a header with the counts and, once expanded, a line
 * for each pending timer, the soonest due first.
 */
#include <algorithm>
#include <vector>

#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

void CoreStatusConsoleItemTimers::UpdateContent() {
    const lib::TimerManager* timers = lib::TimerManager::Instance();
    AddHeader("         Timers: \033[92m%zu\033[39m (%d instances)", timers ? timers->NumberOfTimers() : 0,
              static_cast<int>(lib::InstanceTracker<lib::TimerHandleBase>::m_instances.load()));
    // The header is written even when the section is collapsed or no manager exists; only the list
    // needs both.
    if (!m_expanded || !timers) return;
    std::vector<lib::TimerManager::GetPendingTimerInfoEntry> pending;
    timers->GetPendingTimerInfo(pending);
    // Timers due at the same moment keep the order in which GetPendingTimerInfo gave them.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto& a, const auto& b) { return a.dueTime < b.dueTime; });
    // One clock reading serves all lines, so their remaining times compare.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& timer : pending) {
        FixedString<32> due;
        chrono::PrettyDuration(due, timer.dueTime - now);
        // A timer's name may quote a device or a client.
        AddLine({}, "%5zu: %s due: %s", static_cast<std::size_t>(timer.jobID), PrintableText(timer.name).c_str(),
                due.c_str());
    }
}

}  // namespace qdrm::api
