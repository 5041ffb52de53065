/*
 * Turns one decoded device record, its port and its hub into an entity whose properties carry
 * values ready to show or query. The constructor copies the record's members into the properties
 * once, so the display texts and the property list read the properties, not the record. Members
 * the record may lack either fall back to an empty text or remain absent, which the property list
 * passes on as an empty variant.
 */
#include "qdrmintents/entities/USBDeviceEntity.h"

#include <cstdio>

namespace qdrm::intents {

namespace {

// std::monostate marks an absent value, so a missing battery level stays distinct from a level of
// 0.
template <typename T>
PropertyValue ValueOf(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    return *value;
}

}  // namespace

// The format drops trailing zeros, so 2.0 becomes "2", and 15 digits keep 3.2 as "3.2" without
// binary rounding noise.
std::string FormatVersionNumber(double version) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", version);
    return text;
}

// id takes the serial number before record is moved into device. Members initialise in declaration
// order, so id has to stay declared ahead of device. The body reads device because record has been
// moved from by then. A device with no serial number gets the empty id.
USBDeviceEntity::USBDeviceEntity(JSON_Device record, std::int64_t port, USBHubEntity hubEntity)
    : id(record.SerialNumber.value_or("")), device(std::move(record)), hub("Hub Connection", std::move(hubEntity)) {
    portNumber.value = port;
    serialNumber.value = id;
    description.value = device.Description.value_or("");
    manufacturer.value = device.Manufacturer.value_or("");
    deviceType.value = DeviceTypeFromApi(device.DeviceType);
    locationID.value = device.LocationID;
    vid.value = device.VID;
    pid.value = device.PID;
    usbVersion.value = FormatVersionNumber(device.USBVersion);
    // An absent speed record gives the empty text, not an absent value.
    usbSpeed.value = device.USBSpeed ? device.USBSpeed->Speed : std::string();
    if (device.Endpoints) endpointMemory.value = device.Endpoints->Memory;
    // Without a battery record these three keep their initial values.
    if (device.Battery) {
        batterLevel.value = device.Battery->CurrentLevel;
        batteryHealthPercent.value = device.Battery->HealthPercent;
        trustLevel.value = device.Battery->TrustLevel;
    }
    imei.value = device.IMEI;
    phoneECID.value = device.PhoneECID;
    phoneSerialNumber.value = device.PhoneSerialNumber;
    phoneName.value = device.PhoneIdentity;
    phoneSoftwareVersion.value = device.PhoneSoftwareVersion;
    phoneModel.value = device.PhoneModel;
    phoneProductType.value = device.PhoneProductType;
    phoneOSType.value = device.PhoneOSType;
    phoneColour.value = device.PhoneColour;
}

const TypeDisplayRepresentation& USBDeviceEntity::typeDisplayRepresentation() {
    static const TypeDisplayRepresentation representation{"USB Device", "%lld USB Devices"};
    return representation;
}

DisplayRepresentation USBDeviceEntity::displayRepresentation() const {
    char location[16];
    // The location is cut to its low 32 bits so that eight hex digits and the terminator fit the
    // buffer; 1048576 prints as 00100000.
    std::snprintf(location, sizeof location, "%08x", static_cast<unsigned>(static_cast<std::uint32_t>(locationID.value)));
    const std::string port = std::to_string(portNumber.value);
    return {description.value + " on port " + port,
            description.value + " (" + serialNumber.value + ") @ " + location + " on port " + port + " of " +
                hub.value.hardware.value + " (" + hub.value.serialNumber.value + ")",
            std::string(RawValue(deviceType.value))};
}

// The hub is given by its serial number alone and the type by its raw text; optional properties go
// through ValueOf.
std::vector<PropertyView> USBDeviceEntity::Properties() const {
    return {{"serialNumber", serialNumber.title, serialNumber.value},
            {"hub", hub.title, hub.value.serialNumber.value},
            {"portNumber", portNumber.title, portNumber.value},
            {"phoneModel", phoneModel.title, ValueOf(phoneModel.value)},
            {"locationID", locationID.title, locationID.value},
            {"phoneSerialNumber", phoneSerialNumber.title, ValueOf(phoneSerialNumber.value)},
            {"batterLevel", batterLevel.title, ValueOf(batterLevel.value)},
            {"deviceType", deviceType.title, std::string(RawValue(deviceType.value))},
            {"imei", imei.title, ValueOf(imei.value)},
            {"trustLevel", trustLevel.title, ValueOf(trustLevel.value)},
            {"batteryHealthPercent", batteryHealthPercent.title, ValueOf(batteryHealthPercent.value)},
            {"phoneName", phoneName.title, ValueOf(phoneName.value)},
            {"phoneSoftwareVersion", phoneSoftwareVersion.title, ValueOf(phoneSoftwareVersion.value)},
            {"phoneECID", phoneECID.title, ValueOf(phoneECID.value)},
            {"phoneProductType", phoneProductType.title, ValueOf(phoneProductType.value)},
            {"phoneOSType", phoneOSType.title, ValueOf(phoneOSType.value)},
            {"phoneColour", phoneColour.title, ValueOf(phoneColour.value)},
            {"description", description.title, description.value},
            {"manufacturer", manufacturer.title, manufacturer.value},
            {"usbVersion", usbVersion.title, usbVersion.value},
            {"usbSpeed", usbSpeed.title, usbSpeed.value},
            {"vid", vid.title, vid.value},
            {"pid", pid.title, pid.value},
            {"endpointMemory", endpointMemory.title, ValueOf(endpointMemory.value)}};
}

}  // namespace qdrm::intents
