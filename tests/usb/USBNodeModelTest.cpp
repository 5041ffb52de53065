// The USB node model: locations, versions and speeds as text, the enumerations' texts,
// and the operations on one node.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "FakeBatteryRecords.h"
#include "USBFixture.h"
#include "qdrmapi/usb/HostControllerType.h"
#include "qdrmapi/usb/USBConnectionStatus.h"
#include "qdrmapi/usb/USBDeviceClass.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBPowerState.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::test {
namespace {

using api::LocationID;
using api::USBDeviceType;
using api::USBNode;
using api::USBSpeed;
using api::USBVersion;

// Checks the node model from plain values up to whole nodes: tables of inputs and expected texts
// for locations, versions, speeds, enumerations and errors, then single nodes built by MakeNode
// with just the members a case needs. The container id test reads its node through USBFixture
// instead, since it needs parsed descriptors. Answers that depend on something outside the node
// get it from state local to the test: a scan object for finding a parent, and
// ScopedBatteryRecords for the hash and the common id. Those records are keyed by serial number
// and must be added before the call that should see them.
TEST(USBLocationID, DepthAndParent) {
    // The hops are the low six hex digits, first hop leftmost. Depth counts digits up to the first
    // zero, and the parent is the location with the last counted digit cleared: 0x14123456 has
    // depth 6 and parent 0x14123450. In 0x14102000 counting stops after the 1, so the depth is 1
    // and the parent, 0x14002000, keeps the 2 behind the gap.
    const struct {
        LocationID location;
        int depth;
        LocationID parent;
    } cases[] = {
        {0x14000000, 0, api::InvalidLocationID},  // a host controller
        {0x14100000, 1, 0x14000000},              // the parent of a first hop is the host controller
        {0x14120000, 2, 0x14100000},
        {0x14123456, 6, 0x14123450},
        {0x14102000, 1, 0x14002000},  // the path ends at the first zero group
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api::GetLocationIDDepth(c.location), c.depth) << std::hex << c.location;
        EXPECT_EQ(api::GetParentLocationID(c.location), c.parent) << std::hex << c.location;
    }
}

TEST(USBVersionText, MinorDigitsFollowTheValue) {
    // The high byte is the major number, the two digits of the low byte the minor. A trailing zero
    // is dropped but a leading one stays: 0x0210 gives 2.1, 0x0201 gives 2.01, and 0x0200 still
    // shows one digit, 2.0. With bare set the "USB " prefix is left out.
    const struct {
        std::uint16_t version;
        bool bare;
        const char* text;
    } cases[] = {
        {0x0200, false, "USB 2.0"},  {0x0210, false, "USB 2.1"},  {0x0201, false, "USB 2.01"},
        {0x0211, false, "USB 2.11"}, {0x0250, false, "USB 2.5"},  {0x0320, true, "3.2"},
        {0x0110, true, "1.1"},       {0x1000, false, "USB 10.0"},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_STREQ(USBVersion{c.version}.ToString(text, c.bare), c.text);
        FixedString<24> fixed;
        EXPECT_EQ(USBVersion{c.version}.ToString(fixed, c.bare), std::string_view(c.text));
    }
}

TEST(USBSpeedText, ValueUnitAndDescription) {
    // A speed is a number and a unit step: 0 is Bps, 1 is Kbps, 3 is Gbps. Step 4 has no unit, so
    // {5, 4} reads Unknown and its description falls back to 0 Bps. Slow rates without a name of
    // their own, such as 300 Bps, are described as Low.
    const struct {
        USBSpeed speed;
        const char* spaced;
        const char* compact;
        const char* description;
    } cases[] = {
        {api::USBDeviceSpeedLow, "1.5 Mbps", "1.5Mbps", "Low"},
        {api::USBDeviceSpeedFull, "12 Mbps", "12Mbps", "Full"},
        {api::USBDeviceSpeedHigh, "480 Mbps", "480Mbps", "High"},
        {api::USBDeviceSpeedSuper, "5 Gbps", "5Gbps", "SuperSpeed USB 5Gbps"},
        {{20, 3}, "20 Gbps", "20Gbps", "SuperSpeed USB 20Gbps"},
        {{300, 0}, "300 Bps", "300Bps", "Low"},
        {{64, 1}, "64 Kbps", "64Kbps", "Low"},
        {{5, 4}, "Unknown", "Unknown", "0 Bps"},
    };
    for (const auto& c : cases) {
        // One string serves all three calls, so each must replace what the last one left;
        // appending would give "1.5 Mbps1.5Mbps".
        std::string text;
        EXPECT_STREQ(c.speed.ToString(text, true), c.spaced);
        EXPECT_STREQ(c.speed.ToString(text, false), c.compact);
        EXPECT_STREQ(c.speed.Description(text, USBVersion{0x0320}), c.description);
    }
    std::string text;
    const USBSpeed usb4{40, 3};
    // At version 0x0400 a 40 Gbps link is described by the USB4 name with its registered sign; the
    // table above, at 0x0320, expects the SuperSpeed wording for 5 and 20 Gbps.
    EXPECT_STREQ(usb4.Description(text, USBVersion{0x0400}), "USB4\u00AE 40Gbps");
}

TEST(USBSpeedText, SpeedCodesAndBits) {
    EXPECT_EQ(USBSpeed::FromSpeedCode(0), api::USBDeviceSpeedLow);
    EXPECT_EQ(USBSpeed::FromSpeedCode(2), api::USBDeviceSpeedHigh);
    EXPECT_EQ(USBSpeed::FromSpeedCode(4), api::USBDeviceSpeedSuperPlus);
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments, as
    // the preprocessor does not group by braces.
    EXPECT_EQ(USBSpeed::FromSpeedCode(6), (USBSpeed{40, 3}));
    EXPECT_TRUE(USBSpeed::FromSpeedCode(7).IsUnknown());
    // Units step by 1024, not 1000: 1.5 Mbps is 1536 * 1024 = 1572864 bits, and 5 Gbps is 5 *
    // 2^30. The latter needs the ull, since it does not fit a 32-bit int.
    EXPECT_EQ(api::USBDeviceSpeedLow.GetBitsPerSecond(), 1536u * 1024);
    EXPECT_EQ(api::USBDeviceSpeedSuper.GetBitsPerSecond(), 5ull << 30);
    EXPECT_EQ((USBSpeed{5, 4}.GetBitsPerSecond()), 0u);
}

TEST(USBEnumerationText, NamesAndFallbacks) {
    EXPECT_STREQ(api::USBPowerStateToString(api::USBPowerState::D2), "D2");
    EXPECT_STREQ(api::USBPowerStateDescription(api::USBPowerState::D3), "Deep sleep");
    EXPECT_STREQ(api::USBPowerStateDescription(static_cast<api::USBPowerState>(5)), "Unknown");
    EXPECT_STREQ(api::USBConnectionStatusToString(api::USBConnectionStatus::DeviceHubNestedTooDeeply),
                 "DeviceHubNestedTooDeeply");
    // A connection status without a name falls back to NoDeviceConnected, where the other lookups
    // in this test answer Unknown. The -1 covers the lower end, which a check against the upper
    // bound alone would let through for a signed value.
    EXPECT_STREQ(api::USBConnectionStatusToString(static_cast<api::USBConnectionStatus>(11)), "NoDeviceConnected");
    EXPECT_STREQ(api::USBConnectionStatusToString(static_cast<api::USBConnectionStatus>(-1)), "NoDeviceConnected");
    EXPECT_STREQ(api::GetUSBDeviceTypeString(USBDeviceType::MassStorage), "MassStorage");
    EXPECT_STREQ(api::GetUSBDeviceTypeString(static_cast<USBDeviceType>(4)), "Unknown");
    EXPECT_STREQ(api::HostControllerTypeToString(api::HostControllerType::Thunderbolt), "Thunderbolt");
    EXPECT_STREQ(api::HostControllerTypeToString(static_cast<api::HostControllerType>(7)), "Unknown");
}

TEST(USBDeviceClassText, BothTables) {
    // The two lookups differ in more than case: 0x00 is "device" in one and "Reserved" in the
    // other, and codes without a name give "unknown" against "Reserved". Neighbours such as 0x11
    // and 0x12 mark where the named codes end.
    const struct {
        std::uint8_t code;
        const char* lower;
        const char* dump;
    } cases[] = {
        {0x00, "device", "Reserved"},
        {0x09, "hub", "Hub"},
        {0x0C, "unknown", "Reserved"},
        {0x11, "billboard", "Billboard"},
        {0x12, "unknown", "Reserved"},
        {0xDC, "diagnostic-device", "DiagnosticDevice"},
        {0xE0, "wireless-controller", "WirelessController"},
        {0xEF, "miscellaneous", "Miscellaneous"},
        {0xFE, "application-specific", "ApplicationSpecific"},
        {0xFF, "vendor-specific", "VendorSpecific"},
        {0xDD, "unknown", "Reserved"},
    };
    for (const auto& c : cases) {
        // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_STREQ(usb::GetDeviceClassString(c.code), c.lower) << int(c.code);
        EXPECT_STREQ(usb::GetUSBDeviceClassString(c.code), c.dump) << int(c.code);
    }
}

TEST(USBErrorText, MessagesTakeTheirArguments) {
    // A number without a message gives a null pointer here, so callers must test for it.
    // FormatUSBError answers such a number, 31 in the last check, with an empty string instead.
    EXPECT_EQ(api::GetUSBErrorString(static_cast<api::USBError>(0)), nullptr);
    EXPECT_EQ(api::GetUSBErrorString(static_cast<api::USBError>(30)), nullptr);
    EXPECT_STREQ(api::GetUSBErrorString(api::USBError::InvalidBOSConfigurationSummaryLength),
                 "Invalid BOS ConfigurationSummary Descriptor : bLength was %d instead of >= 10");
    EXPECT_EQ(api::FormatUSBError({api::USBError::InvalidHIDLength, {7}}),
              "Invalid HID Descriptor : bLength was 7 instead of >= 9");
    // A placeholder without an argument stays; an argument without a placeholder is dropped.
    EXPECT_EQ(api::FormatUSBError({api::USBError::InvalidOTGLength, {}}),
              "Invalid OTG Descriptor : bLength was %d instead of 5 or 6");
    EXPECT_EQ(api::FormatUSBError({api::USBError::SuperSpeedBelowUSB3, {3}}),
              "Invalid Device Descriptor : SuperSpeed device reporting less than USB 3.0");
    EXPECT_EQ(api::FormatUSBError({static_cast<api::USBError>(31), {1}}), "");
}

// Sets just the place and the ids and leaves the other members at their defaults. The node belongs
// to no parent or scan until a test links it.
std::shared_ptr<USBNode> MakeNode(LocationID location, api::USBVidPid ids) {
    auto node = std::make_shared<USBNode>();
    node->m_locationID = location;
    node->m_vidPid = ids;
    return node;
}

TEST(USBNodeRecognition, MakersControlDevice) {
    auto scan = std::make_shared<api::USBTreeDiscoveryData>();
    auto root = MakeNode(0x14000000, {});
    auto makerChip = MakeNode(0x14100000, {0x0424, 0x2734});
    auto otherChip = MakeNode(0x14200000, {0x0424, 0x2514});
    root->m_children = {makerChip, otherChip};
    scan->m_rootNodes = {root};
    // The nodes made here are not added to root's children. They find their parent by its location
    // in the scan: 0x14150000 leads to 0x14100000, which is makerChip, and 0x14250000 leads to
    // otherChip. Ids 2CD9:0021 count only below makerChip, so in the second check even the maker's
    // name does not help.
    const auto control = [&](LocationID location, api::USBVidPid ids, std::string manufacturer,
                             std::string port = "/dev/ttyACM0") {
        auto node = MakeNode(location, ids);
        node->m_discoveryData = scan;
        node->m_manufacturer = std::move(manufacturer);
        node->SetVirtualSerialPort(std::move(port));
        return node;
    };
    EXPECT_TRUE(control(0x14150000, {0x2CD9, 0x0021}, "")->IsLikelyQuendariumUnit());
    EXPECT_FALSE(control(0x14250000, {0x2CD9, 0x0021}, "quendarium")->IsLikelyQuendariumUnit());
    EXPECT_FALSE(control(0x14000000, {0x2CD9, 0x0021}, "")->IsLikelyQuendariumUnit());  // no first hop
    // These all sit below otherChip, so the passing ones need no maker's chip as parent. Here the
    // manufacturer text matters too: the pair 0403:6015 passes with one and fails with another.
    EXPECT_TRUE(control(0x14250000, {0x2CD9, 0x0030}, "quendarium")->IsLikelyQuendariumUnit());
    EXPECT_TRUE(control(0x14250000, {0x0403, 0x6015}, "FTDI")->IsLikelyQuendariumUnit());
    EXPECT_FALSE(control(0x14250000, {0x0403, 0x6015}, "Keonn Technologies")->IsLikelyQuendariumUnit());
    EXPECT_FALSE(control(0x14250000, {0x1234, 0x0001}, "Quendarium")->IsLikelyQuendariumUnit());
    EXPECT_FALSE(control(0x14250000, {0x1234, 0x0001}, "quendarium", "")->IsLikelyQuendariumUnit());

    // The maker's control device needs its scan to find its parent.
    auto orphan = control(0x14150000, {0x2CD9, 0x0021}, "");
    // The false below also shows that m_discoveryData does not keep the scan alive: an owning
    // pointer there would still lead orphan to makerChip.
    scan.reset();
    root.reset();
    EXPECT_FALSE(orphan->IsLikelyQuendariumUnit());
}

TEST(USBNodeEndpoints, SumsOverChildren) {
    auto hub = MakeNode(0x14100000, {});
    hub->m_usbVersion = {0x0300};
    hub->m_openEndpoints = 2;
    hub->m_maxEndpoints = 2;
    auto phone = MakeNode(0x14110000, {});
    phone->m_usbVersion = {0x0200};
    phone->m_openEndpoints = 3;
    phone->m_maxEndpoints = 7;
    auto drive = MakeNode(0x14120000, {});
    drive->m_usbVersion = {0x0310};
    drive->m_openEndpoints = 3;
    drive->m_maxEndpoints = 5;
    hub->m_children = {phone, drive};

    // An open endpoint counts 4096 bytes below USB 3.0 and 8192 from there on: 3 * 4096 = 12288
    // for the phone at 2.0, 3 * 8192 = 24576 for the drive at 3.1.
    EXPECT_EQ(phone->GetEndPointMemoryUsage(false), 12288u);
    EXPECT_EQ(drive->GetEndPointMemoryUsage(false), 24576u);
    EXPECT_EQ(hub->GetEndPointMemoryUsage(false), 16384u);
    EXPECT_EQ(hub->GetEndPointMemoryUsage(true), 16384u + 12288u + 24576u);
    // The flags mean different things. For open endpoints the first adds the node's own 2 and the
    // second the children's 3 + 3. For the maximum the children's 7 + 5 count either way and the
    // flag adds the node's own 2, whereas false for the memory usage means the node alone.
    EXPECT_EQ(hub->GetNumberOfOpenEndpoints(true, false), 2u);
    EXPECT_EQ(hub->GetNumberOfOpenEndpoints(false, true), 6u);
    EXPECT_EQ(hub->GetNumberOfOpenEndpoints(true, true), 8u);
    EXPECT_EQ(hub->GetMaximumNumberOfEndpoints(false), 12u);
    EXPECT_EQ(hub->GetMaximumNumberOfEndpoints(true), 14u);
}

TEST(USBNodeCloudHash, FollowsWhatTheInventoryShows) {
    ScopedBatteryRecords batteries;
    // Each call builds a new node, so equal hashes show that content counts and not the object's
    // identity.
    const auto phone = [] {
        auto node = MakeNode(0x14110000, {0x18D1, 0x4EE2});
        node->m_manufacturer = "Google";
        node->m_description = "Pixel 7";
        node->m_serialNumber = "2A091FDH2002N9";
        node->m_usbVersion = {0x0210};
        node->SetDeviceType(USBDeviceType::Android);
        return node;
    };
    const std::uint64_t base = phone()->GetCloudStorageHash();
    EXPECT_EQ(phone()->GetCloudStorageHash(), base);

    auto changed = phone();
    changed->SetHubPort("HUB0001", 3);
    const std::uint64_t onHub = changed->GetCloudStorageHash();
    EXPECT_NE(onHub, base);
    changed->ClearOnHubPort();
    EXPECT_NE(changed->GetCloudStorageHash(), onHub);
    auto gone = phone();
    gone->SetConnected(false);
    EXPECT_NE(gone->GetCloudStorageHash(), base);
    auto renamed = phone();
    renamed->m_description = "Pixel 8";
    EXPECT_NE(renamed->GetCloudStorageHash(), base);

    // With a battery record that names the device, the record's own hash counts.
    api::BatteryValues named;
    named.m_phoneIdentity = "Lab phone 12";
    named.m_currentLevel = 40;
    auto& record = batteries.Add("2A091FDH2002N9", named, USBDeviceType::Android);
    const std::uint64_t withRecord = phone()->GetCloudStorageHash();
    EXPECT_NE(withRecord, base);
    record.Change([](api::BatteryValues& values) { values.m_currentLevel = 41; });
    EXPECT_NE(phone()->GetCloudStorageHash(), withRecord);
    // Without a name the record no longer counts, so the hash returns to base although the record
    // is still there and its level stays at 41.
    record.Change([](api::BatteryValues& values) { values.m_phoneIdentity.clear(); });
    EXPECT_EQ(phone()->GetCloudStorageHash(), base);

    // A drive's volumes count: free space changes the hash.
    const auto drive = [](std::uint64_t free) {
        auto node = MakeNode(0x14120000, {0x0781, 0x5581});
        auto volume = std::make_shared<api::USBDriveMappingInfo>();
        volume->m_volumes[1] = {"/media/lab/USB/", "USB", "exFAT", free, 64000000000, 1};
        node->SetVolume(volume);
        return node;
    };
    // Two separately built drives must hash alike, so the volume's values go into the hash and not
    // its address.
    EXPECT_EQ(drive(100)->GetCloudStorageHash(), drive(100)->GetCloudStorageHash());
    EXPECT_NE(drive(100)->GetCloudStorageHash(), drive(200)->GetCloudStorageHash());
}

TEST(USBNodeCommonId, ChipIdOrVendorAndSerial) {
    ScopedBatteryRecords batteries;
    const auto node = [](std::uint16_t vendor, std::string description, std::string serial, USBDeviceType type) {
        auto made = MakeNode(0x14110000, {vendor, 0x1227});
        made->m_description = std::move(description);
        made->m_serialNumber = std::move(serial);
        made->SetDeviceType(type);
        return made;
    };
    const auto guid = [](std::uint64_t id) { return lib::GUIDManager::GenerateGUIDForDevice(id); };

    // In DFU mode the serial is a row of labelled fields, and the hex digits between "ECID:" and
    // the next space are the chip id.
    EXPECT_EQ(
        node(0x05AC, "Apple Mobile Device (DFU Mode)", "CPID:8030 ECID:1A2D8C3C38802E IBFL:3C", USBDeviceType::Unknown)
            ->GetCommonId(),
        guid(0x1A2D8C3C38802E));
    // XYZ has no hex digit, so the chip id reads as 0 and the result is the GUID of 0, not an
    // empty text.
    EXPECT_EQ(node(0x05AC, "Apple Mobile Device (DFU Mode)", "CPID:8030 ECID:XYZ SRTG:x", USBDeviceType::Unknown)
                  ->GetCommonId(),
              guid(0));
    // Without a space after the chip id the device-type rules decide.
    EXPECT_EQ(node(0x05AC, "Apple Mobile Device (DFU Mode)", "CPID:8030 ECID:1A2D8C3C38802E", USBDeviceType::Unknown)
                  ->GetCommonId(),
              "");
    EXPECT_EQ(node(0x18D1, "Pixel 7", "2A091FDH2002N9", USBDeviceType::Android)->GetCommonId(),
              lib::GUIDManager::GenerateGUIDForDevice(0x18D1, "2A091FDH2002N9"));
    // A serial of this form carries the chip id in its last 16 digits, after 00008030. The value
    // equals the one in the first case, so a device keeps its id between DFU mode and normal use.
    // The 40-digit serial below yields no chip id and gives an empty text.
    EXPECT_EQ(node(0x05AC, "iPhone", "00008030001A2D8C3C38802E", USBDeviceType::Apple)->GetCommonId(),
              guid(0x001A2D8C3C38802E));
    EXPECT_EQ(node(0x05AC, "iPhone", "f1d2d2f924e986ac86fdf7b36c94bcdf32beec15", USBDeviceType::Apple)->GetCommonId(),
              "");

    // The record of a phone that trusts this computer gives the chip id; an untrusted one does not.
    api::BatteryValues paired;
    paired.m_trustLevel = api::TrustLevel::Paired;
    paired.m_phoneECID = 0x1122334455;
    auto& record = batteries.Add("00008030001A2D8C3C38802E", paired);
    EXPECT_EQ(node(0x05AC, "iPhone", "00008030001A2D8C3C38802E", USBDeviceType::Apple)->GetCommonId(),
              guid(0x1122334455));
    // The record still holds 0x1122334455; the lower trust level alone sends the lookup back to
    // the serial.
    record.Change([](api::BatteryValues& values) { values.m_trustLevel = api::TrustLevel::Pending; });
    EXPECT_EQ(node(0x05AC, "iPhone", "00008030001A2D8C3C38802E", USBDeviceType::Apple)->GetCommonId(),
              guid(0x001A2D8C3C38802E));
}

TEST(USBNodeCommonId, WaitsForAnUpdateInProgress) {
    ScopedBatteryRecords batteries;
    api::BatteryValues paired;
    paired.m_trustLevel = api::TrustLevel::Paired;
    auto& record = batteries.Add("SERIAL", paired);
    std::promise<void> started;
    // Signalling from inside the query lets the main thread ask for the id while the update is
    // still running. The query may run only once here, as a second set_value on the promise
    // throws.
    record.m_query = [&](api::BatteryValues& values) {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        values.m_phoneECID = 0xABCDEF;
        return true;
    };
    auto node = MakeNode(0x14110000, {0x05AC, 0x12A8});
    // This serial holds no chip id, so the expected GUID can come only from the record, after the
    // query has stored 0xABCDEF.
    node->m_serialNumber = "SERIAL";
    node->SetDeviceType(USBDeviceType::Apple);

    std::thread update([&] { record.Query(); });
    started.get_future().wait();
    EXPECT_EQ(node->GetCommonId(), lib::GUIDManager::GenerateGUIDForDevice(0xABCDEF));
    // The thread uses locals by reference, and destroying a std::thread that is still joinable
    // ends the program.
    update.join();
}

TEST(USBNodeRV4C16, SerialAndIndexFromTheName) {
    // The name must contain "[serial-index]", with the index in decimal, hex after 0x or binary
    // after 0b: 0x1F is 31, 0b101 is 5. An index of 0 can also mean that the number was unreadable
    // or, like 99999999999, too large for 32 bits. A missing bracket or dash gives an empty serial
    // and -1.
    const struct {
        const char* description;
        const char* serial;
        std::int32_t index;
    } cases[] = {
        {"Port [S-0x1F]", "S", 31},
        {"Port [S-x]", "S", 0},
        {"Port [AB12-0b101]", "AB12", 5},
        {"Port [AB12-17]", "AB12", 17},
        {"Port [AB12-99999999999]", "AB12", 0},
        {"Port S-3", "", -1},
        {"Port [S3]", "", -1},
        {"Port [S-3", "", -1},
    };
    for (const auto& c : cases) {
        auto node = MakeNode(0x14110000, {});
        node->m_description = c.description;
        const auto [serial, index] = node->GetRV4C16SerialIndexPair();
        EXPECT_EQ(serial, c.serial) << c.description;
        EXPECT_EQ(index, c.index) << c.description;
    }
}

TEST(USBNodeContainerID, TakenFromTheBOSOnFirstRequest) {
    auto fixture = USBFixture::Load("usb3-hub");
    fixture.Read(api::USBDeviceSpeedSuper);
    // The marker shows whether the call writes the string. The bare node below has no descriptors,
    // answers false and leaves it alone, so callers must go by the return value.
    std::string id = "untouched";
    ASSERT_TRUE(fixture.m_node->GetContainerID(id));
    EXPECT_EQ(id, "{5c1a8d3f42-b74e-219d-068c-2f71b4e390}");
    EXPECT_EQ(fixture.m_node->GetDeviceClass(), 9);

    // A container id given by the registry is kept over the descriptors'.
    fixture.m_node->SetContainerID("{00000000-0000-0000-0000-000000000001}");
    EXPECT_TRUE(fixture.m_node->GetContainerID(id));
    EXPECT_EQ(id, "{00000000-0000-0000-0000-000000000001}");

    auto bare = MakeNode(0x14110000, {});
    id = "untouched";
    EXPECT_FALSE(bare->GetContainerID(id));
    EXPECT_EQ(id, "untouched");
    EXPECT_EQ(bare->GetDeviceClass(), 0);
}

TEST(USBNodeErrors, ListMadeWithTheFirstFinding) {
    auto node = MakeNode(0x14110000, {});
    // The pointer stays null until the first finding, so readers must test it before the list, as
    // USBFixture::Errors does.
    EXPECT_FALSE(node->m_errors);
    node->AddUSBError(api::USBError::InvalidEndpointLength, 8);
    node->AddUSBError(api::USBError::SuperSpeedBelowUSB3);
    ASSERT_TRUE(node->m_errors);
    ASSERT_EQ(node->m_errors->size(), 2u);
    // The braces make a vector holding the one value 8; parentheses would make eight zeros.
    EXPECT_EQ((*node->m_errors)[0].m_arguments, std::vector<std::uint32_t>{8});
    EXPECT_TRUE((*node->m_errors)[1].m_arguments.empty());
}

}  // namespace
}  // namespace qdrm::test
