// The sysfs registry over plain folder trees: a computer without USB, this computer,
// and devices whose location cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FakeSysfs.h"
#include "HotPlugReports.h"
#include "LinuxUSBTestBed.h"
#include "qdrmapi/usb/USBTreeHotPlug.h"
#include "qdrmplatform/disk/LinuxDiskInformation.h"
#include "qdrmplatform/registry/LinuxRegistry.h"

namespace qdrm::test {
namespace {

using platform::LinuxRegistry;

std::shared_ptr<LinuxRegistry> RegistryAt(const std::filesystem::path& root) {
    LinuxRegistry::Options options;
    options.m_sysfsRoot = root;
    options.m_log = api::USBPlatformLog();
    return std::make_shared<LinuxRegistry>(std::move(options));
}

// Warnings and errors the logger got.
std::size_t Complaints() {
    std::size_t count = 0;
    for (const auto& entry : CapturingAppender::Instance().Take())
        if (entry.type == lib::logger::level::Warn || entry.type == lib::logger::level::Error) ++count;
    return count;
}

class LinuxRegistryTree : public LinuxUSBTestBed {};

TEST_F(LinuxRegistryTree, AComputerWithoutUSBGivesAnEmptyTreeWithoutComplaint) {
    FakeSysfs sysfs;
    sysfs.Device("system/cpu/cpu0");  // a sysfs without bus/usb
    CapturingAppender::Instance().Clear();
    const auto registry = RegistryAt(sysfs.Root());
    EXPECT_TRUE(registry->Root()->Children("IOService").empty());
    EXPECT_EQ(registry->Root()->Path("IOService"), "IOService:/");
    EXPECT_FALSE(registry->EntryFromPath("IOService:/0000:00:14.0"));

    auto& tree = MakeTree(registry, std::make_shared<platform::LinuxDiskInformation>());
    Scan();
    EXPECT_TRUE(tree.IsTreeProcessed());
    EXPECT_TRUE(tree.GetUSBNodeChildEntries(nullptr).empty());
    EXPECT_EQ(Complaints(), 0u);
}

TEST_F(LinuxRegistryTree, ThisComputersSysfsGivesOneRootPerUSBBus) {
    // Whatever this computer has (here: no USB at all), the scan ends with one root per
    // bus that sysfs lists and complains of nothing.
    std::size_t buses = 0;
    std::error_code ec;
    for (const auto& link : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec))
        if (link.path().filename().string().starts_with("usb")) ++buses;
    CapturingAppender::Instance().Clear();
    auto& tree = MakeTree(std::make_shared<LinuxRegistry>(), std::make_shared<platform::LinuxDiskInformation>());
    Scan();
    EXPECT_TRUE(tree.IsTreeProcessed());
    EXPECT_EQ(tree.GetUSBNodeChildEntries(nullptr).size(), buses);
    EXPECT_EQ(Complaints(), 0u);
}

TEST_F(LinuxRegistryTree, DevicesWithoutALocationAreLeftOutWithOneLineEach) {
    FakeSysfs sysfs;
    const std::string controller = "pci0000:00/0000:00:14.0";
    sysfs.Device(controller, {{"vendor", "0x8086"}, {"device", "0x9d2f"}});
    sysfs.Link("devices/" + controller + "/subsystem", "../../../bus/pci");
    std::string path = controller + "/usb1";
    sysfs.USBDevice(path, {{"busnum", "1"}, {"speed", "480"}});
    const auto device = [&](const std::string& at, const char* deviceClass) {
        sysfs.USBDevice(at, {{"idVendor", "05e3"}, {"idProduct", "0610"}, {"bDeviceClass", deviceClass},
                             {"speed", "480"}, {"version", " 2.00"}, {"devnum", "9"}});
    };
    // Port 16 of the root hub, and a chain of hubs seven hops deep.
    device(path + "/1-16", "00");
    std::string name = "1-1";
    for (int hop = 1; hop <= 7; ++hop) {
        path += "/" + name;
        device(path, hop < 7 ? "09" : "00");
        name += ".1";
    }
    CapturingAppender::Instance().Clear();
    auto& tree = MakeTree(RegistryAt(sysfs.Root()), std::make_shared<platform::LinuxDiskInformation>());
    Scan();
    Scan();

    const auto root = tree.FindNodeByLocationID(0x01000000);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetHostControllerHardwareID(), "0000:00:14.0");
    EXPECT_EQ(root->m_vidPid, (api::USBVidPid{0x8086, 0x9D2F}));
    // Six hops are there, the seventh and port 16 are not.
    EXPECT_TRUE(tree.FindNodeByLocationID(0x01111111));
    EXPECT_EQ(tree.GetAllUSBNodesList().size(), 7u);
    // One line each, though both scans met them.
    EXPECT_EQ(CapturingAppender::Instance().Matching("has no location").size(), 2u);
    EXPECT_EQ(CapturingAppender::Instance().Matching("device 1-16 has no location").size(), 1u);
    EXPECT_EQ(CapturingAppender::Instance().Matching("device 1-1.1.1.1.1.1.1 has no location").size(), 1u);
}

// A bus with one whole device and devices that are only half there (as while the kernel
// sets one up): the hot-plug source and the registry walk count the same devices, so
// scans agree with the notifications.
class HalfSetUpDevices : public LinuxUSBTestBed {
protected:
    void SetUp() override {
        LinuxUSBTestBed::SetUp();
        m_sysfs.Device(kController, {{"vendor", "0x8086"}, {"device", "0x9d2f"}});
        m_sysfs.Link("devices/" + std::string(kController) + "/subsystem", "../../../bus/pci");
        m_sysfs.USBDevice(kBus, {{"busnum", "1"}, {"devnum", "1"}, {"speed", "480"}});
        Device("1-1", {{"devnum", "2"}, {"idVendor", "0403"}, {"idProduct", "6015"}, {"bDeviceClass", "00"}});
        Device("1-2", {{"devnum", "3"}, {"idVendor", "05ac"}, {"idProduct", "12a8"}});                // no class yet
        Device("1-3", {{"idVendor", "18d1"}, {"idProduct", "4ee7"}, {"bDeviceClass", "00"}});         // no number
        Device("1-4", {{"devnum", "4"}, {"idVendor", "zz"}, {"idProduct", "4ee7"}, {"bDeviceClass", "00"}});
    }
    void Device(const std::string& name, FakeSysfs::Attributes attributes) {
        m_sysfs.USBDevice(std::string(kBus) + "/" + name, attributes);
    }
    platform::LinuxUSBHotPlug::Options Options() const {
        platform::LinuxUSBHotPlug::Options options;
        options.m_sysfsRoot = m_sysfs.Root();
        options.m_checkPeriod = std::chrono::milliseconds(20);
        options.m_listen = false;
        return options;
    }

    static constexpr const char* kController = "pci0000:00/0000:00:14.0";
    static constexpr const char* kBus = "pci0000:00/0000:00:14.0/usb1";
    FakeSysfs m_sysfs;
};

TEST_F(HalfSetUpDevices, AreNoDevicesForTheNotificationsNorForTheScan) {
    auto& tree = MakeTree(RegistryAt(m_sysfs.Root()), std::make_shared<platform::LinuxDiskInformation>());
    api::USBTreeHotPlug feed(tree);
    platform::LinuxUSBHotPlug(Options(), feed).ReportPresentDevices();
    CapturingAppender::Instance().Clear();
    Scan();
    EXPECT_TRUE(CapturingAppender::Instance().Matching("re-scanning").empty());
    EXPECT_TRUE(tree.FindNodeByLocationID(0x01100000));
    EXPECT_EQ(tree.GetAllUSBNodesList().size(), 2u);  // the bus and 1-1
}

// A device listed whose folder cannot be opened (out of file descriptors; here a file
// where its folder was) is not gone: the check reports nothing, and says so once.
TEST_F(HalfSetUpDevices, ADeviceFolderThatCannotBeOpenedIsNotReportedGone) {
    HotPlugReports reports;
    auto options = Options();
    options.m_log = api::USBPlatformLog();
    platform::LinuxUSBHotPlug source(options, reports);
    source.Start();
    ASSERT_EQ(reports.Take(2), (std::vector<std::string>{"added 1-1 01100000 #2 [0403:6015] ", "present"}));
    CapturingAppender::Instance().Clear();
    std::ofstream(m_sysfs.Root() / "not-a-folder") << "x";
    m_sysfs.Remove("bus/usb/devices/1-1");
    m_sysfs.Link("bus/usb/devices/1-1", m_sysfs.Root() / "not-a-folder");
    ASSERT_TRUE(Eventually([] { return !CapturingAppender::Instance().Matching("cannot open the folder of 1-1").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more checks
    EXPECT_EQ(reports.Take(0), std::vector<std::string>{});
    EXPECT_EQ(CapturingAppender::Instance().Matching("cannot open the folder of 1-1").size(), 1u);
    source.Stop();
}

// sysfs that cannot be listed (out of file descriptors; here a file where the folder
// was) says nothing about the devices: none is reported gone, the tree stays.
TEST_F(HalfSetUpDevices, AListingThatFailsRemovesNothing) {
    auto& tree = MakeTree(RegistryAt(m_sysfs.Root()), std::make_shared<platform::LinuxDiskInformation>());
    HotPlugReports reports;
    auto options = Options();
    options.m_log = api::USBPlatformLog();
    platform::LinuxUSBHotPlug source(options, reports);
    source.Start();
    ASSERT_EQ(reports.Take(2), (std::vector<std::string>{"added 1-1 01100000 #2 [0403:6015] ", "present"}));
    tree.AddExpectedNode(0x01100000);
    Scan();
    ASSERT_TRUE(tree.FindNodeByLocationID(0x01100000));

    // Swapped in one step: a moment without the folder would read as a computer without USB.
    const std::filesystem::path devices = m_sysfs.Root() / "bus" / "usb" / "devices";
    const std::filesystem::path away = devices.string() + ".away";
    std::ofstream(away) << "not a folder";
    const auto swap = [&] {
        ASSERT_EQ(::renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, devices.c_str(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
    };
    swap();
    CapturingAppender::Instance().Clear();
    Scan();
    EXPECT_TRUE(tree.FindNodeByLocationID(0x01100000)) << "the tree was emptied";
    EXPECT_EQ(CapturingAppender::Instance().Matching("exception : cannot list").size(), 1u);
    // The source's checks meet the same folder: they say so once and report nothing.
    ASSERT_TRUE(Eventually([] { return !CapturingAppender::Instance().Matching("USB hot-plug: cannot list").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more checks
    EXPECT_EQ(reports.Take(0), std::vector<std::string>{});
    EXPECT_EQ(CapturingAppender::Instance().Matching("USB hot-plug: cannot list").size(), 1u);

    swap();
    m_sysfs.Remove("bus/usb/devices/1-1");
    EXPECT_EQ(reports.Take(1), (std::vector<std::string>{"removed 1-1 01100000 #2 [0403:6015] "}));
    source.Stop();
}

}  // namespace
}  // namespace qdrm::test
