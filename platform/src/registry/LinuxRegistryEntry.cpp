/*
 * Presents the USB part of sysfs as a tree of registry entries: root, host controllers, buses,
 * ports, devices, interfaces, then serial ports, disks, partitions or a client. Children() builds
 * the next level from the folders on every call and does not store it, so two calls give different
 * objects for the same hardware. An entry holds its parent strongly, and the parent has no list of
 * it, which keeps the chain up to the root alive without a cycle. CopyProperty() picks the source
 * by kind and key, and gives an empty value where there is none.
 */
#include "LinuxRegistryEntry.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "qdrmplatform/usb/SysfsAttributes.h"
#include "qdrmplatform/usb/SysfsUSBDevice.h"

namespace qdrm::platform {

namespace {

using Kind = LinuxRegistryEntry::Kind;

// The single plane served here; every other plane name gives no path, parent or children.
constexpr std::string_view kPlane = "IOService";
constexpr std::uint32_t kHubClass = 0x09;
// sysfs gives disk and partition sizes in units of 512 bytes, whatever the disk's own block size.
constexpr std::uint64_t kSectorSize = 512;
constexpr std::uint64_t kSuperSpeedMbps = 5000;

PropertyValue Number(std::int64_t value) { return PropertyNumber::SInt64(value); }

// PCI ids as the registry gives them: 4 bytes, least significant first.
PropertyValue PCIWord(const SysfsDevice& folder, std::string_view attribute) {
    const auto value = folder.ReadHex(attribute, 0xFFFF);
    if (!value) return {};
    // The low byte goes first: 0x1234 becomes 34 12 00 00.
    return PropertyValue::Bytes{static_cast<std::uint8_t>(*value & 0xFF), static_cast<std::uint8_t>(*value >> 8), 0, 0};
}

PropertyValue Text(const SysfsDevice& folder, std::string_view attribute) {
    auto text = folder.ReadText(attribute);
    return text ? PropertyValue(std::move(*text)) : PropertyValue();
}

PropertyValue Hex(const SysfsDevice& folder, std::string_view attribute, std::uint32_t maximum) {
    const auto value = folder.ReadHex(attribute, maximum);
    return value ? Number(*value) : PropertyValue();
}

// No result has two causes: the name is no USB device name, or its ports do not fit a location.
std::optional<std::uint32_t> LocationOf(const std::string& deviceName) {
    const auto name = sysfs::ParseUSBDeviceName(deviceName);
    return name ? sysfs::LocationFromName(*name) : std::nullopt;
}

// Whether `child` names a device on a port of the hub named `hub`; its port number.
std::optional<std::uint32_t> PortOnHub(std::string_view hub, const std::string& child) {
    // The child's ports must be the hub's plus one more, on the same bus: for hub "1-2", "1-2.3"
    // gives 3, while "1-2.3.1" is too deep and "1-4.3" starts differently. A root hub has no
    // ports, so "1-2" is on "usb1" at port 2.
    const auto hubName = sysfs::ParseUSBDeviceName(hub);
    const auto childName = sysfs::ParseUSBDeviceName(child);
    if (!hubName || !childName || childName->m_bus != hubName->m_bus ||
        childName->m_ports.size() != hubName->m_ports.size() + 1 ||
        !std::equal(hubName->m_ports.begin(), hubName->m_ports.end(), childName->m_ports.begin()))
        return std::nullopt;
    return childName->m_ports.back();
}

bool IsStorageDriver(const std::optional<std::string>& driver) {
    return driver && (*driver == "usb-storage" || *driver == "uas");
}

}  // namespace

void LinuxRegistryContext::LeaveOut(const std::string& device) {
    {
        // Only the set needs the lock, which ends before the log function is called.
        std::lock_guard lock(m_mutex);
        // The name stays in the set, so repeated walks log it once, even if another device later
        // takes the same place.
        if (!m_leftOut.insert(device).second) return;
    }
    Log(PlatformLogLevel::Info,
        "USB: device " + device + " has no location (a port above 15 or more than six hops) and is left out");
}

void LinuxRegistryContext::Log(PlatformLogLevel level, std::string_view text) const {
    if (m_usb && m_usb->m_log) m_usb->m_log(level, text);
}

std::shared_ptr<LinuxRegistryEntry> LinuxRegistryEntry::MakeRoot(std::shared_ptr<LinuxRegistryContext> context) {
    // A null folder is allowed here: the root then has no children and no properties.
    SysfsDevicePtr root = SysfsDevice::Open(context->m_sysfsRoot);
    return std::shared_ptr<LinuxRegistryEntry>(
        new LinuxRegistryEntry(Kind::Root, "Root", nullptr, std::move(root), std::move(context)));
}

LinuxRegistryEntry::LinuxRegistryEntry(Kind kind, std::string name, std::shared_ptr<const LinuxRegistryEntry> parent,
                                       SysfsDevicePtr folder, std::shared_ptr<LinuxRegistryContext> context)
    : m_kind(kind),
      m_name(std::move(name)),
      m_parent(std::move(parent)),
      m_folder(std::move(folder)),
      m_context(std::move(context)) {}

// shared_from_this() needs this entry to be owned by a shared_ptr, which holds because MakeRoot()
// and Make() both return one.
std::shared_ptr<LinuxRegistryEntry> LinuxRegistryEntry::Make(Kind kind, std::string name, SysfsDevicePtr folder) const {
    return std::shared_ptr<LinuxRegistryEntry>(
        new LinuxRegistryEntry(kind, std::move(name), shared_from_this(), std::move(folder), m_context));
}

std::string LinuxRegistryEntry::Path(std::string_view plane) const {
    if (plane != kPlane) return {};
    if (!m_parent) return std::string(kPlane) + ":/";
    std::string path = m_parent->Path(plane);
    if (path.back() != '/') path += '/';
    return path + m_name;
}

RegistryEntryPtr LinuxRegistryEntry::Parent(std::string_view plane) const {
    if (plane != kPlane || !m_parent) return nullptr;
    return std::const_pointer_cast<LinuxRegistryEntry>(m_parent);
}

std::vector<RegistryEntryPtr> LinuxRegistryEntry::Children(std::string_view plane) const {
    if (plane != kPlane || !m_folder) return {};
    switch (m_kind) {
        case Kind::Root: return ControllerEntries();
        case Kind::Controller: return BusEntries();
        case Kind::Bus: return PortEntries(m_folder);
        case Kind::Port: {
            // A port has a device below it only while the identity can be read from the folder.
            // Both entries use the same folder.
            if (!ReadUSBDeviceIdentity(*m_folder)) return {};
            return {Make(Kind::Device, m_folder->Name(), m_folder)};
        }
        case Kind::Device: return DeviceChildren();
        case Kind::Interface: return InterfaceChildren();
        case Kind::Disk: {
            std::vector<RegistryEntryPtr> partitions;
            for (const std::string& name : m_folder->Folders()) {
                auto folder = m_folder->Folder(name);
                if (folder && folder->Has("partition")) partitions.push_back(Make(Kind::Partition, name, folder));
            }
            return partitions;
        }
        default: return {};
    }
}

std::vector<RegistryEntryPtr> LinuxRegistryEntry::ControllerEntries() const {
    // Every bus's root hub sits in the folder of its host controller.
    const std::filesystem::path devices = m_folder->Path() / "bus" / "usb" / "devices";
    // Groups the buses by controller folder and orders them by bus number, so a controller with a
    // USB 2 and a USB 3 bus becomes one entry with both.
    std::map<std::filesystem::path, std::map<std::uint32_t, SysfsDevicePtr>> controllers;
    std::error_code ec;
    std::filesystem::directory_iterator link(devices, ec);
    // increment(ec) reports a failure through ec instead of throwing, and that error must outlive
    // the loop for the check below.
    for (; !ec && link != std::filesystem::directory_iterator(); link.increment(ec)) {
        const std::string name = link->path().filename().string();
        const auto parsed = sysfs::ParseUSBDeviceName(name);
        // The folder also lists devices such as "1-2" and interfaces such as "1-2:1.0"; only
        // "usb1" and the like are buses.
        if (!parsed || !parsed->IsRootHub()) continue;
        auto bus = SysfsDevice::Open(link->path());
        if (!bus) continue;
        controllers[bus->Path().parent_path()][parsed->m_bus] = std::move(bus);
    }
    // No folder, no USB. A folder that cannot be read (out of file descriptors) is no
    // empty tree: the walk fails rather than report every device gone.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw std::system_error(ec, "cannot list " + devices.string());
    std::vector<RegistryEntryPtr> entries;
    for (auto& [path, buses] : controllers) {
        auto folder = SysfsDevice::Open(path);
        if (!folder) continue;
        auto entry = Make(Kind::Controller, folder->Name(), folder);
        // BusEntries() reads this list, so only a controller made here has buses below it.
        for (auto& [number, bus] : buses) entry->m_buses.push_back(std::move(bus));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<RegistryEntryPtr> LinuxRegistryEntry::BusEntries() const {
    std::vector<RegistryEntryPtr> entries;
    for (const SysfsDevicePtr& bus : m_buses) entries.push_back(Make(Kind::Bus, bus->Name(), bus));
    return entries;
}

const char* LinuxRegistryEntry::PortPrefix(const SysfsDevice& hub) {
    // The port names tell the speed of the bus, as the system's root ports do.
    const auto speed = hub.ReadDecimal("speed");
    // 480 gives "HS", 5000 and 10000 give "SS"; an unreadable speed counts as "HS".
    return speed && *speed >= kSuperSpeedMbps ? "SS" : "HS";
}

std::shared_ptr<LinuxRegistryEntry> LinuxRegistryEntry::MakePort(const SysfsDevicePtr& hub, const std::string& device,
                                                                 const char* prefix) const {
    const auto port = PortOnHub(hub->Name(), device);
    const auto location = LocationOf(device);
    if (!port || !location) return nullptr;
    auto folder = hub->Folder(device);
    if (!folder) return nullptr;
    char name[32];
    // Device "1-1.2" on a slower bus becomes "HS02@01120000": its port in two digits, then its
    // location in eight hex digits.
    std::snprintf(name, sizeof name, "%s%02u@%08x", prefix, *port, *location);
    return Make(Kind::Port, name, std::move(folder));
}

std::vector<RegistryEntryPtr> LinuxRegistryEntry::PortEntries(const SysfsDevicePtr& hub) const {
    const char* const prefix = PortPrefix(*hub);
    std::vector<std::pair<std::uint32_t, RegistryEntryPtr>> ports;
    for (const std::string& name : hub->Folders()) {
        const auto port = PortOnHub(hub->Name(), name);
        if (!port) continue;
        // Checked before MakePort(), which also gives null for a folder that is gone; only a
        // missing location is logged.
        if (!LocationOf(name)) {
            m_context->LeaveOut(name);
            continue;
        }
        if (auto entry = MakePort(hub, name, prefix)) ports.emplace_back(*port, std::move(entry));
    }
    std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RegistryEntryPtr> entries;
    for (auto& [port, entry] : ports) entries.push_back(std::move(entry));
    return entries;
}

RegistryEntryPtr LinuxRegistryEntry::Child(std::string_view name) const {
    // A port is found from its name ("HS02@01120000") without looking at the hub's others.
    if (m_folder && (m_kind == Kind::Bus || m_kind == Kind::Device) && name.size() > 2 &&
        (name.starts_with("HS") || name.starts_with("SS"))) {
        const auto at = name.find('@');
        // For "HS02@01120000" the '@' is at 4, so the two characters from 2 on give port 2. The
        // prefix test above ensures that '@' is at 2 or later, so at - 2 does not wrap.
        const auto number = at == std::string_view::npos ? std::nullopt : sysfs::ParseDecimal(name.substr(2, at - 2));
        if (number && *number > 0 && *number <= 0xFF) {
            const std::string device = sysfs::ChildDeviceName(m_folder->Name(), static_cast<std::uint32_t>(*number));
            // The port is built anew and its full name compared, so a wrong speed prefix or
            // location does not match. The search then goes on below, since an interface's name
            // may also begin with "HS" or "SS".
            if (auto port = MakePort(m_folder, device, PortPrefix(*m_folder)); port && port->m_name == name)
                return port;
        }
    }
    for (RegistryEntryPtr& child : Children(kPlane))
        if (child->Name() == name) return std::move(child);
    return nullptr;
}

std::vector<RegistryEntryPtr> LinuxRegistryEntry::DeviceChildren() const {
    std::vector<RegistryEntryPtr> children;
    for (const std::string& name : m_folder->Folders()) {
        // Interface folders carry the device's name before the colon: "1-2:1.0" belongs to "1-2".
        if (sysfs::InterfaceDeviceName(name) != std::string_view(m_name)) continue;
        auto folder = m_folder->Folder(name);
        if (!folder) continue;
        const auto number = folder->ReadHex("bInterfaceNumber", 0xFF);
        // Without a text of its own, interface 0 becomes "IOUSBHostInterface@0"; an unreadable
        // number also counts as 0.
        const std::string text = folder->ReadText("interface").value_or("IOUSBHostInterface");
        std::string entryName = text + "@" + std::to_string(number.value_or(0));
        // A slash would split the name in two when a path is walked.
        std::replace(entryName.begin(), entryName.end(), '/', '_');
        children.push_back(Make(Kind::Interface, std::move(entryName), std::move(folder)));
    }
    // A hub has further ports below it; for other devices no folder passes the port test and
    // nothing is added.
    auto ports = PortEntries(m_folder);
    children.insert(children.end(), ports.begin(), ports.end());
    return children;
}

std::vector<RegistryEntryPtr> LinuxRegistryEntry::InterfaceChildren() const {
    std::vector<RegistryEntryPtr> children;
    // cdc_acm: <interface>/tty/ttyACM0; USB serial drivers: <interface>/ttyUSB0/tty/ttyUSB0.
    const auto addSerialPorts = [&](const SysfsDevicePtr& ttyFolder) {
        if (!ttyFolder) return;
        for (const std::string& name : ttyFolder->Folders())
            if (auto folder = ttyFolder->Folder(name)) children.push_back(Make(Kind::SerialPort, name, folder));
    };
    const std::vector<std::string> folders = m_folder->Folders();
    for (const std::string& name : folders) {
        if (name == "tty") {
            addSerialPorts(m_folder->Folder(name));
        } else if (const auto port = m_folder->Folder(name); port && !name.starts_with("host")) {
            // A null tty folder is fine: addSerialPorts() returns at once, so folders that are no
            // serial port add nothing. Names starting with "host" are left to DiskEntries().
            addSerialPorts(port->Folder("tty"));
        }
    }
    if (IsStorageDriver(m_folder->LinkName("driver"))) {
        auto disks = DiskEntries();
        children.insert(children.end(), disks.begin(), disks.end());
    }
    // usbfs as the driver means that a program, not a kernel driver, has claimed this interface.
    // The entry made for it reuses the interface's folder and has no properties or children.
    if (m_folder->LinkName("driver") == "usbfs" && m_name.starts_with("Apple USB Multiplexor"))
        children.push_back(Make(Kind::Client, "usbmuxd", m_folder));
    return children;
}

std::vector<RegistryEntryPtr> LinuxRegistryEntry::DiskEntries() const {
    // <interface>/host6/target6:0:0/6:0:0:0/block/sdb
    std::vector<RegistryEntryPtr> disks;
    // Each level is opened from the one above, and a folder that is gone or lacks "block" is
    // skipped. One target can have several units, such as a reader with two card slots, and each
    // gives its own disk.
    for (const std::string& hostName : m_folder->Folders()) {
        if (!hostName.starts_with("host")) continue;
        const auto host = m_folder->Folder(hostName);
        if (!host) continue;
        for (const std::string& targetName : host->Folders()) {
            if (!targetName.starts_with("target")) continue;
            const auto target = host->Folder(targetName);
            if (!target) continue;
            for (const std::string& unitName : target->Folders()) {
                const auto unit = target->Folder(unitName);
                const auto block = unit ? unit->Folder("block") : nullptr;
                if (!block) continue;
                for (const std::string& diskName : block->Folders())
                    if (auto disk = block->Folder(diskName)) disks.push_back(Make(Kind::Disk, diskName, disk));
            }
        }
    }
    return disks;
}

PropertyValue LinuxRegistryEntry::CopyProperty(std::string_view key) const {
    if (!m_folder) return {};
    // Kinds without a case, such as Root and Client, have no properties.
    switch (m_kind) {
        case Kind::Controller: return ControllerProperty(key);
        case Kind::Bus: return BusProperty(key);
        case Kind::Port: return PortProperty(key);
        case Kind::Device: return DeviceProperty(key);
        case Kind::Interface: return InterfaceProperty(key);
        case Kind::SerialPort:
            if (key == "IODialinDevice" || key == "IOCalloutDevice") return "/dev/" + m_name;
            if (key == "IOTTYDevice") return m_name;
            return {};
        case Kind::Disk:
        case Kind::Partition: {
            if (key == "BSD Name") return m_name;
            if (key == "Size") {
                const auto sectors = m_folder->ReadDecimal("size");
                // Checked by division before multiplying, so the product cannot overflow: 2048
                // sectors give 1048576 bytes.
                if (!sectors || *sectors > static_cast<std::uint64_t>(INT64_MAX) / kSectorSize) return {};
                return Number(static_cast<std::int64_t>(*sectors * kSectorSize));
            }
            if (key == "Partition ID" && m_kind == Kind::Partition) {
                const auto number = m_folder->ReadDecimal("partition");
                if (!number || *number > INT32_MAX) return {};
                return PropertyNumber::SInt32(static_cast<std::int32_t>(*number));
            }
            return {};
        }
        default: return {};
    }
}

PropertyValue LinuxRegistryEntry::ControllerProperty(std::string_view key) const {
    // A controller on another bus, such as a platform device, has no PCI ids; a missing link also
    // ends here.
    if (m_folder->LinkName("subsystem") != "pci") return {};
    if (key == "vendor-id") return PCIWord(*m_folder, "vendor");
    if (key == "device-id") return PCIWord(*m_folder, "device");
    if (key == "subsystem-vendor-id") return PCIWord(*m_folder, "subsystem_vendor");
    if (key == "subsystem-id") return PCIWord(*m_folder, "subsystem_device");
    return {};
}

PropertyValue LinuxRegistryEntry::BusProperty(std::string_view key) const {
    if (key == "locationID") {
        const auto name = sysfs::ParseUSBDeviceName(m_name);
        // The bus number fills the top byte of the location, so bus 1 gives 0x01000000 and a bus
        // above 255 has none.
        if (!name || name->m_bus > 0xFF) return {};
        return Number(std::int64_t{name->m_bus} << 24);
    }
    if (key == "IOClass") return "LinuxUSBBus";
    if (key == "HostControllerHardwareID") return m_parent ? PropertyValue(m_parent->Name()) : PropertyValue();
    return {};
}

PropertyValue LinuxRegistryEntry::PortProperty(std::string_view key) const {
    if (key == "locationID") {
        // The folder's name is used because m_name is the port's name, not the device's.
        const auto location = LocationOf(m_folder->Name());
        return location ? Number(*location) : PropertyValue();
    }
    if (key == "IOPowerManagement") {
        // Runtime power management: "active" is on, "suspended" is low power.
        const auto status = m_folder->ReadText("power/runtime_status");
        // Any other status, or none that can be read, gives no dictionary rather than a state of
        // 0.
        std::int32_t state = 0;
        if (status == "active")
            state = 3;
        else if (status == "suspended")
            state = 2;
        else
            return {};
        PropertyValue::Dictionary power;
        power.emplace("CurrentPowerState", PropertyNumber::SInt32(state));
        return power;
    }
    return {};
}

PropertyValue LinuxRegistryEntry::DeviceProperty(std::string_view key) const {
    if (key == "locationID") {
        const auto location = LocationOf(m_name);
        return location ? Number(*location) : PropertyValue();
    }
    if (key == "bDeviceClass") return Hex(*m_folder, "bDeviceClass", 0xFF);
    if (key == "idVendor") return Hex(*m_folder, "idVendor", 0xFFFF);
    if (key == "idProduct") return Hex(*m_folder, "idProduct", 0xFFFF);
    if (key == "bcdUSB") {
        const auto text = m_folder->ReadText("version");
        const auto version = text ? sysfs::ParseUSBVersion(*text) : std::nullopt;
        return version ? Number(*version) : PropertyValue();
    }
    if (key == "Device Speed") {
        const auto text = m_folder->ReadText("speed");
        const auto code = text ? sysfs::ParseSpeedCode(*text) : std::nullopt;
        return code ? Number(*code) : PropertyValue();
    }
    if (key == "USB Vendor Name") return Text(*m_folder, "manufacturer");
    if (key == "USB Product Name") return Text(*m_folder, "product");
    if (key == "USB Serial Number") return Text(*m_folder, "serial");
    if (key == "kUSBContainerID") return PeerContainerID();
    return {};
}

PropertyValue LinuxRegistryEntry::InterfaceProperty(std::string_view key) const {
    if (key == "bInterfaceNumber") return Hex(*m_folder, "bInterfaceNumber", 0xFF);
    if (key == "bInterfaceClass") return Hex(*m_folder, "bInterfaceClass", 0xFF);
    if (key == "bInterfaceSubClass") return Hex(*m_folder, "bInterfaceSubClass", 0xFF);
    if (key == "bInterfaceProtocol") return Hex(*m_folder, "bInterfaceProtocol", 0xFF);
    if (key == "UsbExclusiveOwner" && IsStorageDriver(m_folder->LinkName("driver")))
        return "IOUSBMassStorageInterfaceNub";
    return {};
}

// Gives the two halves of one USB 3 hub a common id. Such a hub appears as two devices, one on a
// USB 2 bus and one on a USB 3 bus, and the kernel's peer link between their ports joins them.
// Both halves work out the same text, and anything missing on the way gives an empty value.
PropertyValue LinuxRegistryEntry::PeerContainerID() const {
    if (m_folder->ReadHex("bDeviceClass", 0xFF) != kHubClass) return {};
    const auto name = sysfs::ParseUSBDeviceName(m_name);
    if (!name || name->IsRootHub()) return {};
    // The port the hub is on: "<parent hub>-port<n>" in the parent hub's interface.
    std::string parentName = "usb" + std::to_string(name->m_bus);
    // Hub "1-4" sits on root hub "usb1", so its port is "usb1-port4"; hub "1-4.2" sits on "1-4",
    // so its port is "1-4-port2".
    if (name->m_ports.size() > 1) parentName = m_name.substr(0, m_name.find_last_of('.'));
    const std::string portName = parentName + "-port" + std::to_string(name->m_ports.back());
    const auto parent = SysfsDevice::Open(m_folder->Path().parent_path());
    if (!parent) return {};
    SysfsDevicePtr port;
    for (const std::string& interface : parent->Folders()) {
        if (!sysfs::InterfaceDeviceName(interface)) continue;
        if (const auto folder = parent->Folder(interface)) port = folder->Folder(portName);
        if (port) break;
    }
    if (!port) return {};

    // The peer port's name tells the device on it; it must be a hub too.
    const auto peerPort = SysfsDevice::Open(port->Path() / "peer");
    if (!peerPort) return {};
    const std::string& peerPortName = peerPort->Name();
    // "usb2-port4" splits into hub "usb2" and number 4; the 5 added below is the length of
    // "-port".
    const auto dash = peerPortName.rfind("-port");
    if (dash == std::string::npos) return {};
    const auto peerNumber = sysfs::ParseDecimal(std::string_view(peerPortName).substr(dash + 5));
    if (!peerNumber || *peerNumber == 0 || *peerNumber > 0xFF) return {};
    const std::string peerName =
        sysfs::ChildDeviceName(std::string_view(peerPortName).substr(0, dash), static_cast<std::uint32_t>(*peerNumber));
    // The peer port lies in an interface folder of its hub, so two steps up from its real path
    // reach the hub's folder, where device "2-4" lies.
    const auto peer = SysfsDevice::Open(peerPort->Path().parent_path().parent_path() / peerName);
    // A peer without a location is left out of the tree, so it cannot be the other half.
    if (!peer || peer->ReadHex("bDeviceClass", 0xFF) != kHubClass || !LocationOf(peerName)) return {};
    // Sorting makes the text the same from either side, as in "port-peers:1-4,2-4". minmax()
    // returns references, so both arguments must be named objects that live to the end.
    const auto& [first, second] = std::minmax(m_name, peerName);
    return "port-peers:" + first + "," + second;
}

}  // namespace qdrm::platform
