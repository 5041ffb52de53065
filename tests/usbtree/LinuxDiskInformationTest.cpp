// Disks as the Linux mount table and statvfs show them.
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "qdrmplatform/disk/LinuxDiskInformation.h"

namespace qdrm::test {
namespace {

// Feeds one written-out mount table to the parser and to the disk lookups, so that what they find
// does not depend on the machine's own mounts. The first test parses the text directly; the second
// writes it to a temporary file, from which LinuxDiskInformation answers by device or by mount
// point. The free-space check alone asks a real file system.
constexpr const char* kMountTable =
    "22 1 0:21 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/x\n"
    "61 22 8:17 / /media/My\\040Stick rw,nosuid shared:30 - vfat /dev/sdb1 rw,fmask=0022\n"
    "62 22 8:18 / /media/data rw master:2 - ntfs3 /dev/sdb2 rw\n"
    "63 22 8:18 / /media/short rw\n"
    "64 62 8:19 / /media/data rw - exfat /dev/sdb3 rw\n"
    "65 22 8:33 / /media/back\\134slash rw - fuseblk /dev/sdc1 rw,user_id=0\n"
    "66 22 8:34 / /media/fuse rw - fuseblk.exfat /dev/sdc2 rw\n"
    "67 22 0:50 / /media/remote rw - fuse.sshfs host:/srv rw\n";

TEST(LinuxDiskInformation, MountTableLinesGiveMountPointTypeAndSource) {
    const auto entries = platform::ParseMountInfo(kMountTable);
    ASSERT_EQ(entries.size(), 7u);  // the line without its separator is left out
    // The table writes special characters as octal escapes: \040 is 32, the space, and \134
    // further down is 92, the backslash.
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
    // This lookup takes the plain path, with or without the final slash, while DescribeDisk gives
    // it percent-encoded. The table's vfat is reported as msdos.
    ASSERT_TRUE(disks.GetFileSystemNames("/media/My Stick/", names));
    EXPECT_EQ(names.m_typeName, "msdos");
    EXPECT_EQ(names.m_mountedFrom, "/dev/sdb1");
    ASSERT_TRUE(disks.GetFileSystemNames("/media/data", names));
    EXPECT_EQ(names.m_typeName, "exfat");  // the later mount covers the earlier one
    EXPECT_FALSE(disks.GetFileSystemNames("/media/none", names));
    // FUSE drivers: ntfs-3g shows no name of its own, others after a dot.
    ASSERT_TRUE(disks.GetFileSystemNames("/media/back\\slash", names));
    EXPECT_EQ(names.m_typeName, "ntfs");
    ASSERT_TRUE(disks.GetFileSystemNames("/media/fuse/", names));
    EXPECT_EQ(names.m_typeName, "exfat");
    ASSERT_TRUE(disks.GetFileSystemNames("/media/remote", names));
    EXPECT_EQ(names.m_typeName, "sshfs");
    EXPECT_EQ(names.m_mountedFrom, "host:/srv");

    std::uint64_t free = 0;
    // Free space varies from run to run, so the check asks only for more than zero.
    ASSERT_TRUE(disks.GetFreeBytes(folder.Path().string(), free));
    EXPECT_GT(free, 0u);
    EXPECT_FALSE(disks.GetFreeBytes((folder / "missing").string(), free));
}

}  // namespace
}  // namespace qdrm::test
