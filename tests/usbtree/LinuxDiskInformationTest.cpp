// Disks as the Linux mount table and statvfs show them.
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "qdrmplatform/disk/LinuxDiskInformation.h"

namespace qdrm::test {
namespace {

constexpr const char* kMountTable =
    "22 1 0:21 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/x\n"
    "61 22 8:17 / /media/My\\040Stick rw,nosuid shared:30 - vfat /dev/sdb1 rw,fmask=0022\n"
    "62 22 8:18 / /media/data rw master:2 - ntfs3 /dev/sdb2 rw\n"
    "63 22 8:18 / /media/short rw\n"
    "64 62 8:19 / /media/data rw - exfat /dev/sdb3 rw\n";

TEST(LinuxDiskInformation, MountTableLinesGiveMountPointTypeAndSource) {
    const auto entries = platform::ParseMountInfo(kMountTable);
    ASSERT_EQ(entries.size(), 4u);  // the line without its separator is left out
    EXPECT_EQ(entries[1].m_mountPoint, "/media/My Stick");
    EXPECT_EQ(entries[1].m_type, "vfat");
    EXPECT_EQ(entries[1].m_source, "/dev/sdb1");
}

TEST(LinuxDiskInformation, MountedDisksAndTheirFileSystems) {
    TempFolder folder;
    const platform::LinuxDiskInformation disks(folder.Write("mountinfo", kMountTable));
    platform::DiskDescription description;
    ASSERT_TRUE(disks.DescribeDisk("/dev/sdb1", description));
    EXPECT_EQ(description.m_volumePath, "/media/My%20Stick/");
    EXPECT_TRUE(description.m_mediaContent.empty());
    EXPECT_FALSE(disks.DescribeDisk("/dev/not-a-disk", description));

    platform::FileSystemNames names;
    ASSERT_TRUE(disks.GetFileSystemNames("/media/My Stick/", names));
    EXPECT_EQ(names.m_typeName, "msdos");
    EXPECT_EQ(names.m_mountedFrom, "/dev/sdb1");
    ASSERT_TRUE(disks.GetFileSystemNames("/media/data", names));
    EXPECT_EQ(names.m_typeName, "exfat");  // the later mount covers the earlier one
    EXPECT_FALSE(disks.GetFileSystemNames("/media/none", names));

    std::uint64_t free = 0;
    ASSERT_TRUE(disks.GetFreeBytes(folder.Path().string(), free));
    EXPECT_GT(free, 0u);
    EXPECT_FALSE(disks.GetFreeBytes((folder / "missing").string(), free));
}

}  // namespace
}  // namespace qdrm::test
