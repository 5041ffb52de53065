// The JSON of USB nodes, phones and hub ports, written from made-up nodes, records and
// a fake hub, and compared as whole texts, so that member order counts too.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "FakeBatteryRecords.h"
#include "FakeDevice.h"
#include "FakeUSBTree.h"
#include "qdrmapi/data/SlotConnectionState.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/json/DocumentCreator.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

using api::JsonRpcApi;
using api::USBNode;

// Shared base of the JSON tests. Expected texts hold exactly the members that get written, so
// adding, dropping or reordering a member in the writers fails the tests that compare whole texts.
class USBJson : public ::testing::Test {
protected:
    // Gives the writer an empty object to fill and returns the finished document as compact text.
    // A writer that adds nothing therefore yields "{}", which the tests for refused or unknown
    // input rely on.
    template <typename Write>
    static std::string Written(Write write) {
        json::DocumentCreator document;
        json::ValueReference root(document);
        root.GetValue().SetObject();
        write(root);
        return json::ToString(document.GetDocument(), false);
    }
    std::string Node(const USBNode& node) {
        return Written([&](json::ValueReference target) { JsonRpcApi::AddUSBNodeInformation(target, node); });
    }
    // The three flags are plain bools in the order children, battery, identity, the same order in
    // which the helper takes them. A swap would still compile, so keep both lists aligned.
    std::string Entry(const std::shared_ptr<USBNode>& node, bool children, bool battery, bool identity) {
        return Written([&](json::ValueReference target) {
            JsonRpcApi::AddPortInfoChildNodesHelper(target, node, children, battery, identity);
        });
    }

    ScopedUSBTree m_tree;
    ScopedBatteryRecords m_batteries;
};

TEST_F(USBJson, NodeMembersInOrderWithEndpointsPowerAndSpeed) {
    // A speed is a number and a unit: {480, 2} comes out as 480Mbps and {5, 3} as 5Gbps. Locations
    // are written in decimal, so 0x14200000 appears as 337641472.
    auto hub = m_tree->Add(0x14200000, 0x0424, {480, 2}, api::USBPowerState::D0);
    hub->m_isHub = true;
    hub->m_devicePath = "IOService:/XHC1/Hub@14200000";
    hub->m_usbVersion = {0x0210};
    // Memory is derived from the open endpoints: 2 at 4096 bytes each give 8192. TotalInTree adds
    // the child's 4, so 6 endpoints and 24576 bytes. The maximum of 3 is shown because it differs
    // from the open count.
    hub->m_openEndpoints = 2;
    hub->m_maxEndpoints = 3;
    hub->m_endpointMemoryLimit = 65536;
    auto child = m_tree->Add(0x14210000, 0x05AC);
    child->m_openEndpoints = 4;
    child->m_usbVersion = {0x0200};
    hub->m_children = {child};
    EXPECT_EQ(Node(*hub),
              R"({"LocationID":337641472,"DevicePath":"IOService:/XHC1/Hub@14200000","USBVersion":2.1,)"
              R"("USBPower":{"State":"D0","Description":"On"},"USBSpeed":{"Speed":"480Mbps","Description":"High"},)"
              R"("Endpoints":{"Active":2,"Maximum":3,"Memory":8192,"MemoryLimit":65536,)"
              R"("TotalInTree":{"Endpoints":6,"Memory":24576}}})");

    // Not a hub, the maximum equal to the open count, no power state, no speed.
    auto device = m_tree->Add(0x14300000, 0x05AC, {0, 0}, api::USBPowerState::Unknown);
    device->m_usbVersion = {0x0300};
    device->m_usb3CompanionLocationID = 0x15300000;
    // Three endpoints come to 24576 bytes here, 8192 each, which is twice what an endpoint of the
    // 2.x nodes above counts for. TotalInTree is absent, as this node is no hub.
    device->m_openEndpoints = 3;
    device->m_maxEndpoints = 3;
    EXPECT_EQ(Node(*device), R"({"LocationID":338690048,"USB3CompanionLocationID":355467264,"USBVersion":3.0,)"
                             R"("Endpoints":{"Active":3,"Memory":24576}})");
}

TEST_F(USBJson, USBVersionAsANumber) {
    // The high byte is the major version and the two digits of the low byte are decimals. 0x0210
    // loses its trailing zero and gives 2.1, 0x0201 keeps the inner zero and gives 2.01, and a
    // whole version still has one decimal, as in 3.0. Zero is written too, not left out.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0210, "2.1"}, {0x0201, "2.01"}, {0x0300, "3.0"}, {0x0110, "1.1"}, {0x0320, "3.2"}, {0, "0.0"}};
    for (const auto& [bcd, text] : cases) {
        // A node made on its own, outside the tree, has just a location and a version to show.
        // That keeps the expected text down to the number under test.
        USBNode node;
        node.m_locationID = 1;
        node.m_usbVersion = {bcd};
        EXPECT_EQ(Node(node), std::string(R"({"LocationID":1,"USBVersion":)") + text + "}") << std::hex << bcd;
    }
}

// The capability appears when the node's speed is below it, unless a companion node found in the
// tree already runs at SuperSpeed. In that case the device does use its full speed, only at its
// other location.
TEST_F(USBJson, CapabilityOnlyWhenTheDeviceCouldRunFaster) {
    struct Case {
        const char* what;
        api::USBSpeed speed;
        api::USBSpeed capability;
        api::LocationID companion;
        api::USBSpeed companionSpeed;  // {0, 0}: not in the tree
        bool shown;
    };
    // The companion rows differ in one thing, what is found at 0x15100000. {5, 3} there hides the
    // capability, while 480Mbps, no node at all, or a 5 with the unrecognised unit 7 leave it
    // shown. In the last row {0, 0} means no known capability, so there is nothing to compare
    // with.
    const Case cases[] = {
        {"capable and slow, no companion", {480, 2}, {5, 3}, api::InvalidLocationID, {}, true},
        {"at its capability", {5, 3}, {5, 3}, api::InvalidLocationID, {}, false},
        {"companion at SuperSpeed", {480, 2}, {5, 3}, 0x15100000, {5, 3}, false},
        {"companion at high speed", {480, 2}, {5, 3}, 0x15100000, {480, 2}, true},
        {"companion missing from the tree", {480, 2}, {5, 3}, 0x15100000, {}, true},
        {"companion speed of an unknown unit", {480, 2}, {5, 3}, 0x15100000, {5, 7}, true},
        {"no capability", {480, 2}, {0, 0}, api::InvalidLocationID, {}, false},
    };
    for (const Case& c : cases) {
        // Each row gets its own tree. With a shared one, the companion added for an earlier row
        // would still be found in the row that needs it missing.
        ScopedUSBTree tree;
        auto node = tree->Add(0x14100000, 0x05AC, c.speed, api::USBPowerState::Unknown);
        node->m_usbVersion = {0x0320};
        node->m_capabilitySpeed = c.capability;
        node->m_usb3CompanionLocationID = c.companion;
        if (!c.companionSpeed.IsUnknown()) tree->Add(c.companion, 0x05AC, c.companionSpeed);
        const std::string text = Node(*node);
        // This looks for the one member instead of comparing the whole text, since the rows also
        // differ in speed and companion location. The row's label and the full text are printed on
        // a mismatch.
        EXPECT_EQ(text.find(R"("Capability":{"Speed":"5Gbps","Description":"SuperSpeed USB 5Gbps"})") !=
                      std::string::npos,
                  c.shown)
            << c.what << ": " << text;
    }
}

// A node without a connection problem and without a list of findings has no USBErrors member,
// which the first expectation pins down before errors are added step by step.
TEST_F(USBJson, USBErrorsFromTheConnectionAndTheDescriptors) {
    USBNode node;
    node.m_locationID = 2;
    node.m_usbVersion = {0x0200};
    EXPECT_EQ(Node(node), R"({"LocationID":2,"USBVersion":2.0})");

    // A failed connection status becomes an entry of its own, of type USB, and stands before the
    // entries of type Descriptors.
    node.m_connectionStatus = api::USBConnectionStatus::DeviceNotEnoughPower;
    node.m_errors = std::make_shared<std::vector<api::USBErrorData>>();
    // The first value, 7, fills the place for the reported length in the message. The 9 shows up
    // nowhere in the expected text, and the 18 belongs to the message itself.
    node.m_errors->push_back({api::USBError::InvalidDeviceDescriptorLength, {7, 9}});
    node.m_errors->push_back({static_cast<api::USBError>(99), {1}});  // no text, no entry
    node.m_errors->push_back({api::USBError::SuperSpeedBelowUSB3, {}});
    EXPECT_EQ(Node(node),
              R"({"LocationID":2,"USBVersion":2.0,"USBErrors":[)"
              R"({"Type":"USB","Code":5,"Description":"DeviceNotEnoughPower"},)"
              R"({"Type":"Descriptors","Code":2,"Description":"Invalid Device Descriptor : bLength was 7 instead of 18"},)"
              R"({"Type":"Descriptors","Code":7,"Description":"Invalid Device Descriptor : SuperSpeed device reporting less than USB 3.0"}]})");

    // Connected, and no finding has a text: the member stays an empty object.
    node.m_connectionStatus = api::USBConnectionStatus::DeviceConnected;
    // This replaces all three earlier findings with a single one that has no text. The list is not
    // empty, so the member is still written, unlike at the start of the test where no list was
    // set.
    node.m_errors->assign(1, {static_cast<api::USBError>(40), {}});
    EXPECT_EQ(Node(node), R"({"LocationID":2,"USBVersion":2.0,"USBErrors":{}})");
}

// One entry is written for a whole small tree, so that the members special to a host controller, a
// phone and a flash drive are checked together with their place among the common ones. Empty texts
// such as a missing manufacturer are left out, but a product ID of 0 is written.
TEST_F(USBJson, DeviceEntryWithHostControllerFlashDrivePhoneAndChildren) {
    auto root = m_tree->Add(0x14000000, 0x8086, {5, 3}, api::USBPowerState::Unknown);
    root->m_isHub = true;
    root->m_hostControllerType = api::HostControllerType::XHCI;
    root->m_description = "XHCI";
    root->m_usbVersion = {0x0300};
    // This is the EndpointPeakTotal of 20 in the text. EndpointTotal is counted over the tree
    // instead: 0 at the root, 5 at the phone and 0 at the drive make 5. The peak memory set next
    // is not part of the expected text.
    root->m_peakOpenEndpoints = 20;
    root->m_peakEndpointMemory = 1000;
    // Memory in use is looked up by node pointer. The 40960 is deliberately not the 20480 that the
    // phone's five endpoints count for, so the expectation tells the two sources apart.
    m_tree->m_memoryUsage[root.get()] = 40960;

    auto phone = m_tree->Add(0x14100000, 0x05AC, {480, 2}, api::USBPowerState::Unknown);
    phone->m_vidPid.m_productID = 0x12A8;
    phone->m_manufacturer = "Apple Inc.";
    phone->m_description = "iPhone";
    phone->m_serialNumber = "00008030001A2B3C4D5E6F70";
    phone->m_usbVersion = {0x0200};
    phone->m_openEndpoints = 5;

    auto drive = m_tree->Add(0x14200000, 0x0781, {5, 3}, api::USBPowerState::Unknown);
    drive->m_vidPid.m_productID = 0x5581;
    drive->m_description = "Ultra";
    drive->m_usbVersion = {0x0300};
    drive->SetDeviceType(api::USBDeviceType::MassStorage);
    auto mapping = std::make_shared<api::USBDriveMappingInfo>();
    mapping->m_path = "/media/USB";
    mapping->m_size = 64000000000ull;
    mapping->m_free = 1000;
    // Volume 2 is entered before volume 1, yet the list comes out by index. The values are path,
    // label, file system, free bytes, size and index. For the unmounted volume the text shows "Not
    // Mounted" as the path as well, and "/dev/sdb2" does not appear.
    mapping->m_volumes[2] = {"/dev/sdb2", "Not Mounted", "exfat", 0, 500, 2};
    mapping->m_volumes[1] = {"/media/USB", "USB", "FAT32", 1000, 64000000000ull, 1};
    drive->SetVolume(mapping);
    root->m_children = {phone, drive};

    api::BatteryValues battery;
    battery.m_dataSource = api::BatteryDataSource::IMobileDevice;
    battery.m_trustLevel = api::TrustLevel::Paired;
    battery.m_currentLevel = 80;
    // Times are written as whole seconds since 1970, so this one reads 1700000100.
    battery.m_currentTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000100));
    battery.m_startingLevel = 50;
    battery.m_startingTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    battery.m_capacity = 2800;
    battery.m_chargingStatus = api::ChargingStatus::Charging;
    battery.m_healthPercent = 93;
    // 30.5 has an exact binary form, so the float prints as 30.5 without stray digits. Other test
    // values should have one too.
    battery.m_temperature = 30.5f;
    battery.m_phoneSerialNumber = "F2LXYZ";
    battery.m_phoneIdentity = "Lab phone 7";
    battery.m_phoneECID = 0x1234;
    battery.m_phoneProductType = "iPhone12,1";
    battery.m_totalMemory = 4096;
    battery.m_freeMemory = 1024;
    // The record is tied to the node by serial number alone. If the two serials differed, the
    // phone's entry would have no battery values.
    m_batteries.Add(phone->m_serialNumber, battery);

    // One call covers the whole tree, and the flags reach the children: the phone's entry has its
    // battery and identity although only the root was passed in. PhoneOSType is written as an
    // empty text, since no value was set for it.
    EXPECT_EQ(Entry(root, true, true, true),
              R"({"VID":32902,"PID":0,"Description":"XHCI","LocationID":335544320,"USBVersion":3.0,)"
              R"("USBSpeed":{"Speed":"5Gbps","Description":"SuperSpeed USB 5Gbps"},)"
              R"("HostController":{"Type":"XHCI","EndpointTotal":5,"EndpointPeakTotal":20,"EndpointMemoryUsed":40960},)"
              R"("children":[)"
              R"({"VID":1452,"PID":4776,"Manufacturer":"Apple Inc.","Description":"iPhone",)"
              R"("SerialNumber":"00008030001A2B3C4D5E6F70","LocationID":336592896,"USBVersion":2.0,)"
              R"("USBSpeed":{"Speed":"480Mbps","Description":"High"},"Endpoints":{"Active":5,"Memory":20480},)"
              R"("Battery":{"DataSource":"imobiledevice","TrustLevel":"paired","PairingSupported":true,)"
              R"("CurrentLevel":80,"CurrentTime":1700000100,"StartingLevel":50,"StartingTime":1700000000,)"
              R"("Capacity":2800,"ChargingStatus":"charging","HealthPercent":93,"Temperature":30.5},)"
              R"("PhoneSerialNumber":"F2LXYZ","PhoneIdentity":"Lab phone 7","PhoneECID":4660,)"
              R"("PhoneProductType":"iPhone12,1","PhoneOSType":"","PhoneMemory":{"TotalMemory":4096,"FreeMemory":1024}},)"
              R"({"VID":1921,"PID":21889,"Description":"Ultra","DeviceType":"MassStorage","LocationID":337641472,)"
              R"("USBVersion":3.0,"USBSpeed":{"Speed":"5Gbps","Description":"SuperSpeed USB 5Gbps"},)"
              R"("FlashDrive":{"Path":"/media/USB","Capacity":64000000000,"Available":1000,"Volumes":[)"
              R"({"Path":"/media/USB","Capacity":64000000000,"Available":1000,"Label":"USB","Index":1,"FileSystem":"FAT32"},)"
              R"({"Path":"Not Mounted","Capacity":500,"Available":0,"Label":"Not Mounted","Index":2,"FileSystem":"exfat"}]}}]})");

    // The flags pick the parts: identity alone, as attach notifications show a device.
    EXPECT_EQ(Entry(phone, false, false, true),
              R"({"VID":1452,"PID":4776,"Manufacturer":"Apple Inc.","Description":"iPhone",)"
              R"("SerialNumber":"00008030001A2B3C4D5E6F70","LocationID":336592896,"USBVersion":2.0,)"
              R"("USBSpeed":{"Speed":"480Mbps","Description":"High"},"Endpoints":{"Active":5,"Memory":20480}})");
}

// Until the phone is paired, the battery object holds only the source, the last error and the
// pairing state. The level of 40 is set so that its absence from the text proves it was held back,
// not merely unknown.
TEST_F(USBJson, UnpairedPhoneShowsNoLevels) {
    api::BatteryValues battery;
    battery.m_dataSource = api::BatteryDataSource::Adb;
    battery.m_trustLevel = api::TrustLevel::NotPaired;
    battery.m_lastError = "device unauthorized";
    battery.m_currentLevel = 40;
    battery.m_imei = "490154203237518";
    battery.m_phoneColour = "black";
    // Of the eight disk figures only this one is set. The object is still written in full, with 0
    // for the other seven.
    battery.m_totalDataCapacity = 100;
    m_batteries.Add("R58M12345", battery, api::USBDeviceType::Android);
    EXPECT_EQ(Written([](json::ValueReference target) { EXPECT_TRUE(JsonRpcApi::AddBatteryInfo(target, std::string("R58M12345"))); }),
              R"({"DataSource":"adb","LastError":"device unauthorized","TrustLevel":"not-paired","PairingSupported":false})");
    // The extra details are written straight from the values passed in. The missing pairing does
    // not hold them back, so the IMEI and colour appear for the same phone.
    EXPECT_EQ(Written([&](json::ValueReference target) { JsonRpcApi::AddBatteryExtra(target, battery); }),
              R"({"IMEI":"490154203237518","PhoneColour":"black","PhoneDiskUsage":{"AmountDataAvailable":0,)"
              R"("AmountDataReserved":0,"AmountRestoreAvailable":0,"TotalDataAvailable":0,"TotalDataCapacity":100,)"
              R"("TotalDiskCapacity":0,"TotalSystemAvailable":0,"TotalSystemCapacity":0}})");
    // A device without record, and a record of a device that has gone.
    m_batteries->m_removed["GONE"] = std::make_shared<FakeBatteryData>();
    // In all three cases the call returns false and leaves the target untouched, so a caller can
    // tell from the result that there is no battery object to show.
    for (const char* serial : {"NONE", "GONE", ""})
        EXPECT_EQ(Written([&](json::ValueReference target) { EXPECT_FALSE(JsonRpcApi::AddBatteryInfo(target, std::string(serial))); }),
                  "{}");
}

// Adds a fake hub with four ports to the fake tree. A port's entry draws on three sources: the
// slot state, the board's location for the port, and the device the tree has at that location.
class PortEntry : public USBJson {
protected:
    PortEntry() {
        auto board = m_hub->GetData_bd();
        board->m_portCount = 4;
        board->m_nodeCount = 1;
        board->m_sync = true;
        board->m_nodes.resize(1);
        board->m_nodes[0].m_type = api::data::bd::NodeType::Hub;
        board->m_nodes[0].m_locationID2 = 0x14100000;
        for (int port = 1; port <= 4; ++port) {
            api::data::bd::Node node;
            node.m_type = api::data::bd::NodeType::Port;
            node.m_id = port;
            node.m_usbPortID = port;
            // The port number goes into the hex digit after the hub's own, so port 2 is at
            // 0x14120000. A test that wants a device on a port must add it to the tree at exactly
            // this location.
            node.m_locationID2 = 0x14100000u | (static_cast<unsigned>(port) << 16);
            board->m_nodes[0].m_ports.push_back(node);
        }
    }
    // Only owner, port and raw flags are filled in; the rest keeps its defaults. That is why
    // entries built from a bare slot show "Attached":false and no Mode.
    api::data::SlotConnectionState Slot(int port, const char* flags) {
        api::data::SlotConnectionState slot;
        slot.m_owner = m_hub.get();
        slot.m_port = port;
        slot.m_originalFlags = flags;
        return slot;
    }
    std::string Port(const api::data::SlotConnectionState& slot) {
        return Written([&](json::ValueReference target) {
            JsonRpcApi::qdrm_connect_get_PortInfo(target, m_hub.Handle(), slot);
        });
    }

    // As a member of the derived class, the hub is built after the tree and battery records and
    // destroyed before them.
    FakeHub m_hub;
};

TEST_F(PortEntry, ChargingPortShowsItsProfileOrItsVoltage) {
    // Without sync the board's locations are not used, so the entry has no LocationID although the
    // constructor gave port 3 one.
    m_hub->GetData_bd()->m_sync = false;
    auto slot = Slot(3, "C");
    slot.m_sanitisedMode = api::data::SanitisedPortMode::Charge;
    // Attached follows this field, not the flags text: the flags here are just "C" and the port
    // still counts as attached.
    slot.m_connection = 'A';
    slot.m_milliAmps = 512;
    // The unit is 10 mV, so 505 means 5.05 V. It stays out of the first text because the voltage
    // is not yet marked as present.
    slot.m_voltage10mv = 505;
    slot.m_profileId = 2;
    slot.m_timeCharging = 60;
    slot.m_energyUsedWattHours = 0.25f;
    slot.m_errorDetail = api::data::PortErrorOverTemperature | api::data::PortErrorOverCurrent;
    EXPECT_EQ(Port(slot), R"({"Port":3,"Mode":"charge","Attached":true,"Current_mA":512,"ProfileID":2,)"
                          R"("TimeCharging_sec":60,"TimeCharged_sec":0,"Energy_Wh":0.25,)"
                          R"("PortErrorFlags":{"over_temp":true,"over_current":true},"Flags":"C"})");
    // The slot is reused with its profile ID and energy still set, but neither they nor the
    // charging times are in the second text. The voltage appears instead.
    slot.m_voltagePresent = true;
    slot.m_timeCharging = 0;
    slot.m_errorDetail = 0x80;  // the bit without a name
    // A mode value without a name drops the Mode member. The unnamed error bit is treated
    // differently: PortErrorFlags is still written, as an empty object.
    slot.m_sanitisedMode = static_cast<api::data::SanitisedPortMode>(7);
    EXPECT_EQ(Port(slot), R"({"Port":3,"Attached":true,"Current_mA":512,"Voltage_10mV":505,"PortErrorFlags":{},"Flags":"C"})");
}

// The device is found purely by location: the port's location from the board is looked up in the
// tree. Port 1 has no node there, so its entry ends after the flags.
TEST_F(PortEntry, SyncPortNamesItsLocationAndTheDeviceThere) {
    // Nothing at port 1: the board's location, and the flags as they are.
    EXPECT_EQ(Port(Slot(1, "D")), R"({"Port":1,"Attached":false,"Current_mA":0,"LocationID":336658432,"Flags":"D"})");

    auto phone = m_tree->Add(0x14120000, 0x18D1, {480, 2}, api::USBPowerState::Unknown);
    phone->m_vidPid.m_productID = 0x4EE7;
    phone->m_usbVersion = {0x0200};
    phone->m_description = "Pixel";
    phone->m_serialNumber = "PX1";
    phone->SetDeviceType(api::USBDeviceType::Android);
    // The extra digit puts this device one level below the phone. It shows up with its own IDs
    // under USBTree, while the phone's IDs are given once, at the port's top level.
    auto child = m_tree->Add(0x14121000, 0x1234, {12, 2}, api::USBPowerState::Unknown);
    child->m_usbVersion = {0x0110};
    phone->m_children = {child};
    api::BatteryValues battery;
    battery.m_dataSource = api::BatteryDataSource::Adb;
    battery.m_trustLevel = api::TrustLevel::Pending;
    // The ECID is written twice with the same value, as PhoneECID and as ECID. Both names are part
    // of the expected text.
    battery.m_phoneECID = 77;
    battery.m_phoneModel = "Pixel 4";
    m_batteries.Add("PX1", battery);

    // The raw flags say detached, but a device is found at the port's location, so D turns into A
    // and "SD" is shown as "SA". Attached stays false, because it comes from the slot's connection
    // field, which is not set here.
    auto slot = Slot(2, "SD");
    slot.m_sanitisedMode = api::data::SanitisedPortMode::Sync;
    EXPECT_EQ(Port(slot),
              R"({"Port":2,"Mode":"on","Attached":false,"Current_mA":0,"LocationID":336723968,"Flags":"SA",)"
              R"("USBVersion":2.0,"VID":6353,"PID":20199,"Description":"Pixel","SerialNumber":"PX1","DeviceType":"Android",)"
              R"("PhoneModel":"Pixel 4","PhoneECID":77,"ECID":77,)"
              R"("Battery":{"DataSource":"adb","TrustLevel":"pending","PairingSupported":true},)"
              R"("USBTree":{"LocationID":336723968,"USBVersion":2.0,"USBSpeed":{"Speed":"480Mbps","Description":"High"},)"
              R"("children":[{"VID":4660,"PID":0,"LocationID":336728064,"USBVersion":1.1,)"
              R"("USBSpeed":{"Speed":"12Mbps","Description":"Full"}}]}})");
}

TEST_F(USBJson, UpstreamPortOfALocalHubIsOnTheHubItsRootChipIsPluggedInto) {
    api::LocalDevice hub({common::ConnectionDescriptor::Type::UnitTest, "upstream"});
    hub.Lock();  // wanted by the handle below, but never opened
    api::DeviceAccessor accessor(&hub);
    hub.GetData_bd()->m_sync = true;
    auto controller = m_tree->Add(0x14000000, 0x8086, {5, 3}, api::USBPowerState::Unknown);
    controller->m_description = "XHCI";
    controller->m_usbVersion = {0x0300};
    // The upstream location is the root chip's with its last used digit cleared: 0x14200000 gives
    // 0x14000000, the controller. The controller has no serial number, and the entry carries the
    // fixed text "Upstream Host Port" instead.
    hub.SetRootLocationID(0x14200000);

    api::data::SlotConnectionState slot;
    slot.m_owner = &hub;
    slot.m_port = 0;
    slot.m_originalFlags = "D";
    // The lambda captures by reference, so the second call sees the changed root location without
    // rebuilding the slot or the handle.
    const auto entry = [&] {
        return Written([&](json::ValueReference target) {
            JsonRpcApi::qdrm_connect_get_PortInfo(target, api::DeviceHandle(&accessor), slot);
        });
    };
    EXPECT_EQ(entry(), R"({"Port":0,"Attached":false,"Current_mA":0,"LocationID":335544320,"Flags":"A","USBVersion":3.0,)"
                       R"("VID":32902,"PID":0,"Description":"XHCI","SerialNumber":"Upstream Host Port"})");
    // A hub plugged straight into the controller has nothing upstream of it to name.
    hub.SetRootLocationID(0x14000000);
    EXPECT_EQ(entry(), R"({"Port":0,"Attached":false,"Current_mA":0,"Flags":"D"})");
}

// Sync is on and the hub node has a location, yet port 0 gets none. The upstream location is
// worked out only for a local hub.
TEST_F(PortEntry, UpstreamPortOfANonLocalHubHasNoLocation) {
    EXPECT_EQ(Port(Slot(0, "")), R"({"Port":0,"Attached":false,"Current_mA":0,"Flags":""})");
}

}  // namespace
}  // namespace qdrm::test

namespace qdrm::test {
namespace {

// Tests the location table on the same four-port board, where ports 1 to 4 start with a USB2
// location and no USB3 one.
class PortLocations : public PortEntry {
protected:
    // The answer for the params text, as the result's text and its code and detail.
    std::string Locations(const std::string& params) {
        rapidjson::Document request;
        EXPECT_TRUE(json::ParseJSONFileText(request, params));
        api::DictionaryResult outcome;
        // The result text is made in a statement of its own because the lambda fills in the
        // outcome while it runs. Code and detail may only be read after that.
        const std::string result = Written([&](json::ValueReference target) {
            outcome = JsonRpcApi::PopulatePortLocationIDs(target, m_hub.Handle(), json::ConstValueReference(request));
        });
        // The parts are joined by single spaces, so a success with no detail ends in "0 " with a
        // trailing space. The expected texts need that space.
        return result + " " + std::to_string(static_cast<int>(outcome.m_code)) + " " + outcome.m_detail;
    }
    // A device attached to the port, found at the port's location.
    void Attach(int port, api::LocationID location) {
        // Current needs a device actually present, so this sets up both sides: a node in the tree
        // and a slot state with the flag A. The location must be the one the board gives the port.
        m_tree->Add(location);
        auto slot = std::make_shared<api::data::SlotConnectionState>(Slot(port, "A"));
        m_hub->GetData_state()->SetSlotState(static_cast<std::size_t>(port), slot);
    }
};

TEST_F(PortLocations, TheTableOrOneKind) {
    // The list counts from 0, so index 1 is port 2 and index 3 is port 4.
    m_hub->GetData_bd()->m_nodes[0].m_ports[1].m_locationID3 = 0x15120000;  // port 2 has both halves
    m_hub->GetData_bd()->m_nodes[0].m_ports[3].m_locationID2 = api::InvalidLocationID;  // port 4 none
    Attach(1, 0x14110000);
    const std::string kSyntax =
        "Syntax: qdrm_connection_get(handle, 'Port.all.LocationID' [, 'USB2' | 'USB3' | 'Current' ])";
    // The full table keeps a port without locations as an empty object. Asking for one kind, as
    // below, leaves such ports out and gives the bare number per port.
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID"])"),
              R"({"1":{"Current":336658432,"USB2":336658432},"2":{"USB2":336723968,"USB3":353501184},)"
              R"("3":{"USB2":336789504},"4":{}} 0 )");
    for (const char* option : {"usb2", "USB2", "Usb2"})
        EXPECT_EQ(Locations(std::string(R"([2, "Port.all.LocationID", ")") + option + "\"]"),
                  R"({"1":336658432,"2":336723968,"3":336789504} 0 )")
            << option;
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID", "USB3"])"), R"({"2":353501184} 0 )");
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID", "current"])"), R"({"1":336658432} 0 )");
    // An option of the wrong type and an unknown name are refused alike, with -32602, the JSON-RPC
    // code for invalid parameters, and with nothing written.
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID", 5])"), "{} -32602 " + kSyntax);
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID", "usb4"])"), "{} -32602 " + kSyntax);
}

TEST_F(PortLocations, HubsWithoutLocations) {
    for (auto& port : m_hub->GetData_bd()->m_nodes[0].m_ports) port.m_locationID2 = api::InvalidLocationID;
    // The error comes with the table of empty objects already written, whereas asking for a single
    // kind leaves the result empty.
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID"])"), R"({"1":{},"2":{},"3":{},"4":{}} -32602 Hub has no USB ports)");
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID", "usb2"])"), "{} -32602 Hub has no USB2 ports");
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID", "usb3"])"), "{} -32602 Hub has no USB3 ports");
    // No device anywhere is still an answer.
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID", "current"])"), "{} 0 ");
    // A board without ports is a different failure from ports without locations: it has its own
    // code and no detail text.
    m_hub->GetData_bd()->m_portCount = 0;
    EXPECT_EQ(Locations(R"([2, "Port.all.LocationID"])"), "{} -10009 ");
}

}  // namespace
}  // namespace qdrm::test
