// Descriptor requests: strings with the device's LANGID, the BOS set only when whole,
// configurations cut to what they claim and hold, and the string store.
#include <gtest/gtest.h>

#include "USBFixture.h"

namespace qdrm::test {
namespace {

using usb::ioctl::USBGetDescriptorIdentifier;

// Pairs a simulated device with an identifier that points to it. m_device must stay declared
// before m_identifier, since members are initialised in declaration order and the identifier is
// built from the pointer. A test that makes a new Device starts with an empty request log and no
// learned language.
struct Device {
    std::shared_ptr<platform::InMemoryUSBDevice> m_device = std::make_shared<platform::InMemoryUSBDevice>();
    USBGetDescriptorIdentifier m_identifier{m_device, nullptr, 0};
};

TEST(USBStringRequest, LearnsTheLanguageOnceAndUsesIt) {
    Device d;
    // Length 6, type 3, then two little-endian LANGIDs, 0x0407 and 0x0409. The first one listed is
    // the one that gets used.
    d.m_device->SetStringDescriptor(0, Hex("06 03 07 04 09 04"));  // German, then English
    ASSERT_TRUE(d.m_device->SetString(1, "Quendarium"));
    std::string text;
    ASSERT_TRUE(usb::ioctl::GetStringDescriptor(d.m_identifier, text, 1));
    EXPECT_EQ(text, "Quendarium");
    EXPECT_EQ(d.m_identifier.m_languageID, 0x0407);
    ASSERT_TRUE(usb::ioctl::GetStringDescriptor(d.m_identifier, text, 1));

    const auto requests = d.m_device->Requests();
    // Two string reads make three requests: the language table, the string, and the string again.
    ASSERT_EQ(requests.size(), 3u);
    // wValue holds the descriptor type in its high byte and the index in its low byte, so 0x0300
    // is string 0 and 0x0301 is string 1.
    EXPECT_EQ(requests[0].m_value, 0x0300);
    // Four bytes are the two-byte header and one LANGID, so the second language in the table is
    // never asked for.
    EXPECT_EQ(requests[0].m_length, 4);
    EXPECT_EQ(requests[1].m_value, 0x0301);
    EXPECT_EQ(requests[1].m_index, 0x0407);
    EXPECT_EQ(requests[1].m_length, 256);
    EXPECT_EQ(requests[2].m_value, 0x0301);  // the language is not asked for again
}

TEST(USBStringRequest, FailedLanguageRequestIsTriedAgain) {
    Device d;
    d.m_device->SetStringDescriptor(0, Hex("04 03 09 04"));
    ASSERT_TRUE(d.m_device->SetString(2, "Hub"));
    // Only the first request for string 0 fails; the next one is answered.
    d.m_device->FailDescriptorRequests(0x03, 0, 1);
    std::string text;
    ASSERT_TRUE(usb::ioctl::GetStringDescriptor(d.m_identifier, text, 2));
    EXPECT_EQ(text, "Hub");
    // 0 stands for a language not yet learned. The string is still requested, with index 0, and
    // because the failure is not remembered the next call asks for the table again.
    EXPECT_EQ(d.m_identifier.m_languageID, 0);
    EXPECT_EQ(d.m_device->Requests()[1].m_index, 0);
    ASSERT_TRUE(usb::ioctl::GetStringDescriptor(d.m_identifier, text, 2));
    EXPECT_EQ(d.m_identifier.m_languageID, 0x0409);
    // The log holds failed requests too: table (failed), string 2, table, string 2. Entry 3 is
    // therefore the first string request that carries the language.
    EXPECT_EQ(d.m_device->Requests()[3].m_index, 0x0409);

    // A failed string request empties the text.
    EXPECT_FALSE(usb::ioctl::GetStringDescriptor(d.m_identifier, text, 9));
    EXPECT_EQ(text, "");
    // This identifier was given no device, and the request has to return false instead of reaching
    // through a missing one.
    USBGetDescriptorIdentifier none;
    text = "kept";
    EXPECT_FALSE(usb::ioctl::GetStringDescriptor(none, text, 2));
}

TEST(USBStringRequest, TextIsBoundedByLengthAndAnswer) {
    // The first byte is bLength and counts the two header bytes. The text is whole UTF-16 units
    // within the smaller of bLength and the bytes sent: 07 leaves five bytes, so two units, and 0a
    // claims eight but only four arrived. A bLength of 1, below the header size, must give an
    // empty text and not wrap round to a huge length.
    const struct {
        const char* descriptor;
        const char* text;
    } cases[] = {
        {"02 03", ""},
        {"01 03", ""},
        {"07 03 41 00 42 00 43", "AB"},             // an odd last byte is ignored
        {"0a 03 41 00 42 00", "AB"},                // claims more than it sent
        {"06 03 41 00 42 00 43 00 44 00", "AB"},    // says less than it sent
        {"06 03 3d d8 00 de", "\xF0\x9F\x98\x80"},  // a surrogate pair: U+1F600
        {"08 03 00 d8 41 00 00 dc",
         "\xEF\xBF\xBD"
         "A\xEF\xBF\xBD"},                              // lone surrogates
        {"06 03 e9 00 ac 20", "\xC3\xA9\xE2\x82\xAC"},  // U+00E9, U+20AC
    };
    for (const auto& c : cases) {
        Device d;
        d.m_device->SetStringDescriptor(0, Hex("04 03 09 04"));
        d.m_device->SetStringDescriptor(1, Hex(c.descriptor));
        // The old content shows that a descriptor without text still counts as success and
        // overwrites the string.
        std::string text = "before";
        ASSERT_TRUE(usb::ioctl::GetStringDescriptor(d.m_identifier, text, 1)) << c.descriptor;
        EXPECT_EQ(text, c.text) << c.descriptor;
    }
}

TEST(USBBOSRequest, OnlyAWholeSetIsTaken) {
    // Bytes 2 and 3 are wTotalLength, low byte first. In the first case 0c is 12, the 5-byte
    // header and one 7-byte capability, which matches what is sent.
    const struct {
        const char* bos;
        bool taken;
    } cases[] = {
        {"05 0f 0c 00 01 07 10 02 02 00 00 00", true},
        {"05 0f 28 00 01 07 10 02 02 00 00 00", false},  // wTotalLength 40 with 12 bytes sent
        {"05 0f 05 00 00", true},
        {"05 0f 05", false},                             // shorter than the BOS descriptor
        {"06 0f 0c 00 01 07 10 02 02 00 00 00", false},  // bLength not 5
        {"05 02 0c 00 01 07 10 02 02 00 00 00", false},  // not a BOS descriptor
    };
    for (const auto& c : cases) {
        Device d;
        d.m_device->SetBOS(Hex(c.bos));
        const auto bos = usb::ioctl::GetBOSDescriptor(d.m_identifier);
        EXPECT_EQ(bos != nullptr, c.taken) << c.bos;
        if (bos) {
            EXPECT_EQ(bos->Bytes(), Hex(c.bos));
        }
    }
    Device none;
    EXPECT_EQ(usb::ioctl::GetBOSDescriptor(none.m_identifier), nullptr);
    // The set is asked for in one request of 1024 bytes, without a first request to learn its
    // length. The request is made even though this device has no BOS to give.
    EXPECT_EQ(none.m_device->Requests().at(0).m_length, 1024);
}

// The size kept is the smaller of wTotalLength and the bytes received: 9 claimed of 11 sent gives
// 9, and 64 claimed with 13 sent gives 13. Code that walks the set can then trust its size, but
// not the wTotalLength inside it.
TEST(USBConfigurationRequest, CutToWhatItClaimsAndHolds) {
    Device d;
    d.m_device->AddConfiguration(Hex("09 02 09 00 00 01 00 80 32  ff ff"));        // two bytes too many
    d.m_device->AddConfiguration(Hex("09 02 40 00 01 02 00 80 32  09 04 00 00"));  // claims 64
    const auto first = usb::ioctl::GetConfigDescriptor(d.m_identifier, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Bytes().size(), 9u);
    const auto second = usb::ioctl::GetConfigDescriptor(d.m_identifier, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Bytes().size(), 13u);
    EXPECT_EQ(second->DescriptorSet().size(), 13u);
    usb::USBDescriptorConfiguration configuration;
    ASSERT_TRUE(second->GetFirst(configuration));
    // Requests go by zero-based index, while bConfigurationValue is the device's own number: index
    // 1 holds value 2 here.
    EXPECT_EQ(configuration.bConfigurationValue, 2);
    EXPECT_EQ(usb::ioctl::GetConfigDescriptor(d.m_identifier, 2), nullptr);

    std::uint8_t current = 0;
    std::uint8_t count = 0;
    // With no count to be had the call fails as a whole, even though a current configuration could
    // be known.
    d.m_device->SetNumberOfConfigurations(std::nullopt);
    EXPECT_FALSE(usb::ioctl::GetCurrentAndNumConfigurations(d.m_identifier, current, count));
    d.m_device->SetNumberOfConfigurations(2);
    ASSERT_TRUE(usb::ioctl::GetCurrentAndNumConfigurations(d.m_identifier, current, count));
    EXPECT_EQ(current, 1);
    EXPECT_EQ(count, 2);
}

TEST(USBDeviceRequest, FirstEighteenBytesOrNothing) {
    Device d;
    usb::USBDescriptorDevice device{};
    EXPECT_FALSE(usb::ioctl::GetDeviceDescriptor(d.m_identifier, device));
    // Twenty bytes are offered and only the first 18 belong to the descriptor. The fields are
    // little-endian, so d1 18 reads as 0x18D1.
    d.m_device->SetDeviceDescriptor(Hex("12 01 10 02 00 00 00 40 d1 18 e2 4e 40 05 01 02 03 01 ff ff"));
    ASSERT_TRUE(usb::ioctl::GetDeviceDescriptor(d.m_identifier, device));
    EXPECT_EQ(device.bcdUSB, 0x0210);
    EXPECT_EQ(device.idVendor, 0x18D1);
    EXPECT_EQ(device.idProduct, 0x4EE2);
    EXPECT_EQ(device.bNumConfigurations, 1);
    // A short answer leaves zeros.
    d.m_device->SetDeviceDescriptor(Hex("08 01 00 02 00 00 00 08"));
    // The struct still holds the previous answer. An idVendor of 0 after eight bytes shows that
    // the rest is cleared and that no old values survive.
    ASSERT_TRUE(usb::ioctl::GetDeviceDescriptor(d.m_identifier, device));
    EXPECT_EQ(device.bLength, 8);
    EXPECT_EQ(device.idVendor, 0);
}

TEST(USBStringStore, KeepsEachIndexOnceEvenWhenItFailed) {
    Device d;
    d.m_device->SetStringDescriptor(0, Hex("04 03 09 04"));
    ASSERT_TRUE(d.m_device->SetString(1, "Google"));
    d.m_device->FailDescriptorRequests(0x03, 2, 1);
    ASSERT_TRUE(d.m_device->SetString(2, "Pixel 7"));
    api::USBDescriptorStorage storage(usb::USBDescriptorDevice{});
    // Index 0 in a descriptor means that there is no string, so nothing is requested.
    storage.AddStringDescriptor(d.m_identifier, 0);
    EXPECT_TRUE(d.m_device->Requests().empty());
    storage.AddStringDescriptor(d.m_identifier, 1);
    storage.AddStringDescriptor(d.m_identifier, 2);
    // The count is taken after both indexes were tried once; adding them again must not raise it.
    const std::size_t made = d.m_device->Requests().size();
    storage.AddStringDescriptor(d.m_identifier, 1);
    storage.AddStringDescriptor(d.m_identifier, 2);
    EXPECT_EQ(d.m_device->Requests().size(), made);
    ASSERT_TRUE(storage.FindString(1));
    EXPECT_EQ(*storage.FindString(1), "Google");
    ASSERT_TRUE(storage.FindString(2));
    // The simulated failure lasts for one request, so a second attempt would have returned "Pixel
    // 7". The empty entry is what marks index 2 as already tried, whereas index 3, never added, is
    // not found at all.
    EXPECT_EQ(*storage.FindString(2), "");  // failed once, never asked again
    EXPECT_FALSE(storage.FindString(3));
}

}  // namespace
}  // namespace qdrm::test
