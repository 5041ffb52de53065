/*
 * Starts the simulator program as a child process and judges it from outside, by its output, its
 * exit status, the terminals it offers and the files it writes. The rack test has to wait for
 * "ready" before it uses the printed paths or the control FIFO, and ends the program with a
 * signal; the other tests let it run to its own end. Written firmware is read back through the
 * updater's own reader, so the two sides have to agree on the format. Status 0 means success and 2
 * means refused options.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ChildProcess.h"
#include "TempFolder.h"
#include "TerminalClient.h"
#include "firmware_updater/FirmwareClass.h"
#include "hubsim/SimulatedFirmware.h"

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
    // The output starts with a path and a serial for each hub, split by white space. The serial
    // counts up from the one given and keeps its width: RACK0009 is followed by RACK0010.
    output >> firstPath >> firstSerial >> secondPath >> secondSerial;
    EXPECT_EQ(firstSerial, "RACK0009");
    EXPECT_EQ(secondSerial, "RACK0010");

    // Nothing in the test creates the FIFO, so the program must have it in place by the time it
    // prints "ready"; otherwise this stream would create a plain file that nobody reads.
    std::ofstream(fifo) << "hub RACK0010 port 1 attach 100\nhub 7 beep\n" << std::flush;
    // Commands are answered in order, so the error for the second one also shows that the first
    // was carried out. The state can then be read without a further wait.
    ASSERT_TRUE(program.WaitForOutput("error: no hub 7", 5s)) << program.Output();
    EXPECT_NE(program.Output().find("ok\nerror: no hub 7"), std::string::npos);

    TerminalClient second(secondPath);
    // The four lines come from "--ports 4", which overrides the eight ports of the model. Only the
    // hub named in the command has the load.
    EXPECT_EQ(second.Command("state"), (Lines{"1, 100, S A, 0, 0, x, 0.00", "2, 0, S D, 0, 0, x, 0.00",
                                             "3, 0, S D, 0, 0, x, 0.00", "4, 0, S D, 0, 0, x, 0.00"}));
    TerminalClient first(firstPath);
    EXPECT_EQ(first.Command("state").front(), "1, 0, S D, 0, 0, x, 0.00");

    ASSERT_EQ(program.Signal(SIGTERM), 0);
    const int status = program.Wait(5s);
    // WIFEXITED is false for a process killed by a signal, so the program has to handle SIGTERM
    // and exit by itself with status 0.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HubSimProgram, RefusesBadOptions) {
    ChildProcess program({HUBSIM_PROGRAM, "--count", "0"});
    const int status = program.Wait(5s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// A firmware file to try updates with: one image per board of the model, each of the
// version asked for, in blocks that both bootloader protocols take.
TEST(HubSimProgram, WritesAFirmwareFileForEveryBoardOfAModel) {
    const TempFolder folder;
    struct Case {
        const char* model;
        std::map<std::string, std::uint8_t> boards;  // code -> the hardware its image fits (0: any)
        const char* said;
    };
    // The text names the boards in the order in which the program prints them, with "un" before
    // "mc". The map sorts its codes, so that order could not be taken from it.
    for (const Case& c : {Case{"Velquor8S", {{"un", 0x0A}}, "un 2.1.0"},
                          Case{"Brisolt3-C10", {{"un", 0x12}, {"mc", 0}}, "un 2.1.0, mc 2.1.0"},
                          Case{"Kestrin8 Charger", {{"un", 0x03}, {"db", 0}}, "un 2.1.0, db 2.1.0"},
                          Case{"Marwen-C4", {{"ps", 0x14}}, "ps 2.1.0"}}) {
        SCOPED_TRACE(c.model);
        const std::string file = (folder / (std::string(c.model) + ".enfir")).string();
        ChildProcess program({HUBSIM_PROGRAM, "--model", c.model, "--write-firmware", file, "--firmware-version", "2.1.0"});
        const int status = program.Wait(10s);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << program.Output();
        EXPECT_EQ(program.Output(), file + ": " + c.said + " for " + c.model + "\n");

        qdrm::firmware_updater::FirmwareClass read;
        ASSERT_NO_THROW(read.ReadFirmwareFile(file));
        // Equal sizes, together with the search for each code below, leave no room for an extra
        // board in the file.
        ASSERT_EQ(read.m_firmware.size(), c.boards.size());
        for (const auto& [code, hardware] : c.boards) {
            ASSERT_EQ(read.m_firmware.count(code), 1u) << code;
            const auto& image = *read.m_firmware.at(code).front();
            EXPECT_TRUE(image.m_valid);
            EXPECT_EQ(image.m_firmwareVersion, "2.1.0");
            std::string atCode, version;
            // None of the cases expects 0xFF, so a call that left this value unset would fail the
            // comparison below.
            std::uint8_t fits = 0xFF;
            ASSERT_TRUE(qdrm::hubsim::ReadSimulatedAtValue(
                std::string_view(reinterpret_cast<const char*>(image.m_atValue.data()), image.m_atValue.size()), atCode,
                fits, version));
            EXPECT_EQ(atCode, code);
            EXPECT_EQ(fits, hardware);
            for (const auto& block : image.m_blocks) {
                // Both conditions must hold: a block of 768 bytes passes, one of 766 fails the
                // second and one of 772 the first.
                EXPECT_LE(block.size(), 768u);
                EXPECT_EQ(block.size() % 4, 0u);
            }
        }
    }

    // The version must read back; both options go together.
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"--write-firmware", (folder / "x.enfir").string(), "--firmware-version", "2"},
          {"--write-firmware", (folder / "x.enfir").string(), "--firmware-version", "0.0.0"},
          {"--write-firmware", (folder / "x.enfir").string(), "--firmware-version", "2.256.0"},
          {"--write-firmware", (folder / "x.enfir").string()},
          {"--firmware-version", "2.0.0"}}) {
        // The program's path comes first, as in any argument list, and the refused options follow
        // it. Version "2" has too few parts, and 256 in "2.256.0" is one more than a byte can
        // hold.
        std::vector<std::string> argv{HUBSIM_PROGRAM};
        argv.insert(argv.end(), refused.begin(), refused.end());
        ChildProcess program(argv);
        const int status = program.Wait(10s);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << refused.back();
    }
    // The rows that name a file share this path, so one check after the loop shows that none of
    // them left a file behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "x.enfir"));
}
