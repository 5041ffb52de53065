// Power states and mass-storage volumes read on demand through the registry and the
// disk information.
#include <gtest/gtest.h>

#include "RegistryBuilder.h"
#include "USBTreeTestBed.h"
#include "FakeCloud.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"

namespace qdrm::test {
namespace {

using api::LocationID;

// Builds drives as chains of registry entries and sets the matching disk answers, so that a test
// decides which partition is mounted and where.
class USBNodeVolume : public USBTreeTestBed {
protected:
    // A flash drive at the location with one whole disk and the given partitions.
    void AddDrive(const EntryPtr& controller, LocationID location, const std::string& disk, std::vector<int> partitions) {
        // Siblings have their own names: a volume is looked up again by its registry path.
        const EntryPtr drive = Add(controller, MakeDevice("drive@" + std::to_string(location), location, 0, 0x0781, 0x5581));
        // The chain is drive, nub, whole disk, partitions. The partitions are children of the
        // whole disk, not of the drive itself.
        const EntryPtr nub = Add(drive, MakeEntry("nub", {{"UsbExclusiveOwner", "IOUSBMassStorageInterfaceNub"}}));
        const EntryPtr whole = Add(nub, MakeEntry(disk, {{"BSD Name", disk}}));
        for (const int id : partitions) {
            // Partition 2 of disk4 is disk4s2 with a size of 2000. The size depends on the ID so
            // that a mixed-up partition shows in the figures.
            const std::string name = disk + "s" + std::to_string(id);
            Add(whole, MakeEntry(name, {{"BSD Name", name}, {"Partition ID", Number(id)}, {"Size", Number(1000 * id)}}));
        }
    }
    void Mount(const std::string& device, const std::string& url, const std::string& path, const char* type) {
        // The disk is known by its device name and gives the URL, while the file system is known
        // by the decoded path. A URL with %20 therefore needs a path with a space, or the two do
        // not meet.
        m_disks->SetDisk(device, {url, ""});
        m_disks->SetFileSystem(path, {std::uint64_t{42}, platform::FileSystemNames{type, device}});
    }
};

// The power figure is put on the port entry above each device, and the nodes of the devices are
// asked for it.
TEST_F(USBNodeVolume, PowerStateComesFromThePortEntry) {
    const EntryPtr controller = AddController(*m_registry, "XHC1", 0x14000000);
    // The figures do not run in the order of the states: 3 is D0, while 1 and 2 are D1 and D2.
    // Those outside 1 to 3 give Unknown.
    const std::pair<int, api::USBPowerState> cases[] = {{3, api::USBPowerState::D0},
                                                        {1, api::USBPowerState::D1},
                                                        {2, api::USBPowerState::D2},
                                                        {0, api::USBPowerState::Unknown},
                                                        {4, api::USBPowerState::Unknown}};
    LocationID location = 0x14100000;
    for (const auto& [value, state] : cases) {
        const EntryPtr port = Add(controller, MakeEntry("HS@" + std::to_string(location),
                                                        {{"IOPowerManagement", platform::PropertyValue::Dictionary{
                                                                                   {"CurrentPowerState", Number(value)}}}}));
        Add(port, MakeDevice("device", location, 0, 1, 1));
        // One step is the next port of the controller, so the five devices lie at 0x14100000 to
        // 0x14500000. The second loop counts the same way to find them.
        location += 0x00100000;
    }
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();
    location = 0x14100000;
    for (const auto& [value, state] : cases) {
        EXPECT_EQ(tree.FindNodeByLocationID(location)->GetCurrentPowerState(), state) << value;
        location += 0x00100000;
    }
    // A node that no scan has made has no port entry to read, and the answer is Unknown.
    api::USBNode loose;
    EXPECT_EQ(tree.GetCurrentPowerState(loose), api::USBPowerState::Unknown);
}

// One volume is kept for each drive, stored under its partition ID. With both partitions mounted
// the later one wins; an unmounted one wins over a mounted one that follows it.
TEST_F(USBNodeVolume, TheLastMountedPartitionOrTheFirstUnmountedOneIsRecorded) {
    const EntryPtr controller = AddController(*m_registry, "XHC1", 0x14000000);
    AddDrive(controller, 0x14100000, "disk4", {1, 2});
    Mount("/dev/disk4s1", "/Volumes/FIRST/", "/Volumes/FIRST/", "msdos");
    Mount("/dev/disk4s2", "/Volumes/Untitled%202/", "/Volumes/Untitled 2/", "exfat");
    AddDrive(controller, 0x14200000, "disk5", {1, 2});
    // An empty URL means not mounted. The second text then serves as the format, since no file
    // system can be asked.
    m_disks->SetDisk("/dev/disk5s1", {"", "Windows_FAT_32"});
    Mount("/dev/disk5s2", "/Volumes/SECOND/", "/Volumes/SECOND/", "ntfs");
    AddDrive(controller, 0x14300000, "sdq", {1});  // a Linux disk name
    Mount("/dev/sdqs1", "/media/stick/", "/media/stick/", "vfat");
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();

    const auto mounted = tree.FindNodeByLocationID(0x14100000)->GetVolume();
    ASSERT_TRUE(mounted);
    ASSERT_EQ(mounted->m_volumes.size(), 1u);
    const auto& last = mounted->m_volumes.at(2);
    EXPECT_EQ(last.m_path, "/Volumes/Untitled 2/");
    // A volume called Untitled 2 is expected to give an empty name, although its path is kept in
    // full.
    EXPECT_EQ(last.m_name, "");
    EXPECT_EQ(last.m_format, "exFAT");
    EXPECT_EQ(last.m_size, 2000u);
    EXPECT_EQ(mounted->m_path, "/Volumes/Untitled 2/");

    const auto unmounted = tree.FindNodeByLocationID(0x14200000)->GetVolume();
    ASSERT_TRUE(unmounted);
    ASSERT_EQ(unmounted->m_volumes.size(), 1u);
    const auto& first = unmounted->m_volumes.at(1);
    // For an unmounted partition the device name takes the place of the path, and the free space
    // is 0.
    EXPECT_EQ(first.m_name, "Not Mounted");
    EXPECT_EQ(first.m_path, "/dev/disk5s1");
    EXPECT_EQ(first.m_format, "Windows_FAT_32");
    EXPECT_EQ(first.m_free, 0u);

    const auto linux = tree.FindNodeByLocationID(0x14300000);
    EXPECT_EQ(linux->GetDeviceType(), api::USBDeviceType::MassStorage);
    ASSERT_TRUE(linux->GetVolume());
    // The name is the last part of the mount path, here /media/stick/.
    EXPECT_EQ(linux->GetVolume()->m_volumes.at(1).m_name, "stick");
}

TEST_F(USBNodeVolume, UnmountedVolumeIsLookedUpAgainOnDemandUntilMounted) {
    const EntryPtr controller = AddController(*m_registry, "XHC1", 0x14000000);
    AddDrive(controller, 0x14100000, "disk6", {1});
    m_disks->SetDisk("/dev/disk6s1", {"", ""});
    Add(controller, MakeDevice("keyboard", 0x14200000, 0, 1, 1));
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();
    // Put in place after the scan, so the nodes it collects come from the volume lookups below.
    ScopedCloud cloud;
    const auto drive = tree.FindNodeByLocationID(0x14100000);
    EXPECT_EQ(drive->GetFlashDriveVolume()->m_volumes.at(1).m_name, "Not Mounted");
    EXPECT_TRUE(cloud->Nodes().empty());  // nothing changed

    // Changes just the disk answers. No scan follows, so the new name can come from nothing but
    // the lookup made by the next call.
    Mount("/dev/disk6s1", "/Volumes/PHOTOS/", "/Volumes/PHOTOS/", "msdos");
    const auto volume = drive->GetFlashDriveVolume();
    EXPECT_EQ(volume->m_volumes.at(1).m_name, "PHOTOS");
    EXPECT_EQ(volume->m_volumes.at(1).m_free, 42u);
    // The change is passed on once, for the drive alone.
    ASSERT_EQ(cloud->Nodes().size(), 1u);
    EXPECT_EQ(cloud->Nodes()[0], drive);

    // Mounted once, it is no longer looked up.
    Mount("/dev/disk6s1", "/Volumes/OTHER/", "/Volumes/OTHER/", "msdos");
    EXPECT_EQ(drive->GetFlashDriveVolume()->m_volumes.at(1).m_name, "PHOTOS");
    // Not a drive: never searched.
    EXPECT_FALSE(tree.FindNodeByLocationID(0x14200000)->GetFlashDriveVolume());
}

}  // namespace
}  // namespace qdrm::test
