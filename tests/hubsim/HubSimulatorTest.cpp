#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "Eventually.h"
#include "TerminalClient.h"
#include "hubsim/HubSimulator.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/ChaCha20.h"
#include "qdrmlib/Sha256.h"

using qdrm::hubsim::HubModel;
using qdrm::hubsim::HubSimulator;
using qdrm::hubsim::MakeHubModel;
using qdrm::test::Eventually;
using qdrm::test::TerminalClient;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

// The protected form of a command, as the service builds it from the same key pieces.
std::string Protect(const qdrm::hubsim::ProtectedKey& key, const std::string& session, const std::string& command) {
    std::string derivedKey, nonce, cipher;
    qdrm::lib::sha256::GetHash(derivedKey, key.m_keyPrefix + session + key.m_keySuffix);
    qdrm::lib::sha256::GetHash(nonce, key.m_noncePrefix + session + key.m_nonceSuffix);
    qdrm::lib::encrypt::ChaCha20XOR(reinterpret_cast<const std::uint8_t*>(derivedKey.data()), key.m_counter,
                                    reinterpret_cast<const std::uint8_t*>(nonce.data()), command, cipher);
    char tag[32];
    qdrm::lib::sha256::hmac(derivedKey.data(), derivedKey.size(), cipher.data(), cipher.size(), tag, sizeof tag);
    std::string payload = "s";
    payload += static_cast<char>(cipher.size());
    payload += cipher;
    payload += "s";
    payload += static_cast<char>(32);
    payload.append(tag, sizeof tag);
    return "//" + qdrm::base64::Encode(payload);
}

}  // namespace

TEST(HubSimulator, CommandsChangeTheModelAndWrongOnesAreRefused) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    TerminalClient terminal(sim.SlavePath());
    EXPECT_EQ(terminal.Command("mode c 3"), Lines{});
    EXPECT_EQ(terminal.Command("ledb 2 3 255"), Lines{});
    EXPECT_EQ(terminal.Command("set_profiles 4 1 2"), Lines{});
    EXPECT_EQ(terminal.Command("sef 5OV OT"), Lines{});
    const HubModel model = sim.Model();
    EXPECT_EQ(model.m_ports[2].m_mode, 'c');
    EXPECT_EQ(model.m_ports[1].m_leds[2], 255);
    EXPECT_EQ(model.m_ports[3].m_profiles, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(model.m_health.m_5v.m_flags, 2u);
    EXPECT_EQ(model.m_health.m_temperature.m_flags, 2u);

    EXPECT_EQ(terminal.Command("mode x"), Lines{"*E421: Invalid mode character"});
    EXPECT_EQ(terminal.Command("mode c 9"), Lines{"*E410: Invalid port number"});
    EXPECT_EQ(terminal.Command("sef 7V"), Lines{"*E426: Bad error flag"});
    EXPECT_EQ(terminal.Command("frobnicate now"), Lines{"*E400: Command 'frobnicate' not recognised. Try 'help'"});
    // Without a proxy board the whole "proxy" family is unknown.
    EXPECT_EQ(terminal.Command("proxy health"), Lines{"*E400: Command 'proxy' not recognised. Try 'help'"});
    EXPECT_EQ(terminal.Command("displayupdate"), Lines{"*E400: Command 'displayupdate' not recognised. Try 'help'"});
    EXPECT_EQ(sim.Commands(), (Lines{"mode c 3", "ledb 2 3 255", "set_profiles 4 1 2", "sef 5OV OT", "mode x", "mode c 9",
                                     "sef 7V", "frobnicate now", "proxy health", "displayupdate"}));
}

TEST(HubSimulator, SettingsNeedUnlocking) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    TerminalClient terminal(sim.SlavePath());
    EXPECT_EQ(terminal.Command("settings_set name Rack 4"), Lines{"*E403: Settings are locked"});
    EXPECT_EQ(terminal.Command("settings_unlock"), Lines{"Unlocked"});
    EXPECT_EQ(terminal.Command("settings_reset"), Lines{"Settings reset"});
    EXPECT_EQ(terminal.Command("settings_set name Rack 4, left"), Lines{"Setting updated"});
    EXPECT_EQ(terminal.Command("settings_set bad;name 1"), Lines{"*E402: Invalid parameter"});
    const Lines display = terminal.Command("settings_display");
    EXPECT_EQ(display.front(), "Current settings:");
    EXPECT_NE(std::find(display.begin(), display.end(), "settings_set name Rack 4, left"), display.end());
}

TEST(HubSimulator, ProtectedCommandsNeedTheSessionKey) {
    HubModel model = MakeHubModel("Velquor8S", "SIM00001");
    model.m_key = {"k1!", "k2", "n1@", "n2", 7};
    HubSimulator sim(model);
    TerminalClient terminal(sim.SlavePath());
    const Lines session = terminal.Command("/session?");
    ASSERT_EQ(session.size(), 1u);
    const std::string prefix = "{\"result\":{\"session\":{\"id\":\"";
    ASSERT_EQ(session[0].substr(0, prefix.size()), prefix);
    const std::string id = session[0].substr(prefix.size(), 16);

    EXPECT_EQ(terminal.Command(Protect(model.m_key, id, "/port/apple/reboot port=2")),
              Lines{"{\"result\":{\"command\":\"/port/apple/reboot port=2\",\"status\":\"ok\"}}"});
    // Another session's key, or the plain command, is refused.
    EXPECT_EQ(terminal.Command(Protect(model.m_key, "0000000000000000", "/port/apple/reboot port=2")),
              Lines{"{\"error\":{\"code\":403,\"message\":\"Invalid protected command\"}}"});
    EXPECT_EQ(terminal.Command("/port/apple/reboot port=2"),
              Lines{"{\"error\":{\"code\":403,\"message\":\"Protected command\"}}"});
}

TEST(HubSimulator, FaultsReplaceDelayAndEndReplies) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    TerminalClient terminal(sim.SlavePath());
    EXPECT_EQ(sim.Control("fault reply limits = 5V Min: abc | 5V Max: 5.5"), "ok");
    EXPECT_EQ(terminal.Command("limits"), (Lines{"5V Min: abc", "5V Max: 5.5"}));
    EXPECT_EQ(sim.Control("fault reply limits off"), "ok");
    EXPECT_EQ(terminal.Command("limits").size(), 5u);

    EXPECT_EQ(sim.Control("fault fatal *FATAL ERROR E7: Hub 1 is not ACKing SMBus transactions"), "ok");
    EXPECT_EQ(terminal.Command("state"), Lines{"*FATAL ERROR E7: Hub 1 is not ACKing SMBus transactions"});
    EXPECT_EQ(terminal.Command("state").size(), 8u);

    EXPECT_EQ(sim.Control("fault delay 300 health"), "ok");
    terminal.Send("health\r");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(terminal.ReadUntil("health\r\n"), "health\r\n");
    terminal.ReadUntil("\r\n>> ");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

    EXPECT_EQ(sim.Control("fault bogus"), "error: unknown fault");
    EXPECT_EQ(sim.Control("port 9 attach"), "error: no such port");
}

TEST(HubSimulator, RebootGoesSilentThenPromptsAgain) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    sim.ModifyFaults([](auto& faults) { faults.m_rebootSilence = 200ms; });
    sim.Control("health uptime 5000");
    TerminalClient terminal(sim.SlavePath());
    terminal.Send("reboot\r");
    EXPECT_EQ(terminal.ReadUntil("reboot\r\n"), "reboot\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(terminal.ReadUntil("\r\n>> "), "\r\n>> ");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    const Lines health = terminal.Command("health");
    EXPECT_EQ(health[health.size() - 2], "Rebooted flag: R");
    EXPECT_EQ(health.back(), "System up for: 0 seconds");
    EXPECT_EQ(terminal.Command("crf"), Lines{});
    EXPECT_FALSE(sim.Model().m_health.m_rebooted);
}

// What is typed while the hub reboots is lost, as on a real controller that resets: the
// prompt after the reboot ends no line until something new is typed.
TEST(HubSimulator, InputTypedDuringARebootIsLost) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    sim.ModifyFaults([](auto& faults) { faults.m_rebootSilence = 300ms; });
    TerminalClient terminal(sim.SlavePath());
    // The second carriage return comes with the command, as the service writes it.
    terminal.Send("reboot\r\r");
    EXPECT_EQ(terminal.ReadUntil("reboot\r\n"), "reboot\r\n");
    EXPECT_EQ(terminal.ReadUntil("\r\n>> "), "\r\n>> ");
    EXPECT_EQ(terminal.ReadUntil("\r\n", 500ms), "") << "no line end for input typed during the reboot";
    EXPECT_EQ(terminal.Command("id").size(), 1u);
}

// A silent hub drops what it receives, as the line would: nothing typed during the
// silence is answered after it.
TEST(HubSimulator, SilenceDropsWhatItReceives) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    TerminalClient terminal(sim.SlavePath());
    EXPECT_EQ(sim.Control("fault silent on"), "ok");
    terminal.Send("state\r\rhea");
    ASSERT_TRUE(sim.WaitForCommand("state", 2s));
    EXPECT_EQ(terminal.ReadUntil(">> ", 300ms), "");
    EXPECT_EQ(sim.Control("fault silent off"), "ok");
    EXPECT_EQ(terminal.ReadUntil(">> ", 500ms), "") << "nothing is answered late";
    // The half-typed line was lost with the rest.
    EXPECT_EQ(terminal.Command("lth"), Lines{"*E400: Command 'lth' not recognised. Try 'help'"});
}

// A stream without any line end, of the length asked for.
TEST(HubSimulator, FloodsTheLineWithoutALineEnd) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    TerminalClient terminal(sim.SlavePath());
    EXPECT_EQ(sim.Control("flood 100000"), "ok");
    const std::string text = terminal.ReadUntil(std::string(100000, 'x'));
    EXPECT_EQ(text.size(), 100000u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(sim.Control("flood 0"), "error: flood <bytes>, 1 to 100000000");
}

// One serving thread for all: a rack of simulators costs no thread of its own.
TEST(HubSimulator, ARackOfSixtyFourSharesOneThread) {
    auto first = std::make_unique<HubSimulator>(MakeHubModel("Velquor8S", "SIM00000"));
    const std::size_t threads = ThreadCount();
    std::vector<std::unique_ptr<HubSimulator>> rack;
    std::vector<std::unique_ptr<TerminalClient>> terminals;
    for (int i = 1; i <= 64; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "SIM%05d", i);
        rack.push_back(std::make_unique<HubSimulator>(MakeHubModel("Velquor8S", serial)));
        terminals.push_back(std::make_unique<TerminalClient>(rack.back()->SlavePath()));
    }
    EXPECT_EQ(ThreadCount(), threads);
    for (auto& terminal : terminals) terminal->Send("id\r");
    for (std::size_t i = 0; i < terminals.size(); ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "sn:SIM%05zu,", i + 1);
        EXPECT_NE(terminals[i]->ReadUntil("\r\n>> ").find(expected), std::string::npos) << i;
    }
}

TEST(HubSimulator, UnpluggedHubsLoseTheirPathAndComeBackUnderANewOne) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    const std::string path = sim.SlavePath();
    {
        TerminalClient terminal(path);
        EXPECT_EQ(terminal.Command("beep 5"), Lines{});
        sim.Unplug();
        EXPECT_FALSE(sim.IsPlugged());
        EXPECT_EQ(sim.SlavePath(), "");
        terminal.Send("id\r");
        EXPECT_EQ(terminal.ReadUntil(">> ", 200ms), "");
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    ASSERT_TRUE(sim.Replug());
    TerminalClient again(sim.SlavePath());
    EXPECT_EQ(again.Command("beep 6"), Lines{});
    EXPECT_EQ(sim.Model().m_lastBeepMs, 6);
}

// The terminal of an unplugged hub keeps its number while the simulator lives: a client
// that retries the old path (a link to the hub's name) never reaches a terminal another
// program opened since.
TEST(HubSimulator, AnUnpluggedHubsOldPathNeverLeadsToAnotherTerminal) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    const std::string old = sim.SlavePath();
    sim.Unplug();
    ASSERT_TRUE(sim.Replug());
    // New terminals take the lowest numbers free.
    std::vector<int> others;
    char name[64] = {};
    for (int i = 0; i < 256; ++i) {
        const int other = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (other < 0) break;
        others.push_back(other);
        if (::grantpt(other) == 0 && ::unlockpt(other) == 0 && ::ptsname_r(other, name, sizeof name) == 0 &&
            old == name)
            break;
    }
    EXPECT_NE(::access(old.c_str(), F_OK), 0) << old << " leads to another terminal";
    for (const int other : others) ::close(other);
}

// A line the port hangs up on: the hub takes it (a reboot restarts it) and the port goes
// before any answer, until it is plugged in again.
TEST(HubSimulator, ALineThePortHangsUpOnTakesThePortAway) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    sim.ModifyFaults([](qdrm::hubsim::Faults& faults) { faults.m_hangUpOn = {"reboot"}; });
    TerminalClient terminal(sim.SlavePath());
    EXPECT_EQ(terminal.Command("beep 5"), Lines{});
    terminal.Send("reboot\r");
    EXPECT_TRUE(Eventually([&] { return !sim.IsPlugged(); })) << "the port stayed";
    EXPECT_EQ(sim.Reboots(), 1u);
    EXPECT_EQ(terminal.ReadUntil(">> ", 200ms), "") << "answered before the port went";
    EXPECT_EQ(sim.Commands(), (Lines{"beep 5", "reboot"}));
    ASSERT_TRUE(sim.Replug());
    // Back from its reboot, it shows its prompt.
    TerminalClient again(sim.SlavePath());
    EXPECT_NE(again.ReadUntil("\r\n>> ").find(">> "), std::string::npos);
    EXPECT_EQ(again.Command("beep 6"), Lines{});
}

// A client that closes the hub's port and opens it again at once (the service closing an
// idle hub, then a request opening it) is answered: the hang-up of the close, seen only
// once the port is open again, does not leave the new opening unheard.
TEST(HubSimulator, APortOpenedAgainAtOnceIsAnswered) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    for (int round = 0; round < 2000; ++round) {
        TerminalClient terminal(sim.SlavePath());
        terminal.Send("id\r");
        const std::string answer = terminal.ReadUntil("\r\n>> ", 10s);
        ASSERT_NE(answer.find("sn:SIM00001,"), std::string::npos) << "round " << round << ": " << answer;
    }
}

// A client that closes the port while the hub still has an answer to print, and the next
// one opening it at once: the answer went to a closed port and is lost, as on a real
// hub, and the next client's command is answered at once, with its own answer alone.
TEST(HubSimulator, WhatTheHubHadToPrintForAClientThatClosedItsPortIsLost) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    ASSERT_EQ(sim.Control("fault delay 400 health"), "ok");
    for (int round = 0; round < 20; ++round) {
        {
            TerminalClient leaving(sim.SlavePath());
            leaving.Send("health\r");
            // The echo: the hub took the line, and its answer waits for the delay.
            ASSERT_EQ(leaving.ReadUntil("health\r\n", 10s), "health\r\n") << "round " << round;
        }
        TerminalClient next(sim.SlavePath());
        next.Send("id\r");
        const std::string answer = next.ReadUntil("\r\n>> ", 10s);
        EXPECT_EQ(answer.find("System up for"), std::string::npos) << "round " << round << ": " << answer;
        ASSERT_NE(answer.find("sn:SIM00001,"), std::string::npos) << "round " << round << ": " << answer;
    }
}

// A client that writes a line and closes the port, and the next one that opens it and
// writes at once, all before the hub has read the first one's line: the close is of the
// first one alone, and the next client's answer, which the hub prints a while later,
// reaches it.
TEST(HubSimulator, AClientThatWritesAndClosesLeavesTheNextClientsLaterAnswerWhole) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    ASSERT_EQ(sim.Control("fault delay 20 id"), "ok");
    for (int round = 0; round < 300; ++round) {
        TerminalClient(sim.SlavePath()).Send("beep 5\r");
        TerminalClient next(sim.SlavePath());
        next.Send("id\r");
        const std::string answer = next.ReadUntil("sn:SIM00001,", 10s);
        ASSERT_NE(answer.find("sn:SIM00001,"), std::string::npos) << "round " << round << ": " << answer;
    }
}

TEST(HubSimulator, BootloaderFaultsAreSetInTheControlLanguage) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    for (const char* line : {"boot code write -1 3", "boot silent check", "boot error init", "boot crc", "boot drop 2",
                             "boot bad-magic", "boot stall"})
        EXPECT_EQ(sim.Control(line), "ok") << line;
    const auto faults = sim.GetFaults().m_bootFaults;
    ASSERT_EQ(faults.size(), 7u);
    EXPECT_EQ(faults[0].m_code, -1);
    EXPECT_EQ(faults[0].m_block, 3);
    EXPECT_EQ(faults[1].m_kind, qdrm::hubsim::BootFault::Kind::Silent);
    EXPECT_EQ(faults[4].m_kind, qdrm::hubsim::BootFault::Kind::Drop);
    EXPECT_EQ(faults[5].m_code, 1);
    EXPECT_EQ(faults[6].m_kind, qdrm::hubsim::BootFault::Kind::Stall);
    EXPECT_EQ(faults[6].m_step, qdrm::hubsim::BootStep::Erase);
    for (const char* line :
         {"boot", "boot code write", "boot silent flash", "boot drop x", "boot crc 1 2", "boot stall 2"})
        EXPECT_EQ(sim.Control(line).rfind("error: ", 0), 0u) << line;
    EXPECT_EQ(sim.Control("fault clear"), "ok");
    EXPECT_TRUE(sim.GetFaults().m_bootFaults.empty());
    EXPECT_EQ(sim.Control("boot status"), "firmware 1.79 display 2.05 proxy 1.10");
}

// The check that one program at a time holds a hub's port: the terminal's opens and
// closes are followed.
TEST(HubSimulator, CountsTheOpenersOfItsTerminalAndItsReboots) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    sim.ModifyFaults([](auto& faults) { faults.m_rebootSilence = 20ms; });
    const auto most = [&](const char* expected) {
        return Eventually([&] { return sim.Control("openers") == expected; }, 5s);
    };
    EXPECT_EQ(sim.Control("openers"), "most 0");
    for (int round = 0; round < 2; ++round) {
        TerminalClient one(sim.SlavePath());
        EXPECT_EQ(one.Command("beep 5"), Lines{});
    }
    TerminalClient first(sim.SlavePath());
    EXPECT_EQ(first.Command("beep 5"), Lines{});
    EXPECT_TRUE(most("most 1"));
    TerminalClient second(sim.SlavePath());
    EXPECT_TRUE(most("most 2"));

    EXPECT_EQ(sim.Reboots(), 0u);
    second.Send("reboot\r");
    // Both terminals read the one port: the end of the first one's answer may come here first.
    const std::string answer = second.ReadUntil("reboot\r\n\r\n>> ");
    EXPECT_TRUE(answer.ends_with("reboot\r\n\r\n>> ")) << answer;
    EXPECT_EQ(sim.Reboots(), 1u);
}
