/*
 * Answers USB requests from what the Linux kernel keeps in sysfs and turns to the device, through
 * usbfs, for what is not found there. Open reads and splits the descriptors file once and the
 * object keeps that copy, while strings, the BOS set and the current configuration are read from
 * sysfs at each call. DeviceRequest tries AnswerFromKernel first and then ControlTransfer, which
 * opens the usbfs node on first use and holds it until destruction. Requests directed towards the
 * device and re-enumeration are refused.
 */
#include "qdrmplatform/usb/LinuxUSBDevice.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qdrmplatform/usb/USBStringDescriptor.h"
#include "usb/USBStandardRequests.h"

namespace qdrm::platform {

namespace {

// Transfers run with the mutex held, so this also bounds how long one attempt can keep other
// callers waiting.
constexpr unsigned kControlTimeoutMs = 1000;
constexpr std::size_t kDescriptorFileLimit = 1 << 20;

// The string indexes of the device descriptor and the attributes that hold their texts.
struct DeviceString {
    std::size_t m_offset;
    const char* m_attribute;
};
// In the USB device descriptor, bytes 14, 15 and 16 hold the indexes of the manufacturer, product
// and serial number strings.
constexpr DeviceString kDeviceStrings[] = {{14, "manufacturer"}, {15, "product"}, {16, "serial"}};

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Calls `visit(descriptor)` for each descriptor of a set; stops at a bad length.
template <typename Visit>
void EachDescriptor(const std::vector<std::uint8_t>& set, const Visit& visit) {
    // Each descriptor starts with its own length and then its type. A 9-byte configuration at 0 is
    // followed by an interface at 9, and if that is 9 long, the next starts at 18.
    for (std::size_t at = 0; at + 2 <= set.size();) {
        const std::size_t length = set[at];
        // A length of 0 would keep the loop in place for ever, and one past the end would read
        // outside the set.
        if (length < 2 || at + length > set.size()) return;
        visit(std::span<const std::uint8_t>(set.data() + at, length));
        at += length;
    }
}

}  // namespace

// Returns null when the descriptors cannot be read or hold no device descriptor, so an object that
// exists has a non-empty one.
std::shared_ptr<LinuxUSBDevice> LinuxUSBDevice::Open(SysfsDevicePtr folder, std::shared_ptr<Context> context) {
    if (!folder || !context) return nullptr;
    const auto file = folder->ReadAttribute("descriptors", kDescriptorFileLimit);
    if (!file) return nullptr;
    const std::vector<std::uint8_t> bytes = Bytes(*file);
    sysfs::DescriptorSets sets = sysfs::SplitDescriptors(bytes);
    if (sets.m_device.empty()) return nullptr;
    return std::shared_ptr<LinuxUSBDevice>(new LinuxUSBDevice(std::move(folder), std::move(context), std::move(sets)));
}

LinuxUSBDevice::LinuxUSBDevice(SysfsDevicePtr folder, std::shared_ptr<Context> context,
                               sysfs::DescriptorSets descriptors)
    : m_folder(std::move(folder)), m_context(std::move(context)), m_descriptors(std::move(descriptors)) {}

LinuxUSBDevice::~LinuxUSBDevice() {
    if (m_usbfs >= 0) ::close(m_usbfs);
}

// sysfs gives string texts but not their indexes. This finds the descriptor field that uses the
// index, then builds a string descriptor from the matching attribute. False means the device
// itself has to be asked.
bool LinuxUSBDevice::StringFromKernel(std::uint8_t index, std::vector<std::uint8_t>& out) const {
    // String 0 is the list of language ids, not a text, so no attribute holds it.
    if (index == 0) return false;
    const auto fromAttribute = [&](const SysfsDevice& folder, const char* attribute) {
        const auto text = folder.ReadText(attribute);
        return text && MakeUSBStringDescriptor(*text, out);
    };
    for (const DeviceString& string : kDeviceStrings)
        if (m_descriptors.m_device[string.m_offset] == index) return fromAttribute(*m_folder, string.m_attribute);

    // The active configuration and the interface settings in use are the ones sysfs names.
    const auto value = m_folder->ReadDecimal("bConfigurationValue");
    if (!value) return false;
    const std::vector<std::uint8_t>* active = nullptr;
    // Byte 5 is the configuration's value and byte 6 the index of its name, so a set needs at
    // least 7 bytes to be usable here.
    for (const auto& set : m_descriptors.m_configurations)
        if (set.size() > 6 && set[5] == *value) active = &set;
    if (!active) return false;
    if ((*active)[6] == index) return fromAttribute(*m_folder, "configuration");

    for (const std::string& name : m_folder->Folders()) {
        const auto device = sysfs::InterfaceDeviceName(name);
        if (!device) continue;
        const auto interface = m_folder->Folder(name);
        if (!interface) continue;
        // The kernel writes the interface number in hexadecimal and the alternate setting in
        // decimal, so "10" here means interface 16.
        const auto number = interface->ReadHex("bInterfaceNumber", 0xFF);
        const auto alternate = interface->ReadDecimal("bAlternateSetting");
        if (!number || !alternate) continue;
        bool named = false;
        // In an interface descriptor byte 2 is the number, byte 3 the alternate setting and byte 8
        // the string index. The setting must match too, because the attribute holds the text of
        // the one in use.
        EachDescriptor(*active, [&](std::span<const std::uint8_t> descriptor) {
            if (descriptor.size() >= 9 && descriptor[1] == kInterfaceType && descriptor[2] == *number &&
                descriptor[3] == *alternate && descriptor[8] == index)
                named = true;
        });
        if (named) return fromAttribute(*interface, "interface");
    }
    return false;
}

// Gives the full descriptor; DeviceRequest cuts it to the length asked for. False, as for an index
// out of range, sends the request on to the device.
bool LinuxUSBDevice::AnswerFromKernel(std::uint8_t type, std::uint8_t index, std::vector<std::uint8_t>& out) const {
    switch (type) {
        case kDeviceType:
            if (index != 0) return false;
            out = m_descriptors.m_device;
            return true;
        case kConfigurationType:
            if (index >= m_descriptors.m_configurations.size()) return false;
            out = m_descriptors.m_configurations[index];
            return true;
        case kStringType: return StringFromKernel(index, out);
        case kBOSType: {
            if (index != 0) return false;
            // The total length of a BOS set is a 16-bit field, at most 65535, so this limit has
            // room for any of them.
            const auto file = m_folder->ReadAttribute("bos_descriptors", 0x10000);
            if (!file || file->empty()) return false;
            out = Bytes(*file);
            return true;
        }
        default: return false;
    }
}

bool LinuxUSBDevice::DeviceRequest(const USBSetupPacket& setup, std::span<std::uint8_t> data, std::size_t& returned,
                                   boost::system::error_code& ec) {
    returned = 0;
    // The kernel writes up to wLength bytes through a bare pointer, so the buffer must be at least
    // that big.
    if (data.size() < setup.m_length) {
        ec = make_error_code(boost::system::errc::invalid_argument);
        return false;
    }
    if (setup.m_requestType == kDeviceToHostStandardDevice && setup.m_request == kGetDescriptor) {
        std::vector<std::uint8_t> answer;
        // For wValue 0x0302 this asks for type 3, a string, with index 2.
        if (AnswerFromKernel(static_cast<std::uint8_t>(setup.m_value >> 8),
                             static_cast<std::uint8_t>(setup.m_value & 0xFF), answer)) {
            // Callers often read a descriptor's head first: a 32-byte configuration asked for with
            // length 9 returns 9 bytes.
            returned = std::min<std::size_t>(answer.size(), setup.m_length);
            std::copy_n(answer.begin(), returned, data.begin());
            ec.clear();
            return true;
        }
    }
    return ControlTransfer(setup, data, returned, ec);
}

bool LinuxUSBDevice::ControlTransfer(const USBSetupPacket& setup, std::span<std::uint8_t> data, std::size_t& returned,
                                     boost::system::error_code& ec) {
    // Only requests that read from the device: nothing here changes one.
    if ((setup.m_requestType & 0x80) == 0) {
        // Bit 7 of the request type gives the direction: 0x80 reads from the device and goes on,
        // 0x00 stops here.
        ec = make_error_code(boost::system::errc::operation_not_permitted);
        return false;
    }
    // Held through the open and the transfer, so the node is opened once and transfers run one at
    // a time.
    std::lock_guard lock(m_mutex);
    if (!m_usbfsTried) {
        // Set before the attempt, so a failed open is not repeated; later calls go straight to
        // permission_denied, whatever the first cause was.
        m_usbfsTried = true;
        const auto bus = m_folder->ReadDecimal("busnum");
        const auto device = m_folder->ReadDecimal("devnum");
        // Numbers up to 999 keep the name at seven characters, well within the buffer: bus 1,
        // device 5 gives "001/005".
        if (bus && device && *bus <= 999 && *device <= 999) {
            char name[16];
            std::snprintf(name, sizeof name, "%03u/%03u", static_cast<unsigned>(*bus), static_cast<unsigned>(*device));
            const std::filesystem::path node = m_context->m_usbfsRoot / name;
            // usbfs accepts control transfers only on a descriptor opened for writing, even when
            // they just read.
            m_usbfs = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
            // The flag belongs to the shared context, so one message serves all the devices that
            // use it.
            if (m_usbfs < 0 && m_context->m_log && !m_context->m_usbfsRefusalLogged.exchange(true)) {
                const std::string text = "USB: " + node.string() + " cannot be opened (" + std::strerror(errno) +
                                         "): descriptors beyond those the kernel keeps are not read";
                m_context->m_log(PlatformLogLevel::Info, text);
            }
        }
    }
    if (m_usbfs < 0) {
        ec = make_error_code(boost::system::errc::permission_denied);
        return false;
    }
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = setup.m_requestType;
    transfer.bRequest = setup.m_request;
    transfer.wValue = setup.m_value;
    transfer.wIndex = setup.m_index;
    transfer.wLength = setup.m_length;
    transfer.timeout = kControlTimeoutMs;
    transfer.data = data.data();
    int result;
    do {
        // A signal may interrupt the call, and the same transfer is then sent again.
        result = ::ioctl(m_usbfs, USBDEVFS_CONTROL, &transfer);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        ec = boost::system::error_code(errno, boost::system::generic_category());
        return false;
    }
    // On success ioctl returns the number of bytes received, which may be less than wLength.
    returned = std::min<std::size_t>(static_cast<std::size_t>(result), setup.m_length);
    ec.clear();
    return true;
}

// Served from the copy made in Open, so it works without access to the usbfs node.
bool LinuxUSBDevice::GetConfigurationDescriptor(std::uint8_t index, std::vector<std::uint8_t>& out,
                                                boost::system::error_code& ec) {
    if (index >= m_descriptors.m_configurations.size()) {
        ec = make_error_code(boost::system::errc::no_such_device_or_address);
        return false;
    }
    out = m_descriptors.m_configurations[index];
    ec.clear();
    return true;
}

bool LinuxUSBDevice::GetConfiguration(std::uint8_t& value, boost::system::error_code& ec) {
    // Empty while the device is not configured.
    return ReadByteAttribute("bConfigurationValue", true, value, ec);
}

bool LinuxUSBDevice::GetNumberOfConfigurations(std::uint8_t& count, boost::system::error_code& ec) {
    // An empty attribute counts as a failure here, since a count has no "not configured" state.
    return ReadByteAttribute("bNumConfigurations", false, count, ec);
}

bool LinuxUSBDevice::ReadByteAttribute(const char* name, bool emptyIsZero, std::uint8_t& out,
                                       boost::system::error_code& ec) const {
    const auto text = m_folder->ReadAttribute(name);
    const bool empty = text && sysfs::Trim(*text).empty();
    // An empty text becomes 0 only where the caller allows it; 0 is also what USB uses for a
    // device that is not configured. A missing attribute gives no value in either case.
    const auto parsed = empty && emptyIsZero ? std::optional<std::uint64_t>(0)
                        : text             ? sysfs::ParseDecimal(*text)
                                           : std::nullopt;
    // A missing, unparsable or larger value, such as 256, is reported as no_such_device, and out
    // stays unchanged.
    if (!parsed || *parsed > 0xFF) {
        ec = make_error_code(boost::system::errc::no_such_device);
        return false;
    }
    out = static_cast<std::uint8_t>(*parsed);
    ec.clear();
    return true;
}

// Fails at each call with operation_not_supported, without touching the device.
bool LinuxUSBDevice::ReEnumerate(boost::system::error_code& ec) {
    ec = make_error_code(boost::system::errc::operation_not_supported);
    return false;
}

}  // namespace qdrm::platform
