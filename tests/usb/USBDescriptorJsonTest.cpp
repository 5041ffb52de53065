// The JSON form of a node's descriptors: golden renderings of real device kinds, and
// the rules for odd descriptors (fields past the end, counts that claim too much).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "USBFixture.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/Json.h"

namespace qdrm::test {
namespace {

using Mode = api::USBDescriptorStorage::RawBytesMode;

// Renders through a fresh document, so that nothing of an earlier rendering can show up. The
// result of ToJson is handed out only when the caller passes `written`; the text is returned in
// both cases.
std::string Render(const api::USBDescriptorStorage& storage, Mode mode, bool* written = nullptr) {
    json::DocumentCreator document;
    const bool result = storage.ToJson(json::ValueReference(document), mode);
    if (written) *written = result;
    return json::ToString(document.GetDocument(), true);
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. After a parse
// error the test is marked failed but still goes on with the document. Callers keep the result in
// a variable, since the values they look at are references into it.
rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    EXPECT_FALSE(document.HasParseError());
    return document;
}

// A storage with a plain device descriptor (USB 2.0, vendor-specific) and the given sets.
api::USBDescriptorStorage Storage(std::string_view configuration, std::string_view bos = {}) {
    usb::USBDescriptorDevice device;
    // The 18 bytes are copied over the struct as they stand, so its layout must match the
    // descriptor on the wire. Numbers are little-endian: 00 02 is version 0x0200. The version must
    // not be zero, or the storage would render as an empty object.
    const Bytes bytes = Hex("12 01 00 02 ff 00 00 40 34 12 78 56 00 01 00 00 00 01");
    std::memcpy(&device, bytes.data(), sizeof device);
    api::USBDescriptorStorage storage(device);
    // An empty argument leaves that set out altogether instead of storing an empty one. The
    // configuration set is stored under 1, and the tests find it again as the array
    // document["Configurations"]["1"], whose element 0 is the configuration descriptor itself.
    if (!configuration.empty())
        storage.SetConfiguration(1, std::make_shared<usb::ioctl::ConfigurationContainer>(Hex(configuration)));
    if (!bos.empty()) storage.SetBOS(std::make_shared<usb::ioctl::BOSContainer>(Hex(bos)));
    return storage;
}

// Searches depth first through objects and arrays, so that one call can show that a name appears
// at no level. Any other kind of value holds no members and ends the search on that branch.
bool HasMemberAnywhere(const rapidjson::Value& value, const char* name) {
    if (value.IsObject()) {
        for (const auto& member : value.GetObject())
            if (member.name == name || HasMemberAnywhere(member.value, name)) return true;
    } else if (value.IsArray()) {
        for (const auto& element : value.GetArray())
            if (HasMemberAnywhere(element, name)) return true;
    }
    return false;
}

class USBDescriptorGolden : public testing::TestWithParam<const char*> {};

// Reads each fixture at high speed, renders it with hexadecimal raw bytes and compares the whole
// text with the recorded file. A new or renamed member in the rendering therefore shows up here
// first, even when no other test looks at it.
TEST_P(USBDescriptorGolden, MatchesTheRecordedRendering) {
    auto fixture = USBFixture::Load(GetParam());
    fixture.Read(api::USBDeviceSpeedHigh);
    // Fatal, because the next line dereferences the pointer that Read is expected to have filled.
    ASSERT_TRUE(fixture.m_node->m_descriptors);
    const std::string text = Render(*fixture.m_node->m_descriptors, Mode::Hex) + "\n";
    const std::string golden = std::string(QDRM_USB_GOLDEN "/") + GetParam() + ".json";
    // With the variable set to any value, even an empty one, the golden file is replaced before
    // the comparison, which then compares the text with itself. Such a run records and proves
    // nothing, so look at the changes in the golden files. The stream is a temporary: it is
    // flushed and closed at the end of the statement, before ReadText opens the file.
    if (std::getenv("QDRM_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << text;
    EXPECT_EQ(text, ReadText(golden));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, USBDescriptorGolden,
                         testing::Values("android-phone", "usb2-hub", "usb3-hub", "ssp-device", "billboard",
                                         "flash-drive"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "android-phone" runs as "androidphone". The names must
                             // still differ from each other once the hyphens are gone.
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

TEST(USBDescriptorJson, RawBytesModes) {
    auto fixture = USBFixture::Load("billboard");
    fixture.Read(api::USBDeviceSpeedFull);
    // A reference into the fixture's node, so the fixture has to outlive it.
    const auto& storage = *fixture.m_node->m_descriptors;

    const auto plain = Parse(Render(storage, Mode::None));
    // Looks through the whole tree, since with the other modes nested descriptors carry the member
    // as well as the root.
    EXPECT_FALSE(HasMemberAnywhere(plain, "RawBytes"));
    // Fields that are raw bytes by nature stay hexadecimal.
    EXPECT_EQ(std::string(plain["BOS"]["Capabilities"][2]["bmConfigured"].GetString()),
              "0300000000000000000000000000000000000000000000000000000000000000");

    // The expected bytes are given with their length, 18, because they contain zeros at which a
    // plain literal would end.
    const auto encoded = Parse(Render(storage, Mode::Base64));
    EXPECT_EQ(std::string(encoded["RawBytes"].GetString()),
              base64::Encode(
                  std::string_view("\x12\x01\x01\x02\x11\x00\x00\x40\x09\x21\x17\x88\x01\x00\x01\x02\x03\x01", 18)));
    EXPECT_EQ(std::string(encoded["BOS"]["Capabilities"][3]["RawBytes"].GetString()), "CBAPAEUEAAA=");

    // Without a USB version there is nothing to show.
    bool written = true;
    // Starts from true, so the false checked below can only come from ToJson. The root is still an
    // object, "{}", not null.
    EXPECT_EQ(Render(api::USBDescriptorStorage(usb::USBDescriptorDevice{}), Mode::Hex, &written), "{}");
    EXPECT_FALSE(written);
}

TEST(USBDescriptorJson, ConfigurationAttributes) {
    auto hub = USBFixture::Load("usb2-hub");
    hub.Read(api::USBDeviceSpeedHigh);
    const auto document = Parse(Render(*hub.m_node->m_descriptors, Mode::None));
    const auto& configuration = document["Configurations"]["1"][0];
    // 0xE0 is 1110 0000 in binary: bit 7 is reserved2, bit 6 SelfPowered, bit 5 remote wake-up,
    // and the five low bits are reserved1. So the first three are 1 and reserved1 is 0.
    EXPECT_EQ(configuration["bmAttributes"].GetUint(), 0xE0u);
    EXPECT_EQ(configuration["reserved1"].GetUint(), 0u);
    EXPECT_EQ(configuration["reserved2"].GetUint(), 1u);
    EXPECT_EQ(configuration["SelfPowered"].GetUint(), 1u);
    EXPECT_EQ(configuration["Derived"]["RemoteWakeUp"].GetUint(), 1u);
    // BusPowered is 1 next to a SelfPowered of 1: the two are not opposites, and one cannot be
    // worked out from the other.
    EXPECT_EQ(configuration["Derived"]["BusPowered"].GetUint(), 1u);
    // What the device does not have is left out, not written as an empty object, so test with
    // HasMember before reading it.
    EXPECT_FALSE(document.HasMember("Strings"));
    EXPECT_FALSE(document.HasMember("BOS"));

    // The attributes are 0x80 here: only bit 7 is set, which makes both SelfPowered and remote
    // wake-up 0.
    const auto busPowered = Parse(Render(Storage("09 02 09 00 00 01 00 80 32"), Mode::None));
    const auto& plain = busPowered["Configurations"]["1"][0];
    EXPECT_EQ(plain["SelfPowered"].GetUint(), 0u);
    EXPECT_EQ(plain["Derived"]["RemoteWakeUp"].GetUint(), 0u);
    // The derived power is the descriptor's own number, 50, and not milliamperes; at high speed
    // USB counts it in units of 2 mA.
    EXPECT_EQ(plain["Derived"]["MaxPower"].GetUint(), 0x32u);
}

TEST(USBDescriptorJson, EndpointKinds) {
    // The five descriptors take 9 + 9 + 9 + 7 + 8 = 42 bytes, the 0x2a in wTotalLength. Change
    // both together when adding one, or the set ends early.
    const auto document = Parse(Render(Storage("09 02 2a 00 01 01 00 80 32"
                                               "09 04 01 01 02 01 02 00 00"
                                               "09 05 81 25 c0 00 01 00 02"  // isochronous, 9 bytes
                                               "07 05 82 13 08 00 04"        // interrupt
                                               "08 05 03 02 40 00 00 00"),   // 8 bytes
                                       Mode::None));
    const auto& set = document["Configurations"]["1"];
    // Fatal, since the elements up to index 4 are read below.
    ASSERT_EQ(set.Size(), 5u);
    // The attributes 0x25 are 10 01 01 in pairs of bits: usage 2 is implicit feedback,
    // synchronization 1 is asynchronous and type 1 is isochronous. Bit 7 of the address 0x81 makes
    // it an In endpoint.
    const auto& audio = set[2];
    // The 9-byte form has a two-byte interval, 01 00, followed by the synchronization address. It
    // is shown as wInterval in place of bInterval, so a reader has to expect either name.
    EXPECT_EQ(audio["wInterval"].GetUint(), 1u);
    EXPECT_EQ(audio["bSyncAddress"].GetUint(), 2u);
    EXPECT_FALSE(audio.HasMember("bInterval"));
    EXPECT_STREQ(audio["Derived"]["Type"].GetString(), "Isochronous");
    EXPECT_STREQ(audio["Derived"]["Direction"].GetString(), "In");
    EXPECT_STREQ(audio["Derived"]["IsochronousUsage"].GetString(), "ImplicitFeedbackDataEndpoint");
    EXPECT_STREQ(audio["Derived"]["IsochronousSynchronizationMode"].GetString(), "Asynchronous");
    EXPECT_FALSE(audio["Derived"].HasMember("InterruptUsage"));
    // The attributes 0x13 are 01 00 11: usage 1 is notification and type 3 is interrupt. The
    // derived address is the endpoint's number without the direction bit, so 0x82 gives 2.
    const auto& interrupt = set[3];
    EXPECT_EQ(interrupt["bInterval"].GetUint(), 4u);
    EXPECT_STREQ(interrupt["Derived"]["InterruptUsage"].GetString(), "Notification");
    EXPECT_EQ(interrupt["Derived"]["EndpointAddress"].GetUint(), 2u);
    // A length of 8 fits neither the 7-byte nor the 9-byte form, so no interval is shown under
    // either name. Address and attributes lie before that point and are still decoded.
    const auto& odd = set[4];
    EXPECT_FALSE(odd.HasMember("bInterval"));
    EXPECT_FALSE(odd.HasMember("wInterval"));
    EXPECT_STREQ(odd["Derived"]["Direction"].GetString(), "Out");
    EXPECT_STREQ(odd["Derived"]["Type"].GetString(), "Bulk");
}

TEST(USBDescriptorJson, NothingPastTheEndOfTheSet) {
    // The interface is cut after five bytes; the set says so with wTotalLength 14.
    const auto cut = Parse(Render(Storage("09 02 0e 00 01 01 00 80 32  09 04 00 00 02"), Mode::Hex));
    // bLength says 9, but only five bytes are there. The endpoint count at offset 4 is the last
    // one that fits; the class at offset 5 is missing, and so is the name derived from it.
    const auto& interface = cut["Configurations"]["1"][1];
    EXPECT_STREQ(interface["RawBytes"].GetString(), "0904000002");
    EXPECT_EQ(interface["bNumEndpoints"].GetUint(), 2u);
    EXPECT_FALSE(interface.HasMember("bInterfaceClass"));
    EXPECT_FALSE(interface["Derived"].HasMember("InterfaceClass"));

    // A set that claims more than it holds ends where its bytes end; a bLength of 0
    // is shown and ends the walk.
    const auto lying = Parse(Render(Storage("09 02 ff 00 01 01 00 80 32  00 04 00 00 02 ff  09 04"), Mode::None));
    const auto& set = lying["Configurations"]["1"];
    // The set claims 255 bytes and holds 17. The walk cannot step on from a length of 0, so the 09
    // 04 behind it never becomes a third element.
    ASSERT_EQ(set.Size(), 2u);
    EXPECT_EQ(set[1]["bLength"].GetUint(), 0u);
    // Fields are limited by the end of the set, not by the descriptor's own length. The descriptor
    // starts at byte 9, so its class is byte 14, its protocol byte 16, and iInterface would be
    // byte 17, one past the end.
    EXPECT_EQ(set[1]["bInterfaceClass"].GetUint(), 0xFFu);  // read from the bytes that follow
    EXPECT_EQ(set[1]["bInterfaceProtocol"].GetUint(), 0x04u);
    EXPECT_FALSE(set[1].HasMember("iInterface"));

    // One byte left: no type, no name.
    const auto stub = Parse(Render(Storage("09 02 0a 00 01 01 00 80 32  05"), Mode::None));
    // The only byte is the length. The raw type is left out, while the derived type is present and
    // null, so the two have to be tested in different ways.
    EXPECT_EQ(stub["Configurations"]["1"][1]["bLength"].GetUint(), 5u);
    EXPECT_FALSE(stub["Configurations"]["1"][1].HasMember("bDescriptorType"));
    EXPECT_TRUE(stub["Configurations"]["1"][1]["Derived"]["DescriptorType"].IsNull());
}

TEST(USBDescriptorJson, CountedListsStayInsideTheirDescriptor) {
    const auto hid = Parse(Render(Storage("09 02 1b 00 01 01 00 80 32"
                                          "09 21 11 01 00 05 22 3f 00"  // five class descriptors claimed
                                          "09 04 00 00 01 03 01 01 00"),
                                  Mode::None));
    // After a head of 6 bytes, five entries of 3 bytes would need 21, but bLength is 9 and leaves
    // room for one. The interface descriptor behind it must not be read as more entries. The
    // claimed count is still shown unchanged.
    const auto& classDescriptor = hid["Configurations"]["1"][1];
    EXPECT_EQ(classDescriptor["bNumDescriptors"].GetUint(), 5u);
    ASSERT_EQ(classDescriptor["Descriptors"].Size(), 1u);
    EXPECT_EQ(classDescriptor["Descriptors"][0]["bDescriptorType"].GetUint(), 0x22u);
    EXPECT_EQ(classDescriptor["Descriptors"][0]["wDescriptorLength"].GetUint(), 0x3Fu);

    // Four capabilities of 20, 48, 16 and 10 bytes after a head of 5 make 99, the 0x63 in
    // wTotalLength. Each claims more list entries than its own length can hold.
    const auto bos = Parse(Render(Storage("",
                                          "05 0f 63 00 04"
                                          "14 10 0a 00 1f 00 00 00 00 11 00 00 30 40 0a 00 b0 40 0a 00"
                                          "30 10 0d 00 c8 00 00 00"  // 200 alternate modes claimed
                                          "  00000000000000000000000000000000 00000000000000000000000000000000"
                                          "  00 00 00 00  01 ff 00 00"
                                          "10 10 09 00 00 00 0a 00 11 11 11 11 22 22 22 22"  // 10 PD objects
                                          "0a 10 10 00 01 00 00 00 09 01"),                  // 9 configurations
                                  Mode::None));
    const auto& capabilities = bos["BOS"]["Capabilities"];
    ASSERT_EQ(capabilities.Size(), 4u);
    // The low five bits of 0x1f hold the count less one, so 32 attributes are claimed. Of the 20
    // bytes, 12 are the head, which leaves room for two. The derived count gives the entries
    // shown, not the claim.
    EXPECT_EQ(capabilities[0]["bmSublinkSpeedAttr"].Size(), 2u);
    EXPECT_EQ(capabilities[0]["Derived"]["SublinkSpeedAttrCount"].GetUint(), 2u);
    // The head takes 44 of the 48 bytes, which leaves one mode of four bytes instead of 200.
    EXPECT_EQ(capabilities[1]["AlternateModes"].Size(), 1u);
    EXPECT_EQ(capabilities[1]["AlternateModes"][0]["wSVID"].GetUint(), 0xFF01u);
    // 16 bytes less a head of 8 hold two objects of four bytes.
    ASSERT_EQ(capabilities[2]["pdObjects"].Size(), 2u);
    EXPECT_EQ(capabilities[2]["pdObjects"][1].GetUint(), 0x22222222u);
    // The count is at offset 8 of 10 bytes, so a single index byte follows it.
    ASSERT_EQ(capabilities[3]["bConfigurationIndex"].Size(), 1u);
    EXPECT_EQ(capabilities[3]["bConfigurationIndex"][0].GetUint(), 1u);
}

TEST(USBDescriptorJson, CapabilityWalk) {
    // A BOS descriptor inside the set is skipped; a bLength of 0 is the last one shown.
    const auto document = Parse(Render(Storage("",
                                               "05 0f 1c 00 03  05 0f 00 00 00  07 10 02 02 00 00 00"
                                               "00 10 04 00  07 10 02 02 00 00 00"),
                                       Mode::None));
    const auto& bos = document["BOS"];
    // The totals in the head are shown as the device sent them: it says 3 descriptors although
    // only two capabilities are listed.
    EXPECT_EQ(bos["wTotalLength"].GetUint(), 28u);
    EXPECT_EQ(bos["bNumDescriptors"].GetUint(), 3u);
    const auto& capabilities = bos["Capabilities"];
    // The capability behind the one with length 0 is not reached.
    ASSERT_EQ(capabilities.Size(), 2u);
    EXPECT_STREQ(capabilities[0]["Derived"]["DevCapabilityType"].GetString(), "USB20Extension");
    EXPECT_EQ(capabilities[0]["Derived"]["LPMCapable"].GetUint(), 1u);
    EXPECT_EQ(capabilities[1]["bLength"].GetUint(), 0u);
    // The ID would take 16 bytes from offset 4 of a descriptor that starts at byte 17, up to byte
    // 37 of a set of 28.
    EXPECT_FALSE(capabilities[1].HasMember("ContainerID"));  // would reach past the set

    const auto empty = Parse(Render(Storage("", "05 0f 05 00 00"), Mode::None));
    // Without a capability the member is an empty object, not an empty array. Code that reads it
    // must not take it for an array unchecked.
    EXPECT_TRUE(empty["BOS"]["Capabilities"].IsObject());
    EXPECT_EQ(empty["BOS"]["Capabilities"].MemberCount(), 0u);

    // Capability types without a name keep only the descriptor type's.
    const auto unnamed = Parse(Render(Storage("", "05 0f 0a 00 01  05 10 0c 01 02"), Mode::None));
    const auto& derived = unnamed["BOS"]["Capabilities"][0]["Derived"];
    EXPECT_STREQ(derived["DescriptorType"].GetString(), "DeviceCapability");
    EXPECT_FALSE(derived.HasMember("DevCapabilityType"));
}

TEST(USBDescriptorJson, ContainerIdAndPlatformCapabilities) {
    const auto document =
        Parse(Render(Storage("",
                             "05 0f 35 00 02"
                             "14 10 04 00 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
                             "1c 10 05 00 5e db c6 c9 14 42 49 17 86 c0 9a 76 c9 df f0 98 38 00 41 00 32 00 43 00"),
                     Mode::None));
    const auto& capabilities = document["BOS"]["Capabilities"];
    // The 16 bytes are written in the order they are stored, none swapped, in groups of 5, 2, 2, 2
    // and 5 bytes.
    EXPECT_STREQ(capabilities[0]["ContainerID"].GetString(), "{0001020304-0506-0708-090a-0b0c0d0e0f}");
    EXPECT_STREQ(capabilities[1]["PlatformCapabilityUuid"].GetString(), "{5edbc6c914-4249-1786-c09a-76c9dff098}");
    // The raw form is plain hexadecimal. The derived form below reads the same bytes as UTF-16,
    // low byte first: 38 00 is "8" and 41 00 is "A".
    EXPECT_STREQ(capabilities[1]["CapabilityData"].GetString(), "3800410032004300");
    EXPECT_STREQ(capabilities[1]["Derived"]["PlatformCapabilityUuid"].GetString(), "USBMUXD Identifier");
    EXPECT_STREQ(capabilities[1]["Derived"]["CapabilityData"].GetString(), "8A2C");

    auto drive = USBFixture::Load("flash-drive");
    drive.Read(api::USBDeviceSpeedSuper);
    const auto rendered = Parse(Render(*drive.m_node->m_descriptors, Mode::None));
    const auto& platform = rendered["BOS"]["Capabilities"][3];
    EXPECT_STREQ(platform["Derived"]["PlatformCapabilityUuid"].GetString(), "64bit serial suffix");
    // The UUID decides how the data is derived: a string for the capability above, a 64-bit number
    // here. Check the type before reading it.
    EXPECT_EQ(platform["Derived"]["CapabilityData"].GetUint64(), 0x90ABCDEF12345678u);
    const auto& superSpeed = rendered["BOS"]["Capabilities"][1];
    EXPECT_EQ(superSpeed["Derived"]["LTMCapable"].GetUint(), 1u);
    const auto& speeds = superSpeed["Derived"]["SpeedsSupported"];
    ASSERT_EQ(speeds.Size(), 3u);
    EXPECT_STREQ(speeds[0].GetString(), "12Mbps");
    EXPECT_STREQ(speeds[2].GetString(), "5Gbps");
}

TEST(USBDescriptorJson, SublinkSpeedsAndStrings) {
    auto device = USBFixture::Load("ssp-device");
    device.Read(api::USBDeviceSpeedSuperPlus);
    const auto document = Parse(Render(*device.m_node->m_descriptors, Mode::None));
    const auto& plus = document["BOS"]["Capabilities"][2];
    // The derived count again equals the number of attributes listed.
    EXPECT_EQ(plus["Derived"]["SublinkSpeedAttrCount"].GetUint(), 2u);
    ASSERT_EQ(plus["bmSublinkSpeedAttr"].Size(), 2u);
    EXPECT_EQ(plus["bmSublinkSpeedAttr"][1]["SublinkTypeDir"].GetUint(), 1u);
    EXPECT_EQ(plus["bmSublinkSpeedAttr"][1]["LinkProtocol"].GetUint(), 1u);
    EXPECT_STREQ(plus["bmSublinkSpeedAttr"][1]["Derived"]["USBSpeed"].GetString(), "SuperSpeed USB 10Gbps");
    EXPECT_EQ(plus["Derived"]["MinRxLaneCount"].GetUint(), 1u);
    // The derived product is the text itself, not the index of its string descriptor.
    EXPECT_STREQ(document["Derived"]["Product"].GetString(), "RTL9210");
    // The strings are members of an object and not elements of an array, so the key is the text
    // "3".
    EXPECT_STREQ(document["Strings"]["3"].GetString(), "012345678904");
}

}  // namespace
}  // namespace qdrm::test
