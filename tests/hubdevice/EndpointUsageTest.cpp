// The endpoint-usage report of a hub device: adding records and its JSON form.
#include <gtest/gtest.h>

#include "FakeUSBTree.h"
#include "qdrmapi/device/Device.h"
#include "qdrmlib/json/DocumentCreator.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/ValueReference.h"

namespace {

using qdrm::api::Device;
using Hub = Device::EndPointMemoryUsageHub;
using Port = Device::EndpointMemoryUsagePort;

// Sends the records through the real JSON writer. The tests compare its compact text, so the order
// of the keys counts as well as the values.
std::string ToJson(const std::vector<Hub>& records) {
    qdrm::json::DocumentCreator document;
    Device::GetEndpointUsageToJSON(qdrm::json::ValueReference(document), records);
    return qdrm::json::ToString(document.GetDocument(), false);
}

// Without records the "hubs" array is still present, only empty.
TEST(EndpointUsage, EmptyListGivesNoHubs) { EXPECT_EQ(ToJson({}), R"({"hubs":[]})"); }

TEST(EndpointUsage, RecordsAndPortsInTheirOrder) {
    qdrm::test::ScopedUSBTree tree;
    // The speed is a number with a unit step: {480, 2} is written as 480Mbps, {5, 3} as 5Gbps, and
    // {1536, 1} as 1.5Mbps, since 1536 / 1024 = 1.5 of the next unit.
    auto phone = tree->Add(0x14110000, 0x05AC, {480, 2});
    phone->m_vidPid.m_productID = 0x12A8;
    // The version holds its digits in hexadecimal places: 0x0110 reads as 1.1, 0x0300 as 3 and
    // 0x0210 as 2.1.
    phone->m_usbVersion.m_version = 0x0110;
    phone->m_manufacturer = "Apple Inc.";
    phone->m_description = "iPhone";
    phone->m_serialNumber = "00008030-ABC";
    auto drive = tree->Add(0x14130000, 0x0781, {5, 3});
    drive->m_vidPid.m_productID = 0x5581;
    drive->m_usbVersion.m_version = 0x0300;
    drive->m_manufacturer = "SanDisk";
    drive->m_description = "Ultra";
    drive->m_serialNumber = "4C53";
    auto keyboard = tree->Add(0x14140000, 0x046D, {1536, 1});
    keyboard->m_vidPid.m_productID = 0xC31C;
    keyboard->m_usbVersion.m_version = 0x0210;
    keyboard->m_manufacturer = "Logi";
    keyboard->m_description = "Keys";
    keyboard->m_serialNumber = "";

    Hub first;
    // The totals are written as stored and not added up from the ports: the ports' own endpoints
    // come to 4 + 4 + 1 = 9, while "ports-only" reports the 8 set here.
    first.m_selfEndpoints = 1;
    first.m_selfMemory = 4096;
    first.m_selfWithPortsEndpoints = 9;
    first.m_selfWithPortsMemory = 45056;
    first.m_portsOnlyEndpoints = 8;
    first.m_portsOnlyMemory = 40960;
    first.m_recursiveEndpoints = 10;
    first.m_recursiveMemory = 49152;
    first.m_hardware = "Velquor8S";
    first.m_nodeType = "Hub";
    first.m_locationID = 0x14100000;
    // The values are own endpoints, own memory, then endpoints and memory including what is below
    // the port, and the node. The ports are entered as 3, 1, 4, 5 but reported by rising number.
    first.m_ports[3] = {4, 32768, 4, 32768, drive};
    first.m_ports[1] = {4, 8192, 5, 12288, phone};
    first.m_ports[4] = {1, 4096, 1, 4096, keyboard};
    // A port without a node is still listed: its name and serial are empty, its version is 0, its
    // speed is null and its location is 4294967295.
    first.m_ports[5] = {0, 0, 0, 0, nullptr};
    Hub second;
    second.m_hardware = "Velquor8S";
    second.m_nodeType = "USB3 Hub";
    // The limit appears in the report only when it is not 0, so the first record has no such key.
    // With no location set, this one reports 4294967295, which is 0xFFFFFFFF.
    second.m_endpointMemoryLimit = 4096;

    const char* expected =
        R"({"hubs":[)"
        R"({"usage":{"self":{"memory":4096,"endpoints":1},"ports-only":{"memory":40960,"endpoints":8},)"
        R"("self-with-ports":{"memory":45056,"endpoints":9},)"
        R"("self-with-ports-recursive":{"memory":49152,"endpoints":10}},)"
        R"("info":{"hardware":"Velquor8S","node-type":"Hub","locationId":336592896},)"
        R"("ports":[)"
        R"({"id":1,"name":"Apple Inc. iPhone","serial":"00008030-ABC","usb":{"version":1.1,"speed":"480Mbps"},)"
        R"("locationId":336658432,"self":{"memory":8192,"endpoints":4},"all":{"memory":12288,"endpoints":5}},)"
        R"({"id":3,"name":"SanDisk Ultra","serial":"4C53","usb":{"version":3,"speed":"5Gbps"},)"
        R"("locationId":336789504,"self":{"memory":32768,"endpoints":4},"all":{"memory":32768,"endpoints":4}},)"
        R"({"id":4,"name":"Logi Keys","serial":"","usb":{"version":2.1,"speed":"1.5Mbps"},)"
        R"("locationId":336855040,"self":{"memory":4096,"endpoints":1},"all":{"memory":4096,"endpoints":1}},)"
        R"({"id":5,"name":"","serial":"","usb":{"version":0,"speed":null},)"
        R"("locationId":4294967295,"self":{"memory":0,"endpoints":0},"all":{"memory":0,"endpoints":0}}]},)"
        R"({"usage":{"self":{"memory":0,"endpoints":0},"ports-only":{"memory":0,"endpoints":0},)"
        R"("self-with-ports":{"memory":0,"endpoints":0},"self-with-ports-recursive":{"memory":0,"endpoints":0}},)"
        R"("info":{"hardware":"Velquor8S","node-type":"USB3 Hub","locationId":4294967295,)"
        R"("endpoint-memory-limit":4096},"ports":[]}]})";
    EXPECT_EQ(ToJson({first, second}), expected);
}

TEST(EndpointUsage, AddingKeepsPortsThisRecordHas) {
    // The nodes stay blank because only their identity matters: comparing the pointers shows which
    // record a port came from.
    auto phone = std::make_shared<qdrm::api::USBNode>();
    auto drive = std::make_shared<qdrm::api::USBNode>();
    Hub target;
    target.m_selfEndpoints = 1;
    target.m_recursiveMemory = 100;
    target.m_hardware = "first";
    target.m_locationID = 0x14100000;
    target.m_ports[3] = {1, 2, 3, 4, phone};
    Hub other;
    other.m_selfEndpoints = 2;
    other.m_recursiveMemory = 50;
    other.m_portsOnlyMemory = 7;
    other.m_hardware = "second";
    other.m_endpointMemoryLimit = 4096;
    other.m_locationID = 0x14200000;
    other.m_ports[3] = {9, 9, 9, 9, drive};
    other.m_ports[2] = {5, 6, 7, 8, drive};

    // Adding sums the usage figures, such as 1 + 2 = 3 endpoints and 100 + 50 = 150 bytes. The
    // hardware, the location and the memory limit stay those of the left record, even where its
    // limit is 0 and the other's is 4096.
    target += other;
    EXPECT_EQ(target.m_selfEndpoints, 3);
    EXPECT_EQ(target.m_recursiveMemory, 150);
    EXPECT_EQ(target.m_portsOnlyMemory, 7);
    EXPECT_EQ(target.m_hardware, "first");
    EXPECT_EQ(target.m_endpointMemoryLimit, 0u);
    EXPECT_EQ(target.m_locationID, 0x14100000u);
    // Port 3 is in both records and keeps the left one's entry whole, with no figures added. Port
    // 2 is only in the other record and is taken over with its node.
    ASSERT_EQ(target.m_ports.size(), 2u);
    EXPECT_EQ(target.m_ports.at(3).m_selfEndpoints, 1);
    EXPECT_EQ(target.m_ports.at(3).m_node, phone);
    EXPECT_EQ(target.m_ports.at(2).m_allMemory, 8);
    EXPECT_EQ(target.m_ports.at(2).m_node, drive);
}

}  // namespace
