// The JSON form of a node's descriptors: every field by its name from the USB
// specifications, in descriptor order, with a "Derived" object of decoded values.
#include <initializer_list>
#include <span>
#include <string>

#include "ContainerIDText.h"
#include "DescriptorWalk.h"
#include "Utf16.h"
#include "qdrmapi/usb/USBDescriptorStorage.h"
#include "qdrmapi/usb/USBDeviceClass.h"
#include "qdrmapi/usb/USBSpeed.h"
#include "qdrmlib/Base64.h"

namespace qdrm::api {

namespace {

using json::ValueReference;
using usb::DescriptorView;

// A field at a byte offset of a descriptor, or the bits [shift, shift + bits) of it.
struct Field {
    // Used as the JSON key as it stands. The tables below pass string literals, so the pointer
    // outlives the tables that hold it.
    const char* m_key;
    // Counted from the descriptor's first byte, so bLength is at 0 and bDescriptorType at 1. One
    // byte is enough because bLength is itself a single byte.
    std::uint8_t m_offset;
    // The number of bytes read at the offset; the tables use 1, 2 and 4.
    std::uint8_t m_width;
    // Counted from bit 0 of the value as read with m_width, not from a byte of it.
    // {"BaselineBESL", 3, 4, 8, 4} reads four bytes at offset 3 and keeps bits 8 to 11 of that
    // number.
    std::uint8_t m_shift = 0;
    std::uint8_t m_bits = 0;  // 0: the whole field
};

// Shifts the wanted bits down and masks off the rest: Bits(0xB6, 2, 3) is 0x2D & 7, which is 5. A
// width of 32 gets its own mask because shifting a 32-bit 1 by 32 is undefined. For the same
// reason shift has to stay below 32.
std::uint32_t Bits(std::uint32_t value, unsigned shift, unsigned bits) {
    return (value >> shift) & (bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1);
}

// Writes each field that lies within the set.
void WriteFields(ValueReference object, const DescriptorView& descriptor, std::span<const Field> fields) {
    for (const Field& field : fields) {
        const auto value = descriptor.Get(field.m_offset, field.m_width);
        // A field the bytes don't reach is left out rather than written as 0, so a reader of the
        // JSON can tell a short descriptor from a zero value.
        if (!value) continue;
        object[field.m_key] = field.m_bits ? Bits(*value, field.m_shift, field.m_bits) : *value;
    }
}
// Lets callers write the table in braces at the call, which does not convert to a span by itself.
// The list's array lives until the end of the caller's full expression, so the span made here
// stays valid while the fields are written.
void WriteFields(ValueReference object, const DescriptorView& descriptor, std::initializer_list<Field> fields) {
    WriteFields(object, descriptor, std::span<const Field>(fields.begin(), fields.size()));
}

// Writes the name chosen by the bits of a field, when the field is there.
template <std::size_t N>
void WriteChoice(ValueReference object, const char* key, std::optional<std::uint32_t> value, unsigned shift,
                 const char* const (&names)[N]) {
    // Keeps two bits, giving 0 to 3, and the remainder holds the index inside tables with fewer
    // than four names. The tables passed below have four, so there it changes nothing.
    if (value) object[key] = names[Bits(*value, shift, 2) % N];
}

// Turns one storage into JSON. ToJson calls Device, Strings and BOS on the same target; Device and
// BOS walk their descriptor sets and hand each descriptor to a method that writes the raw fields
// first and the decoded ones under "Derived". The methods keep no state between calls: they write
// through the reference they are given.
class Renderer {
public:
    Renderer(const USBDescriptorStorage& storage, USBDescriptorStorage::RawBytesMode mode)
        : m_storage(storage), m_mode(mode) {}

    void Device(ValueReference target) const;
    void Strings(ValueReference target) const;
    void BOS(ValueReference target) const;

private:
    void RawBytes(ValueReference value, std::span<const std::uint8_t> bytes) const;
    void Header(ValueReference object, const DescriptorView& descriptor, bool capability) const;
    // The derived object, begun with the descriptor type's name (null without one).
    ValueReference Derived(ValueReference object, const DescriptorView& descriptor) const;
    void StringOf(ValueReference object, const char* key, std::optional<std::uint32_t> index) const;
    void ConfigurationSetDescriptor(ValueReference object, const DescriptorView& descriptor) const;
    void Endpoint(ValueReference object, const DescriptorView& descriptor) const;
    void Capability(ValueReference object, const DescriptorView& descriptor) const;
    void SuperSpeedPlus(ValueReference object, const DescriptorView& descriptor) const;
    void Billboard(ValueReference object, const DescriptorView& descriptor) const;
    void Platform(ValueReference object, const DescriptorView& descriptor) const;

    // Not owned: the storage must outlive the renderer. It is also needed deep in the walk, to
    // resolve string indexes and to find the device's USB version.
    const USBDescriptorStorage& m_storage;
    const USBDescriptorStorage::RawBytesMode m_mode;
};

// Any mode other than Base64 gives lowercase hex. That includes None: the mode suppresses the
// "RawBytes" key in Header, but the hub masks, the billboard's bmConfigured and the platform data
// still come through here and are written as hex.
void Renderer::RawBytes(ValueReference value, std::span<const std::uint8_t> bytes) const {
    if (m_mode == USBDescriptorStorage::RawBytesMode::Base64) {
        value = base64::Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        // The high half of the byte goes first, so 0x4F becomes "4f" and the text has exactly two
        // digits per byte.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    value = text;
}

// Writes what descriptors have in common, before the fields of their type. With capability set it
// adds the third byte, which in a device capability descriptor tells the kinds apart.
void Renderer::Header(ValueReference object, const DescriptorView& descriptor, bool capability) const {
    if (m_mode != USBDescriptorStorage::RawBytesMode::None)
        RawBytes(object["RawBytes"], descriptor.Bytes(0, descriptor.Length()));
    WriteFields(object, descriptor, {{"bLength", 0, 1}, {"bDescriptorType", 1, 1}});
    if (capability) WriteFields(object, descriptor, {{"bDevCapabilityType", 2, 1}});
}

// Callers add their own decoded values to the returned reference, which points into the object, so
// nothing has to be copied back.
ValueReference Renderer::Derived(ValueReference object, const DescriptorView& descriptor) const {
    ValueReference derived = object["Derived"];
    ValueReference type = derived["DescriptorType"];
    const auto typeCode = descriptor.Type();
    // A missing type byte and a type without a name both end in null, so "DescriptorType" is
    // present in either case.
    if (const char* name = typeCode ? usb::GetUSBDescriptorTypeString(*typeCode) : nullptr)
        type = name;
    else
        type->SetNull();
    return derived;
}

// Index 0 means "no string" in USB descriptors, so it writes nothing. An index whose text is not
// in the storage writes nothing either; the raw index remains visible in the field that held it.
void Renderer::StringOf(ValueReference object, const char* key, std::optional<std::uint32_t> index) const {
    if (!index || *index == 0) return;
    if (const std::string* text = m_storage.FindString(static_cast<std::uint16_t>(*index))) object[key] = *text;
}

void Renderer::Device(ValueReference target) const {
    const usb::USBDescriptorDevice& device = m_storage.GetDeviceDescriptor();
    // The struct is viewed as plain bytes so that the offset tables work on it as they do on
    // descriptors from a set. This relies on its members lying at the offsets of the USB layout,
    // with no padding between them.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&device);
    // The stored descriptor is 18 bytes, whatever its bLength says.
    const DescriptorView descriptor(std::span<const std::uint8_t>(bytes, sizeof device), 0);
    Header(target, descriptor, false);
    WriteFields(target, descriptor,
                {{"bcdUSB", 2, 2},
                 {"bDeviceClass", 4, 1},
                 {"bDeviceSubClass", 5, 1},
                 {"bDeviceProtocol", 6, 1},
                 {"bMaxPacketSize0", 7, 1},
                 {"idVendor", 8, 2},
                 {"idProduct", 10, 2},
                 {"bcdDevice", 12, 2},
                 {"iManufacturer", 14, 1},
                 {"iProduct", 15, 1},
                 {"iSerialNumber", 16, 1},
                 {"bNumConfigurations", 17, 1}});
    ValueReference derived = Derived(target, descriptor);
    // This comes from the storage, not from the descriptor's bytes.
    derived["CurrentConfiguration"] = m_storage.GetCurrentConfiguration();
    derived["DeviceClass"] = usb::GetUSBDeviceClassString(device.bDeviceClass);
    StringOf(derived, "Manufacturer", device.iManufacturer);
    StringOf(derived, "Product", device.iProduct);
    StringOf(derived, "SerialNumber", device.iSerialNumber);

    ValueReference configurations = target["Configurations"];
    for (const auto& [value, set] : m_storage.GetConfigurations()) {
        const auto setBytes = set ? set->DescriptorSet() : std::span<const std::uint8_t>();
        // A configuration with a null or empty set gets no key at all, rather than an empty list.
        if (setBytes.empty()) continue;
        // JSON keys are text, so the configuration is filed under its decimal number, for example
        // "1".
        ValueReference list = configurations[std::to_string(value)];
        // The list is flat: interfaces, endpoints and class descriptors follow each other in the
        // order of the walk. An endpoint belongs to an interface by its position, so that order
        // has to be kept. The lambda's descriptor hides the device's descriptor of the same name.
        usb::WalkDescriptors(setBytes, [&](const DescriptorView& descriptor) {
            ConfigurationSetDescriptor(list.push_back(), descriptor);
        });
    }
}

// Writes the stored strings under their decimal index. The early return comes before "Strings" is
// touched, so a device without strings has no such key.
void Renderer::Strings(ValueReference target) const {
    if (m_storage.GetStrings().empty()) return;
    ValueReference strings = target["Strings"];
    for (const auto& [index, text] : m_storage.GetStrings()) strings[std::to_string(index)] = text;
}

void Renderer::BOS(ValueReference target) const {
    const auto& bos = m_storage.GetBOS();
    const auto set = bos ? bos->DescriptorSet() : std::span<const std::uint8_t>();
    // A missing BOS and an empty one are treated alike; the check also ensures there are bytes
    // behind the header view made below.
    if (set.empty()) return;
    ValueReference object = target["BOS"];
    const DescriptorView header(set, 0);
    Header(object, header, false);
    WriteFields(object, header, {{"wTotalLength", 2, 2}, {"bNumDescriptors", 4, 1}});
    ValueReference capabilities = object["Capabilities"];
    usb::WalkDescriptors(set, [&](const DescriptorView& descriptor) {
        // The walk covers the same set whose first descriptor was just written as the header, so
        // the BOS descriptor is passed over here and the others become entries of "Capabilities".
        if (descriptor.Type() != usb::USBDescriptorTypeBOS) Capability(capabilities.push_back(), descriptor);
    });
}

// Writes one entry of a configuration's list. Cases with decoded values of their own call Derived
// themselves and return; those that break share the call after the switch. A case that did both
// would begin "Derived" twice.
void Renderer::ConfigurationSetDescriptor(ValueReference object, const DescriptorView& descriptor) const {
    Header(object, descriptor, false);
    // A descriptor without a type byte goes to the default case and, like an unknown type, gets
    // just its header and "Derived".
    switch (descriptor.Type().value_or(0)) {
        case usb::USBDescriptorTypeConfiguration: {
            // Offset 7 is read several times for different bits. With bmAttributes 0xE0, reserved1
            // (bits 0 to 4) is 0, while SelfPowered (bit 6) and reserved2 (bit 7) are 1; below,
            // RemoteWakeUp (bit 5) and BusPowered (bit 7 again) are 1 as well.
            WriteFields(object, descriptor,
                        {{"bConfigurationValue", 5, 1},
                         {"bmAttributes", 7, 1},
                         {"bNumDescriptors", 4, 1},
                         {"iConfiguration", 6, 1},
                         {"reserved1", 7, 1, 0, 5},
                         {"reserved2", 7, 1, 7, 1},
                         {"SelfPowered", 7, 1, 6, 1},
                         {"wTotalLength", 2, 2}});
            ValueReference derived = Derived(object, descriptor);
            StringOf(derived, "Configuration", descriptor.Get(6, 1));
            WriteFields(derived, descriptor,
                        {{"MaxPower", 8, 1}, {"RemoteWakeUp", 7, 1, 5, 1}, {"BusPowered", 7, 1, 7, 1}});
            return;
        }
        case usb::USBDescriptorTypeInterface: {
            WriteFields(object, descriptor,
                        {{"bInterfaceNumber", 2, 1},
                         {"bAlternateSetting", 3, 1},
                         {"bNumEndpoints", 4, 1},
                         {"bInterfaceClass", 5, 1},
                         {"bInterfaceSubClass", 6, 1},
                         {"bInterfaceProtocol", 7, 1},
                         {"iInterface", 8, 1}});
            ValueReference derived = Derived(object, descriptor);
            StringOf(derived, "Interface", descriptor.Get(8, 1));
            // The number stays in bInterfaceClass above; this adds its name beside it.
            if (const auto interfaceClass = descriptor.Get(5, 1))
                derived["InterfaceClass"] = usb::GetUSBDeviceClassString(static_cast<std::uint8_t>(*interfaceClass));
            return;
        }
        // Endpoint begins "Derived" itself, so the shared call below must not follow it.
        case usb::USBDescriptorTypeEndpoint: Endpoint(object, descriptor); return;
        case usb::USBDescriptorTypeDeviceQualifier:
            WriteFields(object, descriptor, {{"bcdUSB", 2, 2}});
            if (const auto deviceClass = descriptor.Get(4, 1))
                object["bDeviceClass"] = usb::GetUSBDeviceClassString(static_cast<std::uint8_t>(*deviceClass));
            WriteFields(object, descriptor,
                        {{"bDeviceSubClass", 5, 1},
                         {"bDeviceProtocol", 6, 1},
                         {"bMaxPacketSize0", 7, 1},
                         {"bNumConfigurations", 8, 1},
                         {"bReserved", 9, 1}});
            break;
        case usb::USBDescriptorTypeOTG: {
            WriteFields(object, descriptor, {{"bmAttributes", 2, 1}, {"bcdOTG", 3, 2}});
            ValueReference derived = Derived(object, descriptor);
            WriteFields(derived, descriptor,
                        {{"SRP", 2, 1, 0, 1}, {"HNP", 2, 1, 1, 1}, {"ADP", 2, 1, 2, 1}, {"RSP", 2, 1, 3, 1}});
            return;
        }
        case usb::USBDescriptorTypeInterfaceAssociation:
            WriteFields(object, descriptor,
                        {{"bmAttributes", 2, 1},
                         {"bInterfaceCount", 3, 1},
                         {"bFunctionClass", 4, 1},
                         {"bFunctionSubClass", 5, 1},
                         {"bFunctionProtocol", 6, 1},
                         {"iFunction", 7, 1}});
            break;
        case usb::USBDescriptorTypeHID: {
            WriteFields(object, descriptor, {{"bNumberOfPorts", 2, 2}, {"bCountryCode", 4, 1}});
            const auto count = descriptor.Get(5, 1);
            if (!count) break;
            object["bNumDescriptors"] = *count;
            ValueReference list = object["Descriptors"];
            // Each entry takes three bytes: its type at 6 + 3i and a two-byte length after it.
            // Entry 0 is at 6 and 7, entry 1 at 9 and 10. The loop ends at the declared count or
            // where the bytes end, whichever comes first.
            for (std::size_t i = 0; i < *count && descriptor.HasWithin(6 + 3 * i, 1); ++i) {
                ValueReference entry = list.push_back();
                entry["bDescriptorType"] = *descriptor.Get(6 + 3 * i, 1);
                // An entry cut after its type byte keeps the type and lacks the length; without
                // this check the empty result of Get would be dereferenced.
                if (descriptor.HasWithin(7 + 3 * i, 2)) entry["wDescriptorLength"] = *descriptor.Get(7 + 3 * i, 2);
            }
            break;
        }
        case usb::USBDescriptorTypeHub20: {
            WriteFields(object, descriptor,
                        {{"bNumberOfPorts", 2, 1},
                         {"wHubCharacteristics", 3, 2},
                         {"bPowerOnToPowerGood", 5, 1},
                         {"bHubControlCurrent", 6, 1}});
            // The removable and power masks are not told apart: they are written as one run of
            // bytes, and the key is left out when there are none.
            const auto mask = descriptor.Bytes(7, 64);
            if (!mask.empty()) RawBytes(object["bRemoveAndPowerMask"], mask);
            break;
        }
        case usb::USBDescriptorTypeHub30:
            WriteFields(object, descriptor,
                        {{"bNumberOfPorts", 2, 1},
                         {"wHubCharacteristics", 3, 2},
                         {"bPowerOnToPowerGood", 5, 1},
                         {"bHubControlCurrent", 6, 1},
                         {"bHubHdrDecLat", 7, 1},
                         {"wHubDelay", 8, 2},
                         {"DeviceRemovable", 10, 2}});
            break;
        case usb::USBDescriptorTypeSuperSpeedEndpointCompanion: {
            WriteFields(object, descriptor, {{"bMaxBurst", 2, 1}, {"bmAttributes", 3, 1}, {"wBytesPerInterval", 4, 2}});
            ValueReference derived = Derived(object, descriptor);
            // MaxStreams and Mult share low bits of the same byte. Which one applies depends on
            // the endpoint's transfer type, which this descriptor does not carry, so both are
            // written: bmAttributes 0x02 gives 2 for each. They are the stored bits, not computed
            // stream or packet counts.
            WriteFields(derived, descriptor,
                        {{"MaxStreams", 3, 1, 0, 5}, {"Mult", 3, 1, 0, 2}, {"SspCompanion", 3, 1, 7, 1}});
            return;
        }
        case usb::USBDescriptorTypeSuperSpeedPlusIsochronousEndpointCompanion:
            WriteFields(object, descriptor, {{"wReserved", 2, 2}, {"dwBytesPerInterval", 4, 4}});
            break;
        default: break;
    }
    Derived(object, descriptor);
}

void Renderer::Endpoint(ValueReference object, const DescriptorView& descriptor) const {
    WriteFields(object, descriptor, {{"bEndpointAddress", 2, 1}, {"bmAttributes", 3, 1}, {"wMaxPacketSize", 4, 2}});
    // The length byte selects the layout: nine bytes end in a sync address, seven in a one-byte
    // interval. With another length neither set of keys is written.
    if (descriptor.Length() == 9)
        WriteFields(object, descriptor, {{"wInterval", 6, 2}, {"bSyncAddress", 8, 1}});
    else if (descriptor.Length() == 7)
        WriteFields(object, descriptor, {{"bInterval", 6, 1}});
    ValueReference derived = Derived(object, descriptor);
    if (const auto address = descriptor.Get(2, 1)) {
        // The low four bits are the endpoint number and bit 7 the direction, seen from the host:
        // address 0x81 is endpoint 1, "In".
        derived["EndpointAddress"] = Bits(*address, 0, 4);
        derived["Direction"] = (*address & 0x80) ? "In" : "Out";
    }
    const auto attributes = descriptor.Get(3, 1);
    if (!attributes) return;
    static constexpr const char* kTypes[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    WriteChoice(derived, "Type", attributes, 0, kTypes);
    // The remaining attribute bits mean something for just two of the types. Isochronous 0x25 has
    // type bits 01, synchronization bits 01 and usage bits 10, so it reads "Asynchronous" and
    // "ImplicitFeedbackDataEndpoint".
    if (Bits(*attributes, 0, 2) == 1) {
        static constexpr const char* kUsages[] = {"DataEndpoint", "FeedbackEndpoint", "ImplicitFeedbackDataEndpoint",
                                                  "Reserved"};
        static constexpr const char* kModes[] = {"NoSynchronization", "Asynchronous", "Adaptive", "Synchronous"};
        WriteChoice(derived, "IsochronousUsage", attributes, 4, kUsages);
        WriteChoice(derived, "IsochronousSynchronizationMode", attributes, 2, kModes);
    } else if (Bits(*attributes, 0, 2) == 3) {
        static constexpr const char* kUsages[] = {"Periodic", "Notification", "Reserved10", "Reserved11"};
        // For an interrupt endpoint the usage is in bits 4 and 5, so attributes of 0x13 give
        // "Notification".
        WriteChoice(derived, "InterruptUsage", attributes, 4, kUsages);
    }
}

// Writes one BOS capability. Most cases write their raw fields, may point derivedFields at a table
// of bits, and break to the shared tail, which begins "Derived" and fills it from that table.
// Battery info, platform, SuperSpeedPlus and billboard need more than a bit table, so they build
// "Derived" themselves and return before the tail.
void Renderer::Capability(ValueReference object, const DescriptorView& descriptor) const {
    Header(object, descriptor, true);
    const auto type = descriptor.Get(2, 1);
    // Each case writes the capability's keys and names its derived values.
    std::span<const Field> derivedFields;
    switch (type.value_or(0)) {
        case usb::USBBOSCapabilityWirelessUSB:
            WriteFields(object, descriptor,
                        {{"bmAttributes", 3, 1},
                         {"wPHYRates", 4, 2},
                         {"bmTFITXPowerInfo", 6, 1},
                         {"bmFFITXPowerInfo", 7, 1},
                         {"bmBandGroup", 8, 2},
                         {"bReserved", 10, 1}});
            break;
        case usb::USBBOSCapabilityUSB20Extension:
            WriteFields(object, descriptor, {{"bmAttributes", 3, 4}});
            // This table and the others like it are static because derivedFields still points at
            // them after the case has ended; an ordinary local array could be gone by then. As an
            // example, attributes of 0x641E set the four flags in bits 1 to 4 and give
            // BaselineBESL 4 and DeepBESL 6.
            static constexpr Field kUSB20ExtensionBits[] = {
                {"LPMCapable", 3, 4, 1, 1},        {"BESLAndAlternateHIRDSupported", 3, 4, 2, 1},
                {"BaselineBESLValid", 3, 4, 3, 1}, {"DeepBESLValid", 3, 4, 4, 1},
                {"BaselineBESL", 3, 4, 8, 4},      {"DeepBESL", 3, 4, 12, 4}};
            derivedFields = kUSB20ExtensionBits;
            break;
        case usb::USBBOSCapabilitySuperSpeedUSB:
            WriteFields(object, descriptor,
                        {{"bmAttributes", 3, 1},
                         {"wSpeedsSupported", 4, 2},
                         {"bFunctionalitySupport", 6, 1},
                         {"bU1DevExitLat", 7, 1},
                         {"wU2DevExitLat", 8, 2}});
            static constexpr Field kSuperSpeedBits[] = {{"LTMCapable", 3, 1, 1, 1}};
            derivedFields = kSuperSpeedBits;
            break;
        case usb::USBBOSCapabilityContainerID:
            // All 16 bytes must be there, since taking the first 16 of a shorter span is
            // undefined. A cut-off ID is left out rather than shown in part.
            if (descriptor.Has(4, 16))
                object["ContainerID"] = usb::ContainerIDText(descriptor.Bytes(4, 16).first<16>());
            break;
        case usb::USBBOSCapabilityPlatform: Platform(object, descriptor); return;
        case usb::USBBOSCapabilityPowerDelivery:
            WriteFields(object, descriptor,
                        {{"bReserved", 3, 1},
                         {"bmAttributes", 4, 4},
                         {"bmProviderPorts", 8, 2},
                         {"bmConsumerPorts", 10, 2},
                         {"bcdBCVersion", 12, 2},
                         {"bcdPDVersion", 14, 2},
                         {"bcdUSBTypeCVersion", 16, 2}});
            // The rows split the whole 32-bit bmAttributes, reserved bits included. A value of
            // 0x1006 sets BatteryCharging and USBPowerDelivery, and its bit 12 makes NumBatteries,
            // which is bits 11 to 13, equal to 2.
            static constexpr Field kPowerDeliveryBits[] = {
                {"Reserved1", 4, 4, 0, 1},    {"BatteryCharging", 4, 4, 1, 1}, {"USBPowerDelivery", 4, 4, 2, 1},
                {"Provider", 4, 4, 3, 1},     {"Consumer", 4, 4, 4, 1},        {"ChargingPolicy", 4, 4, 5, 1},
                {"TypeCCurrent", 4, 4, 6, 1}, {"Reserved2", 4, 4, 7, 1},       {"ACSupply", 4, 4, 8, 1},
                {"Battery", 4, 4, 9, 1},      {"Other", 4, 4, 10, 1},          {"NumBatteries", 4, 4, 11, 3},
                {"UsesVbus", 4, 4, 14, 1},    {"Reserved3", 4, 4, 15, 17}};
            derivedFields = kPowerDeliveryBits;
            break;
        case usb::USBBOSCapabilityBatteryInfo: {
            WriteFields(object, descriptor,
                        {{"iBattery", 3, 1},
                         {"iSerial", 4, 1},
                         {"iManufacturer", 5, 1},
                         {"bBatteryId", 6, 1},
                         {"bReserved", 7, 1},
                         {"dwChargedThreshold", 8, 4},
                         {"dwWeakThreshold", 12, 4},
                         {"dwBatteryDesignCapacity", 16, 4},
                         {"dwBatteryLastFullchargeCapacity", 20, 4}});
            // Three of the fields are string indexes, which a table of bits cannot resolve, so
            // this case finishes on its own.
            ValueReference derived = Derived(object, descriptor);
            derived["DevCapabilityType"] = "BatteryInfo";
            StringOf(derived, "Battery", descriptor.Get(3, 1));
            StringOf(derived, "Manufacturer", descriptor.Get(5, 1));
            StringOf(derived, "Serial", descriptor.Get(4, 1));
            return;
        }
        case usb::USBBOSCapabilityPDConsumerPort:
            WriteFields(object, descriptor,
                        {{"bReserved", 3, 1},
                         {"bmCapabilities", 4, 2},
                         {"wMinVoltage", 6, 2},
                         {"wMaxVoltage", 8, 2},
                         {"wReserved", 10, 2},
                         {"dwMaxOperatingPower", 12, 4},
                         {"dwMaxPeakPower", 16, 4},
                         {"dwMaxPeakPowerTime", 20, 4}});
            static constexpr Field kConsumerPortBits[] = {
                {"USBTypeCCurrent", 4, 2, 2, 1}, {"USBPowerDelivery", 4, 2, 1, 1}, {"BatteryCharging", 4, 2, 0, 1}};
            derivedFields = kConsumerPortBits;
            break;
        case usb::USBBOSCapabilityPDProviderPort: {
            WriteFields(
                object, descriptor,
                {{"bReserved1", 3, 1}, {"bmCapabilities", 4, 2}, {"bNumOfPDObjects", 6, 1}, {"bReserved2", 7, 1}});
            const auto count = descriptor.Get(6, 1);
            if (!count) break;
            ValueReference objects = object["pdObjects"];
            // The power data objects are four bytes each from offset 8, so the third is at 16.
            // They are written as undecoded numbers, and a count larger than the bytes allow just
            // ends the list early.
            for (std::size_t i = 0; i < *count && descriptor.HasWithin(8 + 4 * i, 4); ++i)
                objects.push_back(*descriptor.Get(8 + 4 * i, 4));
            break;
        }
        case usb::USBBOSCapabilitySuperSpeedPlusUSB: SuperSpeedPlus(object, descriptor); return;
        case usb::USBBOSCapabilityBillboard: Billboard(object, descriptor); return;
        case usb::USBBOSCapabilityAuthentication:
            WriteFields(object, descriptor,
                        {{"bmAttributes", 3, 1}, {"bcdProtocolVersion", 4, 1}, {"bcdCapability", 5, 1}});
            static constexpr Field kAuthenticationBits[] = {{"FirmwareUpdateable", 3, 1, 0, 1},
                                                            {"ChangesInterfacesWhenUpdated", 3, 1, 1, 1}};
            derivedFields = kAuthenticationBits;
            break;
        case usb::USBBOSCapabilityBillboardAUM:
            WriteFields(object, descriptor, {{"bIndex", 3, 1}, {"dwAlternateModeVdo", 4, 4}});
            break;
        case usb::USBBOSCapabilityConfigurationSummary: {
            WriteFields(object, descriptor,
                        {{"bcdVersion", 3, 2},
                         {"bClass", 5, 1},
                         {"bSubClass", 6, 1},
                         {"bProtocol", 7, 1},
                         {"bConfigurationCount", 8, 1}});
            const auto count = descriptor.Get(8, 1);
            // A count of zero leaves the list's key out altogether.
            if (!count || *count == 0) break;
            ValueReference indexes = object["bConfigurationIndex"];
            // The indexes are single bytes directly after the count, from offset 9 on.
            for (std::size_t i = 0; i < *count && descriptor.HasWithin(9 + i, 1); ++i)
                indexes.push_back(*descriptor.Get(9 + i, 1));
            break;
        }
        case usb::USBBOSCapabilityFirmwareStatus:
            WriteFields(object, descriptor, {{"bcdDescriptorVersion", 3, 1}, {"bmAttributes", 4, 4}});
            static constexpr Field kFirmwareStatusBits[] = {{"GetFirmwareImageHashSupport", 4, 4, 0, 1},
                                                            {"DisallowFirmwareUpdateSupport", 4, 4, 1, 1},
                                                            {"Reserved", 4, 4, 2, 30}};
            derivedFields = kFirmwareStatusBits;
            break;
        default: break;
    }
    // Reached by the cases that break, also after a missing count, and by unknown capabilities.
    // For those derivedFields may still be empty, and WriteFields then adds nothing.
    ValueReference derived = Derived(object, descriptor);
    // An unknown capability has no "DevCapabilityType" here, unlike "DescriptorType", which
    // becomes null; its number is still in bDevCapabilityType.
    if (const char* name = type ? usb::GetUSBBOSCapabilityTypeString(static_cast<std::uint8_t>(*type)) : nullptr)
        derived["DevCapabilityType"] = name;
    WriteFields(derived, descriptor, derivedFields);
    if (type == usb::USBBOSCapabilitySuperSpeedUSB) {
        if (const auto speeds = descriptor.Get(4, 2)) {
            static constexpr const char* kSpeeds[] = {"1500bps", "12Mbps", "480Mbps", "5Gbps",
                                                      "10Gbps",  "20Gbps", "40Gbps",  "80Gbps"};
            ValueReference list = derived["SpeedsSupported"];
            // Bit n selects name n, lowest first, so 0x000E lists the names at 1, 2 and 3. Bits
            // from 8 up have no name and show just in wSpeedsSupported.
            for (unsigned bit = 0; bit < 8; ++bit)
                if (*speeds & (1u << bit)) list.push_back(kSpeeds[bit]);
        }
    }
}

// Handles the capability with a variable number of sublink speed words after its fixed 12 bytes.
// Each word is split into its bit fields and also given a readable speed.
void Renderer::SuperSpeedPlus(ValueReference object, const DescriptorView& descriptor) const {
    WriteFields(object, descriptor,
                {{"bReserved", 3, 1}, {"bmAttributes", 4, 4}, {"wFunctionalitySupport", 8, 2}, {"wReserved", 10, 2}});
    const auto attributes = descriptor.Get(4, 4);
    std::uint32_t written = 0;
    if (attributes) {
        // The speed's text is made with the USB version the device descriptor states, so the same
        // speed word may be described with a different version on another device.
        const USBVersion version{m_storage.GetDeviceDescriptor().bcdUSB};
        ValueReference list = object["bmSublinkSpeedAttr"];
        // The stored count is one less than the number of words: 0 means one word and 3 means
        // four.
        const std::uint32_t count = Bits(*attributes, 0, 5) + 1;
        // Stops at the declared count or at the first word that is not complete. The counter
        // outlives the loop because it is reported below.
        for (; written < count && descriptor.HasWithin(12 + 4 * written, 4); ++written) {
            const std::uint32_t word = *descriptor.Get(12 + 4 * written, 4);
            ValueReference entry = list.push_back();
            entry["SublinkSpeedAttrID"] = Bits(word, 0, 4);
            entry["LaneSpeedExponent"] = Bits(word, 4, 2);
            entry["SublinkTypeMode"] = Bits(word, 6, 1);
            entry["SublinkTypeDir"] = Bits(word, 7, 1);
            entry["Reserved"] = Bits(word, 8, 6);
            entry["LinkProtocol"] = Bits(word, 14, 2);
            entry["LaneSpeedMantissa"] = Bits(word, 16, 16);
            // Speed is mantissa and exponent together. The word 0x000A4030 has mantissa 10,
            // exponent 3 and link protocol 1; exponent 3 stands for Gb/s, so the lane speed is 10
            // Gb/s.
            const USBSpeed speed{Bits(word, 16, 16), static_cast<std::uint8_t>(Bits(word, 4, 2))};
            std::string text;
            entry["Derived"]["USBSpeed"] = speed.Description(text, version);
        }
    }
    ValueReference derived = Derived(object, descriptor);
    derived["DevCapabilityType"] = "SuperSpeedPlusUSB";
    // This is the number of words actually listed, which is lower than the declared count when the
    // descriptor is cut short.
    if (attributes) derived["SublinkSpeedAttrCount"] = written;
    // SublinkSpeedIDCount is written as stored, with nothing added. The lane counts come from the
    // upper byte of wFunctionalitySupport: 0x1100 gives one for Rx and one for Tx.
    WriteFields(derived, descriptor,
                {{"SublinkSpeedIDCount", 4, 4, 5, 4},
                 {"SublinkSpeedAttrID", 8, 2, 0, 4},
                 {"MinRxLaneCount", 8, 2, 8, 4},
                 {"MinTxLaneCount", 8, 2, 12, 4}});
}

void Renderer::Billboard(ValueReference object, const DescriptorView& descriptor) const {
    WriteFields(object, descriptor,
                {{"iAddtionalInfoURL", 3, 1}, {"bNumberOfAlternateModes", 4, 1}, {"bPreferredAlternateMode", 5, 1}});
    // The 32 bytes at 8 to 39 are kept as raw text, as they are too wide for a number; the
    // reserved field follows at 40 and the modes at 44.
    const auto configured = descriptor.Bytes(8, 32);
    if (!configured.empty()) RawBytes(object["bmConfigured"], configured);
    WriteFields(object, descriptor, {{"bReserved", 40, 4}});
    const auto count = descriptor.Get(4, 1);
    if (count && *count != 0) {
        ValueReference modes = object["AlternateModes"];
        // Each mode takes four bytes, a two-byte SVID and two single bytes, so mode 2 starts at
        // 52.
        for (std::size_t i = 0; i < *count && descriptor.HasWithin(44 + 4 * i, 4); ++i) {
            ValueReference mode = modes.push_back();
            // Field stores its offset in one byte and braces refuse a narrowing conversion, hence
            // the casts here and in the table.
            const auto at = static_cast<std::uint8_t>(44 + 4 * i);
            WriteFields(mode, descriptor,
                        {{"wSVID", at, 2},
                         {"bAlternateMode", static_cast<std::uint8_t>(at + 2), 1},
                         {"iAlternateModeSetting", static_cast<std::uint8_t>(at + 3), 1}});
            const auto setting = descriptor.Get(at + 3, 1);
            // StringOf makes the same checks, but by then mode["Derived"] would already have been
            // touched. Testing first keeps an empty "Derived" out of modes whose setting has no
            // text.
            if (setting && *setting != 0 && m_storage.FindString(static_cast<std::uint16_t>(*setting)))
                StringOf(mode["Derived"], "AlternateModeSetting", setting);
        }
    }
    ValueReference derived = Derived(object, descriptor);
    derived["DevCapabilityType"] = "Billboard";
    StringOf(derived, "AddtionalInfoURL", descriptor.Get(3, 1));
}

void Renderer::Platform(ValueReference object, const DescriptorView& descriptor) const {
    static constexpr std::string_view kMuxIdentifier = "{5edbc6c914-4249-1786-c09a-76c9dff098}";
    static constexpr std::string_view kSerialSuffix = "{0a374ce476-2347-c988-0e1a-c31513476f}";
    WriteFields(object, descriptor, {{"bReserved", 3, 1}});
    std::string uuid;
    if (descriptor.Has(4, 16)) {
        uuid = usb::ContainerIDText(descriptor.Bytes(4, 16).first<16>());
        object["PlatformCapabilityUuid"] = uuid;
    }
    // The data is what both bLength and the set hold past the UUID.
    const std::size_t end = descriptor.BoundedEnd();
    // The comparison guards the unsigned subtraction, which would wrap to a huge length for an end
    // below 20. An end of 28 leaves eight bytes of data.
    const auto data = end > 20 ? descriptor.Bytes(20, end - 20) : std::span<const std::uint8_t>();
    if (!data.empty()) RawBytes(object["CapabilityData"], data);
    ValueReference derived = Derived(object, descriptor);
    derived["DevCapabilityType"] = "Platform";
    // The UUIDs are compared as text, so the constants must match the form ContainerIDText
    // produces, braces and letter case included. With any other UUID the data appears just in raw
    // form above.
    if (uuid == kMuxIdentifier) {
        derived["PlatformCapabilityUuid"] = "USBMUXD Identifier";
        // For this identifier the data is read as UTF-16 text, low byte first, and stored as
        // UTF-8.
        derived["CapabilityData"] = usb::Utf16LEToUtf8(data);
    } else if (uuid == kSerialSuffix && descriptor.Length() == 28 && descriptor.Has(20, 8)) {
        derived["PlatformCapabilityUuid"] = "64bit serial suffix";
        // The number at 20 is the low half and the one at 24 the high half: 1 and 2 give
        // 0x0000000200000001. Each is widened before the shift, since shifting a 32-bit value by
        // 32 is undefined.
        derived["CapabilityData"] =
            std::uint64_t{*descriptor.Get(20, 4)} | (std::uint64_t{*descriptor.Get(24, 4)} << 32);
    }
}

}  // namespace

// A bcdUSB of zero counts as no device descriptor: the result is false and target is left
// untouched. Otherwise the three parts go into the same target under separate keys, and the result
// is true even when there are no strings and no BOS.
bool USBDescriptorStorage::ToJson(json::ValueReference target, RawBytesMode mode) const {
    if (m_device.bcdUSB == 0) return false;
    const Renderer renderer(*this, mode);
    renderer.Device(target);
    renderer.Strings(target);
    renderer.BOS(target);
    return true;
}

}  // namespace qdrm::api
