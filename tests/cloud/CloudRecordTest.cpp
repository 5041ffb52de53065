// The cloud records of devices and the connection object of a hub, compared as text
// (member order included) with the clock's and the machine's values put in place.
#include <gtest/gtest.h>


#include "FakeBatteryRecords.h"
#include "FakeHub.h"
#include "FakeUSBTree.h"
#include "TextPattern.h"
#include "Untimed.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/cloud/CloudSchema.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/ValueReference.h"

namespace {

using qdrm::api::CloudNotificationService;
using qdrm::api::USBDeviceType;
using qdrm::api::USBNode;

// Builds USB nodes and a fake hub by hand, has the cloud code turn them into JSON, and checks the
// text, mostly the whole of it, so a member added, dropped or moved fails a test. Device makes a
// node with fixed connection values, a test changes what matters to its case, and Record turns the
// node into text. The host test fills its documents directly from a hub and a scoped USB tree.
// Both ways end in Text, which writes the document compactly, evens out the times and swaps this
// machine's GUID for a marker, so expectations hold on any computer.
std::string Text(const qdrm::json::DocumentCreator& record) {
    std::string text = qdrm::test::Untimed(qdrm::json::ToString(record.GetDocument(), false));
    const std::string machine = qdrm::lib::GetMachineGUID();
    if (!machine.empty()) text = qdrm::test::TextPattern(machine).Replace(text, "<machine>");
    return text;
}

// The values set here reappear in every device expectation, so changing one means changing those
// texts too. The device type is left alone: a test that sets none, such as AnOtherDevice, expects
// "other".
std::shared_ptr<USBNode> Device(std::uint16_t vendor, std::uint16_t product, const char* manufacturer,
                                const char* description, const char* serial) {
    auto node = std::make_shared<USBNode>();
    node->m_vidPid.m_vendorID = vendor;
    node->m_vidPid.m_productID = product;
    node->m_manufacturer = manufacturer;
    node->m_description = description;
    node->m_serialNumber = serial;
    node->m_speed = qdrm::api::USBDeviceSpeedHigh;
    // The version is written in hex digits, major number in the high byte and minor in the next
    // digit: 0x0200 is expected as "2.0", 0x0320 as "3.2" and 0x0210 as "2.1".
    node->m_usbVersion.m_version = 0x0200;
    node->m_locationID = 0x20130000;
    // Port 3 shows up under "location"; the hub's serial number appears in none of the expected
    // records.
    node->SetHubPort("SIM00001", 3);
    return node;
}

// Starts from a fresh document at each call, so a test can change its node and compare the record
// before and after without leftovers.
std::string Record(const std::shared_ptr<USBNode>& node) {
    qdrm::json::DocumentCreator record;
    CloudNotificationService::CreateJsonForDevice(record, node);
    return Text(record);
}

// The connection member of a node left as Device made it. It has no "supported" speed, which is
// expected only where a test sets m_capabilitySpeed.
constexpr const char* kHighSpeed =
    R"("connection":{"status":"connected","updated":0,"speed":{"current":{"value":"480Mbps","description":"High"}},)"
    R"("type":"usb","version":"2.0"})";

TEST(CloudRecord, APhoneWithItsBatteryRecord) {
    qdrm::test::ScopedBatteryRecords records;
    auto node = Device(0x18d1, 0x4ee7, "Google", "Pixel 7", "PHONE1");
    node->SetDeviceType(USBDeviceType::Android);
    node->m_capabilitySpeed = qdrm::api::USBDeviceSpeedSuper;  // a SuperSpeed phone on a USB 2 cable
    node->m_usbVersion.m_version = 0x0320;
    const std::string common = node->GetCommonId();
    // The id is spliced into the expected text below, where an empty one could match an equally
    // empty member and prove nothing.
    ASSERT_FALSE(common.empty());

    // Before the battery monitor has read it: the strings' name and nothing more.
    const std::string head = R"({"vendor":{"id":6353,"name":"Google"},"product":{"id":20199,"name":"Pixel 7"},)"
                             R"("connection":{"status":"connected","updated":0,"speed":{"current":{"value":"480Mbps",)"
                             R"("description":"High"},"supported":{"value":"5Gbps","description":"SuperSpeed USB 5Gbps"}},)"
                             R"("type":"usb","version":"3.2"},"identifiers":{"usbSerialNumber":"PHONE1","commonId":")" +
                             common + "\"";
    // Begins with a comma because the identifiers object before it is closed by each expectation,
    // with or without the phone's own ids. The id is the location in decimal: 0x20130000 is
    // 538116096.
    const std::string location = R"(,"location":{"port":3,"id":538116096,"computerId":"<machine>"},"type":"mobile",)";
    EXPECT_EQ(Record(node), head + "}" + location + R"("name":"Google Pixel 7"})");

    // Added under the same text as the node's serial number, which is what joins the battery
    // record to this device.
    auto& phone = records.Add("PHONE1");
    phone.Change([](qdrm::api::BatteryValues& values) {
        values.m_phoneIdentity = "Lab phone";
        values.m_phoneSoftwareVersion = "14";
        values.m_trustLevel = qdrm::api::TrustLevel::Paired;
        values.m_phoneProductType = "panther";
        values.m_phoneModel = "Pixel 7";
        values.m_imei = "3569";
        // Expected as hex padded to sixteen digits, "0x0000000000001234".
        values.m_phoneECID = 0x1234;
        values.m_currentLevel = 80;
        values.m_chargingStatus = qdrm::api::ChargingStatus::Charging;
        values.m_capacity = 4300;
    });
    // The phone's own name now replaces the one joined from manufacturer and description. The
    // colour was never set, yet its member is expected as an empty text.
    EXPECT_EQ(Record(node), head + R"(,"imei":"3569","ecid":"0x0000000000001234"})" + location +
                                R"("name":"Lab phone","os":{"type":"Android","version":"14"},)"
                                R"("trust":{"supported":true,"status":"paired"},)"
                                R"("model":{"code":"panther","description":"Pixel 7","color":""},)"
                                R"("battery":{"level":80,"status":"charging","capacity":{"current":4300}}})");
}

TEST(CloudRecord, AFlashDriveWithTwoVolumes) {
    auto node = Device(0x0781, 0x5581, "SanDisk", "Cruzer", "DRIVE1");
    node->SetDeviceType(USBDeviceType::MassStorage);
    auto drive = std::make_shared<qdrm::api::USBDriveMappingInfo>();
    // The order is path, name, format, free and total size; the last number repeats the map key
    // and is not in the record.
    drive->m_volumes[1] = {"/media/A", "A", "vfat", 100, 200, 1};
    drive->m_volumes[2] = {"/media/B", "B", "exfat", 5, 6, 2};
    node->SetVolume(drive);
    EXPECT_EQ(Record(node), std::string(R"({"vendor":{"id":1921,"name":"SanDisk"},"product":{"id":21889,"name":"Cruzer"},)") +
                                kHighSpeed +
                                R"(,"identifiers":{"usbSerialNumber":"DRIVE1"},)"
                                R"("location":{"port":3,"id":538116096,"computerId":"<machine>"},"type":"storage",)"
                                R"("name":"SanDisk Cruzer","storage":[)"
                                R"({"name":"A","path":"/media/A","format":"vfat","free":100,"max":200},)"
                                R"({"name":"B","path":"/media/B","format":"exfat","free":5,"max":6}]})");

    // A drive that shows no volume is another device.
    node->SetVolume(std::make_shared<qdrm::api::USBDriveMappingInfo>());
    // With no volumes the same node loses its storage type, and its identifiers gain the vendor
    // and product numbers, as for any device of type "other".
    const std::string other = Record(node);
    EXPECT_NE(other.find(R"("identifiers":{"usbSerialNumber":"DRIVE1","vid":1921,"pid":21889})"), std::string::npos) << other;
    // Matching the end of the text also shows that neither a name nor a storage list follows the
    // type.
    EXPECT_TRUE(other.ends_with(R"("type":"other"})")) << other;
}

TEST(CloudRecord, AnOtherDevice) {
    // An empty manufacturer must stay in the record as an empty vendor name, not drop out.
    auto node = Device(0x046d, 0xc52b, "", "Receiver", "KB1");
    node->SetConnected(false);
    node->m_speed = {40, 3};  // named as SuperSpeed, never as USB4
    EXPECT_EQ(Record(node), R"({"vendor":{"id":1133,"name":""},"product":{"id":50475,"name":"Receiver"},)"
                            R"("connection":{"status":"disconnected","updated":0,"speed":{"current":{"value":"40Gbps",)"
                            R"("description":"SuperSpeed USB 40Gbps"}},"type":"usb","version":"2.0"},)"
                            R"("identifiers":{"usbSerialNumber":"KB1","vid":1133,"pid":50475},)"
                            R"("location":{"port":3,"id":538116096,"computerId":"<machine>"},"type":"other"})");
}

TEST(CloudRecord, AHubsHostIsItsRootNodeOrThatNodesUSB3Half) {
    qdrm::test::ScopedUSBTree tree;
    qdrm::test::FakeHub hub(qdrm::common::ConnectionDescriptor(qdrm::common::ConnectionDescriptor::Type::Serial, "/dev/x"));
    qdrm::json::DocumentCreator host;
    // A hub without a root must leave the document untouched, as the next call fills this same
    // one.
    qdrm::api::CloudSchemaPopulateHostFromLocalDevice(qdrm::json::ValueReference(host), &hub);
    EXPECT_EQ(Text(host), "{}");  // no root yet

    hub.SetRoot(0x20100000);
    // The location must equal the one given to SetRoot, since that number is all that links the
    // hub to this node.
    auto root = tree->Add(0x20100000);
    root->m_usbVersion.m_version = 0x0210;
    qdrm::api::CloudSchemaPopulateHostFromLocalDevice(qdrm::json::ValueReference(host), &hub);
    EXPECT_EQ(Text(host), R"({"host":{"connection":{"status":"connected","updated":0,"speed":{"current":{"value":)"
                          R"("480Mbps","description":"High"}},"type":"usb","version":"2.1"}}})");

    root->m_usb3CompanionLocationID = 0x30100000;
    auto usb3 = tree->Add(0x30100000, 0x05AC, qdrm::api::USBDeviceSpeedSuper);
    usb3->m_usbVersion.m_version = 0x0300;
    qdrm::json::DocumentCreator companion;
    qdrm::api::CloudSchemaPopulateHostFromLocalDevice(qdrm::json::ValueReference(companion), &hub);
    // Only the part that tells the two nodes apart is checked: 5Gbps and 3.0 come from the
    // companion, where the root would give 480Mbps and 2.1.
    EXPECT_NE(Text(companion).find(R"("value":"5Gbps","description":"SuperSpeed USB 5Gbps"}},"type":"usb","version":"3.0")"),
              std::string::npos)
        << Text(companion);

    // A hub behind its own controller, whose board lists no root: the Thunderbolt form.
    usb3->m_hostControllerType = qdrm::api::HostControllerType::XHCI;
    qdrm::json::DocumentCreator thunderbolt;
    qdrm::api::CloudSchemaPopulateHostFromLocalDevice(qdrm::json::ValueReference(thunderbolt), &hub);
    // Speed and version are still the companion's; the controller type changes just the
    // description and the connection type.
    EXPECT_EQ(Text(thunderbolt), R"({"host":{"connection":{"status":"connected","updated":0,"speed":{"current":{"value":)"
                                 R"("5Gbps","description":"Thunderbolt 3"}},"type":"thunderbolt","version":"3.0"}}})");
}

}  // namespace
