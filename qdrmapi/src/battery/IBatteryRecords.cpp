/*
 * Registers the current source of battery records and finds one device's record through it.
 */
#include "qdrmapi/battery/IBatteryRecords.h"

#include <utility>

#include "qdrmapi/RegisteredLookup.h"

namespace qdrm::api {

std::shared_ptr<const IBatteryRecords> IBatteryRecords::Current() { return RegisteredLookup<const IBatteryRecords>::Get(); }

void IBatteryRecords::SetCurrent(std::shared_ptr<const IBatteryRecords> records) {
    RegisteredLookup<const IBatteryRecords>::Set(std::move(records));
}

std::shared_ptr<BatteryData> IBatteryRecords::Find(std::string_view usbSerialNumber) {
    const auto records = Current();
    // A missing registration and an empty serial number both give null, so callers need one check
    // for every kind of absence.
    if (!records || usbSerialNumber.empty()) return nullptr;
    return records->GetBatteryData(usbSerialNumber, false);
}

}  // namespace qdrm::api
