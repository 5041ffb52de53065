// The JSON of an attached phone's battery record.
#include <chrono>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "JsonMembers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"

namespace qdrm::api {

namespace {

using detail::SetText;

// Fractions are cut off, not rounded: 1.9 seconds after the epoch gives 1.
std::int64_t EpochSeconds(BatteryValues::WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

// False means there was no record and the target is untouched. A phone that is not paired still
// gives true, with only the source, error, trust level and pairing members handled.
bool JsonRpcApi::AddBatteryInfo(json::ValueReference target, const std::shared_ptr<const BatteryData>& record) {
    if (!record) return false;
    // The checks and battery members below use this one local copy, so the trust level tested is
    // the one reported, even if the record changes meanwhile.
    const BatteryValues battery = record->Values();
    target["DataSource"] = GetBatteryDataSourceString(battery.m_dataSource);
    SetText(target, "LastError", battery.m_lastError);
    target["TrustLevel"] = GetTrustLevelString(battery.m_trustLevel);
    target["PairingSupported"] = record->IsPairingSupported();
    // Levels and times are read from a phone only once it trusts this computer.
    if (battery.m_trustLevel != TrustLevel::Paired) return true;
    // The level is written even at 0, since an empty battery is a real reading.
    target["CurrentLevel"] = battery.m_currentLevel;
    target["CurrentTime"] = EpochSeconds(battery.m_currentTime);
    target["StartingLevel"] = battery.m_startingLevel;
    target["StartingTime"] = EpochSeconds(battery.m_startingTime);
    // Capacities, health percentage and cycle count count as unknown at zero or below and are then
    // left out, so clients must expect them to be missing.
    if (battery.m_capacityNew > 0) target["CapacityNew"] = battery.m_capacityNew;
    if (battery.m_capacity > 0) target["Capacity"] = battery.m_capacity;
    if (battery.m_chargingStatus != ChargingStatus::None)
        target["ChargingStatus"] = GetBatteryChargingStatusString(battery.m_chargingStatus);
    if (battery.m_health != BatteryHealth::None) target["Health"] = GetBatteryHealthString(battery.m_health);
    if (battery.m_healthPercent > 0) target["HealthPercent"] = battery.m_healthPercent;
    // Zero cannot stand for a missing temperature, so the limit lies far below it: -5 is written,
    // -999 is not.
    if (battery.m_temperature > -999.0f) target["Temperature"] = static_cast<double>(battery.m_temperature);
    if (battery.m_cycleCount > 0) target["CycleCount"] = battery.m_cycleCount;
    return true;
}

// Looks the record up by the USB serial number and hands it to the overload above; with no record
// found the target stays untouched and the result is false.
bool JsonRpcApi::AddBatteryInfo(json::ValueReference target, const std::string& usbSerialNumber) {
    const auto record = IBatteryRecords::Find(usbSerialNumber);
    return record && AddBatteryInfo(target, record);
}

// Takes values instead of a record and does not look at the trust level; what is written depends
// on the values alone.
void JsonRpcApi::AddBatteryExtra(json::ValueReference target, const BatteryValues& record) {
    SetText(target, "PhoneSerialNumber", record.m_phoneSerialNumber);
    SetText(target, "PhoneIdentity", record.m_phoneIdentity);
    SetText(target, "PhoneModel", record.m_phoneModel);
    SetText(target, "IMEI", record.m_imei);
    SetText(target, "MacAddress", record.m_macAddress);
    SetText(target, "PhoneSoftwareVersion", record.m_phoneSoftwareVersion);
    if (record.m_phoneECID != 0) target["PhoneECID"] = record.m_phoneECID;
    // The OS type follows the product type, so it does not appear without it.
    if (!record.m_phoneProductType.empty()) {
        target["PhoneProductType"] = record.m_phoneProductType;
        target["PhoneOSType"] = record.m_phoneOSType;
    }
    SetText(target, "PhoneColour", record.m_phoneColour);
    // Either total is enough to create the object, and then all eight figures are written, zeros
    // included: a capacity of 0 with 500 available still gives the full set.
    if (record.m_totalDataCapacity != 0 || record.m_totalDataAvailable != 0) {
        json::ValueReference disk = target["PhoneDiskUsage"];
        disk["AmountDataAvailable"] = record.m_amountDataAvailable;
        disk["AmountDataReserved"] = record.m_amountDataReserved;
        disk["AmountRestoreAvailable"] = record.m_amountRestoreAvailable;
        disk["TotalDataAvailable"] = record.m_totalDataAvailable;
        disk["TotalDataCapacity"] = record.m_totalDataCapacity;
        disk["TotalDiskCapacity"] = record.m_totalDiskCapacity;
        disk["TotalSystemAvailable"] = record.m_totalSystemAvailable;
        disk["TotalSystemCapacity"] = record.m_totalSystemCapacity;
    }
    // Only the total decides; free memory of 0 is written beside a known total.
    if (record.m_totalMemory != 0) {
        json::ValueReference memory = target["PhoneMemory"];
        memory["TotalMemory"] = record.m_totalMemory;
        memory["FreeMemory"] = record.m_freeMemory;
    }
}

}  // namespace qdrm::api
