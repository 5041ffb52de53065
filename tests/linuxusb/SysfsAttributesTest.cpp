// The readers of sysfs texts: attribute values, device names and locations, and the
// kernel's cached descriptor file.
#include <gtest/gtest.h>

#include "qdrmplatform/usb/SysfsAttributes.h"

namespace qdrm::test {
namespace {

namespace sysfs = platform::sysfs;

// Checks the sysfs text readers as pure functions, with no device or file behind them: numbers,
// versions and speeds first, then device names and the locations made from them, then the
// splitting of a descriptor file. A reader given text it can't accept returns an empty result and
// not a partial value, and the lists of bad inputs mark where that border lies. Names are checked
// in steps, since LocationFromName takes what ParseUSBDeviceName returns.
TEST(SysfsAttributes, ValuesAsTheKernelWritesThemAndNothingElse) {
    EXPECT_EQ(sysfs::ParseHex("18d1\n", 0xFFFF), 0x18D1u);
    EXPECT_EQ(sysfs::ParseHex("0x8086\n", 0xFFFF), 0x8086u);
    EXPECT_EQ(sysfs::ParseHex("09", 0xFF), 0x09u);
    // "12345" is well-formed hex, but 0x12345 lies above the limit of 0xFFFF passed with it. The
    // signed texts are here because common library parsers would accept them.
    for (const char* bad : {"", "\n", "12345", "0x", "g1", "-1", "1 2", "+12"})
        EXPECT_FALSE(sysfs::ParseHex(bad, 0xFFFF)) << '"' << bad << '"';

    EXPECT_EQ(sysfs::ParseDecimal("30031872\n"), 30031872u);
    EXPECT_FALSE(sysfs::ParseDecimal("-3"));
    // Too large for 64 bits: it has to be refused, not wrapped or clamped.
    EXPECT_FALSE(sysfs::ParseDecimal("99999999999999999999999"));

    // The digits are taken over as hex digits, so "2.10" becomes 0x0210 and not a fraction.
    // Exactly two digits must follow the dot, which is why "2.1" is refused below.
    EXPECT_EQ(sysfs::ParseUSBVersion(" 2.10\n"), 0x0210);
    EXPECT_EQ(sysfs::ParseUSBVersion("3.20"), 0x0320);
    EXPECT_EQ(sysfs::ParseUSBVersion(" 1.10"), 0x0110);
    for (const char* bad : {"", "2", "2.1", "2.100", ".10", "x.10", "2.1g"})
        EXPECT_FALSE(sysfs::ParseUSBVersion(bad)) << '"' << bad << '"';

    const std::pair<const char*, int> speeds[] = {{"1.5", 0},    {"12", 1},     {"480\n", 2},   {"5000", 3},
                                                  {"10000", 4}, {"20000", 5}, {"40000", 6}};
    for (const auto& [text, code] : speeds) EXPECT_EQ(sysfs::ParseSpeedCode(text), code) << text;
    EXPECT_FALSE(sysfs::ParseSpeedCode("53.3"));
    EXPECT_FALSE(sysfs::ParseSpeedCode("unknown"));
}

TEST(SysfsAttributes, DeviceNamesAndTheirLocations) {
    EXPECT_EQ(sysfs::ParseUSBDeviceName("usb3"), (sysfs::USBDeviceName{3, {}}));
    EXPECT_EQ(sysfs::ParseUSBDeviceName("3-1.4.2"), (sysfs::USBDeviceName{3, {1, 4, 2}}));
    // Bus and port numbers start at 1 and have no leading zeros, so a device has just one accepted
    // spelling. Interface and port entries, which sit beside devices in sysfs, are refused too.
    for (const char* bad : {"usb0", "usb", "usb01", "0-1", "3-", "3-0", "3-1.", "3-1..2", "3-1.4:1.0", "3-01",
                            "usb1-port1", "1-1-port2", "sda", "3-1.x"})
        EXPECT_FALSE(sysfs::ParseUSBDeviceName(bad)) << bad;

    // For "20-4.2", bus 20 is 0x14 and ports 4 and 2 are the next two digits, giving 0x14420000.
    // Six hops use up all the digits, as in 0x03F12345.
    const std::pair<const char*, std::uint32_t> located[] = {
        {"1-1", 0x01100000}, {"20-4.2", 0x14420000}, {"3-15.1.2.3.4.5", 0x03F12345}, {"255-1", 0xFF100000}};
    for (const auto& [name, location] : located)
        EXPECT_EQ(sysfs::LocationFromName(*sysfs::ParseUSBDeviceName(name)), location) << name;
    // A port above 15 or a seventh hop cannot be written in the location; the root hub has none.
    for (const char* unlocated : {"1-16", "1-2.16", "1-1.1.1.1.1.1.1", "256-1", "usb1"})
        EXPECT_FALSE(sysfs::LocationFromName(*sysfs::ParseUSBDeviceName(unlocated))) << unlocated;

    EXPECT_EQ(sysfs::InterfaceDeviceName("3-1.4:1.0"), "3-1.4");
    // The root hub's interface is named with port 0, so "3-0" is accepted here although
    // ParseUSBDeviceName refuses it as a device.
    EXPECT_EQ(sysfs::InterfaceDeviceName("3-0:1.0"), "3-0");
    for (const char* bad : {"3-1.4", "3-1.4:1", "3-1.4:x.0", "usb3:1.0", ":1.0", "0-0:1.0"})
        EXPECT_FALSE(sysfs::InterfaceDeviceName(bad)) << bad;

    // The first port after a root hub is joined with a dash, deeper ones with a dot.
    EXPECT_EQ(sysfs::ChildDeviceName("usb2", 3), "2-3");
    EXPECT_EQ(sysfs::ChildDeviceName("2-3.1", 4), "2-3.1.4");
}

TEST(SysfsAttributes, DescriptorFileSplitsIntoTheDeviceAndEachConfiguration) {
    const std::vector<std::uint8_t> device{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0xd1, 0x18,
                                           0xe2, 0x4e, 0,    0,    1, 2, 3, 2};
    // Bytes 2 and 3 hold the total length, low byte first: 0x0012 is 18, the 9-byte configuration
    // and the 9-byte interface after it, which therefore stay together.
    const std::vector<std::uint8_t> first{0x09, 0x02, 0x12, 0x00, 1, 1, 0, 0x80, 0x32,
                                          0x09, 0x04, 0,    0,    0, 0xff, 0, 0, 0};
    const std::vector<std::uint8_t> second{0x09, 0x02, 0x09, 0x00, 0, 2, 0, 0x80, 0x32};
    std::vector<std::uint8_t> file = device;
    file.insert(file.end(), first.begin(), first.end());
    file.insert(file.end(), second.begin(), second.end());

    auto sets = sysfs::SplitDescriptors(file);
    EXPECT_EQ(sets.m_device, device);
    ASSERT_EQ(sets.m_configurations.size(), 2u);
    EXPECT_EQ(sets.m_configurations[0], first);
    EXPECT_EQ(sets.m_configurations[1], second);

    // A configuration longer than the file keeps what the file holds; one whose
    // header is cut is left out.
    file = device;
    file.insert(file.end(), first.begin(), first.end() - 4);
    sets = sysfs::SplitDescriptors(file);
    ASSERT_EQ(sets.m_configurations.size(), 1u);
    EXPECT_EQ(sets.m_configurations[0], std::vector<std::uint8_t>(first.begin(), first.end() - 4));
    // The first configuration claims 18 bytes and 14 + 5 = 19 now follow the device descriptor, so
    // its claim covers four of the added bytes and the one left is too short for a header.
    file.insert(file.end(), second.begin(), second.begin() + 5);
    EXPECT_EQ(sysfs::SplitDescriptors(file).m_configurations.size(), 1u);

    // Trailing bytes that are no configuration end the list; a file without a device
    // descriptor gives nothing.
    file = device;
    file.insert(file.end(), {0x09, 0x04, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(sysfs::SplitDescriptors(file).m_configurations.empty());
    file = device;
    file.insert(file.end(), {0x09, 0x02, 0x04, 0x00, 0, 0, 0, 0, 0});  // wTotalLength below its own size
    EXPECT_TRUE(sysfs::SplitDescriptors(file).m_configurations.empty());
    file = first;
    EXPECT_TRUE(sysfs::SplitDescriptors(file).m_device.empty());
    EXPECT_TRUE(sysfs::SplitDescriptors({}).m_device.empty());
}

}  // namespace
}  // namespace qdrm::test
