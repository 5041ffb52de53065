#pragma once
// What hub snapshots ask of the battery monitor: the current record of the device
// with a USB serial number. The monitor registers itself as the current lookup;
// until one is registered no device has a record.
#include <memory>
#include <string_view>

#include "qdrmapi/battery/BatteryReading.h"

namespace qdrm::api {

class IBatteryDataLookup {
public:
    virtual ~IBatteryDataLookup() = default;

    // Fills `reading` with the record of the device and returns true; false when
    // there is none. With `includeSecondary` the monitor's second table is asked too.
    virtual bool GetBatteryData(std::string_view usbSerialNumber, bool includeSecondary,
                                BatteryReading& reading) const = 0;

    static std::shared_ptr<const IBatteryDataLookup> Current();
    static void SetCurrent(std::shared_ptr<const IBatteryDataLookup> lookup);
};

}  // namespace qdrm::api
