#pragma once
// Battery records by USB serial number, registered as the battery monitor's records
// for as long as a test holds them.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"

namespace qdrm::test {

// A record whose values the test sets; its updates run `m_query` (nothing by default),
// and its pairing and reboot requests are recorded.
class FakeBatteryData : public api::BatteryData {
public:
    explicit FakeBatteryData(api::USBDeviceType type = api::USBDeviceType::Apple, std::string serial = {})
        : BatteryData(std::move(serial), api::BatteryDataSource::None), m_type(type) {}

    api::USBDeviceType GetType() const override { return m_type; }
    api::BatteryDataSource GetBatteryDataSource() const override { return Values().m_dataSource; }
    bool IsPairingSupported() const override { return m_type == api::USBDeviceType::Apple; }
    bool InitiatePairing(bool pair) override {
        std::lock_guard lock(m_requestMutex);
        m_pairings.push_back(pair);
        return pair;
    }
    // Fails with "no answer" when m_failReboot is set.
    bool RebootDevice(std::string& error) override {
        std::lock_guard lock(m_requestMutex);
        ++m_reboots;
        if (m_failReboot) error = "no answer";
        return !m_failReboot;
    }

    // Publishes values at once.
    void Set(api::BatteryValues values) { Publish(std::move(values)); }
    // Changes the published values.
    void Change(const std::function<void(api::BatteryValues&)>& change) { ChangeValues(change); }

    std::function<bool(api::BatteryValues&)> m_query;
    bool m_failReboot = false;
    std::vector<bool> m_pairings;
    int m_reboots = 0;

protected:
    bool QueryImpl(api::BatteryValues& values) override { return m_query && m_query(values); }

private:
    const api::USBDeviceType m_type;
    std::mutex m_requestMutex;
};

class FakeBatteryRecords : public api::IBatteryRecords {
public:
    std::shared_ptr<api::BatteryData> GetBatteryData(std::string_view serial, bool includeRemoved) const override {
        std::lock_guard lock(m_mutex);
        if (m_onLookup) m_onLookup();
        auto found = m_records.find(std::string(serial));
        if (found != m_records.end()) return found->second;
        if (!includeRemoved) return nullptr;
        found = m_removed.find(std::string(serial));
        return found == m_removed.end() ? nullptr : found->second;
    }

    std::map<std::string, std::shared_ptr<FakeBatteryData>> m_records;
    // Records of devices that have gone.
    std::map<std::string, std::shared_ptr<FakeBatteryData>> m_removed;
    // Called at every lookup, under the records' lock.
    std::function<void()> m_onLookup;
    mutable std::mutex m_mutex;
};

class ScopedBatteryRecords {
public:
    ScopedBatteryRecords() : m_records(std::make_shared<FakeBatteryRecords>()) {
        api::IBatteryRecords::SetCurrent(m_records);
    }
    ~ScopedBatteryRecords() { api::IBatteryRecords::SetCurrent(nullptr); }
    ScopedBatteryRecords(const ScopedBatteryRecords&) = delete;
    ScopedBatteryRecords& operator=(const ScopedBatteryRecords&) = delete;

    FakeBatteryRecords* operator->() const { return m_records.get(); }
    // A new record for the serial number, updated just now with `values`.
    FakeBatteryData& Add(const std::string& serial, api::BatteryValues values = {},
                         api::USBDeviceType type = api::USBDeviceType::Apple) {
        auto record = std::make_shared<FakeBatteryData>(type, serial);
        if (values.m_currentTime == api::BatteryValues::WallTime{})
            values.m_currentTime = std::chrono::system_clock::now();
        record->Set(std::move(values));
        std::lock_guard lock(m_records->m_mutex);
        m_records->m_records[serial] = record;
        return *record;
    }

private:
    std::shared_ptr<FakeBatteryRecords> m_records;
};

}  // namespace qdrm::test
