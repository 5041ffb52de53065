#pragma once
// What hub snapshots ask of the battery monitor: the current record of the device
// with a USB serial number. The monitor registers itself as the current lookup;
// until one is registered no device has a record.
#include <memory>
#include <string>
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
    // Reboots the device with a record; false with the reason otherwise. A lookup
    // without the monitor's device records cannot reboot anything.
    virtual bool RebootDevice(std::string_view usbSerialNumber, std::string& reason) const;

    static std::shared_ptr<const IBatteryDataLookup> Current();
    static void SetCurrent(std::shared_ptr<const IBatteryDataLookup> lookup);
};

}  // namespace qdrm::api
