#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "TempFolder.h"
#include "TerminalClient.h"

using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;
using qdrm::test::TerminalClient;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(HubSimProgram, ServesARackControlledThroughItsFifo) {
    const TempFolder folder;
    const std::string fifo = (folder / "control").string();
    ChildProcess program({HUBSIM_PROGRAM, "--model", "Velquor8S", "--serial", "RACK0009", "--ports", "4", "--count", "2",
                          "--control", fifo});
    ASSERT_TRUE(program.WaitForOutput("ready\n", 10s)) << program.Output();
    std::istringstream output(program.Output());
    std::string firstPath, firstSerial, secondPath, secondSerial;
    output >> firstPath >> firstSerial >> secondPath >> secondSerial;
    EXPECT_EQ(firstSerial, "RACK0009");
    EXPECT_EQ(secondSerial, "RACK0010");

    std::ofstream(fifo) << "hub RACK0010 port 1 attach 100\nhub 7 beep\n" << std::flush;
    ASSERT_TRUE(program.WaitForOutput("error: no hub 7", 5s)) << program.Output();
    EXPECT_NE(program.Output().find("ok\nerror: no hub 7"), std::string::npos);

    TerminalClient second(secondPath);
    EXPECT_EQ(second.Command("state"), (Lines{"1, 100, S A, 0, 0, x, 0.00", "2, 0, S D, 0, 0, x, 0.00",
                                             "3, 0, S D, 0, 0, x, 0.00", "4, 0, S D, 0, 0, x, 0.00"}));
    TerminalClient first(firstPath);
    EXPECT_EQ(first.Command("state").front(), "1, 0, S D, 0, 0, x, 0.00");

    ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    const int status = program.Wait(5s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HubSimProgram, RefusesBadOptions) {
    ChildProcess program({HUBSIM_PROGRAM, "--count", "0"});
    const int status = program.Wait(5s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}
