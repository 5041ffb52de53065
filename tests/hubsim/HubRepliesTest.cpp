/*
 * Runs the hub simulator inside the test process and compares the text it answers with the exact
 * lines expected. A test builds a simulator from a model name and a serial, sets up its state
 * through Modify or Control where it needs to, then connects a TerminalClient to SlavePath and
 * sends commands. Changes made on the simulator side show in the replies to later commands, and a
 * command sent by the terminal can change the state too, as the opening of a gate does. Each
 * simulator is declared before its client, so it is destroyed after it.
 */
#include <gtest/gtest.h>

#include "TerminalClient.h"
#include "hubsim/HubSimulator.h"

using qdrm::hubsim::HubModel;
using qdrm::hubsim::HubSimulator;
using qdrm::hubsim::MakeHubModel;
using qdrm::test::TerminalClient;
using Lines = std::vector<std::string>;

TEST(HubReplies, PortStateLinesFollowTheModel) {
    HubSimulator sim(MakeHubModel("Velquor8S", "SIM00001"));
    sim.Modify([](HubModel& model) {
        // The vector counts from 0 and the replies from 1, so this is port 3 and the entries 4, 5
        // and 6 below are ports 5, 6 and 7.
        auto& port = model.m_ports[2];
        port.m_mode = 'c';
        port.m_attached = true;
        port.m_milliAmps = 512;
        port.m_profile = 1;
        port.m_timeCharging = 120;
        port.m_energyWh = 0.35f;
        model.m_ports[4].m_attached = true;
        model.m_ports[4].m_stateLetter = 'R';
        // The value is a set of bits in the order of the detail lines: err is 1, min_keep_out 2
        // and over_temp 4. It also adds the "e" to the flags in the state line.
        model.m_ports[4].m_errorBits = 4;
        model.m_ports[5].m_mode = 'o';
        model.m_ports[6].m_mode = 'c';
        model.m_ports[6].m_attached = true;
        // With a charged time set, a port in mode "c" prints F where port 3 prints C, and the time
        // replaces the "x" in the sixth field.
        model.m_ports[6].m_timeCharged = 30;
    });
    TerminalClient terminal(sim.SlavePath());
    ASSERT_TRUE(terminal.IsOpen());
    const Lines state = terminal.Command("state");
    EXPECT_EQ(state, (Lines{"1, 0, S D, 0, 0, x, 0.00", "2, 0, S D, 0, 0, x, 0.00", "3, 512, C A, 1, 120, x, 0.35",
                            "4, 0, S D, 0, 0, x, 0.00", "5, 0, S A R e, 0, 0, x, 0.00", "6, 0, O D, 0, 0, x, 0.00",
                            "7, 0, F A, 0, 0, 30, 0.00", "8, 0, S D, 0, 0, x, 0.00"}));
    const Lines detail = terminal.Command("detail");
    // Each port takes nine lines, its "Port:" line and eight values. Port 5 therefore starts at 4
    // * 9 = 36 and ends before 45.
    ASSERT_EQ(detail.size(), 8u * 9u);
    EXPECT_EQ(Lines(detail.begin() + 36, detail.begin() + 45),
              (Lines{"Port: 5", "err: 0", "min_keep_out: 0", "over_temp: 1", "discharge: 0", "over_volt: 0",
                     "back_volt: 0", "over_current: 0", "instant_ma: 0"}));
}

TEST(HubReplies, PowerDeliveryHubsPrintTheirOwnLineForm) {
    HubSimulator sim(MakeHubModel("Marwen-C4", "SIM00002"));
    // Port 2 gets a value for each part of its line: voltage 2000, current 1500, P for the
    // contract and + for quick charging. The untouched ports show the defaults, 500 and 0000.
    sim.Control("port 2 attach 1500");
    sim.Control("port 2 voltage 2000");
    sim.Control("port 2 pd on");
    sim.Control("port 2 quick +");
    TerminalClient terminal(sim.SlavePath());
    // The current always has at least two digits, which tells this form from the other.
    EXPECT_EQ(terminal.Command("state"), (Lines{"1, 500, 0000, D I, 0, x, 0.00", "2, 2000, 1500, P C +, 0, x, 0.00",
                                                "3, 500, 0000, D I, 0, x, 0.00", "4, 500, 0000, D I, 0, x, 0.00"}));
    // This model refuses mode "s", and the refusal arrives as an ordinary reply line starting with
    // "*E".
    EXPECT_EQ(terminal.Command("mode s 1"), (Lines{"*E421: Invalid mode character"}));
    const Lines id = terminal.Command("id");
    ASSERT_EQ(id.size(), 1u);
    EXPECT_EQ(id[0], "mfr:quendarium,mode:main,hw:Marwen-C4,hwid:0x14,fw:1.79,bl:0.12,sn:SIM00002,group:-,fc:ps");
    EXPECT_EQ(terminal.Command("bd")[4], "PD: 2");
}

TEST(HubReplies, BoardDescriptionPutsTheSerialDeviceBesideThePorts) {
    HubSimulator small(MakeHubModel("Velquor8S", "SIM00003"));
    TerminalClient terminal(small.SlavePath());
    const Lines board = terminal.Command("bd");
    // Six lines describe the hub, three introduce its single node, and nine list the ports of that
    // node: the eight USB ports and the control port. The first of those nine is therefore at
    // index 9.
    ASSERT_EQ(board.size(), 6u + 3u + 9u);
    EXPECT_EQ(Lines(board.begin(), board.begin() + 9),
              (Lines{"Ports: 8", "Sync: 1", "Temp: 1", "EXTPSU: 0", "PD: 0", "Console: LED", "Nodes: 1",
                     "Node 1 Type: Hub 1", "Node 1 Ports: 9"}));
    EXPECT_EQ(board[9], "Hub 1 Port 1: Port 1");
    EXPECT_EQ(board.back(), "Hub 1 Port 9: Control Port");

    // Sixteen ports are spread over three nodes. The first carries the other two and the control
    // port, and these two hold eight ports each, so the last port of Hub 3 is 8 + 8 = 16.
    HubSimulator large(MakeHubModel("Brisolt2-16", "SIM00004"));
    TerminalClient second(large.SlavePath());
    const Lines chips = second.Command("bd");
    EXPECT_EQ(chips[0], "Ports: 16");
    EXPECT_EQ(Lines(chips.begin() + 6, chips.begin() + 16),
              (Lines{"Nodes: 3", "Node 1 Type: Hub 1", "Node 1 Ports: 3", "Hub 1 Port 1: Hub 2", "Hub 1 Port 2: Hub 3",
                     "Hub 1 Port 3: Control Port", "Node 2 Type: Hub 2", "Node 2 Ports: 8", "Node 3 Type: Hub 3",
                     "Node 3 Ports: 8"}));
    EXPECT_EQ(chips.back(), "Hub 3 Port 8: Port 16");
}

TEST(HubReplies, SystemLimitsHealthAndSettings) {
    HubSimulator sim(MakeHubModel("Brisolt3-C10", "SIM00005"));
    sim.Control("health uptime 3600");
    // The number is a set of bits: 3 is 1 + 2, which sets both flags and prints as "UV OV".
    sim.Control("health 5v-flags 3");
    TerminalClient terminal(sim.SlavePath());
    const Lines system = terminal.Command("system");
    EXPECT_EQ(system, (Lines{"Quendarium Brisolt3-C10", "Hardware: Brisolt3-C10", "Local Name: -", "Firmware: 1.79",
                             "Compiled: Mar 01 2024 12:34:56", "Group: -", "Panel ID: 0x00", "LCD: Not Present",
                             "I2C board: Proxy"}));
    EXPECT_EQ(terminal.Command("limits"), (Lines{"5V Min: 4.50", "5V Max: 5.50", "12V Min: 11.00", "12V Max: 13.00",
                                                 "Temperature (C): 70.0"}));
    const Lines health = terminal.Command("health");
    ASSERT_GE(health.size(), 3u);
    EXPECT_EQ(health[3], "5V Flags: UV OV");
    // The reboot flag and the uptime are found by counting from the end, which does not depend on
    // how many lines come before them.
    EXPECT_EQ(health[health.size() - 2], "Rebooted flag: -");
    const std::string upTime = health.back();
    // The uptime keeps running after it is set, so a second may pass before the reply is made.
    EXPECT_TRUE(upTime == "System up for: 3600 seconds" || upTime == "System up for: 3601 seconds") << upTime;
    EXPECT_EQ(terminal.Command("settings_display"),
              (Lines{"Current settings:", "settings_set beep 1", "settings_set brightness 100",
                     "settings_set default_mode s"}));
    EXPECT_EQ(terminal.Command("proxy state")[3], "3, 0, C, 0.00, 0");
    // Opening a gate answers with no lines at all. Only the next state reply shows that it worked,
    // with the letter of gate 3 going from C to O.
    EXPECT_EQ(terminal.Command("proxy gate open 3"), Lines{});
    EXPECT_EQ(terminal.Command("proxy state")[3], "3, 0, O, 0.00, 0");
    EXPECT_EQ(terminal.Command("proxy id"), (Lines{"mfr:quendarium,mode:main,hw:Brisolt3-C10 Proxy,fw:1.10,bl:0.12,fc:mc"}));
}
