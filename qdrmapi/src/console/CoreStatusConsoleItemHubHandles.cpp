/*
 * Shows how many device handles are open in total and, when expanded, one line for each entry that
 * DeviceHandleCount reports, keyed by the hub's serial number.
 */
#include <list>

#include "ConsoleHubNames.h"
#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmapi/device/DeviceHandle.h"

namespace qdrm::api {

bool CoreStatusConsoleItemHubHandles::IsExpandable() const { return DeviceHandleCount::GetTotalHandleCount() > 0; }

void CoreStatusConsoleItemHubHandles::UpdateContent() {
    AddHeader("    Hub Handles: \033[92m%zu\033[39m",
              static_cast<std::size_t>(DeviceHandleCount::GetTotalHandleCount()));
    if (!m_expanded) return;
    std::list<DeviceHandleCount::DeviceInfo> handles;
    // The list is fetched after the header's count, so the two can differ if a handle opens or
    // closes in between.
    DeviceHandleCount::GetOpenDeviceHandles(handles);
    for (const auto& info : handles) {
        const std::string& serial = info.descriptor.GetSerialNumber();
        // A hub with dynamic addresses is shown by its members' addresses, without its model.
        if (info.descriptor.GetDynamicAddresses().empty())
            AddLine(serial, "%s on %s (%s%s%s)", PrintableText(info.model).c_str(),
                    PrintableText(info.descriptor.GetAddress()).c_str(), HighlightOn(serial),
                    PrintableText(serial).c_str(), HighlightOff(serial));
        else
            AddLine(serial, "Dynamic Hub on %s (%s%s%s)", JoinedMemberAddresses(info.descriptor).c_str(),
                    HighlightOn(serial), PrintableText(serial).c_str(), HighlightOff(serial));
    }
}

}  // namespace qdrm::api
