// Devices plugged into and unplugged from a umockdev test bed: its uevents reach the
// hot-plug source, and the USB tree announces the changes.
#include <gtest/gtest.h>

#include <algorithm>

#include "DeviceTestbed.h"
#include "Eventually.h"
#include "HotPlugReports.h"
#include "LinuxUSBTestBed.h"
#include "qdrmapi/usb/USBTreeHotPlug.h"
#include "qdrmplatform/disk/InMemoryDiskInformation.h"
#include "qdrmplatform/registry/LinuxRegistry.h"

namespace qdrm::test {
namespace {

// Sends uevents from a umockdev test bed through the hot-plug source and checks what comes out at
// the far end. In the fixture they pass through USBTreeHotPlug into the USB tree, whose
// announcements the recorder keeps; the last test puts a plain HotPlugReports in place of the
// tree. The periodic check is set to an hour, so a change has to arrive as an event. Each test
// therefore plugs devices only once the source is listening.
const std::string kController = "/sys/devices/pci0000:00/0000:00:14.0";

// A USB device on `hub`, in umockdev's text form.
std::string Device(const std::string& path, const std::string& deviceClass, const std::string& vendor,
                   const std::string& product, const std::string& name, const std::string& number) {
    // Cuts off "/sys", as a P: line wants the path below it: "/sys/devices/x" becomes
    // "/devices/x". The blank line at the end closes the record, so several texts can be joined
    // and added in one go.
    return "P: " + path.substr(4) +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: busnum=1\nA: devnum=" + number + "\nA: idVendor=" + vendor +
           "\nA: idProduct=" + product + "\nA: bDeviceClass=" + deviceClass +
           "\nA: speed=480\nA: version= 2.00\nA: product=" + name + "\n\n";
}

class HotPlugUevents : public LinuxUSBTestBed {
protected:
    void SetUp() override {
        LinuxUSBTestBed::SetUp();
        std::string error;
        ASSERT_TRUE(m_testbed.Add("P: /devices/pci0000:00/0000:00:14.0\nE: SUBSYSTEM=pci\nE: PCI_CLASS=C0330\n"
                                  "A: vendor=0x8086\nA: device=0x9d2f\n\n"
                                  "P: /devices/pci0000:00/0000:00:14.0/usb1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                                  "A: busnum=1\nA: devnum=1\nA: speed=480\n",
                                  error))
            << error;
        platform::LinuxRegistry::Options registry;
        registry.m_sysfsRoot = m_testbed.SysDir();
        api::USBTreeTiming timing = FastTiming();
        timing.m_discoverDelay = std::chrono::milliseconds(100);
        m_tree = &MakeTree(std::make_shared<platform::LinuxRegistry>(registry),
                           std::make_shared<platform::InMemoryDiskInformation>(), timing);
        // Made before the feed starts, so that no announcement the feed causes can slip past it.
        m_recorder = std::make_unique<AnnouncementRecorder>(*m_tree);
        m_feed = std::make_unique<api::USBTreeHotPlug>(*m_tree);
        platform::LinuxUSBHotPlug::Options options;
        options.m_sysfsRoot = m_testbed.SysDir();
        options.m_checkPeriod = std::chrono::hours(1);  // only events report changes
        m_feed->Start(options);
        // The first scan has to be over and listening begun before a test plugs anything: an event
        // missed here would not be made up for until the next check, an hour later.
        ASSERT_TRUE(Eventually([this] { return m_tree->IsTreeProcessed(); }));
        ASSERT_TRUE(m_feed->IsListening());
    }
    void TearDown() override {
        // The feed and the recorder both refer to the tree, so they go before the base class
        // cleans up; the feed is first, as it drives the tree.
        m_feed.reset();
        m_recorder.reset();
        LinuxUSBTestBed::TearDown();
    }

    void Plug(const std::string& text) {
        std::string error;
        // A failed ASSERT leaves only this method; the test itself goes on and fails at its next
        // Take.
        ASSERT_TRUE(m_testbed.Add(text, error)) << error;
    }

    DeviceTestbed m_testbed;
    api::USBTree* m_tree = nullptr;
    std::unique_ptr<AnnouncementRecorder> m_recorder;
    std::unique_ptr<api::USBTreeHotPlug> m_feed;
};

TEST_F(HotPlugUevents, PluggedAndUnpluggedDevicesAreAnnounced) {
    const std::string hub = kController + "/usb1/1-1";
    const std::string phone = hub + "/1-1.1";
    // Hub and phone arrive in one text, the parent first. The path gives the locations: 1-1 is
    // 0x01100000, and port 1 behind it fills the next digit, 0x01110000.
    Plug(Device(hub, "09", "0424", "2734", "Velquor8S", "2") + Device(phone, "00", "18d1", "4ee2", "Pixel 7", "3"));
    auto seen = m_recorder->Take(2);
    ASSERT_EQ(seen.size(), 2u);
    // Announcements of one list may run at once: their order is not fixed.
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.m_location < b.m_location; });
    EXPECT_TRUE(seen[0].m_added);
    EXPECT_EQ(seen[0].m_location, 0x01100000u);
    EXPECT_TRUE(seen[1].m_added);
    EXPECT_EQ(seen[1].m_location, 0x01110000u);
    EXPECT_EQ(seen[1].m_node->m_description, "Pixel 7");

    // The kernel tells of the removal; the phone leaves the tree at once.
    m_testbed.Uevent(phone, "remove");
    // The event is sent while the phone's folder still exists; then the folder goes, so that a
    // later scan does not find the phone again.
    m_testbed.Remove(phone);
    seen = m_recorder->Take(1);
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen[0].m_added);
    EXPECT_EQ(seen[0].m_location, 0x01110000u);
    EXPECT_TRUE(Eventually([this] {
        return !m_tree->FindNodeByLocationID(0x01110000) && m_tree->FindNodeByLocationID(0x01100000);
    }));
}

TEST_F(HotPlugUevents, ASerialPortThatAppearsLaterReachesItsNode) {
    const std::string control = kController + "/usb1/1-4";
    // The interface already has its driver link but no tty, so the node is first announced with an
    // empty serial port.
    Plug(Device(control, "00", "0403", "6015", "FT230X Basic UART", "2") + "P: " + control.substr(4) +
         "/1-4:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n"
         "A: bAlternateSetting= 0\nL: driver=../../../../../bus/usb/drivers/ftdi_sio\n");
    auto seen = m_recorder->Take(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].m_location, 0x01400000u);
    EXPECT_EQ(seen[0].m_node->GetVirtualSerialPort(), "");

    // The driver's tty comes after the scan: the node is announced again with it.
    Plug("P: " + control.substr(4) +
         "/1-4:1.0/ttyUSB0/tty/ttyUSB0\nN: ttyUSB0\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyUSB0\n");
    // Here the order is fixed, unlike in the test above: the same location is first taken back,
    // then announced with its port.
    seen = m_recorder->Take(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].m_added);
    EXPECT_TRUE(seen[1].m_added);
    EXPECT_EQ(seen[1].m_location, 0x01400000u);
    EXPECT_EQ(seen[1].m_node->GetVirtualSerialPort(), "/dev/ttyUSB0");
    EXPECT_EQ(m_tree->FindNodeByLocationID(0x01400000)->GetVirtualSerialPort(), "/dev/ttyUSB0");
}

TEST(HotPlugEvents, ControllersAndTheirBusesAreReportedOtherDevicesAreNot) {
    DeviceTestbed testbed;
    HotPlugReports reports;
    platform::LinuxUSBHotPlug::Options options;
    options.m_sysfsRoot = testbed.SysDir();
    options.m_checkPeriod = std::chrono::hours(1);
    platform::LinuxUSBHotPlug source(options, reports);
    source.Start();
    EXPECT_EQ(reports.Take(1), (std::vector<std::string>{"present"}));
    // "present" alone does not prove that events are being received, so listening is awaited
    // separately.
    ASSERT_TRUE(Eventually([&] { return source.IsListening(); }));

    const auto add = [&](const std::string& text) {
        std::string error;
        ASSERT_TRUE(testbed.Add(text, error)) << error;
    };
    // A network card, a terminal and a disk outside USB are no concern of the source;
    // then a USB controller and its bus are.
    add("P: /devices/pci0000:00/0000:00:1f.6\nE: SUBSYSTEM=pci\nE: PCI_CLASS=20000\n");
    add("P: /devices/virtual/tty/ttyS9\nN: ttyS9\nE: SUBSYSTEM=tty\n");
    add("P: /devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda\nE: SUBSYSTEM=block\n");
    add("P: /devices/pci0000:00/0000:00:14.0\nE: SUBSYSTEM=pci\nE: PCI_CLASS=C0330\n");
    add("P: /devices/pci0000:00/0000:00:14.0/usb1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: busnum=1\n");
    // One report is for the PCI controller, the other for its bus usb1. Take returns all reports
    // so far, so one caused by the network card, terminal or disk would show up in front of these.
    EXPECT_EQ(reports.Take(2), (std::vector<std::string>{"controllers", "controllers"}));

    // A device and its interfaces: only the device is reported, once.
    add("P: /devices/pci0000:00/0000:00:14.0/usb1/1-3\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "A: devnum=5\nA: idVendor=2e8a\nA: idProduct=000a\nA: bDeviceClass=02\nA: product=Pico\n\n"
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
        "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/tty/ttyACM0\nN: ttyACM0\nE: SUBSYSTEM=tty\n");
    // Three records give two reports. The tty lies below interface 1-3:1.0, yet its report carries
    // the location of the device, 01300000.
    EXPECT_EQ(reports.Take(2), (std::vector<std::string>{"added 1-3 01300000 #5 [2e8a:000a] Pico",
                                                         "serial 01300000 /dev/ttyACM0"}));
    // Only events are sent and the folders stay, so the reports rest on the events alone. The
    // interface's removal yields nothing, the device's repeats its full description, and the bus
    // counts as a controller change.
    testbed.Uevent("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "remove");
    testbed.Uevent("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3", "remove");
    testbed.Uevent("/sys/devices/pci0000:00/0000:00:14.0/usb1", "remove");
    EXPECT_EQ(reports.Take(2), (std::vector<std::string>{"removed 1-3 01300000 #5 [2e8a:000a] Pico", "controllers"}));
    source.Stop();
}

}  // namespace
}  // namespace qdrm::test
