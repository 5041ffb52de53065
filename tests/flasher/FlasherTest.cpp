/*
 * Drives a FlasherClass against a simulated hub and checks how it learns a board's identity,
 * chooses an image and writes it. A test builds a FlashTestBed, opens a FirmwareSerialClass on the
 * simulator's terminal and hands that line to the flasher, whose identity is either given as a map
 * or asked for over the line. UpdateFirmware then takes a loaded file and that identity, while the
 * bed's callbacks collect the steps. Results are read back from the simulator's command list and
 * bootloader record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "FailureText.h"
#include "FlashTestBed.h"
#include "firmware_updater/FlasherClass.h"

using namespace qdrm::firmware_updater;
using qdrm::hubsim::BootBoard;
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

bool Has(const std::vector<std::string>& commands, const std::string& command) {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

}  // namespace

TEST(Flasher, IdentityRepliesDecode) {
    // The first of two equal keys wins, a value ends at the next colon, and fields that are empty
    // or have no colon are dropped: "hw:X:extra" gives X and "junk" gives nothing.
    EXPECT_EQ(DecodeIdResult("fw:1.2,fw:9.9,hw:X:extra,,junk,fc:mc"),
              (IdMap{{"fc", "mc"}, {"fw", "1.2"}, {"hw", "X"}}));
    EXPECT_EQ(DecodeIdResult("fw:1.0,fc:"), (IdMap{{"fc", "un"}, {"fw", "1.0"}}));
    EXPECT_EQ(DecodeIdResult(""), (IdMap{{"fc", "un"}}));
}

TEST(Flasher, ReplyTimeOutFollowsTheKnownIdentity) {
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    FirmwareSerialClass serial;  // the real waits
    // The long wait hangs on fc being db in the map, not on the board name: a flasher built for
    // "display" without a map gets 6 seconds. The line is not open yet, so PcpTimeout cannot have
    // asked the board.
    EXPECT_EQ(FlasherClass(serial, {{"fc", "db"}}, "display", {}).PcpTimeout(), std::chrono::seconds(20));
    EXPECT_EQ(FlasherClass(serial, {{"fc", "mc"}}, "charger", {}).PcpTimeout(), std::chrono::seconds(6));
    EXPECT_EQ(FlasherClass(serial, "display", {}).PcpTimeout(), std::chrono::seconds(6));
    // A map that lacks fc but has other keys counts as an identity: fc is filled in as an empty
    // string, unlike the un that decoding a reply gives.
    FlasherClass noCode(serial, {{"fw", "1.0"}}, "charger", {});
    EXPECT_EQ(noCode.IdentityMap(), (IdMap{{"fc", ""}, {"fw", "1.0"}}));
    // An empty map is no identity: the board is asked.
    serial.open(bed.m_sim.SlavePath());
    FlasherClass asked(serial, IdMap{}, "charger", {});
    EXPECT_EQ(asked.getFirmwareCode(), "un");
    EXPECT_EQ(asked.GetFirmwareVersion(), "1.79");
    EXPECT_TRUE(Has(bed.m_sim.Commands(), "id"));
}

// The display's bootloader answers the extra line end after its first prompt, later than
// the flasher waits on a loaded machine: that prompt comes before the next command's echo.
TEST(Flasher, ADisplayBoardIsIdentifiedInItsBootloader) {
    FlashTestBed bed(MakeHubModel("Kestrin8 Charger", "SIM00001"));
    bed.m_sim.ModifyFaults([](qdrm::hubsim::Faults& faults) { faults.m_commandDelays[""] = std::chrono::milliseconds(300); });
    FirmwareSerialClass serial(FastTiming());
    serial.open(bed.m_sim.SlavePath());
    FlasherClass flasher(serial, "display", {});
    EXPECT_EQ(flasher.getFirmwareCode(), "db");
    EXPECT_EQ(flasher.GetFirmwareVersion(), "2.05");
    EXPECT_EQ(flasher.IdentityMap().at("hw"), "Kestrin8 Display");
    // Three getters cost one exchange, because the first answer is kept. The first id goes to the
    // main board, displayupdate moves on to the display's bootloader, the second id is answered
    // there, and after the closing ^C the normal prompt is back.
    EXPECT_EQ(bed.m_sim.Commands(), (std::vector<std::string>{"^C", "id", "displayupdate", "id", "^C"}));
    EXPECT_EQ(bed.m_sim.GetPromptMode(), qdrm::hubsim::PromptMode::Normal);
}

TEST(Flasher, AMissingProxyBoardIsRememberedAsTheFailure) {
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    FirmwareSerialClass serial(FastTiming());
    serial.open(bed.m_sim.SlavePath());
    FlasherClass flasher(serial, "display", {});
    const std::string failure = "Could not ID the hub\ncaused by No proxy board on this hub";
    EXPECT_EQ(FailureOf([&] { flasher.getFirmwareCode(); }), failure);
    // With the list emptied here, the check below shows that the second call repeats the stored
    // failure without sending anything.
    bed.m_sim.ClearCommands();
    EXPECT_EQ(FailureOf([&] { flasher.getFirmwareCode(); }), failure);
    EXPECT_TRUE(bed.m_sim.Commands().empty());
    EXPECT_EQ(flasher.IdentityMap().at("exception"), failure);

    // A main board sitting in its bootloader cannot forward to its proxy board.
    bed.m_sim.SetPromptMode(qdrm::hubsim::PromptMode::Boot);
    FlasherClass second(serial, "display", {});
    EXPECT_EQ(FailureOf([&] { second.getFirmwareCode(); }),
              "Could not ID the hub\ncaused by Main board is in bootloader mode");
}

TEST(Flasher, ImagesForOtherHardwareAreSkipped) {
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    bed.m_sim.Control("identity fc mc");
    // The simulated Velquor8S reports hardware 0x0A, so the image for 0x99 must be passed over
    // although it comes first with the same code and version. Different sizes give the two images
    // different programs, so the comparison can tell them apart.
    const SimulatedImage other = Image("mc", "2.0", 3072, 0x99), fits = Image("mc", "2.0", 4096, 0x0A);
    bed.AddFile("hub-mc-2.0.enfir", {other, fits});
    FirmwareSerialClass serial(FastTiming());
    serial.open(bed.m_sim.SlavePath());
    FlasherClass flasher(serial, {{"fc", "mc"}}, "charger", bed.Callbacks());
    FirmwareUpdateProgress progress;
    flasher.UpdateFirmware(bed.m_files.m_files.begin()->second, flasher.IdentityMap(), progress);
    const auto record = bed.m_sim.GetBootloader();
    EXPECT_EQ(record.m_boards.at(BootBoard::Main).m_image, SimulatedProgram(fits));
    EXPECT_TRUE(bed.RunsVersion("2.0"));

    // When no image fits, the board is restarted untouched and the update fails.
    FlashTestBed none(MakeHubModel("Velquor8S", "SIM00002"));
    none.m_sim.Control("identity fc mc");
    none.AddFile("hub-mc-2.0.enfir", {other, Image("mc", "2.0", 64, 0x98)});
    FirmwareSerialClass line(FastTiming());
    line.open(none.m_sim.SlavePath());
    FlasherClass refused(line, {{"fc", "mc"}}, "charger", none.Callbacks());
    EXPECT_EQ(FailureOf([&] {
                  refused.UpdateFirmware(none.m_files.m_files.begin()->second, refused.IdentityMap(), progress);
              }),
              "No compatible firmware found for this board.");
    // The restart packet is taken on the simulator's own thread, so the count is polled. Indexing
    // with [] gives a zero count while the board has no record yet, where at() would throw.
    EXPECT_TRUE(qdrm::test::Eventually([&] { return none.m_sim.GetBootloader().m_boards[BootBoard::Main].m_reboots == 1; }));
    EXPECT_EQ(none.m_sim.GetBootloader().m_boards.at(BootBoard::Main).m_erases, 0u);
    // The image is chosen before the first Erasing report, so a refusal leaves no step behind.
    EXPECT_TRUE(none.m_steps.empty());
    EXPECT_EQ(none.m_sim.Model().m_firmware, "1.79");
}

TEST(Flasher, WritingReportsEachBlock) {
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    bed.AddFile("fw-un-3.0.enfir", {Image("un", "3.0", 4 * 768)});
    FirmwareSerialClass serial(FastTiming());
    serial.open(bed.m_sim.SlavePath());
    FlasherClass flasher(serial, {{"fc", "un"}}, "charger", bed.Callbacks());
    FirmwareUpdateProgress progress;
    flasher.UpdateFirmware(bed.m_files.m_files.begin()->second, flasher.IdentityMap(), progress);
    // Erase progress of a version-1 board: blocks erased × 20 / total, then 20, scaled to 0-20 %.
    const std::vector<ProgressStep> expected{
        {0, Stage::Erasing, 0},   {1, Stage::Erasing, 0},    {2, Stage::Erasing, 0},   {3, Stage::Erasing, 0},
        {4, Stage::Erasing, 0},   {4, Stage::Erasing, 0},    {20, Stage::Updating, 0}, {20, Stage::Updating, 0},
        {40, Stage::Updating, 0}, {60, Stage::Updating, 0},  {80, Stage::Updating, 0}, {100, Stage::Updating, 0},
        {100, Stage::Verifying, 0}, {100, Stage::Complete, 0}, {100, Stage::Rebooted, 0}};
    // The Updating figures follow 20 + 80 * i / 4 for blocks 0 to 3, giving 20, 40, 60 and 80. The
    // 20 occurs twice because one report opens the stage and the next belongs to block 0.
    EXPECT_EQ(bed.m_steps, expected);
    EXPECT_EQ(bed.m_beforeReboot, 1);
    // Bootloader traffic is traced as a label and the raw bytes: the first packet sent is
    // the initialisation, the last the reboot.
    ASSERT_EQ(bed.m_traceLabels.size(), bed.m_traceData.size());
    ASSERT_GE(bed.m_traceLabels.size(), 2u);
    EXPECT_EQ(bed.m_traceLabels.front(), "txPcpPacket:");
    EXPECT_EQ(bed.m_traceData.front().substr(0, 2), "\x01i");
    EXPECT_EQ(bed.m_traceLabels.back(), "txPcpPacket:");
    // The length is given because the packet contains a zero byte, at which a plain literal would
    // be cut to two characters.
    EXPECT_EQ(bed.m_traceData.back(), std::string("\x01h\0\x98", 4));
    EXPECT_NE(std::find(bed.m_traceLabels.begin(), bed.m_traceLabels.end(), "rxPcpPacket:"), bed.m_traceLabels.end());
}

TEST(Flasher, BoardsWithoutTheirFirmwareAreLeftAlone) {
    FlashTestBed bed(MakeHubModel("Velquor8S", "SIM00001"));
    bed.AddFile("fw-mc-3.0.enfir", {Image("mc", "3.0")});
    FirmwareSerialClass serial(FastTiming());
    serial.open(bed.m_sim.SlavePath());
    FirmwareUpdateProgress progress;
    const auto file = bed.m_files.m_files.begin()->second;
    FlasherClass main(serial, {{"fc", "un"}}, "charger", bed.Callbacks());
    main.UpdateFirmware(file, main.IdentityMap(), progress);
    // The same mismatch ends in two ways: a main board whose code is not in the file is passed
    // over without an error, while a display board makes the update fail. Both are decided before
    // a command is sent.
    FlasherClass display(serial, {{"fc", "db"}}, "display", bed.Callbacks());
    EXPECT_EQ(FailureOf([&] { display.UpdateFirmware(file, display.IdentityMap(), progress); }),
              "Display board selected but the display firmware is not present.");
    EXPECT_TRUE(bed.m_steps.empty());
    EXPECT_TRUE(bed.m_sim.Commands().empty());
}

TEST(Flasher, OldBootloadersAreComparedAsVersions) {
    FlashTestBed bed(MakeHubModel("Marwen-C4", "SIM00001"));
    bed.AddFile("fw-ps-3.0.enfir", {Image("ps", "3.0")});
    FirmwareSerialClass serial(FastTiming());
    serial.open(bed.m_sim.SlavePath());
    const auto file = bed.m_files.m_files.begin()->second;
    FirmwareUpdateProgress progress;
    // For this code and hardware the lowest bootloader accepted lies above 1.0.1 and no higher
    // than 1.0.10; the two flashers differ in bl alone.
    FlasherClass old(serial, {{"fc", "ps"}, {"hw", "01"}, {"bl", "1.0.1"}}, "charger", {});
    EXPECT_EQ(FailureOf([&] { old.UpdateFirmware(file, old.IdentityMap(), progress); }),
              "The bootloader version is too old to support this firmware.");
    // "1.0.10" sorts before "1.0.2" as text, yet is the newer bootloader.
    FlasherClass recent(serial, {{"fc", "ps"}, {"hw", "01"}, {"bl", "1.0.10"}}, "charger", {});
    recent.UpdateFirmware(file, recent.IdentityMap(), progress);
    EXPECT_TRUE(bed.RunsVersion("3.0"));
}
