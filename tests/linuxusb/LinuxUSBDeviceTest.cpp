// Requests to a USB device answered from what the kernel keeps in sysfs; the rest
// would need usbfs, which these folders do not have.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "FakeSysfs.h"
#include "qdrmplatform/usb/LinuxUSBDevice.h"
#include "qdrmplatform/usb/USBStringDescriptor.h"

namespace qdrm::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::LinuxUSBDevice;

// Two configurations; the first (value 1, string 5) has interface 0 in two settings
// named by strings 6 and 7; the second (value 2, string 8) one interface named 9.
const Bytes kDevice{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0xd1, 0x18, 0xe2, 0x4e, 0x00, 0x01, 1, 2, 3, 2};
// The tests rely on these string numbers: with setting 1 of configuration 1 in use, 5 and 7 can be
// answered and 6 cannot. Change them together with the indexes requested below.
const Bytes kFirst{0x09, 0x02, 0x29, 0x00, 1, 1, 5, 0x80, 0x32,        //
                   0x09, 0x04, 0, 0, 1, 0xff, 0x42, 1, 6,              //
                   0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0,              //
                   0x09, 0x04, 0, 1, 1, 0xff, 0x42, 1, 7,              //
                   0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0};
const Bytes kSecond{0x09, 0x02, 0x12, 0x00, 1, 2, 8, 0x80, 0x32, 0x09, 0x04, 0, 0, 0, 0xff, 0, 0, 9};
const Bytes kBOS{0x05, 0x0f, 0x0c, 0x00, 0x01, 0x07, 0x10, 0x02, 0x1e, 0xa4, 0x00, 0x00};

// Built from the iterators, so zero bytes inside a descriptor are kept and do not end the text.
std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class LinuxUSBDeviceRequests : public ::testing::Test {
protected:
    // A device folder "1-<port>" with the kernel's copies; the interface in use is
    // setting 1 of interface 0, named "Debug Bridge".
    std::shared_ptr<LinuxUSBDevice> MakeDevice(int port, const char* configuration = "1", bool bos = true) {
        // The port also sets the device number, one higher: port 1 gives folder 1-1 with devnum 2,
        // which returns in the usbfs path of the log.
        const std::string name = "1-" + std::to_string(port);
        const auto folder = m_sysfs.USBDevice(
            "usb1/" + name, {{"busnum", "1"},
                             {"devnum", std::to_string(port + 1)},
                             {"bNumConfigurations", "2"},
                             {"bConfigurationValue", configuration},
                             {"manufacturer", "Google"},
                             {"product", "Pixel 7"},
                             {"serial", "2A091FDH2002N9"},
                             {"configuration", "Default"}});
        // One binary file holds the device descriptor and then the configurations in index order,
        // with nothing between them. The temporary stream closes at the end of the statement, so
        // the file is complete before Open reads it.
        std::ofstream(folder / "descriptors", std::ios::binary) << Text(kDevice) << Text(kFirst) << Text(kSecond);
        if (bos) std::ofstream(folder / "bos_descriptors", std::ios::binary) << Text(kBOS);
        m_sysfs.Device("usb1/" + name + "/" + name + ":1.0",
                       {{"bInterfaceNumber", "00"}, {"bAlternateSetting", " 1"}, {"interface", "Debug Bridge"}});
        return LinuxUSBDevice::Open(platform::SysfsDevice::Open(folder), m_context);
    }

    // GET_DESCRIPTOR (type, index) with room for `length` bytes; empty on failure.
    static Bytes Request(LinuxUSBDevice& device, std::uint8_t type, std::uint8_t index, std::uint16_t length = 255,
                         boost::system::error_code* error = nullptr) {
        std::array<std::uint8_t, 1024> data{};
        std::size_t returned = 0;
        boost::system::error_code ec;
        // The value carries the type in its high byte and the index in its low byte: string 7 is
        // asked for as 0x0307.
        const bool done = device.DeviceRequest(
            {0x80, 0x06, static_cast<std::uint16_t>(type << 8 | index), 0x0409, length}, data, returned, ec);
        if (error) *error = ec;
        // Only the returned bytes are kept, not the whole buffer. An empty result can also mean a
        // success without data, so tests of failures look at the error too.
        return done ? Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(returned)) : Bytes();
    }

    static Bytes String(std::string_view text) {
        Bytes descriptor;
        EXPECT_TRUE(platform::MakeUSBStringDescriptor(text, descriptor));
        return descriptor;
    }

    FakeSysfs m_sysfs;
    std::vector<std::string> m_logged;
    // The initializer uses m_sysfs, so this member must stay declared after it. The log callback
    // holds a plain pointer to the fixture and must not be called once the fixture is gone.
    std::shared_ptr<LinuxUSBDevice::Context> m_context = [this] {
        auto context = std::make_shared<LinuxUSBDevice::Context>();
        context->m_usbfsRoot = m_sysfs.Root() / "no-usbfs";
        context->m_log = [this](platform::PlatformLogLevel, std::string_view text) { m_logged.emplace_back(text); };
        return context;
    }();
};

TEST_F(LinuxUSBDeviceRequests, DescriptorsComeFromTheKernelsCopiesAsLongAsAsked) {
    const auto device = MakeDevice(1);
    ASSERT_TRUE(device);
    EXPECT_EQ(Request(*device, 0x01, 0), kDevice);
    EXPECT_EQ(Request(*device, 0x01, 0, 8), Bytes(kDevice.begin(), kDevice.begin() + 8));
    EXPECT_EQ(Request(*device, 0x02, 0), kFirst);
    // The index counts from 0 while configuration values start at 1: index 1 is the configuration
    // with value 2, and index 2 below is past the end.
    EXPECT_EQ(Request(*device, 0x02, 1), kSecond);
    EXPECT_EQ(Request(*device, 0x0F, 0), kBOS);

    Bytes set;
    boost::system::error_code ec;
    ASSERT_TRUE(device->GetConfigurationDescriptor(1, set, ec));
    EXPECT_EQ(set, kSecond);
    EXPECT_FALSE(device->GetConfigurationDescriptor(2, set, ec));
    std::uint8_t value = 0;
    ASSERT_TRUE(device->GetConfiguration(value, ec));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(device->GetNumberOfConfigurations(value, ec));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(device->ReEnumerate(ec));
    EXPECT_EQ(ec, boost::system::errc::operation_not_supported);

    // A device that is not configured has configuration 0.
    const auto unconfigured = MakeDevice(2, "");
    // The attribute file holds just a line break here; that reads as 0 and still counts as
    // success.
    ASSERT_TRUE(unconfigured->GetConfiguration(value, ec));
    EXPECT_EQ(value, 0);
}

TEST_F(LinuxUSBDeviceRequests, StringsAreThoseTheKernelReadForTheSettingsInUse) {
    const auto device = MakeDevice(1);
    ASSERT_TRUE(device);
    EXPECT_EQ(Request(*device, 0x03, 1), String("Google"));
    EXPECT_EQ(Request(*device, 0x03, 2), String("Pixel 7"));
    const Bytes serial = String("2A091FDH2002N9");
    // Four bytes are the two-byte header and the first UTF-16 character, "2"; a short request cuts
    // the descriptor without failing.
    EXPECT_EQ(Request(*device, 0x03, 3, 4), Bytes(serial.begin(), serial.begin() + 4));
    EXPECT_EQ(Request(*device, 0x03, 5), String("Default"));
    // String 7 and not 6, because bAlternateSetting says that setting 1 is in use.
    EXPECT_EQ(Request(*device, 0x03, 7), String("Debug Bridge"));

    // Strings of a setting or configuration not in use, and the language list, would
    // need the device itself: they fail, and the missing usbfs is said once.
    boost::system::error_code ec;
    // In turn: the language list, setting 0 of the interface, the second configuration and that
    // configuration's interface.
    for (const std::uint8_t index : {0, 6, 8, 9}) {
        EXPECT_TRUE(Request(*device, 0x03, index, 255, &ec).empty()) << int{index};
        EXPECT_TRUE(ec) << int{index};
    }
    // This device shares m_context with the first one, so its own failure to reach usbfs adds no
    // second line to the log.
    const auto other = MakeDevice(2, "1", false);
    EXPECT_TRUE(Request(*other, 0x0F, 0).empty());  // no bos_descriptors, no usbfs
    ASSERT_EQ(m_logged.size(), 1u);
    // Bus and device number are written with three digits each: busnum 1 and devnum 2 of the first
    // device give 001/002.
    EXPECT_NE(m_logged[0].find("no-usbfs/001/002 cannot be opened"), std::string::npos) << m_logged[0];
}

TEST_F(LinuxUSBDeviceRequests, AFolderWithoutADeviceDescriptorIsNoDevice) {
    const auto folder = m_sysfs.USBDevice("usb1/1-3", {{"busnum", "1"}});
    EXPECT_FALSE(LinuxUSBDevice::Open(platform::SysfsDevice::Open(folder), m_context));
    // A descriptors file alone is not enough: this one begins with a configuration where the
    // device descriptor belongs, and is refused as well.
    std::ofstream(folder / "descriptors", std::ios::binary) << Text(kFirst);
    EXPECT_FALSE(LinuxUSBDevice::Open(platform::SysfsDevice::Open(folder), m_context));
}

}  // namespace
}  // namespace qdrm::test
