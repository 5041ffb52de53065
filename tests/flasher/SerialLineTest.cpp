/*
 * Checks the serial line on its own against a simulated hub: how a reply is cut out of what the
 * terminal delivers, and how silence, a garbled echo, a port in use, a hang-up and a flood end.
 * SendCommandGetReply sends a command, waits for the prompt and strips echo, prompt and trailing
 * OK; when its last argument is false it first hunts for a prompt with Ctrl-C. Faults set through
 * Control shape what the hub answers, and Commands() shows what reached it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FailureText.h"
#include "FlashTestBed.h"
#include "firmware_updater/FirmwareSerialClass.h"

using namespace qdrm::firmware_updater;
using qdrm::hubsim::HubSimulator;
using qdrm::hubsim::MakeHubModel;
using qdrm::hubsim::PromptMode;
using qdrm::test::FailureOf;
using qdrm::test::FastTiming;

namespace {

HubSimulator Hub() { return HubSimulator(MakeHubModel("Velquor8S", "SIM00001")); }

long Count(const std::vector<std::string>& commands, const std::string& command) {
    return std::count(commands.begin(), commands.end(), command);
}

// The commands the hub has read once it read `count` of `command`, or after a while. A
// silent hub answers nothing, so the line gives up on its last try while the hub may still
// be reading it.
std::vector<std::string> CommandsOnceRead(const HubSimulator& sim, const std::string& command, long count) {
    // At the deadline the list is returned as it stands, so a hub that read too few commands shows
    // up in the caller's comparison instead of hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(sim.Commands(), command) < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sim.Commands();
}

}  // namespace

TEST(SerialLine, RepliesLoseEchoPromptAndTrailingOk) {
    HubSimulator sim = Hub();
    sim.Control("fault reply sec arm = OK");
    FirmwareSerialClass serial(FastTiming());
    ASSERT_TRUE(serial.open(sim.SlavePath()));
    std::string reply;
    serial.SendCommandGetReply("id", reply, false);
    EXPECT_EQ(reply, "mfr:quendarium,mode:main,hw:Velquor8S,hwid:0x0A,fw:1.79,bl:0.12,sn:SIM00001,group:-,fc:un");
    serial.SendCommandGetReply("sec arm", reply, true);
    EXPECT_EQ(reply, "");
    // The single ^C belongs to id, sent with false; sec arm, sent with true, relies on the prompt
    // already being there.
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"^C", "id", "sec arm"}));

    // A bootloader's prompt counts as a prompt; "proxy id" loses the forwarded "id" too.
    sim.Modify([](auto& model) { model.m_proxyBoard = true; });
    sim.Control("fault reply proxy id = id fc:mc OK");
    serial.SendCommandGetReply("proxy id", reply, false);
    EXPECT_EQ(reply, "fc:mc");
    sim.SetPromptMode(PromptMode::Display);
    serial.SendCommandGetReply("id", reply, true);
    EXPECT_EQ(reply.substr(0, 19), "mfr:quendarium,mode");
    EXPECT_TRUE(reply.ends_with(",fc:db"));
}

TEST(SerialLine, PromptsAreFoundAtTheEndOnly) {
    // The result is the length of the prompt with its leading line end, or 0 when there is none:
    // "\r\n>> " is 5, "boot" adds 4 and "bootd" 5. Text after the prompt or a lone \n before it
    // gives 0.
    EXPECT_EQ(gotPrompt("id\r\n>> "), 5u);
    EXPECT_EQ(gotPrompt("x\r\nboot>> "), 9u);
    EXPECT_EQ(gotPrompt("\r\nbootd>> "), 10u);
    EXPECT_EQ(gotPrompt("\r\nbootp>> "), 10u);
    EXPECT_EQ(gotPrompt(">> "), 0u);
    EXPECT_EQ(gotPrompt("\r\n>> x"), 0u);
    EXPECT_EQ(gotPrompt("\n>> "), 0u);
}

TEST(SerialLine, SilentHubsAndMissingEchoesFail) {
    HubSimulator sim = Hub();
    FirmwareUpdateTiming timing = FastTiming();
    // Shortened because the line tries three times before it gives up.
    timing.promptWindow = std::chrono::milliseconds(100);
    FirmwareSerialClass serial(timing);
    serial.open(sim.SlavePath());
    sim.Control("fault silent on");
    // Not empty at first, so the last check shows that a failed command leaves no old text behind.
    std::string reply = "untouched";
    EXPECT_EQ(FailureOf([&] { serial.GetPrompt(); }), "Device is not responding");
    EXPECT_EQ(Count(CommandsOnceRead(sim, "^C", 3), "^C"), 3);
    // Without the prompt hunt no Ctrl-C goes out, on any attempt.
    sim.ClearCommands();
    EXPECT_EQ(FailureOf([&] { serial.SendCommandGetReply("id", reply, true); }), "Device is not responding");
    EXPECT_EQ(CommandsOnceRead(sim, "id", 3), (std::vector<std::string>{"id", "id", "id"}));
    sim.Control("fault silent off");

    // The hub edits the line it receives, so its echo is not the command sent.
    EXPECT_EQ(FailureOf([&] { serial.SendCommandGetReply("ix\bd", reply, true); }),
              "Corrupt data expected 'ix\bd' but received 'id' from 'id\\r\\nmfr:quendarium,mode:main,hw:Velquor8S,"
              "hwid:0x0A,fw:1.79,bl:0.12,sn:SIM00001,group:-,fc:un\\r\\n>> '");
    EXPECT_EQ(reply, "");
}

TEST(SerialLine, AHeldPortIsRefusedNamingItsHolder) {
    HubSimulator sim = Hub();
    ASSERT_TRUE(sim.HoldPort());
    FirmwareSerialClass serial(FastTiming());
    EXPECT_EQ(FailureOf([&] { serial.open(sim.SlavePath()); }),
              "The process 'sleep' already has " + sim.SlavePath() + " open");
    EXPECT_EQ(serial.Descriptor(), -1);
    std::string holder;
    EXPECT_TRUE(AnyProcessUsingFile(holder, sim.SlavePath()));
    EXPECT_EQ(holder, "sleep");
    sim.ReleasePort();
    EXPECT_FALSE(AnyProcessUsingFile(holder, sim.SlavePath()));
    EXPECT_TRUE(serial.open(sim.SlavePath()));
    // The port is this process's alone now.
    std::string self = qdrm::test::TempFolder::Read("/proc/self/comm");
    // The kernel ends comm with a newline that the failure text does not have.
    self.erase(self.find('\n'));
    FirmwareSerialClass second(FastTiming());
    EXPECT_EQ(FailureOf([&] { second.open(sim.SlavePath()); }),
              "The process '" + self + "' already has " + sim.SlavePath() + " open");
}

TEST(SerialLine, AnIoErrorClosesThePortAtOnce) {
    HubSimulator sim = Hub();
    FirmwareSerialClass serial(FastTiming());
    const std::string path = sim.SlavePath();
    serial.open(path);
    // This one is the line's own. The count is 1 again after the failed read, but by then it is
    // the simulator's, so a descriptor the line forgot to close would make it 2.
    EXPECT_EQ(qdrm::test::OpenDescriptorsOf(path), 1);
    sim.Unplug();
    EXPECT_TRUE(serial.WaitReadable(std::chrono::seconds(5)));  // the hang-up
    char buffer[16];
    EXPECT_EQ(FailureOf([&] { serial._read(buffer, sizeof buffer); }),
              "Error reading serial device : Input/output error");
    EXPECT_EQ(serial.Descriptor(), -1);
    // Only the simulator's own hold on the number is left; later calls fail the same way
    // and never reach another descriptor.
    EXPECT_EQ(qdrm::test::OpenDescriptorsOf(path), 1);
    EXPECT_EQ(FailureOf([&] { serial._write("x", 1); }), "Error writing to serial device : Bad file descriptor");
    EXPECT_EQ(FailureOf([&] { serial._tcdrain(); }), "Error draining serial device : Bad file descriptor");
}

TEST(SerialLine, ALongFloodKeepsOnlyItsEnd) {
    HubSimulator sim = Hub();
    FirmwareSerialClass serial(FastTiming());
    serial.open(sim.SlavePath());
    // The flood pushes the echo out of the bounded buffer, so the echo check meets x where it
    // expects id.
    sim.Control("fault reply id = " + std::string(100000, 'x'));
    std::string reply;
    const std::string failure = FailureOf([&] { serial.SendCommandGetReply("id", reply, false); });
    EXPECT_TRUE(failure.starts_with("Corrupt data expected 'id' but received 'xxxxxxxx")) << failure.substr(0, 80);
    EXPECT_LE(serial.Buffer().size(), FirmwareSerialClass::kMaxBuffer);
    sim.Control("fault reply id off");
    serial.SendCommandGetReply("id", reply, false);
    EXPECT_TRUE(reply.starts_with("mfr:"));
}
