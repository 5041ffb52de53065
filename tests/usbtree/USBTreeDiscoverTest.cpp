// The registry walk: what each node of a scan carries, from a fixture registry and
// from entries made for one case each.
#include <gtest/gtest.h>

#include "RegistryBuilder.h"
#include "USBTreeTestBed.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmlib/Json.h"
#include "qdrmlib/Settings.h"

namespace qdrm::test {
namespace {

using api::HostControllerType;
using api::LocationID;
using api::USBSpeed;
using api::USBVidPid;

// Tests fill the registry first and then scan, so what a node carries can be traced to the entries
// made for it.
class USBTreeDiscover : public USBTreeTestBed {
protected:
    // Entries and disk answers must be in place before this call, because the scan reads them. The
    // returned tree stays usable for further scans through Discover.
    api::USBTree& ScanOnce() {
        auto& tree = MakeTree();
        m_scenario->Start();
        Scan();
        return tree;
    }
};

TEST_F(USBTreeDiscover, LabFixtureGivesControllersHubsDevicesAndTheirFacts) {
    Load("lab");
    // The URL is percent-encoded and the path in the next line is decoded; the volume checks at
    // the end depend on the two matching.
    m_disks->SetDisk("/dev/disk4s1", {"/Volumes/My%20Stick/", ""});
    m_disks->SetFileSystem("/Volumes/My Stick/", {std::uint64_t{1234}, platform::FileSystemNames{"msdos", "/dev/disk4s1"}});
    auto& tree = ScanOnce();

    // A null parent asks for the top level, which holds the host controllers.
    const auto roots = tree.GetUSBNodeChildEntries(nullptr);
    ASSERT_EQ(roots.size(), 2u);
    const auto& first = *roots[0];
    EXPECT_EQ(first.m_locationID, 0x14000000u);
    EXPECT_EQ(first.m_vidPid, (USBVidPid{0x8086, 0x9D2F}));
    EXPECT_EQ(first.m_serialNumber, "XHC1");
    EXPECT_EQ(first.GetHostControllerHardwareID(), "XHC");
    EXPECT_EQ(first.m_hostControllerType, HostControllerType::XHCI);
    EXPECT_EQ(first.m_usbVersion.m_version, 0x0300);  // by the known-controller table
    EXPECT_EQ(first.m_speed, (USBSpeed{5, 3}));
    const auto& second = *roots[1];
    EXPECT_EQ(second.m_vidPid, (USBVidPid{0x1B21, 0x2142}));
    EXPECT_EQ(second.m_endpointMemoryLimit, 0x100000u);
    EXPECT_EQ(second.m_speed, (USBSpeed{10, 3}));
    EXPECT_EQ(second.m_manufacturer, "Intel");

    const auto hub = tree.FindNodeByLocationID(0x14100000);
    ASSERT_TRUE(hub);
    EXPECT_TRUE(hub->m_isHub);
    // The companion is the same port on the other half of the hub. Here 0x14100000 goes with
    // 0x14200000, and the phone on port 1 below it, 0x14110000, goes with 0x14210000.
    EXPECT_EQ(hub->m_usb3CompanionLocationID, 0x14200000u);
    EXPECT_EQ(hub->m_parentRegistryPath, "IOService:/PCI0/XHC1@14/XHC1/HS01@14100000");
    // The hub's port entry HS01 holds a CurrentPowerState of 3 in the lab fixture, and 3 stands
    // for D0.
    EXPECT_EQ(hub->GetCurrentPowerState(), api::USBPowerState::D0);
    std::string containerID;
    EXPECT_TRUE(hub->GetContainerID(containerID));
    EXPECT_EQ(containerID, "{A1B2C3D4-0000-4000-8000-000000000001}");

    const auto phone = tree.FindNodeByLocationID(0x14110000);
    EXPECT_EQ(phone->GetDeviceType(), api::USBDeviceType::Android);
    EXPECT_EQ(phone->m_usb3CompanionLocationID, 0x14210000u);
    ASSERT_TRUE(phone->m_descriptors);  // read from the device
    EXPECT_GT(phone->m_openEndpoints, 1u);
    EXPECT_EQ(phone->GetCurrentPowerState(), api::USBPowerState::Unknown);

    const auto control = tree.FindNodeByLocationID(0x14190000);
    EXPECT_EQ(control->GetVirtualSerialPort(), "/dev/pts/91");
    EXPECT_TRUE(control->IsLikelyQuendariumUnit());
    // A device without a companion carries the invalid location, not 0.
    EXPECT_EQ(control->m_usb3CompanionLocationID, api::InvalidLocationID);

    const auto drive = tree.FindNodeByLocationID(0x14120000);
    EXPECT_EQ(drive->GetDeviceType(), api::USBDeviceType::MassStorage);
    const auto volume = drive->GetVolume();
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->m_path, "/Volumes/My Stick/");
    ASSERT_EQ(volume->m_volumes.size(), 1u);
    const auto& partition = volume->m_volumes.at(1);
    EXPECT_EQ(partition.m_name, "My Stick");
    EXPECT_EQ(partition.m_format, "FAT32");
    // The free space is the figure set on the disk information above, whereas the size comes from
    // the registry.
    EXPECT_EQ(partition.m_free, 1234u);
    EXPECT_EQ(partition.m_size, 16007561216u);

    const auto keyboard = tree.FindNodeByLocationID(0x20100000);
    EXPECT_EQ(keyboard->m_speed, api::USBDeviceSpeedLow);
    EXPECT_TRUE(keyboard->m_serialNumber.empty());
}

// Each device has one unusual property or position, and its own location so that it can be found
// again after the scan.
TEST_F(USBTreeDiscover, DeviceFactsFollowTheirProperties) {
    const EntryPtr controller = AddController(*m_registry, "XHC1", 0x14000000);
    // A speed figure of 7 is not known and one of 0 says nothing, so both devices end with an
    // unknown speed. The 4 on the third device is SuperSpeed.
    Add(controller, MakeDevice("speed7", 0x14100000, 0, 1, 1, {{"Device Speed", Number(7)}}));
    Add(controller, MakeDevice("usbspeed0", 0x14200000, 0, 1, 2, {{"USBSpeed", Number(0)}}));
    Add(controller, MakeDevice("usbspeed4", 0x14300000, 0, 1, 3, {{"USBSpeed", Number(4)}}));
    // A bcdUSB no version holds counts as absent; the SuperSpeed port then tells.
    const EntryPtr port = Add(controller, MakeEntry("SS05@14500000", {{"locationID", Number(0x14500000)}}));
    // 0x1FFFF does not fit the 16 bits of a USB version; cut down it would pass for 0xFFFF. The
    // expected 0x0300 comes from the port.
    Add(port, MakeDevice("oddversion", 0x14500000, 0, 1, 5, {{"bcdUSB", Number(0x1FFFF)}}));
    // After the bus byte 0x14 each hexadecimal digit is one port on the way down. 0x14123456 is
    // six hops deep, one too many for a hub, while 0x14123450 ends after five and is accepted.
    Add(controller, MakeDevice("deep hub", 0x14123456, 9, 1, 6));
    Add(controller, MakeDevice("five hop hub", 0x14123450, 9, 1, 7));
    const EntryPtr serial = Add(controller, MakeDevice("serial", 0x14320000, 0, 0x0403, 0x6015));
    // The serial client sits two levels below the device, with an interface entry between them.
    Add(Add(serial, MakeEntry("interface")), MakeEntry("IOSerialBSDClient", {{"IODialinDevice", "/dev/pts/5"}}));
    // A second controller on bus 0x14 is left out, with what is below it.
    Add(AddController(*m_registry, "XHC9", 0x14000001), MakeDevice("hidden", 0x14600000, 0, 1, 9));
    auto& tree = ScanOnce();

    EXPECT_TRUE(tree.FindNodeByLocationID(0x14100000)->m_speed.IsUnknown());
    EXPECT_TRUE(tree.FindNodeByLocationID(0x14200000)->m_speed.IsUnknown());
    EXPECT_EQ(tree.FindNodeByLocationID(0x14300000)->m_speed, api::USBDeviceSpeedSuper);
    EXPECT_EQ(tree.FindNodeByLocationID(0x14500000)->m_usbVersion.m_version, 0x0300);
    EXPECT_EQ(tree.FindNodeByLocationID(0x14123456)->m_connectionStatus,
              api::USBConnectionStatus::DeviceHubNestedTooDeeply);
    EXPECT_EQ(tree.FindNodeByLocationID(0x14123450)->m_connectionStatus, api::USBConnectionStatus::DeviceConnected);
    // Without a serial number of its own the device gets its location as hexadecimal text.
    EXPECT_EQ(tree.FindNodeByLocationID(0x14320000)->m_serialNumber, "14320000");
    EXPECT_FALSE(tree.FindNodeByLocationID(0x14600000));
    EXPECT_EQ(tree.GetUSBNodeChildEntries(nullptr).size(), 1u);
}

TEST_F(USBTreeDiscover, AppleDeviceWithoutItsMultiplexerClientIsEnumeratedAgainWhileTheSwitchIsOn) {
    // The switch is stored in these settings, so they must exist before it is set. They are
    // destroyed at the end to leave nothing behind for other tests.
    auto& settings = lib::Settings::CreateOnce();
    const EntryPtr controller = AddController(*m_registry, "XHC1", 0x14000000);
    std::vector<EntryPtr> phones;
    // Makes an Apple phone whose multiplexer entry has a client below it just in the healthy case.
    // The returned device counts how often it was enumerated again.
    const auto add = [&](const char* name, LocationID location, bool healthy) {
        const EntryPtr phone = Add(controller, MakeDevice(name, location, 0, 0x05AC, 0x12A8));
        phones.push_back(phone);
        auto device = std::make_shared<platform::InMemoryUSBDevice>();
        phone->SetUSBDevice(device);
        const EntryPtr mux = Add(phone, MakeEntry("Apple USB Multiplexor@2"));
        if (healthy) Add(mux, MakeEntry("usbmuxd"));
        return device;
    };
    const auto broken = add("broken", 0x14100000, false);
    const auto healthy = add("healthy", 0x14200000, true);
    auto& log = CapturingAppender::Instance();
    log.Clear();
    auto& tree = ScanOnce();
    EXPECT_EQ(tree.FindNodeByLocationID(0x14100000)->GetDeviceType(), api::USBDeviceType::Apple);
    EXPECT_EQ(broken->ReEnumerations(), 1);
    EXPECT_EQ(healthy->ReEnumerations(), 0);

    // Still in that state at the next scans: once is enough, and it is said once.
    api::USBTreeTriggerData requests;
    boost::system::error_code ec;
    // Discover is called directly, so each scan has ended when the next line runs.
    tree.Discover(requests, ec);
    tree.Discover(requests, ec);
    EXPECT_EQ(broken->ReEnumerations(), 1);
    EXPECT_EQ(log.Matching("Fixing missing IOReg data for device @ 14100000").size(), 1u);
    // Plugged in again it is a new case.
    controller->RemoveChild(platform::kServicePlane, phones[0]);
    // This scan must run while the phone is gone. Without it the tree would not notice the gap,
    // and the phone would still count as already handled.
    tree.Discover(requests, ec);
    controller->AddChild(platform::kServicePlane, phones[0]);
    tree.Discover(requests, ec);
    EXPECT_EQ(broken->ReEnumerations(), 2);

    api::USBTree::SetAppleFixEnabled(false);
    EXPECT_FALSE(api::USBTree::IsAppleFixEnabled());
    // Setting the switch writes it to the settings at once, which is checked apart from the value
    // the tree reports.
    EXPECT_EQ(settings.Get("apple-fix")->GetBool(), false);
    controller->RemoveChild(platform::kServicePlane, phones[0]);
    tree.Discover(requests, ec);
    controller->AddChild(platform::kServicePlane, phones[0]);
    // Cleared after the scan without the phone, so the one message expected below belongs to the
    // two scans after it came back.
    log.Clear();
    tree.Discover(requests, ec);
    tree.Discover(requests, ec);
    // The count stays at 2: with the switch off the bad state is logged, but the device is not
    // touched.
    EXPECT_EQ(broken->ReEnumerations(), 2);
    EXPECT_EQ(log.Matching("in bad state, but AppleFix is disabled").size(), 1u);

    // Stored off: turning it on is stored, whatever was read before.
    api::USBTree::SetAppleFixEnabled(true);
    EXPECT_EQ(settings.Get("apple-fix")->GetBool(), true);
    // The reference taken at the top must not be used after this line.
    lib::Settings::Destroy();
}

}  // namespace
}  // namespace qdrm::test
