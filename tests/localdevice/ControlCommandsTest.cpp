// The typed hub commands against a simulated hub: each arrives as exactly its line of
// the hub's command language, and the hub changes as it says.
#include <algorithm>
#include <functional>

#include "FakeBatteryRecords.h"
#include "FakeUSBTree.h"
#include "HubFixture.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using api::data::GateControl;
using api::data::SanitisedPortMode;
using api::data::SetPortMode;
using test::Eventually;
using Lines = std::vector<std::string>;
using ErrorText = api::Device::ErrorText;

// The tests share one pattern: open a simulated hub of a chosen model, run a typed command through
// Send, then compare the answer, the lines the hub got and, where it matters, the error text.
// Expected lines are compared whole, so an extra line fails a test as surely as a missing one.
class ControlCommands : public test::HubFixture {
protected:
    // The model is swapped before OpenReadHub, so the service reads the new hub from the start.
    // The fixed serial number matters too: it comes back in the error texts of RebootDevices.
    void Open(const char* model) {
        m_sim.Modify([&](hubsim::HubModel& hub) { hub = hubsim::MakeHubModel(model, "SIM00001"); });
        OpenReadHub();
    }
    // `from` is an index into everything received so far. The service's own reads are filtered
    // out, as they may fall between a test's commands at any moment.
    Lines Sent(std::size_t from) const { return test::WithoutOwnReads(Received(), from); }
    // Runs the command and returns its answer and the lines the hub received for it.
    std::pair<bool, Lines> Send(const std::function<bool(api::LocalDevice&, const ErrorText&)>& command,
                                ErrorText error = std::make_shared<std::string>()) {
        // Counted before the command runs; taken afterwards, the index would already lie past the
        // command's own line.
        const std::size_t from = Received().size();
        const bool ok = command(*m_hub, error);
        return {ok, Sent(from)};
    }
};

TEST_F(ControlCommands, EachCommandArrivesAsItsText) {
    Open("Brisolt3-C10");
    using D = api::LocalDevice;
    // The cases run in order on one hub, so later ones overwrite what earlier ones set, and the
    // model checks after the loop depend on this order. Each case needs at least one expected
    // line, because the failure message calls front().
    const struct {
        std::function<bool(D&, const ErrorText&)> command;
        // A list, since one call may send several lines: SetPortAllLED sends one for each of three
        // LEDs.
        Lines expected;
    } cases[] = {
        {[](D& d, const ErrorText& e) { return d.Beep(e, 250); }, {"beep 250"}},
        {[](D& d, const ErrorText& e) { return d.ClearRebootFlag(e); }, {"crf"}},
        {[](D& d, const ErrorText& e) { return d.ClearErrorFlags(e); }, {"cef"}},
        {[](D& d, const ErrorText& e) { return d.SetErrorFlags5V(e, common::data::VoltageFlags(3)); }, {"sef 5OV 5UV"}},
        {[](D& d, const ErrorText& e) { return d.SetErrorFlags5V(e, common::data::VoltageFlags(0)); }, {"sef"}},
        {[](D& d, const ErrorText& e) { return d.SetErrorFlags12V(e, common::data::OverVoltage); }, {"sef 12OV"}},
        {[](D& d, const ErrorText& e) { return d.SetErrorFlags12V(e, common::data::UnderVoltage); }, {"sef 12UV"}},
        {[](D& d, const ErrorText& e) { return d.SetErrorFlagsTemperature(e, common::data::UnderTemperature); },
         {"sef"}},
        {[](D& d, const ErrorText& e) { return d.SetErrorFlagsTemperature(e, common::data::OverTemperature); },
         {"sef OT"}},
        {[](D& d, const ErrorText& e) { return d.SetModeAllPorts(e, SetPortMode::Charge); }, {"mode c"}},
        {[](D& d, const ErrorText& e) { return d.SetModeAllPorts(e, SanitisedPortMode::Biased); }, {"mode b"}},
        {[](D& d, const ErrorText& e) { return d.SetModePort(e, 2, SetPortMode::Off); }, {"mode o 2"}},
        {[](D& d, const ErrorText& e) { return d.SetModePort(e, 3, SanitisedPortMode::Charge); }, {"mode c 3"}},
        {[](D& d, const ErrorText& e) { return d.SetModePort(e, 3, SanitisedPortMode::On); }, {"mode s 3"}},
        {[](D& d, const ErrorText& e) { return d.SetModePort(e, 3, SanitisedPortMode::Off); }, {"mode o 3"}},
        {[](D& d, const ErrorText& e) { return d.ClearLCD(e); }, {"clcd"}},
        {[](D& d, const ErrorText& e) { return d.SetRemoteControl(e, "on"); }, {"remote"}},
        {[](D& d, const ErrorText& e) { return d.SetRemoteControl(e, "keys"); }, {"remote keys"}},
        {[](D& d, const ErrorText& e) { return d.SetRemoteControl(e, "auto"); }, {"remote auto"}},
        {[](D& d, const ErrorText& e) { return d.SetRemoteControl(e, "off"); }, {"remote exit"}},
        {[](D& d, const ErrorText& e) { return d.SetSecurityArmed(e, true); }, {"sec arm"}},
        {[](D& d, const ErrorText& e) { return d.SetSecurityArmed(e, false); }, {"sec disarm"}},
        {[](D& d, const ErrorText& e) { return d.SetRGBControl(e, true, -1, 5); }, {"proxy rgb start"}},
        {[](D& d, const ErrorText& e) { return d.SetRGBControl(e, false, 1, 8); }, {"proxy rgb leave 1-8"}},
        {[](D& d, const ErrorText& e) { return d.SetPortRGB(e, 2, 0xFF00FF); }, {"proxy rgb_led 2 00FF00FF"}},
        {[](D& d, const ErrorText& e) { return d.SetPortLED(e, 4, 2, 200); }, {"ledb 4 2 200"}},
        {[](D& d, const ErrorText& e) { return d.SetPortAllLED(e, 4, 0x00030201); },
         {"ledb 4 1 1", "ledb 4 2 2", "ledb 4 3 3"}},
        {[](D& d, const ErrorText& e) { return d.EnableProfile(e, 3, true); }, {"en_profile 3 1"}},
        {[](D& d, const ErrorText& e) { return d.EnableProfile(e, 4, false); }, {"en_profile 4 0"}},
        {[](D& d, const ErrorText& e) { return d.SetPortProfiles(e, 5, {}); }, {"set_profiles 5"}},
        {[](D& d, const ErrorText& e) { return d.SetPortProfiles(e, 5, {1, 4}); }, {"set_profiles 5 1 4"}},
        {[](D& d, const ErrorText& e) { return d.Gate(e, 2, GateControl::Open); }, {"proxy gate open 2"}},
        {[](D& d, const ErrorText& e) { return d.Gate(e, 3, GateControl::Stop); }, {"proxy gate stop 3"}},
        {[](D& d, const ErrorText& e) { return d.AllGates(e, GateControl::Close); }, {"proxy gate close all"}},
    };
    for (const auto& c : cases) {
        const ErrorText error = std::make_shared<std::string>();
        const auto [ok, sent] = Send(c.command, error);
        EXPECT_TRUE(ok) << c.expected.front() << ": " << *error;
        EXPECT_EQ(sent, c.expected);
    }
    // The model's arrays count from 0 while commands count from 1, so m_ports[1] is port 2 and
    // m_leds[0] is LED 1.
    const hubsim::HubModel model = m_sim.Model();
    EXPECT_EQ(model.m_lastBeepMs, 250);
    // Port 2 was first set by "mode c" and "mode b" for all ports; the later "mode o 2" is what
    // remains.
    EXPECT_EQ(model.m_ports[1].m_mode, 'o');
    EXPECT_EQ(model.m_ports[1].m_rgb, 0xFF00FFu);
    // SetPortAllLED takes LED 1 from the lowest byte: 0x00030201 gives 1, 2 and 3. The 200 that
    // SetPortLED had put on LED 2 is overwritten on the way.
    EXPECT_EQ(model.m_ports[3].m_leds[0], 1);
    EXPECT_EQ(model.m_ports[3].m_leds[2], 3);
    EXPECT_EQ(model.m_ports[4].m_profiles, (std::vector<std::uint32_t>{1, 4}));
    // The caller's "off" travels as "remote exit", and the simulated hub records it as "off"
    // again.
    EXPECT_EQ(model.m_remote, "off");
    EXPECT_FALSE(model.m_securityArmed);
    // Port 2's gate was opened first; the closing of all gates at the end of the table reached it
    // too.
    EXPECT_EQ(model.m_ports[1].m_gate, 'C');
}

// The same calls as in the table above give other text here: On becomes "mode c 3" instead of
// "mode s 3", and Biased for all ports becomes "mode c" instead of "mode b". Off stays "mode o".
TEST_F(ControlCommands, PowerDeliveryHubsHaveNoSyncAndNoProfiles) {
    Open("Marwen-C4");
    const auto [on, onSent] = Send([](api::LocalDevice& d, const ErrorText& e) {
        return d.SetModePort(e, 3, SanitisedPortMode::On);
    });
    EXPECT_TRUE(on);
    EXPECT_EQ(onSent, Lines{"mode c 3"});
    EXPECT_EQ(Send([](api::LocalDevice& d, const ErrorText& e) { return d.SetModeAllPorts(e, SanitisedPortMode::Biased); })
                  .second,
              Lines{"mode c"});
    EXPECT_EQ(Send([](api::LocalDevice& d, const ErrorText& e) { return d.SetModePort(e, 1, SanitisedPortMode::Off); })
                  .second,
              Lines{"mode o 1"});
    // A starting text shows that the refusal leaves the error alone: the caller gets false without
    // a reason.
    const ErrorText error = std::make_shared<std::string>("before");
    const auto [profile, profileSent] =
        Send([](api::LocalDevice& d, const ErrorText& e) { return d.EnableProfile(e, 1, true); }, error);
    EXPECT_FALSE(profile);
    EXPECT_TRUE(profileSent.empty());
    EXPECT_EQ(*error, "before");
}

// Arguments the hub would not take, or that would add text of their own, send nothing.
TEST_F(ControlCommands, UnsendableArgumentsSendNothing) {
    // The model on which the command table's gate and remote calls succeed, so a refusal here
    // comes from the argument and not from the hub.
    Open("Brisolt3-C10");
    const ErrorText error = std::make_shared<std::string>();
    const auto [gate, gateSent] = Send(
        [](api::LocalDevice& d, const ErrorText& e) { return d.Gate(e, 2, static_cast<GateControl>('x')); }, error);
    EXPECT_FALSE(gate);
    EXPECT_TRUE(gateSent.empty());
    // A carriage return would end the line and start "boot" as a second command. "exit" is the
    // hub's word, not the caller's, and "on " shows that the match is exact, trailing space
    // included.
    for (const char* mode : {"keys\rboot", "exit", "on ", ""}) {
        const auto [remote, remoteSent] =
            Send([&](api::LocalDevice& d, const ErrorText& e) { return d.SetRemoteControl(e, mode); }, error);
        EXPECT_FALSE(remote) << mode;
        EXPECT_TRUE(remoteSent.empty()) << mode;
        EXPECT_EQ(*error, "Remote control is \"on\", \"off\", \"keys\" or \"auto\"");
    }
}

TEST_F(ControlCommands, HubErrorsReachTheCaller) {
    Open("Velquor8S");
    const ErrorText error = std::make_shared<std::string>();
    // Port 99 is not refused locally; the line goes out and the hub's own error line becomes the
    // error text.
    EXPECT_FALSE(m_hub->SetPortLED(error, 99, 1, 1));
    EXPECT_EQ(*error, "*E410: Invalid port number");
    // All three LEDs are tried; the texts of the three come back joined.
    const auto [all, sent] = Send([](api::LocalDevice& d, const ErrorText& e) { return d.SetPortAllLED(e, 99, 7); },
                                  error);
    EXPECT_FALSE(all);
    EXPECT_EQ(sent.size(), 3u);
    // `error` still held the text of the SetPortLED call. Three lines and not four show that it
    // was replaced, not added to.
    EXPECT_EQ(*error, "*E410: Invalid port number\n*E410: Invalid port number\n*E410: Invalid port number");
}

TEST_F(ControlCommands, RebootIsQueuedWithoutWaiting) {
    Open("Velquor8S");
    // The hub stays silent for 3 s after the reboot, yet Reboot still reports success.
    m_sim.ModifyFaults([](hubsim::Faults& f) { f.m_rebootSilence = 3000ms; });
    const ErrorText error = std::make_shared<std::string>();
    EXPECT_TRUE(m_hub->Reboot(error));
    // A true answer means only that the line was queued, so the test waits for the hub to receive
    // it.
    EXPECT_TRUE(m_sim.WaitForCommand("reboot", 5s));
    m_hub->Lock();
    // A locked hub is refused here as "Not connected", whereas SendCommandWaitResult says "Hub is
    // locked".
    EXPECT_FALSE(m_hub->Reboot(error));
    EXPECT_EQ(*error, "Not connected");
}

// Phones are rebooted through the battery monitor; a port without a known phone counts
// as done, and every failure is listed.
TEST_F(ControlCommands, PhonesAreRebootedPortByPort) {
    test::ScopedUSBTree tree;
    test::ScopedBatteryRecords monitor;
    // The hub's serial device is put in the tree before Open, so the hub is already there when it
    // is opened.
    tree->Add(0x14190000, 0x0403)->SetVirtualSerialPort(m_sim.SlavePath());
    Open("Velquor8S");
    // Phones on ports 2 and 5 that cannot be rebooted, one on port 3 that can.
    const auto phoneOn = [&](int port, const char* serial) {
        const api::LocationID location =
            m_hub->GetData_bd()->GetLocationIDForPortNumber(port, api::data::PortType::USB2);
        // ASSERT leaves only this lambda, not the test, which would go on without that phone.
        ASSERT_NE(location, api::InvalidLocationID);
        tree->Add(location)->m_serialNumber = serial;
        // The serial number links the tree's node to the monitor's record. It is compared as
        // std::string because comparing two char pointers would compare addresses.
        monitor.Add(serial).m_failReboot = serial != std::string("PHONE3");
    };
    phoneOn(2, "PHONE2");
    phoneOn(3, "PHONE3");
    phoneOn(5, "PHONE5");
    const ErrorText error = std::make_shared<std::string>("old text");
    EXPECT_FALSE(m_hub->RebootDevices(error));
    // Entries read serial:port=reason, in port order and joined by line ends. Port 3 succeeded and
    // is absent, and "old text" is gone.
    EXPECT_EQ(*error, "SIM00001:2=Reboot failed (no answer)\nSIM00001:5=Reboot failed (no answer)");
    // One attempt for each phone: the failure on port 2 did not keep ports 3 and 5 from being
    // tried.
    for (const char* serial : {"PHONE2", "PHONE3", "PHONE5"})
        EXPECT_EQ(monitor->m_records.at(serial)->m_reboots, 1) << serial;
    EXPECT_TRUE(m_hub->RebootDevice(error, 3));
    EXPECT_TRUE(m_hub->RebootDevice(error, 4)) << "nothing on the port to reboot";
    EXPECT_FALSE(m_hub->RebootDevice(error, 9)) << "no such port";
}

TEST_F(ControlCommands, BoardDescriptionIsAskedAgainOnRequest) {
    Open("Velquor8S");
    const std::size_t from = Received().size();
    m_hub->ReRunHardwareCapabilities();
    EXPECT_TRUE(m_sim.WaitForCommand("bd", 5s));
    // Counting starts after Open, so a "bd" sent while the hub was being read cannot satisfy this
    // check.
    EXPECT_TRUE(Eventually([&] {
        const Lines sent = Sent(from);
        return std::count(sent.begin(), sent.end(), "bd") == 1;
    }));
}

}  // namespace
