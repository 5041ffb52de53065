#pragma once
// What hub code asks of the battery monitor: the battery record of the phone or tablet
// with a USB serial number. The monitor registers itself as the current source and
// removes itself when it shuts down; until then no device has a record.
#include <memory>
#include <string_view>

namespace qdrm::api {

class BatteryData;

class IBatteryRecords {
public:
    virtual ~IBatteryRecords() = default;

    // The device's record, or empty; a record never updated yet counts as none. Records
    // of devices that have gone are found only with `includeRemoved`.
    virtual std::shared_ptr<BatteryData> GetBatteryData(std::string_view usbSerialNumber,
                                                        bool includeRemoved) const = 0;

    static std::shared_ptr<const IBatteryRecords> Current();
    static void SetCurrent(std::shared_ptr<const IBatteryRecords> records);
    // The current source's record of the device (removed ones left out), or empty.
    static std::shared_ptr<BatteryData> Find(std::string_view usbSerialNumber);
};

}  // namespace qdrm::api
