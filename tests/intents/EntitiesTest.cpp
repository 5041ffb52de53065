// The hub and device entities: property values, display texts and identity.
#include <gtest/gtest.h>

#include <unordered_set>

#include "qdrmintents/entities/USBDeviceEntity.h"
#include "qdrmintents/entities/USBHubEntity.h"

namespace qdrm::intents {
namespace {

// Builds entities straight from records in memory, with no service running, and checks the texts,
// property values and equality that follow from them. The two builders fill a record with fixed
// defaults; a test changes the members it is about, wraps the record in an entity and reads the
// result. A device entity takes its record, a port number and a hub entity, so the device tests go
// through the hub builder too.
JSON_Hub Hub(const std::string& serial, const std::string& hardware, std::int64_t ports = 8) {
    JSON_Hub hub;
    hub.SerialNumber = serial;
    hub.Hardware = hardware;
    hub.nrOfPorts = ports;
    hub.HostSerialPort = "/dev/pts/4";
    hub.Firmware = "1.79";
    hub.FormFactor = "un";
    hub.USBVersion = 2.1;
    return hub;
}

// Leaves the kind name, battery, endpoints and speed unset, so a test that needs one of them sets
// it on the returned record before building the entity.
JSON_Device Device(const std::string& serial, const std::string& description, std::int64_t location) {
    JSON_Device device;
    device.SerialNumber = serial;
    device.Description = description;
    device.LocationID = location;
    device.USBVersion = 2.0;
    return device;
}

TEST(Entities, DeviceTextsNameTheDeviceItsPortAndItsHub) {
    // The location is shown as eight lower-case hexadecimal digits, padded with zeros: 0x14A000
    // becomes 0014a000, and the shorter 0x1A2B below becomes 00001a2b.
    const USBDeviceEntity ipad(Device("ABC", "iPad", 0x14A000), 3, USBHubEntity(Hub("H1", "HUB-A")));
    const DisplayRepresentation shown = ipad.displayRepresentation();
    EXPECT_EQ(shown.title, "iPad on port 3");
    EXPECT_EQ(shown.subtitle, "iPad (ABC) @ 0014a000 on port 3 of HUB-A (H1)");
    // The record names no kind, so the type falls back to Other, whose raw value serves as the
    // image.
    EXPECT_EQ(shown.image, "Other");
    EXPECT_EQ(USBDeviceEntity(Device("ABC", "iPad", 0x1A2B), 3, USBHubEntity(Hub("H1", "HUB-A")))
                  .displayRepresentation()
                  .subtitle,
              "iPad (ABC) @ 00001a2b on port 3 of HUB-A (H1)");
    EXPECT_EQ(USBDeviceEntity::typeDisplayRepresentation().name, "USB Device");
    EXPECT_EQ(USBDeviceEntity::typeDisplayRepresentation().Count(3), "3 USB Devices");
    // A device holds its USB version as text, where 2.0 loses its fraction; a hub keeps the number
    // itself, 2.1 in the hub test below.
    EXPECT_EQ(ipad.usbVersion.value, "2");
    EXPECT_EQ(ipad.serialNumber.title, std::string("USB Serial Number"));
    EXPECT_EQ(ipad.hub.title, std::string("Hub Connection"));
    EXPECT_EQ(ipad.batterLevel.title, std::string("Battery level"));
    // Pins the size of the property list, so adding or removing a property means changing this
    // number as well.
    EXPECT_EQ(ipad.Properties().size(), 24u);
}

TEST(Entities, DeviceTypeComesFromTheServicesKindName) {
    struct Case {
        std::optional<std::string> text;
        DeviceType type;
    };
    // The kind name is matched with its case: "Apple" gives iPhone but "apple" gives Other. Two
    // names, FlashDrive and MassStorage, lead to the same type, and a missing name counts as
    // Other.
    for (const Case& c : {Case{"Apple", DeviceType::iPhone}, Case{"Android", DeviceType::Android},
                          Case{"FlashDrive", DeviceType::FlashDrive}, Case{"MassStorage", DeviceType::FlashDrive},
                          Case{"Unknown", DeviceType::Other}, Case{"apple", DeviceType::Other},
                          Case{std::nullopt, DeviceType::Other}}) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        JSON_Device record = Device("S", "d", 1);
        record.DeviceType = c.text;
        const USBDeviceEntity device(record, 1, USBHubEntity(Hub("H1", "HUB-A")));
        EXPECT_EQ(device.deviceType.value, c.type);
        // The device shows the raw value as its image, not the image declared for the enum case:
        // for Other that is "Other" here, against "usb-device" below.
        EXPECT_EQ(device.displayRepresentation().image, RawValue(c.type));
    }
    const EnumCase& apple = CaseOf(DeviceType::iPhone);
    EXPECT_EQ(apple.title, "Apple");
    EXPECT_EQ(apple.subtitle, "An Apple phone or pad");
    EXPECT_EQ(apple.image, "iPhone");
    EXPECT_EQ(CaseOf(DeviceType::Other).image, "usb-device");
    // Looks up by raw value only. "Apple" is the title of the iPhone case, so it finds nothing.
    EXPECT_EQ(FromRawValue<DeviceType>("FlashDrive"), DeviceType::FlashDrive);
    EXPECT_FALSE(FromRawValue<DeviceType>("Apple"));
}

TEST(Entities, BatteryAndEndpointPropertiesNeedTheirRecords) {
    JSON_Device record = Device("S", "Pixel", 1);
    USBDeviceEntity bare(record, 1, USBHubEntity(Hub("H1", "HUB-A")));
    EXPECT_FALSE(bare.batterLevel.value || bare.batteryHealthPercent.value || bare.trustLevel.value ||
                 bare.endpointMemory.value);
    EXPECT_EQ(bare.manufacturer.value, "");

    // The battery record exists but its level stays unset, so the level property must remain empty
    // while trust and health are filled: each value depends on its own member, not just on the
    // record.
    record.Battery = JSON_Battery{};
    record.Battery->TrustLevel = "Trusted";
    record.Battery->HealthPercent = 90;
    record.Endpoints = JSON_USBEndpoints{4, std::nullopt, 512};
    record.USBSpeed = JSON_USBSpeed{"480Mbps", "High", std::nullopt};
    const USBDeviceEntity phone(record, 1, USBHubEntity(Hub("H1", "HUB-A")));
    EXPECT_FALSE(phone.batterLevel.value);
    EXPECT_EQ(phone.trustLevel.value, "Trusted");
    EXPECT_EQ(phone.batteryHealthPercent.value, 90);
    EXPECT_EQ(phone.endpointMemory.value, 512);
    EXPECT_EQ(phone.usbSpeed.value, "480Mbps");
}

TEST(Entities, HubTextsAndTheUnknownSerialPort) {
    JSON_Hub record = Hub("H7", "Brisolt3-C10", 15);
    const USBHubEntity hub(record);
    EXPECT_EQ(hub.displayRepresentation().title, "Brisolt3-C10");
    EXPECT_EQ(hub.displayRepresentation().subtitle, "Brisolt3-C10 (H7) @ /dev/pts/4 with 15 ports");
    EXPECT_EQ(hub.displayRepresentation().image, "hub");
    EXPECT_EQ(hub.formFactor.title, std::string("Firmware Type"));
    EXPECT_EQ(hub.usbVersion.value, 2.1);

    // The entity copes with a missing host port by putting "Unknown" in the property, and the
    // subtitle then repeats that text.
    record.HostSerialPort.reset();
    const USBHubEntity unknown(record);
    EXPECT_EQ(unknown.serialPort.value, "Unknown");
    EXPECT_EQ(unknown.displayRepresentation().subtitle, "Brisolt3-C10 (H7) @ Unknown with 15 ports");
    EXPECT_EQ(USBHubEntity::typeDisplayRepresentation().Count(3), "3 Quendarium Hubs");
}

TEST(Entities, TheSerialNumberIsTheIdentity) {
    const USBHubEntity a(Hub("H1", "HUB-A", 8)), b(Hub("H1", "Other", 16)), c(Hub("H2", "HUB-A", 8));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // b repeats the serial number of a, so the set keeps one of the two, plus c.
    EXPECT_EQ(std::unordered_set<USBHubEntity>({a, b, c}).size(), 2u);

    // d and e differ in description, location, port and hub, and share only the serial number S1;
    // f matches d in all but that.
    const USBDeviceEntity d(Device("S1", "x", 1), 1, a), e(Device("S1", "y", 2), 5, c), f(Device("S2", "x", 1), 1, a);
    EXPECT_EQ(d, e);
    EXPECT_NE(d, f);
    // Equal entities must hash alike, or unordered containers would keep both.
    EXPECT_EQ(std::hash<USBDeviceEntity>()(d), std::hash<USBDeviceEntity>()(e));
}

}  // namespace
}  // namespace qdrm::intents
