// The REST entries of hubs, ports and devices, written from a fake hub, made-up USB
// nodes and battery records, and compared as whole texts so that member order counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FakeBatteryRecords.h"
#include "FakeDevice.h"
#include "FakeUSBTree.h"
#include "Untimed.h"
#include "qdrmapi/data/SlotConnectionState.h"
#include "qdrmapi/rest/RestEntries.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/json/DocumentCreator.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

using api::USBNode;

// Gives `write` the root of a new document, already made an object because the entry writers only
// add members to it, and returns the document as compact text. Comparing that text, rather than
// parsed JSON, makes a changed member order fail a test.
template <typename Write>
std::string Written(Write write) {
    json::DocumentCreator document;
    json::ValueReference root(document);
    root.GetValue().SetObject();
    write(root);
    return json::ToString(document.GetDocument(), false);
}

// The text with "<computer>" standing for this machine's id.
std::string WithComputer(std::string text) {
    // The id differs from machine to machine, so expected texts carry a placeholder that is filled
    // in here. The search starts again from the beginning after each replacement and ends because
    // the id does not itself contain the placeholder. The 10 below is the length of "<computer>"
    // and must change with it.
    const std::string id = lib::GetMachineGUID();
    for (std::size_t at = text.find("<computer>"); at != std::string::npos; at = text.find("<computer>"))
        text.replace(at, 10, id);
    return text;
}

// Turns nodes, slots and the fake hub into entry text through the entry writers under test. A test
// fills in the fakes, asks for the text, changes one thing and asks again, so later checks in a
// test build on the state left by earlier ones.
class RestEntries : public ::testing::Test {
protected:
    std::string Device(USBNode& node) {
        return Written([&](json::ValueReference target) { api::CreateDeviceEntry(target, node); });
    }
    std::string Port(const api::data::SlotConnectionState& slot) {
        // The writer takes a shared, constant slot, so the test's slot is copied on each call. A
        // test can therefore go on changing its own slot between two calls without touching what
        // an earlier call was given.
        const auto shared = std::make_shared<const api::data::SlotConnectionState>(slot);
        return Written([&](json::ValueReference target) { api::CreatePortEntry(target, m_hub.Handle(), shared, slot.m_port); });
    }
    std::string Hub() {
        return Written([&](json::ValueReference target) { api::CreateHubEntry(target, m_hub.Handle()); });
    }

    // The tree and the battery records are declared before the hub, so they are built first and
    // destroyed after it. The hub's serial path is the "serialPort" expected in the hub entries.
    ScopedUSBTree m_tree;
    ScopedBatteryRecords m_batteries;
    FakeHub m_hub{common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, "/dev/ttyUSB7")};
};

// Ids are given in hex and expected in decimal: vendor 0x05AC is 1452, and location 0x14100000 is
// 336592896.
TEST_F(RestEntries, DeviceEntriesByKind) {
    // A phone with its record: identity, trust, model, identifiers and battery.
    auto phone = m_tree->Add(0x14100000, 0x05AC, {480, 2});
    // The USB version is binary-coded decimal, so 0x0200 below is written as 2.0, and 0x0310
    // further down as 3.1.
    phone->m_vidPid.m_productID = 0x12A8;
    phone->m_manufacturer = "Apple Inc.";
    phone->m_description = "iPhone";
    phone->m_serialNumber = "00008030001A2B3C4D5E6F70";
    phone->m_usbVersion = {0x0200};
    phone->SetDeviceType(api::USBDeviceType::Apple);
    // Supplies the "port" member of the location. The phone and the drive further down are given
    // no hub port, and their locations hold just the id and the computer.
    phone->SetHubPort("HUB7", 4);
    api::BatteryValues battery;
    battery.m_trustLevel = api::TrustLevel::Paired;
    battery.m_currentLevel = 80;
    battery.m_capacity = 2800;
    battery.m_chargingStatus = api::ChargingStatus::Charging;
    battery.m_phoneIdentity = "Lab phone 7";
    battery.m_phoneSoftwareVersion = "17.2";
    battery.m_phoneProductType = "iPhone12,1";
    battery.m_phoneModel = "iPhone 11";
    battery.m_phoneColour = "black";
    // Not the USB serial number: this one comes out as "serialNumber", beside the node's own
    // "usbSerialNumber".
    battery.m_phoneSerialNumber = "F2LXYZ";
    // Written as sixteen hex digits in "ecid", and it also forms the end of "commonId".
    battery.m_phoneECID = 0x1234;
    // The record is filed under the phone's USB serial number, which is how the entry finds it.
    // With another key the phone would lose its name, model, trust and battery members.
    m_batteries.Add(phone->m_serialNumber, battery);
    EXPECT_EQ(Device(*phone),
              WithComputer(R"({"vendor":{"id":1452,"name":"Apple Inc."},"product":{"id":4776,"name":"iPhone"},)"
                           R"("usb":{"speed":{"current":{"value":"480Mbps","description":"High"}},"version":2.0,)"
                           R"("deviceClass":{"id":0,"description":"device"}},)"
                           R"("identifiers":{"usbSerialNumber":"00008030001A2B3C4D5E6F70",)"
                           R"("commonId":"7164726d-0000-0000-0000-000000001234","vid":1452,"pid":4776,)"
                           R"("serialNumber":"F2LXYZ","ecid":"0x0000000000001234"},)"
                           R"("location":{"port":{"hub":{"serialNumber":"HUB7"},"id":4},"id":336592896,)"
                           R"("computerId":"<computer>"},"type":"mobile","name":"Lab phone 7",)"
                           R"("os":{"type":"iOS","version":"17.2"},"trust":{"supported":true,"status":"paired"},)"
                           R"("model":{"code":"iPhone12,1","description":"iPhone 11","color":"black"},)"
                           R"("battery":{"level":80,"status":"charging","capacity":{"current":2800}}})"));

    // A phone without a record is named by its strings; no os, no battery.
    auto android = m_tree->Add(0x14200000, 0x18D1);
    // This node has no serial number, so no record can match it and "usbSerialNumber" is left out.
    // Its name is then built from manufacturer and description, giving "Google Pixel", while
    // "commonId" is still written.
    android->m_manufacturer = "Google";
    android->m_description = "Pixel";
    android->m_usbVersion = {0x0310};
    android->SetDeviceType(api::USBDeviceType::Android);
    EXPECT_EQ(Device(*android),
              WithComputer(R"({"vendor":{"id":6353,"name":"Google"},"product":{"id":0,"name":"Pixel"},)"
                           R"("usb":{"speed":{"current":{"value":"480Mbps","description":"High"}},"version":3.1,)"
                           R"("deviceClass":{"id":0,"description":"device"}},)"
                           R"("identifiers":{"commonId":"63d6f135-5572-5aeb-97d7-b04d885f7557","vid":6353,"pid":0},)"
                           R"("location":{"id":337641472,"computerId":"<computer>"},"type":"mobile","name":"Google Pixel"})"));

    // Storage with a mounted volume, and a faster link it could have.
    auto drive = m_tree->Add(0x14300000, 0x0781, {480, 2});
    // Faster than the current 480Mbps link, which is why "supported" appears next to "current".
    // The phones set no such speed and have no "supported" member.
    drive->m_capabilitySpeed = {5, 3};
    drive->m_description = "Ultra";
    drive->m_usbVersion = {0x0300};
    drive->SetDeviceType(api::USBDeviceType::MassStorage);
    auto mapping = std::make_shared<api::USBDriveMappingInfo>();
    // Path comes before name here, while the entry writes the name first. The two large numbers
    // are the free and the total size, written as "free" and "max".
    mapping->m_volumes[1] = {"/media/USB", "USB", "vfat", 1000, 64000000000ull, 1};
    drive->SetVolume(mapping);
    EXPECT_EQ(Device(*drive),
              WithComputer(R"({"vendor":{"id":1921,"name":""},"product":{"id":0,"name":"Ultra"},)"
                           R"("usb":{"speed":{"current":{"value":"480Mbps","description":"High"},)"
                           R"("supported":{"value":"5Gbps","description":"SuperSpeed USB 5Gbps"}},"version":3.0,)"
                           R"("deviceClass":{"id":0,"description":"device"}},"identifiers":{"vid":1921,"pid":0},)"
                           R"("location":{"id":338690048,"computerId":"<computer>"},"type":"storage","name":" Ultra",)"
                           R"("storage":[{"name":"USB","path":"/media/USB","format":"vfat","free":1000,"max":64000000000}]})"));

    // Without a volume it is no storage; a hub has no name.
    drive->SetVolume(nullptr);
    // The closing brace is part of the search: it proves that "type" is the last member, so
    // neither a name nor a storage list follows it.
    EXPECT_NE(Device(*drive).find(R"("type":"other"})"), std::string::npos) << Device(*drive);
    drive->m_isHub = true;
    // The device type is still MassStorage, so this also shows that the hub mark wins over it.
    EXPECT_NE(Device(*drive).find(R"("type":"hub"})"), std::string::npos) << Device(*drive);
}

TEST_F(RestEntries, PortEntriesByStateAndMode) {
    m_hub->GetData_id()->m_serialNumber = "HUB7";
    api::data::SlotConnectionState slot;
    slot.m_owner = m_hub.get();
    slot.m_port = 3;
    slot.m_connection = 'A';
    slot.m_sanitisedMode = api::data::SanitisedPortMode::Charge;
    slot.m_mode = 'F';
    slot.m_milliAmps = 512;
    slot.m_voltagePresent = true;
    slot.m_voltage10mv = 505;
    slot.m_profileId = 2;
    slot.m_timeCharging = 60;
    // With charged time present the power state reads "charged", though charging time is set as
    // well; both are reported in seconds.
    slot.m_timeCharged = 30;
    slot.m_energyUsedWattHours = 0.25f;
    // Two bits are set, and each yields one name in "flags".
    slot.m_errorDetail = 0x01 | 0x40;
    EXPECT_EQ(Port(slot),
              WithComputer(R"({"id":3,"location":{"port":{"hub":{"serialNumber":"HUB7"},"id":3},"computerId":"<computer>"},)"
                           R"("state":{"attached":true,"mode":"charge"},)"
                           R"("sensors":[{"type":"milliamps","value":512},{"type":"volts","value":5.05}],)"
                           R"("power":{"state":"charged","charge":{"charging":{"seconds":60},"finished":{"seconds":30},)"
                           R"("profile":{"id":2},"energy":{"used":250.0,"unit":"mWh"}}},"flags":["error","over-current"]})"));

    // Detached, mode out of range: the location, the attachment and the flags only.
    slot.m_connection = 'D';
    // Current, voltage, times and energy are still set in the slot, so the missing "sensors" and
    // "power" come from the changed state and not from absent values.
    slot.m_sanitisedMode = static_cast<api::data::SanitisedPortMode>(7);
    EXPECT_EQ(Port(slot),
              WithComputer(R"({"id":3,"location":{"port":{"hub":{"serialNumber":"HUB7"},"id":3},"computerId":"<computer>"},)"
                           R"("state":{"attached":false},"flags":["error","over-current"]})"));
}

TEST_F(RestEntries, HubEntryWithItsUSBLinkSettingsFlagsAndLimits) {
    {
        auto id = m_hub->GetData_id();
        id->m_serialNumber = "HUB7";
        id->m_model = "Velquor8S";
        id->m_firmwareRevision = "2.1.0";
        id->m_formFactor = "un";
    }
    m_hub->GetData_system()->m_name = "Velquor 8";
    {
        auto settings = m_hub->GetData_settings();
        // Given as b then a and expected as a then b, so the order of the settings does not depend
        // on how they were listed. The quotes inside the value of a check that it is escaped.
        settings->m_values =
            std::make_shared<const api::data::settings::Values>(api::data::settings::Values{{"b", "2"}, {"a", "\"x\""}});
        settings->m_valid = true;
    }
    {
        auto health = m_hub->GetData_health();
        health->m_5vOne.m_flags = 3;
        health->m_temperature.m_flags = 2;
        health->m_upSince = 1;
        namespace field = api::data::health_field;
        // m_given marks which readings the hub delivered. The flag fields of the 5 V rail and the
        // temperature are marked here, so the values 3 and 2 set above count: 3 holds two bits and
        // gives two names.
        health->m_given = field::Of(field::kFiveVolt, field::Flags) | field::Of(field::kTemperature, field::Flags) |
                          field::kUpTime;
        health->m_valid = true;
    }
    {
        auto limits = m_hub->GetData_limits();
        // Limits are written with at most two decimals: 4.996 becomes 5.0 and 5.104 becomes 5.1.
        limits->m_5v = {4.996f, 5.104f};
        limits->m_12v = {10.0f, 13.5f};
        limits->m_temperature = {-3.454f, 60.0f};
    }
    // The end of the hub entry, closing brace included, is the same for the three comparisons
    // below; they differ in "host" alone.
    const std::string rest = R"("firmware":{"version":"2.1.0","type":"un"},"settings":{"a":"\"x\"","b":"2"},)"
                             R"("flags":{"5v":["over-voltage","under-voltage"],"temperature":["over-temperature"]},)"
                             R"("limits":[{"type":"usb","unit":"volts","min":5.0,"max":5.1},)"
                             R"({"type":"input","unit":"volts","min":10.0,"max":13.5},)"
                             R"({"type":"temperature","unit":"celsius","min":-3.44,"max":60.0}]})";
    // Its root hub chip not in the tree: no connection, and "host" starts with the location.
    m_hub->m_root = 0x14000000;
    EXPECT_EQ(Hub(), WithComputer(R"({"serialNumber":"HUB7","product":{"name":"Velquor 8","description":"Velquor8S"},)"
                                  R"("host":{"location":{"computerId":"<computer>"},"serialPort":"/dev/ttyUSB7"},)" +
                                  rest));

    // In the tree: the link of that node (its USB 3 half when it has one) leads "host".
    auto root = m_tree->Add(0x14000000, 0x2B6D);
    root->m_usbVersion = {0x0210};
    // The connection carries the time of its last update, which Untimed replaces so that the text
    // can be compared; hence "updated":0.
    EXPECT_EQ(Untimed(Hub()),
              WithComputer(R"({"serialNumber":"HUB7","product":{"name":"Velquor 8","description":"Velquor8S"},)"
                           R"("host":{"connection":{"status":"connected","updated":0,"speed":{"current":{"value":)"
                           R"("480Mbps","description":"High"}},"type":"usb","version":"2.1"},)"
                           R"("location":{"computerId":"<computer>"},"serialPort":"/dev/ttyUSB7"},)" +
                           rest));
    // Links the root node to its USB 3 half. The root itself stays connected, so "disconnected",
    // 5Gbps and version 3.2 below can only have come from the companion.
    root->m_usb3CompanionLocationID = 0x24000000;
    auto companion = m_tree->Add(0x24000000, 0x2B6D, {5, 3});
    companion->m_usbVersion = {0x0320};
    companion->SetConnected(false);
    EXPECT_EQ(Untimed(Hub()),
              WithComputer(R"({"serialNumber":"HUB7","product":{"name":"Velquor 8","description":"Velquor8S"},)"
                           R"("host":{"connection":{"status":"disconnected","updated":0,"speed":{"current":{"value":)"
                           R"("5Gbps","description":"SuperSpeed USB 5Gbps"}},"type":"usb","version":"3.2"},)"
                           R"("location":{"computerId":"<computer>"},"serialPort":"/dev/ttyUSB7"},)" +
                           rest));

    // A hub without health readings has no flags from them.
    m_hub->GetData_health()->m_valid = false;
    // The flag values and their marks are still in place, so clearing m_valid alone must hide
    // them. The limits are held apart from health and remain.
    const std::string without = Hub();
    EXPECT_EQ(without.find(R"("flags")"), std::string::npos) << without;
    EXPECT_NE(without.find(R"("limits")"), std::string::npos) << without;
}

// A port without its own voltage reading shows the hub's 5 V rail only when the hub reads it.
TEST_F(RestEntries, PortVoltsComeFromTheHubOnlyWhenItReadsItsRail) {
    api::data::SlotConnectionState slot;
    slot.m_owner = m_hub.get();
    slot.m_port = 1;
    slot.m_connection = 'A';
    slot.m_milliAmps = 100;
    const std::string without = Port(slot);
    EXPECT_EQ(without.find(R"("volts")"), std::string::npos) << without;
    EXPECT_NE(without.find(R"({"type":"milliamps","value":100})"), std::string::npos) << without;
    namespace field = api::data::health_field;
    {
        // Read, but without the rail's present reading: its field holds no reading.
        auto health = m_hub->GetData_health();
        health->m_upSince = 1;
        // Health as a whole is valid, but of the 5 V rail just the minimum is marked as given.
        // That must not be taken for a present reading.
        health->m_given = field::Of(field::kFiveVolt, field::Min) | field::kUpTime;
        health->m_valid = true;
    }
    const std::string notGiven = Port(slot);
    EXPECT_EQ(notGiven.find(R"("volts")"), std::string::npos) << notGiven;
    {
        auto health = m_hub->GetData_health();
        health->m_5vOne.m_current = 5.123f;
        // Replaces the earlier mask rather than adding to it; m_valid is still set from the block
        // before. With the present reading marked, 5.123 is shown as 5.12.
        health->m_given = field::Of(field::kFiveVolt, field::Now) | field::kUpTime;
    }
    const std::string with = Port(slot);
    EXPECT_NE(with.find(R"({"type":"volts","value":5.12})"), std::string::npos) << with;
}

}  // namespace
}  // namespace qdrm::test
