// The in-memory USB device: fixture text, answers cut to what was asked, failures.
#include <gtest/gtest.h>

#include "USBFixture.h"

namespace qdrm::test {
namespace {

TEST(InMemoryUSBDevice, AnswersAsManyBytesAsAskedAndHeld) {
    platform::InMemoryUSBDevice device;
    std::string error;
    // An indented line continues the descriptor above it, so the device descriptor has 8 + 10 = 18
    // bytes. "#" starts a comment after hexadecimal bytes, but belongs to the string on a text
    // line.
    ASSERT_TRUE(
        device.LoadFixture("device 12 01 00 02 00 00 00 40\n"
                           "  d1 18 e2 4e 40 05 01 02 03 01   # the rest\n"
                           "configuration 09 02 09 00 00 07 00 80 32\n"
                           "text 1 Caf\u00e9 # not a comment\n",
                           error))
        << error;
    std::uint8_t buffer[64] = {};
    std::size_t returned = 0;
    boost::system::error_code ec;
    // The request's fields are type, request, value, index and length. The value holds the
    // descriptor type in its high byte and the descriptor's index in the low one: 0x0100 is device
    // descriptor 0.
    ASSERT_TRUE(device.DeviceRequest({0x80, 0x06, 0x0100, 0, 8}, buffer, returned, ec));
    EXPECT_EQ(returned, 8u);
    ASSERT_TRUE(device.DeviceRequest({0x80, 0x06, 0x0100, 0, 64}, buffer, returned, ec));
    EXPECT_EQ(returned, 18u);
    EXPECT_EQ(buffer[17], 0x01);
    // String 1 in language 0x0409. Its 20 characters take two bytes each in UTF-16, and with the
    // two header bytes that makes 42, the 0x2a in front. The é is one unit, e900, although it
    // takes two bytes in the fixture's UTF-8.
    ASSERT_TRUE(device.DeviceRequest({0x80, 0x06, 0x0301, 0x0409, 64}, buffer, returned, ec));
    EXPECT_EQ(Bytes(buffer, buffer + returned),
              Hex("2a03 4300 6100 6600 e900 2000 2300 2000 6e00 6f00 7400 2000 6100 2000 6300 6f00 6d00 6d00 6500 "
                  "6e00 7400"));
    // Missing descriptors and other requests stall.
    EXPECT_FALSE(device.DeviceRequest({0x80, 0x06, 0x0F00, 0, 64}, buffer, returned, ec));
    // A stall is reported as a broken pipe, the error Linux gives for it too.
    EXPECT_EQ(ec, boost::system::errc::broken_pipe);
    EXPECT_FALSE(device.DeviceRequest({0x00, 0x09, 0x0001, 0, 0}, buffer, returned, ec));

    // Defaults: the first configuration's value and the device descriptor's count.
    std::uint8_t value = 0;
    ASSERT_TRUE(device.GetConfiguration(value, ec));
    // The value comes from byte 5 of the configuration descriptor, not from its position in the
    // fixture.
    EXPECT_EQ(value, 7);
    ASSERT_TRUE(device.GetNumberOfConfigurations(value, ec));
    EXPECT_EQ(value, 1);
    // With no current configuration the call fails rather than answering 0.
    device.SetCurrentConfiguration(std::nullopt);
    EXPECT_FALSE(device.GetConfiguration(value, ec));
}

TEST(InMemoryUSBDevice, InjectedFailuresRunOut) {
    platform::InMemoryUSBDevice device;
    device.SetStringDescriptor(0, Hex("04030904"));
    // Fails the next two requests for descriptor type 3, index 0; the third is answered again.
    device.FailDescriptorRequests(0x03, 0, 2);
    std::uint8_t buffer[4];
    std::size_t returned = 0;
    boost::system::error_code ec;
    EXPECT_FALSE(device.DeviceRequest({0x80, 0x06, 0x0300, 0, 4}, buffer, returned, ec));
    EXPECT_FALSE(device.DeviceRequest({0x80, 0x06, 0x0300, 0, 4}, buffer, returned, ec));
    EXPECT_TRUE(device.DeviceRequest({0x80, 0x06, 0x0300, 0, 4}, buffer, returned, ec));
    // Failed requests are recorded as well, so a test can count retries.
    EXPECT_EQ(device.Requests().size(), 3u);
}

TEST(InMemoryUSBDevice, FixtureErrorsNameTheLine) {
    // Lines count from 1 and comment lines count too. A lone digit is no byte, a string index must
    // fit in one byte (300 does not), and \xC3 needs a continuation byte, which \x28 is not.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"device\n  12 0\n", "line 2: not hex bytes"},
        {"# nothing open\n09 02\n", "line 2: bytes outside a descriptor"},
        {"string x 04 03\n", "line 1: string needs an index"},
        {"current-configuration 1 2\n", "line 1: expected one number"},
        {"text 300 too big\n", "line 1: text needs a string index"},
        {"text 1 \xC3\x28\n", "line 1: text is not UTF-8 or too long"},
    };
    for (const auto& c : cases) {
        platform::InMemoryUSBDevice device;
        std::string error;
        EXPECT_FALSE(device.LoadFixture(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

}  // namespace
}  // namespace qdrm::test
