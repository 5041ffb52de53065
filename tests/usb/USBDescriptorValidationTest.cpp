// Reading a device's descriptors into its node: endpoint counts, device kinds, the
// fastest declared speed, and the findings for descriptors that break the rules.
#include <gtest/gtest.h>

#include "USBFixture.h"

namespace qdrm::test {
namespace {

using api::USBSpeed;
using Strings = std::vector<std::string>;

// A USB 2.0 device descriptor with bMaxPacketSize0 64, which passes at high and full speed. Its
// three string indexes are 0, so strings found in a test come from the configurations or the BOS.
// Its bNumConfigurations stays 1 even where a test adds more, as the count used is the one set on
// the simulated device.
constexpr const char* kDevice20 = "12 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01";

// Builds a device from hex text without reading it. Tests can still change strings, counts or the
// current configuration on the result, but must do so before Read, which makes the requests.
USBFixture Make(std::string_view device, std::initializer_list<std::string_view> configurations,
                std::string_view bos = {}) {
    USBFixture fixture;
    fixture.m_device->SetDeviceDescriptor(Hex(device));
    for (const auto configuration : configurations) fixture.m_device->AddConfiguration(Hex(configuration));
    // The count matches the configurations given, unless a test overrides it to imitate a device
    // that claims more or gives no count.
    fixture.m_device->SetNumberOfConfigurations(static_cast<std::uint8_t>(configurations.size()));
    // Without BOS text none is set, and the device then has no BOS to return.
    if (!bos.empty()) fixture.m_device->SetBOS(Hex(bos));
    // A language table with 0x0409 alone, so that strings added later are requested in a known
    // language.
    fixture.m_device->SetStringDescriptor(0, Hex("04 03 09 04"));
    return fixture;
}

// Endpoint figures include the default control endpoint, so the billboard's 1 means that it has no
// others. An empty capability speed means that the read leaves the node's value unset.
TEST(USBDescriptorValidation, RealDevicesPassWithTheirFigures) {
    const struct {
        const char* name;
        USBSpeed speed;
        std::uint32_t open;
        std::uint32_t maximum;
        api::USBDeviceType type;
        USBSpeed capability;
    } cases[] = {
        {"android-phone", api::USBDeviceSpeedHigh, 6, 6, api::USBDeviceType::Android, {}},
        {"usb2-hub", api::USBDeviceSpeedHigh, 2, 2, api::USBDeviceType::Unknown, {}},
        {"usb3-hub", api::USBDeviceSpeedSuper, 2, 2, api::USBDeviceType::Unknown, api::USBDeviceSpeedSuper},
        {"ssp-device", api::USBDeviceSpeedSuperPlus, 7, 7, api::USBDeviceType::Unknown, api::USBDeviceSpeedSuperPlus},
        {"billboard", api::USBDeviceSpeedFull, 1, 1, api::USBDeviceType::Unknown, {}},
        {"flash-drive", api::USBDeviceSpeedSuper, 3, 3, api::USBDeviceType::Unknown, api::USBDeviceSpeedSuper},
    };
    for (const auto& c : cases) {
        auto fixture = USBFixture::Load(c.name);
        fixture.Read(c.speed);
        // Descriptors of working devices must give no findings. A rule made too strict shows up
        // here first.
        EXPECT_EQ(fixture.Errors(), Strings{}) << c.name;
        EXPECT_EQ(fixture.m_node->m_openEndpoints, c.open) << c.name;
        EXPECT_EQ(fixture.m_node->m_maxEndpoints, c.maximum) << c.name;
        EXPECT_EQ(fixture.m_node->GetDeviceType(), c.type) << c.name;
        EXPECT_EQ(fixture.m_node->m_capabilitySpeed, c.capability) << c.name;
        EXPECT_EQ(fixture.m_node->m_descriptors->GetCurrentConfiguration(), 1) << c.name;
    }
}

TEST(USBDescriptorValidation, StringsOfTheDescriptorsAreKept) {
    auto billboard = USBFixture::Load("billboard");
    billboard.Read(api::USBDeviceSpeedFull);
    const auto& storage = *billboard.m_node->m_descriptors;
    ASSERT_TRUE(storage.FindString(4));
    EXPECT_EQ(*storage.FindString(4), "https://www.example.com/support");
    ASSERT_TRUE(storage.FindString(5));
    EXPECT_EQ(*storage.FindString(5), "DisplayPort");
    EXPECT_EQ(*storage.FindString(2), "USB Billboard Device");

    auto phone = USBFixture::Load("android-phone");
    phone.Read(api::USBDeviceSpeedHigh);
    EXPECT_EQ(*phone.m_node->m_descriptors->FindString(5), "ADB Interface");
    // Strings are kept by index, so one that several descriptors refer to counts once.
    EXPECT_EQ(phone.m_node->m_descriptors->GetStrings().size(), 5u);
}

TEST(USBDescriptorValidation, ControlPacketSizeForTheSpeed) {
    // bMaxPacketSize0 is the eighth byte. At SuperSpeed it is an exponent, 9 for 2^9 = 512, so a
    // plain 64 is wrong there. A SuperSpeed device below USB 3.0 gets only the version finding,
    // although its 64 would also fail the size rule. SuperSpeedPlus and an unknown speed have no
    // size rule in these cases.
    const struct {
        USBSpeed speed;
        const char* device;
        Strings errors;
    } cases[] = {
        {api::USBDeviceSpeedHigh,
         "12 01 00 02 00 00 00 20 34 12 78 56 00 01 00 00 00 01",
         {"Invalid Device Descriptor : High Speed devices require bMaxPacketSize0 = 64 (32 was given)"}},
        {api::USBDeviceSpeedFull, "12 01 00 02 00 00 00 20 34 12 78 56 00 01 00 00 00 01", {}},
        {api::USBDeviceSpeedFull,
         "12 01 10 01 00 00 00 07 34 12 78 56 00 01 00 00 00 01",
         {"Invalid Device Descriptor : Full Speed devices require bMaxPacketSize0 = 8, 16, 32, or 64 (7 was given)"}},
        {api::USBDeviceSpeedLow,
         "12 01 10 01 00 00 00 10 34 12 78 56 00 01 00 00 00 01",
         {"Invalid Device Descriptor : Low speed devices require bMaxPacketSize0 = 8 (16 was given)"}},
        {api::USBDeviceSpeedLow, "12 01 10 01 00 00 00 08 34 12 78 56 00 01 00 00 00 01", {}},
        {api::USBDeviceSpeedSuper,
         "12 01 10 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01",
         {"Invalid Device Descriptor : SuperSpeed device reporting less than USB 3.0"}},
        {api::USBDeviceSpeedSuper,
         "12 01 00 03 00 00 00 40 34 12 78 56 00 01 00 00 00 01",
         {"Invalid Device Descriptor : SuperSpeed devices require bMaxPacketSize0 = 9 (512) (64 was given)"}},
        {api::USBDeviceSpeedSuperPlus, "12 01 10 03 00 00 00 40 34 12 78 56 00 01 00 00 00 01", {}},
        {{}, "12 01 00 02 00 00 00 20 34 12 78 56 00 01 00 00 00 01", {}},
        {api::USBDeviceSpeedHigh,
         "11 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01",
         {"Invalid Device Descriptor : bLength was 17 instead of 18"}},
    };
    for (const auto& c : cases) {
        // The configuration is a bare, valid 9-byte descriptor, so any finding comes from the
        // device descriptor.
        auto fixture = Make(c.device, {"09 02 09 00 00 01 00 80 32"});
        fixture.Read(c.speed);
        // The whole list is compared, so an additional finding fails the case just as a missing
        // one does.
        EXPECT_EQ(fixture.Errors(), c.errors) << c.device;
    }
}

TEST(USBDescriptorValidation, ConfigurationSetLengths) {
    // wTotalLength 5a is 90, the sum of the eleven lengths below. Each bLength is wrong for its
    // type or deliberately allowed, but it matches the bytes given, so stepping by bLength lands
    // on the next descriptor every time.
    auto fixture = Make(kDevice20, {"0a 02 5a 00 01 01 00 80 32 00"     // configuration of 10 bytes
                                    "0a 04 00 00 01 ff 42 01 00 00"     // interface of 10
                                    "08 05 81 02 00 02 00 00"           // endpoint of 8
                                    "09 06 00 02 00 00 00 40 01"        // device qualifier of 9
                                    "08 07 20 00 01 01 00 80"           // other-speed configuration of 8
                                    "04 09 03 00"                       // OTG of 4
                                    "07 0b 00 02 ff 42 01"              // interface association of 7
                                    "08 21 11 01 00 01 22 3f"           // HID of 8
                                    "0b 04 01 00 01 08 06 50 00 00 00"  // interface of 11: allowed
                                    "09 05 02 02 00 02 00 00 00"        // endpoint of 9: allowed
                                    "06 30 00 00 00 00"});              // others are not checked
    fixture.Read(api::USBDeviceSpeedHigh);
    // Findings come in the order of the descriptors, and a wrong length does not stop the walk.
    EXPECT_EQ(fixture.Errors(), (Strings{
                                    "Invalid Configuration Descriptor : bLength was 10 instead of 9",
                                    "Invalid Interface Descriptor : bLength was 10 instead of 9 or 11",
                                    "Invalid Endpoint Descriptor : bLength was 8 instead of 7 or 9",
                                    "Invalid Device Qualifier Descriptor : bLength was 9 instead of 10",
                                    "Invalid Other Speed Configuration Descriptor : bLength was 8 instead of 9",
                                    "Invalid OTG Descriptor : bLength was 4 instead of 5 or 6",
                                    "Invalid InterfaceAssociation Descriptor : bLength was 7 instead of 8",
                                    "Invalid HID Descriptor : bLength was 8 instead of >= 9",
                                }));
    // Endpoints 81 and 02 and the control endpoint. The 8-byte endpoint is counted despite its
    // finding.
    EXPECT_EQ(fixture.m_node->m_openEndpoints, 3u);
}

TEST(USBDescriptorValidation, DistinctEndpointsPerConfiguration) {
    // Endpoint 81 appears twice and counts once: 81, 02 and the control endpoint make 3. The
    // second configuration has five distinct addresses, which makes 6.
    const std::string_view first =
        "09 02 27 00 01 01 00 80 32  09 04 00 00 03 ff 00 00 00"
        "07 05 81 02 40 00 00  07 05 02 02 40 00 00  07 05 81 02 40 00 00";
    const std::string_view second =
        "09 02 35 00 01 02 00 80 32  09 04 00 00 05 ff 00 00 00"
        "07 05 81 02 40 00 00  07 05 02 02 40 00 00  07 05 83 02 40 00 00"
        "07 05 04 02 40 00 00  07 05 85 03 08 00 01";
    auto current1 = Make(kDevice20, {first, second});
    current1.m_device->SetCurrentConfiguration(1);
    current1.Read(api::USBDeviceSpeedHigh);
    // The open count belongs to the configuration whose value is current, and the maximum is the
    // largest over all that were read. With configuration 1 current they differ, 3 against 6.
    EXPECT_EQ(current1.m_node->m_openEndpoints, 3u);
    EXPECT_EQ(current1.m_node->m_maxEndpoints, 6u);
    EXPECT_EQ(current1.m_node->m_descriptors->GetConfigurations().size(), 2u);

    auto current2 = Make(kDevice20, {first, second});
    current2.m_device->SetCurrentConfiguration(2);
    current2.Read(api::USBDeviceSpeedHigh);
    EXPECT_EQ(current2.m_node->m_openEndpoints, 6u);

    // An unreadable configuration is skipped; none at all leaves the counts at 0.
    auto unconfigured = Make(kDevice20, {first});
    // Three are claimed and one exists, so the requests for indexes 1 and 2 fail and the first
    // must still count.
    unconfigured.m_device->SetNumberOfConfigurations(3);
    unconfigured.m_device->SetCurrentConfiguration(0);
    unconfigured.Read(api::USBDeviceSpeedHigh);
    // Value 0 means that the device is not configured. No configuration matches, so not even the
    // control endpoint is counted as open, while the maximum still comes from the configuration
    // that was read.
    EXPECT_EQ(unconfigured.m_node->m_openEndpoints, 0u);
    EXPECT_EQ(unconfigured.m_node->m_maxEndpoints, 3u);
}

TEST(USBDescriptorValidation, AndroidAndAppleInterfaces) {
    // Both the vendor-specific class 0xFF and the exact interface name are needed. The right name
    // under class 06 is not enough, and neither is the name in lower case. Subclass and protocol
    // are the same in each case, so they do not tell the cases apart.
    const struct {
        std::uint8_t interfaceClass;
        const char* name;
        api::USBDeviceType type;
    } cases[] = {
        {0xFF, "ADB Interface", api::USBDeviceType::Android},
        {0x06, "ADB Interface", api::USBDeviceType::Unknown},
        {0xFF, "Apple USB Multiplexor", api::USBDeviceType::Apple},
        {0xFF, "adb interface", api::USBDeviceType::Unknown},
    };
    for (const auto& c : cases) {
        char configuration[80];
        // The class goes into the sixth byte of the interface descriptor, and the last byte, 03,
        // is its string index. wTotalLength 12 is 18, two descriptors of 9 bytes. The text takes
        // 54 characters and so fits the buffer.
        std::snprintf(configuration, sizeof configuration, "09 02 12 00 01 01 00 80 32  09 04 00 00 00 %02x fe 02 03",
                      c.interfaceClass);
        auto fixture = Make(kDevice20, {configuration});
        ASSERT_TRUE(fixture.m_device->SetString(3, c.name));
        fixture.Read(api::USBDeviceSpeedHigh);
        EXPECT_EQ(fixture.m_node->GetDeviceType(), c.type) << c.name << " " << int(c.interfaceClass);
        // The name is stored whether or not it identified the device.
        EXPECT_EQ(*fixture.m_node->m_descriptors->FindString(3), c.name);
    }
}

TEST(USBDescriptorValidation, CapabilityLengths) {
    // The third byte of each entry is the capability type, which selects the rule. Types with a
    // fixed size reject longer descriptors as well as shorter ones, such as 25 instead of 24.
    // Those with a variable tail have only a minimum, so 16 bytes pass where at least 12 are
    // needed.
    const struct {
        const char* capability;
        const char* error;  // empty: none
    } cases[] = {
        {"08 10 02 02 00 00 00 00", "Invalid BOS USB20Extension Descriptor : bLength was 8 instead of 7"},
        {"0b 10 03 00 0e 00 01 0a ff 07 00", "Invalid BOS SuperSpeedUSB Descriptor : bLength was 11 instead of 10"},
        {"13 10 04 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e",
         "Invalid BOS ContainerID Descriptor : bLength was 19 instead of 20"},
        {"14 10 05 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
         "Invalid BOS Platform Descriptor : bLength was 20 instead of >= 21"},
        {"11 10 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "Invalid BOS PowerDelivery Descriptor : bLength was 17 instead of 18"},
        {"17 10 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "Invalid BOS BatteryInfo Descriptor : bLength was 23 instead of 24"},
        {"19 10 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "Invalid BOS PDConsumerPort Descriptor : bLength was 25 instead of 24"},
        {"0b 10 09 00 00 00 00 00 00 00 00", "Invalid BOS PDProviderPort Descriptor : bLength was 11 instead of >= 12"},
        {"0f 10 0a 00 00 00 00 00 00 11 00 00 30 40 0a",
         "Invalid BOS SuperSpeedPlusUSB Descriptor : bLength was 15 instead of >= 16"},
        {"07 10 0e 00 01 01 01", "Invalid BOS Authentication Descriptor : bLength was 7 instead of 6"},
        {"07 10 0f 00 45 04 00", "Invalid BOS BillboardAUM Descriptor : bLength was 7 instead of 8"},
        {"09 10 10 00 01 00 00 00 00", "Invalid BOS ConfigurationSummary Descriptor : bLength was 9 instead of >= 10"},
        {"09 10 11 01 00 00 00 00 00", "Invalid BOS FirmwareStatus Descriptor : bLength was 9 instead of 8"},
        {"05 10 0b 00 00", ""},                                   // precision time measurement is not checked
        {"04 20 02 02", ""},                                      // nor anything but a device capability
        {"10 10 09 00 00 00 01 00 00 00 00 00 00 00 00 00", ""},  // long enough
    };
    for (const auto& c : cases) {
        Bytes capability = Hex(c.capability);
        Bytes bos = Hex("05 0f 00 00 01");
        // The total has to fit the bytes sent, because a set that claims more than it has is not
        // taken and its capability would never be checked. An 8-byte capability gives 5 + 8 = 13.
        // The longest here gives 30, so the low byte is enough.
        bos[2] = static_cast<std::uint8_t>(bos.size() + capability.size());
        bos.insert(bos.end(), capability.begin(), capability.end());
        auto fixture = Make(kDevice20, {"09 02 09 00 00 01 00 80 32"});
        fixture.m_device->SetBOS(bos);
        fixture.Read(api::USBDeviceSpeedHigh);
        EXPECT_EQ(fixture.Errors(), *c.error ? Strings{c.error} : Strings{}) << c.capability;
        // A finding does not discard the set; the BOS is still kept for display or later use by
        // its readers.
        EXPECT_TRUE(fixture.m_node->m_descriptors->GetBOS()) << c.capability;
    }
}

// The capability is 48 bytes long: 44 fixed bytes and one 4-byte mode entry whose last byte is
// string index 5. The loop over modes must stop at bLength as well as at the claimed count c8,
// which is 200.
TEST(USBDescriptorValidation, BillboardStringsStayInsideTheDescriptor) {
    // 200 alternate modes claimed in a descriptor with room for one.
    const std::string bos =
        "05 0f 35 00 01"
        "30 10 0d 04 c8 00 00 00  00000000000000000000000000000000 00000000000000000000000000000000"
        "00 00 00 00  01 ff 00 05";
    auto fixture = Make(kDevice20, {"09 02 09 00 00 01 00 80 32"}, bos);
    ASSERT_TRUE(fixture.m_device->SetString(4, "https://example.com"));
    ASSERT_TRUE(fixture.m_device->SetString(5, "DisplayPort"));
    fixture.Read(api::USBDeviceSpeedFull);
    EXPECT_EQ(fixture.Errors(), Strings{});
    const auto strings = fixture.m_node->m_descriptors->GetStrings();
    // Index 4 comes from the fixed part and index 5 from the single mode. A string index that
    // could not be read would still be stored, as an empty text, so a stray one taken from beyond
    // the descriptor would raise this count.
    EXPECT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings.at(5), "DisplayPort");
}

TEST(USBDescriptorValidation, FastestDeclaredSpeed) {
    // Reads a device with the given BOS and returns the capability speed left on the node. The
    // second argument is the value already on the node before the read. Findings are not looked at
    // here.
    const auto speedOf = [](std::string_view bos, USBSpeed before = {}) {
        auto fixture = Make(kDevice20, {"09 02 09 00 00 01 00 80 32"}, bos);
        fixture.m_node->m_capabilitySpeed = before;
        fixture.Read(api::USBDeviceSpeedSuper);
        return fixture.m_node->m_capabilitySpeed;
    };
    // The speed mask is the pair 0e 00, bits 1 to 3, and the fastest of them is SuperSpeed.
    const std::string superSpeed = "0a 10 03 00 0e 00 01 0a ff 07";
    // A USBSpeed is a number and a unit, with unit 3 for Gb/s. The low five bits of the attributes
    // give the entry count less one, so 02 means three entries and the length is 12 + 3 * 4 = 24.
    // In b0 40 14 00, bits 4 and 5 of the first byte give unit 3 and the upper half gives 0x14 =
    // 20, hence {20, 3}.
    const std::string plus20 = "18 10 0a 00 02 00 00 00 00 11 00 00  30 40 0a 00  b0 40 14 00  b0 40 14 00";
    EXPECT_EQ(speedOf("05 0f 0f 00 01" + superSpeed), api::USBDeviceSpeedSuper);
    // Mask 7f sets bits 0 to 6 and the fastest of them wins. Bit 7 in the next case names no
    // speed, so the value stays unset.
    EXPECT_EQ(speedOf("05 0f 0f 00 01 0a 10 03 00 7f 00 01 0a ff 07"), (USBSpeed{40, 3}));
    EXPECT_EQ(speedOf("05 0f 0f 00 01 0a 10 03 00 80 00 01 0a ff 07"), (USBSpeed{}));  // only bit 7
    // A speed already known is kept by the SuperSpeed capability, not by SuperSpeedPlus.
    EXPECT_EQ(speedOf("05 0f 0f 00 01" + superSpeed, api::USBDeviceSpeedHigh), api::USBDeviceSpeedHigh);
    // The result must not depend on the order of the capabilities. Here SuperSpeed is set first
    // and then raised to 20; in the reverse order the 20 is already known and SuperSpeed leaves it
    // alone.
    EXPECT_EQ(speedOf("05 0f 27 00 02" + superSpeed + plus20), (USBSpeed{20, 3}));
    EXPECT_EQ(speedOf("05 0f 27 00 02" + plus20 + superSpeed), (USBSpeed{20, 3}));
    // Equal speeds in different units: the first stays.
    EXPECT_EQ(speedOf("05 0f 19 00 01 14 10 0a 00 01 00 00 00 00 11 00 00  20 40 00 28  30 40 0a 00"),
              (USBSpeed{10240, 2}));
    // Attributes claimed beyond the descriptor are not read.
    EXPECT_EQ(speedOf("05 0f 19 00 01 10 10 0a 00 1f 00 00 00 00 11 00 00  30 40 05 00  30 40 28 00"),
              (USBSpeed{5, 3}));
}

TEST(USBDescriptorValidation, WalksEndAtZeroLengthAndAtTheBytesSent) {
    // A zero bLength ends the BOS walk: the broken capability after it is not checked.
    auto zero = Make(kDevice20, {"09 02 09 00 00 01 00 80 32"},
                     "05 0f 16 00 02  00 10 02 00 00 00 00  0a 10 02 00 00 00 00 00 00 00");
    zero.Read(api::USBDeviceSpeedHigh);
    // The length is checked before the walk steps on, so the zero itself is reported. Stepping by
    // 0 would never move forward, and going on to the second capability would add a finding for
    // its length of 10.
    EXPECT_EQ(zero.Errors(), (Strings{"Invalid BOS USB20Extension Descriptor : bLength was 0 instead of 7"}));

    // A configuration that claims more than was sent, with a last descriptor running past
    // the end: the walk stops there and reads nothing beyond.
    auto lying = Make(kDevice20, {"09 02 ff 00 01 01 00 80 32  09 04 00 00 01 ff 00 00  07 05 81"});
    lying.Read(api::USBDeviceSpeedHigh);
    EXPECT_EQ(lying.Errors(), Strings{});
    // The interface claims 9 bytes but only 8 were written, so it takes the 07 that was meant as
    // the endpoint's length. The walk goes on at offset 18 with 05 81, a claim of 5 bytes where 2
    // remain, and ends. Only the control endpoint is left to count.
    EXPECT_EQ(lying.m_node->m_openEndpoints, 1u);  // the interface swallowed the endpoint's start
    // The set is cut to the 20 bytes sent, not the 255 claimed. It is stored under 1 although it
    // is the device's first configuration, requested by index 0.
    EXPECT_EQ(lying.m_node->m_descriptors->GetConfigurations().at(1)->Bytes().size(), 20u);
}

TEST(USBDescriptorValidation, NothingWithoutTheConfigurationCount) {
    auto fixture =
        Make("12 01 00 02 00 00 00 20 34 12 78 56 00 01 00 00 00 01", {"09 02 09 00 00 01 00 80 32"}, "05 0f 05 00 00");
    fixture.m_device->SetNumberOfConfigurations(std::nullopt);
    fixture.Read(api::USBDeviceSpeedHigh);
    // The packet size 32 would be a finding at high speed, so an empty list shows that the read
    // ends before the device descriptor is validated.
    EXPECT_EQ(fixture.Errors(), Strings{});
    EXPECT_TRUE(fixture.m_node->m_descriptors->GetConfigurations().empty());
    EXPECT_FALSE(fixture.m_node->m_descriptors->GetBOS());
    EXPECT_EQ(fixture.m_device->Requests().size(), 1u);  // only the scan's device descriptor

    // Without a storage the node still gets its figures and findings.
    auto bare = Make("12 01 00 02 00 00 00 20 34 12 78 56 00 01 00 00 00 01", {"09 02 09 00 00 01 00 80 32"});
    // Read is not used here, so the speed that the packet size rule depends on has to be set by
    // hand.
    bare.m_node->m_speed = api::USBDeviceSpeedHigh;
    api::USBTree::GetUSBConfigurationInformation(nullptr, bare.m_identifier, bare.m_node);
    EXPECT_EQ(bare.Errors().size(), 1u);
    // The configuration has no interfaces, which leaves the control endpoint alone.
    EXPECT_EQ(bare.m_node->m_maxEndpoints, 1u);
}

}  // namespace
}  // namespace qdrm::test
