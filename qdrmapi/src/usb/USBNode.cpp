/*
 * Holds one device or controller of the USB tree. A scan fills in the plain facts while it builds
 * the node; the serial port, volume, device type, container ID, hub port and connected flag can
 * change later and are guarded by m_mutex. Methods that judge or identify a node read those
 * through the locking getters and hold no lock while they ask the battery records or wait for a
 * phone. Endpoint sums run recursively down m_children, and a parent is looked up by location in
 * the node's scan.
 */
#include "qdrmapi/usb/USBNode.h"

#include <charconv>
#include <chrono>

#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/usb/USBDescriptorStorage.h"
#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/HashCombine.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

constexpr std::uint16_t kMakerVendorID = 0x2CD9;
constexpr USBVidPid kMakerControlDevice{kMakerVendorID, 0x0021};
constexpr USBVidPid kMakerHubChip{0x0424, 0x2734};
constexpr std::uint16_t kAppleVendorID = 0x05AC;

// The hexadecimal number that is the whole text; 0 when it is not one.
std::uint64_t ParseHex(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() ? value : 0;
}

}  // namespace

const std::shared_ptr<USBNode> USBNode::Null;

// The plain facts are copied through the base class without a lock; the guarded fields follow
// under one lock, so they match each other. The copy needs no locking because no other thread can
// see it yet.
std::shared_ptr<USBNode> USBNode::CopyWithChildren(std::vector<std::shared_ptr<USBNode>> children) const {
    auto copy = std::make_shared<USBNode>();
    static_cast<USBNodeFacts&>(*copy) = *this;
    copy->m_children = std::move(children);
    std::lock_guard lock(m_mutex);
    copy->m_virtualSerialPort = m_virtualSerialPort;
    copy->m_volume = m_volume;
    copy->m_deviceType = m_deviceType;
    copy->m_containerID = m_containerID;
    copy->m_hubPort = m_hubPort;
    copy->m_connected = m_connected;
    return copy;
}

std::string USBNode::GetVirtualSerialPort() const {
    std::lock_guard lock(m_mutex);
    return m_virtualSerialPort;
}

void USBNode::SetVirtualSerialPort(std::string path) {
    std::lock_guard lock(m_mutex);
    m_virtualSerialPort = std::move(path);
}

std::shared_ptr<const USBDriveMappingInfo> USBNode::GetVolume() const {
    std::lock_guard lock(m_mutex);
    return m_volume;
}

void USBNode::SetVolume(std::shared_ptr<const USBDriveMappingInfo> volume) {
    std::lock_guard lock(m_mutex);
    m_volume = std::move(volume);
}

USBDeviceType USBNode::GetDeviceType() const {
    std::lock_guard lock(m_mutex);
    return m_deviceType;
}

void USBNode::SetDeviceType(USBDeviceType type) {
    std::lock_guard lock(m_mutex);
    m_deviceType = type;
}

USBNode::HubPortAssignment USBNode::GetHubPortAssignment() const {
    std::lock_guard lock(m_mutex);
    return m_hubPort;
}

void USBNode::SetHubPort(std::string hubSerialNumber, std::int32_t port) {
    std::lock_guard lock(m_mutex);
    m_hubPort = {std::move(hubSerialNumber), port, true};
}

void USBNode::ClearOnHubPort() {
    std::lock_guard lock(m_mutex);
    m_hubPort.m_onHubPort = false;
}

bool USBNode::IsConnected() const {
    std::lock_guard lock(m_mutex);
    return m_connected;
}

void USBNode::SetConnected(bool connected) {
    std::lock_guard lock(m_mutex);
    m_connected = connected;
}

void USBNode::SetContainerID(std::string containerID) {
    std::lock_guard lock(m_mutex);
    m_containerID = std::move(containerID);
}

// An ID set through SetContainerID wins, because the descriptors are asked only while the field is
// empty. What they give is kept in m_containerID for later calls; while it stays empty, each call
// asks again. On false, out is left as it was.
bool USBNode::GetContainerID(std::string& out) const {
    std::lock_guard lock(m_mutex);
    if (m_containerID.empty() && m_descriptors) m_descriptors->GetContainerID(m_containerID);
    if (m_containerID.empty()) return false;
    out = m_containerID;
    return true;
}

bool USBNode::IsLikelyQuendariumUnit() const {
    if (GetVirtualSerialPort().empty()) return false;
    if (m_vidPid == kMakerControlDevice) {
        // The maker's control device counts only on the maker's hub chip.
        const auto scan = m_discoveryData.lock();
        // The link to the scan is weak, so once the scan is released the parent cannot be looked
        // up and the answer is no.
        if (!scan || !HasFirstHop(m_locationID)) return false;
        const auto parent =
            USBTreeDiscoveryData::FindNodeByLocationIDHelper(GetParentLocationID(m_locationID), scan->m_rootNodes);
        return parent && parent->m_vidPid == kMakerHubChip;
    }
    if (m_vidPid == kSerialBridge) return m_manufacturer.find("Keonn") == std::string::npos;
    return m_manufacturer == "quendarium";
}

// Children are counted with self true, whatever this call was given. For a node with 1 open
// endpoint and children with 2 and 3, (true, true) gives 6, (false, true) gives 5 and (true,
// false) gives 1.
std::uint32_t USBNode::GetNumberOfOpenEndpoints(bool self, bool recursive) const {
    std::uint32_t total = self ? m_openEndpoints : 0;
    if (recursive)
        for (const auto& child : m_children) total += child->GetNumberOfOpenEndpoints(true, true);
    return total;
}

std::uint32_t USBNode::GetMaximumNumberOfEndpoints(bool self) const {
    std::uint32_t total = self ? m_maxEndpoints : 0;
    for (const auto& child : m_children) total += child->GetMaximumNumberOfEndpoints(true);
    return total;
}

// An open endpoint counts 4096 below USB 3.0 and 8192 from there on: 3 of them give 12288 on
// version 0x0210 and 24576 on 0x0300. This node is included whether or not recursive is set.
std::uint32_t USBNode::GetEndPointMemoryUsage(bool recursive) const {
    std::uint32_t total = m_openEndpoints * (m_usbVersion.m_version < 0x0300 ? 4096u : 8192u);
    if (recursive)
        for (const auto& child : m_children) total += child->GetEndPointMemoryUsage(true);
    return total;
}

// USBTree::GetFlashDriveVolume compares this value before and after it reads a volume again, so a
// change in a field that is not mixed in here goes unnoticed there.
std::uint64_t USBNode::GetCloudStorageHash() const {
    std::uint64_t seed = 0x87654321;
    lib::hash_combine(seed, APIVersion::GetSystemVersion().m_buildValue);
    lib::hash_combine(seed, IsConnected(), m_vidPid.m_vendorID, m_manufacturer, m_vidPid.m_productID);
    const HubPortAssignment hub = GetHubPortAssignment();
    lib::hash_combine(seed, m_description, m_serialNumber, m_usbVersion, hub.m_hubPort, hub.m_hubSerialNumber,
                      hub.m_onHubPort);
    const USBDeviceType type = GetDeviceType();
    if (type == USBDeviceType::Android || type == USBDeviceType::Apple) {
        const auto battery = IBatteryRecords::Find(m_serialNumber);
        const BatteryValues values = battery ? battery->Values() : BatteryValues();
        if (!values.m_phoneIdentity.empty())
            lib::hash_combine(seed, BatteryData::GetCloudStorageHash(values));
        else
            lib::hash_combine(seed, m_manufacturer + " " + m_description);
    } else if (const auto volume = GetVolume()) {
        for (const auto& [partition, info] : volume->m_volumes) {
            lib::hash_combine(seed, info.m_size);
            lib::hash_combine(seed, info.m_free, info.m_name, info.m_path);
        }
    }
    return seed;
}

std::uint8_t USBNode::GetDeviceClass() const {
    return m_descriptors ? m_descriptors->GetDeviceDescriptor().bDeviceClass : 0;
}

std::string USBNode::PrintableNames() const {
    return PrintableText(m_manufacturer) + " " + PrintableText(m_description) + " (" +
           (m_serialNumber.empty() ? std::string("no serial") : PrintableText(m_serialNumber)) + ")";
}

std::string USBNode::GetCommonId() const {
    // A phone in recovery mode names its chip id in the serial number: "... ECID:<hex> ...".
    if (m_vidPid.m_vendorID == kAppleVendorID && m_description.find("(DFU Mode)") != std::string::npos) {
        const auto tag = m_serialNumber.find("ECID:");
        // The number runs from behind "ECID:" to the next space: "CPID:8020 ECID:001A2B IBFL:3C"
        // gives 001A2B, hence 0x1A2B. Without a closing space the method goes on to the device
        // type.
        const auto space = tag == std::string::npos ? std::string::npos : m_serialNumber.find(' ', tag + 5);
        if (space != std::string::npos)
            return lib::GUIDManager::GenerateGUIDForDevice(
                ParseHex(std::string_view(m_serialNumber).substr(tag + 5, space - tag - 5)));
    }
    switch (GetDeviceType()) {
        case USBDeviceType::Android:
            return lib::GUIDManager::GenerateGUIDForDevice(m_vidPid.m_vendorID, m_serialNumber);
        case USBDeviceType::Apple: break;
        default: return {};
    }
    // A phone that trusts this computer has told its chip id, or is about to.
    if (const auto battery = IBatteryRecords::Find(m_serialNumber);
        battery && battery->Values().m_trustLevel == TrustLevel::Paired) {
        std::uint64_t ecid = battery->Values().m_phoneECID;
        // Zero means that the chip ID has not arrived yet. The caller is blocked for up to 5
        // seconds until the query ends, and the value is then read afresh.
        if (ecid == 0) {
            const std::string what = "Waiting for update on " + m_serialNumber;
            lib::TaskManager::WaitUntilCondition(battery->QueryEnded(), [&] { return !battery->IsQueryRunning(); },
                                                 what.c_str(), std::chrono::seconds(5));
            ecid = battery->Values().m_phoneECID;
        }
        // A paired phone ends here even without a chip ID; the serial number below is tried only
        // for the others.
        return ecid != 0 ? lib::GUIDManager::GenerateGUIDForDevice(ecid) : std::string();
    }
    // Newer Apple devices carry the chip id in their USB serial number.
    if (m_serialNumber.size() == 24 && m_serialNumber.starts_with("00008"))
        return lib::GUIDManager::GenerateGUIDForDevice(ParseHex(std::string_view(m_serialNumber).substr(8)));
    // An Apple device that is not paired gets here when its serial number is not of the
    // 24-character form, of which the last 16 characters are read as the chip ID.
    return {};
}

// Reads "[serial-index]" out of the description: "Board [AB12-0x1F]" gives {"AB12", 31} and
// "[AB12-0b101]" gives {"AB12", 5}. The first dash separates the two. Without brackets or dash the
// result is an empty serial number and -1.
std::pair<std::string, std::int32_t> USBNode::GetRV4C16SerialIndexPair() const {
    const auto open = m_description.find('[');
    const auto close = open == std::string::npos ? std::string::npos : m_description.find(']', open + 1);
    if (close == std::string::npos) return {std::string(), -1};
    const std::string_view inner = std::string_view(m_description).substr(open + 1, close - open - 1);
    const auto dash = inner.find('-');
    if (dash == std::string_view::npos) return {std::string(), -1};
    std::string_view index = inner.substr(dash + 1);
    int base = 10;
    // std::from_chars accepts no such prefix, so it is cut off here and only chooses the base.
    if (index.starts_with("0b")) {
        base = 2;
        index.remove_prefix(2);
    } else if (index.starts_with("0x")) {
        base = 16;
        index.remove_prefix(2);
    }
    std::int32_t value = 0;
    // An index that is no number or overflows 32 bits becomes 0, and the serial number is still
    // returned.
    if (std::from_chars(index.data(), index.data() + index.size(), value, base).ec != std::errc()) value = 0;
    return {std::string(inner.substr(0, dash)), value};
}

void USBNode::AddUSBError(USBError error, std::uint8_t value) {
    if (!m_errors) m_errors = std::make_shared<std::vector<USBErrorData>>();
    m_errors->push_back({error, {value}});
}

void USBNode::AddUSBError(USBError error) {
    if (!m_errors) m_errors = std::make_shared<std::vector<USBErrorData>>();
    m_errors->push_back({error, {}});
}

}  // namespace qdrm::api
