/*
 * Lists the device handles that DaemonHandleManager holds open, with the time left before each
 * reaches the idle limit. IsExpandable and UpdateContent each take a fresh snapshot through
 * OpenedHandles, so the header count and the lines of one pass agree, since both come from the
 * same vector.
 */
#include <chrono>
#include <vector>

#include "ConsoleHubNames.h"
#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmlib/PrettyFormat.h"

namespace qdrm::api {

namespace {

std::vector<DaemonHandleManager::GetOpenedDeviceInfoEntry> OpenedHandles() {
    std::vector<DaemonHandleManager::GetOpenedDeviceInfoEntry> entries;
    // Without a manager the list stays empty, which shows as a count of zero and a section that
    // can't be expanded.
    if (const auto* manager = DaemonHandleManager::Instance()) manager->GetOpenedDeviceInfo(entries);
    return entries;
}

}  // namespace

bool CoreStatusConsoleItemAPIHubHandles::IsExpandable() const { return !OpenedHandles().empty(); }

void CoreStatusConsoleItemAPIHubHandles::UpdateContent() {
    // Each entry holds a handle of its own, so its hub stays while it is read.
    const auto entries = OpenedHandles();
    AddHeader("API Hub Handles: \033[92m%zu\033[39m", entries.size());
    if (!m_expanded) return;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : entries) {
        if (!entry.m_device) continue;
        const common::ConnectionDescriptor descriptor = entry.m_device->CopyDescriptor();
        const std::string& serial = descriptor.GetSerialNumber();
        // Time left is last use plus limit minus now: with a limit of 60 s, a handle last used 45
        // s ago would show 15 s. It turns negative for an entry that is still listed past the
        // limit.
        const auto left = entry.m_lastUsed + DaemonHandleManager::kIdleLimit - now;
        FixedString<32> time;
        chrono::PrettyDuration(time, left);
        if (descriptor.GetDynamicAddresses().empty()) {
            std::string model;
            {
                // The model is copied out so that the identity accessor is gone before the line is
                // formatted.
                const auto identity = entry.m_device->GetData_id();
                model = identity->m_model;
            }
            AddLine(serial, "%d: %s on %s (%s%s%s) %s%s", entry.m_handle, PrintableText(model).c_str(),
                    PrintableText(descriptor.GetAddress()).c_str(), HighlightOn(serial), PrintableText(serial).c_str(),
                    HighlightOff(serial), TimeLeftColour(left), time.c_str());
        } else {
            AddLine(serial, "%d: Dynamic Hub on %s (%s%s%s) %s%s", entry.m_handle,
                    JoinedMemberAddresses(descriptor).c_str(), HighlightOn(serial), PrintableText(serial).c_str(),
                    HighlightOff(serial), TimeLeftColour(left), time.c_str());
        }
    }
}

}  // namespace qdrm::api
