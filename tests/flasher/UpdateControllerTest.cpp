/*
 * Runs whole firmware updates through UpdateController against a simulated hub, with the second
 * board taken before the main one. The controller gets the loaded files, flags for the boards to
 * flash, the port and an identity known beforehand; UpdateFirmware opens the port, reports its
 * progress and flashes or skips the boards asked for. The tests compare the collected steps, the
 * images the simulated bootloader recorded and the version the board ends up running. The last
 * packet is taken on the simulator's thread, so that version is polled. Several failure tests also
 * check that the port is closed again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Eventually.h"
#include "FailureText.h"
#include "FlashTestBed.h"
#include "firmware_updater/UpdateController.h"

using namespace qdrm::firmware_updater;
using qdrm::hubsim::BootBoard;
using qdrm::hubsim::HubModel;
using qdrm::hubsim::MakeHubModel;
using qdrm::hubsim::SimulatedImage;
using qdrm::hubsim::SimulatedProgram;
using qdrm::test::FailureOf;
using qdrm::test::FastTiming;
using qdrm::test::FlashTestBed;
using qdrm::test::Image;
using qdrm::test::ProgressStep;
using Stage = FirmwareUpdateStage;

namespace {

// The identity the hub device hands over from its cached "id".
IdMap IdentityOf(const HubModel& model) {
    // mode and hwid are the same for every model here. There is no pv entry, so a board that
    // speaks version 2 has to say so in its bootloader.
    return {{"mfr", model.m_manufacturer}, {"mode", "main"}, {"hw", model.m_model}, {"hwid", "0x0A"},
            {"fw", model.m_firmware},      {"bl", model.m_bootloader}, {"sn", model.m_serialNumber},
            {"group", model.m_group},      {"fc", model.m_formFactor}};
}

// The steps of flashing one board, after its Initialising report.
std::vector<ProgressStep> FlashSteps(std::vector<int> erase, int blocks, int secondary) {
    std::vector<ProgressStep> steps{{0, Stage::Erasing, secondary}};
    for (const int percent : erase) steps.push_back({percent, Stage::Erasing, secondary});
    steps.push_back({20, Stage::Updating, secondary});
    // Integer division rounds down: with 6 blocks the figures are 20, 33, 46, 60, 73 and 86.
    // Together with the report before the loop, the 20 occurs twice.
    for (int i = 0; i < blocks; ++i) steps.push_back({20 + 80 * i / blocks, Stage::Updating, secondary});
    for (const Stage stage : {Stage::Updating, Stage::Verifying, Stage::Complete, Stage::Rebooted})
        steps.push_back({100, stage, secondary});
    return steps;
}

std::vector<ProgressStep> Concat(std::vector<std::vector<ProgressStep>> parts) {
    std::vector<ProgressStep> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The line is free for the hub's own link again.
void ExpectPortFree(const std::string& path) {
    // open() refuses a port that another descriptor holds, one of this process included, so it
    // succeeds here only if the controller has closed its own, even though the controller object
    // is still alive.
    FirmwareSerialClass again(FastTiming());
    EXPECT_NO_THROW(again.open(path)) << path;
}

}  // namespace

TEST(UpdateController, FlashesAMainBoardWithEitherProtocol) {
    struct Case {
        const char* model;
        const char* code;
        const char* pv;
        std::vector<int> erase;  // percentages reported while erasing
    };
    // The erase figures leave out the leading 0, which FlashSteps adds; version 2 therefore
    // reports 0 twice.
    const Case cases[] = {
        {"Velquor8S", "mc", "", {1, 2, 3, 4, 4}},  // version 1, counts in 16 bits
        {"Velquor8S", "un", "", {1, 2, 3, 4, 4}},  // version 1, counts in 8 bits
        {"Marwen-C4", "ps", "2", {0, 10, 20}},     // version 2, the bootloader names it
    };
    for (const Case& c : cases) {
        FlashTestBed bed(MakeHubModel(c.model, "SIM00001"));
        bed.m_sim.Control(std::string("identity fc ") + c.code);
        if (*c.pv) bed.m_sim.Control(std::string("identity pv ") + c.pv);
        // 5 * 768 + 256 is 4096 bytes, which makes 6 blocks with the last one partly filled, hence
        // the 6 in the expected steps.
        const SimulatedImage image = Image(c.code, "2.4.1", 5 * 768 + 256);
        bed.AddFile(std::string("hub-") + c.code + "-2.4.1.enfir", {image});
        const HubModel before = bed.m_sim.Model();

        UpdateController controller(bed.m_files, kFlashMainBoard, bed.m_sim.SlavePath(), IdentityOf(before), false,
                                    FastTiming());
        controller.UpdateFirmware(bed.Callbacks());

        // Two of the three opening reports say Initialising: one for the update as a whole, one
        // for the board. The last Rebooted comes on top of the one that ends FlashSteps and closes
        // the whole update.
        const auto expected = Concat({{{0, Stage::Connecting, 0}, {0, Stage::Initialising, 0},
                                       {0, Stage::Initialising, 0}},
                                      FlashSteps(c.erase, 6, 0),
                                      {{100, Stage::Rebooted, 0}}});
        EXPECT_EQ(bed.m_steps, expected) << c.code;
        EXPECT_EQ(bed.m_versions.back(), "1.79>2.4.1");
        EXPECT_EQ(bed.m_sim.GetBootloader().m_boards.at(BootBoard::Main).m_image, SimulatedProgram(image)) << c.code;
        EXPECT_TRUE(bed.RunsVersion("2.4.1"));
        // The hub restarted with the new version and answers for it.
        FirmwareSerialClass line(FastTiming());
        line.open(bed.m_sim.SlavePath());
        std::string reply;
        line.SendCommandGetReply("id", reply, false);
        // The commas keep a longer version such as 2.4.10 from matching.
        EXPECT_NE(reply.find(",fw:2.4.1,"), std::string::npos) << reply;
    }
}

TEST(UpdateController, CurrentBoardsAreSkippedUnlessForced) {
    for (const bool force : {false, true}) {
        FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
        bed.AddFile("a-un-1.79.enfir", {Image("un", "1.79")});
        // Loaded last and older, so the expected 1.79 shows that load order does not decide which
        // file is used.
        bed.AddFile("b-un-1.5.enfir", {Image("un", "1.5")});
        UpdateController controller(bed.m_files, kFlashMainBoard, bed.m_sim.SlavePath(),
                                    IdentityOf(bed.m_sim.Model()), force, FastTiming());
        controller.UpdateFirmware(bed.Callbacks());
        if (!force) {
            // The first Skipped is for the board and the second closes the update, where a flash
            // would end in Rebooted.
            EXPECT_EQ(bed.m_steps, (std::vector<ProgressStep>{{0, Stage::Connecting, 0},
                                                              {0, Stage::Initialising, 0},
                                                              {100, Stage::Skipped, 0},
                                                              {100, Stage::Skipped, 0}}));
            // Index 2 is the first Skipped step, as the callback adds one entry to both lists per
            // report.
            EXPECT_EQ(bed.m_versions[2], "1.79>1.79");
            // The skip is decided from the identity handed over; no command goes to the hub.
            EXPECT_TRUE(bed.m_sim.Commands().empty());
        } else {
            EXPECT_TRUE(bed.SawStage(Stage::Complete));
            EXPECT_EQ(bed.m_sim.GetBootloader().m_boards.at(BootBoard::Main).m_image,
                      SimulatedProgram(Image("un", "1.79")));
        }
    }
}

TEST(UpdateController, DisplayBoardsAreFlashedFirstOnTheirOwnPath) {
    FlashTestBed bed(MakeHubModel("Kestrin8 Charger", "SIM00001"));
    // The display takes 2 blocks and the main board 3 (the default size is 3 * 768), so their
    // steps can be told apart.
    const SimulatedImage display = Image("db", "2.10", 2 * 768), main = Image("un", "1.80");
    bed.AddFile("k8-2.10.enfir", {display, main});
    UpdateController controller(bed.m_files, kFlashMainBoard | kFlashSecondaryBoard, bed.m_sim.SlavePath(),
                                IdentityOf(bed.m_sim.Model()), false, FastTiming());
    controller.UpdateFirmware(bed.Callbacks());
    const auto record = bed.m_sim.GetBootloader();
    EXPECT_EQ(record.m_boards.at(BootBoard::Display).m_image, SimulatedProgram(display));
    EXPECT_EQ(record.m_boards.at(BootBoard::Main).m_image, SimulatedProgram(main));
    EXPECT_TRUE(bed.RunsVersion("2.10", BootBoard::Display));
    EXPECT_TRUE(bed.RunsVersion("1.80"));
    const auto commands = bed.m_sim.Commands();
    const auto boot = std::find(commands.begin(), commands.end(), "boot");
    ASSERT_NE(boot, commands.end());
    // Once to identify the display and once to flash it; both must come before the main board goes
    // into its bootloader.
    EXPECT_EQ(std::count(commands.begin(), boot, "displayupdate"), 2);
    // The main board's Initialising comes at 100 because the percentage of the finished display
    // stands until erasing starts again at 0.
    const auto expected = Concat({{{0, Stage::Connecting, 0}, {0, Stage::Initialising, 0}, {0, Stage::Initialising, 1}},
                                  FlashSteps({1, 2, 3, 4, 4}, 2, 1),
                                  {{100, Stage::Initialising, 0}},
                                  FlashSteps({1, 2, 3, 4, 4}, 3, 0),
                                  {{100, Stage::Rebooted, 0}}});
    EXPECT_EQ(bed.m_steps, expected);
    EXPECT_EQ(bed.m_beforeReboot, 2);
}

TEST(UpdateController, ProxyBoardsTakeTheMainBoardCode) {
    FlashTestBed bed(MakeHubModel("Brisolt3-C10", "SIM00001"));
    // The proxy board looks for mc while its main board runs un, and the two images lie in
    // separate files; each board has to find its own.
    const SimulatedImage proxy = Image("mc", "1.20"), main = Image("un", "1.80");
    bed.AddFile("b3-mc-1.20.enfir", {proxy});
    bed.AddFile("b3-un-1.80.enfir", {main});
    UpdateController controller(bed.m_files, kFlashMainBoard | kFlashSecondaryBoard, bed.m_sim.SlavePath(),
                                IdentityOf(bed.m_sim.Model()), false, FastTiming());
    controller.UpdateFirmware(bed.Callbacks());
    EXPECT_TRUE(bed.RunsVersion("1.20", BootBoard::Proxy));
    EXPECT_TRUE(bed.RunsVersion("1.80"));
    EXPECT_EQ(bed.m_sim.GetBootloader().m_boards.at(BootBoard::Proxy).m_image, SimulatedProgram(proxy));
    const auto commands = bed.m_sim.Commands();
    // Positions in the list give the order. A proxyupdate that was not sent yields end(), which is
    // not below any position, and so fails as well.
    EXPECT_LT(std::find(commands.begin(), commands.end(), "proxyupdate"),
              std::find(commands.begin(), commands.end(), "boot"));
}

TEST(UpdateController, AHubWithoutASecondBoard) {
    // Both boards asked for: the main board is flashed alone.
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    // The file has an image for a second board too, so it is the absent board, not absent
    // firmware, that decides.
    bed.AddFile("v8-un-1.80.enfir", {Image("un", "1.80"), Image("mc", "1.30")});
    UpdateController both(bed.m_files, kFlashMainBoard | kFlashSecondaryBoard, bed.m_sim.SlavePath(),
                          IdentityOf(bed.m_sim.Model()), false, FastTiming());
    both.UpdateFirmware(bed.Callbacks());
    EXPECT_TRUE(bed.RunsVersion("1.80"));
    EXPECT_EQ(bed.m_sim.GetBootloader().m_boards.count(BootBoard::Proxy), 0u);

    // The second board alone: the update fails.
    FlashTestBed alone(MakeHubModel("Velquor8S", "SIM00002"));
    alone.AddFile("v8-un-1.80.enfir", {Image("mc", "1.30")});
    UpdateController second(alone.m_files, kFlashSecondaryBoard, alone.m_sim.SlavePath(),
                            IdentityOf(alone.m_sim.Model()), false, FastTiming());
    // The finding that is passed over when the main board is also asked for is an error here,
    // where no other board is left to flash.
    EXPECT_EQ(FailureOf([&] { second.UpdateFirmware(alone.Callbacks()); }),
              "Could not ID the hub\ncaused by No proxy board on this hub");
    ExpectPortFree(alone.m_sim.SlavePath());
}

TEST(UpdateController, NothingToDoOrNothingToFlashWith) {
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    bed.AddFile("v8-mc-1.30.enfir", {Image("mc", "1.30")});
    UpdateController nothing(bed.m_files, 0, bed.m_sim.SlavePath(), IdentityOf(bed.m_sim.Model()), false,
                             FastTiming());
    nothing.UpdateFirmware(bed.Callbacks());
    EXPECT_EQ(bed.m_steps, (std::vector<ProgressStep>{
                               {0, Stage::Connecting, 0}, {0, Stage::Initialising, 0}, {100, Stage::Initialising, 0}}));
    // With no board asked for the port is still opened, and just once.
    EXPECT_TRUE(qdrm::test::Eventually([&] { return bed.m_sim.SlaveOpens() == 1; }));

    UpdateController missing(bed.m_files, kFlashMainBoard, bed.m_sim.SlavePath(), IdentityOf(bed.m_sim.Model()),
                             false, FastTiming());
    EXPECT_EQ(FailureOf([&] { missing.UpdateFirmware(bed.Callbacks()); }),
              "Cannot find firmware with code 'un' to update main firmware");
    ExpectPortFree(bed.m_sim.SlavePath());

    ASSERT_TRUE(bed.m_sim.HoldPort());
    // The same controller is used again. It now fails on the port and not on the code it has no
    // firmware for, which shows that the port is opened before firmware is looked up.
    EXPECT_EQ(FailureOf([&] { missing.UpdateFirmware(bed.Callbacks()); }),
              "The process 'sleep' already has " + bed.m_sim.SlavePath() + " open");
    bed.m_sim.ReleasePort();

    // A second board that is there but that no file has firmware for: a failure, not
    // an update that ends as done with nothing flashed.
    FlashTestBed display(MakeHubModel("Kestrin8 Charger", "SIM00002"));
    display.AddFile("k8-un-1.80.enfir", {Image("un", "1.80")});
    UpdateController second(display.m_files, kFlashSecondaryBoard, display.m_sim.SlavePath(),
                            IdentityOf(display.m_sim.Model()), false, FastTiming());
    EXPECT_EQ(FailureOf([&] { second.UpdateFirmware(display.Callbacks()); }),
              "Cannot find firmware with code 'db' to update secondary firmware");
    EXPECT_EQ(display.m_sim.GetBootloader().m_boards.count(BootBoard::Display), 0u);
    // A report at 100 could be taken for a finished update, so a failure must not produce one.
    EXPECT_TRUE(std::none_of(display.m_steps.begin(), display.m_steps.end(),
                             [](const ProgressStep& step) { return step.percent == 100; }));
    ExpectPortFree(display.m_sim.SlavePath());
}

// What tests hold an update open with: an erase that makes no progress, which the
// updater waits for without failing until it goes on.
TEST(UpdateController, AStalledEraseHoldsTheUpdateUntilItGoesOn) {
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    bed.AddFile("hub-un-2.4.1.enfir", {Image("un", "2.4.1")});
    ASSERT_EQ(bed.m_sim.Control("boot stall"), "ok");
    UpdateController controller(bed.m_files, kFlashMainBoard, bed.m_sim.SlavePath(), IdentityOf(bed.m_sim.Model()),
                                false, FastTiming());
    std::string failure;
    // The bed's step lists and failure are written on this thread, so they are read after join().
    // The checks before join() are non-fatal: leaving the function with the thread still joinable
    // would end the program.
    std::thread update([&] { failure = FailureOf([&] { controller.UpdateFirmware(bed.Callbacks()); }); });
    // The erase is asked for its progress again and again (one that goes on is done after
    // four answers); nothing is written meanwhile.
    EXPECT_TRUE(qdrm::test::Eventually([&] { return bed.m_sim.GetBootloader().m_progressRequests >= 20; }));
    EXPECT_EQ(bed.m_sim.GetBootloader().m_boards.at(BootBoard::Main).m_blocks, 0u);

    // Clearing the fault lets the erase finish. Answers kept arriving during the stall, so the
    // reply time-out did not end the update.
    EXPECT_EQ(bed.m_sim.Control("boot clear"), "ok");
    update.join();
    EXPECT_EQ(failure, "<no failure>");
    EXPECT_TRUE(bed.SawStage(Stage::Complete));
    EXPECT_TRUE(bed.RunsVersion("2.4.1"));
}

TEST(UpdateController, BootloaderFailuresEndTheUpdateWithTheirText) {
    // The text depends on how far the update got: a refused initialisation leaves the old firmware
    // in place, while from the erase on the board may be left without a working one.
    const std::string notStarted = "Firmware update failed to start. Firmware on device was not modified.\ncaused by ";
    const std::string failed = "Firmware update failed. Device may now be unusable, and may need re-flashing.\ncaused by ";
    struct Case {
        const char* code;  // the main board's firmware code ("ps" with pv 2 speaks version 2)
        const char* fault;
        std::string failure;
    };
    // In a "boot code" fault the first number is the code answered and the second, if given, the
    // block: "write 5 1" answers 5 at block 1. "erase 7" stands twice because for mc it is
    // reported as an error number, whereas for un it is taken as a block count beyond the total.
    const Case cases[] = {
        {"un", "boot bad-magic 1", failed + "Firmware block 1 could not be decrypted (bad magic string)"},
        {"un", "boot crc 2", failed + "Failed to verify flash image: CRC32 error"},
        {"ps", "boot crc", failed + "Failed to verify flash image: CRC32 error"},
        {"un", "boot silent write 2", failed + "Device is not responding"},
        {"un", "boot error check", failed + "Invalid response from device (packet checksum error)"},
        {"ps", "boot error write 0", failed + "Error on reading packet: State: READ_CRC (4 bytes received of 4)"},
        {"un", "boot code init 1", notStarted + "Failed to initialise device\ncaused by Invalid initialisation size"},
        {"un", "boot code write 5 1", failed + "Firmware block 1 does not start at a whole block address"},
        {"mc", "boot code erase 7", failed + "Failed to erase flash\ncaused by Hub failed to erase the old firmware : error 7"},
        {"un", "boot code erase 7",
         failed + "Failed to erase flash\ncaused by Invalid response from device : blocks_erased > blocks_total"},
        // A block or a check the board refuses (-1) fails the update too.
        {"un", "boot code write -1 2", failed + "Device stopped taking firmware at block 2"},
        {"ps", "boot code check -1", failed + "Failed to verify flash image"},
    };
    for (const Case& c : cases) {
        FlashTestBed bed(MakeHubModel("Marwen-C4", "SIM00001"));
        bed.m_sim.Control(std::string("identity fc ") + c.code);
        if (std::string(c.code) == "ps") bed.m_sim.Control("identity pv 2");
        bed.AddFile("fw.enfir", {Image(c.code, "3.0")});
        ASSERT_EQ(bed.m_sim.Control(c.fault), "ok") << c.fault;
        FirmwareUpdateTiming timing = FastTiming();
        // Shorter than the 2000 ms of FastTiming, so the silent write fails quickly.
        timing.pcpTimeout = std::chrono::milliseconds(300);
        UpdateController controller(bed.m_files, kFlashMainBoard, bed.m_sim.SlavePath(), IdentityOf(bed.m_sim.Model()),
                                    true, timing);
        EXPECT_EQ(FailureOf([&] { controller.UpdateFirmware(bed.Callbacks()); }), c.failure) << c.code << " " << c.fault;
        EXPECT_FALSE(bed.SawStage(Stage::Complete)) << c.fault;
        // A failed flash ends before the restart, so the callback is not called and the board's
        // model keeps 1.79.
        EXPECT_EQ(bed.m_beforeReboot, 0);
        EXPECT_EQ(bed.m_sim.Model().m_firmware, "1.79") << c.fault;
        ExpectPortFree(bed.m_sim.SlavePath());
    }
}

TEST(UpdateController, ADroppedLineFailsAndLeavesNoDescriptor) {
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    bed.AddFile("fw.enfir", {Image("un", "3.0")});
    bed.m_sim.Control("boot drop 1");
    // Kept from before the drop for the descriptor count afterwards; the second update asks for
    // the path again, as the hub may come back on another terminal.
    const std::string path = bed.m_sim.SlavePath();
    UpdateController controller(bed.m_files, kFlashMainBoard, path, IdentityOf(bed.m_sim.Model()), true,
                                FastTiming());
    const std::string failure = FailureOf([&] { controller.UpdateFirmware(bed.Callbacks()); });
    EXPECT_EQ(failure,
              "Firmware update failed. Device may now be unusable, and may need re-flashing.\ncaused by "
              "Error reading serial device : Input/output error");
    EXPECT_FALSE(bed.m_sim.IsPlugged());
    // Only the simulator still holds the dead terminal's number.
    EXPECT_EQ(qdrm::test::OpenDescriptorsOf(path), 1);
    // Plugged in again, the hub takes a new update from the start.
    bed.m_sim.Control("boot clear");
    ASSERT_TRUE(bed.m_sim.Replug());
    UpdateController again(bed.m_files, kFlashMainBoard, bed.m_sim.SlavePath(), IdentityOf(bed.m_sim.Model()), true,
                           FastTiming());
    again.UpdateFirmware(bed.Callbacks());
    EXPECT_TRUE(bed.RunsVersion("3.0"));
}

TEST(UpdateController, TheHubSimulatorProgramIsABootloaderToo) {
    using namespace std::chrono_literals;
    const qdrm::test::TempFolder folder;
    const std::string fifo = (folder / "control").string();
    qdrm::test::ChildProcess program({HUBSIM_PROGRAM, "--model", "Velquor8S", "--control", fifo});
    ASSERT_TRUE(program.WaitForOutput("ready\n", 10s)) << program.Output();
    // The ready line starts with the terminal's path, followed by a space.
    const std::string path = program.Output().substr(0, program.Output().find(' '));
    const SimulatedImage image = Image("un", "4.2");
    FirmwareFilesClass files;
    files.LoadFirmware(folder.Write("fw-un-4.2.enfir", qdrm::hubsim::SimulatedFirmwareFile({image})).string());
    // Three entries are enough for a main-board update; fc is the code the firmware is looked up
    // by.
    const IdMap identity{{"fc", "un"}, {"fw", "1.79"}, {"hw", "Velquor8S"}};

    // A failure told through the control FIFO, then a clean run.
    std::ofstream(fifo) << "boot bad-magic 0\n" << std::flush;
    ASSERT_TRUE(program.WaitForOutput("ok\n", 5s)) << program.Output();
    UpdateController failing(files, kFlashMainBoard, path, identity, true, FastTiming());
    EXPECT_EQ(FailureOf([&] { failing.UpdateFirmware({}); }),
              "Firmware update failed. Device may now be unusable, and may need re-flashing.\ncaused by "
              "Firmware block 0 could not be decrypted (bad magic string)");
    // The temporary stream opens the FIFO, writes one command and closes it at the end of the
    // statement.
    std::ofstream(fifo) << "boot clear\n" << std::flush;
    // Output adds up over the program's life, so a single ok would match the answer to the first
    // command at once; two are waited for.
    ASSERT_TRUE(program.WaitForOutput("ok\nok\n", 5s)) << program.Output();
    UpdateController controller(files, kFlashMainBoard, path, identity, true, FastTiming());
    controller.UpdateFirmware({});

    char crc[16];
    // Upper case and zero-padded to eight digits, as the status text is compared letter by letter.
    std::snprintf(crc, sizeof crc, "%08X", qdrm::hubsim::SimulatedCrc(SimulatedProgram(image)));
    const std::string status = "main bytes " + std::to_string(image.m_size) + " crc " + crc +
                               " checked yes reboots 1\nfirmware 4.2 display 2.05 proxy 1.10";
    // The status is asked for again on each try, since one printed before the final restart packet
    // was taken does not match. A try waits half a second, the whole check ten.
    EXPECT_TRUE(qdrm::test::Eventually([&] {
        std::ofstream(fifo) << "boot status\n" << std::flush;
        return program.WaitForOutput(status, 500ms);
    }, 10s)) << program.Output();
}
