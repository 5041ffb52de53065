// The USB tree read from a umockdev sysfs is the tree of the equivalent registry fixture.
#include <gtest/gtest.h>

#include "CapturingAppender.h"
#include "DeviceTestbed.h"
#include "LinuxUSBTestBed.h"
#include "USBTreeSavedData.pb.h"
#include "qdrmapi/usb/RegistryFixture.h"
#include "qdrmapi/usb/StoredUSBTreeData.h"
#include "qdrmapi/usb/USBTreeHotPlug.h"
#include "qdrmapi/usb/USBTreeScenario.h"
#include "qdrmplatform/disk/LinuxDiskInformation.h"
#include "qdrmplatform/registry/InMemoryRegistry.h"
#include "qdrmplatform/registry/LinuxRegistry.h"

namespace qdrm::test {
namespace {

// Builds the same USB tree from two sources, a registry fixture and an emulated sysfs, and
// compares them as lines of text. The fixture class fills the umockdev test bed and writes a mount
// table, and both trees read their volumes through the same m_disks, so a difference between them
// comes from the registry side. The tree is a single instance, so one must be destroyed before the
// next is made. A second test scans the sysfs tree alone and checks the endpoint peaks that the
// scan saves.
const std::filesystem::path kFixtures = QDRM_LINUXUSB_FIXTURES;
const std::filesystem::path kUSBFixtures = QDRM_USB_FIXTURES;

// Each device of hub-with-phones.umockdev and the .usb file of its descriptors.
const std::pair<const char*, std::filesystem::path> kDescriptors[] = {
    {"0000:00:14.0/usb1/1-1", kUSBFixtures / "usb2-hub.usb"},
    {"0000:00:14.0/usb1/1-1/1-1.1", kUSBFixtures / "android-phone.usb"},
    {"0000:00:14.0/usb1/1-1/1-1.2", kFixtures / "iphone.usb"},
    {"0000:00:14.0/usb1/1-1/1-1.4", kFixtures / "ft230x.usb"},
    {"0000:00:14.0/usb2/2-1", kUSBFixtures / "usb3-hub.usb"},
    {"0000:00:14.0/usb2/2-1/2-1.3", kUSBFixtures / "flash-drive.usb"},
    {"0000:00:14.0/usb1/1-2", kUSBFixtures / "usb2-hub.usb"},
    {"0000:00:14.0/usb1/1-2/1-2.1", kFixtures / "cdc-acm.usb"},
    {"0000:00:14.0/usb2/2-2", kUSBFixtures / "usb3-hub.usb"},
    {"0000:00:14.0/usb2/2-2/2-2.1", kUSBFixtures / "ssp-device.usb"},
    {"0000:00:1c.0/0000:02:00.0/usb3/3-1", kFixtures / "keyboard.usb"},
};

class LinuxUSBTree : public LinuxUSBTestBed {
protected:
    // The base class goes first: it starts the job pool and points the settings at a temporary
    // folder, which the tree needs later. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        LinuxUSBTestBed::SetUp();
        std::string error;
        ASSERT_TRUE(m_testbed.AddFile(kFixtures / "hub-with-phones.umockdev", error)) << error;
        for (const auto& [device, file] : kDescriptors)
            ASSERT_TRUE(m_testbed.AddDescriptors(std::string("/sys/devices/pci0000:00/") + device, file, error))
                << error;
        // The flash drive's partition is mounted at a path with a blank, as the mount table escapes it.
        std::filesystem::create_directories(m_mounts / "My Stick");
        // The mount table separates its fields with blanks, so a blank inside a path is written as
        // backslash 040, its octal code. The directory made above has the real blank, and the test
        // expects the real one back.
        const std::string mountPoint = (m_mounts / "My").string() + "\\040Stick";
        // Device 8:17 is /dev/sdb1: major 8 holds the SCSI disks with 16 minors each, so sdb
        // starts at 16 and its first partition is 17.
        m_disks = std::make_shared<platform::LinuxDiskInformation>(m_mounts.Write(
            "mountinfo", "61 22 8:17 / " + mountPoint + " rw,relatime shared:30 - vfat /dev/sdb1 rw,fmask=0022\n"));
    }

    // The tree of the registry fixture, with the devices it holds reported present.
    std::vector<std::string> FixtureTree() {
        auto registry = std::make_shared<platform::InMemoryRegistry>();
        std::string error;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
        // return the lines.
        EXPECT_TRUE(api::LoadRegistryFixtureFile(*registry, kFixtures / "hub-with-phones.json", error)) << error;
        auto& tree = MakeTree(registry, m_disks);
        std::vector<std::string> lines;
        {
            // The inner block ends the scenario, which was given a reference to the tree, before
            // Destroy takes the tree away. The lines are gathered while the scenario still reports
            // its devices present.
            api::USBTreeScenario scenario(tree, registry, kFixtures);
            scenario.Start();
            Scan();
            lines = DescribeTree(tree);
        }
        // Makes room for the caller's own tree. The lines are plain strings and don't depend on
        // the destroyed one.
        api::USBTree::Destroy();
        return lines;
    }

    std::shared_ptr<platform::LinuxRegistry> SysfsRegistry() const {
        platform::LinuxRegistry::Options options;
        options.m_sysfsRoot = m_testbed.SysDir();
        options.m_log = api::USBPlatformLog();
        return std::make_shared<platform::LinuxRegistry>(std::move(options));
    }

    DeviceTestbed m_testbed;
    // Holds both the mount table and the directory it names. It is declared before m_disks because
    // members are destroyed in reverse order.
    TempFolder m_mounts;
    std::shared_ptr<platform::LinuxDiskInformation> m_disks;
};

TEST_F(LinuxUSBTree, TreeFromSysfsEqualsTheTreeOfTheEquivalentFixture) {
    // Has to come before MakeTree: FixtureTree ends by destroying the single tree instance, which
    // would otherwise be the one under test.
    const std::vector<std::string> expected = FixtureTree();

    const auto registry = SysfsRegistry();
    auto& tree = MakeTree(registry, m_disks);
    // The devices present, as the hot-plug source reports them: the scan must agree.
    api::USBTreeHotPlug feed(tree);
    platform::LinuxUSBHotPlug::Options options;
    options.m_sysfsRoot = m_testbed.SysDir();
    platform::LinuxUSBHotPlug(options, feed).ReportPresentDevices();
    // Drops what the fixture's scan and the hot-plug report logged, so that the check below speaks
    // for the next scan alone.
    CapturingAppender::Instance().Clear();
    Scan();
    EXPECT_TRUE(CapturingAppender::Instance().Matching("re-scanning").empty());

    const std::vector<std::string> lines = DescribeTree(tree);
    EXPECT_EQ(lines, expected);
    // Two empty trees would compare equal as well; the count shows that the devices were really
    // found.
    ASSERT_EQ(lines.size(), 15u);  // four buses, eleven devices

    // What the sysfs tree has to say, spelled out.
    const auto hub = tree.FindNodeByLocationID(0x01100000);
    // A location ID has the bus number in its top byte and then one hex digit per port: 1-1 is
    // 0x01100000, and the flash drive at 2-1.3 is 0x02130000.
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->m_usb3CompanionLocationID, 0x02100000u);  // by serial number
    EXPECT_EQ(tree.FindNodeByLocationID(0x01200000)->m_usb3CompanionLocationID, 0x02200000u);  // by peer ports
    EXPECT_EQ(tree.FindNodeByLocationID(0x01000000)->GetHostControllerHardwareID(), "0000:00:14.0");
    EXPECT_EQ(tree.FindNodeByLocationID(0x02000000)->GetHostControllerHardwareID(), "0000:00:14.0");
    const auto phone = tree.FindNodeByLocationID(0x01110000);
    EXPECT_EQ(phone->GetDeviceType(), api::USBDeviceType::Android);
    EXPECT_EQ(phone->m_serialNumber, "2A091FDH2002N9");
    EXPECT_EQ(phone->m_speed, api::USBDeviceSpeedHigh);
    EXPECT_EQ(phone->GetCurrentPowerState(), api::USBPowerState::D2);
    EXPECT_EQ(tree.FindNodeByLocationID(0x01120000)->GetDeviceType(), api::USBDeviceType::Apple);
    EXPECT_EQ(tree.FindNodeByLocationID(0x01140000)->GetVirtualSerialPort(), "/dev/ttyUSB0");
    EXPECT_EQ(tree.FindNodeByLocationID(0x01210000)->GetVirtualSerialPort(), "/dev/ttyACM0");
    EXPECT_EQ(tree.FindNodeByLocationID(0x03100000)->m_speed, api::USBDeviceSpeedLow);
    const auto drive = tree.FindNodeByLocationID(0x02130000);
    EXPECT_EQ(drive->GetDeviceType(), api::USBDeviceType::MassStorage);
    const auto volume = drive->GetVolume();
    ASSERT_TRUE(volume);
    ASSERT_EQ(volume->m_volumes.size(), 1u);
    const auto& stick = volume->m_volumes.begin()->second;
    EXPECT_EQ(stick.m_path, (m_mounts / "My Stick").string() + "/");
    EXPECT_EQ(stick.m_name, "My Stick");
    EXPECT_EQ(stick.m_format, "FAT32");
    EXPECT_EQ(stick.m_size, 30751588352u);
    // Read from the live file system under the temporary folder, so no exact figure can be
    // expected.
    EXPECT_GT(stick.m_free, 0u);

    // Every node's registry path leads back to its entry.
    for (const auto& node : tree.GetAllUSBNodesList()) {
        const auto entry = registry->EntryFromPath(node->m_devicePath);
        ASSERT_TRUE(entry) << node->m_devicePath;
        EXPECT_EQ(entry->Path("IOService"), node->m_devicePath);
    }
}

// Both buses of one controller (USB 2 and USB 3) draw on its endpoint memory: the peaks
// kept for the controller count the endpoints open on both.
TEST_F(LinuxUSBTree, SavedPeaksAreTheWholeControllers) {
    auto& tree = MakeTree(SysfsRegistry(), m_disks);
    Scan();
    const auto usb2 = tree.FindNodeByLocationID(0x01000000);
    const auto usb3 = tree.FindNodeByLocationID(0x02000000);
    ASSERT_TRUE(usb2 && usb3);
    const std::uint32_t onUSB2 = usb2->GetNumberOfOpenEndpoints(true, true);
    const std::uint32_t onUSB3 = usb3->GetNumberOfOpenEndpoints(true, true);
    // With one count at zero the sum would equal the other bus's count alone, and the checks below
    // would pass without the two ever being added.
    ASSERT_GT(onUSB2, 0u);
    ASSERT_GT(onUSB3, 0u);
    pbs::USBTreeSavedData saved;
    // Read back right after a single scan, so the peaks have to be on disk by the time
    // StartDiscover returns.
    ASSERT_TRUE(saved.ParseFromString(TempFolder::Read(api::GetUSBTreeSavedDataFilename())));
    // The key is the controller's hardware ID, which both root hubs share, so there is one entry
    // for two buses.
    ASSERT_TRUE(saved.m_hostcontrollers().contains("0000:00:14.0"));
    EXPECT_EQ(saved.m_hostcontrollers().at("0000:00:14.0").m_peakendpoints(), onUSB2 + onUSB3);
    EXPECT_EQ(usb2->m_peakOpenEndpoints, onUSB2 + onUSB3);
    EXPECT_EQ(usb3->m_peakOpenEndpoints, onUSB2 + onUSB3);
}

}  // namespace
}  // namespace qdrm::test
