// A local hub's diagnostics: stored-settings batches against a simulated hub, the
// endpoint-memory report over a USB tree, and the cloud change-detection hash.
#include <algorithm>

#include "FakeUSBTree.h"
#include "HubFixture.h"
#include "qdrmapi/device/ReadingChanges.h"
#include "qdrmapi/device/SettingsLine.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class Diagnostics : public test::HubFixture {
protected:
    Lines Sent(std::size_t from) const { return test::WithoutOwnReadsOfUnplacedHub(Received(), from); }
    std::string Setting(const std::string& name) {
        const auto settings = m_hub->GetData_settings();
        if (!settings->m_values || settings->m_values->count(name) == 0) return "<none>";
        return settings->m_values->at(name);
    }
};

TEST_F(Diagnostics, SettingsAreChangedAndReadBack) {
    OpenReadHub();
    const std::size_t from = Received().size();
    std::string output;
    std::string line;
    ASSERT_TRUE(api::MakeSettingsSetLine(line, "brightness", "40"));
    ASSERT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\n" + line + "\n"), api::ScriptEnd::Whole) << output;
    EXPECT_EQ(Sent(from), (Lines{"settings_unlock", "settings_set brightness 40", "settings_display"}));
    EXPECT_EQ(output,
              "Unlocked\nSetting updated\nCurrent settings:\nsettings_set beep 1\nsettings_set brightness 40\n"
              "settings_set default_mode s");
    EXPECT_EQ(Setting("brightness"), "40") << "the settings record holds the hub's new listing";

    const std::size_t none = Received().size();
    EXPECT_EQ(m_hub->RunNvRamStrings(output, ""), api::ScriptEnd::Whole);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(Sent(none), Lines{});
}

// A reset takes away a setting the hub listed before: the read-back's list, lacking it, is
// whole, not a reply cut short, and the record holds what the hub holds.
TEST_F(Diagnostics, ASettingTakenAwayByAResetLeavesTheSettingsCurrent) {
    OpenReadHub();
    std::string output;
    ASSERT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\nsettings_set extra 1\n"), api::ScriptEnd::Whole)
        << output;
    ASSERT_EQ(Setting("extra"), "1");
    ASSERT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\nsettings_reset\n"), api::ScriptEnd::Whole) << output;
    EXPECT_EQ(Setting("extra"), "<none>") << output;
    EXPECT_EQ(Setting("beep"), "1");
}

// The read-back after a script is the service's own: when the hub took every line of the
// client's and only the read-back gets no answer in time (a slow hub, a link that dropped
// and came back), the script is still whole; no line the client never sent is named failed.
TEST_F(Diagnostics, ReadBackWithoutAnswerLeavesTheScriptWhole) {
    OpenReadHub();
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_commandDelays["settings_display"] = 3000ms; });
    std::string output;
    EXPECT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\nsettings_set brightness 40"), api::ScriptEnd::Whole)
        << output;
    EXPECT_EQ(m_sim.Model().m_settings.at("brightness"), "40") << "the hub took the client's lines";
    EXPECT_EQ(output.find("settings_display"), std::string::npos) << output;
    // Once the hub answers in time again, its settings are read again.
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_commandDelays.erase("settings_display"); });
    EXPECT_TRUE(Eventually([&] { return Setting("brightness") == "40"; }, 20s)) << "the settings are read again later";
}

// A batch saved with CRLF line ends runs as the same batch with LF ends; a second CR
// before a line end is still refused.
TEST_F(Diagnostics, CarriageReturnsBeforeLineEndsAreDropped) {
    OpenReadHub();
    const std::size_t from = Received().size();
    std::string output;
    ASSERT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\r\n\r\nsettings_set brightness 40\r\n"),
              api::ScriptEnd::Whole)
        << output;
    EXPECT_EQ(Sent(from), (Lines{"settings_unlock", "settings_set brightness 40", "settings_display"}));
    EXPECT_EQ(m_sim.Model().m_settings.at("brightness"), "40");

    const std::size_t none = Received().size();
    EXPECT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\r\r\n"), api::ScriptEnd::Failed);
    EXPECT_NE(output.find("Refused 'settings_unlock\\r'"), std::string::npos) << output;
    // Terminal escapes in a refused line reach the answer escaped, as the log writes them.
    EXPECT_EQ(m_hub->RunNvRamStrings(output, "\x1B]0;PWNED\x07\x1B[2J"), api::ScriptEnd::Failed);
    EXPECT_NE(output.find("Refused '\\e]0;PWNED\\x07\\e[2J'"), std::string::npos) << output;
    EXPECT_EQ(Sent(none), Lines{});
}

TEST_F(Diagnostics, UnconfirmedUnlockStopsTheBatch) {
    OpenReadHub();
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_replies["settings_unlock"] = {"Denied"}; });
    const std::size_t from = Received().size();
    std::string output;
    EXPECT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\nsettings_set brightness 10"), api::ScriptEnd::Failed);
    EXPECT_EQ(output, "Failed to run 'settings_unlock'");
    EXPECT_EQ(Sent(from), Lines{"settings_unlock"});
    EXPECT_EQ(Setting("brightness"), "100");
}

// A line the hub refuses does not stop the batch, and its error is reported.
TEST_F(Diagnostics, RefusedLinesAreReported) {
    OpenReadHub();
    const std::size_t from = Received().size();
    std::string output;
    EXPECT_EQ(m_hub->RunNvRamStrings(output, "settings_reset\nsettings_unlock\nsettings_set beep 0"),
              api::ScriptEnd::Failed);
    EXPECT_EQ(Sent(from), (Lines{"settings_reset", "settings_unlock", "settings_set beep 0", "settings_display"}));
    EXPECT_NE(output.find("Failed to run 'settings_reset' : *E403: Settings are locked"), std::string::npos) << output;
    EXPECT_NE(output.find("Setting updated"), std::string::npos) << output;
    EXPECT_EQ(m_sim.Model().m_settings.at("beep"), "0");
}

// Only settings commands built from valid names and values are sent; one other line
// refuses the whole batch before anything reaches the hub.
TEST_F(Diagnostics, LinesThatAreNoSettingsCommandRefuseTheBatch) {
    OpenReadHub();
    const std::size_t from = Received().size();
    for (const std::string& bad :
         {std::string("settings_set beep 1\rboot"), std::string("boot"), std::string("settings_set bad/name 1"),
          std::string("settings_set beep caf\xC3\xA9"), std::string("settings_unlock now"), std::string("settings_"),
          std::string("reboot")}) {
        std::string output;
        EXPECT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\n" + bad), api::ScriptEnd::Failed) << bad;
        EXPECT_NE(output.find("not a hub settings command"), std::string::npos) << output;
        EXPECT_EQ(output.find('\r'), std::string::npos) << "the refused line is shown escaped";
    }
    EXPECT_EQ(Sent(from), Lines{});
}

TEST(SettingsLine, NamesAndValuesThatCannotChangeTheCommand) {
    std::string line = "untouched";
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"", "1"}, {"a b", "1"}, {"a\rb", "1"}, {"a/b", "1"}, {"name", "x\ny"}, {"name", "\x7F"},
             {"name", "caf\xC3\xA9"}, {"na\xC3\xA9", "1"}}) {
        EXPECT_FALSE(api::MakeSettingsSetLine(line, name, value)) << name << "=" << value;
        EXPECT_EQ(line, "untouched");
    }
    ASSERT_TRUE(api::MakeSettingsSetLine(line, "Port-1.name_x", "two words"));
    EXPECT_EQ(line, "settings_set Port-1.name_x two words");
    EXPECT_TRUE(api::IsSettingsLine(line));
    EXPECT_TRUE(api::IsSettingsLine("settings_reset"));
    EXPECT_FALSE(api::IsSettingsLine("settings_reset all"));
    EXPECT_FALSE(api::IsSettingsLine("settings_set"));
}

// The lines that change or unlock the stored settings, which need the settings route's
// scope on every route, whatever their spacing or letter case; reading them does not.
TEST(SettingsLines, ChangesAreToldFromReads) {
    const struct {
        const char* line;
        bool changes;
    } cases[] = {
        {"settings_set beep 0", true}, {"settings_unlock", true},   {"settings_reset", true},
        {"  SETTINGS_Set beep 0", true}, {"\tsettings_lock", true}, {"settings_display", false},
        {"Settings_Display", false},    {"state", false},           {"", false},
        {"mode settings_set", false},   {"settingsx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(api::ChangesHubSettings(c.line), c.changes) << c.line;
    EXPECT_TRUE(api::ScriptChangesHubSettings("state\nhealth\r\n settings_reset"));
    EXPECT_FALSE(api::ScriptChangesHubSettings("state\nsettings_display\n"));
}

// The held readings each line changes on the hub, by its first words: a reader's own
// command changes none, nor does a line that only shows or unlocks the settings.
TEST(SettingsLines, EachLineChangesTheReadingsItsWordsName) {
    using api::BitOf;
    using api::HeldReading;
    const struct {
        const char* line;
        api::HeldReadings changes;
    } cases[] = {
        {"settings_set beep 0", BitOf(HeldReading::Settings)},
        {"settings_reset", BitOf(HeldReading::Settings)},
        {"settings_unlock", 0},
        {"settings_lock", 0},
        {"settings_display", 0},
        {"mode c 3", BitOf(HeldReading::PortStates)},
        {"  mode o", BitOf(HeldReading::PortStates)},
        {"proxy gate open 2", BitOf(HeldReading::Gates)},
        {"proxy  gate close all", BitOf(HeldReading::Gates)},
        {"proxy state", 0},
        {"proxy id", 0},
        {"sef 5OV", BitOf(HeldReading::Health)},
        {"cef", BitOf(HeldReading::Health)},
        {"crf", BitOf(HeldReading::Health)},
        {"reboot", api::kEveryHeldReading},
        {"state", 0},
        {"health", 0},
        {"id", 0},
        {"beep 5", 0},
        {"modes", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(api::ReadingsChangedBy(c.line), c.changes) << c.line;
}

// The hash follows what the cloud shows of the hub, and nothing else: reopening the
// same hub gives the same value.
TEST_F(Diagnostics, CloudHashFollowsTheHub) {
    OpenReadHub();
    const std::uint64_t first = m_hub->GetCloudStorageHash();
    EXPECT_EQ(m_hub->GetCloudStorageHash(), first);
    OpenReadHub();
    EXPECT_EQ(m_hub->GetCloudStorageHash(), first) << "a new object for the same hub";

    std::string output;
    ASSERT_EQ(m_hub->RunNvRamStrings(output, "settings_unlock\nsettings_set brightness 7"), api::ScriptEnd::Whole)
        << output;
    const std::uint64_t changed = m_hub->GetCloudStorageHash();
    EXPECT_NE(changed, first);
    m_hub->Lock();
    const std::uint64_t locked = m_hub->GetCloudStorageHash();
    EXPECT_NE(locked, changed);
    m_hub->Unlock();
    ASSERT_TRUE(test::WaitUntilRead(*m_hub));
    ASSERT_TRUE(test::Eventually([&] { return m_hub->GetCloudStorageHash() == changed; }));
    m_sim.Unplug();
    EXPECT_TRUE(test::Eventually([&] { return m_hub->GetCloudStorageHash() != changed; }));
}

// A hub of one USB 2 chip and one USB 3 chip: its serial device, an inner chip and a
// phone on port 3 below the USB 2 chip.
class EndpointReport : public test::HubFixture {
protected:
    EndpointReport() {
        api::data::bd board;
        board.m_valid = true;
        board.m_isUSB3 = true;
        board.m_portCount = 4;
        api::data::bd::Node chip;
        chip.m_type = api::data::bd::NodeType::Hub;
        chip.m_locationID2 = 0x14100000;
        chip.m_locationID3 = 0x15100000;
        api::data::bd::Node control;
        control.m_type = api::data::bd::NodeType::ControlPort;
        control.m_locationID2 = 0x14190000;
        chip.m_ports.push_back(control);
        for (std::int32_t port = 1; port <= 4; ++port) {
            api::data::bd::Node node;
            node.m_type = api::data::bd::NodeType::Port;
            node.m_id = port;
            node.m_locationID2 = 0x14100000 | static_cast<api::LocationID>(port) << 16;
            node.m_locationID3 = 0x15100000 | static_cast<api::LocationID>(port) << 16;
            chip.m_ports.push_back(node);
        }
        board.m_nodes.push_back(chip);
        board.m_nodeCount = 1;
        *m_hub->GetData_bd() = board;
        m_hub->GetData_id()->m_model = "Velquor8S";
        {
            auto state = m_hub->GetData_state();
            state->InitialiseSlots(4);
            for (std::size_t port = 1; port <= 4; ++port) {
                auto slot = std::make_shared<api::data::SlotConnectionState>();
                slot->m_owner = m_hub.get();
                slot->m_port = static_cast<std::int32_t>(port);
                state->SetSlotState(port, slot);
            }
        }
        const auto node = [&](api::LocationID location, std::uint32_t endpoints, std::uint16_t version) {
            auto n = m_tree->Add(location);
            n->m_openEndpoints = endpoints;
            n->m_usbVersion.m_version = version;
            return n;
        };
        auto usb2 = node(0x14100000, 1, 0x0200);
        auto usb3 = node(0x15100000, 1, 0x0300);
        auto serial = node(0x14190000, 3, 0x0200);
        auto inner = node(0x14150000, 2, 0x0200);
        auto phone = node(0x14130000, 4, 0x0200);
        phone->SetHubPort("SIM00001", 3);
        usb2->m_children = {serial, inner, phone};
        m_phone = phone;
    }

    test::ScopedUSBTree m_tree;
    std::shared_ptr<api::USBNode> m_phone;
};

TEST_F(EndpointReport, OneRecordPerChipOrOneCombined) {
    const auto records = m_hub->GetEndPointMemoryUsage(false);
    ASSERT_EQ(records.size(), 2u);
    const auto& usb2 = records[0];
    EXPECT_EQ(usb2.m_nodeType, "USB2 Root");
    EXPECT_EQ(usb2.m_locationID, 0x14100000u);
    EXPECT_EQ(usb2.m_hardware, "Velquor8S");
    // The chip, the inner chip and the serial device; the phone counts to its port.
    EXPECT_EQ(usb2.m_selfEndpoints, 1 + 2 + 3);
    EXPECT_EQ(usb2.m_selfMemory, (1 + 2 + 3) * 4096);
    EXPECT_EQ(usb2.m_portsOnlyEndpoints, 4);
    EXPECT_EQ(usb2.m_portsOnlyMemory, 16384);
    EXPECT_EQ(usb2.m_selfWithPortsEndpoints, 10);
    EXPECT_EQ(usb2.m_recursiveEndpoints, 10);
    ASSERT_EQ(usb2.m_ports.size(), 1u);
    EXPECT_EQ(usb2.m_ports.at(3).m_selfEndpoints, 4);
    EXPECT_EQ(usb2.m_ports.at(3).m_selfMemory, 16384);
    EXPECT_EQ(usb2.m_ports.at(3).m_node, m_phone);
    const auto& usb3 = records[1];
    EXPECT_EQ(usb3.m_nodeType, "USB3 Root");
    EXPECT_EQ(usb3.m_selfEndpoints, 1);
    EXPECT_EQ(usb3.m_selfMemory, 8192);
    EXPECT_TRUE(usb3.m_ports.empty());

    const auto combined = m_hub->GetEndPointMemoryUsage(true);
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_EQ(combined[0].m_nodeType, "Combined USB2 and USB3");
    EXPECT_EQ(combined[0].m_selfEndpoints, 7);
    EXPECT_EQ(combined[0].m_selfMemory, 6 * 4096 + 8192);
    EXPECT_EQ(combined[0].m_portsOnlyEndpoints, 4);
    EXPECT_EQ(combined[0].m_locationID, 0x15100000u) << "the last root written into it";
}

TEST_F(EndpointReport, RootsMissingFromTheTreeAreSkipped) {
    m_tree->m_nodes.erase(0x14100000);
    const auto records = m_hub->GetEndPointMemoryUsage(false);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_locationID, 0x15100000u);
}

}  // namespace
