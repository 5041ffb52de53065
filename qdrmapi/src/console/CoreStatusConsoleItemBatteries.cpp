/*
 * Shows the battery records of BatteryMonitor, with a header that tells either the time to the
 * next update or that one is running. When expanded, a line is put together piece by piece for
 * each record: device type, serial number, then phone details and last error where they exist.
 */
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

void CoreStatusConsoleItemBatteries::UpdateContent() {
    const BatteryMonitor* monitor = BatteryMonitor::Instance();
    // With no monitor the records are empty and the header shows zero without a time or an update
    // mark.
    const BatteryMonitor::Records records = monitor ? monitor->GetConsoleBatteryInfo() : BatteryMonitor::Records();
    FixedString<64> when;
    // The countdown is drawn only while no update runs; a nonzero count gives the update mark
    // instead.
    if (monitor && monitor->UpdatesRunning() == 0) {
        const auto left = monitor->GetConsoleBatteryWhenToUpdate();
        FixedString<32> time;
        chrono::PrettyDuration(time, left);
        when.sprintf(" %s[%s]\033[39m", TimeLeftColour(left), time.c_str());
    } else if (monitor) {
        when.append("\033[33m [UPDATING]\033[39m");
    }
    AddHeader("   Battery Info: \033[92m%zu\033[39m%s", records.size(), when.c_str());
    if (!m_expanded) return;
    for (const auto& [serial, record] : records) {
        if (!record) continue;
        const BatteryValues values = record->Values();
        std::string line;
        switch (record->GetType()) {
            case USBDeviceType::Android: line = "Android "; break;
            case USBDeviceType::Apple: line = "Apple   "; break;
            default: break;
        }
        // What the phone and its USB strings say is drawn escaped.
        line += HighlightOn(serial);
        line += PrintableText(serial);
        line += "\033[39m";
        FixedString<128> part;
        if (!values.m_phoneSerialNumber.empty()) {
            part.sprintf(": %s %s @ %d%%", PrintableText(values.m_phoneSerialNumber).c_str(),
                         PrintableText(values.m_phoneIdentity).c_str(), values.m_currentLevel);
            line += part.view();
        }
        // The error is added after the phone's details, not in their place, so a record can show
        // both.
        if (!values.m_lastError.empty()) {
            part.sprintf(": \033[93m%s\033[39m", PrintableText(values.m_lastError).c_str());
            line += part.view();
        }
        AddText({}, line);
    }
}

}  // namespace qdrm::api
