#pragma once
// Battery records by USB serial number, registered as the battery monitor's records
// for as long as a test holds them.
#include <map>
#include <memory>
#include <string>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"

namespace qdrm::test {

class FakeBatteryData : public api::BatteryData {
public:
    bool IsPairingSupported() const override { return m_pairingSupported; }
    bool m_pairingSupported = true;
};

class FakeBatteryRecords : public api::IBatteryRecords {
public:
    std::shared_ptr<const api::BatteryData> GetBatteryData(std::string_view serial, bool includeRemoved) const override {
        auto found = m_records.find(std::string(serial));
        if (found != m_records.end()) return found->second;
        if (!includeRemoved) return nullptr;
        found = m_removed.find(std::string(serial));
        return found == m_removed.end() ? nullptr : found->second;
    }

    std::map<std::string, std::shared_ptr<FakeBatteryData>> m_records;
    // Records of devices that have gone.
    std::map<std::string, std::shared_ptr<FakeBatteryData>> m_removed;
};

class ScopedBatteryRecords {
public:
    ScopedBatteryRecords() : m_records(std::make_shared<FakeBatteryRecords>()) { api::IBatteryRecords::SetCurrent(m_records); }
    ~ScopedBatteryRecords() { api::IBatteryRecords::SetCurrent(nullptr); }
    ScopedBatteryRecords(const ScopedBatteryRecords&) = delete;
    ScopedBatteryRecords& operator=(const ScopedBatteryRecords&) = delete;

    FakeBatteryRecords* operator->() const { return m_records.get(); }
    // A new record for the serial number.
    FakeBatteryData& Add(const std::string& serial) {
        auto record = std::make_shared<FakeBatteryData>();
        m_records->m_records[serial] = record;
        return *record;
    }

private:
    std::shared_ptr<FakeBatteryRecords> m_records;
};

}  // namespace qdrm::test
