// The sysfs registry over plain folder trees: a computer without USB, this computer,
// and devices whose location cannot be written.
#include <gtest/gtest.h>

#include "CapturingAppender.h"
#include "FakeSysfs.h"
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

}  // namespace
}  // namespace qdrm::test
