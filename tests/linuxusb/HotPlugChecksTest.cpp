// The hot-plug source without kernel events: every change is found by looking at
// sysfs again, as in a container, where no events arrive.
#include <gtest/gtest.h>

#include <fstream>

#include "FakeSysfs.h"
#include "HotPlugReports.h"
#include "qdrmplatform/usb/LinuxUSBHotPlug.h"

namespace qdrm::test {
namespace {

// Runs the hot-plug source with listening switched off over a fake sysfs, so changes are noticed
// by its periodic checks alone. The test changes folders and files while the source runs; the
// reports gather in m_reports, where Take waits for them. Take hands over everything seen so far,
// so a surplus report spoils this comparison or the next one, and the steps must stay in their
// order.
class HotPlugChecks : public ::testing::Test {
protected:
    void SetUp() override {
        m_sysfs.USBDevice(kBus, {{"busnum", "1"}, {"devnum", "1"}});
        Plug("1-1", "2", "FT230X Basic UART");
        Plug("1-16", "3", "Beyond port 15");
        // The serial port of 1-1, as the tty class lists it.
        m_sysfs.Device(kBus + "/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
        m_sysfs.Link("class/tty/ttyUSB0", "../../devices/" + kBus + "/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
        m_sysfs.Device("virtual/tty/tty0");
        m_sysfs.Link("class/tty/tty0", "../../devices/virtual/tty/tty0");
    }

    void Plug(const std::string& name, const std::string& number, const std::string& product) {
        m_sysfs.USBDevice(kBus + "/" + name,
                          {{"devnum", number}, {"idVendor", "0403"}, {"idProduct", "6015"}, {"bDeviceClass", "00"},
                           {"product", product}});
    }
    // The link goes before the folder, so a check that runs in between finds no entry instead of a
    // link to nothing.
    void Unplug(const std::string& name) {
        m_sysfs.Remove("bus/usb/devices/" + name);
        m_sysfs.Remove("devices/" + kBus + "/" + name);
    }

    const std::string kBus = "pci0000:00/0000:00:14.0/usb1";
    FakeSysfs m_sysfs;
    HotPlugReports m_reports;
};

TEST_F(HotPlugChecks, ChangesInSysfsAreReportedAsTheEventsWouldHaveBeen) {
    platform::LinuxUSBHotPlug::Options options;
    options.m_sysfsRoot = m_sysfs.Root();
    options.m_checkPeriod = std::chrono::milliseconds(20);
    options.m_listen = false;
    platform::LinuxUSBHotPlug source(options, m_reports);
    source.Start();
    // The device beyond port 15 is never reported.
    EXPECT_EQ(m_reports.Take(3), (std::vector<std::string>{"added 1-1 01100000 #2 [0403:6015] FT230X Basic UART",
                                                           "serial 01100000 /dev/ttyUSB0", "present"}));
    EXPECT_FALSE(source.IsListening());

    Plug("1-2", "4", "Second");
    // The location holds the bus in its top byte and then one hex digit per port: bus 1, port 2
    // gives 01200000. Port 16 does not fit in a digit.
    EXPECT_EQ(m_reports.Take(1), (std::vector<std::string>{"added 1-2 01200000 #4 [0403:6015] Second"}));

    // Unplugged and plugged in again between two looks: a new device number.
    std::ofstream(m_sysfs.Root() / "devices" / kBus / "1-1" / "devnum") << "5\n";
    // Same name and location, but number 5 in place of 2: the old device goes before the new one
    // comes, and ttyUSB0 is not reported again.
    EXPECT_EQ(m_reports.Take(2), (std::vector<std::string>{"removed 1-1 01100000 #2 [0403:6015] FT230X Basic UART",
                                                           "added 1-1 01100000 #5 [0403:6015] FT230X Basic UART"}));

    Unplug("1-2");
    EXPECT_EQ(m_reports.Take(1), (std::vector<std::string>{"removed 1-2 01200000 #4 [0403:6015] Second"}));

    // A second root hub counts as a controller change, not as an added device.
    m_sysfs.USBDevice("pci0000:00/0000:00:14.0/usb2", {{"busnum", "2"}});
    EXPECT_EQ(m_reports.Take(1), (std::vector<std::string>{"controllers"}));

    m_sysfs.Device(kBus + "/1-1/1-1:1.1/tty/ttyACM0");
    m_sysfs.Link("class/tty/ttyACM0", "../../devices/" + kBus + "/1-1/1-1:1.1/tty/ttyACM0");
    EXPECT_EQ(m_reports.Take(1), (std::vector<std::string>{"serial 01100000 /dev/ttyACM0"}));

    // Asked again, the source reports everything present.
    source.ReportPresentDevices();
    // Devices come before serial ports, and "present" closes the list; 1-2 is gone by now.
    EXPECT_EQ(m_reports.Take(4), (std::vector<std::string>{"added 1-1 01100000 #5 [0403:6015] FT230X Basic UART",
                                                           "serial 01100000 /dev/ttyACM0",
                                                           "serial 01100000 /dev/ttyUSB0", "present"}));
    source.Stop();
}

}  // namespace
}  // namespace qdrm::test
