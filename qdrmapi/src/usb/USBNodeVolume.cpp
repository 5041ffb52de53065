// Live facts of a node read from the system on demand: its power state, and the
// volume mounted from a USB mass-storage device.
#include "LogSections.h"
#include "RegistryRead.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TextEscapes.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

using registry::Read;
using registry::RegistryEntryPtr;

// Also a marker: GetFlashDriveVolume recognises an unmounted volume by comparing its name with
// this text.
constexpr const char* kNotMounted = "Not Mounted";

// The last component of a mount path ending in "/"; a name the system made up for a
// volume without a label ("Untitled 2") is no name.
std::string VolumeName(const std::string& path) {
    // "/Volumes/STICK/" has its last two slashes at 8 and 14, which leaves "STICK". "/" alone, or
    // a path without a slash, gives an empty name.
    const auto last = path.rfind('/');
    if (last == std::string::npos || last == 0) return {};
    // Without an earlier slash rfind gives npos, and before + 1 wraps to 0, so the name starts at
    // the beginning.
    const auto before = path.rfind('/', last - 1);
    std::string name = path.substr(before + 1, last - before - 1);
    if (name.size() >= 8 && name.starts_with("Untitled")) name.clear();
    return name;
}

std::string FormatName(const platform::FileSystemNames& names) {
    std::string format = names.m_mountedFrom.find(':') != std::string::npos
                             ? names.m_mountedFrom.substr(0, names.m_mountedFrom.find(':'))
                             : names.m_typeName;
    if (format == "msdos") return "FAT32";
    if (format == "exfat") return "exFAT";
    if (format == "ntfs") return "NTFS";
    return format;
}

// Whole disks are "diskN" on macOS and "sdX" on Linux.
bool IsDiskName(const std::string& name) {
    return (name.size() > 3 && name.starts_with("disk")) || (name.size() > 2 && name.starts_with("sd"));
}

}  // namespace

USBPowerState USBTree::GetCurrentPowerState(const USBNode& node) const {
    // The power data belong to the registry entry above the device, whose path ProcessUSBNode
    // stored; a step that fails gives Unknown.
    if (node.m_parentRegistryPath.empty() || !m_platform.m_registry) return USBPowerState::Unknown;
    const RegistryEntryPtr entry = m_platform.m_registry->EntryFromPath(node.m_parentRegistryPath);
    core_foundation::IntegerMap power;
    if (!entry || !Read(power, entry, "IOPowerManagement")) return USBPowerState::Unknown;
    const auto state = power.find("CurrentPowerState");
    if (state == power.end()) return USBPowerState::Unknown;
    switch (state->second) {
        case 3: return USBPowerState::D0;
        case 1: return USBPowerState::D1;
        case 2: return USBPowerState::D2;
        default: return USBPowerState::Unknown;
    }
}

// A null entry is looked up by the node's device path, as when GetFlashDriveVolume asks; a scan
// passes the entry it has in hand.
void USBTree::GetMountPointForUSBNode(USBNode& node, RegistryEntryPtr entry) const {
    if (!entry && m_platform.m_registry) entry = m_platform.m_registry->EntryFromPath(node.m_devicePath);
    if (!entry) return;
    // The type is set from the interface's owner even before a disk name exists, so that
    // GetFlashDriveVolume knows to look again later.
    if (std::string owner; registry::Search(owner, entry, "UsbExclusiveOwner") && owner == "IOUSBMassStorageInterfaceNub")
        node.SetDeviceType(USBDeviceType::MassStorage);
    std::string disk;
    if (!registry::Search(disk, entry, "BSD Name") || !IsDiskName(disk)) return;
    node.SetDeviceType(USBDeviceType::MassStorage);
    GetMountPointForUSBNodeHelper(node, entry);
    const auto volume = node.GetVolume();
    // The partition search fills in m_volumes only, so the drive's own path, free space and size
    // come from the first entry. A copy is changed, because readers may hold the published
    // mapping.
    if (volume && volume->m_path.empty() && !volume->m_volumes.empty()) {
        auto drive = std::make_shared<USBDriveMappingInfo>(*volume);
        const USBVolumeMappingInfo& first = drive->m_volumes.begin()->second;
        drive->m_path = first.m_path;
        drive->m_free = first.m_free;
        drive->m_size = first.m_size;
        node.SetVolume(std::move(drive));
    }
}

// Depth-first search for entries that carry both a BSD name and a partition ID. True from a
// partition ends the search; entries below a partition are not visited.
bool USBTree::GetMountPointForUSBNodeHelper(USBNode& node, const RegistryEntryPtr& entry) const {
    std::string name;
    std::int32_t partition = 0;
    if (Read(name, entry, "BSD Name") && Read(partition, entry, "Partition ID"))
        return GetMountPointForUSBNode(node, "/dev/" + name, entry);
    for (const RegistryEntryPtr& child : entry->Children(registry::kServicePlane))
        if (GetMountPointForUSBNodeHelper(node, child)) return true;
    return false;
}

bool USBTree::GetMountPointForUSBNode(USBNode& node, const std::string& devicePath,
                                      const RegistryEntryPtr& partition) const {
    platform::DiskDescription disk;
    // A disk the system cannot describe loses its volume, so an old mapping does not stay behind.
    if (!m_platform.m_disks || !m_platform.m_disks->DescribeDisk(devicePath, disk)) {
        node.SetVolume(nullptr);
        return false;
    }
    auto drive = std::make_shared<USBDriveMappingInfo>();
    std::int32_t partitionID = 0;
    const bool hasPartition = Read(partitionID, partition, "Partition ID");
    USBVolumeMappingInfo volume;
    volume.m_partitionID = partitionID;
    Read(volume.m_size, partition, "Size");

    if (disk.m_volumePath.empty()) {
        // Not mounted: the search may stop here.
        if (hasPartition) {
            volume.m_path = devicePath;
            volume.m_name = kNotMounted;
            volume.m_format = disk.m_mediaContent;
            drive->m_volumes[partitionID] = volume;
        }
        node.SetVolume(std::move(drive));
        return hasPartition;
    }

    // The volume path comes with URL escapes: "/Volumes/MY%20STICK/" becomes "/Volumes/MY STICK/".
    std::string path;
    // A malformed escape ends the decoding; what was decoded is used.
    qdrm::ConvertHttpRequestEscapeCodes(path, disk.m_volumePath.begin(), disk.m_volumePath.end());
    if (path.empty()) {
        node.SetVolume(nullptr);
        return false;
    }
    QDRM_LOG_DEBUG(kUSBTreeSection, "USB %08x (%s %s) maps to %s", node.m_locationID, PrintableText(node.m_manufacturer).c_str(),
                   PrintableText(node.m_description).c_str(), PrintableText(path).c_str());
    if (hasPartition) {
        volume.m_path = path;
        volume.m_name = VolumeName(path);
        m_platform.m_disks->GetFreeBytes(path, volume.m_free);
        if (platform::FileSystemNames names; m_platform.m_disks->GetFileSystemNames(path, names))
            volume.m_format = FormatName(names);
        drive->m_volumes[partitionID] = volume;
    }
    node.SetVolume(std::move(drive));
    return false;
}

std::shared_ptr<const USBDriveMappingInfo> USBTree::GetFlashDriveVolume(const NodePtr& node) const {
    const auto volume = node->GetVolume();
    // The system is asked again only for mass storage that has no volume yet or whose first volume
    // was not mounted; otherwise the known volume is returned as it is.
    const bool unmounted = volume && !volume->m_volumes.empty() && volume->m_volumes.begin()->second.m_name == kNotMounted;
    if (node->GetDeviceType() != USBDeviceType::MassStorage || (volume && !unmounted)) return volume;
    // Taken before the volume is read again, so that the cloud is told only of a difference, such
    // as a new mount.
    const std::uint64_t before = node->GetCloudStorageHash();
    GetMountPointForUSBNode(*node, nullptr);
    if (before != node->GetCloudStorageHash())
        if (const auto cloud = ICloudDeviceUpdates::Current()) cloud->CheckDeviceHashForUpdate(node);
    return node->GetVolume();
}

USBPowerState USBNode::GetCurrentPowerState() const {
    const USBTree* tree = USBTree::Instance();
    return tree ? tree->GetCurrentPowerState(*this) : USBPowerState::Unknown;
}

// shared_from_this needs the node to be owned by a shared_ptr, as nodes from make_shared are.
// Without a tree the last known volume is returned.
std::shared_ptr<const USBDriveMappingInfo> USBNode::GetFlashDriveVolume() {
    const USBTree* tree = USBTree::Instance();
    return tree ? tree->GetFlashDriveVolume(shared_from_this()) : GetVolume();
}

}  // namespace qdrm::api
