#pragma once
// The battery record of an Android phone or tablet, read through the Android Debug
// Bridge: one shell command per value group, up to eleven per update.
#include <string>

#include "qdrmapi/battery/BatteryData.h"

namespace qdrm::api {

class BatteryDataAndroid : public BatteryData {
public:
    // `serial`: the device as the adb server lists it (its USB serial number).
    explicit BatteryDataAndroid(std::string serial);

    USBDeviceType GetType() const override { return USBDeviceType::Android; }
    BatteryDataSource GetBatteryDataSource() const override { return BatteryDataSource::Adb; }
    bool IsPairingSupported() const override { return false; }
    bool InitiatePairing(bool) override { return false; }
    bool RebootDevice(std::string& error) override;

protected:
    // True when the battery levels were read.
    bool QueryImpl(BatteryValues& values) override;

private:
    // A command's output with its lines capped (android::CapLines), or the failure's text.
    bool Shell(std::string& output, const char* command) const;
    bool QueryBatteryLevels(BatteryValues& values) const;
    void QueryInternalSerialNumber(BatteryValues& values) const;
    void QueryPhoneIdentity(BatteryValues& values) const;
    void QueryBatteryCapacity(BatteryValues& values) const;
    void QueryPhoneMacAddress(BatteryValues& values) const;
    void QueryIMEI(BatteryValues& values) const;
    void QueryDeviceName(BatteryValues& values) const;
};

}  // namespace qdrm::api
