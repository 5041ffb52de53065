#pragma once
// What the JSON-RPC answers ask of the battery monitor: the whole record of the device
// with a USB serial number. The monitor registers itself as the current source; until
// one is registered no device has a record.
#include <memory>
#include <string_view>

namespace qdrm::api {

class BatteryData;

class IBatteryRecords {
public:
    virtual ~IBatteryRecords() = default;

    // A copy of the device's record, or empty. Records of devices that have gone are
    // found only with `includeRemoved`.
    virtual std::shared_ptr<const BatteryData> GetBatteryData(std::string_view usbSerialNumber,
                                                              bool includeRemoved) const = 0;

    static std::shared_ptr<const IBatteryRecords> Current();
    static void SetCurrent(std::shared_ptr<const IBatteryRecords> records);
    // The current source's record of the device (removed ones left out), or empty.
    static std::shared_ptr<const BatteryData> Find(std::string_view usbSerialNumber);
};

}  // namespace qdrm::api
