#pragma once
// A battery monitor made of a map from USB serial number to record, registered as
// the current lookup for as long as a test holds it.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qdrmapi/battery/IBatteryDataLookup.h"

namespace qdrm::test {

class FakeBatteryMonitor : public api::IBatteryDataLookup {
public:
    bool GetBatteryData(std::string_view usbSerialNumber, bool includeSecondary,
                        api::BatteryReading& reading) const override {
        const std::string key(usbSerialNumber);
        auto found = m_records.find(key);
        if (found == m_records.end() && includeSecondary) {
            found = m_secondary.find(key);
            if (found == m_secondary.end()) return false;
        } else if (found == m_records.end()) {
            return false;
        }
        reading = found->second;
        return true;
    }

    // Records the reboot; the serial numbers in m_failReboot fail with "no answer".
    bool RebootDevice(std::string_view usbSerialNumber, std::string& reason) const override {
        std::lock_guard lock(m_rebootMutex);
        m_rebooted.emplace_back(usbSerialNumber);
        if (m_failReboot.count(std::string(usbSerialNumber)) == 0) return true;
        reason = "no answer";
        return false;
    }

    std::map<std::string, api::BatteryReading> m_records;
    // Asked only with includeSecondary, which snapshots never pass.
    std::map<std::string, api::BatteryReading> m_secondary;
    std::set<std::string> m_failReboot;
    mutable std::vector<std::string> m_rebooted;
    mutable std::mutex m_rebootMutex;
};

class ScopedBatteryMonitor {
public:
    ScopedBatteryMonitor() : m_monitor(std::make_shared<FakeBatteryMonitor>()) {
        api::IBatteryDataLookup::SetCurrent(m_monitor);
    }
    ~ScopedBatteryMonitor() { api::IBatteryDataLookup::SetCurrent(nullptr); }
    ScopedBatteryMonitor(const ScopedBatteryMonitor&) = delete;
    ScopedBatteryMonitor& operator=(const ScopedBatteryMonitor&) = delete;

    FakeBatteryMonitor* operator->() const { return m_monitor.get(); }

private:
    std::shared_ptr<FakeBatteryMonitor> m_monitor;
};

}  // namespace qdrm::test
