// The tree as text: golden renderings of the lab fixture for the log (no colours) and
// the status console (colours, a highlighted line), and of nodes made for the cases
// the fixture does not show (errors, memory limits, pipes, Thunderbolt roots).
// QDRM_UPDATE_GOLDEN=1 rewrites the golden files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "CapturingAppender.h"
#include "RegistryBuilder.h"
#include "USBTreeTestBed.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"

namespace qdrm::test {
namespace {

using api::USBNode;

// Escape characters written as "\e", so that the golden files stay readable.
std::string Visible(std::string text) {
    for (auto at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at)) text.replace(at, 1, "\\e");
    return text;
}

void ExpectGolden(const std::string& text, const std::string& name) {
    const std::string golden = std::string(QDRM_USBTREE_GOLDEN "/") + name;
    if (std::getenv("QDRM_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << Visible(text) << "\n";
    EXPECT_EQ(Visible(text) + "\n", TempFolder::Read(golden)) << golden;
}

std::size_t Lines(const std::string& text) { return text.empty() ? 0 : 1 + std::count(text.begin(), text.end(), '\n'); }

class USBTreeText : public USBTreeTestBed {
protected:
    void SetUp() override {
        // The log sink joins the logger before any thread logs.
        CapturingAppender::Instance();
        USBTreeTestBed::SetUp();
    }
    api::USBTree& LabTree() {
        Load("lab");
        m_disks->SetDisk("/dev/disk4s1", {"/Volumes/My%20Stick/", ""});
        m_disks->SetFileSystem("/Volumes/My Stick/",
                               {std::uint64_t{4} << 30, platform::FileSystemNames{"msdos", "/dev/disk4s1"}});
        auto& tree = MakeTree();
        m_scenario->Start();
        Scan();
        return tree;
    }
};

TEST_F(USBTreeText, LabTreeForTheLogAndForTheConsole) {
    auto& tree = LabTree();
    std::string plain;
    std::vector<std::string> identifiers;
    tree.GetHumanReadableTree(plain, "", &identifiers);
    ExpectGolden(plain, "lab-plain.txt");
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // One identifier per line: a controller's hardware id, a device's serial number.
    ASSERT_EQ(identifiers.size(), Lines(plain));
    EXPECT_EQ(identifiers.front(), "XHC");
    EXPECT_NE(std::find(identifiers.begin(), identifiers.end(), "PX7A0001"), identifiers.end());

    std::string coloured;
    tree.GetHumanReadableTree(coloured, "PX7A0001", nullptr);
    ExpectGolden(coloured, "lab-colour.txt");
    EXPECT_EQ(Lines(coloured), Lines(plain));

    // The log shows the tree once for each scan that changed it, as the plain rendering
    // under its title; a device removed at once takes one line.
    const auto logged = [] {
        std::vector<std::string> trees, removals;
        for (const auto& entry : CapturingAppender::Instance().Take()) {
            EXPECT_EQ(entry.message.find('\x1b'), std::string::npos) << entry.message;
            const std::string message = entry.message.substr(0, entry.message.find_last_not_of('\n') + 1);
            if (message.find("USBTree (hash:") != std::string::npos) trees.push_back(message);
            if (message.find("removed with") != std::string::npos) removals.push_back(message);
        }
        return std::make_pair(trees, removals);
    };
    const auto phone = Entry(kLabPhone);
    CapturingAppender::Instance().Clear();
    std::string error;
    ASSERT_TRUE(m_scenario->TerminateNode(kLabPhone, error)) << error;
    Scan();  // finds the tree as the removal left it
    const auto [treesAfterRemoval, removals] = logged();
    EXPECT_TRUE(treesAfterRemoval.empty());
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].find('\n'), std::string::npos) << removals[0];
    EXPECT_NE(removals[0].find("14110000"), std::string::npos) << removals[0];

    ASSERT_TRUE(m_scenario->PublishNode(kLabHub2, phone, error)) << error;
    Scan();
    const auto trees = logged().first;
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_TRUE(trees[0].starts_with("NEW USBTree")) << trees[0];
    std::string after;
    tree.GetHumanReadableTree(after, "", nullptr);
    EXPECT_TRUE(trees[0].ends_with("\n" + after)) << trees[0];
}

// A device that names itself with line breaks, terminal escapes and bytes that are no
// UTF-8 can neither forge a log line nor reach a terminal through the tree.
TEST_F(USBTreeText, DeviceTextsAreDrawnAndLoggedEscaped) {
    Load("lab");
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();
    const std::string evil = "Evil\n2024-01-01 00:00:00 FAKE LOG LINE\x1b[2J\r\x9b\xc2\x9b\xff";
    const std::string escaped = "Evil\\n2024-01-01 00:00:00 FAKE LOG LINE\\e[2J\\r\\x9B\\x9B\\xFF";
    auto entry = platform::InMemoryRegistryEntry::Create("Evil@20200000");
    entry->SetProperty("locationID", platform::PropertyNumber::SInt32(0x20200000));
    entry->SetProperty("bDeviceClass", platform::PropertyNumber::SInt32(0));
    entry->SetProperty("idVendor", platform::PropertyNumber::SInt32(0x1234));
    entry->SetProperty("idProduct", platform::PropertyNumber::SInt32(0x5678));
    entry->SetProperty("USB Product Name", evil);
    entry->SetProperty("USB Vendor Name", evil);
    entry->SetProperty("USB Serial Number", evil);
    CapturingAppender::Instance().Clear();
    std::string error;
    AnnouncementRecorder recorder(tree);
    ASSERT_TRUE(m_scenario->PublishNode("IOService:/PCI0/XHC2@20/XHC2", entry, error)) << error;
    Scan();
    recorder.Take(1);

    std::string text;
    tree.GetHumanReadableTree(text, "", nullptr);
    const std::size_t line = text.find("20200000");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(escaped + " " + escaped + " (" + escaped + ")", line), std::string::npos) << text;
    EXPECT_EQ(text.find("\n2024-01-01"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    std::string coloured;
    tree.GetHumanReadableTree(coloured, "PX7A0001", nullptr);
    EXPECT_EQ(coloured.find("\x1b[2J"), std::string::npos);
    std::size_t logged = 0;
    for (const auto& message : CapturingAppender::Instance().Take()) {
        // The logger ends every message with its line end.
        const std::string m = message.message.substr(0, message.message.find_last_not_of('\n') + 1);
        if (m.find("Evil") == std::string::npos) continue;
        ++logged;
        EXPECT_EQ(m.find('\x1b'), std::string::npos) << m;
        EXPECT_EQ(m.find("\x9b"), std::string::npos) << Visible(m);
        // No line of any message starts with the forged text.
        EXPECT_EQ(m.find("\n2024-01-01"), std::string::npos) << m;
    }
    EXPECT_GE(logged, 3u);  // discovered, announced, in the tree
}

TEST_F(USBTreeText, NodesTheFixtureDoesNotShow) {
    // The power state is read through the registry: a port in low power.
    const EntryPtr port = Add(m_registry->GetRoot(), MakeEntry("HS02", {{"IOPowerManagement",
                                                                         platform::PropertyValue::Dictionary{
                                                                             {"CurrentPowerState", Number(2)}}}}));
    auto& tree = MakeTree();
    const auto node = [](api::LocationID location, api::USBVidPid ids, const char* name, const char* serial) {
        auto made = std::make_shared<USBNode>();
        made->m_locationID = location;
        made->m_vidPid = ids;
        made->m_description = name;
        made->m_serialNumber = serial;
        made->m_usbVersion = {0x0200};
        made->m_speed = api::USBDeviceSpeedHigh;
        return made;
    };
    api::USBTreeDiscoveryData data;
    // A controller whose endpoint memory is at 93 % of its limit (over 90: yellow).
    auto root = node(0x14000000, {0x1B21, 0x2142}, "xHCI", "");
    root->m_hostControllerType = api::HostControllerType::XHCI;
    root->m_hostControllerHardwareID = "0000:02:00.0";
    root->m_isHub = true;
    root->m_usbVersion = {0x0310};
    root->m_speed = {10, 3};
    root->m_endpointMemoryLimit = 1 << 20;
    root->m_peakEndpointMemory = 1 << 20;
    auto busy = node(0x14100000, {0x0BDA, 0x9210}, "Enclosure", "E1");
    busy->m_openEndpoints = 239;
    busy->m_maxEndpoints = 239;
    busy->m_capabilitySpeed = {10, 3};
    busy->AddUSBError(api::USBError::InvalidEndpointLength, 6);
    busy->AddUSBError(api::USBError::SuperSpeedBelowUSB3);
    busy->AddUSBError(api::USBError::InvalidConfigurationLength, 8);
    auto lone = node(0x14200000, {0x046D, 0xC31C}, "Keyboard", "K1");
    lone->m_openEndpoints = 1;
    lone->m_parentRegistryPath = port->Path("IOService");
    auto silent = node(0x14300000, {0x1234, 0x5678}, "Nothing", "N1");
    silent->m_connectionStatus = api::USBConnectionStatus::DeviceNotEnoughPower;
    root->m_children = {busy, lone, silent};
    auto full = node(0x15000000, {0x1B21, 0x2142}, "xHCI", "");
    full->m_hostControllerType = api::HostControllerType::XHCI;
    full->m_hostControllerHardwareID = "0000:03:00.0";
    full->m_endpointMemoryLimit = 1 << 20;
    auto heavy = node(0x15100000, {0x0BDA, 0x9210}, "Enclosure", "E2");
    heavy->m_openEndpoints = 250;  // 97 %: red
    full->m_children = {heavy};
    auto thunderbolt = node(0x20000000, {0x8086, 0x1136}, "Brisolt", "B1");
    thunderbolt->m_hostControllerType = api::HostControllerType::Thunderbolt;
    thunderbolt->m_usbVersion = {0x0400};
    thunderbolt->m_speed = {40, 3};
    data.m_rootNodes = {root, full, thunderbolt};

    std::string plain;
    api::USBTree::LevelFlags levels;
    std::vector<std::string> identifiers;
    tree.GetHumanReadableTree(plain, data, levels, data.m_rootNodes, "", &identifiers, 0);
    ExpectGolden(plain, "nodes-plain.txt");
    // Error lines have empty identifiers.
    EXPECT_EQ(identifiers, (std::vector<std::string>{"0000:02:00.0", "E1", "", "", "", "K1", "N1", "0000:03:00.0",
                                                     "E2", "B1"}));

    std::string coloured;
    tree.GetHumanReadableTree(coloured, data, levels, data.m_rootNodes, "0000:03:00.0", nullptr, 0);
    ExpectGolden(coloured, "nodes-colour.txt");
    EXPECT_TRUE(levels.empty());
}

}  // namespace
}  // namespace qdrm::test
